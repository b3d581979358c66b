#!/usr/bin/env bash
# Runs each fuzz target (or the one named) for the given number of seconds over its seed corpus.
# Usage: scripts/fuzz.sh [seconds] [target]   (build first: scripts/build.sh fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
only=${2:-}
shopt -s nullglob
ran=0
for bin in build-fuzz/fuzz/fuzz_*; do
  name=${bin##*/fuzz_}
  [ -n "$only" ] && [ "$only" != "$name" ] && continue
  work=$(mktemp -d)
  seeds=fuzz/corpus/$name
  echo "fuzz: $name for ${seconds}s"
  if [ -d "$seeds" ]; then
    "$bin" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 "$work" "$seeds" 2>&1 | tail -n 3
  else
    "$bin" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 "$work" 2>&1 | tail -n 3
  fi
  rm -rf "$work"
  ran=$((ran + 1))
done
echo "fuzz: $ran target(s) ran without a finding"
