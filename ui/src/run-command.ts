// The busy wrapper every user action of a window runs through: one action at a time,
// a second one is dropped without a word, and a failure lands in the error bar unchanged.
import type { Signal } from "@preact/signals";
import { failureText } from "./bridge";

export interface CommandState {
  busy: Signal<boolean>;
  errorText: Signal<string>;
  noticeText: Signal<string>;
}

export interface RunCommandOptions {
  /** Also clear the notice when an action starts (the settings window does). */
  clearNotice: boolean;
  /** Runs after a successful action; its own failures are its own business unless it throws. */
  refresh: () => Promise<void>;
}

export function makeRunCommand(state: CommandState, options: RunCommandOptions) {
  return async function runCommand(action: () => Promise<unknown>): Promise<void> {
    if (state.busy.value) return;
    state.busy.value = true;
    state.errorText.value = "";
    if (options.clearNotice) state.noticeText.value = "";
    try {
      await action();
      await options.refresh();
    } catch (failure) {
      state.errorText.value = failureText(failure);
    } finally {
      state.busy.value = false;
    }
  };
}

/** The timers a view uses, so tests can drive them. */
export interface Timers {
  setInterval(callback: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export const browserTimers: Timers = {
  setInterval: (callback, ms) => window.setInterval(callback, ms),
  clearInterval: (handle) => window.clearInterval(handle as number),
};

/** Resolves once the view has been redrawn with the state changed before the call. */
export function nextFrame(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}
