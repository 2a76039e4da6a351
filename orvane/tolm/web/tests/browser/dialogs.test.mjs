// The dialogs: adding an instance, the removal mode, "Setup Instance", the passwords, Setup with
// its theme, refresh rate and port renumbering, and About.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import * as h from "./harness.mjs";

h.skipUnlessReady();

let browser;
let server;
const fakes = [];
const HIDDEN = "\u2463password hidden\u2463";

before(async () => {
  browser = await h.launchBrowser();
  server = await new h.TestServer().start();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await Promise.all(fakes.map((f) => f.stop()));
});

async function fakeInstance(id, overrides = {}) {
  const fake = await new h.FakeInstance(h.instanceTree(overrides)).start();
  server.instances.set(id, fake.port);
  fakes.push(fake);
  return fake;
}

const dialogNamed = (page, title) => page.locator(".ui-dialog", { has: page.locator(".ui-dialog-title", { hasText: title }) });
// Checks or unchecks an item of the dialog's group combo, opening it first when it is closed.
async function pick(page, id, on = true) {
  if (await page.locator("#device-groups .combo-panel").isHidden()) await page.locator("#device-groups .combo-display").click();
  const box = page.locator(`#device-groups .combo-item[data-id="${id}"] input`);
  await (on ? box.check() : box.uncheck());
}
const button = (dialog, name) => dialog.locator(".ui-dialog-buttonpane button", { hasText: name });

test("adding an instance", async () => {
  const page = await h.openPage(browser, server, {
    answers: {
      go_getAllDevices: { value: [h.device("a1", "One", 40000)] },
      go_getAllParameters: { value: { AdminPassword: "", Groups: "alpha" } },
      go_getUserAllParameters: { value: { SelectedGroups: "alpha", ActiveGroups: true, ActiveSearch: true, Search: "on" } },
    },
  });
  await page.locator(".card").waitFor({ state: "attached" });
  await page.locator("#btn-add").click();
  const dialog = dialogNamed(page, "Add New Instance");
  await dialog.waitFor();
  assert.equal(await page.locator("#search-box").inputValue(), "");
  assert.equal((await h.calls(page, "go_setUserAllParameters")).at(-1)[0].Search, "");
  assert.equal(await page.locator("#device-name").inputValue(), "My Radio Name");
  assert.equal(await page.locator("#device-port").inputValue(), "40001");
  assert.equal(await page.locator("#device-port").getAttribute("readonly"), "");
  assert.deepEqual(await page.locator("#device-groups .combo-item:has(input:checked) .combo-name").allTextContents(), ["alpha"]);
  assert.equal(await page.locator("#dialog-device .device-rights").isVisible(), false);

  // Missing name.
  await page.locator("#device-name").fill("   ");
  await button(dialog, "Ok").click();
  assert.equal(await h.messageBox(page), "Missing or invalid paramaters");
  await h.answerMessageBox(page, "Ok");
  assert.deepEqual(await h.calls(page, "go_addDevice"), []);

  // A failure keeps the dialog open and shows the error as text.
  await h.setAnswer(page, "go_addDevice", { error: "port <40001> in use" });
  await page.locator("#device-name").fill("Studio <B>");
  await button(dialog, "Ok").click();
  assert.equal(await h.messageBox(page), "Failed to add Instance<br>port &lt;40001&gt; in use");
  await h.answerMessageBox(page, "Ok");
  assert.equal(await dialog.isVisible(), true);

  // A new group typed in is added to the group list, which is saved.
  await h.setAnswer(page, "go_addDevice", { echo: true });
  await page.locator("#device-groups .combo-display").click();
  await page.locator("#device-groups .combo-new").fill("Studios");
  await page.locator("#device-groups .combo-add").click();
  await button(dialog, "Ok").click();
  await dialog.waitFor({ state: "hidden" });
  assert.deepEqual((await h.calls(page, "go_addDevice")).at(-1), [{ UUID: "", Name: "Studio <B>", AdminPassword: "", Groups: "Studios", HttpPort: 40001 }]);
  assert.equal((await h.calls(page, "go_setAllParameters")).at(-1)[0].Groups, "alpha,Studios");
  await page.context().close();

  // Without instances the port is the port base and can be changed; the box takes digits only.
  const empty = await h.openPage(browser, server);
  await empty.locator("#btn-add").click();
  assert.equal(await empty.locator("#device-port").inputValue(), "40000");
  assert.equal(await empty.locator("#device-port").getAttribute("readonly"), null);
  await empty.locator("#device-port").fill("");
  await empty.locator("#device-port").pressSequentially("4a1-2");
  assert.equal(await empty.locator("#device-port").inputValue(), "412");
  await empty.locator("#device-port").pressSequentially("345");
  assert.equal(await empty.locator("#device-port").inputValue(), "41234");
  await empty.locator("#device-port").pressSequentially("9");
  assert.equal(await empty.locator("#device-port").inputValue(), "41234");
  await empty.locator("#device-port").fill("");
  await empty.locator("#device-port").pressSequentially("-");
  await button(dialogNamed(empty, "Add New Instance"), "Ok").click();
  assert.equal(await h.messageBox(empty), "Missing or invalid paramaters");
  await h.screenshot(empty, "dialog-add");
  await empty.context().close();
});

test("the removal mode", async () => {
  const list = [h.device("r1", "One", 40000), h.device("r2", "Two", 40001), h.device("r3", "Three", 40002)];
  const page = await h.openPage(browser, server, { answers: { go_getAllDevices: { value: list } } });
  await page.locator(".card").nth(2).waitFor();
  const visible = async () => {
    const out = {};
    for (const id of ["btn-add", "btn-remove", "btn-remove-selected", "btn-remove-cancel"]) out[id] = await page.locator("#" + id).isVisible();
    return out;
  };
  const card = (id) => page.locator(`.card[data-id="${id}"]`);
  const removeSelected = page.locator("#btn-remove-selected");

  await page.locator("#btn-remove").click();
  assert.deepEqual(await visible(), { "btn-add": false, "btn-remove": false, "btn-remove-selected": true, "btn-remove-cancel": true });
  assert.equal(await removeSelected.isDisabled(), true);
  await card("r1").click();
  assert.equal(await removeSelected.isEnabled(), true);
  await card("r1").click();
  assert.equal(await removeSelected.isDisabled(), true);
  await card("r1").click();
  await card("r3").click();
  assert.deepEqual(await h.calls(page, "go_openDevice"), []);
  await h.screenshot(page, "removal-mode");
  await removeSelected.click();
  assert.equal(await h.messageBox(page), "Do you really want to delete all selected devices?");
  await h.answerMessageBox(page, "Yes");
  assert.deepEqual(await h.calls(page, "go_removeDevice"), [["r1"], ["r3"]]);
  assert.deepEqual(await visible(), { "btn-add": true, "btn-remove": true, "btn-remove-selected": false, "btn-remove-cancel": false });
  assert.equal(await page.locator(".card.selected").count(), 0);

  // Declined: nothing removed, the mode ends all the same. A failure says so.
  await h.setAnswer(page, "go_removeDevice", { error: "busy" });
  await page.locator("#btn-remove").click();
  await card("r2").click();
  await removeSelected.click();
  await h.answerMessageBox(page, "No");
  assert.equal((await h.calls(page, "go_removeDevice")).length, 2);
  assert.equal(await page.locator("body.removal-mode").count(), 0);
  await page.locator("#btn-remove").click();
  await card("r2").click();
  await removeSelected.click();
  await h.answerMessageBox(page, "Yes");
  assert.equal(await h.messageBox(page), "Failed to remove device");
  await h.answerMessageBox(page, "Ok");

  // Cancel drops the selection; a click opens the instance again.
  await page.locator("#btn-remove").click();
  await card("r2").click();
  await page.locator("#btn-remove-cancel").click();
  assert.equal(await page.locator(".card.selected").count(), 0);
  await card("r2").click();
  assert.deepEqual(await h.calls(page, "go_openDevice"), [[40001]]);
  await page.context().close();
});

test("Setup Instance", async () => {
  const fake = await fakeInstance("s1", { processorname: "Studio A" });
  const record = h.device("s1", "Studio A", fake.port, { Groups: "alpha", AdminPassword: HIDDEN });
  const page = await h.openPage(browser, server, {
    answers: {
      go_getAllDevices: { value: [record] },
      go_getAllParameters: { value: { AdminPassword: "", Groups: "alpha,beta" } },
    },
  });
  await page.locator(".card-settings").waitFor();
  await page.locator(".card-settings").click();
  const dialog = dialogNamed(page, "Setup Instance");
  await dialog.waitFor();
  assert.deepEqual(await h.calls(page, "go_openDevice"), []);
  assert.equal(await page.locator("#device-name").inputValue(), "Studio A");
  assert.equal(await page.locator("#device-port").inputValue(), String(fake.port));
  assert.equal(await page.locator("#device-port").getAttribute("readonly"), null);
  assert.equal(await page.locator("#device-adminpassword").textContent(), "keyChange");
  const apply = button(dialog, "Apply");
  assert.equal(await apply.isDisabled(), true);
  await page.locator("#device-name").fill("Studio B");
  assert.equal(await apply.isEnabled(), true);
  await page.locator("#device-name").fill("Studio A");
  assert.equal(await apply.isDisabled(), true);
  await pick(page, "beta");
  assert.equal(await apply.isEnabled(), true);
  await pick(page, "beta", false);
  assert.equal(await apply.isEnabled(), true); // no group differs from "alpha"

  // Applying keeps the stored password (the page only holds its marker).
  await page.locator("#device-name").fill("Studio B");
  await pick(page, "alpha");
  await h.screenshot(page, "dialog-setup-instance");
  await apply.click();
  await page.waitForFunction(() => window.__go.calls.some((c) => c.name === "go_updateDevice"));
  assert.deepEqual((await h.calls(page, "go_updateDevice"))[0], [{ UUID: "s1", Name: "Studio B", AdminPassword: HIDDEN, Groups: "alpha", HttpPort: fake.port }]);
  assert.equal(await apply.isDisabled(), true);

  // A failure shows the error; Close with changes asks, Cancel stays, No drops them.
  await h.setAnswer(page, "go_updateDevice", { error: "no <access>" });
  await page.locator("#device-name").fill("Studio C");
  await apply.click();
  assert.equal(await h.messageBox(page), "Failed to update Instance<br>no &lt;access&gt;");
  await h.answerMessageBox(page, "Ok");
  await button(dialog, "Close").click();
  assert.equal(await h.messageBox(page), "Changes have not been applied.<br>Do you want to apply them now?");
  await h.answerMessageBox(page, "Cancel");
  assert.equal(await dialog.isVisible(), true);
  await button(dialog, "Close").click();
  await h.answerMessageBox(page, "No");
  await dialog.waitFor({ state: "hidden" });

  // The dialog follows the instance list: refreshed, then closed when the instance is gone.
  await page.locator(".card-settings").click();
  await dialog.waitFor();
  await h.setAnswer(page, "go_getAllDevices", { value: [{ ...record, Name: "Renamed", Groups: "beta" }] });
  await page.evaluate(() => document.ReloadDevices());
  await page.waitForFunction(() => document.getElementById("device-name").value === "Renamed");
  assert.deepEqual(await page.locator("#device-groups .combo-item:has(input:checked) .combo-name").allTextContents(), ["beta"]);
  await h.setAnswer(page, "go_getAllDevices", { value: null });
  await page.evaluate(() => document.ReloadDevices());
  await dialog.waitFor({ state: "hidden" });
  await page.context().close();
});

test("the port of a setup is read-only with more than one instance", async () => {
  const a = await fakeInstance("p1");
  const b = await fakeInstance("p2");
  const page = await h.openPage(browser, server, { answers: { go_getAllDevices: { value: [h.device("p1", "A", a.port), h.device("p2", "B", b.port)] } } });
  await page.locator(".card-settings").first().waitFor();
  await page.locator(".card-settings").first().click();
  await dialogNamed(page, "Setup Instance").waitFor();
  assert.equal(await page.locator("#device-port").getAttribute("readonly"), "");
  await page.context().close();
});

test("administrator passwords", async () => {
  const fake = await fakeInstance("pw1", { processorname: "Studio A" });
  const record = h.device("pw1", "Studio A", fake.port);
  const page = await h.openPage(browser, server, {
    answers: { go_getAllDevices: { value: [record] }, go_getAllParameters: { value: { AdminPassword: HIDDEN, Groups: "" } } },
  });
  await page.locator(".card-settings").waitFor();

  const enter = async (dialog, first, second) => {
    await page.locator("#password-1").fill(first);
    await page.locator("#password-2").fill(second);
    await button(dialog, "Ok").click();
  };

  // The shared password, from Setup's Rights tab.
  await page.locator("#btn-setup").click();
  await page.locator('#setup-tabs a[href="#setup-rights"]').click();
  assert.equal(await page.locator("#setup-adminpassword").textContent(), "keyChange");
  await page.locator("#setup-adminpassword").click();
  const shared = dialogNamed(page, "Administrator - Change Password");
  await shared.waitFor();
  assert.equal(await dialogNamed(page, "Setup").isVisible(), false);
  assert.equal(await shared.locator(".note").textContent(), "* Leave blank to remove the password");
  await enter(shared, "one", "two");
  assert.equal(await h.messageBox(page), "The password is invalid!");
  await h.answerMessageBox(page, "Ok");
  assert.deepEqual(await h.calls(page, "go_setAllParameters"), []);
  await h.setAnswer(page, "go_setAllParameters", { error: "denied" });
  await enter(shared, "s3cret", "s3cret");
  assert.equal(await h.messageBox(page), "Failed to update admin password<br> denied");
  await h.answerMessageBox(page, "Ok");
  await h.setAnswer(page, "go_setAllParameters", { value: null });
  await enter(shared, "", "");
  await shared.waitFor({ state: "hidden" });
  assert.deepEqual((await h.calls(page, "go_setAllParameters")).map((a) => a[0].AdminPassword), ["s3cret", ""]);

  // An instance's password, from Setup Instance.
  await page.locator(".card-settings").click();
  await page.locator("#device-adminpassword").click();
  const own = dialogNamed(page, "Studio A administrator - Set Password");
  await own.waitFor();
  assert.equal(await dialogNamed(page, "Setup Instance").isVisible(), false);
  await h.setAnswer(page, "go_updateDevice", { error: "gone" });
  await enter(own, "pw", "pw");
  assert.equal(await h.messageBox(page), "Failed to update admin password for device<br> gone");
  await h.answerMessageBox(page, "Ok");
  await h.setAnswer(page, "go_updateDevice", { echo: true });
  await enter(own, "pw", "pw");
  await own.waitFor({ state: "hidden" });
  assert.deepEqual((await h.calls(page, "go_updateDevice")).at(-1), [{ ...record, AdminPassword: "pw" }]);
  await page.context().close();
});

test("Setup: theme and refresh rate", async () => {
  const fake = await fakeInstance("t1");
  const page = await h.openPage(browser, server, { answers: { go_getAllDevices: { value: [h.device("t1", "Themed", fake.port)] } } });
  await page.locator(".card-preset").waitFor();
  await page.locator("#btn-setup").click();
  const dialog = dialogNamed(page, "Setup");
  await dialog.waitFor();
  assert.deepEqual(await page.locator("#setup-theme option").allTextContents(), ["Round Dark", "Round White", "Square Dark", "Square White"]);
  assert.equal(await page.locator("#setup-theme").inputValue(), "round_dark");
  assert.deepEqual(await page.locator("#setup-refreshrate option").allTextContents(), ["20", "50", "100"]);
  const size = await dialog.boundingBox();
  assert.deepEqual([Math.round(size.width), Math.round(size.height)], [800, 600]);

  const opens = fake.events.filter((e) => e.event === "open").length;
  await page.locator("#setup-theme").selectOption("square_white");
  await page.waitForFunction(() => document.documentElement.dataset.theme === "square_white");
  assert.deepEqual(await h.calls(page, "go_setTheme"), [["square_white"]]);
  assert.equal(await page.evaluate(() => localStorage.getItem("theme")), "square_white");
  // Every card goes, and comes back 100 ms later with a new connection.
  await fake.waitFor((e) => e.event === "open" && fake.events.filter((x) => x.event === "open").length > opens, true);
  await page.locator(".card-preset").waitFor();
  await h.screenshot(page, "dialog-setup-square_white");

  await h.setAnswer(page, "go_setRefreshRate", { error: "read-only" });
  await page.locator("#setup-refreshrate").selectOption("50");
  await page.waitForFunction(() => window.__go.calls.some((c) => c.name === "go_setRefreshRate"));
  assert.equal(await page.evaluate(() => localStorage.getItem("refreshrate")), "20");
  await h.setAnswer(page, "go_setRefreshRate", { value: null });
  await page.locator("#setup-refreshrate").selectOption("100");
  await page.waitForFunction(() => localStorage.getItem("refreshrate") === "100");
  assert.deepEqual(await h.calls(page, "go_setRefreshRate"), [[50], [100]]);
  assert.equal(await page.evaluate(() => Devices.get("t1").period), 100);
  // A failed theme change leaves the page as it is.
  await h.setAnswer(page, "go_setTheme", { error: "no" });
  await page.locator("#setup-theme").selectOption("round_dark");
  await page.waitForFunction(() => window.__go.calls.filter((c) => c.name === "go_setTheme").length === 2);
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "square_white");
  await page.context().close();
});

test("Setup: renumbering the HTTP ports", async () => {
  const list = [h.device("n1", "One", 40000), h.device("n2", "Two", 40001), h.device("n3", "Three", 40002)];
  const page = await h.openPage(browser, server, { answers: { go_getAllDevices: { value: list } } });
  await page.locator(".card").nth(2).waitFor();
  const open = async () => {
    await page.locator("#btn-setup").click();
    await page.locator('#setup-tabs a[href="#setup-tools"]').click();
    await page.locator("#setup-portrange").click();
    const dialog = dialogNamed(page, "HTTP Port");
    await dialog.waitFor();
    assert.equal(await dialogNamed(page, "Setup").isVisible(), false);
    return dialog;
  };
  const dialog = await open();
  assert.equal(await page.locator("#httpport-first").inputValue(), "40003");
  for (const [first, message] of [
    ["", "Missing or invalid paramaters"],
    ["65533", "Invalid Port Number<br>You have 3 instances.<br>The first port must be less than or equal to 65532"],
  ]) {
    await page.locator("#httpport-first").fill(first);
    await button(dialog, "Ok").click();
    assert.equal(await h.messageBox(page), message);
    await h.answerMessageBox(page, "Ok");
  }
  assert.deepEqual(await h.calls(page, "go_updateDevice"), []);
  await page.locator("#httpport-first").fill("65532");
  await button(dialog, "Ok").click();
  await dialog.waitFor({ state: "hidden" });
  assert.deepEqual(await h.calls(page, "go_updateDevice"), [
    [{ ...list[0], HttpPort: 65532 }],
    [{ ...list[1], HttpPort: 65533 }],
    [{ ...list[2], HttpPort: 65534 }],
  ]);
  // A failure names the error.
  await h.setAnswer(page, "go_updateDevice", { error: "port taken" });
  const again = await open();
  await page.locator("#httpport-first").fill("41000");
  await button(again, "Ok").click();
  assert.equal(await h.messageBox(page), "Failed to update Instance<br>port taken");
  await page.context().close();
});

test("About and the credits", async () => {
  const page = await h.openPage(browser, server);
  await page.locator("#btn-about").click();
  const about = dialogNamed(page, "About");
  await about.waitFor();
  assert.equal(await page.locator(".about-title").innerHTML(), "QUIRAL VELDOR.NX (Driver Mode)<br>Administrator");
  assert.equal(await page.locator(".about-version").textContent(), "version 2.0.0");
  assert.deepEqual(await page.locator(".about-item").allTextContents(), ["QUIRAL.VELDOR.NX version 1.4.2", "TRESIL version 2.1.0"]);
  assert.equal(Math.round((await about.boundingBox()).width), 500);
  await h.screenshot(page, "dialog-about");
  await page.locator("#about-credits").click();
  const credits = dialogNamed(page, "Credits");
  await credits.waitFor();
  const names = await credits.locator("tbody tr td:first-child").allTextContents();
  assert.deepEqual(names, ["jQuery", "jQuery UI", "jQuery UI Touch Punch", "jQuery Color", "jCanvas", "math.js", "Poppins (Fontsource)", "Material Symbols"]);
  // Every file the credits list is served.
  const files = (await credits.locator("tbody td:last-child div").allTextContents());
  for (const file of files) {
    const status = await page.evaluate(async (f) => (await fetch(f)).status, file);
    assert.equal(status, 200, file);
  }
  await h.screenshot(page, "dialog-credits");
  await page.context().close();

  // Without plug-ins there is no "Options" list; names from the catalogue go in as text.
  const saved = server.pageData;
  server.pageData = { ...saved, Plugins: [], Processes: [{ Name: "<B>LIB</B>", Version: "1" }] };
  try {
    const bare = await h.openPage(browser, server);
    await bare.locator("#btn-about").click();
    assert.equal(await bare.locator(".about-options").count(), 0);
    assert.equal(await bare.locator(".about-name").textContent(), "<B>LIB</B>");
    await bare.context().close();
  } finally {
    server.pageData = saved;
  }
});
