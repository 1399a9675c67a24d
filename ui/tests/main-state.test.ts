import { describe, expect, it } from "vitest";
import { HostError } from "../src/bridge";
import type { Snapshot } from "../src/types";
import { deferred, message, messages, peer, SELF_ID, settle, setupMain as setup, snapshotOf, transfer } from "./fakes";

describe("refresh", () => {
  it("opens the first listed device's chat and marks it read only while the window has focus", async () => {
    const { model, host, env, clock } = setup({ list_messages: () => [message(1)] });
    env.focused = false;
    const unmount = model.mount();
    await settle();
    expect(model.selectedPeerId.value).toBe(SELF_ID);
    expect(model.messages.value.map((m) => m.seq)).toEqual([1]);
    expect(host.named("mark_read")).toEqual([]);

    env.focused = true;
    clock.tick(2000);
    await settle();
    expect(host.named("mark_read")).toEqual([{ cmd: "mark_read", args: { peerId: SELF_ID } }]);
    unmount();
    expect(clock.intervals.size).toBe(0);
  });

  it("keeps one refresh at a time", async () => {
    const answer = deferred<Snapshot>();
    const { model, host } = setup({ snapshot: () => answer.promise });
    void model.refresh();
    void model.refresh();
    answer.resolve(snapshotOf([peer(SELF_ID)]));
    await settle();
    expect(host.named("snapshot").length).toBe(1);
    expect(model.refreshing.value).toBe(false);
  });

  it("drops a page that arrives after another chat was opened", async () => {
    const page = deferred<unknown>();
    const { model, host } = setup({ list_messages: () => page.promise });
    const first = model.refresh();
    await settle();
    model.selectedPeerId.value = "other";
    page.resolve([message(1)]);
    await first;
    expect(model.messages.value).toEqual([]);
    expect(host.named("mark_read")).toEqual([]);
  });

  it("shows a failing call's text and keeps what it had", async () => {
    let fail = false;
    const { model } = setup({
      snapshot: () => {
        if (fail) throw new HostError("データベースが壊れています");
        return snapshotOf([peer(SELF_ID)]);
      },
    });
    await model.refresh();
    const before = model.snapshot.value;
    fail = true;
    await model.refresh();
    expect(model.errorText.value).toBe("データベースが壊れています");
    expect(model.snapshot.value).toBe(before);
  });

  it("does nothing outside the host, while its timer still ticks", async () => {
    const { model, host, clock, env } = setup({}, { inHost: false });
    model.mount();
    clock.tick(2000);
    await settle();
    clock.tick(250);
    await settle();
    expect(host.calls).toEqual([]);
    expect(clock.intervals.size).toBe(2);
    await model.openSettings();
    expect(env.opened).toEqual([["?view=settings", "tamsu-settings", "width=680,height=760"]]);
  });

  it("keeps the document title on the unread count", async () => {
    let unread = 1;
    const { model, env, clock } = setup({ snapshot: () => snapshotOf([peer(SELF_ID), peer("other", { unread })]) });
    model.mount();
    await settle();
    expect(env.titles.at(-1)).toBe("(1) Tamsu LAN Messenger");
    unread = 0;
    clock.tick(2000);
    await settle();
    expect(env.titles).toEqual(["Tamsu LAN Messenger", "(1) Tamsu LAN Messenger", "Tamsu LAN Messenger"]);
  });
});

describe("sidebar values", () => {
  it.each([
    ["", ["self-0000", "Alpha", "beta"]],
    ["ALP", ["Alpha"]],
    ["10.0.0", ["Alpha", "beta"]],
    ["ta 10", ["beta"]],
    ["nobody", []],
  ])("search %j keeps %j", async (search, names) => {
    const { model } = setup({
      snapshot: () =>
        snapshotOf([
          peer(SELF_ID, { displayName: SELF_ID, host: "192.168.1.2" }),
          peer("a", { displayName: "Alpha", host: "10.0.0.1" }),
          peer("b", { displayName: "beta", host: "10.0.0.2" }),
        ]),
    });
    await model.refresh();
    model.search.value = search;
    expect(model.filteredPeers.value.map((p) => p.displayName)).toEqual(names);
  });

  it("counts listening interfaces by name and active transfers in either direction", async () => {
    const { model } = setup({
      snapshot: () =>
        snapshotOf([peer(SELF_ID)], {
          interfaces: [
            { name: "eth0", address: "10.0.0.1", enabled: true, listening: true, error: null },
            { name: "eth0", address: "10.0.0.2", enabled: true, listening: true, error: null },
            { name: "eth1", address: "10.1.0.1", enabled: true, listening: true, error: null },
            { name: "eth2", address: "10.2.0.1", enabled: true, listening: false, error: null },
          ],
          transfers: ["offered", "completed", "transferring", "interrupted"].map((status, i) =>
            transfer(`t${i}`, { peerId: "p", outgoing: i % 2 === 0, status }),
          ),
        }),
    });
    expect(model.listeningText.value).toBe("受信停止中");
    await model.refresh();
    expect(model.listeningText.value).toBe("2 インターフェースで受信中");
    expect(model.activeTransferCount.value).toBe(2);
    model.snapshot.value = { ...model.snapshot.value!, running: false };
    expect(model.listeningText.value).toBe("受信停止中");
  });
});

describe("older pages", () => {
  it("prepends the older page and merges later refreshes into it", async () => {
    let newest = messages(51, 100);
    const { model, host } = setup({
      list_messages: (args) => (args.before === undefined ? newest : messages(1, 50)),
    });
    await model.refresh();
    await model.loadOlder();
    expect(host.named("list_messages")[1].args).toEqual({ peerId: SELF_ID, before: 51 });
    expect(model.olderLoaded.value).toBe(true);
    expect(model.messages.value.length).toBe(100);

    newest = [...messages(52, 100), message(101, { status: "pending" })];
    await model.refresh();
    const seqs = model.messages.value.map((m) => m.seq);
    expect(seqs.length).toBe(101);
    expect(seqs[0]).toBe(1);
    expect(seqs.at(-1)).toBe(101);

    newest = [];
    await model.refresh();
    expect(model.messages.value).toEqual([]);
  });

  it("says so when nothing older is left, and drops an answer for a chat no longer open", async () => {
    const older = deferred<unknown>();
    const { model } = setup({ list_messages: (args) => (args.before === undefined ? messages(1, 50) : older.promise) });
    await model.refresh();
    model.noticeText.value = "";
    const loading = model.loadOlder();
    await settle();
    model.selectedPeerId.value = "other";
    older.resolve(messages(1, 3));
    await loading;
    expect(model.olderLoaded.value).toBe(false);
    expect(model.messages.value.length).toBe(50);

    const empty = setup({ list_messages: (args) => (args.before === undefined ? messages(1, 50) : []) });
    await empty.model.refresh();
    await empty.model.loadOlder();
    expect(empty.model.noticeText.value).toBe("これより前の履歴はありません");
    expect(empty.model.messages.value.length).toBe(50);
  });
});

describe("actions", () => {
  it("drops a second action while one runs, silently", async () => {
    const sending = deferred<unknown>();
    const { model, host } = setup({ send_message: () => sending.promise, refresh_peers: () => null });
    await model.refresh();
    model.setDraft(SELF_ID, "hello");
    const first = model.sendDraft();
    await settle();
    await model.rescanPeers();
    expect(host.named("refresh_peers")).toEqual([]);
    expect(model.errorText.value).toBe("");
    sending.resolve("id");
    await first;
    expect(model.busy.value).toBe(false);
    expect(model.draftOf(SELF_ID)).toBe("");
  });

  it("shows a failure verbatim, keeps the notice and the draft, and does not refresh", async () => {
    const { model, host } = setup({
      send_message: () => {
        throw new HostError("本文は空白以外の文字を含む64KiB以内で入力してください");
      },
    });
    await model.refresh();
    model.noticeText.value = "これより前の履歴はありません";
    model.setDraft(SELF_ID, "x");
    const snapshots = host.named("snapshot").length;
    await model.sendDraft();
    expect(model.errorText.value).toBe("本文は空白以外の文字を含む64KiB以内で入力してください");
    expect(model.noticeText.value).toBe("これより前の履歴はありません");
    expect(model.draftOf(SELF_ID)).toBe("x");
    expect(host.named("snapshot").length).toBe(snapshots);
  });

  it("puts the presence selector back when the change fails or is dropped", async () => {
    let presence: "online" | "busy" = "online";
    const { model } = setup({
      snapshot: () => snapshotOf([peer(SELF_ID)], { settings: { ...snapshotOf([]).settings, presence } }),
      set_presence: (args) => {
        if (args.presence === "away") throw new HostError("設定ファイルを書き込めません");
        presence = args.presence as "busy";
        return null;
      },
    });
    await model.refresh();
    await model.changePresence("away");
    expect(model.presenceSelection.value).toBe("online");
    expect(model.errorText.value).toBe("設定ファイルを書き込めません");

    await model.changePresence("busy");
    expect(model.presenceSelection.value).toBe("busy");

    model.busy.value = true;
    await model.changePresence("online");
    expect(model.presenceSelection.value).toBe("busy");
  });

  it("adds a device and opens its chat; a refusal keeps the dialog open", async () => {
    const { model, host } = setup({
      add_peer: (args) => {
        if (args.host !== "10.0.0.2") throw new HostError("IPv4アドレスを指定してください");
        return peer("other");
      },
    });
    await model.refresh();
    model.openAddPeer();
    expect(model.addPeerPort.value).toBe(24250);
    model.addPeerHost.value = "10.0.0.2 ";
    await model.addPeer();
    expect(host.named("add_peer")[0].args).toEqual({ host: "10.0.0.2 ", port: 24250 });
    expect(model.addPeerOpen.value).toBe(true);
    expect(model.errorText.value).toBe("IPv4アドレスを指定してください");

    model.addPeerHost.value = "10.0.0.2";
    await model.addPeer();
    expect(model.addPeerOpen.value).toBe(false);
    expect(model.selectedPeerId.value).toBe("other");
    expect(host.named("list_messages").at(-1)!.args).toEqual({ peerId: "other" });
  });
});

describe("composer keys", () => {
  const enter = { key: "Enter", shiftKey: false, isComposing: false, keyCode: 13 };

  it.each([
    ["Enter sends", enter, false, true],
    ["Shift+Enter makes a line break", { ...enter, shiftKey: true }, false, false],
    ["Enter confirming a composition", { ...enter, isComposing: true }, false, false],
    ["Enter between compositionstart and compositionend", enter, true, false],
    ["another key", { ...enter, key: "a" }, false, false],
  ])("%s", async (_, event, composing, sends) => {
    const { model, host } = setup({ send_message: () => "id" });
    await model.refresh();
    model.setDraft(SELF_ID, "line one\n");
    model.setComposing(composing);
    expect(model.composerKeyDown(event)).toBe(sends);
    await settle();
    expect(host.named("send_message")).toEqual(sends ? [{ cmd: "send_message", args: { peerId: SELF_ID, text: "line one\n" } }] : []);
  });

  it("takes Enter on a blank draft without sending", async () => {
    const { model, host } = setup({ send_message: () => "id" });
    await model.refresh();
    model.setDraft(SELF_ID, " \u3000\n");
    expect(model.composerKeyDown(enter)).toBe(true);
    await settle();
    expect(host.named("send_message")).toEqual([]);
  });
});
