import { useEffect, useMemo } from "preact/hooks";
import type { HostClient } from "../bridge";
import { createMainModel } from "../main-state";
import { browserTimers, nextFrame, type Timers } from "../run-command";
import { AddPeerDialog } from "./AddPeerDialog";
import { ErrorBar, NoticeBar, PreviewBanner } from "./Bars";
import { ConversationView, EmptyChatView } from "./Conversation";
import { Sidebar } from "./Sidebar";
import { TransfersView } from "./TransfersView";
import { TransferTray } from "./TransferTray";

export function MainView({ client, timers = browserTimers }: { client: HostClient; timers?: Timers }) {
  const m = useMemo(
    () =>
      createMainModel({
        client,
        timers,
        hasFocus: () => document.hasFocus(),
        afterRender: nextFrame,
        openWindow: (url, name, features) => void window.open(url, name, features),
        setTitle: (title) => (document.title = title),
      }),
    [client, timers],
  );
  useEffect(() => m.mount(), [m]);

  const peer = m.selectedPeer.value;
  return (
    <>
      <div class="app">
        <Sidebar m={m} />
        <main>
          {m.previewMode && (
            <PreviewBanner>
              ブラウザー表示モードです。LAN通信は <code>make run</code> でデスクトップアプリを起動して利用してください。
            </PreviewBanner>
          )}
          <ErrorBar text={m.errorText} />
          <NoticeBar text={m.noticeText} />
          {m.view.value === "transfers" ? (
            <TransfersView m={m} />
          ) : peer ? (
            <ConversationView m={m} peer={peer} />
          ) : (
            <EmptyChatView m={m} />
          )}
          <TransferTray m={m} />
        </main>
      </div>
      {m.addPeerOpen.value && <AddPeerDialog m={m} />}
    </>
  );
}
