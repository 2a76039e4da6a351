// The page shell: themes, the refresh rate's start value, the footer, the group list and its
// editing, the filters, and the plain page's prompts.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import * as h from "./harness.mjs";

h.skipUnlessReady();

let browser;
let server;
const fakes = [];

before(async () => {
  browser = await h.launchBrowser();
  server = await new h.TestServer().start();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await Promise.all(fakes.map((f) => f.stop()));
});

async function withPageData(data, fn) {
  const saved = server.pageData;
  server.pageData = { ...saved, ...data };
  try {
    return await fn();
  } finally {
    server.pageData = saved;
  }
}

const enabledSets = (page) =>
  page.evaluate(() => Array.from(document.querySelectorAll("link.theme-set")).filter((l) => !l.disabled).map((l) => l.dataset.theme));

test("themes, with the names of earlier versions", async () => {
  const cases = [
    ["round_dark", "round_dark"],
    ["round_white", "round_white"],
    ["square_dark", "square_dark"],
    ["square_white", "square_white"],
    ["quiral_white", "round_white"],
    ["quiral_default", "round_white"],
    ["quiral_dark_highcontrast", "round_dark"],
    ["no_such_theme", "round_dark"],
    ["", "round_dark"],
  ];
  for (const [stored, active] of cases) {
    await withPageData({ Theme: stored }, async () => {
      const page = await h.openPage(browser, server);
      assert.equal(await page.evaluate(() => localStorage.getItem("theme")), stored);
      assert.deepEqual(await enabledSets(page), [active], stored);
      await page.context().close();
    });
  }
});

test("the refresh rate starts from the window-state file, 20 unless offered", async () => {
  for (const [given, used] of [[20, "20"], [50, "50"], [100, "100"], [30, "20"], [0, "20"]]) {
    await withPageData({ RefreshRate: given }, async () => {
      const page = await h.openPage(browser, server);
      assert.equal(await page.evaluate(() => localStorage.getItem("refreshrate")), used, String(given));
      await page.context().close();
    });
  }
});

test("the page in each theme", async () => {
  const names = [["dev-s1", "Radio One"], ["dev-s2", "Radio Two"]];
  for (const [id, name] of names) {
    const fake = await new h.FakeInstance(h.instanceTree({ processorname: name })).start();
    fakes.push(fake);
    server.instances.set(id, fake.port);
  }
  await fakes[fakes.length - 1].control({ op: "set", tree: { settings: { general: { operate: false } }, tresil: { vu: { settings: { wm: { error: true, status: "No licence" } } } } } });
  const list = names.map(([id, name], i) => h.device(id, name, 40000 + i, { Groups: i ? "" : "Studios" }));
  list.push(h.device("dev-s3", "Unreachable", 40002));
  server.instances.set("dev-s3", 1);
  for (const theme of ["round_dark", "round_white", "square_dark", "square_white"]) {
    await withPageData({ Theme: theme }, async () => {
      const page = await h.openPage(browser, server, {
        answers: {
          go_getAllDevices: { value: list },
          go_getAllParameters: { value: { AdminPassword: "", Groups: "Studios,News" } },
        },
      });
      await page.locator(".card-preset").nth(1).waitFor();
      await page.locator(".card-alert").waitFor();
      await page.locator(".card-bypass:visible, .card-name:visible").nth(2).waitFor();
      await page.evaluate(() => document.fonts.ready);
      await h.screenshot(page, "page-" + theme);
      const colours = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(colours === "rgb(20, 23, 28)", theme.endsWith("dark"), theme);
      await page.context().close();
    });
  }
});

test("the footer follows the service", async () => {
  for (const running of [true, false]) {
    const page = await h.openPage(browser, server, { answers: { go_getServiceRunning: { value: running } } });
    const text = page.locator("#service-text");
    await text.filter({ hasText: running ? "Service Running" : "Service Stopped" }).waitFor();
    await page.evaluate((r) => document.ServiceRunning(!r), running);
    assert.equal(await text.textContent(), running ? "Service Stopped" : "Service Running");
    assert.equal(await page.locator("#service-led.on").count(), running ? 0 : 1);
    await page.context().close();
  }
  // The program's error text goes in as text.
  const page = await h.openPage(browser, server);
  await page.evaluate(() => document.Error(""));
  assert.equal(await page.locator(".message-box").count(), 0);
  await page.evaluate(() => document.Error("<b>bad</b>"));
  assert.equal(await h.messageBox(page), "&lt;b&gt;bad&lt;/b&gt;");
  await page.context().close();
});

const groupedDevices = [
  h.device("g-a", "Studio Alpha", 40000, { Groups: "alpha" }),
  h.device("g-b", "Studio Beta", 40001, { Groups: "Beta,alpha" }),
  h.device("g-c", "Newsroom", 40002),
];

function groupAnswers(user = {}, groupsText = "Gamma,Beta,alpha") {
  return {
    go_getAllDevices: { value: groupedDevices },
    go_getAllParameters: { value: { AdminPassword: "", SSLCertificate: "", SSLPrivate: "", Groups: groupsText, StartupCheckUpdate: false } },
    go_getUserAllParameters: { value: { SelectedGroups: "", ActiveGroups: false, ActiveSearch: false, Search: "", ...user } },
  };
}

const shownCards = (page) => page.locator(".card").evaluateAll((els) => els.filter((e) => !e.hidden).map((e) => e.dataset.id));
const comboNames = (page, combo = "#group-combo") => page.locator(`${combo} .combo-name`).allTextContents();

test("the group list is sorted, and a selection it lacks is cleared", async () => {
  const page = await h.openPage(browser, server, { answers: groupAnswers({ SelectedGroups: "Omega,alpha" }) });
  assert.deepEqual(await comboNames(page), ["alpha", "Beta", "Gamma"]);
  assert.equal(await page.evaluate(() => selectedGroup), "");
  const saved = await h.calls(page, "go_setUserAllParameters");
  assert.equal(saved.at(-1)[0].SelectedGroups, "");
  await page.context().close();

  const kept = await h.openPage(browser, server, { answers: groupAnswers({ SelectedGroups: "Beta,alpha" }) });
  assert.equal(await kept.evaluate(() => selectedGroup), "Beta");
  assert.deepEqual(await kept.locator("#group-combo .combo-item:has(input:checked) .combo-name").allTextContents(), ["Beta"]);
  assert.deepEqual(await h.calls(kept, "go_setUserAllParameters"), []);
  await kept.context().close();

  const none = await h.openPage(browser, server, { answers: groupAnswers({ SelectedGroups: "alpha" }, "") });
  assert.equal(await none.evaluate(() => selectedGroup), "");
  assert.equal((await h.calls(none, "go_setUserAllParameters")).length, 1);
  await none.context().close();
});

test("the group and search filters", async () => {
  const cases = [
    // [per-user settings, cards shown]
    [{}, ["g-a", "g-b", "g-c"]],
    [{ ActiveGroups: true }, ["g-a", "g-b", "g-c"]],
    [{ ActiveGroups: true, SelectedGroups: "alpha" }, ["g-a"]],
    [{ ActiveGroups: false, SelectedGroups: "alpha" }, ["g-a", "g-b", "g-c"]],
    [{ ActiveGroups: true, SelectedGroups: "Beta" }, ["g-b"]],
    [{ ActiveSearch: true, Search: "studio" }, ["g-a", "g-b"]],
    [{ ActiveSearch: false, Search: "studio" }, ["g-a", "g-b", "g-c"]],
    [{ ActiveSearch: true, Search: "" }, ["g-a", "g-b", "g-c"]],
    [{ ActiveGroups: true, SelectedGroups: "alpha", ActiveSearch: true, Search: "NEWS" }, []],
  ];
  for (const [user, shown] of cases) {
    const page = await h.openPage(browser, server, { answers: groupAnswers(user) });
    await page.locator(".card").nth(2).waitFor({ state: "attached" });
    assert.deepEqual(await shownCards(page), shown, JSON.stringify(user));
    await page.context().close();
  }
  // With no groups at all the group filter lets everything through.
  const ungrouped = await h.openPage(browser, server, { answers: groupAnswers({ ActiveGroups: true }, "") });
  await ungrouped.locator(".card").nth(2).waitFor({ state: "attached" });
  assert.deepEqual(await shownCards(ungrouped), ["g-a", "g-b", "g-c"]);
  await ungrouped.context().close();
});

test("the filter controls save the per-user settings", async () => {
  const page = await h.openPage(browser, server, { answers: groupAnswers() });
  await page.locator(".card").nth(2).waitFor({ state: "attached" });
  const lastSaved = async () => (await h.calls(page, "go_setUserAllParameters")).at(-1)[0];

  await page.locator("#toggle-groups").check();
  assert.equal((await lastSaved()).ActiveGroups, true);
  await page.locator("#group-combo .combo-display").click();
  await page.locator('#group-combo .combo-item[data-id="alpha"] input').check();
  assert.equal((await lastSaved()).SelectedGroups, "alpha");
  assert.deepEqual(await shownCards(page), ["g-a"]);
  await page.locator('#group-combo .combo-item[data-id="Beta"] input').check();
  assert.deepEqual(await page.locator("#group-combo .combo-item input:checked").count(), 1);
  assert.deepEqual(await shownCards(page), ["g-b"]);
  await page.locator('#group-combo .combo-item[data-id="Beta"] input').uncheck();
  assert.equal((await lastSaved()).SelectedGroups, "");
  assert.deepEqual(await shownCards(page), ["g-a", "g-b", "g-c"]);
  await page.locator("#toggle-groups").uncheck();
  assert.equal((await lastSaved()).ActiveGroups, false);

  await page.locator("#toggle-search").check();
  assert.equal((await lastSaved()).ActiveSearch, true);
  await page.locator("#search-box").pressSequentially("bet");
  assert.equal((await lastSaved()).Search, "bet");
  assert.deepEqual(await shownCards(page), ["g-b"]);
  await page.locator("#search-clear").click();
  assert.equal((await lastSaved()).Search, "");
  assert.deepEqual(await shownCards(page), ["g-a", "g-b", "g-c"]);
  await page.context().close();
});

test("group editing in the group combo", async () => {
  const page = await h.openPage(browser, server, { answers: { ...groupAnswers({ SelectedGroups: "Beta" }), go_setAllParameters: { value: null } } });
  await page.locator(".card").nth(2).waitFor({ state: "attached" });
  const savedGroups = async () => (await h.calls(page, "go_setAllParameters")).map((args) => args[0].Groups);
  await page.locator("#group-combo .combo-display").click();

  // Add: trimmed, sorted, saved; the characters a group name may not hold are dropped.
  await page.locator("#group-combo .combo-new").fill("  De'l,ta\" ");
  await page.locator("#group-combo .combo-add").click();
  await page.waitForFunction(() => window.__go.calls.some((c) => c.name === "go_setAllParameters"));
  assert.deepEqual(await savedGroups(), ["alpha,Beta,Delta,Gamma"]);
  assert.deepEqual(await comboNames(page), ["alpha", "Beta", "Delta", "Gamma"]);

  // Rename the selected group: the selection follows and its instances move with it.
  await page.locator('#group-combo .combo-item[data-id="Beta"] .combo-rename').click();
  await page.locator("#group-combo .combo-rename-input").fill("Bravo");
  await page.locator("#group-combo .combo-rename-input").press("Enter");
  assert.deepEqual((await savedGroups()).at(-1), "alpha,Bravo,Delta,Gamma");
  assert.equal((await h.calls(page, "go_setUserAllParameters")).at(-1)[0].SelectedGroups, "Bravo");
  assert.deepEqual(await h.calls(page, "go_updateDevice"), [[{ ...groupedDevices[1], Groups: "Bravo" }]]);

  // Delete asks first; declined, nothing changes.
  const deleteGroup = async (id, answer) => {
    if (await page.locator("#group-combo .combo-panel").isHidden()) await page.locator("#group-combo .combo-display").click();
    await page.locator(`#group-combo .combo-item[data-id="${id}"] .combo-delete`).click();
    assert.equal(await h.messageBox(page), "Do you really want to delete this group?");
    await h.answerMessageBox(page, answer);
  };
  await deleteGroup("alpha", "No");
  assert.equal((await savedGroups()).length, 2);
  await deleteGroup("alpha", "Yes");
  assert.equal((await savedGroups()).at(-1), "Bravo,Delta,Gamma");
  assert.deepEqual((await h.calls(page, "go_updateDevice")).slice(1), [[{ ...groupedDevices[0], Groups: "" }]]);
  // Deleting the selected group clears the selection.
  await deleteGroup("Bravo", "Yes");
  assert.equal(await page.evaluate(() => selectedGroup), "");
  assert.equal((await h.calls(page, "go_setUserAllParameters")).at(-1)[0].SelectedGroups, "");

  // A rename whose save fails reloads the shared settings.
  await h.setAnswer(page, "go_setAllParameters", { error: "registry locked" });
  const reloads = (await h.calls(page, "go_getAllParameters")).length;
  if (await page.locator("#group-combo .combo-panel").isHidden()) await page.locator("#group-combo .combo-display").click();
  await page.locator('#group-combo .combo-item[data-id="Gamma"] .combo-rename').click();
  await page.locator("#group-combo .combo-rename-input").fill("Golf");
  await page.locator("#group-combo .combo-rename-input").press("Enter");
  await page.waitForFunction((n) => window.__go.calls.filter((c) => c.name === "go_getAllParameters").length > n, reloads);
  assert.ok(page.consoleErrors.some((e) => e.includes("go_setAllParameters") && e.includes("registry locked")));
  await page.context().close();
});

test("the plain page asks for Administrator rights", async () => {
  const fake = await new h.FakeInstance(h.instanceTree()).start();
  fakes.push(fake);
  server.instances.set("plain-1", fake.port);
  await withPageData({ IsElevated: false, Title: "QUIRAL VELDOR.NX (Driver Mode)" }, async () => {
    const cases = [
      ["to add a new device", (page) => page.locator("#btn-add").click()],
      ["to remove a device", (page) => page.locator("#btn-remove").click()],
      ["to access device Setup", (page) => page.locator(".card-settings").click()],
      ["to access Setup", async (page) => {
        await page.locator("#btn-setup").click();
        await page.locator('#setup-tabs a[href="#setup-rights"]').click();
      }],
      ["to access Setup", async (page) => {
        await page.locator("#btn-setup").click();
        await page.locator('#setup-tabs a[href="#setup-tools"]').click();
      }],
    ];
    for (const [action, act] of cases) {
      for (const answer of ["Yes", "No"]) {
        const page = await h.openPage(browser, server, { answers: { go_getAllDevices: { value: [h.device("plain-1", "Plain", fake.port)] } } });
        await page.locator(".card-settings").waitFor();
        assert.equal(await page.locator("#group-combo .combo-new").count(), 0);
        await act(page);
        assert.equal(await h.messageBox(page), `You need Administrator rights ${action}.<br>Do you want to start as Administrator?`);
        await h.answerMessageBox(page, answer);
        assert.equal((await h.calls(page, "go_StartAsAdmin")).length, answer === "Yes" ? 1 : 0, action);
        assert.deepEqual(await h.calls(page, "go_addDevice"), []);
        assert.deepEqual(await h.calls(page, "go_removeDevice"), []);
        await page.context().close();
      }
    }
    // The Display tab opens.
    const page = await h.openPage(browser, server);
    await page.locator("#btn-setup").click();
    await page.locator("#setup-theme").waitFor();
    assert.equal(await page.locator(".message-box").count(), 0);
    await h.screenshot(page, "plain-setup");
    await page.context().close();
  });
});
