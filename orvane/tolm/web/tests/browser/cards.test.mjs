// The instance cards: one per named instance, the next port, live values, polling, the FULL
// BYPASS blink, error answers and reconnection.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import * as h from "./harness.mjs";

h.skipUnlessReady();

let browser;
let server;
const fakes = [];

async function fakeInstance(id, overrides) {
  const fake = await new h.FakeInstance(h.instanceTree(overrides)).start();
  server.instances.set(id, fake.port);
  fakes.push(fake);
  return fake;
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
  const fake = await fakeInstance("dev-a");
  const page = await h.openPage(browser, server, { answers: { go_getAllDevices: { value: [h.device("dev-a", "Studio A", fake.port)] } } });
  const card = page.locator('.card[data-id="dev-a"]');
  await card.locator(".card-preset", { hasText: "Morning Show" }).waitFor();
  assert.equal(await card.locator(".card-name").textContent(), "Radio One");
  assert.equal(await card.locator(".tresil-channel").textContent(), "Channel 1");
  await h.screenshot(page, "card-live");
  assert.deepEqual(page.consoleErrors, []);
  await page.context().close();
});
