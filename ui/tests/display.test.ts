import { describe, expect, it } from "vitest";
import {
  avatarLetter,
  formatSize,
  isBlank,
  isOnline,
  latencyText,
  mainTitle,
  presenceLabel,
  presenceOf,
  statusLabel,
} from "../src/display";
import { chosenView } from "../src/main";
import { peer, SELF_ID, snapshotOf } from "./fakes";

describe("formatSize", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    ["1048575", "1024.0 KB"],
    [1048576, "1.0 MB"],
    [1073741824, "1.00 GB"],
    ["5368709120", "5.00 GB"],
    [1024 * 1.25, "1.3 KB"],
  ])("%s gives %s", (count, text) => expect(formatSize(count)).toBe(text));
});

describe("presence and latency against the snapshot's clock", () => {
  const now = 10_000;
  it.each([
    ["never seen", 0, false],
    ["89 s ago", now - 89, true],
    ["90 s ago", now - 90, false],
    ["later than now", now + 5, true],
  ])("a peer %s is online: %s", (_, lastSeen, online) => {
    const snap = snapshotOf([], { now });
    expect(isOnline(snap, peer("p", { lastSeen }))).toBe(online);
    expect(presenceOf(snap, peer("p", { lastSeen, presence: "away" }))).toBe(online ? "away" : "offline");
  });

  it("without a snapshot the clock reads 0 and no device counts as this one", () => {
    expect(isOnline(null, peer("p", { lastSeen: 1 }))).toBe(true);
    expect(isOnline(null, peer("p", { lastSeen: 0 }))).toBe(false);
    expect(presenceLabel(null, peer(SELF_ID, { lastSeen: 0 }))).toBe("接続未確認");
  });

  it("the own device shows its presence whenever it was seen", () => {
    const snap = snapshotOf([], { now });
    expect(presenceOf(snap, peer(SELF_ID, { lastSeen: 0, presence: "busy" }))).toBe("busy");
    expect(presenceLabel(snap, peer(SELF_ID, { lastSeen: 0, presence: undefined }))).toBe("オンライン");
    expect(presenceLabel(snap, peer("p", { lastSeen: now - 200 }))).toBe("接続未確認");
  });

  it.each([
    ["the own device", SELF_ID, true, now, 3.25, "—"],
    ["a reachable peer", "p", true, now, 3.25, "3.3 ms"],
    ["a whole latency", "p", true, now, 12, "12.0 ms"],
    ["a stopped service", "p", false, now, 3.25, "—"],
    ["an offline peer", "p", true, now - 90, 3.25, "—"],
    ["an unknown latency", "p", true, now, null, "—"],
  ])("latency of %s", (_, id, running, lastSeen, latencyMs, text) => {
    const snap = snapshotOf([], { now, running });
    expect(latencyText(snap, peer(id, { lastSeen, latencyMs }))).toBe(text);
  });
});

describe("labels", () => {
  it.each([
    ["pending", "送信待ち"],
    ["sending", "送信中"],
    ["delivered", "送信済み"],
    ["unconfirmed", "結果未確認"],
    ["failed", "失敗"],
    ["expired", "期限切れ"],
    ["something-new", "something-new"],
    ["toString", "toString"],
  ])("status %s reads %s", (status, label) => expect(statusLabel(status)).toBe(label));

  it("titles and letters", () => {
    expect(mainTitle(0)).toBe("Tamsu LAN Messenger");
    expect(mainTitle(3)).toBe("(3) Tamsu LAN Messenger");
    expect(avatarLetter("")).toBe("");
    expect(avatarLetter("太郎")).toBe("太");
  });

  it.each([
    ["", true],
    [" \t\n\r", true],
    ["\u3000\u00a0\u2003", true],
    [" a ", false],
    ["\u200b", false],
  ])("blank %j is %s", (text, blank) => expect(isBlank(text)).toBe(blank));

  it.each([
    ["?view=settings", "settings"],
    ["?view=Settings", "main"],
    ["?view=settings2", "main"],
    ["", "main"],
  ])("the address %s opens the %s view", (search, view) => expect(chosenView(search)).toBe(view));
});
