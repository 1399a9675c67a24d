// The real program at rest in WebKitGTK: the main window's polls go on, the service's state-changed
// events arrive, and while nothing the page shows has changed, nothing in its document changes
// either (no node, attribute or text is touched), so the window is not drawn again.
// Usage: node page_at_rest.mjs AUTOMATION_BINARY
import assert from "node:assert/strict";
import { eventually, launch, main, tempHome } from "./driver.mjs";

const page = await launch(process.argv[2], tempHome());
// Refreshes watched; each also brings about eight speed polls and two or so state-changed events.
const REFRESHES = 3;

await main([
  ["the own chat opens and shows a message sent to this device", async () => {
    const snapshot = await page.command("snapshot");
    assert.equal(snapshot.ok, true, snapshot.error);
    const sent = await page.command("send_message", { peerId: snapshot.value.identity.deviceId, text: "メモ 👍" });
    assert.equal(sent.ok, true, sent.error);
    await eventually(() => page.run(`done(document.querySelectorAll(".message-row").length === 1)`), "the message");
  }],
  [`over ${REFRESHES} refreshes, their speed polls and the events, the document is left as it is`, async () => {
    const { calls, events, changes } = await page.run(`
      const handler = window.webkit.messageHandlers.tlm;
      const post = handler.postMessage.bind(handler);
      const calls = {};
      let events = 0;
      window.addEventListener("tlm-host-event", () => ++events);
      const changes = [];
      const where = (node) => node.nodeType === Node.ELEMENT_NODE ? node.tagName.toLowerCase() +
        (node.className ? "." + String(node.className).trim().replace(/ +/g, ".") : "") : node.nodeName;
      const observer = new MutationObserver((records) => {
        for (const record of records)
          changes.push([record.type, where(record.target) + " in " + where(record.target.parentNode ?? document),
            record.attributeName]);
      });
      observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
      // The refresh after the last watched one starts once that one and its drawing have ended.
      handler.postMessage = (request) => {
        calls[request.cmd] = (calls[request.cmd] ?? 0) + 1;
        if (request.cmd === "snapshot" && calls.snapshot > ${REFRESHES}) {
          observer.disconnect();
          done({ calls, events, changes });
        }
        return post(request);
      };`);
    assert.deepEqual(changes, []);
    assert.ok(calls.list_messages >= REFRESHES && calls.speed_snapshot >= 4 * REFRESHES && events >= REFRESHES,
      `polls and events went on: ${JSON.stringify({ calls, events })}`);
  }],
  ["closing the main window ends the program with status 0", async () => {
    await page.close();
    const ended = await page.ended();
    assert.equal(ended.code, 0, ended.stderr);
  }],
]);
