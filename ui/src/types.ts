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

/** The part of the current speed check that other views follow. */
export interface SpeedCheck {
  checkId: string;
  status: string;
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
