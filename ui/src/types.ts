// Records the backend answers, as the page reads them.

export type Presence = "online" | "away" | "busy";

export interface PublicIdentity {
  deviceId: string;
  displayName: string;
  presence?: Presence;
  fingerprint?: string;
}

export interface Settings {
  displayName: string;
  presence?: Presence;
  address: string;
  port: number | null;
  disabledInterfaces: string[];
}

export interface Peer {
  deviceId: string;
  displayName: string;
  presence?: Presence;
  host: string;
  port: number;
  trusted: boolean;
  latencyMs: number | null;
  lastSeen: number;
  unread: number;
}

export interface ChatMessage {
  messageId: string;
  peerId: string;
  outgoing: boolean;
  text: string;
  timestamp: number;
  status: string;
  seq: number;
}

export interface FileSpec {
  fileId: string;
  name: string;
  size: string;
  sha256: string;
}

/** bytes and total are decimal texts; saved holds the full paths of the files this device received. */
export interface Transfer {
  transferId: string;
  peerId: string;
  outgoing: boolean;
  files: FileSpec[];
  status: string;
  bytes: string;
  total: string;
  error: string | null;
  saved: string[];
}

export interface InterfaceStatus {
  name: string;
  address: string;
  enabled: boolean;
  listening: boolean;
  error: string | null;
}

export interface Snapshot {
  identity: PublicIdentity;
  settings: Settings;
  running: boolean;
  peers: Peer[];
  transfers: Transfer[];
  now: number;
  interfaces: InterfaceStatus[];
  discoveryError: string | null;
}

/** The figures of one direction of a speed check. */
export interface Metric {
  bytes: string;
  seconds: number;
  currentMbps: number;
  averageMbps: number;
  complete: boolean;
}

/** The device's current or last speed check; `upload` is always requester to responder. */
export interface SpeedCheck {
  checkId: string;
  peerId: string;
  outgoing: boolean;
  status: string;
  phase: string;
  upload: Metric | null;
  download: Metric | null;
  latencyMs: number | null;
  localAddress: string;
  remoteAddress: string;
  timestamp: number;
  error: string | null;
}
