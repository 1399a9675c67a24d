// The main window rendered on the fake host: staging files, offering them, and the transfer cards.
import { afterEach, describe, expect, it } from "vitest";
import { HostError } from "../src/bridge";
import { MainWindow } from "../src/components/MainView";
import { REFRESH_INTERVAL } from "../src/main-state";
import { SPEED_POLL_INTERVAL } from "../src/speed-state";
import type { SpeedCheck, Transfer } from "../src/types";
import { mountView } from "./dom";
import { deferred, flush, type Handler, peer, SELF_ID, setupMain, snapshotOf, transfer } from "./fakes";
import { speedCheck } from "./speed-fakes";

const cleanups: Array<() => void> = [];
afterEach(() => cleanups.splice(0).forEach((cleanup) => cleanup()));

/**
 * The main window on a fake host whose snapshot holds this device, "端末B" (id "other") and
 * `shown.transfers`, and whose speed poll answers `shown.check`.
 */
async function openMain(handlers: Record<string, Handler> = {}, { inHost = true } = {}) {
  const shown = { transfers: [] as Transfer[], check: null as SpeedCheck | null };
  const setup = setupMain(
    {
      snapshot: () => snapshotOf([peer(SELF_ID), peer("other", { displayName: "端末B" })], { transfers: shown.transfers }),
      speed_snapshot: () => shown.check,
      ...handlers,
    },
    { inHost },
  );
  const { root, unmount } = mountView(<MainWindow m={setup.model} />);
  const stop = setup.model.mount();
  await flush();
  cleanups.push(() => {
    stop();
    unmount();
  });

  const find = (name: string, scope: ParentNode = root) => {
    const found = [...scope.querySelectorAll("button")].find(
      (b) => b.textContent!.trim() === name || b.getAttribute("aria-label") === name,
    );
    if (!found) throw new Error(`no button ${name}`);
    return found;
  };
  const click = async (target: string | Element, scope?: ParentNode) => {
    (typeof target === "string" ? find(target, scope) : target).dispatchEvent(new MouseEvent("click", { bubbles: true }));
    await flush();
  };
  const openChat = (name: string) => click([...root.querySelectorAll(".peer")].find((row) => row.textContent!.includes(name))!);
  const drop = async (payload: unknown) => {
    setup.host.emit("drag-drop", payload);
    await flush();
  };
  const box = () => root.querySelector(".attachments");
  const staged = () => [...root.querySelectorAll(".attachments small")].map((line) => line.textContent);
  const alertText = () => root.querySelector('[role="alert"] span')?.textContent ?? "";
  const cards = () => [...root.querySelectorAll(".transfer-card")];
  /** The transfers of the next snapshot, brought by the 2 s refresh. */
  const show = async (...list: Transfer[]) => {
    shown.transfers = list;
    setup.clock.tick(REFRESH_INTERVAL);
    await flush();
  };
  /** The backend's speed check, brought by the 250 ms speed poll. */
  const showCheck = async (check: SpeedCheck | null) => {
    shown.check = check;
    setup.clock.tick(SPEED_POLL_INTERVAL);
    await flush();
  };
  return { ...setup, root, shown, find, click, openChat, drop, box, staged, alertText, cards, show, showCheck };
}

const buttonsOf = (card: Element) => [...card.querySelectorAll(".file-actions button")].map((b) => b.textContent!.trim());

describe("attachments", () => {
  it("stages picked and dropped paths in order, duplicates included, and offers them all", async () => {
    const picks: unknown[] = [["/home/u/a.txt", "/home/u/b.txt"], null, "/home/u/a.txt"];
    const w = await openMain({
      "host:dialog_open": () => picks.shift(),
      offer_files: () => {
        w.shown.transfers = [transfer("t1", { status: "preparing", files: [{ fileId: "", name: "準備中", size: "0", sha256: "" }], total: "0" })];
        return "t1";
      },
    });
    await w.openChat("端末B");
    expect(w.box()).toBeNull();

    await w.click("ファイルを添付");
    await w.click("ファイルを添付");
    expect(w.alertText()).toBe("");
    await w.click("ファイルを添付");
    await w.drop({ type: "enter", paths: ["/x/ignored"], position: { x: 1, y: 1 } });
    await w.drop({ type: "over", position: { x: 2, y: 2 } });
    await w.drop({ type: "leave" });
    await w.drop({ type: "drop", paths: ["/srv/share/folder/", "C:\\Users\\u\\memo.doc"], position: { x: 3, y: 3 } });

    expect(w.host.named("host:dialog_open").map((c) => c.args)).toEqual(Array(3).fill({ multiple: true, directory: false }));
    expect(w.box()!.querySelector("div")!.textContent).toContain("5件のファイル");
    expect(w.staged()).toEqual(["a.txt", "b.txt", "a.txt", "", "memo.doc"]);

    await w.click("ファイルを送信");
    expect(w.host.named("offer_files").map((c) => c.args)).toEqual([
      {
        peerId: "other",
        paths: ["/home/u/a.txt", "/home/u/b.txt", "/home/u/a.txt", "/srv/share/folder/", "C:\\Users\\u\\memo.doc"],
      },
    ]);
    expect(w.box()).toBeNull();
    expect(w.root.querySelector(".transfer-tray .file-info")!.textContent).toContain("送信 · 0 B · 準備中");
  });

  it("keeps files dropped while the offer is on its way", async () => {
    const offer = deferred<unknown>();
    const w = await openMain({ offer_files: () => offer.promise });
    await w.openChat("端末B");
    await w.drop({ type: "drop", paths: ["/a"] });
    await w.click("ファイルを送信");
    await w.drop({ type: "drop", paths: ["/b"] });
    offer.resolve("t1");
    await flush();
    expect(w.staged()).toEqual(["b"]);
  });

  it("takes drops only in another device's chat, and keeps them across the transfers page but not another chat", async () => {
    const w = await openMain();
    await w.drop({ type: "drop", paths: ["/own/chat"] });
    expect(w.box()).toBeNull();

    await w.openChat("端末B");
    await w.drop({ type: "drop", paths: ["/kept"] });
    await w.click("ファイル転送");
    await w.drop({ type: "drop", paths: ["/on/transfers/page"] });
    await w.click("ファイル転送");
    expect(w.staged()).toEqual(["kept"]);

    await w.click("取り消す");
    expect(w.box()).toBeNull();
    await w.drop({ type: "drop", paths: ["/again"] });
    await w.openChat(SELF_ID);
    await w.openChat("端末B");
    expect(w.box()).toBeNull();
  });

  it("registers the drop listener only in the host, after the first snapshot, until unmount", async () => {
    const first = deferred<unknown>();
    const setup = setupMain({ snapshot: () => first.promise });
    const unmount = setup.model.mount();
    await flush();
    expect(setup.host.listeners.size).toBe(0);
    first.resolve(snapshotOf([peer(SELF_ID)]));
    await flush();
    expect(setup.host.listeners.size).toBe(1);
    unmount();
    expect(setup.host.listeners.size).toBe(0);

    const late = deferred<unknown>();
    const gone = setupMain({ snapshot: () => late.promise });
    gone.model.mount()();
    late.resolve(snapshotOf([peer(SELF_ID)]));
    await flush();
    expect(gone.host.listeners.size).toBe(0);

    const preview = setupMain({}, { inHost: false });
    preview.model.mount();
    await flush();
    expect(preview.host.listeners.size).toBe(0);
  });

  it("disables the attach button in the own chat with its own tooltip", async () => {
    const w = await openMain();
    const own = w.find("ファイルを添付");
    expect([own.disabled, own.title]).toEqual([true, "ファイル添付は別の端末との会話で利用できます"]);
    await w.openChat("端末B");
    const other = w.find("ファイルを添付");
    expect([other.disabled, other.title]).toEqual([false, "ファイルを添付"]);
  });

  it("during a speed check stages drops but holds back the offer with its tooltip", async () => {
    const w = await openMain();
    await w.openChat("端末B");
    await w.showCheck(speedCheck({ checkId: "c1", status: "running" }));
    await w.drop({ type: "drop", paths: ["/a"] });
    const send = w.find("ファイルを送信");
    expect([send.disabled, send.title]).toEqual([true, "速度チェックが終了してから送信できます"]);
    await w.showCheck(speedCheck({ checkId: "c1", status: "completed" }));
    expect([send.disabled, send.title]).toEqual([false, ""]);
  });

  it.each([
    ["ファイルは1〜100件で指定してください", 101],
    ["ファイル送信は別の端末との会話で利用できます", 1],
    ["端末が見つかりません", 1],
    ["同時送信は2件までです", 1],
    ["完了済み転送を整理してください", 1],
    ["速度チェックが終了してからファイル転送を開始してください", 1],
  ])("shows the refusal %j verbatim and keeps the %i staged files", async (text, count) => {
    const w = await openMain({
      offer_files: () => {
        throw new HostError(text);
      },
    });
    await w.openChat("端末B");
    const paths = Array.from({ length: count }, (_, i) => `/files/${i}.bin`);
    await w.drop({ type: "drop", paths });
    const snapshots = w.host.named("snapshot").length;
    await w.click("ファイルを送信");
    expect(w.alertText()).toBe(text);
    expect(w.host.named("offer_files")[0].args.paths).toEqual(paths);
    expect(w.staged().length).toBe(count);
    expect(w.root.querySelector(".attachments div")!.textContent).toContain(`${count}件のファイル`);
    expect(w.host.named("snapshot").length).toBe(snapshots);
  });
});

describe("transfer cards", () => {
  const SAVED = "/home/u/受信/report.pdf";
  it.each<[string, Partial<Transfer>, string, string[]]>([
    ["incoming offer", { outgoing: false, status: "offered" }, "受信 · 1.0 KB · 受信承認待ち", ["受信", "拒否"]],
    ["outgoing offer", { status: "offered" }, "送信 · 1.0 KB · 受信承認待ち", ["中止"]],
    ["preparing", { status: "preparing" }, "送信 · 1.0 KB · 準備中", ["中止"]],
    ["incoming accepted", { outgoing: false, status: "accepted" }, "受信 · 1.0 KB · 受信準備完了", ["中止"]],
    ["transferring", { status: "transferring" }, "送信 · 1.0 KB · 転送中", ["中止"]],
    ["completed", { outgoing: false, status: "completed", saved: [SAVED] }, "受信 · 1.0 KB · 完了", ["削除"]],
    ["failed", { status: "failed" }, "送信 · 1.0 KB · 失敗", ["削除"]],
    ["unconfirmed", { status: "unconfirmed" }, "送信 · 1.0 KB · 結果未確認", ["削除"]],
    ["canceled", { outgoing: false, status: "canceled" }, "受信 · 1.0 KB · 中止", ["削除"]],
    ["rejected", { status: "rejected" }, "送信 · 1.0 KB · 拒否", ["削除"]],
    ["expired", { outgoing: false, status: "expired" }, "受信 · 1.0 KB · 期限切れ", ["削除"]],
    ["interrupted", { status: "interrupted" }, "送信 · 1.0 KB · 中断", ["削除"]],
    ["unknown status", { status: "paused" }, "送信 · 1.0 KB · paused", ["削除"]],
  ])("%s: its line and its buttons", async (_, fields, line, buttons) => {
    const w = await openMain();
    await w.openChat("端末B");
    await w.show(transfer("t1", fields));
    const [card] = w.cards();
    expect(card.querySelector(".file-info span")!.textContent).toBe(line);
    expect(buttonsOf(card)).toEqual(buttons);
    expect(card.querySelector("progress") !== null).toBe(fields.status === "transferring");
  });

  it("draws progress, names, errors and saved paths as the backend gives them", async () => {
    const w = await openMain();
    await w.click("ファイル転送");
    const files = ["a.txt", "b.txt", "c.txt"].map((name) => ({ fileId: name, name, size: "1", sha256: "" }));
    await w.show(
      transfer("empty", { status: "transferring", total: "0" }),
      transfer("big", { status: "transferring", bytes: "536870912", total: "1073741824", files }),
      transfer("done", { outgoing: false, status: "failed", error: "ファイルの検証に失敗しました", saved: ["/srv/a.txt", "/srv/b (1).txt"] }),
      transfer("placeholder", {
        status: "failed",
        files: [{ fileId: "", name: "準備中", size: "0", sha256: "" }],
        total: "0",
        error: "busy: 転送履歴が上限です。完了済みを整理してください",
      }),
    );
    const [empty, big, done, placeholder] = w.cards();
    const bar = (card: Element) => card.querySelector("progress")!;
    expect([bar(empty).value, bar(empty).max]).toEqual([0, 1]);
    expect(empty.querySelector("progress + small")!.textContent).toBe("0 B / 0 B");
    expect([bar(big).value, bar(big).max]).toEqual([536870912, 1073741824]);
    expect(big.querySelector("strong")!.textContent).toBe("a.txt、b.txt、c.txt");
    expect(big.querySelector("progress + small")!.textContent).toBe("512.0 MB / 1.00 GB");
    expect(big.querySelector(".file-info span")!.textContent).toBe("送信 · 1.00 GB · 転送中");
    expect([...done.querySelectorAll(".file-info small")].map((s) => [s.className, s.textContent])).toEqual([
      ["warning", "ファイルの検証に失敗しました"],
      ["saved-path", "保存先: /srv/a.txt"],
      ["saved-path", "保存先: /srv/b (1).txt"],
    ]);
    expect(placeholder.querySelector("strong")!.textContent).toBe("準備中");
    expect(placeholder.querySelector(".file-info span")!.textContent).toBe("送信 · 0 B · 失敗");
    expect(placeholder.querySelector(".warning")!.textContent).toBe("busy: 転送履歴が上限です。完了済みを整理してください");
  });

  it("lists a chat's own transfers under it and every transfer on the transfers page, in the snapshot's order", async () => {
    const w = await openMain();
    const list = [transfer("b1"), transfer("s1", { peerId: "someone" }), transfer("b2", { status: "completed" })];
    await w.show(...list);
    expect(w.root.querySelector(".transfer-tray")).toBeNull();

    await w.openChat("端末B");
    const tray = w.root.querySelector("section.transfer-tray")!;
    expect([tray.getAttribute("aria-label"), tray.className]).toEqual(["ファイル転送一覧", "transfer-tray"]);
    expect(w.cards().length).toBe(2);

    await w.click("ファイル転送");
    expect(w.root.querySelector(".transfer-tray")!.className).toBe("transfer-tray full");
    expect(w.cards().map((card) => buttonsOf(card))).toEqual([["中止"], ["中止"], ["削除"]]);
    expect(w.root.querySelector(".empty-content")).toBeNull();

    await w.show();
    expect(w.root.querySelector(".transfer-tray")).toBeNull();
    expect(w.root.querySelector(".empty-content")!.textContent).toBe(
      "転送履歴はありませんチャットでファイルを添付すると、ここに表示されます。",
    );
  });

  it("accepts into the folder the picker gives, and asks nothing when the picker is cancelled", async () => {
    const folders: unknown[] = [null, "/home/u/受信"];
    const w = await openMain({ "host:dialog_open": () => folders.shift(), accept_transfer: () => null });
    await w.click("ファイル転送");
    await w.show(transfer("in1", { outgoing: false }));
    const snapshots = w.host.named("snapshot").length;
    await w.click("受信");
    expect(w.host.named("accept_transfer")).toEqual([]);
    expect(w.alertText()).toBe("");
    expect(w.host.named("snapshot").length).toBe(snapshots + 1);

    await w.click("受信");
    expect(w.host.named("host:dialog_open").map((c) => c.args)).toEqual(Array(2).fill({ multiple: false, directory: true }));
    expect(w.host.named("accept_transfer").map((c) => c.args)).toEqual([{ transferId: "in1", directory: "/home/u/受信" }]);
  });

  it.each<[string, Partial<Transfer>, string, string, Record<string, unknown>]>([
    ["受信", { outgoing: false }, "accept_transfer", "保存先の空き容量が不足しています", { transferId: "t1", directory: "/full" }],
    ["拒否", { outgoing: false }, "reject_transfer", "拒否できる状態ではありません", { transferId: "t1" }],
    ["中止", { status: "transferring" }, "cancel_transfer", "", { transferId: "t1" }],
    ["削除", { status: "completed" }, "remove_transfer", "進行中の転送は中止してから削除してください", { transferId: "t1" }],
    ["完了済みを整理", { status: "completed" }, "clear_finished_transfers", "disk I/O error", {}],
  ])("%s runs %s; a success refreshes, a refusal shows verbatim", async (label, fields, cmd, refusal, args) => {
    let answer: () => unknown = () => null;
    const w = await openMain({ "host:dialog_open": () => "/full", [cmd]: () => answer() });
    await w.click("ファイル転送");
    await w.show(transfer("t1", fields));
    let snapshots = w.host.named("snapshot").length;
    await w.click(label);
    expect(w.host.named(cmd).map((c) => c.args)).toEqual([args]);
    expect(w.host.named("snapshot").length).toBe(snapshots + 1);
    if (refusal === "") return;

    answer = () => {
      throw new HostError(refusal);
    };
    snapshots = w.host.named("snapshot").length;
    await w.click(label);
    expect(w.alertText()).toBe(refusal);
    expect(w.host.named("snapshot").length).toBe(snapshots);
  });

  it("disables every action while one runs and 受信 during a speed check", async () => {
    const picking = deferred<unknown>();
    const w = await openMain({ "host:dialog_open": () => picking.promise, reject_transfer: () => null });
    await w.click("ファイル転送");
    await w.show(transfer("in1", { outgoing: false }), transfer("out1", { status: "completed" }));
    await w.click("受信");
    const labels = ["受信", "拒否", "削除", "完了済みを整理"];
    expect(labels.map((label) => w.find(label).disabled)).toEqual([true, true, true, true]);
    w.find("拒否").disabled = false;
    await w.click("拒否");
    expect(w.host.named("reject_transfer")).toEqual([]);
    picking.resolve(null);
    await flush();
    expect(labels.map((label) => w.find(label).disabled)).toEqual([false, false, false, false]);

    await w.showCheck(speedCheck({ checkId: "c1", status: "offered" }));
    const accept = w.find("受信");
    expect([accept.disabled, accept.title]).toEqual([true, "速度チェックが終了してから受信できます"]);
    expect([w.find("拒否").disabled, w.find("削除").disabled]).toEqual([false, false]);
  });

  it("disables 完了済みを整理 outside the host", async () => {
    const w = await openMain({}, { inHost: false });
    await w.click("ファイル転送");
    expect(w.find("完了済みを整理").disabled).toBe(true);
    expect(w.root.querySelector(".empty-content h2")!.textContent).toBe("転送履歴はありません");
  });
});
