import { describe, expect, it } from "vitest";
import { HostError } from "../src/bridge";
import { createSettingsModel, groupInterfaces, interfaceState } from "../src/settings-state";
import type { InterfaceStatus } from "../src/types";
import { deferred, fakeHost, manualTimers, peer, SELF_ID, settle, snapshotOf } from "./fakes";

function row(name: string, address: string, fields: Partial<InterfaceStatus> = {}): InterfaceStatus {
  return { name, address, enabled: true, listening: true, error: null, ...fields };
}

function setup(handlers: Record<string, (args: Record<string, unknown>) => unknown>, { inHost = true } = {}) {
  const base = snapshotOf([peer(SELF_ID, { displayName: "このPC" }), peer("b", { displayName: "端末B" })]);
  base.settings = { displayName: "旧名", presence: "away", address: "", port: 24251, disabledInterfaces: ["eth1"] };
  const host = fakeHost({ snapshot: () => base, ...handlers }, inHost);
  const clock = manualTimers();
  let closed = 0;
  const model = createSettingsModel({ client: host.client, timers: clock.timers, closeBrowserWindow: () => void closed++ });
  return { model, host, clock, closed: () => closed };
}

describe("interface groups", () => {
  it("groups rows by name in first-seen order", () => {
    const groups = groupInterfaces([
      row("eth0", "10.0.0.1"),
      row("lo", "127.0.0.1"),
      row("eth0", "10.0.0.2", { listening: false, error: "bind failed", enabled: false }),
    ]);
    expect(groups).toEqual([
      { name: "eth0", enabled: true, addresses: ["10.0.0.1", "10.0.0.2"], listening: 1, errors: ["bind failed"] },
      { name: "lo", enabled: true, addresses: ["127.0.0.1"], listening: 1, errors: [] },
    ]);
  });

  it.each([
    ["all listening", true, 2, [], "受信中", false],
    ["some listening", true, 1, [], "受信中（1/2）", false],
    ["none listening after a failure", true, 0, ["x"], "待ち受け失敗", true],
    ["none listening yet", true, 0, [], "開始中", true],
    ["switched off", false, 0, [], "停止中", false],
  ])("%s", (_, enabled, listening, errors, text, warning) => {
    const group = { name: "eth0", enabled, addresses: ["a", "b"], listening, errors };
    expect(interfaceState(group)).toEqual({ text, warning });
  });
});

describe("settings window", () => {
  it("copies the settings once at mount and sends the whole form when saving the port", async () => {
    const { model, host } = setup({ save_settings: () => null });
    expect(model.loaded.value).toBe(false);
    model.mount();
    await settle();
    expect(model.loaded.value).toBe(true);
    expect(model.nameInput.value).toBe("旧名");
    expect(host.named("snapshot").length).toBe(2);
    model.setPort("24300");
    await model.savePort();
    expect(host.named("save_settings")[0].args).toEqual({
      settings: { displayName: "旧名", presence: "away", address: "", port: 24300, disabledInterfaces: ["eth1"] },
    });
    expect(model.noticeText.value).toBe("ポートを保存しました");
    model.setPort("");
    expect(model.settingsForm.value.port).toBeNull();
  });

  it("stays unloaded when the first snapshot fails", async () => {
    const { model } = setup({
      snapshot: () => {
        throw new HostError("状態を読めません");
      },
    });
    model.mount();
    await settle();
    expect(model.loaded.value).toBe(false);
    expect(model.errorText.value).toBe("状態を読めません");
  });

  it("shows the trimmed name the backend saved, and keeps the typed one on a refusal", async () => {
    const { model } = setup({
      set_display_name: (args) => {
        const name = String(args.displayName).trim();
        if (name.length > 5) throw new HostError("名前は空白以外の文字を含む256バイト以内で入力してください");
        return { ...snapshotOf([]).settings, displayName: name };
      },
    });
    model.mount();
    await settle();
    model.nameInput.value = "  新名  ";
    await model.saveDisplayName();
    expect(model.nameInput.value).toBe("新名");
    expect(model.settingsForm.value.displayName).toBe("新名");
    expect(model.noticeText.value).toBe("名前を変更しました");

    model.nameInput.value = "とても長い名前";
    await model.saveDisplayName();
    expect(model.nameInput.value).toBe("とても長い名前");
    expect(model.noticeText.value).toBe("");
    expect(model.errorText.value).toBe("名前は空白以外の文字を含む256バイト以内で入力してください");
  });

  it("asks before deleting a history and names the device afterwards", async () => {
    const { model, host } = setup({ delete_history: () => null });
    model.mount();
    await settle();
    model.historyPeerId.value = "gone";
    model.askDeleteHistory();
    expect(model.pendingDelete.value).toBeNull();

    model.historyPeerId.value = "b";
    model.askDeleteHistory();
    expect(model.pendingDelete.value).toEqual({ id: "b", name: "端末B" });
    await model.confirmDeleteHistory();
    expect(model.pendingDelete.value).toBeNull();
    expect(host.named("delete_history")[0].args).toEqual({ peerId: "b" });
    expect(model.noticeText.value).toBe("「端末B」との履歴を削除しました");
    expect(model.historyPeerId.value).toBe("");
  });

  it("polls unless an action runs, and closes through the host only when idle", async () => {
    const toggling = deferred<unknown>();
    const { model, host, clock } = setup({ set_interface_enabled: () => toggling.promise });
    model.mount();
    await settle();
    const polls = host.named("snapshot").length;
    const toggle = model.toggleInterface({ name: "eth0", enabled: true, addresses: [], listening: 0, errors: [] });
    await settle();
    clock.tick(2000);
    await model.closeSettingsWindow();
    expect(host.named("snapshot").length).toBe(polls);
    expect(host.named("host:window_close")).toEqual([]);
    toggling.resolve(null);
    await toggle;
    expect(host.named("set_interface_enabled")[0].args).toEqual({ name: "eth0", enabled: false });
    clock.tick(2000);
    await model.closeSettingsWindow();
    expect(host.named("host:window_close").length).toBe(1);
  });

  it("in preview calls nothing and is loaded on the placeholder", async () => {
    const { model, host, clock, closed } = setup({}, { inHost: false });
    model.mount();
    clock.tick(2000);
    await settle();
    await model.closeSettingsWindow();
    expect(host.calls).toEqual([]);
    expect(model.loaded.value).toBe(true);
    expect(model.settingsForm.value.port).toBe(24250);
    expect(model.nameInput.value).toBe("");
    expect(closed()).toBe(1);
  });
});

