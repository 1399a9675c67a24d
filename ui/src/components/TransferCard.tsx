import { formatSize, statusLabel } from "../display";
import type { MainModel } from "../main-state";
import { cardButtons } from "../transfer-actions";
import type { Transfer } from "../types";
import { Icon } from "./Icon";
import { memo } from "./memo";

function CardButtons({ m, transfer }: { m: MainModel; transfer: Transfer }) {
  const busy = m.busy.value;
  switch (cardButtons(transfer)) {
    case "decide": {
      const speedActive = m.speedActive.value;
      return (
        <>
          <button
            type="button"
            class="primary"
            disabled={busy || speedActive}
            title={speedActive ? "速度チェックが終了してから受信できます" : undefined}
            onClick={() => void m.acceptWithFolder(transfer)}
          >
            <Icon name="download" size={14} />
            受信
          </button>
          <button type="button" class="secondary" disabled={busy} onClick={() => void m.rejectTransfer(transfer)}>
            拒否
          </button>
        </>
      );
    }
    case "cancel":
      return (
        <button type="button" class="secondary" disabled={busy} onClick={() => void m.cancelTransfer(transfer)}>
          中止
        </button>
      );
    case "remove":
      return (
        <button
          type="button"
          class="secondary"
          title="転送履歴を削除（保存済みファイルは残ります）"
          disabled={busy}
          onClick={() => void m.removeTransfer(transfer)}
        >
          削除
        </button>
      );
  }
}

/** One transfer, drawn again when its record changes; its buttons follow the busy state themselves. */
export const TransferCard = memo(({ m, transfer }: { m: MainModel; transfer: Transfer }) => {
  const bytes = Number(transfer.bytes);
  const total = Number(transfer.total);
  return (
    <article class="transfer-card">
      <div class="file-icon">
        <Icon name="file" size={21} />
      </div>
      <div class="file-info">
        <strong>{transfer.files.map((file) => file.name).join("、")}</strong>
        <span>
          {transfer.outgoing ? "送信" : "受信"} · {formatSize(total)} · {statusLabel(transfer.status)}
        </span>
        {transfer.status === "transferring" && (
          <>
            <progress value={bytes} max={Math.max(total, 1)} />
            <small>
              {formatSize(bytes)} / {formatSize(total)}
            </small>
          </>
        )}
        {transfer.error && <small class="warning">{transfer.error}</small>}
        {transfer.saved.map((path, i) => (
          <small key={i} class="saved-path">
            保存先: {path}
          </small>
        ))}
      </div>
      <div class="file-actions">
        <CardButtons m={m} transfer={transfer} />
      </div>
    </article>
  );
});
