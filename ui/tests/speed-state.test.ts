import { effect } from "@preact/signals";
import { describe, expect, it } from "vitest";
import { HostError } from "../src/bridge";
import { createMainModel } from "../src/main-state";
import { phaseText } from "../src/speed-display";
import { SPEED_POLL_INTERVAL } from "../src/speed-state";
import type { SpeedCheck } from "../src/types";
import { deferred, fakeHost, manualTimers, peer, SELF_ID, settle, snapshotOf } from "./fakes";
import { speedCheck } from "./speed-fakes";

function setup(handlers: Record<string, (args: Record<string, unknown>) => unknown>, { inHost = true } = {}) {
  const host = fakeHost(
    {
      snapshot: () => snapshotOf([peer(SELF_ID), peer("other"), peer("third")]),
      list_messages: () => [],
      mark_read: () => null,
      speed_snapshot: () => null,
      ...handlers,
    },
    inHost,
  );
  const clock = manualTimers();
  const model = createMainModel({
    client: host.client,
    timers: clock.timers,
    hasFocus: () => true,
    afterRender: () => Promise.resolve(),
    openWindow: () => {},
    setTitle: () => {},
  });
  const unmount = model.mount();
  const poll = async () => {
    clock.tick(SPEED_POLL_INTERVAL);
    await settle();
  };
  return { model, host, clock, poll, unmount };
}

describe("speed poll", () => {
  it("asks every 250 ms from the first tick on, never twice at once, and stops at unmount", async () => {
    const answer = deferred<SpeedCheck | null>();
    const { model, host, clock, poll, unmount } = setup({ speed_snapshot: () => answer.promise });
    await settle();
    expect(host.named("speed_snapshot")).toEqual([]);
    await poll();
    await poll();
    expect(host.named("speed_snapshot").length).toBe(1);
    answer.resolve(speedCheck({ status: "running" }));
    await settle();
    expect(model.speedActive.value).toBe(true);
    await poll();
    expect(host.named("speed_snapshot").length).toBe(2);
    unmount();
    expect(clock.intervals.size).toBe(0);
  });

  it("calls nothing in preview mode", async () => {
    const { host, poll } = setup({}, { inHost: false });
    await poll();
    await poll();
    expect(host.calls).toEqual([]);
  });

  it("keeps the last check and shows the failure when a poll fails", async () => {
    let fail = false;
    const { model, poll } = setup({
      speed_snapshot: () => {
        if (fail) throw new HostError("state `rt` of command `speed_snapshot` is not registered");
        return speedCheck({ status: "completed" });
      },
    });
    await poll();
    fail = true;
    await poll();
    expect(model.speed.speedSession.value?.status).toBe("completed");
    expect(model.errorText.value).toBe("state `rt` of command `speed_snapshot` is not registered");
  });

  it("opens the dialog once per incoming request, and only once the device is listed", async () => {
    let check: SpeedCheck | null = speedCheck({ checkId: "a", peerId: "late", outgoing: false });
    let peers = [peer(SELF_ID), peer("other")];
    const { model, poll } = setup({ speed_snapshot: () => check, snapshot: () => snapshotOf(peers) });
    await poll();
    expect(model.speed.speedDialogOpen.value).toBe(false);

    peers = [...peers, peer("late", { displayName: "遅れて来た端末" })];
    await model.refresh();
    await poll();
    expect(model.speed.speedDialogOpen.value).toBe(true);
    expect(model.speed.speedDialogPeer.value?.displayName).toBe("遅れて来た端末");

    model.speed.closeDialog();
    await poll();
    expect(model.speed.speedDialogOpen.value).toBe(false);

    // The user opens another device's dialog; a new request switches it to the asking device.
    model.speed.openDialog(peer("third"));
    check = speedCheck({ checkId: "b", peerId: "other", outgoing: false });
    await poll();
    expect(model.speed.speedDialogPeer.value?.deviceId).toBe("other");
    expect(model.speed.dialogSession.value?.checkId).toBe("b");

    // Outgoing checks and decided requests never open it.
    model.speed.closeDialog();
    for (const next of [speedCheck({ checkId: "c" }), speedCheck({ checkId: "d", outgoing: false, status: "accepted" })]) {
      check = next;
      await poll();
      expect(model.speed.speedDialogOpen.value).toBe(false);
    }
  });

  it("leaves the check and everything drawn from it untouched while the answer does not change", async () => {
    // The host answers every poll with a new object; only its content tells whether it changed.
    let status = "completed";
    const { model, host, poll } = setup({ speed_snapshot: () => speedCheck({ status, latencyMs: 0.5 }) });
    model.speed.openDialog(peer("other"));
    await poll();
    const first = model.speed.speedSession.value;
    expect(first?.status).toBe("completed");
    const runs = { session: 0, dialog: 0, active: 0 };
    const stop = effect(() => {
      void model.speed.speedSession.value;
      runs.session++;
    });
    const stopDialog = effect(() => {
      void model.speed.dialogSession.value;
      runs.dialog++;
    });
    const stopActive = effect(() => {
      void model.speedActive.value;
      runs.active++;
    });
    for (let i = 0; i < 4; i++) await poll();
    expect(host.named("speed_snapshot").length).toBe(5);
    expect(model.speed.speedSession.value).toBe(first);
    expect(runs).toEqual({ session: 1, dialog: 1, active: 1 });

    status = "failed";
    await poll();
    expect(model.speed.dialogSession.value?.status).toBe("failed");
    expect(runs).toEqual({ session: 2, dialog: 2, active: 1 });
    await poll();
    expect(runs).toEqual({ session: 2, dialog: 2, active: 1 });
    for (const end of [stop, stopDialog, stopActive]) end();
  });

  it("shows the dialog only the check of its own device", async () => {
    const { model, poll } = setup({ speed_snapshot: () => speedCheck({ peerId: "other", status: "running" }) });
    await poll();
    model.speed.openDialog(peer("third"));
    expect(model.speed.dialogSession.value).toBeNull();
    expect(model.speedActive.value).toBe(true);
    model.speed.openDialog(peer("other"));
    expect(model.speed.dialogSession.value?.peerId).toBe("other");
  });
});

describe("dialog commands", () => {
  it("polls and refreshes after a command, and shows a refusal in the dialog and the error bar", async () => {
    let check: SpeedCheck | null = null;
    const { model, host } = setup({
      speed_snapshot: () => check,
      start_speed_check: () => {
        check = speedCheck();
        return "check-1";
      },
      decide_speed_check: () => {
        throw new HostError("測定は終了しています");
      },
    });
    await settle();
    const refreshes = host.named("snapshot").length;
    await model.speed.runSpeedCommand("start_speed_check", { peerId: "other" });
    expect(model.speed.speedSession.value?.status).toBe("offered");
    expect(host.named("snapshot").length).toBe(refreshes + 1);
    expect(model.speed.speedCommandError.value).toBe("");

    await model.speed.runSpeedCommand("decide_speed_check", { checkId: "check-1", decision: "canceled" });
    expect(model.speed.speedCommandError.value).toBe("測定は終了しています");
    expect(model.errorText.value).toBe("測定は終了しています");

    // The next command starts with an empty dialog error.
    const refusal = deferred<unknown>();
    host.handlers.start_speed_check = () => refusal.promise;
    const running = model.speed.runSpeedCommand("start_speed_check", { peerId: "other" });
    expect(model.speed.speedCommandError.value).toBe("");
    refusal.reject(new HostError("ファイル転送が終了してから測定してください"));
    await running;
    expect(model.speed.speedCommandError.value).toBe("ファイル転送が終了してから測定してください");
  });
});

describe("phase line", () => {
  // [phase, outgoing, text]
  it.each<[string, boolean, string]>([
    ["latency", true, "応答時間を測定しています"],
    ["latency", false, "応答時間を測定しています"],
    ["uploadWarmup", true, "この端末 → 相手：準備通信中（1秒）"],
    ["upload", true, "この端末 → 相手：測定中（5秒）"],
    ["upload", false, "相手 → この端末：測定中（5秒）"],
    ["downloadWarmup", true, "相手 → この端末：準備通信中（1秒）"],
    ["downloadWarmup", false, "この端末 → 相手：準備通信中（1秒）"],
    ["download", false, "この端末 → 相手：測定中（5秒）"],
  ])("running in %s (outgoing %s): %s", (phase, outgoing, text) => {
    expect(phaseText(speedCheck({ status: "running", phase, outgoing }))).toBe(text);
  });

  it("is empty unless the check runs", () => {
    for (const status of ["offered", "accepted", "completed", "failed"]) {
      expect(phaseText(speedCheck({ status, phase: "upload" }))).toBe("");
    }
  });
});
