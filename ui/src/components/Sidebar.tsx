import { avatarLetter, PRESENCE_LABELS } from "../display";
import type { MainModel, PeerRowView } from "../main-state";
import type { Presence } from "../types";
import { Icon } from "./Icon";
import { memo } from "./memo";

function PeerToolbar({ m }: { m: MainModel }) {
  const running = m.snapshot.value?.running === true;
  return (
    <div class="peer-toolbar">
      <label class="search">
        <Icon name="search" size={15} />
        <input
          type="text"
          placeholder="名前・IPで検索"
          aria-label="端末を絞り込み"
          value={m.search.value}
          onInput={(e) => (m.search.value = e.currentTarget.value)}
        />
      </label>
      <button
        type="button"
        class="peer-tool"
        title="再検索"
        aria-label="再検索"
        disabled={!running || m.busy.value}
        onClick={() => void m.rescanPeers()}
      >
        <Icon name="refresh" size={15} />
      </button>
      <button
        type="button"
        class="peer-tool"
        title="IPで端末を追加"
        aria-label="IPで端末を追加"
        disabled={m.previewMode}
        onClick={() => m.openAddPeer()}
      >
        <Icon name="plus" size={18} />
      </button>
    </div>
  );
}

/** One peer, drawn from its row only, so that a poll that changed nothing of it skips it. */
const PeerRow = memo(({ m, row }: { m: MainModel; row: PeerRowView }) => {
  const { peer, self, label } = row;
  return (
    <button type="button" class={row.selected ? "peer selected" : "peer"} onClick={() => void m.selectPeer(peer)}>
      <span class="avatar">
        {avatarLetter(peer.displayName)}
        <i class="presence-mark" data-presence={row.presence} title={label} aria-label={label} />
      </span>
      <span class="peer-copy">
        <strong>
          {peer.displayName}
          {self && <span class="self-tag">自分</span>}
        </strong>
        <small class="peer-network">
          <span class="peer-address" title={peer.host}>
            {peer.host}
          </span>
          <span
            class="peer-latency"
            aria-label="レスポンスタイム"
            title={self ? "自分の端末" : "応答時間（認証付きping・5秒ごとに確認）"}
          >
            {row.latency}
          </span>
        </small>
      </span>
      {peer.unread > 0 ? (
        <b class="count">{peer.unread}</b>
      ) : peer.trusted ? (
        <Icon name="shieldCheck" size={14} class="muted" />
      ) : null}
    </button>
  );
});

function PeerList({ m }: { m: MainModel }) {
  const rows = m.peerRows.value;
  return (
    <div class="peers">
      {rows.map((row) => (
        <PeerRow key={row.peer.deviceId} m={m} row={row} />
      ))}
      {rows.length === 0 && (
        <div class="empty-side">
          <Icon name="network" size={26} />
          <p>端末がまだありません</p>
          <small>
            同じLANで起動中の
            <br />
            Tamsuを自動で見つけます
          </small>
        </div>
      )}
    </div>
  );
}

function SelfPanel({ m }: { m: MainModel }) {
  const snap = m.snapshot.value;
  const transfers = m.view.value === "transfers";
  const count = m.activeTransferCount.value;
  return (
    <div class="self">
      <span class="dot presence-mark" aria-hidden="true" data-presence={snap?.settings.presence ?? "online"} />
      <div>
        <button
          type="button"
          class="self-name"
          title="自分の名前を変更"
          aria-label="自分の名前を変更"
          onClick={() => void m.openSettings()}
        >
          {snap?.settings.displayName ?? "このPC"}
        </button>
        <select
          class="presence-select"
          aria-label="自分のステータス"
          value={m.presenceSelection.value}
          disabled={m.previewMode || snap === null || m.busy.value}
          onChange={async (e) => {
            const select = e.currentTarget;
            await m.changePresence(select.value as Presence);
            select.value = m.presenceSelection.value;
          }}
        >
          {PRESENCE_LABELS.map(([value, text]) => (
            <option key={value} value={value}>
              {text}
            </option>
          ))}
        </select>
        <small>{m.listeningText.value}</small>
      </div>
      <button
        type="button"
        class={transfers ? "transfer-shortcut chosen" : "transfer-shortcut"}
        aria-label="ファイル転送"
        title={transfers ? "ファイル転送を閉じる" : "ファイル転送"}
        aria-pressed={transfers}
        onClick={() => m.toggleTransfers()}
      >
        <Icon name="inbox" size={18} />
        {count > 0 && <span class="transfer-count">{count}</span>}
      </button>
      <button
        type="button"
        title="アプリ設定を別ウィンドウで開く"
        aria-label="アプリ設定を開く"
        onClick={() => void m.openSettings()}
      >
        <Icon name="gear" size={18} />
      </button>
    </div>
  );
}

export function Sidebar({ m }: { m: MainModel }) {
  return (
    <aside class="sidebar">
      <PeerToolbar m={m} />
      <PeerList m={m} />
      <SelfPanel m={m} />
    </aside>
  );
}
