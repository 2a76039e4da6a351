// The manager's page as an operator uses it, driven with playwright-core over the debugging port
// of the manager's own browser: one JSON request a line on descriptor 3, one JSON answer a line on
// descriptor 4 ({"ok":true,...} or {"ok":false,"error":text}). It ends when its requests end.
import net from "node:net";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const { chromium } = await import(path.resolve(here, "../../orvane/tolm/web/node_modules/playwright-core/index.mjs"));

const LIMIT_MS = 60000;
const PAGE_URL = /^http:\/\/127\.0\.0\.1:\d+\/$/;
const until = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Asks `probe` again until it answers something other than undefined; fails after `limit`.
async function eventually(what, probe, limit = LIMIT_MS) {
  const end = Date.now() + limit;
  for (;;) {
    const value = await probe().catch(() => undefined);
    if (value !== undefined) return value;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await until(100);
  }
}

let browser = null;
let page = null;

const card = (id) => page.locator(`.card[data-id="${id}"]`);

// What a card shows: its name, the channel the watermark block names, and the meters' values
// from the card's own variable tree (dB, one a channel).
function cardView(id) {
  return page.evaluate((i) => {
    const c = Devices.get(i);
    if (!c) return null;
    const channel = c.el.querySelector(".tresil-channel");
    const value = (name) => (c.tree && c.tree.has(name) ? c.tree.value(name) : null);
    return {
      name: c.el.querySelector(".card-name").textContent,
      channel: channel && !channel.hidden && channel.offsetParent !== null ? channel.textContent : "",
      status: c.el.querySelector(".tresil-status")?.textContent ?? "",
      inPeak: value("vu.in.vu.pk"),
      outPeak: value("vu.out.vu.pk"),
      meterFloor: VU_IN_OUT.Min,
    };
  }, id);
}

const requests = {
  // The manager's page once it is ready for the operator.
  async connect({ endpoint, title }) {
    browser = await eventually("the manager's browser", () => chromium.connectOverCDP(endpoint));
    page = await eventually(`the page titled "${title}"`, async () => {
      for (const context of browser.contexts()) {
        for (const candidate of context.pages()) {
          if (PAGE_URL.test(candidate.url()) && (await candidate.title()) === title) return candidate;
        }
      }
      return undefined;
    });
    await page.waitForFunction(() => window.userparameters !== null && document.getElementById("group-combo")?.qlwidget, null, {
      timeout: LIMIT_MS,
    });
    return { url: page.url() };
  },

  // "Add New Instance" with a name and a port; the instance id of the card that comes for it.
  async add({ name, port }) {
    await page.locator("#btn-add").click();
    const dialog = page.locator(".ui-dialog:has(#dialog-device)");
    await dialog.waitFor({ state: "visible" });
    await page.locator("#device-name").fill(name);
    await page.locator("#device-port").fill(String(port));
    await dialog.locator('.ui-dialog-buttonpane button:text-is("Ok")').click();
    const failure = page.locator(".message-box").last();
    const outcome = await Promise.race([
      dialog.waitFor({ state: "hidden", timeout: LIMIT_MS }).then(() => "added"),
      failure.waitFor({ state: "visible", timeout: LIMIT_MS }).then(() => "failed"),
    ]);
    if (outcome === "failed") throw new Error("the page says: " + (await failure.innerText()));
    const id = await page.waitForFunction((n) => Devices.cards().find((c) => c.device.Name === n)?.id, name, { timeout: LIMIT_MS });
    return { id: await id.jsonValue() };
  },

  // One command over the instance's WebSocket through the manager's proxy, as the cards reach it.
  async command({ id, json }) {
    const answer = await page.evaluate(
      ([i, text]) =>
        new Promise((resolve, reject) => {
          const ws = new WebSocket("ws://" + location.host + "/dev/" + encodeURIComponent(i) + "/wsorvane");
          ws.onopen = () => ws.send(text);
          ws.onmessage = (event) => {
            resolve(String(event.data));
            ws.close();
          };
          ws.onerror = () => reject(new Error("the instance's WebSocket failed"));
        }),
      [id, json],
    );
    return { answer };
  },

  // Waits (at most `waitMs`) for the card to show live meters on both sides and `channel` in its
  // watermark block; what it shows then.
  async live({ id, channel, waitMs }) {
    const live = (v) => v && v.channel === channel && [v.inPeak, v.outPeak].every((p) => Array.isArray(p) && p.some((dB) => dB > v.meterFloor));
    let view = null;
    const end = Date.now() + waitMs;
    for (;;) {
      view = await cardView(id);
      if (live(view) || Date.now() > end) break;
      await until(100);
    }
    return { live: Boolean(live(view)), view };
  },

  // The page as it is now, and whether the card was in the document when it was taken.
  async screenshot({ id, file }) {
    // The manager's window opens small; the card's watermark block shows in a larger one.
    await page.setViewportSize({ width: 1280, height: 860 });
    await card(id).locator(".block-tresil").scrollIntoViewIfNeeded();
    await page.screenshot({ path: file });
    return { card: (await card(id).count()) === 1, view: await cardView(id) };
  },

  // The removal mode: the card selected, removed, confirmed; answers once the card is gone.
  async remove({ id }) {
    await page.locator("#btn-remove").click();
    await card(id).click();
    await page.locator("#btn-remove-selected").click();
    const dialog = page.locator(".ui-dialog:has(.message-box)").last();
    await dialog.locator('.ui-dialog-buttonpane button:text-is("Yes")').click();
    await card(id).waitFor({ state: "detached", timeout: LIMIT_MS });
    return { cards: await page.locator(".card").count() };
  },
};

// Sockets over the pipes, not file streams: a file stream's blocking read would hold the exit.
const answers = new net.Socket({ fd: 4, readable: false, writable: true });
const requestPipe = new net.Socket({ fd: 3, readable: true, writable: false });
for await (const line of createInterface({ input: requestPipe })) {
  if (!line.trim()) continue;
  let answer;
  try {
    const request = JSON.parse(line);
    if (request.op === "quit") break;
    answer = { ok: true, ...(await requests[request.op](request)) };
  } catch (error) {
    answer = { ok: false, error: String(error?.message ?? error) };
  }
  answers.write(JSON.stringify(answer) + "\n");
}
// Leaves the manager's browser running: the manager ends it with its window.
await new Promise((resolve) => answers.end('{"ok":true}\n', resolve));
process.exit(0);
