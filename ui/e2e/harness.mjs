// Browser harness for the page: serves ui/dist as the desktop host does (same content-security
// policy, in-host marker, envelope bridge) and routes each page's calls to the JSON-lines
// command adapter of its device. Opens sockets: run it only inside a network namespace of its own.
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { once } from "node:events";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { chromium } from "playwright-core";

export const POLICY =
  "default-src 'self'; connect-src ipc: http://ipc.localhost; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' asset: http://asset.localhost data:";
export const APP_ID = "net.tamsu.lanmessenger";

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css" };

/** Serves the built page on 127.0.0.1; every query string gets the same document. */
export async function startServer(dist) {
  const files = new Map();
  for (const name of ["index.html", ...fs.readdirSync(path.join(dist, "assets")).map((f) => `assets/${f}`)]) {
    files.set(`/${name}`, fs.readFileSync(path.join(dist, name)));
  }
  const script = [...files.keys()].find((name) => name.endsWith(".js"));
  const hash = createHash("sha256").update(files.get(script)).digest("base64");
  const policy = `${POLICY}; script-src 'self' 'sha256-${hash}'`;
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, "http://127.0.0.1");
    const body = files.get(url.pathname === "/" ? "/index.html" : url.pathname);
    if (!body) {
      response.writeHead(404).end();
      return;
    }
    const headers = { "Content-Type": TYPES[path.extname(url.pathname)] ?? TYPES[".html"] };
    if (headers["Content-Type"].startsWith("text/html")) headers["Content-Security-Policy"] = policy;
    response.writeHead(200, headers).end(body);
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

/** One backend: a command adapter process with folders of its own. */
export class Device {
  constructor(adapter, name, port) {
    this.adapter = adapter;
    this.name = name;
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), `tlm-page-${port}-`));
    this.configHome = path.join(this.root, "config");
    this.dataHome = path.join(this.root, "data");
    const configDir = path.join(this.configHome, APP_ID);
    fs.mkdirSync(configDir, { recursive: true });
    fs.mkdirSync(path.join(this.dataHome, APP_ID), { recursive: true });
    const settings = { displayName: name, presence: "online", address: "", port, disabledInterfaces: [] };
    fs.writeFileSync(path.join(configDir, "settings.json"), JSON.stringify(settings, null, 2));
    this.nextId = 1;
    this.pending = new Map();
    this.stderr = "";
  }

  start() {
    const child = spawn(this.adapter, [path.join(this.configHome, APP_ID), path.join(this.dataHome, APP_ID)], {
      env: { ...process.env, XDG_CONFIG_HOME: this.configHome, XDG_DATA_HOME: this.dataHome, HOME: this.root },
      stdio: ["pipe", "pipe", "pipe"],
    });
    child.stderr.on("data", (chunk) => (this.stderr += chunk));
    readline.createInterface({ input: child.stdout }).on("line", (line) => {
      const answer = JSON.parse(line);
      const resolve = this.pending.get(answer.id);
      this.pending.delete(answer.id);
      resolve?.(answer.ok ? { ok: true, value: answer.value ?? null } : { ok: false, error: answer.error });
    });
    child.on("exit", () => {
      for (const resolve of this.pending.values()) resolve({ ok: false, error: "backend stopped" });
      this.pending.clear();
    });
    this.child = child;
    this.exited = once(child, "exit");
  }

  /** One command; answers the envelope the host would. */
  call(cmd, args = {}, window = "main") {
    if (!this.child || this.child.exitCode !== null) return Promise.resolve({ ok: false, error: "backend stopped" });
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.pending.set(id, resolve);
      this.child.stdin.write(`${JSON.stringify({ id, window, cmd, args })}\n`);
    });
  }

  /** The command's value; throws its error text. */
  async value(cmd, args = {}) {
    const answer = await this.call(cmd, args);
    if (!answer.ok) throw new Error(answer.error);
    return answer.value;
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 10000);
    await this.exited;
    clearTimeout(timer);
  }

  async dispose() {
    await this.stop();
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

// playwright gives every launch a fresh profile folder of its own (it refuses --user-data-dir).
export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: process.env.TLM_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return { browser, close: () => browser.close() };
}

const GRANTS = { dialog_open: "main", window_close: "settings" };

/**
 * Opens the page as the host would for one window of a device. Without a device the page gets no
 * marker (an ordinary browser) and every bridge call is only recorded.
 * `focused` stands for the window being the active one; tests switch it with setFocus.
 * The file and folder picker answers what the test queued with pick (a path, a list of paths or
 * null), and null (cancelled) when nothing is queued; drop delivers the host's drag-drop events.
 */
export async function openWindow(browser, origin, { device = null, label = "main", query = "", focused = true } = {}) {
  const context = await browser.newContext({ viewport: { width: 1080, height: 760 } });
  const page = await context.newPage();
  const calls = [];
  const picks = [];
  await page.exposeFunction("__tlmBridge", async (request) => {
    calls.push(request);
    if (!device) return { ok: false, error: "no host" };
    if (request.kind === "command") return device.call(request.cmd, request.args ?? {}, label);
    if (GRANTS[request.cmd] !== label) return { ok: false, error: `${request.cmd} not allowed` };
    if (request.cmd === "window_close") {
      setTimeout(() => void page.close(), 0);
      return { ok: true, value: null };
    }
    return { ok: true, value: picks.length > 0 ? picks.shift() : null };
  });
  await page.addInitScript(
    ({ inHost, label, focused }) => {
      if (inHost) {
        window.__TLM_HOST__ = true;
        window.__TLM_WINDOW__ = label;
      }
      // The host answers with the envelope's JSON text.
      window.webkit = {
        messageHandlers: { tlm: { postMessage: (request) => window.__tlmBridge(request).then(JSON.stringify) } },
      };
      window.__tlmFocused = focused;
      Document.prototype.hasFocus = () => window.__tlmFocused;
    },
    { inHost: device !== null, label, focused },
  );
  await page.goto(`${origin}/index.html${query}`);
  return {
    page,
    calls,
    setFocus: (value) => page.evaluate((v) => (window.__tlmFocused = v), value),
    pick: (answer) => void picks.push(answer),
    drop: (paths) =>
      page.evaluate((paths) => {
        const send = (payload) =>
          window.dispatchEvent(new CustomEvent("tlm-host-event", { detail: { event: "drag-drop", payload } }));
        const position = { x: 400, y: 300 };
        send({ type: "enter", paths, position });
        send({ type: "over", position });
        send({ type: "drop", paths, position });
      }, paths),
    close: () => context.close(),
  };
}
