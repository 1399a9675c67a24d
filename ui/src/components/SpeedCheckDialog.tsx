import { batch } from "@preact/signals";
import { useLayoutEffect, useMemo, useRef } from "preact/hooks";
import {
  awaitsDecision,
  checkTimeText,
  formatFigure,
  isActiveSpeedCheck,
  phaseText,
  RECEIVE_TITLE,
  receiveMetric,
  SEND_TITLE,
  sendMetric,
  statusLine,
} from "../speed-display";
import { clipboardWrite, createSpeedDialogState } from "../speed-state";
import type { Peer, SpeedCheck } from "../types";
import { Icon } from "./Icon";
import { SpeedMetricCard } from "./SpeedMetricCard";

export interface SpeedCheckDialogProps {
  peer: Peer;
  /** The backend's check when it concerns this dialog's device, else null. */
  session: SpeedCheck | null;
  /** Some check, with any device, is under way. */
  occupied: boolean;
  busy: boolean;
  commandError: string;
  oncommand(cmd: string, args: Record<string, unknown>): void;
  onclose(): void;
}

/** The native modal dialog of one device's speed check. */
export function SpeedCheckDialog(props: SpeedCheckDialogProps) {
  const { peer, session, occupied, busy, commandError, oncommand } = props;
  const local = useMemo(() => createSpeedDialogState(clipboardWrite), []);
  const element = useRef<HTMLDialogElement>(null);
  const latest = useRef(props);
  latest.current = props;

  // The element's close event (× button, "閉じる", the platform's Escape) is listened to directly:
  // engines differ on whether a dialog carries an onclose property.
  useLayoutEffect(() => {
    const dialog = element.current!;
    const closed = () => latest.current.onclose();
    dialog.addEventListener("close", closed);
    dialog.showModal();
    return () => dialog.removeEventListener("close", closed);
  }, []);

  const close = () => element.current?.close();
  const active = isActiveSpeedCheck(session);
  const decide = (decision: string) => oncommand("decide_speed_check", { checkId: session!.checkId, decision });
  const phase = session ? phaseText(session) : "";
  const error = session?.error ?? "";

  return (
    <dialog ref={element} class="speed-dialog" aria-labelledby="speed-title">
      <div class="speed-heading">
        <h2 id="speed-title">
          <Icon name="gauge" size={20} />
          速度チェック
        </h2>
        <button type="button" aria-label="速度チェックを閉じる" onClick={close}>
          <Icon name="close" size={18} />
        </button>
      </div>
      <div class="speed-body">
        <div class="speed-peer">
          {peer.displayName} <span>{`${peer.host}:${peer.port}`}</span>
        </div>
        {session && (
          <>
            <div class="speed-status" role="status">
              {statusLine(session)}
            </div>
            {phase !== "" && <p class="speed-help">{phase}</p>}
            <div class="speed-metrics">
              <SpeedMetricCard title={SEND_TITLE} metric={sendMetric(session)} />
              <SpeedMetricCard title={RECEIVE_TITLE} metric={receiveMetric(session)} />
            </div>
            <div class="speed-latency">
              応答時間 <strong>{formatFigure(session.latencyMs)} ms</strong>
              <span>アプリ通信の往復時間・10回の中央値</span>
            </div>
            {session.localAddress !== "" && (
              <p class="speed-help speed-endpoints">
                {session.localAddress} → {session.remoteAddress}
              </p>
            )}
            <p class="speed-help">{checkTimeText(session)}</p>
            {error !== "" && (
              <p class="speed-error" role="alert">
                {error}
              </p>
            )}
            {!active && session.status !== "completed" && (
              <p class="speed-help">完了した方向の結果は残ります。測定途中の数値は参考値です。</p>
            )}
          </>
        )}
        <p class="speed-help">
          双方向を順に5秒ずつ測定します（所要約15〜20秒）。測定中はネットワークに負荷がかかり、高速なLANでは合計数GBの通信が発生する場合があります。
        </p>
        <p class="speed-help">
          データは保存しません。ファイル転送速度はディスク性能などにより異なります。現在の速度は約250ミリ秒ごとに更新します。
        </p>
        {occupied && !active && <p class="speed-error">別の相手との速度チェックが進行中です。</p>}
        {local.copyError.value !== "" && (
          <p class="speed-error" role="alert">
            {local.copyError.value}
          </p>
        )}
        {commandError !== "" && (
          <p class="speed-error" role="alert">
            {commandError}
          </p>
        )}
      </div>
      <div class="speed-actions">
        {awaitsDecision(session) ? (
          <>
            <button type="button" class="primary" disabled={busy} onClick={() => decide("accepted")}>
              開始
            </button>
            <button type="button" class="secondary" disabled={busy} onClick={() => decide("rejected")}>
              拒否
            </button>
          </>
        ) : active ? (
          <button type="button" class="secondary" disabled={busy} onClick={() => decide("canceled")}>
            測定を中止
          </button>
        ) : (
          <button
            type="button"
            class="primary"
            disabled={busy || occupied}
            onClick={() => {
              batch(() => {
                local.copied.value = false;
                local.copyError.value = "";
              });
              oncommand("start_speed_check", { peerId: peer.deviceId });
            }}
          >
            {session ? "再測定を依頼" : "測定を依頼"}
          </button>
        )}
        {session && !active && (
          <button type="button" class="secondary" onClick={() => void local.copyResult(peer.displayName, session)}>
            <Icon name="copy" size={16} />
            {local.copied.value ? "コピーしました" : "結果をコピー"}
          </button>
        )}
        <button type="button" class="secondary" onClick={close}>
          閉じる
        </button>
      </div>
    </dialog>
  );
}
