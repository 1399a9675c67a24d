// Staging files for an offer, and the actions on transfers: everything that goes through the
// host's picker, its drop events and the transfer commands. Free of any DOM.
import type { ReadonlySignal, Signal } from "@preact/signals";
import type { HostClient } from "./bridge";
import type { Peer, Transfer } from "./types";

export const ACTIVE_TRANSFER_STATUSES = ["preparing", "offered", "accepted", "transferring"];

export function isActiveTransfer(transfer: Transfer): boolean {
  return ACTIVE_TRANSFER_STATUSES.includes(transfer.status);
}

/** Which group of buttons a card offers: decide on an incoming offer, cancel an active transfer, remove a finished one. */
export type CardButtons = "decide" | "cancel" | "remove";

export function cardButtons(transfer: Transfer): CardButtons {
  if (!transfer.outgoing && transfer.status === "offered") return "decide";
  return isActiveTransfer(transfer) ? "cancel" : "remove";
}

/** The last segment of a path: the text after its last slash or backslash. */
export function lastSegment(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}

/** A picker answer as a list of paths: null is none, one text a list of one. */
function pickedPaths(answer: unknown): string[] {
  if (typeof answer === "string") return [answer];
  if (Array.isArray(answer)) return answer.filter((path): path is string => typeof path === "string");
  return [];
}

export interface TransferDeps {
  client: HostClient;
  runCommand(action: () => Promise<unknown>): Promise<void>;
  stagedPaths: Signal<string[]>;
  selectedPeerId: ReadonlySignal<string>;
  selectedPeer: ReadonlySignal<Peer | null>;
  selectedIsSelf: ReadonlySignal<boolean>;
  view: ReadonlySignal<string>;
}

export function createTransferActions(d: TransferDeps) {
  const { client, runCommand, stagedPaths } = d;

  function stage(paths: string[]) {
    if (paths.length > 0) stagedPaths.value = [...stagedPaths.value, ...paths];
  }

  function attachFiles(): Promise<void> {
    return runCommand(async () => stage(pickedPaths(await client.host("dialog_open", { multiple: true, directory: false }))));
  }

  /** The host's drag-drop event: a drop stages its paths while another device's chat is open. */
  function stageDroppedFiles(payload: unknown) {
    const drop = payload as { type?: unknown; paths?: unknown } | null;
    if (!drop || drop.type !== "drop") return;
    if (d.selectedPeer.value === null || d.selectedIsSelf.value || d.view.value !== "chat") return;
    stage(pickedPaths(drop.paths));
  }

  function discardStaged() {
    stagedPaths.value = [];
  }

  function offerStagedFiles(): Promise<void> {
    return runCommand(async () => {
      const paths = stagedPaths.value;
      await client.command("offer_files", { peerId: d.selectedPeerId.value, paths });
      // Files dropped while the offer was on its way stay staged.
      const now = stagedPaths.value;
      if (paths.every((path, i) => now[i] === path)) stagedPaths.value = now.slice(paths.length);
    });
  }

  function acceptWithFolder(transfer: Transfer): Promise<void> {
    return runCommand(async () => {
      const [directory] = pickedPaths(await client.host("dialog_open", { multiple: false, directory: true }));
      if (directory !== undefined) await client.command("accept_transfer", { transferId: transfer.transferId, directory });
    });
  }

  const byId = (cmd: string) => (transfer: Transfer) => runCommand(() => client.command(cmd, { transferId: transfer.transferId }));

  return {
    attachFiles,
    stageDroppedFiles,
    discardStaged,
    offerStagedFiles,
    acceptWithFolder,
    rejectTransfer: byId("reject_transfer"),
    cancelTransfer: byId("cancel_transfer"),
    removeTransfer: byId("remove_transfer"),
    clearFinishedTransfers: () => runCommand(() => client.command("clear_finished_transfers")),
  };
}
