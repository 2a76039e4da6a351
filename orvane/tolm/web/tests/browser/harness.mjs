// What the browser tests share: the page served with its template rendered, a stand-in for the
// manager's instance proxy, fake instances, and the page's bound functions stubbed.
//
// The page is rendered by render_page from the same page data the manager fills (see the web
// folder's README) and served from the staged archive folder; "/dev/<id>/..." upgrades are passed
// to the fake instance server that the test gave that id, as the manager's proxy passes them on.
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, statSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const webFolder = path.resolve(here, "../..");

// Prints why and ends the run when the tools are missing; CTest reports the test as skipped.
export function skipUnlessReady() {
  const missing = [];
  for (const name of ["TOLM_WEB_STAGE", "TOLM_WEB_RENDER_PAGE", "TOLM_WEB_FAKE_INSTANCE"]) {
    if (!process.env[name]) missing.push(`${name} is not set (run the tests through CTest)`);
  }
  if (!existsSync(path.join(webFolder, "node_modules/playwright-core/package.json"))) {
    missing.push("node_modules is not installed in orvane/tolm/web (scripts/setup runs npm ci)");
  }
  if (!findChromium()) missing.push("chromium is not on PATH (scripts/setup installs it)");
  if (missing.length) {
    console.log("browser tests skipped: " + missing.join("; "));
    process.exit(0);
  }
}

export function findChromium() {
  if (process.env.TOLM_WEB_CHROMIUM) return process.env.TOLM_WEB_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(dir, name);
      if (existsSync(candidate)) return candidate;
    }
  }
  return null;
}

export const defaultPageData = {
  Product: "VELDOR.NX TOLM",
  Title: "QUIRAL VELDOR.NX (Driver Mode) - Administrator",
  TitleAbout: "QUIRAL VELDOR.NX (Driver Mode)<br>Administrator",
  Version: "2.0.0",
  PortBase: 40000,
  VuInOut: { Channels: "L|R", Min: -36, Max: 0, StepMinor: 3, StepMajor: 6, InValueWarnth: -9 },
  Theme: "round_dark",
  RefreshRate: 20,
  IsElevated: true,
  Castrel: true,
  Tresil: true,
  Processes: [{ Name: "QUIRAL.VELDOR.NX", Version: "1.4.2" }],
  Plugins: [{ Name: "TRESIL", Version: "2.1.0" }],
};

export function renderPage(data) {
  return execFileSync(process.env.TOLM_WEB_RENDER_PAGE, [path.join(process.env.TOLM_WEB_STAGE, "templates"), JSON.stringify(data)], {
    encoding: "utf8",
  });
}

const TYPES = {
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".woff2": "font/woff2",
  ".xml": "application/xml",
  ".xsl": "application/xml",
  ".txt": "text/plain",
};

// The page's server, with the instance proxy's routes.
export class TestServer {
  constructor() {
    this.pageData = { ...defaultPageData };
    this.instances = new Map(); // instance id -> port
    this.sockets = new Set();
    this.server = http.createServer((req, res) => this.serve(req, res));
    this.server.on("upgrade", (req, socket, head) => this.upgrade(req, socket, head));
    this.server.on("connection", (socket) => {
      this.sockets.add(socket);
      socket.on("close", () => this.sockets.delete(socket));
    });
  }
  async start() {
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.url = `http://127.0.0.1:${this.server.address().port}/`;
    return this;
  }
  async stop() {
    for (const socket of this.sockets) socket.destroy();
    await new Promise((resolve) => this.server.close(resolve));
  }
  serve(req, res) {
    const url = new URL(req.url, "http://localhost");
    if (url.pathname === "/") {
      res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      res.end(renderPage(this.pageData));
      return;
    }
    if (url.pathname === "/index.html") {
      res.writeHead(301, { location: "/" });
      res.end();
      return;
    }
    if (url.pathname.startsWith("/dev/")) {
      const id = decodeURIComponent(url.pathname.split("/")[2] || "");
      if (!this.instances.get(id)) {
        res.writeHead(404, { "content-type": "application/json" });
        res.end('{"code":"PAGE_NOT_FOUND","message":"404 page not found"}');
      } else {
        res.writeHead(502);
        res.end();
      }
      return;
    }
    const file = path.join(process.env.TOLM_WEB_STAGE, "static", path.normalize(url.pathname));
    if (!file.startsWith(path.join(process.env.TOLM_WEB_STAGE, "static")) || file.endsWith(".html") || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { "content-type": TYPES[path.extname(file)] || "application/octet-stream" });
    res.end(readFileSync(file));
  }
  // A WebSocket below /dev/<id>/ goes to the instance's port with the rest of the path.
  upgrade(req, socket, head) {
    this.sockets.add(socket);
    socket.on("close", () => this.sockets.delete(socket));
    const parts = req.url.split("/");
    const id = decodeURIComponent(parts[2] || "");
    const port = this.instances.get(id);
    const refuse = (status) => {
      socket.end(`HTTP/1.1 ${status}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
    };
    if (parts[1] !== "dev" || !port) return refuse("404 Not Found");
    const upstream = net.connect(port, "127.0.0.1");
    this.sockets.add(upstream);
    upstream.on("close", () => this.sockets.delete(upstream));
    upstream.on("error", () => (socket.writable ? refuse("502 Bad Gateway") : socket.destroy()));
    socket.on("error", () => upstream.destroy());
    upstream.on("connect", () => {
      const target = "/" + parts.slice(3).join("/");
      let text = `${req.method} ${target} HTTP/1.1\r\n`;
      for (let i = 0; i < req.rawHeaders.length; i += 2) {
        const name = req.rawHeaders[i];
        text += `${name}: ${name.toLowerCase() === "host" ? "127.0.0.1:" + port : req.rawHeaders[i + 1]}\r\n`;
      }
      upstream.write(text + "\r\n");
      if (head.length) upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
      upstream.on("close", () => socket.destroy());
      socket.on("close", () => upstream.destroy());
    });
  }
}

// One fake instance server process, driven through its standard input.
export class FakeInstance {
  constructor(tree) {
    this.tree = tree;
    this.events = [];
    this.waiters = [];
  }
  async start() {
    this.process = spawn(process.env.TOLM_WEB_FAKE_INSTANCE, ["--tree", JSON.stringify(this.tree)], {
      stdio: ["pipe", "pipe", "inherit"],
    });
    this.exited = new Promise((resolve) => this.process.on("exit", resolve));
    createInterface({ input: this.process.stdout }).on("line", (line) => {
      const event = JSON.parse(line);
      this.events.push(event);
      this.waiters = this.waiters.filter((w) => !(w.test(event) && (w.resolve(event), true)));
    });
    this.port = (await this.waitFor((e) => e.event === "listening", true)).port;
    return this;
  }
  // Resolves with the first event (from the start, or only new ones) that passes the test.
  waitFor(test, includePast = false, timeout = 10000) {
    if (includePast) {
      const past = this.events.find(test);
      if (past) return Promise.resolve(past);
    }
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("fake instance: no such event")), timeout);
      this.waiters.push({ test, resolve: (e) => (clearTimeout(timer), resolve(e)) });
    });
  }
  requests() {
    return this.events.filter((e) => e.event === "request").map((e) => e.text);
  }
  async control(op) {
    const acked = this.waitFor((e) => e.event === "ack" && e.op === op.op);
    this.process.stdin.write(JSON.stringify(op) + "\n");
    await acked;
  }
  async stop() {
    this.process.stdin.end();
    const timer = setTimeout(() => this.process.kill("SIGKILL"), 5000);
    await this.exited;
    clearTimeout(timer);
  }
}

// A tree as an instance answers the change command.
export function instanceTree(overrides = {}) {
  const tree = {
    processorname: "Radio One",
    settings: { general: { operate: true } },
    presetinfo: { name: "Morning Show" },
    vu: {
      in: { standby: false, vu: { pk: [-12, -15], hold: [-6, -8], vu: [-18, -20] } },
      out: { vu: { pk: [-10, -11], hold: [-4, -5], vu: [-16, -17] } },
    },
    castrel: { vu: { settings: { general: { led: true } } } },
    tresil: { vu: { settings: { wm: { error: false, cur_channel: "Channel 1", status: "Marking" } } } },
  };
  return merge(tree, overrides);
}

function merge(into, from) {
  for (const [key, value] of Object.entries(from)) {
    if (value && typeof value === "object" && !Array.isArray(value) && into[key] && typeof into[key] === "object") merge(into[key], value);
    else into[key] = value;
  }
  return into;
}

export function device(id, name, port, extra = {}) {
  return { UUID: id, Name: name, AdminPassword: "", Groups: "", HttpPort: port, ...extra };
}

// The bound functions, stubbed: every call is recorded, answers come from window.__go.answers:
// {value}, {error} (a rejection with that text) or {echo: true} (the first argument).
function installStubs(answers) {
  const names = [
    "go_console_error", "go_console_warn", "go_console_log", "go_isElevated", "go_StartAsAdmin",
    "go_getDevicesCount", "go_getDeviceAt", "go_getDevice", "go_getAllDevices", "go_removeDevice",
    "go_removeAllDevices", "go_addDevice", "go_updateDevice", "go_getAllParameters", "go_getUserAllParameters",
    "go_setAllParameters", "go_setUserAllParameters", "go_openDevice", "go_openBrower", "go_openEventViewer",
    "go_getServiceRunning", "go_setTheme", "go_setRefreshRate",
  ];
  window.GO_EMBEDED_APP = true;
  window.__go = { calls: [], answers };
  window.__sent = [];
  for (const name of names) {
    window[name] = (...args) => {
      window.__go.calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
      const answer = window.__go.answers[name] || { value: null };
      const copy = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
      if (answer.error !== undefined) return Promise.reject(answer.error);
      if (answer.echo) return Promise.resolve(copy(args[0]));
      return Promise.resolve(copy(answer.value));
    };
  }
  window.__errors = [];
  const error = console.error;
  console.error = (...args) => {
    window.__errors.push(args.map(String).join(" "));
    error.apply(console, args);
  };
  // Every command a card sends, with the page's clock.
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    window.__sent.push({ at: Date.now(), url: this.url, data: String(data) });
    return send.call(this, data);
  };
}

export const defaultAnswers = {
  go_getServiceRunning: { value: true },
  go_getAllParameters: { value: { AdminPassword: "", SSLCertificate: "", SSLPrivate: "", Groups: "", StartupCheckUpdate: false } },
  go_getUserAllParameters: { value: { SelectedGroups: "", ActiveGroups: false, ActiveSearch: false, Search: "" } },
  go_getAllDevices: { value: null },
  go_addDevice: { echo: true },
  go_updateDevice: { echo: true },
};

// Chromium for the whole file; playwright adds --no-sandbox itself.
export async function launchBrowser() {
  const { chromium } = await import(path.join(webFolder, "node_modules/playwright-core/index.mjs"));
  return chromium.launch({
    executablePath: findChromium(),
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
}

// A fresh page with the stubs and the page's clock installed, showing the page.
export async function openPage(browser, server, { answers = {}, localStorage = null, viewport = { width: 1280, height: 860 } } = {}) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  page.consoleErrors = [];
  page.on("console", (m) => m.type() === "error" && page.consoleErrors.push(m.text()));
  page.on("pageerror", (e) => page.consoleErrors.push("pageerror: " + e.message));
  await page.clock.install({ time: new Date("2026-01-05T10:00:00Z") });
  await page.addInitScript(installStubs, { ...defaultAnswers, ...answers });
  if (localStorage) {
    await page.addInitScript((entries) => {
      for (const [k, v] of Object.entries(entries)) window.localStorage.setItem(k, v);
    }, localStorage);
  }
  await page.goto(server.url);
  await page.waitForFunction(() => window.userparameters !== null && document.getElementById("group-combo").qlwidget);
  return page;
}

export function calls(page, name) {
  return page.evaluate((n) => window.__go.calls.filter((c) => c.name === n).map((c) => c.args), name);
}

export function setAnswer(page, name, answer) {
  return page.evaluate(([n, a]) => (window.__go.answers[n] = a), [name, answer]);
}

export async function screenshot(page, name) {
  const folder = process.env.TOLM_WEB_SCREENSHOTS;
  mkdirSync(folder, { recursive: true });
  await page.screenshot({ path: path.join(folder, name + ".png") });
}

// The text of the open message box, after waiting for it.
export async function messageBox(page) {
  const box = page.locator(".message-box").last();
  await box.waitFor();
  return box.innerHTML();
}

export async function answerMessageBox(page, button) {
  const dialog = await page.locator(".ui-dialog:has(.message-box)").last().elementHandle();
  await (await dialog.$(`.ui-dialog-buttonpane button:text-is("${button}")`)).click();
  await page.waitForFunction((el) => !el.isConnected, dialog);
}
