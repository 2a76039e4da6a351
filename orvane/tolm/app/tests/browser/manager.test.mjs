// The manager program end to end, over Debian's chromium without a screen: it starts and shows its
// page, a second copy raises the first and ends with 0, SIGTERM ends it as the tray's "Close" does
// (no temporary folder left, the window state saved), "-h" prints the usage, and the elevation
// decides the page's title. The browser is driven over its debugging port, which a wrapper adds.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";

const program = process.env.TOLM_MANAGER;
const chromium = findChromium();
if (!program || !chromium || typeof WebSocket !== "function") {
  console.log(
    "manager tests skipped: " +
      (!program ? "TOLM_MANAGER is not set (run the tests through CTest)" : !chromium ? "chromium is not on PATH" : "node has no WebSocket"),
  );
  process.exit(0);
}

const PLAIN_TITLE = "QUIRAL VELDOR.NX (Driver Mode)";
const ADMIN_TITLE = PLAIN_TITLE + " - Administrator";
const LIMIT_MS = 60000;

function findChromium() {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(dir, name);
      if (existsSync(candidate)) return candidate;
    }
  }
  return null;
}

// One root for everything a run touches: the user's temporary and runtime folders, the
// application data, the registry's hives; removed at the end.
let root;
let env;
before(() => {
  root = mkdtempSync(path.join(os.tmpdir(), "tolm-manager-test-"));
  for (const dir of ["tmp", "config", "system"]) mkdirSync(path.join(root, dir));
  const wrapper = path.join(root, "browser.sh");
  writeFileSync(wrapper, `#!/bin/sh\nexec "${chromium}" --headless --disable-gpu --remote-debugging-port=0 "$@" about:blank\n`);
  chmodSync(wrapper, 0o755);
  env = { ...process.env };
  for (const name of ["DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "QUIRAL_ELEVATED"]) delete env[name];
  Object.assign(env, {
    TMPDIR: path.join(root, "tmp"),
    XDG_RUNTIME_DIR: path.join(root, "tmp"),
    XDG_CONFIG_HOME: path.join(root, "config"),
    QUIRAL_SYSTEM_ROOT: path.join(root, "system"),
    QUIRAL_BROWSER: wrapper,
  });
});

// A copy that a failed test left running is ended with its browser, which a killed manager
// cannot end itself.
const started = [];
after(async () => {
  for (const manager of started) {
    const child = manager.child;
    if (child.exitCode !== null || child.signalCode !== null) continue;
    await manager.cdp?.send("Browser.close").catch(() => {});
    child.kill("SIGKILL");
    await manager.exited;
  }
  rmSync(root, { recursive: true, force: true, maxRetries: 10 });
});

const until = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits for `probe` to answer something other than undefined, asking again as the state changes
// elsewhere; fails after the limit.
async function eventually(what, probe, limit = LIMIT_MS) {
  const end = Date.now() + limit;
  for (;;) {
    const value = await probe();
    if (value !== undefined) return value;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await until(100);
  }
}

class Manager {
  constructor(args, extraEnv = {}) {
    this.child = spawn(program, args, { env: { ...env, ...extraEnv }, stdio: ["ignore", "pipe", "pipe"] });
    started.push(this);
    this.stdout = "";
    this.stderr = "";
    this.child.stdout.on("data", (d) => (this.stdout += d));
    this.child.stderr.on("data", (d) => (this.stderr += d));
    this.exited = new Promise((resolve) => this.child.on("exit", (code, signal) => resolve({ code, signal })));
  }

  async devtools() {
    const url = await eventually("the browser's debugging address", () => {
      const found = /DevTools listening on (ws:\/\/\S+)/.exec(this.stderr);
      return found ? found[1] : undefined;
    });
    this.cdp = await Cdp.connect(url);
    return this.cdp;
  }

  async exit() {
    const result = await this.exited;
    this.cdp?.close();
    return result;
  }
}

class Cdp {
  static connect(url) {
    return new Promise((resolve, reject) => {
      const socket = new WebSocket(url);
      const cdp = new Cdp(socket);
      socket.onopen = () => resolve(cdp);
      socket.onerror = () => reject(new Error("cannot reach " + url));
    });
  }
  constructor(socket) {
    this.socket = socket;
    this.next = 1;
    this.pending = new Map();
    socket.onmessage = (event) => {
      const message = JSON.parse(event.data);
      const waiting = this.pending.get(message.id);
      if (!waiting) return;
      this.pending.delete(message.id);
      if (message.error) waiting.reject(new Error(message.error.message));
      else waiting.resolve(message.result);
    };
    socket.onclose = () => {
      for (const waiting of this.pending.values()) waiting.reject(new Error("the browser went away"));
      this.pending.clear();
    };
  }
  send(method, params = {}) {
    const id = this.next++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.socket.send(JSON.stringify({ id, method, params }));
    });
  }
  close() {
    this.socket.close();
  }
  // The manager's page once its document has its title.
  page(title) {
    return eventually(`the page titled "${title}"`, async () => {
      const { targetInfos } = await this.send("Target.getTargets");
      return targetInfos.find((t) => t.type === "page" && /^http:\/\/127\.0\.0\.1:\d+\/$/.test(t.url) && t.title === title);
    });
  }
  async windowState(targetId) {
    const { windowId } = await this.send("Browser.getWindowForTarget", { targetId });
    const { bounds } = await this.send("Browser.getWindowBounds", { windowId });
    return { windowId, bounds };
  }
}

const tempEntries = () => readdirSync(path.join(root, "tmp")).filter((name) => /^tolm\d+$/.test(name));
const stateFile = () => path.join(root, "config", "QUIRAL", "VELDOR.NX TOLM", "VELDOR.NX TOLM.json");

test("-h prints the usage and ends with 0 before anything is made", async () => {
  const manager = new Manager(["-h"]);
  const { code } = await manager.exit();
  assert.equal(code, 0);
  for (const text of ["--minimize", "Start application minimize", "--disabletray", "Disable tray icon", "--admin", "Start as admin", "--help", "Show help", "--verbose", "Be more verbose"])
    assert.ok(manager.stdout.includes(text), text + " in " + manager.stdout);
  assert.deepEqual(readdirSync(path.join(root, "tmp")), []);
});

test("an elevated copy shows its page, a second copy raises it, SIGTERM ends it cleanly", async () => {
  const manager = new Manager(["-v"], { QUIRAL_ELEVATED: "1" });
  const cdp = await manager.devtools();
  const page = await cdp.page(ADMIN_TITLE);
  assert.equal(tempEntries().length, 1, "the web view's temporary folder");

  // The operator makes the window normal, sizes it, then minimises it; a second copy brings it back.
  let { windowId } = await cdp.windowState(page.targetId);
  await cdp.send("Browser.setWindowBounds", { windowId, bounds: { windowState: "normal" } });
  await cdp.send("Browser.setWindowBounds", { windowId, bounds: { left: 40, top: 50, width: 900, height: 700 } });
  await cdp.send("Browser.setWindowBounds", { windowId, bounds: { windowState: "minimized" } });
  // The manager learns the window's state when it next reads it: each second copy asks once, and
  // one that came before the manager saw the minimised window finds nothing to restore.
  const restored = await eventually("the window restored by a second copy", async () => {
    const second = new Manager([], { QUIRAL_ELEVATED: "1" });
    const { code } = await second.exit();
    assert.equal(code, 0, "the second copy ends with 0: " + second.stderr);
    const { bounds } = await cdp.windowState(page.targetId);
    return bounds.windowState === "normal" ? bounds : undefined;
  });
  assert.equal(restored.width, 900);
  assert.ok(!existsSync(stateFile()), "written at the end");

  manager.child.kill("SIGTERM");
  const { code, signal } = await manager.exit();
  assert.equal(signal, null);
  assert.equal(code, 0, manager.stderr);
  assert.ok(manager.stderr.includes("Starting...") && manager.stderr.includes("End..."), manager.stderr);
  assert.deepEqual(tempEntries(), [], "no temporary folder left behind");
  // What the window reported depends on when the manager read it; that it was saved does not.
  const saved = JSON.parse(readFileSync(stateFile(), "utf8"));
  assert.deepEqual(Object.keys(saved.main), ["left", "top", "width", "height", "maximize"]);
  assert.equal(typeof saved.main.width, "number");
});

test("a plain copy shows the plain title and has no VERB lines without -v", async () => {
  const manager = new Manager([], { QUIRAL_ELEVATED: "0" });
  const cdp = await manager.devtools();
  await cdp.page(PLAIN_TITLE);
  manager.child.kill("SIGINT");
  const { code } = await manager.exit();
  assert.equal(code, 0, manager.stderr);
  assert.ok(!manager.stderr.includes("Starting..."), manager.stderr);
  assert.deepEqual(tempEntries(), []);
});
