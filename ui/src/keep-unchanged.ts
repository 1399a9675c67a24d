// A new answer merged into the one shown: every record equal to the shown one is kept as that
// very object, so the views see which rows changed by identity and draw only those again.
import type { Snapshot } from "./types";

/** Equal as JSON values: the same primitives, arrays and object members. */
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; ++i) if (!sameJson(a[i], b[i])) return false;
    return true;
  }
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  let members = 0;
  for (const key in left) {
    if (!(key in right) || !sameJson(left[key], right[key])) return false;
    ++members;
  }
  for (const _ in right) --members;
  return members === 0;
}

/**
 * `next`, each record replaced by the record of `previous` with the same key when the two are
 * equal; `previous` itself when that leaves every record in its place.
 */
export function keepUnchanged<T>(previous: T[], next: T[], key: (record: T) => string | number): T[] {
  // Records mostly stay in their places: the one at the same index is tried before any look-up.
  let byKey: Map<string | number, T> | null = null;
  const counterpart = (record: T, i: number): T | undefined => {
    if (i < previous.length && key(previous[i]) === key(record)) return previous[i];
    byKey ??= new Map(previous.map((old) => [key(old), old]));
    return byKey.get(key(record));
  };
  let unchanged = previous.length === next.length;
  const merged = next.map((record, i) => {
    const old = counterpart(record, i);
    const kept = old !== undefined && sameJson(old, record) ? old : record;
    if (kept !== previous[i]) unchanged = false;
    return kept;
  });
  return unchanged ? previous : merged;
}

/** `next` with the unchanged peers, transfers and other members of `previous` kept; `previous` when equal. */
export function mergeSnapshot(previous: Snapshot | null, next: Snapshot): Snapshot {
  if (previous === null) return next;
  const keep = <T>(old: T, fresh: T): T => (sameJson(old, fresh) ? old : fresh);
  const merged: Snapshot = {
    ...next,
    identity: keep(previous.identity, next.identity),
    settings: keep(previous.settings, next.settings),
    peers: keepUnchanged(previous.peers, next.peers, (peer) => peer.deviceId),
    transfers: keepUnchanged(previous.transfers, next.transfers, (transfer) => transfer.transferId),
    interfaces: keep(previous.interfaces, next.interfaces),
  };
  return sameJson(previous, merged) ? previous : merged;
}
