#!/usr/bin/env bash
# Starts the built program. It listens on every interface and broadcasts discovery
# datagrams on the local network, as a LAN messenger must.
set -euo pipefail
build=${1:-build}
exec "$build/tamsu-lan-messenger"
