// The elevated page's dialogs: adding an instance, the removal mode, "Setup Instance", the
// administrator passwords and the renumbering of the HTTP ports.
var ElevatedDialogs = (function () {
  const INVALID = "Missing or invalid paramaters";
  const MAX_PORT = 65535;
  const $id = (id) => document.getElementById(id);
  const deviceDialog = () => QlDialog.of($id("dialog-device"));
  const groupsCombo = () => $id("device-groups").qlwidget;
  let setupCard = null; // the card "Setup Instance" is open on

  // Port boxes take an optional minus sign and digits, and nothing above 65535.
  function guardPortInput(input) {
    let last = input.value;
    input.addEventListener("input", () => {
      const ok = /^-?\d*$/.test(input.value) && !(Number(input.value) > MAX_PORT);
      if (ok) last = input.value;
      else input.value = last;
    });
  }

  function fillDeviceFields(name, port, group, portReadOnly) {
    $id("device-name").value = name;
    $id("device-port").value = String(port);
    $id("device-port").readOnly = portReadOnly;
    const combo = groupsCombo();
    combo.setItems(groups);
    combo.setChecked(group);
  }

  function fieldValues() {
    return {
      name: $id("device-name").value,
      port: $id("device-port").value,
      group: groupsCombo().checked(),
      newGroup: groupsCombo().isNew(),
    };
  }

  function valid(values) {
    return values.name.trim() !== "" && Helpers.isPortNumber(values.port);
  }

  function showFailure(prefix, error) {
    return QL.messageBox(prefix + Helpers.escapeHtml(error));
  }

  // --- "Add New Device"
  function add() {
    Page.clearSearch();
    $id("dialog-device").querySelector(".device-rights").hidden = true;
    fillDeviceFields("My Radio Name", current_httpport, selectedGroup, Devices.listed() >= 1);
    const dialog = deviceDialog();
    dialog.open({
      title: "Add New Instance",
      width: 500,
      buttons: [
        { text: "Ok", click: () => confirmAdd(dialog) },
        { text: "Cancel", click: () => dialog.close() },
      ],
    });
  }

  async function confirmAdd(dialog) {
    const values = fieldValues();
    if (!valid(values)) return QL.messageBox(INVALID);
    try {
      await Helpers.go("go_addDevice", {
        UUID: "",
        Name: values.name,
        AdminPassword: "",
        Groups: values.group,
        HttpPort: Number(values.port),
      });
    } catch (error) {
      return showFailure("Failed to add Instance<br>", error);
    }
    if (values.group && !groups.some((g) => g.id === values.group)) Page.actions.addGroup(values.group);
    dialog.close();
  }

  // --- removal mode
  function setRemovalMode(on) {
    Page.removalMode = on;
    $id("btn-add").hidden = on;
    $id("btn-remove").hidden = on || Devices.listed() === 0;
    $id("btn-remove-selected").hidden = !on;
    $id("btn-remove-cancel").hidden = !on;
    document.body.classList.toggle("removal-mode", on);
    if (!on) for (const card of Devices.cards()) card.select(false);
    selectionChanged();
  }

  function selectionChanged() {
    $id("btn-remove-selected").disabled = !Devices.cards().some((card) => card.selected);
  }

  async function removeSelected() {
    const chosen = Devices.cards().filter((card) => card.selected);
    const yes = await QL.confirm("Do you really want to delete all selected devices?");
    if (yes) {
      for (const card of chosen) {
        Helpers.go("go_removeDevice", card.id).catch(() => QL.messageBox("Failed to remove device"));
      }
    }
    setRemovalMode(false);
  }

  // --- "Setup Instance"
  function changed() {
    if (!setupCard) return false;
    const values = fieldValues();
    const device = setupCard.device;
    return (
      values.name !== device.Name ||
      values.port !== String(device.HttpPort) ||
      values.group !== Helpers.firstItem(device.Groups)
    );
  }

  function updateApply() {
    const apply = deviceDialog().button("Apply");
    if (apply) apply.disabled = !changed();
  }

  function refreshSetupFields() {
    const device = setupCard.device;
    fillDeviceFields(device.Name, device.HttpPort, Helpers.firstItem(device.Groups), Devices.listed() > 1);
    $id("device-adminpassword").qlwidget.label(device.AdminPassword ? "Change" : "Set");
    updateApply();
  }

  function setupDevice(card) {
    setupCard = card;
    $id("dialog-device").querySelector(".device-rights").hidden = false;
    const dialog = deviceDialog();
    dialog.open({
      title: "Setup Instance",
      width: 600,
      buttons: [
        { text: "Apply", click: () => apply() },
        { text: "Close", click: () => closeSetup() },
      ],
      close: () => (setupCard = null),
    });
    refreshSetupFields();
  }

  async function apply() {
    const values = fieldValues();
    if (!valid(values)) {
      QL.messageBox(INVALID);
      return false;
    }
    const card = setupCard;
    const record = {
      UUID: card.device.UUID,
      Name: values.name,
      AdminPassword: card.device.AdminPassword,
      Groups: values.group,
      HttpPort: Number(values.port),
    };
    let answer;
    try {
      answer = await Helpers.go("go_updateDevice", record);
    } catch (error) {
      showFailure("Failed to update Instance<br>", error);
      return false;
    }
    if (values.newGroup) Page.actions.addGroup(values.group);
    card.setDevice(Object.assign({}, card.device, answer && typeof answer === "object" ? answer : record));
    if (setupCard === card) refreshSetupFields();
    return true;
  }

  async function closeSetup() {
    if (changed()) {
      const answer = await QL.messageBox("Changes have not been applied.<br>Do you want to apply them now?", ["Yes", "No", "Cancel"]);
      if (answer === "Cancel") return;
      if (answer === "Yes" && !(await apply())) return;
    }
    deviceDialog().close();
  }

  function deviceListChanged() {
    if (!setupCard || !deviceDialog().isOpen()) return;
    const card = Devices.get(setupCard.id);
    if (!card) {
      deviceDialog().close();
      return;
    }
    setupCard = card;
    refreshSetupFields();
  }

  function deviceRenamed(card, name) {
    if (setupCard === card && deviceDialog().isOpen()) {
      $id("device-name").value = name;
      updateApply();
    }
  }

  // --- administrator passwords
  function openPassword(title, save) {
    $id("password-1").value = "";
    $id("password-2").value = "";
    const dialog = QlDialog.of($id("dialog-password"));
    dialog.open({
      title,
      width: 400,
      buttons: [
        {
          text: "Ok",
          click: async () => {
            const first = $id("password-1").value;
            if (first !== $id("password-2").value) return QL.messageBox("The password is invalid!");
            if (await save(first)) dialog.close();
          },
        },
        { text: "Cancel", click: () => dialog.close() },
      ],
    });
  }

  function sharedPassword() {
    CommonDialog.setupDialog().close();
    const action = parameters && parameters.AdminPassword ? "Change" : "Set";
    openPassword("Administrator - " + action + " Password", (password) =>
      Helpers.go("go_setAllParameters", Object.assign({}, parameters, { AdminPassword: password })).then(
        () => true,
        (error) => showFailure("Failed to update admin password<br> ", error).then(() => false)
      )
    );
  }

  function devicePassword() {
    const card = setupCard;
    deviceDialog().close();
    const action = card.device.AdminPassword ? "Change" : "Set";
    openPassword(card.device.Name + " administrator - " + action + " Password", (password) =>
      Helpers.go("go_updateDevice", Object.assign({}, card.device, { AdminPassword: password })).then(
        () => true,
        (error) => showFailure("Failed to update admin password for device<br> ", error).then(() => false)
      )
    );
  }

  // --- renumbering the HTTP ports
  function openPortRange() {
    CommonDialog.setupDialog().close();
    $id("httpport-first").value = String(current_httpport);
    const dialog = QlDialog.of($id("dialog-httpport"));
    dialog.open({
      width: 400,
      buttons: [
        { text: "Ok", click: () => renumber(dialog) },
        { text: "Cancel", click: () => dialog.close() },
      ],
    });
  }

  async function renumber(dialog) {
    const text = $id("httpport-first").value;
    if (!Helpers.isPortNumber(text)) return QL.messageBox(INVALID);
    const first = Number(text);
    const cards = Devices.cards();
    const count = cards.length;
    if (first + count > MAX_PORT) {
      return QL.messageBox(
        "Invalid Port Number<br>You have " + count + " instances." + "<br>The first port must be less than or equal to " + (MAX_PORT - count)
      );
    }
    cards.forEach((card, i) => {
      Helpers.go("go_updateDevice", Object.assign({}, card.device, { HttpPort: first + i })).catch((error) =>
        showFailure("Failed to update Instance<br>", error)
      );
    });
    dialog.close();
  }

  $(function () {
    document.querySelectorAll(".port-input").forEach(guardPortInput);
    $id("device-name").addEventListener("input", updateApply);
    $id("device-port").addEventListener("input", updateApply);
    groupsCombo().on("change", updateApply);
    $id("device-adminpassword").addEventListener("click", devicePassword);
    $id("setup-adminpassword").addEventListener("click", sharedPassword);
    $id("setup-portrange").addEventListener("click", openPortRange);
  });

  Object.assign(Page.actions, {
    add,
    remove: () => {
      Page.clearSearch();
      setRemovalMode(true);
    },
    removeSelected,
    cancelRemove: () => setRemovalMode(false),
    selectionChanged,
    setupDevice,
    setupTab: () => true,
    deviceListChanged,
    deviceRenamed,
  });
  return { setRemovalMode };
})();
