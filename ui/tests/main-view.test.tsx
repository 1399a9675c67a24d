// The main window rendered into the document with a fake host: the composer's keys and input
// method, the presence selector and the add-peer dialog, driven through DOM events.
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { HostError } from "../src/bridge";
import { MainView } from "../src/components/MainView";
import type { Presence } from "../src/types";
import type { Handler } from "./fakes";
import { deferred, fakeHost, peer, SELF_ID, settle, snapshotOf } from "./fakes";
import { choose, keyDown, labelled, mountView, typeInto, until, withText } from "./dom";

let unmount = () => {};
afterEach(() => unmount());

interface Backend {
  presence: Presence;
}

/** The main window against a backend that knows this device and "端末B" and keeps the presence set. */
async function openMain(handlers: (backend: Backend) => Record<string, Handler> = () => ({})) {
  const backend: Backend = { presence: "online" };
  const host = fakeHost({
    snapshot: () => {
      const snap = snapshotOf([peer(SELF_ID, { displayName: "このPC" }), peer("other", { displayName: "端末B" })]);
      snap.settings.presence = backend.presence;
      return snap;
    },
    list_messages: () => [],
    mark_read: () => null,
    send_message: () => "id",
    speed_snapshot: () => null,
    set_presence: (args) => void (backend.presence = args.presence as Presence),
    ...handlers(backend),
  });
  const view = mountView(<MainView client={host.client} />);
  unmount = view.unmount;
  const root = view.root;
  await until(() => withText(root, "h1", "このPC"), "the own chat");
  return { host, root };
}

function composer(root: ParentNode) {
  return labelled<HTMLTextAreaElement>(root, "メッセージ")!;
}

function composition(box: Element, type: "compositionstart" | "compositionend") {
  box.dispatchEvent(new CompositionEvent(type, { bubbles: true }));
}

describe("composer", () => {
  // Chromium and WebKitGTK give a textarea no oncompositionstart or oncompositionend property;
  // happy-dom does, and with them Preact's own composition props would work here as they do in
  // neither engine.
  const engineless = ["oncompositionstart", "oncompositionend"] as const;
  const own = engineless.map((name) => Object.getOwnPropertyDescriptor(HTMLElement.prototype, name));
  beforeAll(() => engineless.forEach((name) => Reflect.deleteProperty(HTMLElement.prototype, name)));
  afterAll(() => engineless.forEach((name, i) => own[i] && Object.defineProperty(HTMLElement.prototype, name, own[i])));

  const enter = { key: "Enter", keyCode: 13 };
  type Step = "compositionstart" | "compositionend" | "blur";

  it.each<[string, Step[], KeyboardEventInit, boolean]>([
    ["Enter sends", [], enter, true],
    ["Ctrl+Enter sends", [], { ...enter, ctrlKey: true }, true],
    ["Shift+Enter keeps its line break", [], { ...enter, shiftKey: true }, false],
    ["Enter flagged as composing", [], { ...enter, isComposing: true }, false],
    ["Enter between compositionstart and compositionend, unflagged", ["compositionstart"], enter, false],
    ["Enter the input method processed (key code 229), after compositionend", ["compositionstart", "compositionend"], { key: "Enter", keyCode: 229 }, false],
    ["Enter once the composition has ended", ["compositionstart", "compositionend"], enter, true],
    ["Enter after a blur cut the composition short", ["compositionstart", "blur"], enter, true],
  ])("%s", async (_, steps, key, sends) => {
    const { host, root } = await openMain();
    const box = composer(root);
    typeInto(box, "へんかんちゅう");
    for (const step of steps) {
      if (step === "blur") box.dispatchEvent(new FocusEvent("blur"));
      else composition(box, step);
    }
    expect(keyDown(box, key)).toBe(sends);
    await settle();
    expect(host.named("send_message")).toEqual(sends ? [{ cmd: "send_message", args: { peerId: SELF_ID, text: "へんかんちゅう" } }] : []);
    if (sends) await until(() => composer(root).value === "", "the emptied draft");
    else expect(box.value).toBe("へんかんちゅう");
  });

  it("forgets a composition when the composer is removed", async () => {
    const { host, root } = await openMain();
    composition(composer(root), "compositionstart");
    labelled(root, "ファイル転送")!.click();
    await until(() => composer(root) === null, "the transfers page");
    labelled(root, "ファイル転送")!.click();
    const box = await until(() => composer(root), "the composer again");
    typeInto(box, "送る");
    expect(keyDown(box, enter)).toBe(true);
    await settle();
    expect(host.named("send_message").map((c) => c.args.text)).toEqual(["送る"]);
  });
});

describe("presence selector", () => {
  function selector(root: ParentNode) {
    return labelled<HTMLSelectElement>(root, "自分のステータス")!;
  }
  function ownMark(root: ParentNode) {
    return root.querySelector(".self .presence-mark")!.getAttribute("data-presence");
  }

  it("sets the chosen presence, locked while the command runs", async () => {
    const saving = deferred<void>();
    const { host, root } = await openMain((backend) => ({
      set_presence: async (args) => {
        await saving.promise;
        backend.presence = args.presence as Presence;
      },
    }));
    choose(selector(root), "away");
    await until(() => selector(root).disabled, "the locked selector");
    expect(host.named("set_presence").map((c) => c.args)).toEqual([{ presence: "away" }]);
    saving.resolve();
    await until(() => !selector(root).disabled, "the unlocked selector");
    expect(selector(root).value).toBe("away");
    await until(() => ownMark(root) === "away", "the own mark");
  });

  it("goes back to the stored presence when the command fails", async () => {
    const { root } = await openMain(() => ({
      set_presence: () => {
        throw new HostError("設定ファイルを書き込めません: 読み取り専用です");
      },
    }));
    choose(selector(root), "busy");
    const alert = await until(() => root.querySelector(".alert span"), "the error bar");
    expect(alert.textContent).toBe("設定ファイルを書き込めません: 読み取り専用です");
    expect(selector(root).value).toBe("online");
    expect(ownMark(root)).toBe("online");
  });
});

describe("add-peer dialog", () => {
  // What the backend answers: its own validation texts, or the peer found.
  function addPeer(args: Record<string, unknown>) {
    if (!/^\d+\.\d+\.\d+\.\d+$/.test(String(args.host))) throw new HostError("IPv4アドレスを指定してください");
    if (args.port === 0) throw new HostError("ポートは1〜65535で指定してください");
    return peer("other", { displayName: "端末B" });
  }

  async function openDialog() {
    const opened = await openMain(() => ({ add_peer: addPeer }));
    labelled(opened.root, "IPで端末を追加")!.click();
    const dialog = await until(() => opened.root.querySelector<HTMLElement>('[role="dialog"]'), "the dialog");
    const [address, port] = [...dialog.querySelectorAll("input")];
    const connect = withText<HTMLButtonElement>(dialog, "button", "接続する")!;
    return { ...opened, dialog, address, port, connect };
  }

  it.each([
    ["an address with a trailing blank", "10.0.0.2 ", "24250", { host: "10.0.0.2 ", port: 24250 }, "IPv4アドレスを指定してください"],
    ["a host name", "host-b", "24250", { host: "host-b", port: 24250 }, "IPv4アドレスを指定してください"],
    ["port 0", "10.0.0.2", "0", { host: "10.0.0.2", port: 0 }, "ポートは1〜65535で指定してください"],
  ])("shows the refusal of %s verbatim and stays open", async (_, address, port, sent, error) => {
    const d = await openDialog();
    expect(d.port.value).toBe("24250");
    typeInto(d.address, address);
    typeInto(d.port, port);
    await until(() => !d.connect.disabled, "the connect button");
    d.connect.click();
    const alert = await until(() => d.root.querySelector(".alert span"), "the error bar");
    expect(alert.textContent).toBe(error);
    expect(d.host.named("add_peer").map((c) => c.args)).toEqual([sent]);
    expect(d.root.querySelector('[role="dialog"]')).not.toBeNull();
    expect([d.address.value, d.port.value]).toEqual([address, port]);
  });

  it("connects only by its button, then closes and opens the device's chat", async () => {
    const d = await openDialog();
    typeInto(d.address, " \u3000\t");
    await settle();
    expect(d.connect.disabled).toBe(true);
    typeInto(d.address, "10.0.0.2");
    await until(() => !d.connect.disabled, "the connect button");
    keyDown(d.address, { key: "Enter", keyCode: 13 });
    await settle();
    expect(d.host.named("add_peer")).toEqual([]);

    d.connect.click();
    await until(() => d.root.querySelector('[role="dialog"]') === null, "the closed dialog");
    await until(() => withText(d.root, "h1", "端末B"), "the device's chat");
    expect(d.host.named("list_messages").at(-1)!.args).toEqual({ peerId: "other" });
  });

  it("closes by its close button, the backend untouched", async () => {
    const d = await openDialog();
    labelled(d.dialog, "閉じる")!.click();
    await until(() => d.root.querySelector('[role="dialog"]') === null, "the closed dialog");
    expect(d.host.named("add_peer")).toEqual([]);
  });
});
