// The instance cards: one per instance with a name, each with its own WebSocket to the instance
// (through the manager's proxy) polling the variable tree with the change command.
var Devices = (function () {
  const ERROR_TEXTS = {
    get: "Failed to get value!",
    set: "Failed to set value!",
    save: "Failed to save Preset!",
    load: "Failed to load Preset!",
    delete: "Failed to delete Preset!",
    rename: "Failed to rename Preset!",
    import: "Failed to import Preset!",
    export: "Failed to export Preset!",
    undo: "Failed to apply undo!",
    redo: "Failed to apply redo!",
    change: "Internal error (server sent invalid data)",
  };
  const FIRST_COMMAND_MS = 100;
  const RECONNECT_MS = 2000;
  const ANSWER_WAIT_MS = 5000;
  const BLINK_MS = 1000;

  const cards = new Map(); // instance id -> Card, in list order
  let lastList = [];

  function fromTemplate(id) {
    return document.getElementById(id).content.cloneNode(true);
  }

  // "settings.general.operate": true shows the name; false alternates the name and
  // "FULL BYPASS" every second, starting with the indicator.
  class QlOperate extends QlBase {
    draw() {
      const card = this.el.closest(".card")?.card;
      if (card) card.setOperate(this.value());
    }
    canDraw() {
      return true; // a timer, not a drawing: it runs while hidden too
    }
  }
  QL.register("operate", QlOperate);

  class Card {
    constructor(device) {
      this.device = device;
      this.id = device.UUID;
      this.el = fromTemplate("tpl-card").firstElementChild;
      this.el.card = this;
      this.el.dataset.id = this.id;
      this.name = this.el.querySelector(".card-name");
      this.bypass = this.el.querySelector(".card-bypass");
      this.name.textContent = device.Name;
      this.body = this.el.querySelector(".card-body");
      this.footerSlot = this.el.querySelector(".card-footer-slot");
      QL.bind(this.el);
      this.socket = null;
      this.command = "";
      this.period = Style.refreshRate();
      this.lastSend = 0;
      this.tree = null;
      this.binding = null;
      this.timers = { next: null, answer: null, reconnect: null, blink: null };
      this.selected = false;
      this.el.addEventListener("click", () => this.clicked());
    }
    url() {
      const scheme = location.protocol === "https:" ? "wss:" : "ws:";
      return scheme + "//" + location.host + "/dev/" + encodeURIComponent(this.id) + "/wsorvane";
    }
    clearTimer(name) {
      clearTimeout(this.timers[name]);
      this.timers[name] = null;
    }
    setDevice(device) {
      const portChanged = device.HttpPort !== this.device.HttpPort;
      this.device = device;
      if (portChanged && this.socket) this.open();
    }
    hasFooter() {
      return Boolean(this.el.querySelector(".card-footer"));
    }
    updateGroup() {
      const indicator = this.el.querySelector(".card-group");
      if (!indicator) return;
      const hasGroup = Boolean(this.device.Groups);
      indicator.classList.toggle("on", hasGroup);
      indicator.title = hasGroup ? "Groups: " + this.device.Groups : "Not in a group";
    }
    clicked() {
      if (Page.removalMode) {
        this.select(!this.selected);
        Page.actions.selectionChanged?.();
      } else {
        Helpers.go("go_openDevice", this.device.HttpPort).catch(() => {});
      }
    }
    select(on) {
      this.selected = on;
      this.el.classList.toggle("selected", on);
    }

    // --- connection
    open() {
      this.closeSocket();
      const ws = new WebSocket(this.url());
      this.socket = ws;
      ws.onopen = () => ws === this.socket && this.opened();
      ws.onerror = () => ws === this.socket && this.failed();
      ws.onclose = () => ws === this.socket && this.closed();
      ws.onmessage = (event) => ws === this.socket && this.received(event.data);
    }
    // Closed by the page: no reconnect.
    closeSocket() {
      const ws = this.socket;
      this.socket = null;
      this.command = "";
      for (const name of ["next", "answer", "reconnect"]) this.clearTimer(name);
      if (ws) ws.close();
    }
    destroy() {
      this.closeSocket();
      this.clearTimer("blink");
      this.el.remove();
    }
    opened() {
      this.body.textContent = "";
      this.footerSlot.textContent = "";
      this.body.appendChild(fromTemplate("tpl-card-live"));
      this.footerSlot.appendChild(fromTemplate("tpl-card-footer"));
      this.bindFooter();
      this.updateGroup();
      QL.bind(this.el);
      this.binding = new WsBinding(this.el);
      this.binding.on("processorname", (name) => this.renamed(name));
      this.tree = null;
      this.command = JsonCommand.change();
      this.period = Style.refreshRate();
      this.clearTimer("next");
      this.timers.next = setTimeout(() => this.refresh(), FIRST_COMMAND_MS);
    }
    failed() {
      this.footerSlot.textContent = "";
      if (!this.body.querySelector(".card-alert")) {
        this.body.textContent = "";
        this.body.appendChild(fromTemplate("tpl-card-alert"));
      }
    }
    // The other side closed the connection, or it failed.
    closed() {
      this.command = "";
      this.socket = null;
      for (const name of ["next", "answer"]) this.clearTimer(name);
      this.clearTimer("reconnect");
      this.timers.reconnect = setTimeout(() => this.open(), RECONNECT_MS);
    }
    refresh() {
      this.timers.next = null;
      if (!this.command || !this.socket || this.socket.readyState !== WebSocket.OPEN) return;
      this.lastSend = Date.now();
      this.socket.send(this.command);
      this.clearTimer("answer");
      this.timers.answer = setTimeout(() => {}, ANSWER_WAIT_MS);
    }
    scheduleNext() {
      this.clearTimer("next");
      const delay = Math.max(0, this.lastSend + this.period - Date.now());
      this.timers.next = setTimeout(() => this.refresh(), delay);
    }
    received(text) {
      let message;
      try {
        message = JSON.parse(text);
      } catch (e) {
        console.error("Invalid message from instance", this.id, e.message);
        return;
      }
      if (message === null || typeof message !== "object") return;
      for (const key of Object.keys(message)) {
        if (key === "change" || key === "get") this.values(message[key]);
        else if (key === "ERROR") this.errorAnswer(message[key]);
        // "FORBIDDEN" is the instance's login step; the page has nothing to do with it.
      }
    }
    values(json) {
      this.clearTimer("answer");
      const tree = new WsTree(json);
      if (!this.tree) {
        this.tree = tree;
        this.binding.attach(tree);
      } else {
        this.binding.deliver(this.tree.update(tree));
      }
      this.scheduleNext();
    }
    errorAnswer(error) {
      const command = typeof error === "string" ? error : error?.command;
      const message = error !== null && typeof error === "object" ? error.message : "";
      let html = Object.prototype.hasOwnProperty.call(ERROR_TEXTS, command) ? ERROR_TEXTS[command] : "Unknown error command";
      if (message) html += "<br>" + Helpers.escapeHtml(message);
      // A failed change keeps polling; any other command resumes with the answer to the get.
      if (command === "change") this.scheduleNext();
      const ws = this.socket;
      QL.messageBox(html).then(() => {
        if (ws && ws === this.socket && ws.readyState === WebSocket.OPEN) ws.send(JsonCommand.get);
      });
    }
    setRefreshRate(rate) {
      this.period = rate;
    }

    // --- values with a behaviour of their own
    renamed(name) {
      if (typeof name !== "string") return;
      this.device.Name = name;
      Page.actions.deviceRenamed?.(this, name);
    }
    setOperate(operate) {
      this.clearTimer("blink");
      clearInterval(this.blinkInterval);
      if (operate) {
        this.showBypass(false);
        return;
      }
      let bypass = true;
      this.showBypass(bypass);
      this.blinkInterval = setInterval(() => {
        bypass = !bypass;
        this.showBypass(bypass);
      }, BLINK_MS);
    }
    showBypass(on) {
      this.bypass.hidden = !on;
      this.name.hidden = on;
    }
    bindFooter() {
      const icon = (selector, fn) =>
        this.el.querySelector(selector).addEventListener("click", (e) => {
          if (Page.removalMode) return; // the card's own click selects it
          e.stopPropagation();
          fn();
        });
      icon(".card-gui", () => Helpers.go("go_openDevice", this.device.HttpPort).catch(() => {}));
      icon(".card-settings", () => Page.actions.setupDevice(this));
      icon(".card-group", () => {});
    }
  }

  function removeAll() {
    for (const card of cards.values()) card.destroy();
    cards.clear();
  }

  document.ReloadDevices = async function () {
    let list;
    try {
      list = await Helpers.go("go_getAllDevices");
    } catch (e) {
      return;
    }
    const container = document.getElementById("devices");
    lastList = Array.isArray(list) ? list : [];
    if (lastList.length > 0) {
      current_httpport = "none";
      if (!Page.removalMode) document.getElementById("btn-remove").hidden = false;
      const listed = new Set();
      for (const device of lastList) {
        listed.add(device.UUID);
        let card = cards.get(device.UUID);
        if (card) {
          card.setDevice(device);
        } else if (device.Name) {
          card = new Card(device);
          cards.set(device.UUID, card);
          container.appendChild(card.el);
          card.open();
        }
        if (card) {
          container.appendChild(card.el); // keeps the list's order
          if (card.hasFooter()) card.updateGroup();
          if (!userparameters) card.el.hidden = true;
        }
        if (current_httpport === "none" || !(current_httpport > device.HttpPort)) current_httpport = device.HttpPort;
        current_httpport += 1;
      }
      for (const [id, card] of Array.from(cards)) {
        if (!listed.has(id)) {
          card.destroy();
          cards.delete(id);
        }
      }
      Page.applyFilter();
    } else {
      document.getElementById("btn-remove").hidden = true;
      removeAll();
    }
    Page.actions.deviceListChanged?.();
    QL.redrawDirty();
  };

  document.DeleteDevices = removeAll;

  return {
    cards: () => Array.from(cards.values()),
    get: (id) => cards.get(id),
    count: () => cards.size,
    listed: () => lastList.length,
    setRefreshRate(rate) {
      for (const card of cards.values()) card.setRefreshRate(rate);
    },
  };
})();
