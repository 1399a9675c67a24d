// The speed-check dialog in the rendered main window, driven through DOM events against a fake
// backend that holds one check; the page's own 250 ms poll brings every change.
import { options, type VNode } from "preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { HostError } from "../src/bridge";
import { MainView } from "../src/components/MainView";
import { SpeedCheckDialog } from "../src/components/SpeedCheckDialog";
import type { SpeedCheck } from "../src/types";
import { fakeHost, peer, SELF_ID, snapshotOf } from "./fakes";
import { labelled, mountView, until, withText } from "./dom";
import { metric, speedBackend, speedCheck } from "./speed-fakes";

let cleanup = () => {};
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const PEERS = [
  peer(SELF_ID, { displayName: "このPC" }),
  peer("other", { displayName: "端末B", host: "192.168.1.20", port: 24251 }),
  peer("third", { displayName: "端末C" }),
];

async function openMain(initial: SpeedCheck | null = null) {
  const speed = speedBackend(initial);
  const host = fakeHost({ snapshot: () => snapshotOf(PEERS), list_messages: () => [], mark_read: () => null, ...speed.handlers });
  const view = mountView(<MainView client={host.client} />);
  cleanup = view.unmount;
  const root = view.root;
  await until(() => withText(root, "h1", "このPC"), "the own chat");
  return { host, root, speed };
}

function dialog(root: ParentNode) {
  return root.querySelector<HTMLDialogElement>("dialog.speed-dialog");
}

/** The dialog opened from the header of the chat with `name`. */
async function openFromHeader(root: HTMLElement, name: string) {
  withText(root, ".peer", name)!.click();
  await until(() => withText(root, ".topbar h1", name), `the chat with ${name}`);
  withText(root, ".conversation-actions button", "速度チェック")!.click();
  return until(() => dialog(root), "the dialog");
}

function buttons(element: ParentNode) {
  return [...element.querySelectorAll<HTMLButtonElement>(".speed-actions button")].map((b) => b.textContent);
}

function button(element: ParentNode, text: string) {
  return [...element.querySelectorAll<HTMLButtonElement>(".speed-actions button")].find((b) => b.textContent === text)!;
}

function statusText(element: ParentNode) {
  return element.querySelector('.speed-status[role="status"]')?.textContent ?? null;
}

function card(element: ParentNode, title: string) {
  return labelled(element, title)!;
}

function cardFigures(element: ParentNode, title: string) {
  const section = card(element, title);
  return [...section.querySelectorAll(".speed-rate, .speed-average, p")].map((e) => e.textContent);
}

function alerts(element: ParentNode) {
  return [...element.querySelectorAll('.speed-error[role="alert"]')].map((e) => e.textContent);
}

describe("requesting a check", () => {
  it("opens from the header with nothing but the request, then follows the request and its cancel", async () => {
    const { host, root, speed } = await openMain();
    const d = await openFromHeader(root, "端末B");
    expect(d.open).toBe(true);
    expect(d.getAttribute("aria-labelledby")).toBe("speed-title");
    expect(d.querySelector("#speed-title")!.textContent).toBe("速度チェック");
    expect(d.querySelector(".speed-peer")!.textContent).toBe("端末B 192.168.1.20:24251");
    expect(statusText(d)).toBeNull();
    expect(d.querySelectorAll(".speed-metric").length).toBe(0);
    expect([...d.querySelectorAll(".speed-body p")].map((p) => p.textContent)).toEqual([
      "双方向を順に5秒ずつ測定します（所要約15〜20秒）。測定中はネットワークに負荷がかかり、高速なLANでは合計数GBの通信が発生する場合があります。",
      "データは保存しません。ファイル転送速度はディスク性能などにより異なります。現在の速度は約250ミリ秒ごとに更新します。",
    ]);
    expect(buttons(d)).toEqual(["測定を依頼", "閉じる"]);

    button(d, "測定を依頼").click();
    await until(() => statusText(d) === "相手の承認待ち", "the waiting request");
    expect(host.named("start_speed_check").map((c) => c.args)).toEqual([{ peerId: "other" }]);
    expect(buttons(d)).toEqual(["測定を中止", "閉じる"]);
    expect(d.querySelector(".speed-help")!.textContent).not.toBe("");

    const checkId = speed.state.check!.checkId;
    button(d, "測定を中止").click();
    await until(() => statusText(d) === "中止", "the canceled check");
    expect(host.named("decide_speed_check").map((c) => c.args)).toEqual([{ checkId, decision: "canceled" }]);
    expect(buttons(d)).toEqual(["再測定を依頼", "結果をコピー", "閉じる"]);
    expect(withText(d, ".speed-help", "完了した方向の結果は残ります。測定途中の数値は参考値です。")).not.toBeNull();
  });

  it("is closed by × and by 閉じる, and the check goes on", async () => {
    const { root, host } = await openMain(speedCheck({ status: "running", phase: "upload" }));
    for (const close of ["×", "閉じる"]) {
      const d = await openFromHeader(root, "端末B");
      await until(() => statusText(d) === "測定中", "the running check");
      (close === "×" ? labelled<HTMLButtonElement>(d, "速度チェックを閉じる")! : button(d, "閉じる")).click();
      await until(() => dialog(root) === null, "the closed dialog");
    }
    expect(host.named("decide_speed_check")).toEqual([]);
  });

  it("shows no check of another device, and no request while that one runs", async () => {
    const { root, speed } = await openMain(speedCheck({ peerId: "other", status: "running", phase: "latency" }));
    const d = await openFromHeader(root, "端末C");
    await new Promise((resolve) => setTimeout(resolve, 400));
    expect(statusText(d)).toBeNull();
    expect(withText(d, ".speed-error", "別の相手との速度チェックが進行中です。")!.getAttribute("role")).toBeNull();
    expect(button(d, "測定を依頼").disabled).toBe(true);

    speed.state.check = speedCheck({ peerId: "other", status: "completed" });
    await until(() => !button(d, "測定を依頼").disabled, "the request button");
    expect(withText(d, ".speed-error", "別の相手")).toBeNull();
  });
});

describe("an incoming request", () => {
  it("opens the dialog by itself once per request; 開始 accepts, 拒否 rejects", async () => {
    const incoming = speedCheck({ checkId: "in-1", outgoing: false });
    const { root, host, speed } = await openMain(incoming);
    let d = await until(() => dialog(root), "the dialog opened by the poll");
    expect(d.querySelector(".speed-peer")!.textContent).toBe("端末B 192.168.1.20:24251");
    await until(() => statusText(d) === "相手から測定の依頼が届いています", "the request");
    expect(buttons(d)).toEqual(["開始", "拒否", "閉じる"]);

    button(d, "開始").click();
    await until(() => statusText(d) === "接続準備中", "the accepted check");
    expect(host.named("decide_speed_check").map((c) => c.args)).toEqual([{ checkId: "in-1", decision: "accepted" }]);
    expect(buttons(d)).toEqual(["測定を中止", "閉じる"]);

    // Closed, the same request stays closed; a new one opens the dialog again.
    speed.state.check = incoming;
    button(d, "閉じる").click();
    await until(() => dialog(root) === null, "the closed dialog");
    await new Promise((resolve) => setTimeout(resolve, 600));
    expect(dialog(root)).toBeNull();

    speed.state.check = speedCheck({ checkId: "in-2", outgoing: false });
    d = await until(() => dialog(root), "the dialog of the new request");
    await until(() => buttons(d).includes("拒否"), "the decision buttons");
    button(d, "拒否").click();
    await until(() => statusText(d) === "拒否されました", "the rejected check");
    expect(host.named("decide_speed_check").at(-1)!.args).toEqual({ checkId: "in-2", decision: "rejected" });
    expect(d.querySelector(".speed-endpoints")).toBeNull();
  });

  it("shows a refused decision verbatim in the dialog and in the error bar", async () => {
    const { root, speed } = await openMain(speedCheck({ outgoing: false }));
    const d = await until(() => dialog(root), "the dialog");
    await until(() => buttons(d).includes("開始"), "the decision buttons");
    speed.state.refuse = "承認・拒否できる状態ではありません";
    button(d, "開始").click();
    await until(() => alerts(d).length > 0, "the dialog's error");
    expect(alerts(d)).toEqual(["承認・拒否できる状態ではありません"]);
    expect(root.querySelector(".alert span")!.textContent).toBe("承認・拒否できる状態ではありません");
  });
});

describe("figures", () => {
  it("names the directions from this device's side while running, and shows the result", async () => {
    const running = speedCheck({
      outgoing: false,
      status: "running",
      phase: "upload",
      latencyMs: 0.8125,
      upload: metric({ bytes: "31250000", seconds: 2.54, currentMbps: 98.76, averageMbps: 98.4, complete: false }),
      localAddress: "127.0.0.1:24251",
      remoteAddress: "127.0.0.1:40312",
    });
    const { root, speed } = await openMain(running);
    const d = await openFromHeader(root, "端末B");
    await until(() => statusText(d) === "測定中", "the running check");
    expect(withText(d, ".speed-help", "：")!.textContent).toBe("相手 → この端末：測定中（5秒）");
    expect(cardFigures(d, "この端末 → 相手")).toEqual(["— Mbps", "現在の速度", "平均 — Mbps", "— MB/s", "測定待ち"]);
    expect(cardFigures(d, "相手 → この端末")).toEqual([
      "98.8 Mbps",
      "現在の速度",
      "平均 98.4 Mbps",
      "12.3 MB/s",
      "2.5 秒 · 31.3 MB · 測定途中",
    ]);
    expect(d.querySelector(".speed-latency")!.textContent).toBe("応答時間 0.8 msアプリ通信の往復時間・10回の中央値");
    expect(d.querySelector(".speed-endpoints")!.textContent).toBe("127.0.0.1:24251 → 127.0.0.1:40312");
    expect(withText(d, ".speed-help", new Date(running.timestamp * 1000).toLocaleString("ja-JP"))).not.toBeNull();

    speed.state.check = {
      ...running,
      status: "completed",
      phase: "download",
      download: metric({ currentMbps: 120, averageMbps: 118.04 }),
      upload: metric(),
    };
    await until(() => statusText(d) === "測定完了", "the completed check");
    expect(withText(d, ".speed-help", "：")).toBeNull();
    expect(cardFigures(d, "この端末 → 相手")).toEqual([
      "120.0 Mbps",
      "現在の速度（最終区間）",
      "平均 118.0 Mbps",
      "14.8 MB/s",
      "5.0 秒 · 62.5 MB · 完了",
    ]);
    expect(withText(d, ".speed-help", "完了した方向の結果は残ります。")).toBeNull();
    expect(buttons(d)).toEqual(["再測定を依頼", "結果をコピー", "閉じる"]);
  });

  it.each([
    ["expired", "期限切れ", "測定の待機・実行期限が切れました"],
    ["failed", "測定失敗", "相手から依頼元への速度測定で通信に失敗しました: 接続が相手によってリセットされました"],
    ["failed", "測定失敗", "承認状態の確認で通信に失敗しました: busy: 転送履歴が上限です。完了済みを整理してください"],
    ["canceled", "中止", "相手の登録が解除されました"],
    ["interrupted", "interrupted", "通信が停止されました"],
  ])("an ended check (%s) shows %s and its reason verbatim", async (status, label, error) => {
    const { root } = await openMain(speedCheck({ status, phase: "download", error }));
    const d = await openFromHeader(root, "端末B");
    await until(() => statusText(d) === label, "the ended check");
    expect(alerts(d)).toEqual([error]);
    expect(withText(d, ".speed-help", "完了した方向の結果は残ります。測定途中の数値は参考値です。")).not.toBeNull();
    expect(buttons(d)).toEqual(["再測定を依頼", "結果をコピー", "閉じる"]);
  });
});

describe("copying the result", () => {
  const completed = speedCheck({
    status: "completed",
    phase: "download",
    latencyMs: 0.84,
    upload: metric({ bytes: "62500000", seconds: 5.0004, averageMbps: 99.99 }),
    download: metric({ bytes: "+61000000", seconds: 5.012, averageMbps: 97.6 }),
    localAddress: "127.0.0.1:40312",
    remoteAddress: "127.0.0.1:24251",
  });
  const time = new Date(completed.timestamp * 1000).toLocaleString("ja-JP");

  async function copy(check: SpeedCheck, write: (text: string) => Promise<void>) {
    const writeText = vi.spyOn(navigator.clipboard, "writeText").mockImplementation(write);
    const { root, speed } = await openMain(check);
    const d = await openFromHeader(root, "端末B");
    await until(() => buttons(d).includes("結果をコピー"), "the copy button");
    button(d, "結果をコピー").click();
    return { d, writeText, root, speed };
  }

  it("writes the nine lines of a completed check and says so", async () => {
    const { d, writeText } = await copy(completed, () => Promise.resolve());
    await until(() => buttons(d).includes("コピーしました"), "the copied label");
    expect(writeText.mock.calls).toEqual([
      [
        [
          "速度チェック：端末B",
          "この端末 → 相手：100.0 Mbps",
          "相手 → この端末：97.6 Mbps",
          "応答時間：0.8 ms",
          "状態：測定完了",
          `測定日時：${time}`,
          "接続：127.0.0.1:40312 → 127.0.0.1:24251",
          "送信：62500000 bytes / 5.000 秒 / 完了",
          "受信：+61000000 bytes / 5.012 秒 / 完了",
        ].join("\n"),
      ],
    ]);
  });

  it("writes a tenth line with the reason, and zeros for a direction without figures", async () => {
    const failed = speedCheck({
      outgoing: false,
      status: "failed",
      phase: "latency",
      error: "応答時間の測定で通信に失敗しました: 応答時間が不正です",
    });
    const { d, writeText } = await copy(failed, () => Promise.resolve());
    await until(() => buttons(d).includes("コピーしました"), "the copied label");
    expect(writeText.mock.calls[0][0].split("\n")).toEqual([
      "速度チェック：端末B",
      "この端末 → 相手：— Mbps",
      "相手 → この端末：— Mbps",
      "応答時間：— ms",
      "状態：測定失敗",
      `測定日時：${time}`,
      "接続： → ",
      "送信：0 bytes / 0 秒 / 未完了",
      "受信：0 bytes / 0 秒 / 未完了",
      "理由：応答時間の測定で通信に失敗しました: 応答時間が不正です",
    ]);
  });

  it("says so when the clipboard refuses, and a new request clears the copied label", async () => {
    let refuse = true;
    const { d } = await copy(completed, () => (refuse ? Promise.reject(new DOMException("denied", "NotAllowedError")) : Promise.resolve()));
    await until(() => alerts(d).length > 0, "the copy error");
    expect(alerts(d)).toEqual(["コピーできませんでした。"]);
    expect(buttons(d)).toContain("結果をコピー");

    refuse = false;
    button(d, "結果をコピー").click();
    await until(() => buttons(d).includes("コピーしました"), "the copied label");
    expect(alerts(d)).toEqual([]);
    button(d, "再測定を依頼").click();
    await until(() => statusText(d) === "相手の承認待ち", "the new request");
    expect(buttons(d)).toEqual(["測定を中止", "閉じる"]);
  });

  it.each([
    ["refused", () => Promise.reject(new DOMException("denied", "NotAllowedError"))],
    ["written", () => Promise.resolve()],
  ])("forgets a %s copy when the poll moves the dialog to another device, and at a new request", async (outcome, write) => {
    const refused = outcome === "refused";
    const copied = (d: HTMLDialogElement) =>
      refused ? alerts(d).includes("コピーできませんでした。") : buttons(d).includes("コピーしました");
    const { d, root, speed } = await copy(completed, write);
    await until(() => copied(d), "the copy's outcome");

    speed.state.check = speedCheck({ checkId: "in-3", peerId: "third", outgoing: false });
    const moved = await until(() => withText<HTMLDialogElement>(root, "dialog.speed-dialog", "端末C"), "the dialog of 端末C");
    expect(moved.open).toBe(true);
    await until(() => statusText(moved) === "相手から測定の依頼が届いています", "the request");
    expect(alerts(moved)).toEqual([]);
    speed.state.check = speedCheck({ checkId: "in-3", peerId: "third", outgoing: false, status: "canceled" });
    await until(() => statusText(moved) === "中止", "the canceled request");
    expect(buttons(moved)).toEqual(["再測定を依頼", "結果をコピー", "閉じる"]);
    expect(alerts(moved)).toEqual([]);

    button(moved, "結果をコピー").click();
    await until(() => copied(moved), "the second copy's outcome");
    button(moved, "再測定を依頼").click();
    await until(() => statusText(moved) === "相手の承認待ち", "the new request");
    expect(alerts(moved)).toEqual([]);
    speed.state.check = { ...speed.state.check!, status: "canceled" };
    await until(() => statusText(moved) === "中止", "the canceled check");
    expect(buttons(moved)).toEqual(["再測定を依頼", "結果をコピー", "閉じる"]);
    expect(alerts(moved)).toEqual([]);
  });

  it("fails like a refusal where the page has no clipboard", async () => {
    vi.spyOn(navigator, "clipboard", "get").mockReturnValue(undefined as unknown as Clipboard);
    const { root } = await openMain(completed);
    const d = await openFromHeader(root, "端末B");
    await until(() => buttons(d).includes("結果をコピー"), "the copy button");
    button(d, "結果をコピー").click();
    await until(() => alerts(d).length > 0, "the copy error");
    expect(alerts(d)).toEqual(["コピーできませんでした。"]);
  });
});

describe("the header button", () => {
  it("is absent in the own chat and disabled while an action runs", async () => {
    const { root, host } = await openMain();
    expect(withText(root, ".conversation-actions button", "速度チェック")).toBeNull();
    withText(root, ".peer", "端末B")!.click();
    const headerButton = await until(
      () => withText<HTMLButtonElement>(root, ".conversation-actions button", "速度チェック"),
      "the header button",
    );
    let release = () => {};
    host.handlers.refresh_peers = () => new Promise<void>((resolve) => (release = resolve));
    labelled<HTMLButtonElement>(root, "再検索")!.click();
    await until(() => headerButton.disabled, "the disabled header button");
    release();
    await until(() => !headerButton.disabled, "the enabled header button");
  });

  it("shows an error of the poll in the error bar and keeps the dialog's check", async () => {
    const { root, host } = await openMain(speedCheck({ status: "completed" }));
    const d = await openFromHeader(root, "端末B");
    await until(() => statusText(d) === "測定完了", "the completed check");
    host.handlers.speed_snapshot = () => {
      throw new HostError("speed poll failed");
    };
    await until(() => root.querySelector(".alert span")?.textContent === "speed poll failed", "the error bar");
    expect(statusText(d)).toBe("測定完了");
  });
});

describe("the poll", () => {
  it("draws the open dialog again only when the check it shows has changed", async () => {
    const { root, host, speed } = await openMain(speedCheck({ status: "completed", latencyMs: 0.5 }));
    // Like the host, which builds every answer afresh: each poll brings a new object, and the
    // refresh brings one snapshot whose content stays the same.
    host.handlers.speed_snapshot = () => structuredClone(speed.state.check);
    const snapshot = snapshotOf(PEERS);
    host.handlers.snapshot = () => snapshot;
    const d = await openFromHeader(root, "端末B");
    await until(() => statusText(d) === "測定完了", "the completed check");
    await until(() => host.named("snapshot").length >= 2, "a refresh after the dialog opened");

    let renders = 0;
    const diffed = options.diffed;
    options.diffed = (vnode: VNode) => {
      if (vnode.type === SpeedCheckDialog) renders++;
      diffed?.(vnode);
    };
    try {
      const polls = host.named("speed_snapshot").length;
      await until(() => host.named("speed_snapshot").length >= polls + 4, "four more polls");
      expect(renders).toBe(0);

      speed.state.check = { ...speed.state.check!, status: "failed", error: "通信が停止されました" };
      await until(() => statusText(d) === "測定失敗", "the failed check");
      expect(alerts(d)).toEqual(["通信が停止されました"]);
      expect(renders).toBeGreaterThan(0);
    } finally {
      options.diffed = diffed;
    }
  });
});
