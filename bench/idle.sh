#!/usr/bin/env bash
# What the program costs while nobody uses it: starts the built program in a network namespace
# of its own (loopback only) under Xvfb, with a temporary home and XDG folders, lets it settle,
# then prints over an idle window, for the program and its WebKit web and network processes,
# the share of one core, the wake-ups per second (voluntary and involuntary context switches of
# all threads) and the resident memory.
# Usage: bench/idle.sh [BUILD_DIR]   (IDLE_SETTLE and IDLE_SECONDS override 15 s and 60 s)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
settle=${IDLE_SETTLE:-15}
window=${IDLE_SECONDS:-60}

if [ "${1:-}" != "--inside" ]; then
  build=$(cd "${1:-$here/build}" && pwd)
  [ -x "$build/tamsu-lan-messenger" ] || { echo "idle.sh: no $build/tamsu-lan-messenger (run make build)" >&2; exit 2; }
  exec "$here/scripts/netns-run.sh" xvfb-run -a "$0" --inside "$build/tamsu-lan-messenger"
fi
program=$2
[ -n "${TLM_NETNS:-}" ] || { echo "idle.sh: run it through scripts/netns-run.sh" >&2; exit 2; }

home=$(mktemp -d /tmp/tlm-idle-XXXXXX)
pid=
finish() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap finish EXIT
env -u XDG_RUNTIME_DIR HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  XDG_CACHE_HOME="$home/.cache" "$program" >"$home/program.log" 2>&1 &
pid=$!
ticks=$(getconf CLK_TCK)

# The program and every process below it, as "pid name" lines.
tree() {
  local queue=("$pid") next
  while [ "${#queue[@]}" -gt 0 ]; do
    next=${queue[0]}
    queue=("${queue[@]:1}")
    [ -r "/proc/$next/comm" ] && echo "$next $(cat "/proc/$next/comm")"
    for child in $(cat /proc/"$next"/task/*/children 2>/dev/null); do queue+=("$child"); done
  done
}
# The first process of the tree whose name starts with $1.
find_process() { tree | awk -v name="$1" 'index($2, name) == 1 { print $1; exit }'; }
# utime + stime of a whole process, in clock ticks (fields after the parenthesised name).
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
# "tid switches" for every thread of a process.
switches() {
  for status in /proc/"$1"/task/*/status; do
    awk -v tid="$(basename "$(dirname "$status")")" \
      '/^(non)?voluntary_ctxt_switches/ { n += $2 } END { print tid, n }' "$status" 2>/dev/null || true
  done
}
rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }

echo "idle.sh: $(uptime)"
echo "idle.sh: settling for ${settle} s"
sleep "$settle"
kill -0 "$pid" 2>/dev/null || { echo "idle.sh: the program ended:" >&2; cat "$home/program.log" >&2; exit 1; }
web=$(find_process WebKitWebProces)
network=$(find_process WebKitNetworkP)
names=(program web network)
pids=("$pid" "${web:-}" "${network:-}")
declare -A cpu_before switch_before
for i in "${!pids[@]}"; do
  p=${pids[$i]}
  [ -n "$p" ] || { echo "idle.sh: no ${names[$i]} process found" >&2; exit 1; }
  cpu_before[$i]=$(cpu_ticks "$p")
  switch_before[$i]=$(switches "$p")
done
start=$(date +%s%N)
sleep "$window"
elapsed=$(awk -v a="$start" -v b="$(date +%s%N)" 'BEGIN { print (b - a) / 1e9 }')

printf '%-9s %8s %10s %10s\n' process "cpu %" "wakeups/s" "rss MiB"
total=0
for i in "${!pids[@]}"; do
  p=${pids[$i]}
  cpu=$(awk -v a="${cpu_before[$i]}" -v b="$(cpu_ticks "$p")" -v t="$ticks" -v s="$elapsed" \
    'BEGIN { print (b - a) / t / s * 100 }')
  total=$(awk -v a="$total" -v b="$cpu" 'BEGIN { print a + b }')
  # Threads that ended during the window are missing from the second reading and count nothing.
  wakeups=$( (echo "${switch_before[$i]}" | sed 's/^/a /'; switches "$p" | sed 's/^/b /') | awk '
    $1 == "a" { before[$2] = $3 } $1 == "b" { n += $3 - before[$2] } END { print n + 0 }')
  awk -v name="${names[$i]}" -v cpu="$cpu" -v w="$wakeups" -v s="$elapsed" -v rss="$(rss_kib "$p")" \
    'BEGIN { printf "%-9s %8.2f %10.1f %10.1f\n", name, cpu, w / s, rss / 1024 }'
done
printf '%-9s %8.2f\n' all "$total"
echo "idle.sh: over ${elapsed%.*} s idle; $(uptime)"
