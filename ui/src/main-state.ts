// State and behaviour of the main window, free of any DOM: the views draw these signals
// and call these functions.
import { batch, computed, effect, signal } from "@preact/signals";
import type { HostClient } from "./bridge";
import { failureText } from "./bridge";
import { isBlank, isSelf, latencyText, mainTitle, presenceLabel, presenceOf, type ShownPresence } from "./display";
import { keepUnchanged, mergeSnapshot } from "./keep-unchanged";
import { makeRunCommand, nextFrame, type Timers } from "./run-command";
import { createSpeedModel } from "./speed-state";
import { createTransferActions, isActiveTransfer } from "./transfer-actions";
import type { ChatMessage, Peer, Presence, Snapshot, Transfer } from "./types";

export const REFRESH_INTERVAL = 2000;
export const MESSAGE_PAGE_SIZE = 50;
export const AUTO_SCROLL_THRESHOLD = 100;
export const DEFAULT_PORT = 24250;
/** The key code of every key-down that an input method processes. */
export const IME_KEY_CODE = 229;

export type MainPage = "chat" | "transfers";

/** One row of the peer list, as drawn. */
export interface PeerRowView {
  peer: Peer;
  self: boolean;
  selected: boolean;
  presence: ShownPresence;
  label: string;
  latency: string;
}

const NO_PEERS: Peer[] = [];
const NO_TRANSFERS: Transfer[] = [];

export interface ScrollBox {
  scrollHeight: number;
  scrollTop: number;
  clientHeight: number;
}

export interface MainEnv {
  client: HostClient;
  timers: Timers;
  /** The page's document has the input focus. */
  hasFocus(): boolean;
  /** Resolves once the view has been redrawn. */
  afterRender(): Promise<void>;
  /** The browser's window-open call, used outside the host. */
  openWindow(url: string, name: string, features: string): void;
  setTitle(title: string): void;
}

export type MainModel = ReturnType<typeof createMainModel>;

export function createMainModel(env: MainEnv) {
  const { client } = env;
  const previewMode = !client.inHost;

  const snapshot = signal<Snapshot | null>(null);
  const selectedPeerId = signal("");
  const view = signal<MainPage>("chat");
  const search = signal("");
  const drafts = signal<Record<string, string>>({});
  const messages = signal<ChatMessage[]>([]);
  const olderLoaded = signal(false);
  const stagedPaths = signal<string[]>([]);
  const errorText = signal("");
  const noticeText = signal("");
  const busy = signal(false);
  const refreshing = signal(false);
  const addPeerOpen = signal(false);
  const addPeerHost = signal("");
  const addPeerPort = signal<number | null>(DEFAULT_PORT);
  const presenceSelection = signal<Presence>("online");
  let historyElement: (ScrollBox & { scrollTop: number }) | null = null;
  let composing = false;

  // The lists keep their identity while their records do (mergeSnapshot), so what is derived
  // from them is not worked out again at a poll that changed none of them.
  const peers = computed(() => snapshot.value?.peers ?? NO_PEERS);
  const allTransfers = computed(() => snapshot.value?.transfers ?? NO_TRANSFERS);
  const selectedPeer = computed(() => peers.value.find((p) => p.deviceId === selectedPeerId.value) ?? null);
  const selectedIsSelf = computed(() => selectedPeer.value !== null && isSelf(snapshot.value, selectedPeer.value));
  const filteredPeers = computed(() => {
    const needle = search.value.toLowerCase();
    return peers.value.filter((p) => `${p.displayName} ${p.host}`.toLowerCase().includes(needle));
  });
  // Worked out again at every snapshot, as time alone takes a peer offline; a row whose drawing
  // did not change stays the same object, and the list the same array when none did.
  let shownRows: PeerRowView[] = [];
  const peerRows = computed(() => {
    const snap = snapshot.value;
    const chat = view.value === "chat";
    const rows = filteredPeers.value.map((peer) => ({
      peer,
      self: isSelf(snap, peer),
      selected: chat && peer.deviceId === selectedPeerId.value,
      presence: presenceOf(snap, peer),
      label: presenceLabel(snap, peer),
      latency: latencyText(snap, peer),
    }));
    shownRows = keepUnchanged(shownRows, rows, (row) => row.peer.deviceId);
    return shownRows;
  });
  const trayTransfers = computed(() => {
    const all = allTransfers.value;
    return view.value === "transfers" ? all : all.filter((t) => t.peerId === selectedPeerId.value);
  });
  const activeTransferCount = computed(() => allTransfers.value.filter(isActiveTransfer).length);
  const totalUnread = computed(() => peers.value.reduce((sum, p) => sum + p.unread, 0));
  const snapshotPresence = computed<Presence>(() => snapshot.value?.settings.presence ?? "online");
  const listeningText = computed(() => {
    const snap = snapshot.value;
    if (!snap || snap.running !== true) return "受信停止中";
    const names = new Set(snap.interfaces.filter((i) => i.listening).map((i) => i.name));
    return `${names.size} インターフェースで受信中`;
  });

  function storeSnapshot(next: Snapshot) {
    const before = snapshotPresence.value;
    snapshot.value = mergeSnapshot(snapshot.value, next);
    if (snapshotPresence.value !== before) presenceSelection.value = snapshotPresence.value;
  }

  function scrollToEnd() {
    if (historyElement) historyElement.scrollTop = historyElement.scrollHeight;
  }

  function nearBottom(): boolean {
    const el = historyElement;
    return !el || el.scrollHeight - el.scrollTop - el.clientHeight < AUTO_SCROLL_THRESHOLD;
  }

  async function refresh(): Promise<void> {
    if (previewMode || refreshing.value) return;
    refreshing.value = true;
    try {
      storeSnapshot(await client.command<Snapshot>("snapshot"));
      const snap = snapshot.value!;
      if (selectedPeerId.value === "" && snap.peers.length > 0) selectedPeerId.value = snap.peers[0].deviceId;
      if (selectedPeerId.value !== "" && view.value === "chat") {
        const peerId = selectedPeerId.value;
        const fresh = await client.command<ChatMessage[]>("list_messages", { peerId });
        if (selectedPeerId.value === peerId) {
          const wasNearBottom = nearBottom();
          const shown = messages.value;
          const endChanged = shown.at(-1)?.seq !== fresh.at(-1)?.seq;
          const first = fresh.length > 0 ? fresh[0].seq : 0;
          const merged = olderLoaded.value ? [...shown.filter((m) => m.seq < first), ...fresh] : fresh;
          messages.value = keepUnchanged(shown, merged, (m) => m.seq);
          if (wasNearBottom && endChanged) {
            await env.afterRender();
            scrollToEnd();
          }
          if (env.hasFocus()) await client.command("mark_read", { peerId });
        }
      }
    } catch (failure) {
      errorText.value = failureText(failure);
    } finally {
      refreshing.value = false;
    }
  }

  const runCommand = makeRunCommand({ busy, errorText, noticeText }, { clearNotice: false, refresh });
  const transfers = createTransferActions({ client, runCommand, stagedPaths, selectedPeerId, selectedPeer, selectedIsSelf, view });

  // The speed check: its own poll, dialog and commands.
  const speed = createSpeedModel({ client, timers: env.timers, previewMode, snapshot, errorText, runCommand });

  function openChat(deviceId: string) {
    batch(() => {
      selectedPeerId.value = deviceId;
      view.value = "chat";
      messages.value = [];
      stagedPaths.value = [];
      olderLoaded.value = false;
    });
  }

  async function selectPeer(peer: Peer): Promise<void> {
    openChat(peer.deviceId);
    await refresh();
    await env.afterRender();
    scrollToEnd();
  }

  function loadOlder(): Promise<void> {
    return runCommand(async () => {
      if (messages.value.length === 0) return;
      const peerId = selectedPeerId.value;
      const older = await client.command<ChatMessage[]>("list_messages", { peerId, before: messages.value[0].seq });
      if (selectedPeerId.value !== peerId) return;
      batch(() => {
        olderLoaded.value = true;
        messages.value = [...older, ...messages.value];
        if (older.length === 0) noticeText.value = "これより前の履歴はありません";
      });
    });
  }

  function draftOf(peerId: string): string {
    return drafts.value[peerId] ?? "";
  }

  function setDraft(peerId: string, text: string) {
    drafts.value = { ...drafts.value, [peerId]: text };
  }

  async function sendDraft(): Promise<void> {
    const peerId = selectedPeerId.value;
    const text = draftOf(peerId);
    if (selectedPeer.value === null || isBlank(text)) return;
    await runCommand(async () => {
      await client.command("send_message", { peerId, text });
      setDraft(peerId, "");
    });
    await env.afterRender();
    scrollToEnd();
  }

  /**
   * Key-down in the composer; answers true when the key was taken (its default must be cancelled).
   * A key of an input-method composition never sends: the event's own flag, a composition begun
   * and not ended, or the key code 229, which WebKit engines give the Enter confirming a composition
   * even after they have fired compositionend.
   */
  function composerKeyDown(event: { key: string; shiftKey: boolean; isComposing: boolean; keyCode: number }): boolean {
    const imeKey = event.isComposing || composing || event.keyCode === IME_KEY_CODE;
    if (event.key !== "Enter" || event.shiftKey || imeKey) return false;
    void sendDraft();
    return true;
  }

  function retryMessage(message: ChatMessage): Promise<void> {
    const peerId = selectedPeerId.value;
    return runCommand(() => client.command("retry_message", { peerId, messageId: message.messageId }));
  }

  async function changePresence(value: Presence): Promise<void> {
    presenceSelection.value = value;
    await runCommand(() => client.command("set_presence", { presence: value }));
    presenceSelection.value = snapshotPresence.value;
  }

  function rescanPeers(): Promise<void> {
    return runCommand(() => client.command("refresh_peers"));
  }

  function openSettings(): Promise<void> {
    if (previewMode) {
      env.openWindow("?view=settings", "tamsu-settings", "width=680,height=760");
      return Promise.resolve();
    }
    return runCommand(() => client.command("open_settings"));
  }

  function toggleTransfers() {
    view.value = view.value === "transfers" ? "chat" : "transfers";
  }

  function openAddPeer() {
    batch(() => {
      addPeerHost.value = "";
      addPeerPort.value = snapshot.value?.settings.port ?? DEFAULT_PORT;
      addPeerOpen.value = true;
    });
  }

  function addPeer(): Promise<void> {
    return runCommand(async () => {
      const peer = await client.command<Peer>("add_peer", { host: addPeerHost.value, port: addPeerPort.value });
      batch(() => {
        openChat(peer.deviceId);
        addPeerOpen.value = false;
      });
    });
  }

  /** Starts the polls; answers the function that stops them. */
  function mount(): () => void {
    const stopTitle = effect(() => env.setTitle(mainTitle(totalUnread.value)));
    let mounted = true;
    let stopDrops: (() => void) | null = null;
    void refresh().then(() => {
      if (mounted && !previewMode) {
        stopDrops = client.listen((event, payload) => {
          if (event === "drag-drop") transfers.stageDroppedFiles(payload);
        });
      }
    });
    const stopSpeedPoll = speed.mount();
    const timer = env.timers.setInterval(() => void refresh(), REFRESH_INTERVAL);
    return () => {
      mounted = false;
      stopSpeedPoll();
      stopDrops?.();
      env.timers.clearInterval(timer);
      stopTitle();
    };
  }

  return {
    previewMode,
    snapshot,
    selectedPeerId,
    view,
    search,
    drafts,
    messages,
    olderLoaded,
    stagedPaths,
    errorText,
    noticeText,
    busy,
    refreshing,
    addPeerOpen,
    addPeerHost,
    addPeerPort,
    presenceSelection,
    selectedPeer,
    selectedIsSelf,
    filteredPeers,
    peerRows,
    trayTransfers,
    activeTransferCount,
    speed,
    speedSession: speed.speedSession,
    speedActive: speed.speedActive,
    totalUnread,
    listeningText,
    bindHistory(element: (ScrollBox & { scrollTop: number }) | null) {
      historyElement = element;
    },
    setComposing(value: boolean) {
      composing = value;
    },
    draftOf,
    setDraft,
    refresh,
    runCommand,
    selectPeer,
    loadOlder,
    sendDraft,
    composerKeyDown,
    retryMessage,
    changePresence,
    rescanPeers,
    openSettings,
    toggleTransfers,
    openAddPeer,
    addPeer,
    ...transfers,
    mount,
  };
}
