// The page's only way to the host: the in-host marker, the script-message handler
// "tlm" that answers every call with the JSON text of an envelope, and the "tlm-host-event" DOM events.

export interface HostClient {
  /** The host's marker is present: commands may be called. */
  readonly inHost: boolean;
  /** The label of the window the page runs in ("main", "settings", …). */
  readonly windowLabel: string;
  /** Calls a program command; resolves with its result, rejects with its error text. */
  command<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  /** Calls a host command (picker, window close) under the window's grants. */
  host<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  /** Listens for host events; answers the function that stops listening. */
  listen(handler: (event: string, payload: unknown) => void): () => void;
}

/** A failure that carries the backend's or host's error text exactly. */
export class HostError extends Error {
  constructor(text: string) {
    super(text);
    this.name = "HostError";
  }
}

/** The text a failure shows in the error bar: a command's text unchanged, any other fault as its own text. */
export function failureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "string") return failure;
  return String(failure);
}

interface Envelope {
  ok: boolean;
  value?: unknown;
  error?: string;
}

interface HostWindow {
  __TLM_HOST__?: unknown;
  __TLM_WINDOW__?: unknown;
  webkit?: { messageHandlers?: { tlm?: { postMessage(request: unknown): Promise<unknown> } } };
}

/** The envelope of a reply, which the host sends as its JSON text; null when it is none. */
function envelopeOf(reply: unknown): Envelope | null {
  if (typeof reply !== "string") return null;
  try {
    const envelope = JSON.parse(reply) as Envelope | null;
    return envelope && typeof envelope === "object" && typeof envelope.ok === "boolean" ? envelope : null;
  } catch {
    return null;
  }
}

function unwrap(reply: unknown): unknown {
  const envelope = envelopeOf(reply);
  if (!envelope) throw new HostError("invalid reply from the host");
  if (!envelope.ok) throw new HostError(String(envelope.error ?? ""));
  return envelope.value ?? null;
}

/** The client for the window the page runs in. */
export function hostClient(win: Window = window): HostClient {
  const hostWindow = win as unknown as HostWindow;
  const inHost = hostWindow.__TLM_HOST__ === true;
  const windowLabel = typeof hostWindow.__TLM_WINDOW__ === "string" ? hostWindow.__TLM_WINDOW__ : "";

  async function post(kind: "command" | "host", cmd: string, args: Record<string, unknown>) {
    const handler = hostWindow.webkit?.messageHandlers?.tlm;
    if (!handler) throw new HostError("host bridge unavailable");
    return unwrap(await handler.postMessage({ kind, cmd, args }));
  }

  return {
    inHost,
    windowLabel,
    command: (cmd, args = {}) => post("command", cmd, args) as Promise<never>,
    host: (cmd, args = {}) => post("host", cmd, args) as Promise<never>,
    listen(handler) {
      const listener = (event: Event) => {
        const detail = (event as CustomEvent).detail as { event?: string; payload?: unknown } | null;
        if (detail && typeof detail.event === "string") handler(detail.event, detail.payload ?? null);
      };
      win.addEventListener("tlm-host-event", listener);
      return () => win.removeEventListener("tlm-host-event", listener);
    },
  };
}
