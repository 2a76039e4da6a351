// The page shell: the settings reload, the groups, the filters, the header and the footer.
var parameters = null;
var userparameters = null;
var groups = []; // [{id, name}], sorted by name in upper case
var selectedGroup = "";
var searchFilter = "";
var current_httpport = PORT_BASE;

var Page = {
  removalMode: false,
  // Filled by the elevated or the plain script set.
  actions: {},

  setGroupsFromText(text) {
    groups = String(text || "")
      .split(",")
      .map((name) => name.trim())
      .filter(Boolean)
      .map((name) => ({ id: name, name }));
    Page.sortGroups();
  },
  sortGroups() {
    groups.sort((a, b) => Helpers.compareNames(a.name, b.name));
  },
  saveGroups() {
    parameters.Groups = groups.map((g) => g.id).join(",");
    return Helpers.go("go_setAllParameters", parameters);
  },
  saveUser() {
    return Helpers.go("go_setUserAllParameters", userparameters).catch(() => {});
  },
  groupCombo() {
    return document.getElementById("group-combo").qlwidget;
  },
  fillGroupCombo() {
    const combo = Page.groupCombo();
    combo.setItems(groups);
    combo.setChecked(selectedGroup);
  },
  selectGroup(id) {
    selectedGroup = id || "";
    userparameters.SelectedGroups = selectedGroup;
    Page.saveUser();
  },
  // A card is shown when the group filter lets it through and the search finds its name.
  applyFilter() {
    if (!userparameters) return;
    const byGroup = userparameters.ActiveGroups && groups.length > 0 && selectedGroup !== "";
    const bySearch = userparameters.ActiveSearch && searchFilter !== "";
    for (const card of Devices.cards()) {
      let shown = !byGroup || Helpers.firstItem(card.device.Groups) === selectedGroup;
      if (shown && bySearch) shown = Helpers.upper(card.device.Name).includes(searchFilter);
      card.el.hidden = !shown;
    }
    QL.redrawDirty();
  },
  setSearch(text) {
    if (!userparameters) return;
    document.getElementById("search-box").value = text;
    userparameters.Search = text;
    searchFilter = Helpers.upper(text);
    Page.saveUser();
    Page.applyFilter();
  },
  clearSearch() {
    Page.setSearch("");
  },
  // The plain page's answer to an action that needs the elevated manager.
  askAdmin(action) {
    return QL.confirm("You need Administrator rights " + action + ".<br>Do you want to start as Administrator?").then((yes) => {
      if (yes) return Helpers.go("go_StartAsAdmin").catch(() => {});
    });
  },
  showError(html) {
    return QL.messageBox(html);
  },
};

document.ReloadParameters = async function () {
  try {
    parameters = await Helpers.go("go_getAllParameters");
  } catch (e) {
    return;
  }
  Page.setGroupsFromText(parameters.Groups);
  const adminButton = document.getElementById("setup-adminpassword");
  if (adminButton) adminButton.qlwidget.label(parameters.AdminPassword ? "Change" : "Set");

  try {
    userparameters = await Helpers.go("go_getUserAllParameters");
  } catch (e) {
    return;
  }
  selectedGroup = Helpers.firstItem(userparameters.SelectedGroups);
  const known = groups.some((g) => g.id === selectedGroup);
  if (selectedGroup !== "" && !known) {
    selectedGroup = "";
    userparameters.SelectedGroups = "";
    Page.saveUser();
  }
  Page.fillGroupCombo();
  document.getElementById("toggle-groups").checked = Boolean(userparameters.ActiveGroups);
  document.getElementById("toggle-search").checked = Boolean(userparameters.ActiveSearch);
  document.getElementById("search-box").value = userparameters.Search || "";
  searchFilter = Helpers.upper(userparameters.Search || "");
  Page.applyFilter();
};

document.ServiceRunning = function (running) {
  document.getElementById("service-led").qlwidget.set(running);
  document.getElementById("service-text").textContent = running ? "Service Running" : "Service Stopped";
};

document.Error = function (text) {
  if (text) QL.messageBox(Helpers.escapeHtml(text));
};

$(function () {
  const serviceRunning = Helpers.go("go_getServiceRunning");
  QL.bind(document.body);
  serviceRunning.then((running) => document.ServiceRunning(Boolean(running)), () => {});

  const on = (id, event, fn) => document.getElementById(id).addEventListener(event, fn);
  on("btn-add", "click", () => Page.actions.add());
  on("btn-remove", "click", () => Page.actions.remove());
  on("btn-remove-selected", "click", () => Page.actions.removeSelected());
  on("btn-remove-cancel", "click", () => Page.actions.cancelRemove());
  on("btn-setup", "click", () => CommonDialog.openSetup());
  on("btn-log", "click", () => Helpers.go("go_openEventViewer").catch(() => {}));
  on("btn-about", "click", () => CommonDialog.openAbout());

  on("toggle-groups", "change", (e) => {
    if (!userparameters) return;
    userparameters.ActiveGroups = e.target.checked;
    Page.saveUser();
    Page.applyFilter();
  });
  on("toggle-search", "change", (e) => {
    if (!userparameters) return;
    userparameters.ActiveSearch = e.target.checked;
    Page.saveUser();
    Page.applyFilter();
  });
  on("search-box", "keyup", (e) => Page.setSearch(e.target.value));
  on("search-clear", "click", () => Page.clearSearch());
  Page.groupCombo().on("change", (id) => {
    if (!userparameters) return;
    Page.selectGroup(id);
    Page.applyFilter();
  });
  if (Page.actions.bindGroupEditing) Page.actions.bindGroupEditing(Page.groupCombo());

  document.ReloadParameters();
  document.ReloadDevices();
});
