// Helpers for the desktop tests: start a host program with temporary per-user folders, drive its
// windows through WebKit's automation (WebKitWebDriver) and watch its exit.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { request } from "node:http";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import assert from "node:assert/strict";

const INSPECTOR = "127.0.0.1:9222";
const DRIVER_PORT = 4444;
// Longer than WebDriver's own 30 s limit on a script: a call that outlasts it hangs.
const CALL_TIMEOUT = 45000;
// For the program's window on a loaded machine, and for the driver to listen once started.
const MAPPED_TIMEOUT = 30000;
const LISTEN_TIMEOUT = 10000;
// For a program to end once its main window is closed.
const EXIT_TIMEOUT = 15000;
// What the test builds write once their window is mapped (tests/host/window_mapped.hpp).
const WINDOW_MAPPED_LINE = "window mapped";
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
  const child = spawn(command, args, { env: environment(home, env), stdio: ["ignore", "pipe", "pipe"] });
  let stdout = "", stderr = "";
  child.stdout.on("data", (chunk) => (stdout += chunk));
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal, stderr })));
  return { child, exited, stdout: () => stdout, stderr: () => stderr };
}

// Resolves with the program's result once it has ended, or with null after `timeoutMs`.
async function exitWithin(program, timeoutMs) {
  let timer;
  const late = new Promise((resolve) => (timer = setTimeout(resolve, timeoutMs, null)));
  const result = await Promise.race([program.exited, late]);
  clearTimeout(timer);
  return result;
}

// How a child process ended, or null while it runs.
const hasEnded = ({ exitCode, signalCode }) =>
  exitCode === null && signalCode === null ? null : `ended (${signalCode ?? `status ${exitCode}`})`;

export async function runToEnd(binary, home, timeoutMs = 30000) {
  const program = start(binary, home);
  const result = await exitWithin(program, timeoutMs);
  if (result) return result;
  program.child.kill("SIGKILL");
  throw new Error(`${binary} did not end within ${timeoutMs / 1000} s`);
}

// Resolves once the program has written the line `line` to its standard output; fails when it ends
// first or writes none within `timeoutMs`.
function lineWritten(program, line, timeoutMs) {
  return new Promise((resolve, reject) => {
    const { child } = program;
    const finish = (error) => {
      clearTimeout(timer);
      child.stdout.off("data", written);
      child.off("exit", ended);
      if (error) reject(error);
      else resolve();
    };
    const written = () => program.stdout().split("\n").includes(line) && finish();
    const ended = () => finish(new Error(`the program ${hasEnded(child)} before it wrote "${line}"`));
    const late = () => finish(new Error(`the program did not write "${line}" within ${timeoutMs / 1000} s`));
    const timer = setTimeout(late, timeoutMs);
    child.stdout.on("data", written);
    child.on("exit", ended);
    written();
  });
}

// The state letter, parent and program name of the process `pid`; null once it is gone.
function processInfo(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const [state, parent] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    const name = basename(readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0]);
    return { pid, state, parent: Number(parent), name };
  } catch {
    return null;
  }
}

// The WebKit processes (web, network) under the process `pid`, as { pid, state, parent, name }.
export function webkitProcesses(pid) {
  const all = readdirSync("/proc").filter((entry) => /^\d+$/.test(entry)).map((entry) => processInfo(Number(entry)))
    .filter(Boolean);
  const below = new Set([pid]);
  for (let grown = true; grown;) {
    grown = false;
    for (const { pid: child, parent } of all) {
      if (below.has(parent) && !below.has(child)) {
        below.add(child);
        grown = true;
      }
    }
  }
  return all.filter(({ pid: child, name }) => child !== pid && below.has(child) && name.startsWith("WebKit"));
}

const STATES = { R: "running", S: "sleeping", D: "in uninterruptible wait", Z: "ended, not yet reaped", T: "stopped",
  t: "stopped by a tracer" };

// What became of a launched program and of the WebKit processes it had when its session began,
// and what it wrote to its standard error (where the host reports a web process that ended, and
// why), for a failure's report.
function describe({ program, helpers, webkit: known }) {
  const { child } = program;
  const ended = hasEnded(child);
  const lines = [`program ${child.pid}: ${ended ?? "running"}`];
  for (const { pid, name } of known) {
    const now = processInfo(pid);
    lines.push(`  ${name} ${pid}: ${now ? STATES[now.state] ?? now.state : "gone"}`);
  }
  for (const { pid, name, state } of ended ? [] : webkitProcesses(child.pid)) {
    if (!known.some((process) => process.pid === pid))
      lines.push(`  ${name} ${pid}: ${STATES[state] ?? state}, started after the session began`);
  }
  const stderr = program.stderr().trimEnd();
  lines.push(stderr ? `  its standard error:\n${stderr.replace(/^/gm, "    ")}` : "  nothing on its standard error");
  for (const { name, child: helper } of helpers) lines.push(`${name} ${helper.pid}: ${hasEnded(helper) ?? "running"}`);
  return lines.join("\n");
}

// Ends a launched program, its driver and its relay.
async function end({ program, helpers }) {
  helpers.forEach(({ child }) => child.kill("SIGKILL"));
  program.child.kill("SIGKILL");
  await exitWithin(program, EXIT_TIMEOUT);
}

// One WebDriver call; `endpoint` is where the driver listens: { host, port } or { socketPath }.
function call(endpoint, method, path, body) {
  const payload = body === undefined ? undefined : JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const headers = { "content-type": "application/json" };
    const sent = request({ ...endpoint, method, path, headers, timeout: CALL_TIMEOUT }, (response) => {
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
    sent.on("timeout", () => sent.destroy(new Error(`${method} ${path}: no answer within ${CALL_TIMEOUT / 1000} s`)));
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

// Ends a launched program that could not be driven and fails with `error` and what became of it.
async function abandon(launched, error) {
  const state = describe(launched);
  await end(launched);
  throw new Error(`${error.message}\n${state}`, { cause: error });
}

// What `launch` started, as { program, helpers, webkit }, for `main` to describe and end when a
// check fails: the program, its driver and relay as { name, child }, and the WebKit processes the
// program had when its session began.
const launches = [];

// Creates a session on the driver, waiting for nothing but the driver (or its relay) to listen.
async function createSession(endpoint) {
  const end = Date.now() + LISTEN_TIMEOUT;
  for (;;) {
    try {
      const capabilities = { alwaysMatch: { "webkitgtk:browserOptions": {} } };
      return (await call(endpoint, "POST", "/session", { capabilities })).sessionId;
    } catch (error) {
      // Refused, or reset or cut off while the request is written (the relay drops its client when
      // it cannot reach the driver): the driver, or the driver behind the relay, does not listen yet.
      if (!["ECONNREFUSED", "ECONNRESET", "EPIPE", "ENOENT"].includes(error.code) || Date.now() > end) throw error;
      await sleep(100);
    }
  }
}

// Starts `binary` with automation and connects the driver to its main window once the window is
// mapped. `options.env` adds variables to the program's environment; `options.wrap` and
// `options.socket` run program and driver behind a command prefix (another network namespace) and
// reach the driver through a relay listening on that socket path.
export async function launch(binary, home, { env = {}, wrap = [], socket } = {}) {
  const program = start(binary, home, { env: { ...env, WEBKIT_INSPECTOR_SERVER: INSPECTOR }, wrap });
  const helpers = [];
  const launched = { program, helpers, webkit: [] };
  launches.push(launched);
  let endpoint = { host: "127.0.0.1", port: DRIVER_PORT };
  let base;
  // A session on the main window; the WebKit processes it starts with are noted for `describe`.
  const connect = async () => {
    base = `/session/${await createSession(endpoint)}`;
    launched.webkit = webkitProcesses(program.child.pid);
  };
  try {
    await lineWritten(program, WINDOW_MAPPED_LINE, MAPPED_TIMEOUT);
    const [command, ...args] = [...wrap, "WebKitWebDriver", `--port=${DRIVER_PORT}`, `--target=${INSPECTOR}`];
    helpers.push({ name: "WebKitWebDriver", child: spawn(command, args, { stdio: "ignore" }) });
    if (socket) {
      const [relay, ...relayArgs] = [...wrap, process.execPath, "-e", RELAY, socket, String(DRIVER_PORT)];
      helpers.push({ name: "the driver's relay", child: spawn(relay, relayArgs, { stdio: "ignore" }) });
      endpoint = { socketPath: socket };
    }
    await connect();
  } catch (error) {
    await abandon(launched, error);
  }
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
    // One bridge request from the current window's page; resolves with the envelope, which the
    // host answers as its JSON text (any other answer fails the parse).
    request: (kind, cmd, args = {}) =>
      page.run(`window.webkit.messageHandlers.tlm.postMessage(${JSON.stringify({ kind, cmd, args })}).then(done)`)
        .then(parseEnvelope),
    command: (cmd, args) => page.request("command", cmd, args),
    host: (cmd, args) => page.request("host", cmd, args),
    handles: () => driverCall("GET", "/window/handles"),
    current: () => driverCall("GET", "/window"),
    switchTo: (handle) => driverCall("POST", "/window", { handle }),
    rect: () => driverCall("GET", "/window/rect"),
    // The PNG of what the first element that `selector` matches shows on the screen, as a Buffer.
    screenshot: async (selector) =>
      Buffer.from(await driverCall("GET", `/element/${await element(selector)}/screenshot`), "base64"),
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
    // A new session on the same driver once the driver has dropped the current one, which ends
    // with the web process of its page (calls fail meanwhile, as the session goes).
    reconnect: async () => {
      await eventually(() => page.current().then(() => false, (error) => error.message.includes("invalid session id")),
        "the driver to drop the session");
      await connect();
    },
    // Waits for the program to end once its main window is closed, and ends driver and relay:
    // resolves with the program's result, or kills it and fails when it has not ended in time.
    ended: async () => {
      const result = await exitWithin(program, EXIT_TIMEOUT);
      if (result) {
        helpers.forEach(({ child }) => child.kill("SIGKILL"));
        return result;
      }
      await abandon(launched, new Error(`the program did not end within ${EXIT_TIMEOUT / 1000} s`));
    },
  };
  await page.ready().catch((error) => abandon(launched, error));
  return page;
}

// The envelope of a bridge answer: the host sends its JSON text.
export function parseEnvelope(reply) {
  assert.equal(typeof reply, "string", `the bridge answered ${JSON.stringify(reply)}, not an envelope text`);
  return JSON.parse(reply);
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
// closing line. The first check that fails ends the run: what became of each launched program is
// shown, and the programs are ended.
export async function main(checks) {
  for (const [index, [name, check]] of checks.entries()) {
    const begun = Date.now();
    try {
      await check();
    } catch (error) {
      console.log(`FAIL ${name}\n     ${error.stack || error}`);
      for (const launched of launches) console.log(describe(launched));
      await Promise.all(launches.map(end));
      console.log(`${index} passed, 1 failed, ${checks.length - index - 1} not run`);
      process.exit(1);
    }
    console.log(`ok   ${name} (${Date.now() - begun} ms)`);
  }
  console.log(`${checks.length} passed, 0 failed`);
  process.exit(0);
}
