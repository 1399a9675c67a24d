import { useLayoutEffect, useRef } from "preact/hooks";
import { avatarLetter, formatTime, isBlank, presenceLabel, presenceOf, statusLabel } from "../display";
import { MESSAGE_PAGE_SIZE, type MainModel } from "../main-state";
import type { ChatMessage, Peer } from "../types";
import { AttachButton } from "./AttachButton";
import { AttachmentBox } from "./AttachmentBox";
import { Icon } from "./Icon";
import { memo } from "./memo";

const KEYBOARD_HINT = "Enter で送信 · Shift + Enter で改行";

function SecurityCaption() {
  return (
    <div class="security-caption">
      <Icon name="shieldCheck" size={12} />
      TLSで暗号化して通信します
    </div>
  );
}

/** One chat, drawn again only when its record or the model changes. */
const MessageRow = memo(({ m, message }: { m: MainModel; message: ChatMessage }) => {
  const resendable = message.status === "unconfirmed" || message.status === "failed";
  return (
    <div class={message.outgoing ? "message-row outgoing" : "message-row"}>
      <div class="message">
        <div class="bubble">{message.text}</div>
        <div class="message-meta">
          <span>{formatTime(message.timestamp)}</span>
          {message.outgoing && (
            <span class={message.status === "unconfirmed" ? "warning" : undefined}>{statusLabel(message.status)}</span>
          )}
          {message.outgoing && resendable && (
            <button type="button" onClick={() => void m.retryMessage(message)}>
              再送
            </button>
          )}
        </div>
      </div>
    </div>
  );
});

/**
 * The shown chats: drawn again when they change, not at every poll that redraws the header.
 */
const History = memo(({ m, peer }: { m: MainModel; peer: Peer }) => {
  const messages = m.messages.value;
  return (
    <div class="history" ref={(el) => m.bindHistory(el)}>
      {messages.length >= MESSAGE_PAGE_SIZE && (
        <button type="button" class="load-older" onClick={() => void m.loadOlder()}>
          以前のメッセージを表示
        </button>
      )}
      {messages.length === 0 && (
        <div class="conversation-start">
          <Icon name="chat" size={28} />
          <h2>{peer.displayName} との会話</h2>
          <p>メッセージとファイルを、このLANで直接やり取りできます。</p>
        </div>
      )}
      {messages.map((message) => (
        <MessageRow key={message.seq} m={m} message={message} />
      ))}
    </div>
  );
});

/**
 * Follows the input method's composition on the composer's textarea. The real DOM events are
 * listened to: Preact would register onCompositionStart as an event named "CompositionStart",
 * which no engine fires. A blur or the textarea's removal ends a composition cut short.
 */
function useComposition(m: MainModel) {
  const box = useRef<HTMLTextAreaElement>(null);
  useLayoutEffect(() => {
    const element = box.current!;
    const start = () => m.setComposing(true);
    const end = () => m.setComposing(false);
    element.addEventListener("compositionstart", start);
    element.addEventListener("compositionend", end);
    element.addEventListener("blur", end);
    return () => {
      element.removeEventListener("compositionstart", start);
      element.removeEventListener("compositionend", end);
      element.removeEventListener("blur", end);
      end();
    };
  }, [m]);
  return box;
}

function Composer({ m, self }: { m: MainModel; self: boolean }) {
  const peerId = m.selectedPeerId.value;
  const draft = m.draftOf(peerId);
  const box = useComposition(m);
  return (
    <div class="composer">
      <textarea
        ref={box}
        aria-label="メッセージ"
        placeholder={self ? "自分宛のメッセージを入力…" : "メッセージを入力…"}
        value={draft}
        onInput={(e) => m.setDraft(peerId, e.currentTarget.value)}
        onKeyDown={(e) => {
          if (m.composerKeyDown(e)) e.preventDefault();
        }}
      />
      <div class="composer-footer">
        <AttachButton
          disabled={self || m.busy.value}
          title={self ? "ファイル添付は別の端末との会話で利用できます" : "ファイルを添付"}
          onClick={() => void m.attachFiles()}
        />
        <span class="keyboard-hint">{KEYBOARD_HINT}</span>
        <button
          type="button"
          class="send"
          aria-label="送信"
          disabled={m.busy.value || isBlank(draft)}
          onClick={() => void m.sendDraft()}
        >
          <Icon name="send" size={18} />
        </button>
      </div>
    </div>
  );
}

export function ConversationView({ m, peer }: { m: MainModel; peer: Peer }) {
  const snap = m.snapshot.value;
  const self = m.selectedIsSelf.value;
  const badge = self ? "このPC" : peer.trusted ? "暗号化接続" : "接続準備中";
  return (
    <>
      <header class="topbar">
        <div class="conversation-title">
          <span class="avatar">{avatarLetter(peer.displayName)}</span>
          <div>
            <h1>
              {peer.displayName}
              {self && <span class="self-tag">自分</span>}
            </h1>
            {!self && (
              <p>
                <span class="dot presence-mark" data-presence={presenceOf(snap, peer)} />
                {presenceLabel(snap, peer)}
                <span class="divider">/</span>
                {`${peer.host ?? ""}:${peer.port ?? ""}`}
              </p>
            )}
          </div>
        </div>
        <div class="conversation-actions">
          {!self && (
            <button
              type="button"
              class="secondary"
              disabled={m.busy.value || m.previewMode}
              onClick={() => m.speed.openDialog(peer)}
            >
              <Icon name="gauge" size={16} />
              速度チェック
            </button>
          )}
          <span class="badge">
            <Icon name="shieldCheck" size={15} />
            {badge}
          </span>
        </div>
      </header>
      <History m={m} peer={peer} />
      <div class="composer-area">
        {m.stagedPaths.value.length > 0 && <AttachmentBox m={m} />}
        <Composer m={m} self={self} />
        {!self && <SecurityCaption />}
      </div>
    </>
  );
}

export function EmptyChatView({ m }: { m: MainModel }) {
  const running = m.snapshot.value?.running === true;
  return (
    <>
      <header class="topbar">
        <div>
          <h1>チャット</h1>
          <p>同じネットワークで、すぐにつながる。</p>
        </div>
        <span class="badge">
          <span class={running ? "dot online" : "dot"} />
          {running ? "LANで待ち受け中" : "受信停止中"}
        </span>
      </header>
      <div class="history empty-conversation">
        <div class="conversation-start">
          <Icon name="chat" size={30} />
          <h2>送信相手を選択してください</h2>
          <p>左の一覧に、同じLANで見つかった端末が表示されます。</p>
          <p>相手を選ぶと、ここでメッセージやファイルを送れます。</p>
        </div>
      </div>
      <div class="composer-area">
        <div class="composer">
          <textarea aria-label="メッセージ" placeholder="左の一覧から送信相手を選んでください" disabled />
          <div class="composer-footer">
            <AttachButton disabled />
            <span class="keyboard-hint">{KEYBOARD_HINT}</span>
            <button type="button" class="send" aria-label="送信" disabled>
              <Icon name="send" size={18} />
            </button>
          </div>
        </div>
        <SecurityCaption />
      </div>
    </>
  );
}
