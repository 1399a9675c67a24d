import type { MainModel } from "../main-state";
import { Icon } from "./Icon";

export function TransfersView({ m }: { m: MainModel }) {
  return (
    <>
      <header class="topbar">
        <div>
          <h1>ファイル転送</h1>
          <p>送受信の状態と保存結果を確認できます</p>
        </div>
        <button
          type="button"
          class="secondary"
          disabled={m.busy.value || m.previewMode}
          onClick={() => void m.clearFinishedTransfers()}
        >
          完了済みを整理
        </button>
      </header>
      <div class="transfer-page">
        {m.trayTransfers.value.length === 0 && (
          <div class="empty-content">
            <Icon name="inbox" size={42} />
            <h2>転送履歴はありません</h2>
            <p>チャットでファイルを添付すると、ここに表示されます。</p>
          </div>
        )}
      </div>
    </>
  );
}
