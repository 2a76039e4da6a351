// The dialogs of both pages: Setup (its Display tab; the others are the elevated page's),
// About and the credits.
var CommonDialog = (function () {
  let setupReady = false;

  function setupDialog() {
    return QlDialog.of(document.getElementById("dialog-setup"));
  }

  function prepareSetup() {
    if (setupReady) return;
    setupReady = true;
    const theme = document.getElementById("setup-theme");
    for (const { path, name } of Style.list()) theme.add(new Option(name, path));
    theme.addEventListener("change", () => changeTheme(theme.value));
    const rate = document.getElementById("setup-refreshrate");
    rate.addEventListener("change", () => changeRefreshRate(Number(rate.value)));
    $("#setup-tabs").tabs({
      beforeActivate: (event, ui) => ui.newPanel.attr("id") === "setup-display" || Page.actions.setupTab(ui.newPanel.attr("id")),
    });
  }

  function changeTheme(path) {
    localStorage.setItem("theme", path);
    Helpers.go("go_setTheme", path).then(
      () => {
        document.DeleteDevices();
        Style.clearCache();
        Style.activate();
        setTimeout(() => document.ReloadDevices(), 100);
      },
      () => {}
    );
  }

  function changeRefreshRate(rate) {
    Helpers.go("go_setRefreshRate", rate).then(
      () => {
        localStorage.setItem("refreshrate", String(rate));
        Devices.setRefreshRate(rate);
      },
      () => {}
    );
  }

  function openSetup() {
    prepareSetup();
    document.getElementById("setup-theme").value = Style.current();
    document.getElementById("setup-refreshrate").value = String(Style.refreshRate());
    $("#setup-tabs").tabs("option", "active", 0);
    setupDialog().open({
      width: 800,
      height: 600,
      resizable: true,
      buttons: [{ text: "Close", click: () => setupDialog().close() }],
    });
  }

  function openAbout() {
    const about = QlDialog.of(document.getElementById("dialog-about"));
    about.open({ width: 500, buttons: [{ text: "Close", click: () => about.close() }] });
  }

  // The credits list shown without XSLT: read credits.xml and build the table in script.
  async function openCredits() {
    const dialog = QlDialog.of(document.getElementById("dialog-credits"));
    const body = document.querySelector("#dialog-credits tbody");
    body.textContent = "";
    try {
      const text = await (await fetch("credits.xml")).text();
      const xml = new DOMParser().parseFromString(text, "application/xml");
      for (const library of xml.querySelectorAll("credits > library")) {
        const row = body.insertRow();
        const name = document.createElement("a");
        name.href = library.getAttribute("url");
        name.target = "_blank";
        name.textContent = library.getAttribute("name");
        row.insertCell().appendChild(name);
        row.insertCell().textContent = library.getAttribute("version");
        row.insertCell().textContent = library.getAttribute("license");
        const files = row.insertCell();
        for (const file of library.querySelectorAll("file")) {
          const line = document.createElement("div");
          line.textContent = file.getAttribute("path").replace(/^static\//, "");
          files.appendChild(line);
        }
      }
    } catch (e) {
      console.error("credits.xml", e);
    }
    dialog.open({ width: 760, buttons: [{ text: "Close", click: () => dialog.close() }] });
  }

  $(function () {
    document.getElementById("about-credits").addEventListener("click", (e) => {
      e.preventDefault();
      openCredits();
    });
  });

  return { openSetup, openAbout, openCredits, setupDialog };
})();
