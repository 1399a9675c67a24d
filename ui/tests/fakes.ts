// A host client whose commands are answered by the test, and timers the test ticks by hand.
import { HostError, type HostClient } from "../src/bridge";
import { createMainModel } from "../src/main-state";
import type { Timers } from "../src/run-command";
import type { ChatMessage, Peer, Snapshot, Transfer } from "../src/types";

export type Handler = (args: Record<string, unknown>) => unknown;

/** Commands are answered by `handlers[cmd]`, host calls by `handlers["host:" + cmd]` (null when absent). */
export function fakeHost(handlers: Record<string, Handler>, inHost = true) {
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  const listeners = new Set<(event: string, payload: unknown) => void>();
  const client: HostClient = {
    inHost,
    windowLabel: "main",
    async command<T>(cmd: string, args: Record<string, unknown> = {}) {
      calls.push({ cmd, args });
      const handler = handlers[cmd];
      if (!handler) throw new HostError(`command ${cmd} not found`);
      return (await handler(args)) as T;
    },
    async host<T>(cmd: string, args: Record<string, unknown> = {}) {
      calls.push({ cmd: `host:${cmd}`, args });
      const handler = handlers[`host:${cmd}`];
      return (handler ? await handler(args) : null) as T;
    },
    listen(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
  const named = (cmd: string) => calls.filter((c) => c.cmd === cmd);
  /** Delivers a host event to every registered listener. */
  const emit = (event: string, payload: unknown) => listeners.forEach((listener) => listener(event, payload));
  return { client, calls, handlers, named, emit, listeners };
}

export function manualTimers() {
  const intervals = new Map<number, { callback: () => void; ms: number }>();
  let next = 1;
  const timers: Timers = {
    setInterval(callback, ms) {
      intervals.set(next, { callback, ms });
      return next++;
    },
    clearInterval(handle) {
      intervals.delete(handle as number);
    },
  };
  return {
    timers,
    intervals,
    tick(ms: number) {
      for (const entry of [...intervals.values()]) if (entry.ms === ms) entry.callback();
    },
  };
}

export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets every pending promise callback run. */
export async function settle() {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}

/** Lets every pending promise callback and timer of no delay run, and the view be drawn. */
export async function flush() {
  await settle();
  await new Promise((resolve) => setTimeout(resolve, 0));
  await settle();
}

export const SELF_ID = "self-0000";

export function peer(deviceId: string, fields: Partial<Peer> = {}): Peer {
  return {
    deviceId,
    displayName: deviceId,
    presence: "online",
    host: "192.168.1.10",
    port: 24250,
    trusted: true,
    latencyMs: null,
    lastSeen: 1000,
    unread: 0,
    ...fields,
  };
}

export function snapshotOf(peers: Peer[], fields: Partial<Snapshot> = {}): Snapshot {
  return {
    identity: { deviceId: SELF_ID, displayName: "このPC" },
    settings: { displayName: "このPC", presence: "online", address: "", port: 24250, disabledInterfaces: [] },
    running: true,
    peers,
    transfers: [],
    now: 1000,
    interfaces: [],
    discoveryError: null,
    ...fields,
  };
}

export function message(seq: number, fields: Partial<ChatMessage> = {}): ChatMessage {
  return {
    messageId: `m${seq}`,
    peerId: SELF_ID,
    outgoing: true,
    text: `text ${seq}`,
    timestamp: 1000,
    status: "delivered",
    seq,
    ...fields,
  };
}

export function messages(from: number, to: number, fields: Partial<ChatMessage> = {}): ChatMessage[] {
  const list: ChatMessage[] = [];
  for (let seq = from; seq <= to; seq++) list.push(message(seq, fields));
  return list;
}

export function transfer(transferId: string, fields: Partial<Transfer> = {}): Transfer {
  return {
    transferId,
    peerId: "other",
    outgoing: true,
    files: [{ fileId: `${transferId}-f1`, name: "report.pdf", size: "1024", sha256: "0".repeat(64) }],
    status: "offered",
    bytes: "0",
    total: "1024",
    error: null,
    saved: [],
    ...fields,
  };
}

/** A main-window model on a fake host with this device and "other"; `handlers` add or replace commands. */
export function setupMain(handlers: Record<string, Handler>, { inHost = true } = {}) {
  const host = fakeHost(
    { snapshot: () => snapshotOf([peer(SELF_ID), peer("other")]), list_messages: () => [], mark_read: () => null, ...handlers },
    inHost,
  );
  const clock = manualTimers();
  const env = {
    focused: true,
    titles: [] as string[],
    opened: [] as string[][],
  };
  const model = createMainModel({
    client: host.client,
    timers: clock.timers,
    hasFocus: () => env.focused,
    afterRender: () => Promise.resolve(),
    openWindow: (...args) => void env.opened.push(args),
    setTitle: (title) => void env.titles.push(title),
  });
  return { model, host, clock, env };
}
