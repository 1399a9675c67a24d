import { useEffect, useMemo } from "preact/hooks";
import type { HostClient } from "../bridge";
import { createMainModel, type MainModel } from "../main-state";
import { browserTimers, nextFrame } from "../run-command";
import { AddPeerDialog } from "./AddPeerDialog";
import { ErrorBar, NoticeBar, PreviewBanner } from "./Bars";
import { ConversationView, EmptyChatView } from "./Conversation";
import { Sidebar } from "./Sidebar";
import { SpeedCheckDialog } from "./SpeedCheckDialog";
import { TransfersView } from "./TransfersView";
import { TransferTray } from "./TransferTray";

export function MainView({ client }: { client: HostClient }) {
  const m = useMemo(
    () =>
      createMainModel({
        client,
        timers: browserTimers,
        hasFocus: () => document.hasFocus(),
        afterRender: nextFrame,
        openWindow: (url, name, features) => void window.open(url, name, features),
        setTitle: (title) => (document.title = title),
      }),
    [client],
  );
  useEffect(() => m.mount(), [m]);
  return <MainWindow m={m} />;
}

/** The main window drawn from its model. */
export function MainWindow({ m }: { m: MainModel }) {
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
      {m.speed.speedDialogOpen.value && m.speed.speedDialogPeer.value && (
        <SpeedCheckDialog
          key={m.speed.speedDialogPeer.value.deviceId}
          peer={m.speed.speedDialogPeer.value}
          session={m.speed.dialogSession.value}
          occupied={m.speedActive.value}
          busy={m.busy.value}
          commandError={m.speed.speedCommandError.value}
          oncommand={(cmd, args) => void m.speed.runSpeedCommand(cmd, args)}
          onclose={m.speed.closeDialog}
        />
      )}
    </>
  );
}
