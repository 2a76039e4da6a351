// A combo of check boxes, at most one checked. "data-editable": items can be added, renamed and
// deleted in place (the owner decides, through the "add", "rename" and "delete" events);
// "data-typing": a name that is not an item yet can be typed in and is checked.
// Names may not hold a single quote, a double quote or a comma: those characters are dropped.
class QlCombo extends QlBase {
  constructor(el) {
    super(el);
    el.classList.add("ql-combo");
    this.items = [];
    this.checkedId = "";
    this.typed = "";
    this.handlers = {};
    this.editable = el.dataset.editable === "1";
    this.typing = el.dataset.typing === "1";
    el.innerHTML =
      '<button type="button" class="combo-display"><span class="combo-text"></span>' +
      '<span class="material-symbols-outlined">arrow_drop_down</span></button>' +
      '<div class="combo-panel" hidden><div class="combo-items"></div></div>';
    this.display = el.querySelector(".combo-display");
    this.panel = el.querySelector(".combo-panel");
    this.list = el.querySelector(".combo-items");
    if (this.editable || this.typing) {
      const entry = document.createElement("div");
      entry.className = "combo-entry";
      entry.innerHTML =
        '<input type="text" class="combo-new" autocomplete="off">' +
        '<button type="button" class="combo-add material-symbols-outlined" title="Add">add</button>';
      this.panel.appendChild(entry);
      this.input = entry.querySelector(".combo-new");
      this.input.placeholder = this.editable ? "New group" : "Type a new group";
      QlCombo.cleanOnInput(this.input);
      const add = () => this.addTyped();
      entry.querySelector(".combo-add").addEventListener("click", add);
      this.input.addEventListener("keydown", (e) => e.key === "Enter" && add());
    }
    this.display.addEventListener("click", (e) => {
      e.stopPropagation();
      this.panel.hidden = !this.panel.hidden;
    });
    this.panel.addEventListener("click", (e) => e.stopPropagation());
    document.addEventListener("click", () => (this.panel.hidden = true));
    this.render();
  }
  static clean(text) {
    return String(text).replace(/['",]/g, "");
  }
  static cleanOnInput(input) {
    input.addEventListener("input", () => {
      const cleaned = QlCombo.clean(input.value);
      if (cleaned !== input.value) input.value = cleaned;
    });
  }
  on(event, fn) {
    this.handlers[event] = fn;
    return this;
  }
  emit(event, ...args) {
    if (this.handlers[event]) this.handlers[event](...args);
  }
  setItems(items) {
    this.items = items.slice();
    this.render();
  }
  setChecked(id) {
    this.checkedId = id || "";
    this.typed = "";
    this.render();
  }
  // The checked item's id, a typed-in name, or "".
  checked() {
    return this.typed || this.checkedId;
  }
  isNew() {
    return Boolean(this.typed);
  }
  addTyped() {
    const name = QlCombo.clean(this.input.value).trim();
    this.input.value = "";
    if (!name) return;
    const existing = this.items.find((item) => item.name === name);
    if (this.editable) {
      if (!existing) this.emit("add", name);
      return;
    }
    if (existing) {
      this.checkedId = existing.id;
      this.typed = "";
    } else {
      this.typed = name;
    }
    this.render();
    this.panel.hidden = true;
    this.emit("change", this.checked());
  }
  render() {
    const names = this.items.slice();
    if (this.typed) names.push({ id: this.typed, name: this.typed, typed: true });
    this.list.textContent = "";
    for (const item of names) {
      const row = document.createElement("div");
      row.className = "combo-item";
      row.dataset.id = item.id;
      const label = document.createElement("label");
      const box = document.createElement("input");
      box.type = "checkbox";
      box.checked = item.id === this.checked();
      box.addEventListener("change", () => {
        this.typed = item.typed && box.checked ? item.id : "";
        this.checkedId = box.checked && !item.typed ? item.id : "";
        this.render();
        // A combo in a dialog closes on a choice, so that it frees the dialog's buttons.
        if (this.typing) this.panel.hidden = true;
        this.emit("change", this.checked());
      });
      const name = document.createElement("span");
      name.className = "combo-name";
      name.textContent = item.name;
      label.append(box, name);
      row.appendChild(label);
      if (this.editable && !item.typed) row.append(this.editButtons(item, row));
      this.list.appendChild(row);
    }
    const shown = names.find((item) => item.id === this.checked());
    this.display.querySelector(".combo-text").textContent = shown ? shown.name : "None";
  }
  editButtons(item, row) {
    const tools = document.createElement("span");
    tools.className = "combo-tools";
    tools.innerHTML =
      '<button type="button" class="combo-rename material-symbols-outlined" title="Rename">edit</button>' +
      '<button type="button" class="combo-delete material-symbols-outlined" title="Delete">delete</button>';
    tools.querySelector(".combo-delete").addEventListener("click", () => this.emit("delete", item.id));
    tools.querySelector(".combo-rename").addEventListener("click", () => {
      const input = document.createElement("input");
      input.type = "text";
      input.className = "combo-rename-input";
      input.value = item.name;
      QlCombo.cleanOnInput(input);
      row.querySelector("label").replaceWith(input);
      tools.remove();
      input.focus();
      input.addEventListener("keydown", (e) => {
        if (e.key === "Enter") {
          const name = QlCombo.clean(input.value).trim();
          if (name && name !== item.name && !this.items.some((other) => other.name === name)) this.emit("rename", item.id, name);
          else this.render();
        } else if (e.key === "Escape") {
          this.render();
        }
      });
    });
    return tools;
  }
}
QL.register("combo", QlCombo);
