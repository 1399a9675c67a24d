// Texts of the speed-check dialog, read from the backend's record. Directions are named from this
// device's side: `upload` always runs from the requester to the responder.
import type { Metric, SpeedCheck } from "./types";

export const ACTIVE_SPEED_STATUSES = ["offered", "accepted", "running"];

export const speedStatusLabels: Readonly<Record<string, string>> = {
  offered: "相手の承認待ち",
  accepted: "接続準備中",
  running: "測定中",
  completed: "測定完了",
  canceled: "中止",
  rejected: "拒否されました",
  expired: "期限切れ",
  failed: "測定失敗",
};

export const SEND_TITLE = "この端末 → 相手";
export const RECEIVE_TITLE = "相手 → この端末";
export const AWAITING_DECISION_TEXT = "相手から測定の依頼が届いています";

export function speedStatusLabel(status: string): string {
  return Object.prototype.hasOwnProperty.call(speedStatusLabels, status) ? speedStatusLabels[status] : status;
}

/** One decimal, or "—" when there is no figure. */
export function formatFigure(value: number | null | undefined): string {
  return typeof value === "number" ? value.toFixed(1) : "—";
}

export function isActiveSpeedCheck(check: SpeedCheck | null): boolean {
  return check !== null && ACTIVE_SPEED_STATUSES.includes(check.status);
}

/** An incoming request that this device's user has not decided on yet. */
export function awaitsDecision(check: SpeedCheck | null): boolean {
  return check !== null && !check.outgoing && check.status === "offered";
}

/** The figures of the direction from this device to the other. */
export function sendMetric(check: SpeedCheck): Metric | null {
  return check.outgoing ? check.upload : check.download;
}

/** The figures of the direction from the other device to this one. */
export function receiveMetric(check: SpeedCheck): Metric | null {
  return check.outgoing ? check.download : check.upload;
}

export function statusLine(check: SpeedCheck): string {
  return awaitsDecision(check) ? AWAITING_DECISION_TEXT : speedStatusLabel(check.status);
}

/** What the running measurement does now; empty unless the check runs. */
export function phaseText(check: SpeedCheck): string {
  if (check.status !== "running") return "";
  if (check.phase === "latency") return "応答時間を測定しています";
  const direction = check.phase.startsWith("upload") === check.outgoing ? SEND_TITLE : RECEIVE_TITLE;
  const stage = check.phase.endsWith("Warmup") ? "準備通信中（1秒）" : "測定中（5秒）";
  return `${direction}：${stage}`;
}

export function checkTimeText(check: SpeedCheck): string {
  return new Date(check.timestamp * 1000).toLocaleString("ja-JP");
}

/** The summary line of a metric card. */
export function metricSummary(metric: Metric | null): string {
  if (!metric) return "測定待ち";
  const megabytes = (Number(metric.bytes) / 1_000_000).toFixed(1);
  return `${metric.seconds.toFixed(1)} 秒 · ${megabytes} MB · ${metric.complete ? "完了" : "測定途中"}`;
}

function metricLine(label: string, metric: Metric | null): string {
  if (!metric) return `${label}：0 bytes / 0 秒 / 未完了`;
  return `${label}：${metric.bytes} bytes / ${metric.seconds.toFixed(3)} 秒 / ${metric.complete ? "完了" : "未完了"}`;
}

/** The text "結果をコピー" writes to the clipboard. */
export function resultText(peerName: string, check: SpeedCheck): string {
  const send = sendMetric(check);
  const receive = receiveMetric(check);
  const lines = [
    `速度チェック：${peerName}`,
    `${SEND_TITLE}：${formatFigure(send?.averageMbps)} Mbps`,
    `${RECEIVE_TITLE}：${formatFigure(receive?.averageMbps)} Mbps`,
    `応答時間：${formatFigure(check.latencyMs)} ms`,
    `状態：${speedStatusLabel(check.status)}`,
    `測定日時：${checkTimeText(check)}`,
    `接続：${check.localAddress} → ${check.remoteAddress}`,
    metricLine("送信", send),
    metricLine("受信", receive),
  ];
  if (check.error) lines.push(`理由：${check.error}`);
  return lines.join("\n");
}
