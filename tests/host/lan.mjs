// Two test hosts on a private LAN for the desktop tests: network namespaces of their own, joined by
// a veth pair, 10.231.7.1/24 and 10.231.7.2/24. Nothing in them reaches any other network. The
// hosts are removed, with every process still inside them, when the test ends however it ends.
import { execFileSync } from "node:child_process";
import { constants } from "node:os";

const ip = (...args) => execFileSync("ip", args, { stdio: ["ignore", "pipe", "pipe"], encoding: "utf8" });

// Creates the hosts, or throws when this user may not (namespaces need root).
export function createLan(prefix = `tlmd${process.pid}`) {
  const hosts = ["a", "b"].map((letter, index) => ({
    namespace: `${prefix}-${letter}`,
    link: `${prefix}${letter}`,
    address: `10.231.7.${index + 1}`,
    // The command prefix that runs a program on this host.
    wrap: ["ip", "netns", "exec", `${prefix}-${letter}`],
  }));
  let removed = false;
  const remove = () => {
    if (removed) return;
    removed = true;
    for (const { namespace } of hosts) {
      try {
        for (const pid of ip("netns", "pids", namespace).split(/\s+/).filter(Boolean)) process.kill(Number(pid), "SIGKILL");
        ip("netns", "del", namespace);
      } catch {
        // never created, or already gone
      }
    }
  };
  process.on("exit", remove);
  for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) process.on(signal, () => process.exit(128 + constants.signals[signal]));
  try {
    const [a, b] = hosts;
    for (const { namespace } of hosts) ip("netns", "add", namespace);
    ip("link", "add", a.link, "netns", a.namespace, "type", "veth", "peer", "name", b.link, "netns", b.namespace);
    for (const { namespace, link, address } of hosts) {
      ip("-n", namespace, "addr", "add", `${address}/24`, "brd", "+", "dev", link);
      ip("-n", namespace, "link", "set", "lo", "up");
      ip("-n", namespace, "link", "set", link, "up");
    }
  } catch (error) {
    remove();
    throw error;
  }
  return { hosts, remove };
}
