// The main window's speed check, free of any DOM: the 250 ms poll of the backend's single check,
// the dialog that poll opens by itself for an incoming request, and the dialog's commands.
import { batch, computed, signal, type ReadonlySignal, type Signal } from "@preact/signals";
import type { HostClient } from "./bridge";
import { failureText } from "./bridge";
import type { Timers } from "./run-command";
import { awaitsDecision, isActiveSpeedCheck, resultText } from "./speed-display";
import type { Peer, Snapshot, SpeedCheck } from "./types";

export const SPEED_POLL_INTERVAL = 250;

export interface SpeedEnv {
  client: HostClient;
  timers: Timers;
  previewMode: boolean;
  /** The window's last snapshot: where an incoming request's device is looked up. */
  snapshot: ReadonlySignal<Snapshot | null>;
  errorText: Signal<string>;
  runCommand(action: () => Promise<unknown>): Promise<void>;
}

export type SpeedModel = ReturnType<typeof createSpeedModel>;

/** Two answers of the poll with the same content (the host builds every answer afresh). */
function sameCheck(a: SpeedCheck | null, b: SpeedCheck | null): boolean {
  return a === b || (a !== null && b !== null && JSON.stringify(a) === JSON.stringify(b));
}

export function createSpeedModel(env: SpeedEnv) {
  const { client } = env;
  const speedSession = signal<SpeedCheck | null>(null);
  const speedDialogOpen = signal(false);
  const speedDialogPeer = signal<Peer | null>(null);
  const speedCommandError = signal("");
  let speedPollInFlight = false;
  let lastOfferCheckId = "";

  const speedActive = computed(() => isActiveSpeedCheck(speedSession.value));
  /** The check the dialog shows: the backend's one check, when it concerns the dialog's device. */
  const dialogSession = computed(() => {
    const check = speedSession.value;
    return check !== null && check.peerId === speedDialogPeer.value?.deviceId ? check : null;
  });

  function openDialog(peer: Peer) {
    batch(() => {
      speedDialogPeer.value = peer;
      speedCommandError.value = "";
      speedDialogOpen.value = true;
    });
  }

  async function pollSpeed(): Promise<void> {
    if (env.previewMode || speedPollInFlight) return;
    speedPollInFlight = true;
    try {
      const check = await client.command<SpeedCheck | null>("speed_snapshot");
      // Most answers repeat the last one: keeping the old value leaves every view drawn from it alone.
      if (!sameCheck(check, speedSession.value)) speedSession.value = check;
      if (check && awaitsDecision(check) && check.checkId !== lastOfferCheckId) {
        const peer = env.snapshot.value?.peers.find((p) => p.deviceId === check.peerId);
        if (peer) {
          lastOfferCheckId = check.checkId;
          openDialog(peer);
        }
      }
    } catch (failure) {
      env.errorText.value = failureText(failure);
    } finally {
      speedPollInFlight = false;
    }
  }

  /** A dialog command: its failure, or one of the poll and refresh after it, shows in the dialog too. */
  async function runSpeedCommand(cmd: string, args: Record<string, unknown>): Promise<void> {
    speedCommandError.value = "";
    await env.runCommand(async () => {
      await client.command(cmd, args);
      await pollSpeed();
    });
    speedCommandError.value = env.errorText.value;
  }

  /** Starts the poll; answers the function that stops it. */
  function mount(): () => void {
    const timer = env.timers.setInterval(() => void pollSpeed(), SPEED_POLL_INTERVAL);
    return () => env.timers.clearInterval(timer);
  }

  return {
    speedSession,
    speedDialogOpen,
    speedDialogPeer,
    speedCommandError,
    speedActive,
    dialogSession,
    openDialog,
    closeDialog() {
      speedDialogOpen.value = false;
    },
    pollSpeed,
    runSpeedCommand,
    mount,
  };
}

/** The dialog's own state, made anew each time the dialog is created. */
export function createSpeedDialogState(writeText: (text: string) => Promise<void>) {
  const copied = signal(false);
  const copyError = signal("");

  async function copyResult(peerName: string, check: SpeedCheck | null): Promise<void> {
    if (!check) return;
    try {
      await writeText(resultText(peerName, check));
      batch(() => {
        copied.value = true;
        copyError.value = "";
      });
    } catch {
      copyError.value = "コピーできませんでした。";
    }
  }

  return { copied, copyError, copyResult };
}

/** The web platform's clipboard; a page without one fails the write like a refused one. */
export function clipboardWrite(text: string): Promise<void> {
  return navigator.clipboard.writeText(text);
}
