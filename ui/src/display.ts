// Labels and display functions shared by the views. Times are the backend's Unix seconds.
import type { Peer, Presence, Snapshot } from "./types";

export const PRODUCT_NAME = "Tamsu LAN Messenger";
export const ONLINE_WINDOW = 90;

export const PRESENCE_LABELS: ReadonlyArray<readonly [Presence, string]> = [
  ["online", "オンライン"],
  ["away", "離席中"],
  ["busy", "取り込み中"],
];
export const OFFLINE_LABEL = "接続未確認";

/** Message and transfer statuses; a status missing here is shown as it stands. */
export const statusLabels: Readonly<Record<string, string>> = {
  pending: "送信待ち",
  sending: "送信中",
  delivered: "送信済み",
  unconfirmed: "結果未確認",
  failed: "失敗",
  preparing: "準備中",
  offered: "受信承認待ち",
  accepted: "受信準備完了",
  transferring: "転送中",
  completed: "完了",
  canceled: "中止",
  rejected: "拒否",
  expired: "期限切れ",
  interrupted: "中断",
};

export function statusLabel(status: string): string {
  return Object.prototype.hasOwnProperty.call(statusLabels, status) ? statusLabels[status] : status;
}

export function isSelf(snapshot: Snapshot | null, peer: Peer): boolean {
  return snapshot !== null && peer.deviceId === snapshot.identity.deviceId;
}

export function isOnline(snapshot: Snapshot | null, peer: Peer): boolean {
  const now = snapshot?.now ?? 0;
  return peer.lastSeen !== 0 && now - peer.lastSeen < ONLINE_WINDOW;
}

export type ShownPresence = Presence | "offline";

export function presenceOf(snapshot: Snapshot | null, peer: Peer): ShownPresence {
  if (isSelf(snapshot, peer) || isOnline(snapshot, peer)) return peer.presence ?? "online";
  return "offline";
}

export function presenceValueLabel(presence: Presence | undefined): string {
  const entry = PRESENCE_LABELS.find(([value]) => value === (presence ?? "online"));
  return entry ? entry[1] : (presence ?? "");
}

export function presenceLabel(snapshot: Snapshot | null, peer: Peer): string {
  if (presenceOf(snapshot, peer) === "offline") return OFFLINE_LABEL;
  return presenceValueLabel(peer.presence);
}

export function latencyText(snapshot: Snapshot | null, peer: Peer): string {
  if (isSelf(snapshot, peer)) return "—";
  if (snapshot?.running === true && isOnline(snapshot, peer) && typeof peer.latencyMs === "number") {
    return `${peer.latencyMs.toFixed(1)} ms`;
  }
  return "—";
}

export function avatarLetter(name: string): string {
  return name.length > 0 ? name[0] : "";
}

// toFixed picks the larger of two equally near values: halves round up.
export function formatSize(count: string | number): string {
  const n = Number(count);
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1073741824) return `${(n / 1048576).toFixed(1)} MB`;
  return `${(n / 1073741824).toFixed(2)} GB`;
}

export function formatTime(seconds: number): string {
  return new Date(seconds * 1000).toLocaleTimeString("ja-JP", {
    hour: "2-digit",
    minute: "2-digit",
    hour12: false,
  });
}

// Unicode White_Space, the ideographic space included.
const BLANK = /^[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]*$/;

export function isBlank(text: string): boolean {
  return BLANK.test(text);
}

/** "Tamsu LAN Messenger", preceded by "(n) " while n messages are unread. */
export function mainTitle(totalUnread: number): string {
  return totalUnread > 0 ? `(${totalUnread}) ${PRODUCT_NAME}` : PRODUCT_NAME;
}
