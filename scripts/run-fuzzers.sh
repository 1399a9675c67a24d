#!/usr/bin/env bash
# Runs every fuzz_<name> of a fuzz build for a fixed time, seeded from tests/fuzz/corpus/<name>/.
# The corpus is copied first so that a run never writes into the source tree.
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd); seconds=${2:-20}
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
targets=("$build"/fuzz_*)
[ "${#targets[@]}" -gt 0 ] || { echo "run-fuzzers: no fuzz targets"; exit 0; }
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
passed=0; failed=0
for target in "${targets[@]}"; do
  name=${target##*/fuzz_}
  corpus="$work/$name"; mkdir -p "$corpus"
  [ -d "$root/tests/fuzz/corpus/$name" ] && cp -r "$root/tests/fuzz/corpus/$name/." "$corpus/"
  echo "fuzz $name: ${seconds}s"
  if (cd "$work" && "$root/scripts/netns-run.sh" "$target" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 "$corpus" >"$work/$name.log" 2>&1); then
    passed=$((passed + 1))
  else
    failed=$((failed + 1)); tail -n 60 "$work/$name.log"
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
