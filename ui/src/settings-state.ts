// State and behaviour of the settings window, free of any DOM.
import { batch, signal } from "@preact/signals";
import type { HostClient } from "./bridge";
import { failureText } from "./bridge";
import { DEFAULT_PORT, REFRESH_INTERVAL } from "./main-state";
import { makeRunCommand, type Timers } from "./run-command";
import type { InterfaceStatus, Settings, Snapshot } from "./types";

export const APP_VERSION = "v1.3.0\r\n";
export const SETTINGS_TITLE = "アプリ設定 — Tamsu LAN Messenger";

export interface InterfaceGroup {
  name: string;
  enabled: boolean;
  addresses: string[];
  listening: number;
  errors: string[];
}

/** One record per interface name, in the order the names first occur. */
export function groupInterfaces(rows: InterfaceStatus[]): InterfaceGroup[] {
  const groups = new Map<string, InterfaceGroup>();
  for (const row of rows) {
    let group = groups.get(row.name);
    if (!group) {
      group = { name: row.name, enabled: row.enabled, addresses: [], listening: 0, errors: [] };
      groups.set(row.name, group);
    }
    group.addresses.push(row.address);
    if (row.listening) group.listening += 1;
    if (row.error) group.errors.push(row.error);
  }
  return [...groups.values()];
}

export function interfaceState(group: InterfaceGroup): { text: string; warning: boolean } {
  if (!group.enabled) return { text: "停止中", warning: false };
  if (group.listening >= group.addresses.length) return { text: "受信中", warning: false };
  if (group.listening > 0) {
    return { text: `受信中（${group.listening}/${group.addresses.length}）`, warning: false };
  }
  if (group.errors.length > 0) return { text: "待ち受け失敗", warning: true };
  return { text: "開始中", warning: true };
}

export interface SettingsEnv {
  client: HostClient;
  timers: Timers;
  /** The browser's own window close, used outside the host. */
  closeBrowserWindow(): void;
}

export type SettingsModel = ReturnType<typeof createSettingsModel>;

export function createSettingsModel(env: SettingsEnv) {
  const { client } = env;
  const previewMode = !client.inHost;

  const snapshot = signal<Snapshot | null>(null);
  const settingsForm = signal<Settings>({ displayName: "このPC", address: "", port: DEFAULT_PORT, disabledInterfaces: [] });
  const nameInput = signal("");
  const historyPeerId = signal("");
  const pendingDelete = signal<{ id: string; name: string } | null>(null);
  const busy = signal(false);
  const loaded = signal(previewMode);
  const errorText = signal("");
  const noticeText = signal("");
  // Set once the view is gone: no call starts any more and an answer still on its way is dropped.
  let removed = false;

  async function takeSnapshot(): Promise<Snapshot | null> {
    const next = await client.command<Snapshot>("snapshot");
    if (removed) return null;
    snapshot.value = next;
    return next;
  }

  const runCommand = makeRunCommand(
    { busy, errorText, noticeText },
    {
      clearNotice: true,
      refresh: async () => {
        if (!previewMode && !removed) await takeSnapshot();
      },
    },
  );

  async function poll() {
    if (previewMode || busy.value || removed) return;
    try {
      await takeSnapshot();
    } catch (failure) {
      if (!removed) errorText.value = failureText(failure);
    }
  }

  function setPort(text: string) {
    settingsForm.value = { ...settingsForm.value, port: text === "" ? null : Number(text) };
  }

  function saveDisplayName(): Promise<void> {
    return runCommand(async () => {
      const saved = await client.command<Settings>("set_display_name", { displayName: nameInput.value });
      batch(() => {
        nameInput.value = saved.displayName;
        settingsForm.value = { ...settingsForm.value, displayName: saved.displayName };
        noticeText.value = "名前を変更しました";
      });
    });
  }

  function savePort(): Promise<void> {
    return runCommand(async () => {
      await client.command("save_settings", { settings: settingsForm.value });
      noticeText.value = "ポートを保存しました";
    });
  }

  function toggleInterface(group: InterfaceGroup): Promise<void> {
    return runCommand(() => client.command("set_interface_enabled", { name: group.name, enabled: !group.enabled }));
  }

  function askDeleteHistory() {
    const peer = snapshot.value?.peers.find((p) => p.deviceId === historyPeerId.value);
    if (peer) pendingDelete.value = { id: peer.deviceId, name: peer.displayName };
  }

  function cancelDeleteHistory() {
    pendingDelete.value = null;
  }

  function confirmDeleteHistory(): Promise<void> {
    const target = pendingDelete.value;
    if (target === null || busy.value) return Promise.resolve();
    pendingDelete.value = null;
    return runCommand(async () => {
      await client.command("delete_history", { peerId: target.id });
      batch(() => {
        noticeText.value = `「${target.name}」との履歴を削除しました`;
        historyPeerId.value = "";
      });
    });
  }

  function closeSettingsWindow(): Promise<void> {
    if (previewMode) {
      env.closeBrowserWindow();
      return Promise.resolve();
    }
    return runCommand(() => client.host("window_close"));
  }

  function mount(): () => void {
    const timer = env.timers.setInterval(() => void poll(), REFRESH_INTERVAL);
    void runCommand(async () => {
      if (!previewMode) {
        const first = await takeSnapshot();
        if (first === null) return;
        batch(() => {
          settingsForm.value = { ...first.settings, disabledInterfaces: [...first.settings.disabledInterfaces] };
          nameInput.value = first.settings.displayName;
        });
      }
      loaded.value = true;
    });
    return () => {
      removed = true;
      env.timers.clearInterval(timer);
    };
  }

  return {
    previewMode,
    snapshot,
    settingsForm,
    nameInput,
    historyPeerId,
    pendingDelete,
    busy,
    loaded,
    errorText,
    noticeText,
    setPort,
    runCommand,
    saveDisplayName,
    savePort,
    toggleInterface,
    askDeleteHistory,
    cancelDeleteHistory,
    confirmDeleteHistory,
    closeSettingsWindow,
    poll,
    mount,
  };
}
