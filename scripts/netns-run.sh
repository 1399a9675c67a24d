#!/usr/bin/env bash
# Runs a command in a fresh network namespace whose only interface is the loopback.
# Every test runs through this, so nothing a test sends (discovery broadcasts, pairing,
# probes) can leave the machine. Tests that need a LAN build veth pairs inside it.
set -euo pipefail
[ "$#" -gt 0 ] || { echo "usage: netns-run.sh CMD [ARG...]" >&2; exit 2; }
# TLM_NETNS names the namespace made here; test binaries compare it with their own.
inner='ip link set lo up || { echo "netns-run: cannot bring up lo" >&2; exit 97; }
export TLM_NETNS=$(readlink /proc/self/ns/net); exec "$@"'
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --net -- bash -c "$inner" netns-run "$@"
else
  exec unshare --map-root-user --net -- bash -c "$inner" netns-run "$@"
fi
