// Helpers for the desktop tests: start a host program with temporary per-user folders, drive its
// windows through WebKit's automation (WebKitWebDriver) and watch its exit.
import { spawn } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";

const INSPECTOR = "127.0.0.1:9222";
const DRIVER_PORT = 4444;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function tempHome() {
  return mkdtempSync(join(tmpdir(), "tlm-home-"));
}

// The program's environment: a home of its own and nothing else of ours.
function environment(home, extra = {}) {
  const env = { ...process.env, HOME: home, ...extra };
  for (const key of ["XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"]) delete env[key];
  return env;
}

// Starts a program; `exited` resolves with { code, stderr }.
export function start(binary, home, extra = {}) {
  const child = spawn(binary, [], { env: environment(home, extra), stdio: ["ignore", "ignore", "pipe"] });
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

async function call(method, path, body) {
  const response = await fetch(`http://127.0.0.1:${DRIVER_PORT}${path}`, {
    method,
    headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = await response.json();
  if (!response.ok) throw new Error(`${path}: ${answer.value.error}: ${answer.value.message}`);
  return answer.value;
}

// Starts `binary` with automation and connects the driver to its main window.
export async function launch(binary, home) {
  const program = start(binary, home, { WEBKIT_INSPECTOR_SERVER: INSPECTOR });
  await sleep(1500);
  const driver = spawn("WebKitWebDriver", [`--port=${DRIVER_PORT}`, `--target=${INSPECTOR}`], { stdio: "ignore" });
  let session;
  for (let attempt = 0; !session; ++attempt) {
    try {
      session = (await call("POST", "/session", { capabilities: { alwaysMatch: { "webkitgtk:browserOptions": {} } } }))
        .sessionId;
    } catch (error) {
      if (attempt > 40) throw error;
      await sleep(250);
    }
  }
  const base = `/session/${session}`;
  const page = {
    program,
    // Runs `body` in the current window; `done(value)` ends it.
    run: (body) => call("POST", `${base}/execute/async`, { script: `const done = arguments[0]; ${body}`, args: [] }),
    // One bridge request from the current window's page; resolves with the envelope.
    request: (kind, cmd, args = {}) =>
      page.run(`window.webkit.messageHandlers.tlm.postMessage(${JSON.stringify({ kind, cmd, args })}).then(done)`),
    command: (cmd, args) => page.request("command", cmd, args),
    host: (cmd, args) => page.request("host", cmd, args),
    handles: () => call("GET", `${base}/window/handles`),
    current: () => call("GET", `${base}/window`),
    switchTo: (handle) => call("POST", `${base}/window`, { handle }),
    rect: () => call("GET", `${base}/window/rect`),
    url: () => call("GET", `${base}/url`),
    // Closes the current window as its title bar would; the program may end meanwhile.
    close: () => call("DELETE", `${base}/window`).catch(() => undefined),
    // Waits until the page has mounted its view.
    ready: async () => {
      for (let attempt = 0; ; ++attempt) {
        const state = await page.run(`done(document.readyState)`);
        if (state === "complete") return;
        assert.ok(attempt < 100, "the page did not finish loading");
        await sleep(100);
      }
    },
    stop: () => driver.kill(),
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

// Runs the named checks one after another and prints the closing line.
export async function main(checks) {
  let passed = 0, failed = 0;
  for (const [name, check] of checks) {
    try {
      await check();
      console.log(`ok   ${name}`);
      ++passed;
    } catch (error) {
      console.log(`FAIL ${name}\n     ${error.stack || error}`);
      ++failed;
    }
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}
