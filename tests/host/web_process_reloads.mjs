// The real program when the page of its window loses its web process again and again: the window
// reloads the page after each of three ends within a minute, then leaves it without one; the window
// still closes, ending the program with status 0.
// Usage: node web_process_reloads.mjs AUTOMATION_BINARY
import assert from "node:assert/strict";
import { eventually, launch, main, tempHome, webkitProcesses } from "./driver.mjs";

const page = await launch(process.argv[2], tempHome());
const webProcesses = () => webkitProcesses(page.program.child.pid).filter(({ name }) => name === "WebKitWebProcess");
const reports = () => page.program.stderr().split("\n").filter((line) => line.startsWith("window main: "));

// Kills the web process of the main window's page, the program's only one; resolves with the
// host's report of it.
async function killWebProcess() {
  const running = webProcesses();
  assert.equal(running.length, 1, "one web process, the main window's");
  const before = reports().length;
  process.kill(running[0].pid, "SIGKILL");
  return (await eventually(() => reports().length > before && reports(), "the host's report")).at(-1);
}

await main([
  ["each of three ends of the page's web process within a minute reloads the page", async () => {
    for (let round = 0; round < 3; ++round) {
      assert.equal(await killWebProcess(), "window main: the web process of its page crashed; reloading the page");
      await page.reconnect();
      await page.ready();
    }
  }],
  ["a fourth end within the minute leaves the window without a page", async () => {
    assert.equal(await killWebProcess(),
      "window main: the web process of its page crashed; not reloaded again after 3 reloads within 60 s");
    // A reload would have started a web process by now.
    await new Promise((resolve) => setTimeout(resolve, 2000));
    assert.deepEqual(webProcesses(), []);
  }],
  ["the window without a page still closes, ending the program with status 0", async () => {
    await page.reconnect();
    await page.close();
    const ended = await page.ended();
    assert.equal(ended.code, 0, ended.stderr);
  }],
]);
