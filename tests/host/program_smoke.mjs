// The real program under Xvfb: it starts, creates its per-user files, serves the page, which runs
// in-host with its controls drawn by the stylesheet; a page whose web process ends comes back in its
// window; a second instance fails at the instance lock; closing main ends it with status 0.
// Usage: node program_smoke.mjs AUTOMATION_BINARY PROGRAM_BINARY
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { eventually, launch, main, runToEnd, tempHome, webkitProcesses } from "./driver.mjs";
import { decodePng } from "./png.mjs";

const [automationBinary, programBinary] = process.argv.slice(2);
// The computed `appearance` of the first element of each selector, in the current window.
const appearances = (...selectors) => `done(Object.fromEntries(${JSON.stringify(selectors)}.map((selector) =>
  [selector, getComputedStyle(document.querySelector(selector)).appearance])))`;
const home = tempHome();
const page = await launch(automationBinary, home);
let mainHandle = await page.current();

await main([
  ["the per-user files are created in the XDG folders", async () => {
    const configDir = join(home, ".config", "net.tamsu.lanmessenger");
    const dataDir = join(home, ".local", "share", "net.tamsu.lanmessenger");
    await eventually(() => existsSync(join(dataDir, "messenger.sqlite3")), "the database");
    for (const file of [join(configDir, "identity.json"), join(dataDir, "app.lock")])
      assert.ok(existsSync(file), file);
  }],
  ["the page runs in-host, hears the peer service's state-changed events and reaches the commands", async () => {
    const seen = await page.run(`done([window.__TLM_HOST__, window.__TLM_WINDOW__, document.title,
      document.getElementById("app").childElementCount > 0, document.querySelector(".preview") === null])`);
    assert.deepEqual(seen, [true, "main", "Tamsu LAN Messenger", true, true]);
    const event = await page.run(`window.addEventListener("tlm-host-event", (event) => done(event.detail),
      { once: true })`);
    assert.deepEqual(event, { event: "state-changed", payload: null });
    const snapshot = await page.command("snapshot");
    assert.equal(snapshot.ok, true, snapshot.error);
    assert.equal(snapshot.value.peers[0].deviceId, snapshot.value.identity.deviceId);
  }],
  ["the first snapshot opens the own chat", async () => {
    const heading = await eventually(() => page.run(`done(document.querySelector(".conversation-start h2")?.textContent ?? "")`),
      "the own chat");
    assert.equal(heading, "このPC との会話");
  }],
  ["a page whose web process is killed is loaded anew in its window and reaches the backend again", async () => {
    const { child } = page.program;
    const before = await page.command("snapshot");
    await page.run(`window.beforeTheKill = true; done()`);
    const web = webkitProcesses(child.pid).filter(({ name }) => name === "WebKitWebProcess");
    assert.equal(web.length, 1, "one web process, the main window's");
    process.kill(web[0].pid, "SIGKILL");
    await eventually(() => page.program.stderr().includes(
      "window main: the web process of its page crashed; reloading the page\n"), "the host's report");
    // The automation session ends with the page's web process.
    await page.reconnect();
    mainHandle = await page.current();
    await page.ready();
    assert.deepEqual(await page.run(`done([window.beforeTheKill ?? false, window.__TLM_WINDOW__])`), [false, "main"]);
    await eventually(() => page.run(`done(document.querySelector(".conversation-start h2")?.textContent ?? "")`),
      "the own chat");
    const after = await page.command("snapshot");
    assert.equal(after.ok, true, after.error);
    assert.equal(after.value.identity.deviceId, before.value.identity.deviceId);
    assert.equal(child.exitCode, null, "the program runs on");
  }],
  ["an emoji in a chat text is drawn by a colour font, not as an empty box", async () => {
    const text = "2行目です 👍🎉";
    const { value: { identity } } = await page.command("snapshot");
    const sent = await page.command("send_message", { peerId: identity.deviceId, text });
    assert.equal(sent.ok, true, sent.error);
    await eventually(() => page.run(`done([...document.querySelectorAll(".bubble")].some((bubble) =>
      bubble.textContent === ${JSON.stringify(text)}))`), "the chat in the conversation");
    // The bubble's background and text are blue-grey: only the emoji's own colours are warm, where
    // a missing glyph draws a box in the text's colour. (WebKit's screenshot of one element comes
    // out black here: the bubble is cut out of the page's.)
    const bubble = await page.run(`const { x, y, width, height } =
      document.querySelector(".message-row:last-child .bubble").getBoundingClientRect();
      done([x, y, width, height].map((value) => Math.round(value * devicePixelRatio)))`);
    const warmPixels = async () => {
      const shot = decodePng(await page.screenshot("body"));
      const [left, top, width, height] = bubble;
      let warm = 0;
      for (let y = top; y < Math.min(top + height, shot.height); ++y) {
        for (let x = left; x < Math.min(left + width, shot.width); ++x) {
          const [r, g, b] = shot.pixel(x, y);
          if (r >= 200 && g >= 100 && r - b >= 100) ++warm;
        }
      }
      return warm >= 20;
    };
    await eventually(warmPixels, `colour emoji in the bubble of "${text}" (install fonts-noto-color-emoji)`);
  }],
  ["the presence selector is drawn by the stylesheet, not as a GTK button", async () => {
    assert.deepEqual(await page.run(appearances(".presence-select")), { ".presence-select": "none" });
  }],
  ["a second instance ends at the instance lock", async () => {
    const second = await runToEnd(programBinary, home);
    assert.notEqual(second.code, 0);
    assert.match(second.stderr, /すでにアプリが起動しています/);
  }],
  ["open_settings opens one settings window however often it is called", async () => {
    for (let round = 0; round < 2; ++round)
      assert.deepEqual(await page.command("open_settings"), { ok: true, value: null });
    const handles = await eventually(async () => {
      const now = await page.handles();
      return now.length === 2 && now;
    }, "the settings window");
    await page.switchTo(handles.find((handle) => handle !== mainHandle));
    await page.ready();
    assert.deepEqual(await page.run(`done([window.__TLM_WINDOW__, location.search])`), ["settings", "?view=settings"]);
    const rect = await page.rect();
    assert.deepEqual([rect.width, rect.height], [680, 760]);
    assert.deepEqual(await page.run(appearances("select", "input", "button")),
      { select: "none", input: "none", button: "none" }, "the settings window's controls drawn as GTK widgets");
    await page.switchTo(mainHandle);
  }],
  ["closing the settings window leaves the program running", async () => {
    const settings = (await page.handles()).find((handle) => handle !== mainHandle);
    await page.switchTo(settings);
    await page.close();
    await page.switchTo(mainHandle);
    await eventually(async () => (await page.handles()).length === 1, "the settings window to close");
    assert.deepEqual(await page.command("open_settings"), { ok: true, value: null });
    await eventually(async () => (await page.handles()).length === 2, "a new settings window");
  }],
  ["closing the main window ends the program with status 0, the settings window with it", async () => {
    await page.close();
    const ended = await page.ended();
    assert.equal(ended.code, 0, ended.stderr);
  }],
]);
