import type { MainModel } from "../main-state";
import { lastSegment } from "../transfer-actions";
import { Icon } from "./Icon";

export function AttachmentBox({ m }: { m: MainModel }) {
  const paths = m.stagedPaths.value;
  const speedActive = m.speedActive.value;
  return (
    <div class="attachments">
      <div>
        <Icon name="paperclip" size={14} />
        {paths.length}件のファイル
        <button type="button" class="text-button" onClick={() => m.discardStaged()}>
          取り消す
        </button>
      </div>
      {paths.map((path, i) => (
        <small key={i}>{lastSegment(path)}</small>
      ))}
      <button
        type="button"
        class="primary"
        disabled={m.busy.value || speedActive}
        title={speedActive ? "速度チェックが終了してから送信できます" : undefined}
        onClick={() => void m.offerStagedFiles()}
      >
        ファイルを送信
        <Icon name="arrowUpRight" size={14} />
      </button>
    </div>
  );
}
