// Speed-check records as the backend answers them, and a backend that holds one check.
import { HostError } from "../src/bridge";
import type { Metric, SpeedCheck } from "../src/types";

export function speedCheck(fields: Partial<SpeedCheck> = {}): SpeedCheck {
  return {
    checkId: "check-1",
    peerId: "other",
    outgoing: true,
    status: "offered",
    phase: "waiting",
    upload: null,
    download: null,
    latencyMs: null,
    localAddress: "",
    remoteAddress: "",
    timestamp: 1_700_000_000,
    error: null,
    ...fields,
  };
}

export function metric(fields: Partial<Metric> = {}): Metric {
  return { bytes: "62500000", seconds: 5, currentMbps: 101.25, averageMbps: 100, complete: true, ...fields };
}

/**
 * The speed-check commands of a backend that keeps the single current check in `check`;
 * `refuse` makes the next dialog command fail with that text.
 */
export function speedBackend(initial: SpeedCheck | null = null) {
  const state = { check: initial, refuse: "" };
  function refused() {
    const text = state.refuse;
    state.refuse = "";
    if (text) throw new HostError(text);
  }
  const handlers = {
    speed_snapshot: () => state.check,
    start_speed_check: (args: Record<string, unknown>) => {
      refused();
      state.check = speedCheck({ checkId: `check-${Date.now()}`, peerId: String(args.peerId), outgoing: true });
      return state.check.checkId;
    },
    decide_speed_check: (args: Record<string, unknown>) => {
      refused();
      if (state.check) state.check = { ...state.check, status: String(args.decision) };
      return null;
    },
  };
  return { state, handlers };
}
