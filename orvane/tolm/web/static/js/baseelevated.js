// The elevated page's group editing in the group combo.
Object.assign(Page.actions, {
  bindGroupEditing(combo) {
    combo.on("add", (name) => Page.actions.addGroup(name));
    combo.on("rename", (id, name) => Page.actions.renameGroup(id, name));
    combo.on("delete", (id) => Page.actions.deleteGroup(id));
  },

  addGroup(name) {
    name = String(name).trim();
    if (!name || groups.some((g) => g.id === name)) return Promise.resolve();
    groups.push({ id: name, name });
    Page.sortGroups();
    return Page.saveGroups()
      .catch(() => {})
      .then(() => Page.fillGroupCombo());
  },

  renameGroup(id, name) {
    const group = groups.find((g) => g.id === id);
    if (!group) return;
    group.id = group.name = name;
    Page.sortGroups();
    Page.saveGroups().catch(() => document.ReloadParameters());
    if (selectedGroup === id) Page.selectGroup(name);
    Page.fillGroupCombo();
    for (const card of Devices.cards()) {
      if (Helpers.firstItem(card.device.Groups) === id) {
        Helpers.go("go_updateDevice", Object.assign({}, card.device, { Groups: name })).catch(() => {});
      }
    }
    Page.applyFilter();
  },

  async deleteGroup(id) {
    if (!(await QL.confirm("Do you really want to delete this group?"))) return;
    if (selectedGroup === id) Page.selectGroup("");
    groups = groups.filter((g) => g.id !== id);
    Page.saveGroups().catch(() => {});
    Page.fillGroupCombo();
    for (const card of Devices.cards()) {
      if (Helpers.firstItem(card.device.Groups) === id) {
        Helpers.go("go_updateDevice", Object.assign({}, card.device, { Groups: "" })).catch(() => {});
      }
    }
    Page.applyFilter();
  },
});
