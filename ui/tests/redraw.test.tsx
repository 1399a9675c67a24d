// What a poll draws again: the main window on a fake host whose every answer is a new copy of
// its state, as the host's are. A row is drawn when its component runs, which creates its
// element; the rows' elements created at a poll are counted through Preact's vnode hook.
import { options, type VNode } from "preact";
import { afterEach, describe, expect, it } from "vitest";
import { MainWindow } from "../src/components/MainView";
import { REFRESH_INTERVAL } from "../src/main-state";
import type { ChatMessage, Peer, Transfer } from "../src/types";
import { mountView } from "./dom";
import { flush, message, peer, SELF_ID, setupMain, snapshotOf, transfer } from "./fakes";

const cleanups: Array<() => void> = [];
afterEach(() => cleanups.splice(0).forEach((cleanup) => cleanup()));

interface State {
  peers: Peer[];
  transfers: Transfer[];
  messages: ChatMessage[];
  now: number;
}

const ROW_CLASSES = { peers: /^peer( |$)/, messages: /^message-row/, cards: /^transfer-card$/ };
type Drawn = Record<keyof typeof ROW_CLASSES, number>;

/** The rows drawn while `during` runs. */
async function rowsDrawn(during: () => Promise<void>): Promise<Drawn> {
  const drawn: Drawn = { peers: 0, messages: 0, cards: 0 };
  const previous = options.vnode;
  options.vnode = (vnode: VNode) => {
    const name = (vnode.props as { class?: unknown }).class;
    for (const [rows, pattern] of Object.entries(ROW_CLASSES))
      if (typeof name === "string" && pattern.test(name)) drawn[rows as keyof Drawn] += 1;
    previous?.(vnode);
  };
  try {
    await during();
  } finally {
    options.vnode = previous;
  }
  return drawn;
}

/** The main window showing the chat with "other": three peers, two of its transfers and 60 chats. */
async function openMain() {
  const state: State = {
    peers: [peer(SELF_ID), peer("other", { displayName: "端末B" }), peer("third", { displayName: "端末C" })],
    transfers: [transfer("t1"), transfer("t2", { status: "transferring", bytes: "10" })],
    messages: Array.from({ length: 60 }, (_, i) => message(i + 1, { peerId: "other" })),
    now: 1000,
  };
  // A new copy at every answer, its members in the other order each time: the host's answers
  // do not keep the members of a record in one order either.
  let reversed = false;
  const reorder = (value: unknown): unknown => {
    if (Array.isArray(value)) return value.map(reorder);
    if (value === null || typeof value !== "object") return value;
    const members = Object.entries(value).map(([name, member]) => [name, reorder(member)] as const);
    return Object.fromEntries(reversed ? members.reverse() : members);
  };
  const copy = <T,>(value: T): T => {
    reversed = !reversed;
    return reorder(value) as T;
  };
  const setup = setupMain({
    snapshot: () => snapshotOf(copy(state.peers), { transfers: copy(state.transfers), now: (state.now += 2) }),
    list_messages: () => copy(state.messages.slice(-50)),
    speed_snapshot: () => null,
  });
  const { root, unmount } = mountView(<MainWindow m={setup.model} />);
  const stop = setup.model.mount();
  cleanups.push(() => {
    stop();
    unmount();
  });
  await flush();
  const row = (name: string) => [...root.querySelectorAll(".peer")].find((r) => r.textContent!.includes(name))!;
  row("端末B").dispatchEvent(new MouseEvent("click", { bubbles: true }));
  await flush();
  const poll = () =>
    rowsDrawn(async () => {
      setup.clock.tick(REFRESH_INTERVAL);
      await flush();
    });
  return { state, root, row, poll };
}

describe("a poll", () => {
  it("draws no row again and changes nothing in the document when the state is unchanged", async () => {
    const { root, poll } = await openMain();
    expect(root.querySelectorAll(".message-row")).toHaveLength(50);
    const before = [...root.querySelectorAll(".peer, .message-row, .transfer-card")];
    const changes: MutationRecord[] = [];
    const observer = new MutationObserver((records) => changes.push(...records));
    observer.observe(root, { subtree: true, childList: true, attributes: true, characterData: true });
    expect(await poll()).toEqual({ peers: 0, messages: 0, cards: 0 });
    observer.disconnect();
    expect(changes).toEqual([]);
    expect([...root.querySelectorAll(".peer, .message-row, .transfer-card")]).toEqual(before);
  });

  it.each<[string, (state: State) => void, Drawn, (root: HTMLElement) => unknown, unknown]>([
    [
      "a peer's unread count",
      (state) => (state.peers[2] = { ...state.peers[2], unread: 4 }),
      { peers: 1, messages: 0, cards: 0 },
      (root) => [...root.querySelectorAll(".peer")][2].querySelector(".count")?.textContent,
      "4",
    ],
    [
      "the selected peer's name, in its row and the header",
      (state) => (state.peers[1] = { ...state.peers[1], displayName: "端末B2" }),
      { peers: 1, messages: 0, cards: 0 },
      (root) => root.querySelector(".conversation-title h1")?.textContent,
      "端末B2",
    ],
    [
      "a chat's status",
      (state) => (state.messages[59] = { ...state.messages[59], status: "unconfirmed" }),
      { peers: 0, messages: 1, cards: 0 },
      (root) => [...root.querySelectorAll(".message-row")].at(-1)?.querySelector(".warning")?.textContent,
      "結果未確認",
    ],
    [
      "a new chat",
      (state) => state.messages.push(message(61, { peerId: "other", text: "新着" })),
      { peers: 0, messages: 1, cards: 0 },
      (root) => [...root.querySelectorAll(".bubble")].at(-1)?.textContent,
      "新着",
    ],
    [
      "a transfer's progress",
      (state) => (state.transfers[1] = { ...state.transfers[1], bytes: "512" }),
      { peers: 0, messages: 0, cards: 1 },
      (root) => root.querySelectorAll(".transfer-card small")[0]?.textContent,
      "512 B / 1.0 KB",
    ],
  ])("draws again only the row of %s", async (_, change, drawn, shown, expected) => {
    const { state, root, poll } = await openMain();
    change(state);
    expect(await poll()).toEqual(drawn);
    expect(shown(root)).toBe(expected);
    expect(await poll()).toEqual({ peers: 0, messages: 0, cards: 0 });
  });

  it("redraws a peer's row when time alone takes it offline", async () => {
    const { state, row, poll } = await openMain();
    state.now = 1000 + 90;
    expect((await poll()).peers).toBe(2);
    expect(row("端末C").querySelector(".presence-mark")?.getAttribute("data-presence")).toBe("offline");
  });
});
