// How long one refresh of the main window takes in WebKitGTK with years of state: the real
// program (its automation build) starts on a home that bench_page_state filled with 300 peers,
// 500 transfers and a conversation of 1,100 chats; the bench opens that conversation, presses
// "以前のメッセージを表示" twenty times (1,050 chats shown), then watches the window's own polls.
// For each refresh it takes, from inside the page, the time from the snapshot's answer to the
// end of the work that answer and the ones after it (list_messages, mark_read) cause: the
// script, the rendering and a forced style and layout pass, each answer's share ending when the
// page next gets to run a task. Prints the median of the refreshes in the conversation, then on
// the transfers page (all 500 cards). Target: at most 16 ms. WebKit's clock has steps of 1 ms.
//
// Usage: node bench/page_refresh.mjs [BUILD_DIR]   (REFRESHES overrides 10 per view)
// It runs itself again in a network namespace of its own under Xvfb.
import { spawnSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { loadavg } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { eventually, launch, main, tempHome } from "../tests/host/driver.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const build = resolve(process.argv[2] ?? join(here, "..", "build"));
const REFRESHES = Number(process.env.REFRESHES ?? 10);
const SHOWN_PAGES = 20;
const PAGE_SIZE = 50;
const IDENTIFIER = "net.tamsu.lanmessenger";

if (!process.env.TLM_NETNS || !process.env.DISPLAY) {
  const inside = spawnSync(join(here, "..", "scripts", "netns-run.sh"),
    ["xvfb-run", "-a", "-s", "-screen 0 1280x900x24", process.execPath, fileURLToPath(import.meta.url), build],
    { stdio: "inherit" });
  process.exit(inside.status ?? 1);
}

const home = tempHome();
const configDir = join(home, ".config", IDENTIFIER);
const dataDir = join(home, ".local", "share", IDENTIFIER);
mkdirSync(configDir, { recursive: true });
mkdirSync(dataDir, { recursive: true });
const seeded = spawnSync(join(build, "bench_page_state"), [configDir, dataDir], { stdio: "inherit" });
if (seeded.status !== 0) throw new Error("bench_page_state failed");

// Wraps the bridge of the page (the handler is kept referenced: a wrapper the collector drops
// comes back without the override): every answer of a refresh's commands is timed from its arrival
// until the page runs its next task (all the promise callbacks and renders it caused are done
// by then), with a style and layout pass forced at that point. A refresh's work is the union of
// these spans: the page may handle one answer before the task that ends an earlier one.
const RECORDER = `
const handler = (window.__bridgeHandler = window.webkit.messageHandlers.tlm);
const post = handler.postMessage.bind(handler);
const refreshes = (window.__refreshes = []);
const nextTask = () => new Promise((resolve) => {
  const channel = new MessageChannel();
  channel.port1.onmessage = () => resolve();
  channel.port2.postMessage(null);
});
handler.postMessage = (request) => post(request).then((reply) => {
  const answered = performance.now();
  if (request.cmd === "snapshot") refreshes.push([]);
  const spans = refreshes.at(-1);
  if (spans && ["snapshot", "list_messages", "mark_read"].includes(request.cmd)) {
    nextTask().then(() => {
      void document.documentElement.offsetHeight;
      spans.push([answered, performance.now()]);
    });
  }
  return reply;
});
done();`;

// The time the spans [begin, end] cover together.
function covered(spans) {
  let total = 0, reached = -Infinity;
  for (const [begin, end] of [...spans].sort((a, b) => a[0] - b[0])) {
    total += Math.max(0, end - Math.max(begin, reached));
    reached = Math.max(reached, end);
  }
  return total;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const ms = (value) => `${value.toFixed(1)} ms`;
const count = (page, selector) => page.run(`done(document.querySelectorAll(${JSON.stringify(selector)}).length)`);

// Prints the figures of the refreshes that begin from now on, once `REFRESHES` of them have
// ended (the one begun last may still run).
async function measure(page, what) {
  await page.run(`window.__refreshes.length = 0; done()`);
  const deadline = Date.now() + REFRESHES * 5000;
  let refreshes = [];
  while (refreshes.length <= REFRESHES) {
    if (Date.now() > deadline) throw new Error(`${refreshes.length} of ${REFRESHES} refreshes seen`);
    await sleep(1000);
    refreshes = await page.run(`done(window.__refreshes)`);
  }
  refreshes = refreshes.slice(0, REFRESHES);
  const work = refreshes.map(covered);
  const wall = refreshes.map((spans) => Math.max(...spans.map(([, end]) => end)) - Math.min(...spans.map(([begin]) => begin)));
  console.log(`${what}: median ${ms(median(work))} of page work per refresh (min ${ms(Math.min(...work))}, max ${
    ms(Math.max(...work))}); ${ms(median(wall))} from the snapshot's answer to the end, round trips included`);
}

const page = await launch(join(build, "src", "host", "tlm_program_automation"), home);
console.log(`page_refresh: load average ${loadavg().map((l) => l.toFixed(2)).join(" ")}, ${REFRESHES} refreshes a view`);
await main([
  ["the seeded conversation, twenty pages back", async () => {
    await eventually(async () => (await count(page, ".peers button.peer")) === 301, "the peer list", 30000);
    await page.click(`//div[@class="peers"]/button[.//strong/text()[1]="端末 0"]`);
    await eventually(async () => (await count(page, ".history .message-row")) === PAGE_SIZE, "the conversation");
    for (let pages = 1; pages <= SHOWN_PAGES; ++pages) {
      await page.click(".history .load-older");
      await eventually(async () => (await count(page, ".history .message-row")) === (pages + 1) * PAGE_SIZE,
        `page ${pages + 1} of the conversation`);
    }
    await page.run(RECORDER);
  }],
  ["refreshes of the conversation", () =>
    measure(page, `conversation (301 peer rows, ${(SHOWN_PAGES + 1) * PAGE_SIZE} chats)`)],
  ["refreshes of the transfers page", async () => {
    await page.click(`button[aria-label="ファイル転送"]`);
    await eventually(async () => (await count(page, ".transfer-card")) === 500, "the transfers page");
    await measure(page, "transfers page (301 peer rows, 500 cards)");
  }],
  ["closing the window ends the program", async () => {
    await page.close();
    await page.ended();
  }],
]);
