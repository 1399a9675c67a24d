import { useEffect, useMemo } from "preact/hooks";
import type { HostClient } from "../bridge";
import { isBlank } from "../display";
import { browserTimers } from "../run-command";
import {
  APP_VERSION,
  createSettingsModel,
  groupInterfaces,
  interfaceState,
  SETTINGS_TITLE,
  type InterfaceGroup,
  type SettingsModel,
} from "../settings-state";
import { ErrorBar, NoticeBar, PreviewBanner } from "./Bars";
import { Icon } from "./Icon";

function ProfilePanel({ s }: { s: SettingsModel }) {
  const locked = s.busy.value || !s.loaded.value;
  return (
    <section class="panel">
      <div class="panel-title">
        <Icon name="user" size={18} />
        <h2>プロフィール</h2>
      </div>
      <label>
        表示名
        <input
          type="text"
          maxLength={80}
          placeholder="例：開発用Mac"
          value={s.nameInput.value}
          disabled={locked}
          onInput={(e) => (s.nameInput.value = e.currentTarget.value)}
        />
      </label>
      <button
        type="button"
        class="primary"
        disabled={locked || s.previewMode || isBlank(s.nameInput.value)}
        onClick={() => void s.saveDisplayName()}
      >
        <Icon name="check" size={16} />
        名前を保存
      </button>
    </section>
  );
}

function InterfaceRow({ s, group }: { s: SettingsModel; group: InterfaceGroup }) {
  const state = interfaceState(group);
  const action = group.enabled ? "停止" : "開始";
  return (
    <div class="interface-row">
      <div class="interface-details">
        <strong>{group.name}</strong>
        <span>{group.addresses.join(" / ")}</span>
        <span class={state.warning ? "warning" : undefined}>{state.text}</span>
        {group.errors.map((error, index) => (
          <span key={index} class="warning">
            {error}
          </span>
        ))}
      </div>
      <button
        type="button"
        class="secondary"
        aria-label={`${group.name}の受信を${action}`}
        disabled={s.busy.value || !s.loaded.value || s.previewMode}
        onClick={() => void s.toggleInterface(group)}
      >
        <Icon name="power" size={15} />
        {action}
      </button>
    </div>
  );
}

function NetworkPanel({ s }: { s: SettingsModel }) {
  const snap = s.snapshot.value;
  const groups = groupInterfaces(snap?.interfaces ?? []);
  const port = s.settingsForm.value.port;
  const locked = s.busy.value || !s.loaded.value;
  return (
    <section class="panel">
      <div class="panel-title">
        <Icon name="network" size={18} />
        <h2>ネットワーク</h2>
        <span class="badge">IPv4 / LAN</span>
      </div>
      <div class="interface-list">
        {groups.map((group) => (
          <InterfaceRow key={group.name} s={s} group={group} />
        ))}
        {groups.length === 0 && <p class="hint">現在利用できるIPv4インターフェースがありません。</p>}
      </div>
      {snap?.discoveryError && <p class="hint warning">{snap.discoveryError}</p>}
      <p class="hint">起動時はすべてのインターフェースで受信します。個別の停止設定は次回起動時にも引き継ぎます。</p>
      <label>
        待ち受け・検索ポート
        <input
          type="number"
          min={1}
          max={65535}
          value={port === null ? "" : String(port)}
          disabled={locked}
          onInput={(e) => s.setPort(e.currentTarget.value)}
        />
      </label>
      <p class="hint">自動検索する端末同士は同じポートに設定してください。</p>
      <button type="button" class="primary" disabled={locked || s.previewMode} onClick={() => void s.savePort()}>
        <Icon name="check" size={16} />
        ポートを保存
      </button>
    </section>
  );
}

function HistoryPanel({ s }: { s: SettingsModel }) {
  const snap = s.snapshot.value;
  const locked = s.busy.value || !s.loaded.value || s.previewMode;
  return (
    <section class="panel">
      <div class="panel-title">
        <Icon name="trash" size={18} />
        <h2>会話履歴</h2>
      </div>
      <label>
        削除する相手
        <select
          value={s.historyPeerId.value}
          disabled={locked}
          onChange={(e) => (s.historyPeerId.value = e.currentTarget.value)}
        >
          <option value="">相手を選択してください</option>
          {(snap?.peers ?? []).map((peer) => (
            <option key={peer.deviceId} value={peer.deviceId}>
              {peer.displayName}
              {peer.deviceId === snap?.identity.deviceId ? "（自分）" : ""}
            </option>
          ))}
        </select>
      </label>
      <button
        type="button"
        class="secondary danger"
        disabled={locked || s.historyPeerId.value === ""}
        onClick={() => s.askDeleteHistory()}
      >
        <Icon name="trash" size={15} />
        履歴を削除
      </button>
    </section>
  );
}

function DeleteHistoryDialog({ s, name }: { s: SettingsModel; name: string }) {
  return (
    <div class="modal-backdrop">
      <div class="modal" role="dialog" aria-modal="true" aria-labelledby="delete-history-title">
        <h2 id="delete-history-title">履歴を削除しますか？</h2>
        <p>「{name}」との会話履歴をこのPCから削除します。この操作は取り消せません。</p>
        <div class="welcome-buttons">
          <button type="button" class="secondary" onClick={() => s.cancelDeleteHistory()}>
            キャンセル
          </button>
          <button type="button" class="secondary danger" onClick={() => void s.confirmDeleteHistory()}>
            削除する
          </button>
        </div>
      </div>
    </div>
  );
}

export function SettingsView({ client }: { client: HostClient }) {
  const s = useMemo(
    () => createSettingsModel({ client, timers: browserTimers, closeBrowserWindow: () => window.close() }),
    [client],
  );
  useEffect(() => {
    document.title = SETTINGS_TITLE;
    return s.mount();
  }, [s]);

  const pending = s.pendingDelete.value;
  return (
    <>
      <div class="settings-window">
        <header class="topbar">
          <div class="settings-heading">
            <Icon name="gear" size={24} />
            <div>
              <h1>アプリ設定</h1>
              <span class="app-version">バージョン {APP_VERSION.trim()}</span>
            </div>
          </div>
          <button type="button" class="secondary" onClick={() => void s.closeSettingsWindow()}>
            <Icon name="close" size={15} />
            閉じる
          </button>
        </header>
        {s.previewMode && (
          <PreviewBanner>設定画面のプレビューです。設定の保存はデスクトップアプリで利用できます。</PreviewBanner>
        )}
        <ErrorBar text={s.errorText} />
        <NoticeBar text={s.noticeText} />
        <div class="settings-body">
          <ProfilePanel s={s} />
          <NetworkPanel s={s} />
          <HistoryPanel s={s} />
          <p class="hint">この設定ウィンドウを閉じても、チャット画面と待ち受けは継続します。</p>
        </div>
      </div>
      {pending && <DeleteHistoryDialog s={s} name={pending.name} />}
    </>
  );
}
