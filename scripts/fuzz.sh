#!/usr/bin/env bash
# Runs each fuzz target (or the one named) for the given number of seconds over its seed corpus.
# Usage: scripts/fuzz.sh [seconds] [target]   (build first: scripts/build.sh fuzz)
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
only=${2:-}
shopt -s nullglob
ran=0
failed=0
for bin in build-fuzz/fuzz/fuzz_*; do
  name=${bin##*/fuzz_}
  [ -n "$only" ] && [ "$only" != "$name" ] && continue
  work=$(mktemp -d)
  log=$(mktemp)
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  if (cd "$work" && "$OLDPWD/$bin" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
        -artifact_prefix="$work/" . "${seeds[@]/#/$OLDPWD/}") >"$log" 2>&1; then
    echo "fuzz: $name ran ${seconds}s, $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs"
  else
    echo "fuzz: $name FAILED"
    tail -n 60 "$log"
    for a in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
      echo "input (base64): $(base64 -w0 "$a")"
    done
    failed=$((failed + 1))
  fi
  rm -rf "$work" "$log"
  ran=$((ran + 1))
done
echo "fuzz: $ran target(s) ran, $failed failed"
[ "$failed" -eq 0 ]
