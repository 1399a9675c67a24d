#!/usr/bin/env bash
# What the program costs while nobody uses it, beside what the design's polling alone costs: builds
# bench/idle_window.c (one window, one web view, only the two polls of the page at rest through the
# same kind of bridge), then, in a network namespace of its own (loopback only) under Xvfb, runs that
# window and the built program alternately, each round with a temporary home and XDG folders. Each
# run settles, then is measured over an idle window: for the process and its WebKit web and network
# processes, the share of one core, the wake-ups per second (voluntary and involuntary context
# switches of all threads) and the resident memory. The closing lines give the means over the rounds
# and the program's ratio to the polling window in CPU and in wake-ups.
# Usage: bench/idle.sh [BUILD_DIR]
#   IDLE_ROUNDS, IDLE_SETTLE and IDLE_SECONDS override 3 rounds, 15 s and 60 s.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
rounds=${IDLE_ROUNDS:-3}
settle=${IDLE_SETTLE:-15}
window=${IDLE_SECONDS:-60}

if [ "${1:-}" != "--inside" ]; then
  build=$(cd "${1:-$here/build}" && pwd)
  [ -x "$build/tamsu-lan-messenger" ] || { echo "idle.sh: no $build/tamsu-lan-messenger (run make build)" >&2; exit 2; }
  mkdir -p "$build/bench"
  # shellcheck disable=SC2046 # pkg-config's flags are words
  cc -O2 -Wall -Wextra -o "$build/bench/idle_window" "$here/bench/idle_window.c" \
    $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
  exec "$here/scripts/netns-run.sh" xvfb-run -a "$0" --inside "$build/bench/idle_window" "$build/tamsu-lan-messenger"
fi
kinds=(polling program)
binaries=("$2" "$3")
[ -n "${TLM_NETNS:-}" ] || { echo "idle.sh: run it through scripts/netns-run.sh" >&2; exit 2; }

home=
pid=
# Ends the running process and waits until its WebKit processes are gone too.
stop() {
  if [ -n "$pid" ]; then
    local left
    left=$(tree | awk '{ print $1 }')
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
      # shellcheck disable=SC2086 # one pid a word
      kill -0 $left 2>/dev/null || break
      sleep 0.1
    done
    # shellcheck disable=SC2086
    kill -KILL $left 2>/dev/null || true
    pid=
  fi
  if [ -n "$home" ]; then rm -rf "$home"; home=; fi
}
trap stop EXIT
ticks=$(getconf CLK_TCK)

# The running process and every process below it, as "pid name" lines.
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

# Runs binary $2 as kind $1 once: prints a row per process and appends "kind cpu wakeups" of the
# whole tree to the file $3.
measure() {
  local kind=$1 binary=$2 totals=$3
  home=$(mktemp -d /tmp/tlm-idle-XXXXXX)
  env -u XDG_RUNTIME_DIR HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" "$binary" >"$home/output.log" 2>&1 &
  pid=$!
  sleep "$settle"
  kill -0 "$pid" 2>/dev/null || { echo "idle.sh: the $kind process ended:" >&2; cat "$home/output.log" >&2; exit 1; }
  local names=("$kind" web network)
  local pids=("$pid" "$(find_process WebKitWebProces)" "$(find_process WebKitNetworkP)")
  local -A cpu_before switch_before
  for i in "${!pids[@]}"; do
    [ -n "${pids[$i]}" ] || { echo "idle.sh: no ${names[$i]} process found for $kind" >&2; exit 1; }
    cpu_before[$i]=$(cpu_ticks "${pids[$i]}")
    switch_before[$i]=$(switches "${pids[$i]}")
  done
  local start elapsed cpu wakeups total_cpu=0 total_wakeups=0
  start=$(date +%s%N)
  sleep "$window"
  elapsed=$(awk -v a="$start" -v b="$(date +%s%N)" 'BEGIN { print (b - a) / 1e9 }')
  for i in "${!pids[@]}"; do
    p=${pids[$i]}
    cpu=$(awk -v a="${cpu_before[$i]}" -v b="$(cpu_ticks "$p")" -v t="$ticks" -v s="$elapsed" \
      'BEGIN { print (b - a) / t / s * 100 }')
    # Threads that ended during the window are missing from the second reading and count nothing.
    wakeups=$( (echo "${switch_before[$i]}" | sed 's/^/a /'; switches "$p" | sed 's/^/b /') | awk -v s="$elapsed" '
      $1 == "a" { before[$2] = $3 } $1 == "b" { n += $3 - before[$2] } END { print n / s }')
    total_cpu=$(awk -v a="$total_cpu" -v b="$cpu" 'BEGIN { print a + b }')
    total_wakeups=$(awk -v a="$total_wakeups" -v b="$wakeups" 'BEGIN { print a + b }')
    awk -v name="${names[$i]}" -v cpu="$cpu" -v w="$wakeups" -v rss="$(rss_kib "$p")" \
      'BEGIN { printf "  %-9s %8.2f %10.1f %10.1f\n", name, cpu, w, rss / 1024 }'
  done
  awk -v cpu="$total_cpu" -v w="$total_wakeups" 'BEGIN { printf "  %-9s %8.2f %10.1f\n", "all", cpu, w }'
  echo "$kind $total_cpu $total_wakeups" >>"$totals"
  stop
}

totals=$(mktemp /tmp/tlm-idle-totals-XXXXXX)
trap 'stop; rm -f "$totals"' EXIT
echo "idle.sh: $rounds rounds, each settling ${settle} s and measured over ${window} s idle"
for round in $(seq "$rounds"); do
  for k in "${!kinds[@]}"; do
    echo "round $round, ${kinds[$k]} (load $(cut -d' ' -f1-3 /proc/loadavg))"
    printf '  %-9s %8s %10s %10s\n' process "cpu %" "wakeups/s" "rss MiB"
    measure "${kinds[$k]}" "${binaries[$k]}" "$totals"
  done
done
awk '
  { cpu[$1] += $2; wakeups[$1] += $3; n[$1]++ }
  END {
    printf "mean over %d rounds: polling window %.2f %% cpu, %.1f wakeups/s; program %.2f %% cpu, %.1f wakeups/s\n",
      n["program"], cpu["polling"] / n["polling"], wakeups["polling"] / n["polling"],
      cpu["program"] / n["program"], wakeups["program"] / n["program"]
    printf "program / polling window: %.2fx cpu, %.2fx wakeups\n",
      (cpu["program"] / n["program"]) / (cpu["polling"] / n["polling"]),
      (wakeups["program"] / n["program"]) / (wakeups["polling"] / n["polling"])
  }' "$totals"
echo "idle.sh: $(uptime)"
