// The page in Chromium against two real backends on 127.0.0.1 (ports 24250 and 24251).
// Run inside a network namespace of its own: node --test e2e/page.test.mjs (TLM_ADAPTER names
// the command adapter; the page must be built into ui/dist).
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { Device, launchBrowser, openWindow, startServer } from "./harness.mjs";

const dist = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "dist");
const adapter = process.env.TLM_ADAPTER;
const WAIT = { timeout: 15000 };

let server;
let browser;
let deviceA;
let deviceB;
let mainA;
let mainB;

async function waitFor(check, what, timeout = 15000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

function history(window) {
  return window.page.locator(".history");
}

async function send(window, text) {
  const box = window.page.getByLabel("メッセージ", { exact: true });
  await box.fill(text);
  await box.press("Enter");
}

function lastOutgoing(window, text) {
  return window.page.locator(".message-row.outgoing", { hasText: text }).last();
}

/** Opens the speed-check dialog from the header of the open chat with `name`. */
async function openSpeedDialog(window, name) {
  const { page } = window;
  await page.locator(".topbar h1", { hasText: name }).waitFor(WAIT);
  await page.locator(".conversation-actions").getByRole("button", { name: "速度チェック" }).click();
  const dialog = page.getByRole("dialog", { name: "速度チェック" });
  await dialog.waitFor(WAIT);
  return dialog;
}

function speedStatus(dialog, text, timeout = 15000) {
  return dialog.getByRole("status").filter({ hasText: text }).waitFor({ timeout });
}

describe("page against the backend", { skip: adapter ? false : "TLM_ADAPTER is not set" }, () => {
  before(async () => {
    server = await startServer(dist);
    deviceA = new Device(adapter, "このPC", 24250);
    deviceB = new Device(adapter, "端末B", 24251);
    deviceA.start();
    deviceB.start();
    ({ browser } = await launchBrowser());
    mainA = await openWindow(browser, server.origin, { device: deviceA });
    mainB = await openWindow(browser, server.origin, { device: deviceB, focused: false });
  });

  after(async () => {
    await browser?.close();
    server?.close();
    await Promise.all([deviceA?.dispose(), deviceB?.dispose()]);
  });

  test("the first snapshot opens the own chat", async () => {
    const { page } = mainA;
    await page.locator(".conversation-start h2", { hasText: "このPC との会話" }).waitFor(WAIT);
    await page.locator(".peer.selected .self-tag", { hasText: "自分" }).waitFor(WAIT);
    assert.equal(await page.locator(".conversation-actions .badge").innerText(), "このPC");
  });

  test("Enter sends, Shift+Enter breaks the line, and the message reads 送信済み", async () => {
    const { page } = mainA;
    const box = page.getByLabel("メッセージ", { exact: true });
    await box.fill("一行目");
    await box.press("Shift+Enter");
    await box.type("二行目");
    assert.equal(await box.inputValue(), "一行目\n二行目");
    await box.press("Enter");
    const row = lastOutgoing(mainA, "二行目");
    await row.locator(".message-meta", { hasText: "送信済み" }).waitFor(WAIT);
    assert.equal(await row.locator(".bubble").innerText(), "一行目\n二行目");
    assert.equal(await box.inputValue(), "");
  });

  test("an Enter that belongs to an input-method composition does not send", async () => {
    const { page } = mainA;
    const box = page.getByLabel("メッセージ", { exact: true });
    await box.fill("にほんご");
    await box.dispatchEvent("compositionstart");
    await box.press("Enter");
    await box.dispatchEvent("compositionend");
    // The confirming Enter as WebKit gives it: after compositionend, unflagged, key code 229.
    const kept = await box.evaluate((element) =>
      element.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", keyCode: 229, bubbles: true, cancelable: true })),
    );
    assert.equal(kept, true);
    assert.equal(await box.inputValue(), "にほんご\n");
    await box.press("Enter");
    await lastOutgoing(mainA, "にほんご").locator(".message-meta", { hasText: "送信済み" }).waitFor(WAIT);
    assert.equal(await page.locator(".message-row.outgoing", { hasText: "にほんご" }).count(), 1);
  });

  test("the add-peer dialog shows the backend's refusals verbatim", async () => {
    const { page } = mainA;
    await page.getByRole("button", { name: "IPで端末を追加" }).click();
    const dialog = page.getByRole("dialog", { name: "IPで端末を追加" });
    const hostField = dialog.getByPlaceholder("192.168.1.10");
    const portField = dialog.locator('input[type="number"]');
    const connect = dialog.getByRole("button", { name: "接続する" });
    assert.equal(await portField.inputValue(), "24250");
    await hostField.fill(" \u3000 ");
    assert.equal(await connect.isDisabled(), true);
    for (const [host, port, text] of [
      ["127.0.0.1 ", "24251", "IPv4アドレスを指定してください"],
      ["localhost", "24251", "IPv4アドレスを指定してください"],
      ["127.0.0.1", "0", "ポートは1〜65535で指定してください"],
    ]) {
      await hostField.fill(host);
      await portField.fill(port);
      await connect.click();
      await page.getByRole("alert").filter({ hasText: text }).waitFor(WAIT);
      assert.equal(await page.getByRole("alert").locator("span").innerText(), text);
      assert.equal(await dialog.isVisible(), true);
    }
    await dialog.getByRole("button", { name: "閉じる" }).click();
    await page.getByRole("button", { name: "エラーを閉じる" }).click();
    assert.equal(await dialog.count(), 0);
  });

  test("adding a device by address opens its chat", async () => {
    const { page } = mainA;
    await page.getByRole("button", { name: "IPで端末を追加" }).click();
    const dialog = page.getByRole("dialog", { name: "IPで端末を追加" });
    await dialog.getByPlaceholder("192.168.1.10").fill("127.0.0.1");
    await dialog.locator('input[type="number"]').fill("24251");
    await dialog.getByRole("button", { name: "接続する" }).click();
    await page.locator(".topbar h1", { hasText: "端末B" }).waitFor(WAIT);
    assert.equal(await dialog.count(), 0);
    await page.locator(".peer.selected", { hasText: "端末B" }).waitFor(WAIT);
  });

  test("a message reaches B unread until B's window has focus", async () => {
    await send(mainA, "Bさんへ");
    await lastOutgoing(mainA, "Bさんへ").locator(".message-meta", { hasText: "送信済み" }).waitFor(WAIT);

    const { page } = mainB;
    const rowA = page.locator(".peer", { hasText: "このPC" });
    await rowA.locator(".count", { hasText: "1" }).waitFor(WAIT);
    await waitFor(async () => (await page.title()) === "(1) Tamsu LAN Messenger", "the unread title");

    await rowA.click();
    await page.locator(".message-row:not(.outgoing) .bubble", { hasText: "Bさんへ" }).waitFor(WAIT);
    await page.waitForTimeout(4500);
    assert.equal(await page.title(), "(1) Tamsu LAN Messenger");

    await mainB.setFocus(true);
    await waitFor(async () => (await page.title()) === "Tamsu LAN Messenger", "the title without count");
    assert.equal(await rowA.locator(".count").count(), 0);
  });

  test("speed check: B approves, both dialogs follow it live and reach the result", async () => {
    const dialogA = await openSpeedDialog(mainA, "端末B");
    await dialogA.getByRole("button", { name: "測定を依頼", exact: true }).click();
    await speedStatus(dialogA, "相手の承認待ち");

    const dialogB = mainB.page.getByRole("dialog", { name: "速度チェック" });
    await speedStatus(dialogB, "相手から測定の依頼が届いています");
    assert.match(await dialogB.locator(".speed-peer").innerText(), /^このPC 127\.0\.0\.1:24250$/);
    await dialogB.getByRole("button", { name: "開始", exact: true }).click();

    // The requester sends first: its upload is the responder's receiving direction.
    await Promise.all([
      dialogA.locator(".speed-help", { hasText: "この端末 → 相手：測定中（5秒）" }).waitFor({ timeout: 30000 }),
      dialogB.locator(".speed-help", { hasText: "相手 → この端末：測定中（5秒）" }).waitFor({ timeout: 30000 }),
    ]);
    for (const dialog of [dialogA, dialogB]) await speedStatus(dialog, "測定完了", 60000);

    for (const dialog of [dialogA, dialogB]) {
      for (const title of ["この端末 → 相手", "相手 → この端末"]) {
        const card = dialog.getByRole("region", { name: title });
        assert.match(await card.locator(".speed-average").innerText(), /^平均 \d+\.\d Mbps$/, title);
        assert.match(await card.locator("p").last().innerText(), /秒 · .* MB · 完了$/, title);
      }
      assert.match(await dialog.locator(".speed-latency strong").innerText(), /^\d+\.\d ms$/);
      assert.match(await dialog.locator(".speed-endpoints").innerText(), /^127\.0\.0\.1:\d+ → 127\.0\.0\.1:\d+$/);
      assert.equal(await dialog.getByRole("alert").count(), 0);
    }
    // What A sent is what B received.
    const sentA = await dialogA.getByRole("region", { name: "この端末 → 相手" }).locator(".speed-average").innerText();
    const receivedB = await dialogB.getByRole("region", { name: "相手 → この端末" }).locator(".speed-average").innerText();
    assert.equal(sentA, receivedB);

    const { page } = mainA;
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.origin });
    await dialogA.getByRole("button", { name: "結果をコピー" }).click();
    await dialogA.getByRole("button", { name: "コピーしました" }).waitFor(WAIT);
    const copied = (await page.evaluate(() => navigator.clipboard.readText())).split("\n");
    assert.equal(copied.length, 9);
    assert.equal(copied[0], "速度チェック：端末B");
    assert.equal(copied[1], `この端末 → 相手：${sentA.replace(/^平均 /, "")}`);
    assert.equal(copied[4], "状態：測定完了");

    for (const [dialog, window] of [[dialogA, mainA], [dialogB, mainB]]) {
      await dialog.getByRole("button", { name: "閉じる", exact: true }).click();
      await waitFor(async () => (await window.page.locator("dialog.speed-dialog").count()) === 0, "the dialog to close");
    }
  });

  test("speed check: B rejects and both dialogs say so", async () => {
    const dialogA = await openSpeedDialog(mainA, "端末B");
    await speedStatus(dialogA, "測定完了");
    await dialogA.getByRole("button", { name: "再測定を依頼", exact: true }).click();
    await speedStatus(dialogA, "相手の承認待ち");

    const dialogB = mainB.page.getByRole("dialog", { name: "速度チェック" });
    await speedStatus(dialogB, "相手から測定の依頼が届いています");
    await dialogB.getByRole("button", { name: "拒否", exact: true }).click();
    for (const dialog of [dialogA, dialogB]) {
      await speedStatus(dialog, "拒否されました");
      await dialog.getByText("完了した方向の結果は残ります。測定途中の数値は参考値です。").waitFor(WAIT);
      assert.equal(await dialog.locator(".speed-endpoints").count(), 0);
      await dialog.getByRole("button", { name: "再測定を依頼", exact: true }).waitFor(WAIT);
      await dialog.getByRole("button", { name: "速度チェックを閉じる" }).click();
    }
  });

  test("a message to a stopped device is unconfirmed and 再送 delivers it once it is back", async () => {
    await deviceB.stop();
    await send(mainA, "届くかな");
    const row = lastOutgoing(mainA, "届くかな");
    await row.locator(".warning", { hasText: "結果未確認" }).waitFor({ timeout: 60000 });

    deviceB.start();
    await waitFor(async () => (await deviceB.call("snapshot")).ok, "device B to answer again", 30000);
    await row.getByRole("button", { name: "再送" }).click();
    await row.locator(".message-meta", { hasText: "送信済み" }).waitFor({ timeout: 30000 });
    assert.equal(await row.getByRole("button", { name: "再送" }).count(), 0);
  });

  test("the settings window saves the trimmed name and the port, and deletes a history after asking", async () => {
    const settings = await openWindow(browser, server.origin, { device: deviceA, label: "settings", query: "?view=settings" });
    const { page } = settings;
    assert.equal(await page.title(), "アプリ設定 — Tamsu LAN Messenger");
    const name = page.getByLabel("表示名");
    await waitFor(async () => (await name.inputValue()) === "このPC", "the form to load");

    await name.fill("  新しい名前  ");
    await page.getByRole("button", { name: "名前を保存" }).click();
    await page.getByRole("status").filter({ hasText: "名前を変更しました" }).waitFor(WAIT);
    assert.equal(await name.inputValue(), "新しい名前");
    assert.equal((await deviceA.value("snapshot")).settings.displayName, "新しい名前");

    await page.getByLabel("待ち受け・検索ポート").fill("24260");
    await page.getByRole("button", { name: "ポートを保存" }).click();
    await page.getByRole("status").filter({ hasText: "ポートを保存しました" }).waitFor(WAIT);
    assert.equal((await deviceA.value("snapshot")).settings.port, 24260);

    const idB = (await deviceB.value("snapshot")).identity.deviceId;
    assert.notEqual((await deviceA.value("list_messages", { peerId: idB })).length, 0);
    await page.getByLabel("削除する相手").selectOption(idB);
    await page.getByRole("button", { name: "履歴を削除" }).click();
    const dialog = page.getByRole("dialog", { name: "履歴を削除しますか？" });
    assert.match(await dialog.innerText(), /「端末B」との会話履歴をこのPCから削除します。この操作は取り消せません。/);
    await dialog.getByRole("button", { name: "削除する" }).click();
    await page.getByRole("status").filter({ hasText: "「端末B」との履歴を削除しました" }).waitFor(WAIT);
    assert.deepEqual(await deviceA.value("list_messages", { peerId: idB }), []);
    assert.equal(await page.getByLabel("削除する相手").inputValue(), "");

    await page.getByRole("button", { name: "閉じる", exact: true }).click();
    await waitFor(() => page.isClosed(), "the settings window to close");
  });
});

describe("preview mode", () => {
  let previewServer;
  let previewBrowser;

  before(async () => {
    previewServer = await startServer(dist);
    ({ browser: previewBrowser } = await launchBrowser());
  });

  after(async () => {
    await previewBrowser?.close();
    previewServer?.close();
  });

  test("the main view calls nothing and disables what needs the backend", async () => {
    const window = await openWindow(previewBrowser, previewServer.origin);
    const { page } = window;
    await page.locator(".preview", { hasText: "ブラウザー表示モードです。" }).waitFor(WAIT);
    await page.waitForTimeout(2500);
    for (const label of ["再検索", "IPで端末を追加", "自分のステータス", "送信"]) {
      assert.equal(await page.getByLabel(label, { exact: true }).isDisabled(), true, label);
    }
    assert.equal(await page.locator(".badge", { hasText: "受信停止中" }).count(), 1);
    const popup = page.waitForEvent("popup");
    await page.getByRole("button", { name: "アプリ設定を開く" }).click();
    const opened = await popup;
    // The popup may be announced before its first navigation has committed.
    await opened.waitForURL(/\?view=settings$/, WAIT);
    assert.equal(await opened.evaluate(() => window.name), "tamsu-settings");
    await opened.locator(".preview", { hasText: "設定画面のプレビューです。" }).waitFor(WAIT);
    assert.deepEqual(window.calls, []);
    await window.close();
  });

  test("the settings view works on the placeholder and calls nothing", async () => {
    const window = await openWindow(previewBrowser, previewServer.origin, { query: "?view=settings" });
    const { page } = window;
    await page.locator(".preview").waitFor(WAIT);
    await page.waitForTimeout(2500);
    assert.equal(await page.getByLabel("待ち受け・検索ポート").inputValue(), "24250");
    assert.equal(await page.getByLabel("表示名").isDisabled(), false);
    for (const label of ["名前を保存", "ポートを保存", "履歴を削除"]) {
      assert.equal(await page.getByRole("button", { name: label }).isDisabled(), true, label);
    }
    assert.equal(await page.getByText("現在利用できるIPv4インターフェースがありません。").count(), 1);
    assert.deepEqual(window.calls, []);
    await window.close();
  });
});

describe("file transfers through the page", { skip: adapter ? false : "TLM_ADAPTER is not set" }, () => {
  let files;
  let sender;
  let receiver;
  let pageServer;
  let transferBrowser;
  let windowA;
  let windowB;

  before(async () => {
    files = fs.mkdtempSync(path.join(os.tmpdir(), "tlm-page-files-"));
    pageServer = await startServer(dist);
    sender = new Device(adapter, "送信側", 24252);
    receiver = new Device(adapter, "受信側", 24253);
    sender.start();
    receiver.start();
    await waitFor(async () => (await sender.call("add_peer", { host: "127.0.0.1", port: 24253 })).ok, "A to know B", 30000);
    await waitFor(async () => (await receiver.call("add_peer", { host: "127.0.0.1", port: 24252 })).ok, "B to know A", 30000);
    ({ browser: transferBrowser } = await launchBrowser());
    windowA = await openWindow(transferBrowser, pageServer.origin, { device: sender });
    windowB = await openWindow(transferBrowser, pageServer.origin, { device: receiver });
    await windowA.page.locator(".peer", { hasText: "受信側" }).click();
    await windowA.page.locator(".topbar h1", { hasText: "受信側" }).waitFor(WAIT);
    await windowB.page.getByRole("button", { name: "ファイル転送", exact: true }).click();
    await windowB.page.locator(".topbar h1", { hasText: "ファイル転送" }).waitFor(WAIT);
  });

  after(async () => {
    await transferBrowser?.close();
    pageServer?.close();
    await Promise.all([sender?.dispose(), receiver?.dispose()]);
    if (files) fs.rmSync(files, { recursive: true, force: true });
  });

  function source(name, content) {
    const file = path.join(files, name);
    fs.writeFileSync(file, content);
    return file;
  }

  function card(window, name) {
    return window.page.locator(".transfer-card", { hasText: name });
  }

  function statusOf(window, name, label) {
    return card(window, name).locator(".file-info span", { hasText: ` · ${label}` }).waitFor({ timeout: 30000 });
  }

  /** Stages the files in A's chat with B, the first by the picker, the rest by a drop, and offers them. */
  async function offer(...paths) {
    const { page } = windowA;
    windowA.pick([paths[0]]);
    await page.getByRole("button", { name: "ファイルを添付" }).click();
    if (paths.length > 1) await windowA.drop(paths.slice(1));
    await page.locator(".attachments", { hasText: `${paths.length}件のファイル` }).waitFor(WAIT);
    await page.getByRole("button", { name: "ファイルを送信" }).click();
    await page.locator(".attachments").waitFor({ state: "detached", ...WAIT });
  }

  test("an offer accepted into a chosen folder arrives complete, byte for byte", async () => {
    const big = source("写真.bin", randomBytes(3 * 1024 * 1024 + 17));
    const small = source("memo.txt", "受け取ってください\n");
    await offer(big, small);
    await statusOf(windowA, "写真.bin", "受信承認待ち");
    await statusOf(windowB, "写真.bin", "受信承認待ち");

    const folder = fs.mkdtempSync(path.join(files, "saved-"));
    windowB.pick(folder);
    await card(windowB, "写真.bin").getByRole("button", { name: "受信" }).click();
    await statusOf(windowB, "写真.bin", "完了");
    await statusOf(windowA, "写真.bin", "完了");
    const pickerCalls = windowB.calls.filter((call) => call.cmd === "dialog_open");
    assert.deepEqual(pickerCalls.at(-1).args, { multiple: false, directory: true });

    const savedLines = await card(windowB, "写真.bin").locator(".saved-path").allInnerTexts();
    const realFolder = fs.realpathSync(folder);
    assert.deepEqual(savedLines, [`保存先: ${path.join(realFolder, "写真.bin")}`, `保存先: ${path.join(realFolder, "memo.txt")}`]);
    for (const file of [big, small]) {
      assert.ok(fs.readFileSync(path.join(folder, path.basename(file))).equals(fs.readFileSync(file)), file);
    }
    assert.deepEqual(fs.readdirSync(folder).sort(), ["memo.txt", "写真.bin"].sort());
    await card(windowB, "写真.bin").getByRole("button", { name: "削除" }).click();
    await card(windowB, "写真.bin").waitFor({ state: "detached", ...WAIT });
  });

  /** Offers one new file, lets `window` press `button` on its card once B sees the offer, and waits for
   *  `labelA` on the sender's card and `labelB` on the receiver's. */
  async function endOffer(name, window, button, labelA, labelB = labelA) {
    await offer(source(name, name));
    await statusOf(windowB, name, "受信承認待ち");
    await card(window, name).getByRole("button", { name: button }).click();
    await statusOf(windowA, name, labelA);
    await statusOf(windowB, name, labelB);
  }

  test("a rejected offer ends 拒否 for the receiver and 失敗 with the refusal for the sender", async () => {
    await endOffer("reject-me.txt", windowB, "拒否", "失敗", "拒否");
    await card(windowA, "reject-me.txt").getByText("相手が拒否・中止したか、期限が切れました").waitFor({ timeout: 30000 });
    assert.deepEqual(await card(windowB, "reject-me.txt").locator(".file-actions button").allInnerTexts(), ["削除"]);
  });

  test("the sender's cancel ends the offer 中止 on both sides, and 完了済みを整理 empties B's list", async () => {
    await endOffer("cancel-me.txt", windowA, "中止", "中止");

    await windowB.page.getByRole("button", { name: "完了済みを整理" }).click();
    await windowB.page.locator(".empty-content", { hasText: "転送履歴はありません" }).waitFor(WAIT);
    assert.equal(await windowB.page.locator(".transfer-tray").count(), 0);
  });
});
