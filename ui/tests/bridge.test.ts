import { describe, expect, it } from "vitest";
import { failureText, hostClient } from "../src/bridge";

/** A window whose host answers each request with what `reply` gives: the host sends envelope texts. */
function hostWindow(reply: (request: unknown) => unknown, marker: unknown = true, hasMarker = true) {
  const win = new EventTarget() as EventTarget & Record<string, unknown>;
  const posted: unknown[] = [];
  if (hasMarker) win.__TLM_HOST__ = marker;
  win.__TLM_WINDOW__ = "settings";
  win.webkit = { messageHandlers: { tlm: { postMessage: async (r: unknown) => (posted.push(r), reply(r)) } } };
  return { win: win as unknown as Window, posted };
}

describe("host bridge", () => {
  it("sends command and host requests and unwraps the envelopes", async () => {
    const { win, posted } = hostWindow((r) => {
      const request = r as { cmd: string };
      return JSON.stringify(
        request.cmd === "snapshot" ? { ok: true, value: { now: 5 } } : { ok: false, error: "端末が見つかりません" },
      );
    });
    const client = hostClient(win);
    expect(client.inHost).toBe(true);
    expect(client.windowLabel).toBe("settings");
    await expect(client.command("snapshot")).resolves.toEqual({ now: 5 });
    const failure = await client.command("send_message", { peerId: "x" }).catch((e) => e);
    expect(failureText(failure)).toBe("端末が見つかりません");
    await client.host("window_close").catch(() => null);
    expect(posted).toEqual([
      { kind: "command", cmd: "snapshot", args: {} },
      { kind: "command", cmd: "send_message", args: { peerId: "x" } },
      { kind: "host", cmd: "window_close", args: {} },
    ]);
  });

  it("answers null for a command without a result", async () => {
    const { win } = hostWindow(() => '{"ok":true}');
    await expect(hostClient(win).command("mark_read", { peerId: "p" })).resolves.toBeNull();
  });

  it.each([
    ["nested records, texts and numbers", '{"ok":true,"value":{"certificate":[48,130,1],"name":"端末 \\"一\\"","n":-1.5e3,"e":null}}',
      { certificate: [48, 130, 1], name: '端末 "一"', n: -1500, e: null }],
    ["a list", '{"ok":true,"value":[{"seq":9007199254740991},"\\u00e9"]}', [{ seq: 9007199254740991 }, "é"]],
    ["a text", '{"ok":true,"value":"/tmp/受信"}', "/tmp/受信"],
    ["null", '{"ok":true,"value":null}', null],
  ])("parses a reply text holding %s to the value the host wrote", async (_, text, value) => {
    await expect(hostClient(hostWindow(() => text).win).command("snapshot")).resolves.toEqual(value);
  });

  it.each([
    ["an object instead of a text", { ok: true, value: 1 }],
    ["no reply", undefined],
    ["a text that is no JSON", '{"ok":true,'],
    ["JSON that is no envelope", '{"value":1}'],
    ["JSON null", "null"],
    ["an envelope whose ok is a text", '{"ok":"true","value":1}'],
  ])("fails with the host's fault text for %s", async (_, reply) => {
    const failure = await hostClient(hostWindow(() => reply).win).command("snapshot").catch((e) => e);
    expect(failureText(failure)).toBe("invalid reply from the host");
  });

  it.each([
    ["absent", undefined, false],
    ["false", false, true],
    ["not a boolean", "true", true],
  ])("is not in the host when the marker is %s", (_, marker, hasMarker) => {
    expect(hostClient(hostWindow(() => null, marker, hasMarker).win).inHost).toBe(false);
  });

  it("passes host events on until the listener is removed", () => {
    const { win } = hostWindow(() => null);
    const seen: unknown[] = [];
    const stop = hostClient(win).listen((event, payload) => seen.push([event, payload]));
    win.dispatchEvent(new CustomEvent("tlm-host-event", { detail: { event: "state-changed", payload: null } }));
    stop();
    win.dispatchEvent(new CustomEvent("tlm-host-event", { detail: { event: "state-changed", payload: null } }));
    expect(seen).toEqual([["state-changed", null]]);
  });
});
