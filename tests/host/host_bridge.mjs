// The host's page side against the stand-in program: marker, bridge envelopes, task answers,
// grants by window, events, the page scheme and its policy, and closing the main window.
// Usage: node host_bridge.mjs FIXTURE_BINARY
import assert from "node:assert/strict";
import { eventually, launch, main, parseEnvelope, tempHome } from "./driver.mjs";

const page = await launch(process.argv[2], tempHome());
const mainHandle = await page.current();

async function openWindow(label) {
  const before = await page.handles();
  assert.deepEqual(await page.command("open_window", { label }), { ok: true, value: null });
  const handles = await eventually(async () => {
    const now = await page.handles();
    return now.length > before.length && now;
  }, `window ${label}`);
  const handle = handles.find((known) => !before.includes(known));
  await page.switchTo(handle);
  await eventually(() => page.run(`done(Array.isArray(window.hostEvents))`), `the page of ${label}`);
  await page.switchTo(mainHandle);
  return handle;
}

await main([
  ["the marker names the window and no other host global exists", async () => {
    const seen = await page.run(`done([window.__TLM_HOST__, window.__TLM_WINDOW__,
      Object.keys(window).filter((key) => key.startsWith("__TLM")).sort(),
      document.getElementById("app").textContent])`);
    assert.deepEqual(seen, [true, "main", ["__TLM_HOST__", "__TLM_WINDOW__"], "in-host:main"]);
  }],
  ["the main window opens at its configured size", async () => {
    const rect = await page.rect();
    assert.deepEqual([rect.width, rect.height], [1080, 760]);
  }],
  ["an answer reaches the page as the envelope's JSON text, exactly as the host wrote it", async () => {
    const raw = (cmd, args) => page.run(`window.webkit.messageHandlers.tlm.postMessage(
      { kind: "command", cmd: ${JSON.stringify(cmd)}, args: ${JSON.stringify(args)} }).then(done)`);
    for (const [cmd, args, text] of [
      ["echo", { b: [1, -2.5, null, true], a: "二 \"引用\"\n" },
        '{"ok":true,"value":{"args":{"a":"二 \\"引用\\"\\n","b":[1,-2.5,null,true]},"window":"main"}}'],
      ["task_echo", { big: 9007199254740991, nested: { empty: {} } },
        '{"ok":true,"value":{"big":9007199254740991,"nested":{"empty":{}}}}'],
      ["fail", {}, '{"error":"失敗しました","ok":false}'],
    ]) {
      const reply = await raw(cmd, args);
      assert.equal(reply, text, cmd);
      assert.deepEqual(JSON.parse(reply), JSON.parse(text), cmd);
    }
  }],
  ["commands answer with envelopes, synchronous and task alike", async () => {
    assert.deepEqual(await page.command("echo", { a: [1, "二"] }),
      { ok: true, value: { args: { a: [1, "二"] }, window: "main" } });
    assert.deepEqual(await page.command("fail"), { ok: false, error: "失敗しました" });
    assert.deepEqual(await page.command("task_echo", { b: 2 }), { ok: true, value: { b: 2 } });
  }],
  ["every call is answered once: unknown names and dropped calls get errors", async () => {
    const unknown = await page.command("Echo");
    assert.equal(unknown.ok, false);
    assert.match(unknown.error, /Echo/);
    assert.equal((await page.command("drop_answer")).ok, false);
    const malformed = await page.run(`window.webkit.messageHandlers.tlm.postMessage("echo").then(done)`);
    assert.equal(parseEnvelope(malformed).ok, false);
  }],
  ["concurrent calls each get their own answer", async () => {
    const answers = await page.run(`const post = (cmd, args) =>
        window.webkit.messageHandlers.tlm.postMessage({ kind: "command", cmd, args });
      Promise.all([post("task_echo", { n: 1 }), post("echo", { n: 2 }), post("task_echo", { n: 3 })]).then(done)`);
    const values = answers.map((answer) => parseEnvelope(answer).value);
    assert.deepEqual(values.map((value) => value.n ?? value.args.n), [1, 2, 3]);
  }],
  ["the picker answers null on cancel, a path, or a list with multiple", async () => {
    const pick = (options, paths) => page.run(`
      const picked = window.webkit.messageHandlers.tlm.postMessage(
        { kind: "host", cmd: "dialog_open", args: ${JSON.stringify(options)} });
      const answer = () => window.webkit.messageHandlers.tlm.postMessage(
        { kind: "command", cmd: "answer_picker", args: { paths: ${JSON.stringify(paths)} } })
        .then((answered) => JSON.parse(answered).value ? picked.then(done) : setTimeout(answer, 100));
      setTimeout(answer, 100);`).then(parseEnvelope);
    assert.deepEqual(await pick({ multiple: false, directory: false }, []), { ok: true, value: null });
    assert.deepEqual(await pick({ multiple: false, directory: true }, ["/tmp"]), { ok: true, value: "/tmp" });
    assert.deepEqual(await pick({ multiple: true, directory: false }, ["/etc/hostname"]),
      { ok: true, value: ["/etc/hostname"] });
    assert.equal((await page.host("dialog_open", { multiple: "yes" })).ok, false);
  }],
  ["main may not close itself through the host", async () => {
    const refused = await page.host("window_close");
    assert.equal(refused.ok, false);
    assert.match(refused.error, /window_close/);
  }],
  ["state-changed reaches every window with a null payload", async () => {
    const settings = await openWindow("settings");
    assert.deepEqual(await page.command("emit"), { ok: true, value: null });
    for (const handle of [mainHandle, settings]) {
      await page.switchTo(handle);
      await eventually(() => page.run(`done(window.hostEvents.length > 0)`), "the event");
      assert.deepEqual(await page.run(`done(window.hostEvents)`), [{ event: "state-changed", payload: null }]);
    }
    await page.switchTo(mainHandle);
  }],
  ["the settings window gets the same document, may close itself, but not open pickers", async () => {
    const settings = (await page.handles()).find((handle) => handle !== mainHandle);
    await page.switchTo(settings);
    assert.deepEqual(await page.run(`done([location.search, document.getElementById("app").textContent])`),
      ["?view=settings", "in-host:settings"]);
    const picker = await page.host("dialog_open", { multiple: false, directory: true });
    assert.equal(picker.ok, false);
    await page.run(`setTimeout(() => window.webkit.messageHandlers.tlm.postMessage(
      { kind: "host", cmd: "window_close", args: {} }), 300); done()`);
    await page.switchTo(mainHandle);
    await eventually(async () => (await page.handles()).length === 1, "the settings window to close");
    assert.deepEqual((await page.command("echo")).ok, true);
  }],
  ["a window with another label gets no host command but all program commands", async () => {
    const other = await openWindow("other");
    await page.switchTo(other);
    for (const cmd of ["dialog_open", "window_close"]) assert.equal((await page.host(cmd)).ok, false);
    assert.deepEqual((await page.command("echo", {})).value.window, "other");
    await page.switchTo(mainHandle);
    assert.deepEqual(await page.command("close_window", { label: "other" }), { ok: true, value: null });
    await eventually(async () => (await page.handles()).length === 1, "the other window to close");
  }],
  ["assets are served by exact path, the query ignored", async () => {
    const load = (src) => page.run(`const script = document.createElement("script");
      script.type = "module"; script.src = ${JSON.stringify(src)};
      script.onload = () => done("loaded"); script.onerror = () => done("failed");
      document.head.append(script)`);
    assert.equal(await load("/assets/index-fixture.js?again=1"), "loaded");
    assert.equal(await load("/assets/INDEX-fixture.js"), "failed");
    assert.equal(await load("/assets/"), "failed");
  }],
  ["the policy refuses inline scripts and fetches, even from the page's own origin", async () => {
    const seen = await page.run(`const script = document.createElement("script");
      script.textContent = "window.inlineRan = true"; document.head.append(script);
      fetch("/index.html").then(() => done([window.inlineRan === true, "fetched"]),
                                () => done([window.inlineRan === true, "refused"]))`);
    assert.deepEqual(seen, [false, "refused"]);
  }],
  ["navigation outside the page's origin is refused", async () => {
    await page.run(`location.href = "file:///etc/hostname"; setTimeout(() => done(), 500)`);
    assert.equal(await page.url(), "tlm://localhost/index.html");
  }],
  ["closing the main window ends the program with status 0", async () => {
    await page.close();
    const ended = await page.ended();
    assert.equal(ended.code, 0, ended.stderr);
  }],
]);
