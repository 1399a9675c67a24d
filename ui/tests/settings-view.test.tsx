// The settings window rendered into the document: its snapshot calls over its life, on a fake clock.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SettingsView } from "../src/components/SettingsView";
import { deferred, fakeHost, peer, SELF_ID, snapshotOf } from "./fakes";
import { mountView } from "./dom";
import type { Snapshot } from "../src/types";

beforeEach(() => void vi.useFakeTimers());
afterEach(() => void vi.useRealTimers());

/** A settings window whose snapshot answers come from `answer`, one per call. */
function openSettings(answer: () => Promise<Snapshot> | Snapshot) {
  const host = fakeHost({ snapshot: answer });
  const view = mountView(<SettingsView client={host.client} />);
  return { view, snapshots: () => host.named("snapshot").length };
}

describe("settings window's snapshots", () => {
  const snap = () => snapshotOf([peer(SELF_ID, { displayName: "このPC" })]);

  it("polls every 2000 ms while shown and calls nothing once removed", async () => {
    const { view, snapshots } = openSettings(snap);
    await vi.advanceTimersByTimeAsync(100);
    expect(snapshots()).toBe(2);
    await vi.advanceTimersByTimeAsync(4000);
    expect(snapshots()).toBe(4);
    view.unmount();
    await vi.advanceTimersByTimeAsync(10000);
    expect(snapshots()).toBe(4);
  });

  it("asks nothing more when removed before the first answer", async () => {
    const first = deferred<Snapshot>();
    const { view, snapshots } = openSettings(() => (snapshots() === 1 ? first.promise : snap()));
    await vi.advanceTimersByTimeAsync(100);
    expect(snapshots()).toBe(1);
    view.unmount();
    first.resolve(snap());
    await vi.advanceTimersByTimeAsync(10000);
    expect(snapshots()).toBe(1);
  });
});
