// The instance cards: one per named instance, the next port, live values, polling, the FULL
// BYPASS blink, error answers and reconnection.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import * as h from "./harness.mjs";

h.skipUnlessReady();

let browser;
let server;
const fakes = [];

async function fakeInstance(id, overrides = {}) {
  const fake = await new h.FakeInstance(h.instanceTree(overrides)).start();
  server.instances.set(id, fake.port);
  fakes.push(fake);
  return fake;
}

function devices(list) {
  return { go_getAllDevices: { value: list } };
}

// Pauses the page's clock, so that its timers fire only through runFor.
async function pause(page) {
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 1000);
}

function sentCount(page) {
  return page.evaluate(() => window.__sent.length);
}

// The card has its answer and waits for its next command.
function idle(page, id) {
  return page.waitForFunction((i) => Devices.get(i).timers.next !== null && Devices.get(i).timers.answer === null, id);
}

// Runs the clock a millisecond at a time until the card's next command goes out, so that the
// clock stops right at the send.
async function nextPoll(page, id, ms) {
  await idle(page, id);
  const before = await sentCount(page);
  for (let t = 0; t <= ms && (await sentCount(page)) === before; t++) await page.clock.runFor(1);
  await page.waitForFunction((n) => window.__sent.length > n, before);
}

before(async () => {
  browser = await h.launchBrowser();
  server = await new h.TestServer().start();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await Promise.all(fakes.map((f) => f.stop()));
});

test("a card shows the instance's live values", async () => {
  const fake = await fakeInstance("dev-live");
  const page = await h.openPage(browser, server, { answers: devices([h.device("dev-live", "Studio A", fake.port)]) });
  const card = page.locator('.card[data-id="dev-live"]');
  await card.locator(".card-preset", { hasText: "Morning Show" }).waitFor();
  assert.equal(await card.locator(".card-name").textContent(), "Radio One");
  assert.equal(await card.locator(".tresil-channel").isVisible(), true);
  assert.equal(await card.locator(".tresil-channel").textContent(), "Channel 1");
  assert.equal(await card.locator(".tresil-status").isVisible(), false);
  assert.equal(await card.locator(".block-castrel .ql-led.on").count(), 1);
  assert.equal(await card.locator(".card-group").getAttribute("title"), "Not in a group");
  // The instance's texts go in as text.
  await fake.control({ op: "set", tree: { presetinfo: { name: "<b>Night</b>" }, tresil: { vu: { settings: { wm: { error: true, status: "<i>No key</i>" } } } } } });
  await card.locator(".card-preset", { hasText: "<b>Night</b>" }).waitFor();
  await card.locator(".tresil-status", { hasText: "<i>No key</i>" }).waitFor({ state: "visible" });
  assert.equal(await card.locator(".tresil-channel").isVisible(), false);
  assert.equal(await card.locator(".card-preset b").count(), 0);
  const [path] = (await fake.waitFor((e) => e.event === "open", true)).target.split("?");
  assert.equal(path, "/wsorvane");
  const sent = await page.evaluate(() => window.__sent[0]);
  assert.match(sent.url, /^ws:\/\/127\.0\.0\.1:\d+\/dev\/dev-live\/wsorvane$/);
  assert.deepEqual(JSON.parse(sent.data), {
    change: {
      processorname: null,
      settings: { general: { operate: null } },
      presetinfo: { name: null },
      vu: { in: { standby: null, vu: { pk: null, hold: null, vu: null } }, out: { vu: { pk: null, hold: null, vu: null } } },
      castrel: { vu: { settings: { general: { led: null } } } },
      tresil: { vu: { settings: { wm: { error: null, cur_channel: null, status: null } } } },
    },
  });
  assert.deepEqual(page.consoleErrors, []);
  await page.context().close();
});

test("one card per named instance, and the next port", async () => {
  const cases = [
    { ports: [40000, 40001], next: 40002 },
    { ports: [40005, 40001], next: 40007 },
    { ports: [40003, 40004, 40010], next: 40011 },
    // An instance without a name gets no card but counts for the port.
    { ports: [40000, 40001], names: ["Named", ""], next: 40002, cards: 1 },
  ];
  for (const c of cases) {
    const list = c.ports.map((port, i) => h.device("d" + i, c.names ? c.names[i] : "Instance " + i, port));
    const page = await h.openPage(browser, server, { answers: devices(list) });
    const cards = c.cards ?? c.ports.length;
    await page.locator(".card").nth(cards - 1).waitFor();
    await page.waitForFunction(() => Devices.listed() > 0);
    assert.equal(await page.locator(".card").count(), cards, JSON.stringify(c));
    assert.equal(await page.evaluate(() => current_httpport), c.next, JSON.stringify(c));
    assert.equal(await page.locator("#btn-remove").isVisible(), true);
    await page.context().close();
  }
  // With no instances the proposal stays at the port base and "Remove Device" hides.
  const page = await h.openPage(browser, server);
  assert.equal(await page.evaluate(() => current_httpport), 40000);
  assert.equal(await page.locator("#btn-remove").isVisible(), false);
  await page.context().close();
});

test("the instance list reload adds, keeps and removes cards, and follows a port change", async () => {
  const first = await fakeInstance("dev-move");
  const page = await h.openPage(browser, server, { answers: devices([h.device("dev-move", "Mover", first.port)]) });
  await page.locator('.card[data-id="dev-move"] .card-preset').waitFor();
  const second = await new h.FakeInstance(h.instanceTree({ presetinfo: { name: "Second home" } })).start();
  fakes.push(second);
  server.instances.set("dev-move", second.port);
  await h.setAnswer(page, "go_getAllDevices", { value: [h.device("dev-move", "Mover", second.port), h.device("dev-new", "New one", 1)] });
  await page.evaluate(() => document.ReloadDevices());
  await first.waitFor((e) => e.event === "closed", true);
  const opened = await second.waitFor((e) => e.event === "open", true);
  assert.equal(opened.target, "/wsorvane");
  await page.locator('.card[data-id="dev-move"] .card-preset', { hasText: "Second home" }).waitFor();
  assert.equal(await page.locator(".card").count(), 2);
  await h.setAnswer(page, "go_getAllDevices", { value: [h.device("dev-new", "New one", 1)] });
  await page.evaluate(() => document.ReloadDevices());
  await second.waitFor((e) => e.event === "closed", true);
  assert.deepEqual(await page.locator(".card").evaluateAll((els) => els.map((e) => e.dataset.id)), ["dev-new"]);
  await page.context().close();
});

test("polling follows the refresh rate, one command outstanding at a time", async () => {
  for (const rate of [20, 50, 100]) {
    server.pageData.RefreshRate = rate;
    const fake = await fakeInstance("dev-poll-" + rate);
    const id = "dev-poll-" + rate;
    const page = await h.openPage(browser, server, { answers: devices([h.device(id, "Poll", fake.port)]) });
    await page.locator(".card-preset").waitFor();
    await pause(page);
    // The first poll after the pause may be one that the pause's jump left due; from the second
    // on, the clock stands exactly at each send.
    await nextPoll(page, id, rate);
    await nextPoll(page, id, rate);
    for (let i = 0; i < 4; i++) {
      await idle(page, id);
      const before = await sentCount(page);
      const idleAt = await page.evaluate(() => Date.now());
      await page.clock.runFor(rate - 1);
      if ((await sentCount(page)) !== before) {
        const log = await page.evaluate(() => window.__sent.map((s) => s.at));
        assert.fail(`rate ${rate}: a command before the period ended (idle at ${idleAt}, sends ${log.slice(-5)})`);
      }
      await page.clock.runFor(1);
      await page.waitForFunction((n) => window.__sent.length > n, before);
    }
    const times = await page.evaluate(() => window.__sent.map((s) => s.at));
    const gaps = times.slice(-4).map((t, i, all) => (i ? t - all[i - 1] : rate));
    assert.deepEqual(gaps, [rate, rate, rate, rate], `rate ${rate}`);
    // A stalled instance is not polled again.
    await fake.control({ op: "stall", on: true });
    await idle(page, id);
    const before = await sentCount(page);
    await page.clock.runFor(rate);
    await page.waitForFunction((n) => window.__sent.length > n, before);
    const stalled = await sentCount(page);
    await page.clock.runFor(rate * 20);
    assert.equal(await sentCount(page), stalled, `rate ${rate}: polled a stalled instance`);
    await page.context().close();
  }
  server.pageData.RefreshRate = 20;
});

test("VU meters show levels, averages and peak hold", async () => {
  const fake = await fakeInstance("dev-vu");
  const bare = await fakeInstance("dev-vu-bare", {});
  await bare.control({ op: "tree", tree: { processorname: "Bare", vu: { in: { vu: { pk: -120 } }, out: { vu: { pk: [-3, -4] } } } } });
  const page = await h.openPage(browser, server, {
    answers: devices([h.device("dev-vu", "Meters", fake.port), h.device("dev-vu-bare", "Bare", bare.port)]),
  });
  const input = page.locator('.card[data-id="dev-vu"] .ql-vumeter').first();
  const output = page.locator('.card[data-id="dev-vu"] .ql-vumeter').nth(1);
  await input.locator(".vu-readout", { hasText: "-6.0" }).waitFor();
  const state = (meter) =>
    meter.locator(".vu-channel").evaluateAll((channels) =>
      channels.map((c) => ({
        readout: c.querySelector(".vu-readout").textContent,
        gate: c.querySelector(".vu-readout").classList.contains("gate"),
        level: c.querySelector(".vu-level").style.clipPath,
        average: c.querySelector(".vu-average").style.clipPath,
        hold: c.querySelector(".vu-hold").style.bottom,
        warning: c.querySelector(".vu-hold").classList.contains("warning"),
        label: c.querySelector(".vu-label").textContent,
      }))
    );
  // Scale -36..0 dB: -12 dB is 2/3 up, -6 dB 5/6.
  const inset = (db) => ((1 - (db + 36) / 36) * 100).toFixed(3);
  const clip = (text) => parseFloat(/inset\(([\d.]+)%/.exec(text)[1]).toFixed(3);
  assert.deepEqual((await state(input)).map((c) => [c.readout, c.label, c.warning, c.gate]), [
    ["-6.0", "L", true, false],
    ["-8.0", "R", true, false],
  ]);
  const [left] = await state(input);
  assert.equal(clip(left.level), inset(-12));
  assert.equal(clip(left.average), inset(-18));
  assert.equal(parseFloat(left.hold).toFixed(3), ((30 / 36) * 100).toFixed(3));
  // The output meter has no warning level.
  assert.deepEqual((await state(output)).map((c) => [c.readout, c.warning]), [["-4.0", false], ["-5.0", false]]);
  // The peak hold follows, a hold below the warning level is plain, the gate inverts the readout.
  await fake.control({ op: "set", tree: { vu: { in: { standby: true, vu: { hold: [-20, -30.04] } } } } });
  await input.locator(".vu-readout", { hasText: "-20.0" }).waitFor();
  assert.deepEqual((await state(input)).map((c) => [c.readout, c.warning, c.gate]), [
    ["-20.0", false, true],
    ["-30.0", false, true],
  ]);
  // Without a peak hold the readout shows the level, never below -99.9; one number fills every bar.
  const bareInput = page.locator('.card[data-id="dev-vu-bare"] .ql-vumeter').first();
  await bareInput.locator(".vu-readout", { hasText: "-99.9" }).first().waitFor();
  assert.deepEqual((await state(bareInput)).map((c) => c.readout), ["-99.9", "-99.9"]);
  assert.deepEqual((await state(page.locator('.card[data-id="dev-vu-bare"] .ql-vumeter').nth(1))).map((c) => c.readout), ["-3.0", "-4.0"]);
  await h.screenshot(page, "cards-vu");
  await page.context().close();
});

test("VU meters off screen or on a hidden page wait to be drawn", async () => {
  const fake = await fakeInstance("dev-offscreen");
  const page = await h.openPage(browser, server, { answers: devices([h.device("dev-offscreen", "Far", fake.port)]), viewport: { width: 1280, height: 860 } });
  const readout = page.locator(".vu-readout").first();
  await readout.filter({ hasText: "-6.0" }).waitFor();
  // Push the card below the viewport.
  await page.evaluate(() => {
    const spacer = document.createElement("div");
    spacer.style.cssText = "width:100%;height:3000px";
    document.getElementById("devices").prepend(spacer);
  });
  await fake.control({ op: "set", tree: { vu: { in: { vu: { hold: [-1, -2] } } } } });
  await page.waitForFunction(() => Devices.get("dev-offscreen").tree.value("vu.in.vu.hold[0]") === -1);
  assert.equal(await readout.textContent(), "-6.0");
  await page.locator('.card[data-id="dev-offscreen"]').scrollIntoViewIfNeeded();
  await readout.filter({ hasText: "-1.0" }).waitFor();
  await page.context().close();
});

test("FULL BYPASS alternates with the name every second", async () => {
  const fake = await fakeInstance("dev-bypass");
  const page = await h.openPage(browser, server, { answers: devices([h.device("dev-bypass", "Bypass", fake.port)]) });
  const card = page.locator('.card[data-id="dev-bypass"]');
  await card.locator(".card-preset").waitFor();
  assert.deepEqual([await card.locator(".card-name").isVisible(), await card.locator(".card-bypass").isVisible()], [true, false]);
  await pause(page);
  await fake.control({ op: "set", tree: { settings: { general: { operate: false } } } });
  await nextPoll(page, "dev-bypass", 20);
  await card.locator(".card-bypass").waitFor({ state: "visible" });
  // The card keeps polling (every 20 ms); the blink has its own second.
  const shown = async () => [await card.locator(".card-name").isVisible(), await card.locator(".card-bypass").isVisible()];
  assert.deepEqual(await shown(), [false, true]);
  await page.clock.runFor(999);
  assert.deepEqual(await shown(), [false, true]);
  await page.clock.runFor(1);
  assert.deepEqual(await shown(), [true, false]);
  await page.clock.runFor(1000);
  assert.deepEqual(await shown(), [false, true]);
  await fake.control({ op: "set", tree: { settings: { general: { operate: true } } } });
  await nextPoll(page, "dev-bypass", 20);
  await page.waitForFunction(() => Devices.get("dev-bypass").tree.value("settings.general.operate") === true);
  await page.clock.runFor(3000);
  assert.deepEqual(await shown(), [true, false]);
  await page.context().close();
});

test("error answers show their text and resume with a get", async () => {
  const cases = [
    ["get", "Failed to get value!"],
    ["set", "Failed to set value!"],
    ["save", "Failed to save Preset!"],
    ["load", "Failed to load Preset!"],
    ["delete", "Failed to delete Preset!"],
    ["rename", "Failed to rename Preset!"],
    ["import", "Failed to import Preset!"],
    ["export", "Failed to export Preset!"],
    ["undo", "Failed to apply undo!"],
    ["redo", "Failed to apply redo!"],
    ["change", "Internal error (server sent invalid data)"],
    ["reboot", "Unknown error command"],
  ];
  const fake = await fakeInstance("dev-error");
  const page = await h.openPage(browser, server, { answers: devices([h.device("dev-error", "Errors", fake.port)]) });
  await page.locator(".card-preset").waitFor();
  for (const [command, text] of cases) {
    for (const [error, expected] of [
      [{ command, message: "disk <full> & \"busy\"" }, text + "<br>disk &lt;full&gt; &amp; \"busy\""],
      [command, text],
    ]) {
      await fake.control({ op: "answer", text: JSON.stringify({ ERROR: error }) });
      assert.equal(await h.messageBox(page), expected);
      const before = await sentCount(page);
      await h.answerMessageBox(page, "Ok");
      await page.waitForFunction((n) => window.__sent.slice(n).some((s) => s.data === '{"get":null}'), before);
      // Polling goes on either way.
      await page.waitForFunction((n) => window.__sent.slice(n).some((s) => s.data.startsWith('{"change"')), before);
    }
  }
  await page.context().close();
});

test("an answer that does not parse, or FORBIDDEN, is left alone", async () => {
  // Neither schedules a next command: like an instance that stops answering, the card waits
  // until the connection closes.
  for (const text of ["not json", '{"FORBIDDEN":{}}']) {
    const id = "dev-quiet-" + text.length;
    const fake = await fakeInstance(id);
    const page = await h.openPage(browser, server, { answers: devices([h.device(id, "Quiet", fake.port)]) });
    await page.locator(".card-preset").waitFor();
    await pause(page);
    // Idle first, so that the scripted answer goes to the next command and not to one in flight.
    await idle(page, id);
    await fake.control({ op: "answer", text });
    await nextPoll(page, id, 20);
    const sent = await sentCount(page);
    await fake.waitFor(() => fake.requests().length >= sent, true);
    // Messages arrive in order: once this one is logged, the answer before it was handled.
    await fake.control({ op: "push", text: "{bad" });
    const logged = text === "not json" ? 2 : 1;
    await page.waitForFunction((n) => window.__errors.filter((e) => e.startsWith("Invalid message")).length >= n, logged);
    await page.clock.runFor(1000);
    assert.equal(await page.evaluate((d) => Devices.get(d).timers.next, id), null, text);
    assert.equal(await page.locator(".message-box").count(), 0, text);

    await page.context().close();
  }
});

test("a lost connection shows the alert and retries every 2 seconds", async () => {
  const fake = await fakeInstance("dev-lost");
  const page = await h.openPage(browser, server, { answers: devices([h.device("dev-lost", "Lost", fake.port)]) });
  const card = page.locator('.card[data-id="dev-lost"]');
  await card.locator(".card-preset").waitFor();
  await pause(page);
  // The service stops: the instance closes and the proxy cannot reach it any more.
  server.instances.set("dev-lost", 1);
  await fake.control({ op: "drop" });
  await page.waitForFunction(() => Devices.get("dev-lost").timers.reconnect !== null);
  const attempts = () => page.evaluate(() => window.__opens || 0);
  await page.evaluate(() => {
    const open = Devices.get("dev-lost").open.bind(Devices.get("dev-lost"));
    Devices.get("dev-lost").open = () => ((window.__opens = (window.__opens || 0) + 1), open());
  });
  await page.clock.runFor(1999);
  assert.equal(await attempts(), 0);
  await page.clock.runFor(1);
  assert.equal(await attempts(), 1);
  await card.locator(".card-alert").waitFor();
  assert.equal(await card.locator(".card-alert").innerText(), "warning\nUnable to connect to the instance!\nCheck that the service is started.");
  assert.equal(await card.locator(".card-footer, .card-blocks, .card-info").count(), 0);
  await page.waitForFunction(() => Devices.get("dev-lost").timers.reconnect !== null);
  await page.clock.runFor(2000);
  assert.equal(await attempts(), 2);
  await card.locator(".card-alert").waitFor();
  await h.screenshot(page, "cards-alert");
  // The service is back: the card comes back without a page reload.
  server.instances.set("dev-lost", fake.port);
  await page.waitForFunction(() => Devices.get("dev-lost").timers.reconnect !== null);
  const opens = fake.events.filter((e) => e.event === "open").length;
  await page.clock.runFor(2000);
  await fake.waitFor((e) => e.event === "open" && fake.events.filter((x) => x.event === "open").length > opens, true);
  await page.waitForFunction(() => Devices.get("dev-lost").timers.next !== null);
  await page.clock.runFor(100);
  await card.locator(".card-preset", { hasText: "Morning Show" }).waitFor();
  assert.equal(await card.locator(".card-alert").count(), 0);
  // A connection the instance closes cleanly is opened again too.
  await fake.control({ op: "close" });
  await page.waitForFunction(() => Devices.get("dev-lost").timers.reconnect !== null);
  const again = fake.events.filter((e) => e.event === "open").length;
  await page.clock.runFor(2000);
  await fake.waitFor((e) => e.event === "open" && fake.events.filter((x) => x.event === "open").length > again, true);
  await page.context().close();
});
