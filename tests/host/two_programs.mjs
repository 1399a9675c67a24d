// Two real programs on two hosts of a private LAN, each with per-user folders and a display name of
// its own, side by side on one X display and driven through their windows: they find and pair with
// each other by themselves, and a chat typed into the composer goes each way. The sender shows it
// delivered; the receiver's sidebar counts it unread until the receiver's window has the focus.
// A file attached in one window and accepted in the other arrives byte for byte, the host's file
// and folder choosers answered by the test (see automation_main.cpp). A speed check asked for from
// A's chat opens B's dialog by itself; approved there, both dialogs follow it to the result.
// Usage: node two_programs.mjs AUTOMATION_BINARY X_FOCUS_BINARY
// Ends with status 77 (skipped) when the test LAN cannot be created (namespaces need root).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, readFileSync, readdirSync, realpathSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { eventually, launch, main, tempHome } from "./driver.mjs";
import { createLan } from "./lan.mjs";

const [programBinary, focusBinary] = process.argv.slice(2);
// Generous on a loaded machine: pairing takes a discovery round and two handshakes, a step of the
// page a few of its 2 s refreshes.
const PAIRING_TIMEOUT = 40000;
const STEP_TIMEOUT = 20000;
const REFRESH_INTERVAL = 2000;
// A speed check runs about 12 s by design, more on a loaded machine.
const SPEED_TIMEOUT = 60000;
const COMPOSER = 'textarea[aria-label="メッセージ"]';
const ENTER = "\uE007";

let lan;
try {
  lan = createLan();
} catch (error) {
  console.log(`skipped: cannot create the test LAN (${error.message.split("\n")[0]})`);
  process.exit(77);
}

// One device: the program on `host` with its folders under a fresh home and `name` in its settings.
async function startDevice(host, name) {
  const home = tempHome();
  const env = Object.fromEntries(
    [["XDG_CONFIG_HOME", "config"], ["XDG_DATA_HOME", "data"], ["XDG_CACHE_HOME", "cache"]].map(
      ([variable, folder]) => [variable, join(home, folder)]),
  );
  const configDir = join(env.XDG_CONFIG_HOME, "net.tamsu.lanmessenger");
  mkdirSync(configDir, { recursive: true });
  writeFileSync(join(configDir, "settings.json"), JSON.stringify({ displayName: name, port: 24250 }));
  const picker = join(home, "picker-answer");
  const page = await launch(programBinary, home,
    { env: { ...env, TLM_TEST_PICKER: picker }, wrap: host.wrap, socket: join(home, "driver.sock") });
  return { name, host, page, picker };
}

const [a, b] = await Promise.all([startDevice(lan.hosts[0], "あおい"), startDevice(lan.hosts[1], "ひなた")]);

// The sidebar row that shows `other`, as an expression of the page's own script.
const rowOf = (other) => `[...document.querySelectorAll(".peers button.peer")]
  .find((row) => row.querySelector("strong")?.firstChild?.textContent === ${JSON.stringify(other.name)})`;

// What the sidebar of `device` shows of `other`: null until it lists it.
const sidebarEntry = (device, other) => device.page.run(`const row = ${rowOf(other)};
  done(row ? { address: row.querySelector(".peer-address").textContent, trusted: row.querySelector(".muted") !== null,
               unread: row.querySelector(".count")?.textContent ?? null } : null)`);

const hasFocus = (device) => device.page.run(`done(document.hasFocus())`);

// Gives `device`'s window the input focus, which takes it from `other`'s.
async function focus(device, other) {
  execFileSync(focusBinary, [String(device.page.program.child.pid)]);
  await eventually(async () => (await hasFocus(device)) && !(await hasFocus(other)), `the focus on ${device.name}`,
    STEP_TIMEOUT);
}

// Opens the chat with `other` on `device` through its sidebar row.
async function openChat(device, other) {
  await device.page.click(`//div[@class="peers"]/button[.//strong/text()[1]=${JSON.stringify(other.name)}]`);
  await eventually(() => device.page.run(`done(document.querySelector(".conversation-title h1")?.firstChild?.textContent
    === ${JSON.stringify(other.name)})`), `the chat with ${other.name} on ${device.name}`, STEP_TIMEOUT);
}

// Types `text` into the composer of `device`'s open chat and sends it with Enter.
const typeInComposer = (device, text) => device.page.type(COMPOSER, text + ENTER);

// Waits until the open chat of `device` shows the message `text`, with the status label `status`
// when one is given.
const waitForMessage = (device, text, status = null) =>
  eventually(() => device.page.run(`const row = [...document.querySelectorAll(".history .message-row")]
      .find((row) => row.querySelector(".bubble").textContent === ${JSON.stringify(text)});
    const label = row?.querySelector(".message-meta span:nth-child(2)")?.textContent ?? null;
    done(row !== undefined && (${JSON.stringify(status)} === null || label === ${JSON.stringify(status)}))`),
  `"${text}"${status ? ` marked ${status}` : ""} on ${device.name}`, STEP_TIMEOUT);

// Has the test answer the next file or folder chooser of `device` with `paths`.
function answerPicker(device, paths) {
  writeFileSync(`${device.picker}.new`, paths.map((path) => `${path}\n`).join(""));
  renameSync(`${device.picker}.new`, device.picker);
}

// The transfer card of `device` that names the file `name`, as { tray, status, saved, buttons }:
// the tray's look ("transfer-tray" under a chat, "transfer-tray full" as the transfers view), the
// card's status label, its saved paths and its buttons. Null until a card shows it.
const transferCard = (device, name) => device.page.run(`const card = [...document.querySelectorAll(
    'section[aria-label="ファイル転送一覧"] .transfer-card')]
    .find((card) => card.querySelector(".file-info strong").textContent === ${JSON.stringify(name)});
  done(card ? { tray: card.closest("section").className,
                status: card.querySelector(".file-info span").textContent.split(" · ").at(-1),
                saved: [...card.querySelectorAll(".saved-path")].map((line) => line.textContent),
                buttons: [...card.querySelectorAll(".file-actions button")].map((button) => button.textContent) }
    : null)`);

// Waits until `device`'s card for `name` shows `status`; resolves with the card.
const waitForCard = (device, name, status) =>
  eventually(async () => {
    const card = await transferCard(device, name);
    return card?.status === status && card;
  }, `${name} ${status} on ${device.name}`, STEP_TIMEOUT);

// What the open speed-check dialog of `device` shows, as { status, phases, cards, latency, alerts }:
// its status line, its help lines, each direction's average and summary by title, the latency and
// the alert texts. Null while no dialog is open.
const speedDialog = (device) => device.page.run(`const dialog = document.querySelector("dialog.speed-dialog[open]");
  done(dialog ? { status: dialog.querySelector(".speed-status")?.textContent ?? null,
                  phases: [...dialog.querySelectorAll(".speed-help")].map((line) => line.textContent),
                  cards: Object.fromEntries([...dialog.querySelectorAll(".speed-metric")].map((card) =>
                    [card.getAttribute("aria-label"), { average: card.querySelector(".speed-average").textContent,
                                                        summary: card.querySelector("p:last-of-type").textContent }])),
                  latency: dialog.querySelector(".speed-latency strong")?.textContent ?? null,
                  alerts: [...dialog.querySelectorAll('[role="alert"]')].map((alert) => alert.textContent) }
    : null)`);

// Waits until `device`'s speed-check dialog passes `test`; resolves with what it shows.
const waitForSpeedDialog = (device, test, what, timeout = STEP_TIMEOUT) =>
  eventually(async () => {
    const shown = await speedDialog(device);
    return shown !== null && test(shown) && shown;
  }, `${what} on ${device.name}`, timeout);

// Clicks the button labelled `label` in `device`'s open speed-check dialog.
const clickInSpeedDialog = (device, label) =>
  device.page.click(`//dialog[contains(@class, "speed-dialog")]//button[normalize-space()=${JSON.stringify(label)}]`);

const chats = [
  [a, b, "こんにちは、ひなたさん"],
  [b, a, "あおいさん、届きました"],
];

await main([
  ["each program finds the other on the LAN and pairs with it by itself", async () => {
    for (const [device, other] of [[a, b], [b, a]]) {
      const entry = await eventually(async () => {
        const seen = await sidebarEntry(device, other);
        return seen?.trusted && seen;
      }, `${other.name} paired on ${device.name}`, PAIRING_TIMEOUT);
      assert.deepEqual(entry, { address: other.host.address, trusted: true, unread: null });
    }
  }],
  ["each opens the chat with the other from its sidebar, shown as encrypted", async () => {
    for (const [device, other] of [[a, b], [b, a]]) {
      await openChat(device, other);
      assert.equal(await device.page.run(`done(document.querySelector(".conversation-actions .badge").textContent)`),
        "暗号化接続");
    }
  }],
  ...chats.flatMap(([from, to, text]) => [
    [`a chat typed on ${from.name} shows 送信済み there and stays unread on ${to.name}, whose window has no focus`,
      async () => {
        await focus(from, to);
        await typeInComposer(from, text);
        await waitForMessage(from, text, "送信済み");
        assert.equal(await from.page.run(`done(document.querySelector(${JSON.stringify(COMPOSER)}).value)`), "");
        await waitForMessage(to, text);
        await eventually(async () => (await sidebarEntry(to, from)).unread === "1", `the count on ${to.name}`,
          STEP_TIMEOUT);
        // The refreshes that showed message and count did not mark it read; a focused window would
        // have lost the count at the next refresh, due within one interval.
        await new Promise((resolve) => setTimeout(resolve, REFRESH_INTERVAL + 1000));
        assert.equal((await sidebarEntry(to, from)).unread, "1");
      }],
    [`the unread count on ${to.name} clears once its window has the focus`, async () => {
      await focus(to, from);
      await eventually(async () => (await sidebarEntry(to, from)).unread === null, `the count to clear on ${to.name}`,
        STEP_TIMEOUT);
    }],
  ]),
  ["a file attached by the picker in A's chat is accepted into a folder picked in B's transfers view; both end 完了",
    async () => {
      const files = tempHome();
      const name = "資料.bin";
      const source = join(files, name);
      writeFileSync(source, randomBytes(2 * 1024 * 1024 + 11));
      const folder = join(files, "受信");
      mkdirSync(folder);

      answerPicker(a, [source]);
      await a.page.click(`//button[@class="attach"]`);
      await eventually(() => a.page.run(`done(document.querySelector(".attachments")?.textContent.includes("1件のファイル"))`),
        `the attachment on ${a.name}`, STEP_TIMEOUT);
      await a.page.click(`//div[@class="attachments"]//button[normalize-space()="ファイルを送信"]`);
      const offered = await waitForCard(a, name, "受信承認待ち");
      assert.deepEqual(offered, { tray: "transfer-tray", status: "受信承認待ち", saved: [], buttons: ["中止"] });

      await b.page.click(`//button[@aria-label="ファイル転送"]`);
      await eventually(() => b.page.run(`done(document.querySelector(".topbar h1")?.textContent === "ファイル転送")`),
        `the transfers view on ${b.name}`, STEP_TIMEOUT);
      const incoming = await waitForCard(b, name, "受信承認待ち");
      assert.deepEqual(incoming, { tray: "transfer-tray full", status: "受信承認待ち", saved: [], buttons: ["受信", "拒否"] });
      assert.equal(await b.page.run(`done(document.querySelector(".transfer-shortcut .transfer-count")?.textContent)`), "1");

      answerPicker(b, [folder]);
      await b.page.click(`//article[@class="transfer-card"][.//strong[text()=${JSON.stringify(name)}]]` +
        `//button[normalize-space()="受信"]`);
      const received = await waitForCard(b, name, "完了");
      assert.deepEqual(received.saved, [`保存先: ${join(realpathSync(folder), name)}`]);
      assert.deepEqual(received.buttons, ["削除"]);
      await waitForCard(a, name, "完了");
      assert.deepEqual(readdirSync(folder), [name]);
      assert.ok(readFileSync(join(folder, name)).equals(readFileSync(source)), "the saved bytes equal the source");
    }],
  ["a speed check asked for in A's chat opens B's dialog by itself; B approves and both dialogs reach 測定完了",
    async () => {
      await a.page.click(`//div[@class="conversation-actions"]/button[normalize-space()="速度チェック"]`);
      await waitForSpeedDialog(a, (shown) => shown.status === null, "the speed-check dialog");
      await clickInSpeedDialog(a, "測定を依頼");
      await waitForSpeedDialog(a, (shown) => shown.status === "相手の承認待ち", "the request waiting");

      await waitForSpeedDialog(b, (shown) => shown.status === "相手から測定の依頼が届いています",
        "the request's dialog");
      assert.equal(await b.page.run(`done(document.querySelector("dialog.speed-dialog[open] .speed-peer").textContent)`),
        `${a.name} ${a.host.address}:24250`);
      await clickInSpeedDialog(b, "開始");

      // The requester sends first: its upload is the responder's receiving direction. Each dialog
      // shows it live through its own poll.
      await Promise.all([
        waitForSpeedDialog(a, (shown) => shown.phases.includes("この端末 → 相手：測定中（5秒）"),
          "A's upload measured", SPEED_TIMEOUT),
        waitForSpeedDialog(b, (shown) => shown.phases.includes("相手 → この端末：測定中（5秒）"),
          "B's download measured", SPEED_TIMEOUT),
      ]);
      const results = await Promise.all([a, b].map((device) =>
        waitForSpeedDialog(device, (shown) => shown.status === "測定完了", "the result", SPEED_TIMEOUT)));
      for (const [device, shown] of [[a, results[0]], [b, results[1]]]) {
        for (const title of ["この端末 → 相手", "相手 → この端末"]) {
          const card = shown.cards[title];
          assert.match(card.average, /^平均 \d+\.\d Mbps$/, `${title} on ${device.name}`);
          assert.match(card.summary, /秒 · .* MB · 完了$/, `${title} on ${device.name}`);
        }
        assert.match(shown.latency, /^\d+\.\d ms$/, `the latency on ${device.name}`);
        assert.deepEqual(shown.alerts, [], `the alerts on ${device.name}`);
      }
      // What A sent is what B received, and the other way round.
      assert.equal(results[0].cards["この端末 → 相手"].average, results[1].cards["相手 → この端末"].average);
      assert.equal(results[0].cards["相手 → この端末"].average, results[1].cards["この端末 → 相手"].average);
      for (const device of [a, b]) {
        await clickInSpeedDialog(device, "閉じる");
        await eventually(async () => (await speedDialog(device)) === null, `the dialog closed on ${device.name}`,
          STEP_TIMEOUT);
      }
    }],
  ["closing the main windows ends both programs with status 0", async () => {
    for (const device of [a, b]) {
      await device.page.close();
      const ended = await device.page.ended();
      assert.equal(ended.code, 0, ended.stderr);
    }
  }],
]);
