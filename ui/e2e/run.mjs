// `npm run e2e`: builds the page and runs the browser suite as CTest's page_browser does, inside
// a network namespace of its own. TLM_ADAPTER names the command adapter; without it the one of
// the source tree's build folder is used (cmake --build build --target tlm-command-adapter).
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const ui = path.join(path.dirname(fileURLToPath(import.meta.url)), "..");
const repo = path.join(ui, "..");
const adapter = path.resolve(process.env.TLM_ADAPTER ?? path.join(repo, "build", "tlm-command-adapter"));
if (!existsSync(adapter)) {
  console.error(`e2e: no command adapter at ${adapter}: build it (cmake --build build --target tlm-command-adapter) or set TLM_ADAPTER`);
  process.exit(2);
}

function run(command, args, env = process.env) {
  const { status, error } = spawnSync(command, args, { cwd: ui, env, stdio: "inherit" });
  if (error) throw error;
  if (status !== 0) process.exit(status ?? 1);
}

run("npm", ["run", "build"]);
run(
  path.join(repo, "scripts", "netns-run.sh"),
  [process.execPath, "--test", "--test-concurrency=1", path.join(ui, "e2e", "page.test.mjs")],
  { ...process.env, TLM_ADAPTER: adapter },
);
