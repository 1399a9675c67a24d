// Helpers for the desktop tests: start a host program with temporary per-user folders, drive its
// windows through WebKit's automation (WebKitWebDriver) and watch its exit.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { request } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";

const INSPECTOR = "127.0.0.1:9222";
const DRIVER_PORT = 4444;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A fresh home folder, removed when the test ends.
export function tempHome() {
  const home = mkdtempSync(join(tmpdir(), "tlm-home-"));
  process.on("exit", () => {
    try {
      rmSync(home, { recursive: true, force: true });
    } catch {
      // a program still writing there; the folder stays in the temporary folder
    }
  });
  return home;
}

// The program's environment: a home of its own, the given variables and nothing else of ours.
function environment(home, extra) {
  const env = { ...process.env };
  for (const key of ["XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"]) delete env[key];
  return { ...env, HOME: home, ...extra };
}

// Starts a program, behind the command prefix `wrap` (such as `ip netns exec HOST`) when given;
// `exited` resolves with { code, signal, stderr }.
export function start(binary, home, { env = {}, wrap = [] } = {}) {
  const [command, ...args] = [...wrap, binary];
  const child = spawn(command, args, { env: environment(home, env), stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal, stderr })));
  return { child, exited, stderr: () => stderr };
}

export async function runToEnd(binary, home, timeoutMs = 30000) {
  const program = start(binary, home);
  const timer = setTimeout(() => program.child.kill("SIGKILL"), timeoutMs);
  const result = await program.exited;
  clearTimeout(timer);
  return result;
}

// One WebDriver call; `endpoint` is where the driver listens: { host, port } or { socketPath }.
function call(endpoint, method, path, body) {
  const payload = body === undefined ? undefined : JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const sent = request({ ...endpoint, method, path, headers: { "content-type": "application/json" } }, (response) => {
      let text = "";
      response.setEncoding("utf8");
      response.on("data", (chunk) => (text += chunk));
      response.on("end", () => {
        try {
          const answer = JSON.parse(text);
          if (response.statusCode >= 400) reject(new Error(`${path}: ${answer.value.error}: ${answer.value.message}`));
          else resolve(answer.value);
        } catch (error) {
          reject(error);
        }
      });
    });
    sent.on("error", reject);
    sent.end(payload);
  });
}

// Forwards a Unix socket to the driver's port on the loopback of the namespace it runs in: a socket
// file is reachable from every network namespace, a loopback port only from its own.
const RELAY = `const net = require("node:net");
net.createServer((client) => {
  const driver = net.connect(Number(process.argv[2]), "127.0.0.1");
  client.pipe(driver).pipe(client);
  for (const end of [client, driver]) end.on("error", () => { client.destroy(); driver.destroy(); });
}).listen(process.argv[1]);`;

// Starts `binary` with automation and connects the driver to its main window. `options.env` adds
// variables to the program's environment; `options.wrap` and `options.socket` run program and
// driver behind a command prefix (another network namespace) and reach the driver through a relay
// listening on that socket path.
export async function launch(binary, home, { env = {}, wrap = [], socket } = {}) {
  const program = start(binary, home, { env: { ...env, WEBKIT_INSPECTOR_SERVER: INSPECTOR }, wrap });
  await sleep(1500);
  const [command, ...args] = [...wrap, "WebKitWebDriver", `--port=${DRIVER_PORT}`, `--target=${INSPECTOR}`];
  const helpers = [spawn(command, args, { stdio: "ignore" })];
  let endpoint = { host: "127.0.0.1", port: DRIVER_PORT };
  if (socket) {
    const [relay, ...relayArgs] = [...wrap, process.execPath, "-e", RELAY, socket, String(DRIVER_PORT)];
    helpers.push(spawn(relay, relayArgs, { stdio: "ignore" }));
    endpoint = { socketPath: socket };
  }
  let session;
  for (let attempt = 0; !session; ++attempt) {
    try {
      session = (await call(endpoint, "POST", "/session",
        { capabilities: { alwaysMatch: { "webkitgtk:browserOptions": {} } } })).sessionId;
    } catch (error) {
      if (attempt > 40) throw error;
      await sleep(250);
    }
  }
  const base = `/session/${session}`;
  const driverCall = (method, path, body) => call(endpoint, method, `${base}${path}`, body);
  // The reference of the first element that `selector` (CSS, or XPath when it starts with "/") matches.
  const element = async (selector) => {
    const using = selector.startsWith("/") ? "xpath" : "css selector";
    return Object.values(await driverCall("POST", "/element", { using, value: selector }))[0];
  };
  const page = {
    program,
    // Runs `body` in the current window; `done(value)` ends it.
    run: (body) => driverCall("POST", "/execute/async", { script: `const done = arguments[0]; ${body}`, args: [] }),
    // One bridge request from the current window's page; resolves with the envelope.
    request: (kind, cmd, args = {}) =>
      page.run(`window.webkit.messageHandlers.tlm.postMessage(${JSON.stringify({ kind, cmd, args })}).then(done)`),
    command: (cmd, args) => page.request("command", cmd, args),
    host: (cmd, args) => page.request("host", cmd, args),
    handles: () => driverCall("GET", "/window/handles"),
    current: () => driverCall("GET", "/window"),
    switchTo: (handle) => driverCall("POST", "/window", { handle }),
    rect: () => driverCall("GET", "/window/rect"),
    url: () => driverCall("GET", "/url"),
    // Closes the current window as its title bar would; the program may end meanwhile.
    close: () => driverCall("DELETE", "/window").catch(() => undefined),
    // Waits until the page has mounted its view.
    ready: async () => {
      for (let attempt = 0; ; ++attempt) {
        const state = await page.run(`done(document.readyState)`);
        if (state === "complete") return;
        assert.ok(attempt < 100, "the page did not finish loading");
        await sleep(100);
      }
    },
    // Clicks the first element that `selector` matches, as the pointer would.
    click: async (selector) => driverCall("POST", `/element/${await element(selector)}/click`, {}),
    // Types `text` into the first element that `selector` matches, key by key ("\uE007" is Enter).
    type: async (selector, text) => driverCall("POST", `/element/${await element(selector)}/value`, { text }),
    stop: () => helpers.forEach((helper) => helper.kill()),
  };
  await page.ready();
  return page;
}

// Waits for `predicate` to hold, polling.
export async function eventually(predicate, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    assert.ok(Date.now() < end, `timed out waiting for ${what}`);
    await sleep(100);
  }
}

// Runs the named checks one after another, each shown with the time it took, and prints the
// closing line.
export async function main(checks) {
  let passed = 0, failed = 0;
  for (const [name, check] of checks) {
    const begun = Date.now();
    try {
      await check();
      console.log(`ok   ${name} (${Date.now() - begun} ms)`);
      ++passed;
    } catch (error) {
      console.log(`FAIL ${name}\n     ${error.stack || error}`);
      ++failed;
    }
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}
