import { isBlank } from "../display";
import type { MainModel } from "../main-state";
import { Icon } from "./Icon";

export function AddPeerDialog({ m }: { m: MainModel }) {
  const port = m.addPeerPort.value;
  return (
    <div class="modal-backdrop">
      <div class="modal" role="dialog" aria-modal="true" aria-labelledby="add-peer-title" tabIndex={-1}>
        <div class="modal-heading">
          <div class="modal-symbol">
            <Icon name="network" size={25} />
          </div>
          <button type="button" aria-label="閉じる" onClick={() => (m.addPeerOpen.value = false)}>
            <Icon name="close" size={19} />
          </button>
        </div>
        <h2 id="add-peer-title">IPで端末を追加</h2>
        <div class="endpoint">
          <label>
            相手のIPv4アドレス
            <input
              type="text"
              placeholder="192.168.1.10"
              value={m.addPeerHost.value}
              onInput={(e) => (m.addPeerHost.value = e.currentTarget.value)}
            />
          </label>
          <label>
            ポート
            <input
              type="number"
              min={1}
              max={65535}
              value={port === null ? "" : String(port)}
              onInput={(e) => {
                const text = e.currentTarget.value;
                m.addPeerPort.value = text === "" ? null : Number(text);
              }}
            />
          </label>
        </div>
        <button
          type="button"
          class="primary full-width"
          disabled={m.busy.value || m.previewMode || isBlank(m.addPeerHost.value)}
          onClick={() => void m.addPeer()}
        >
          <Icon name="arrowUpRight" size={16} />
          接続する
        </button>
      </div>
    </div>
  );
}
