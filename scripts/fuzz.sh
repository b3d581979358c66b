#!/usr/bin/env bash
# Runs each fuzz target (or the one named) for the given number of seconds over its seed corpus.
# Usage: scripts/fuzz.sh [seconds] [target]   (build first: scripts/build.sh fuzz)
# FUZZ_JOBS=N runs N targets at once (default 1); FUZZ_LOGS=DIR keeps each target's full log there.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
only=${2:-}
jobs=${FUZZ_JOBS:-1}
logs=${FUZZ_LOGS:-}
[ -n "$logs" ] && mkdir -p "$logs"
shopt -s nullglob
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

# Targets whose harness talks over the network (a gateway on loopback) run a second time in a
# network namespace of their own, with loopback down, where every send and connect fails.
network_down_targets=" port_mapping_replies "
network_down_reason=
unshare -n true 2>/dev/null || network_down_reason="cannot make a network namespace (unshare -n needs root)"

# One target ("down" as the second argument: with the network down); its summary goes to
# $results/KEY.out and a failure leaves $results/KEY.failed.
run_target() {
  local bin=$1 name=${1##*/fuzz_} key=${1##*/fuzz_} shown=${1##*/fuzz_}
  local work log seeds=() prefix=()
  if [ "${2:-}" = down ]; then
    key="$name.down" shown="$name (network down)" prefix=(unshare -n)
    if [ -n "$network_down_reason" ]; then
      echo "fuzz: $shown FAILED: $network_down_reason" >"$results/$key.out"
      touch "$results/$key.failed"
      return
    fi
  fi
  work=$(mktemp -d)
  log=$(mktemp)
  [ -d "fuzz/corpus/$name" ] && seeds=("$PWD/fuzz/corpus/$name")
  # Undefined behaviour and leaks halt the run like a crash does. The code's log lines stay
  # out of the output (reports and the fuzzer's own lines still reach it).
  if (cd "$work" && ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "${prefix[@]}" "$OLDPWD/$bin" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 -close_fd_mask=2 \
        -artifact_prefix="$work/" . "${seeds[@]}") >"$log" 2>&1; then
    local runs rate last
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
    rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$')
    last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
    echo "fuzz: $shown ran ${seconds}s, $runs runs, $rate exec/s,$(grep -oE ' (cov|ft): [0-9]+' <<<"$last" | tr -d '\n')" \
      >"$results/$key.out"
  else
    {
      echo "fuzz: $shown FAILED"
      tail -n 60 "$log"
      for a in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
        echo "input (base64): $(base64 -w0 "$a")"
      done
    } >"$results/$key.out"
    touch "$results/$key.failed"
  fi
  [ -n "$logs" ] && cp "$log" "$logs/$key.log"
  rm -rf "$work" "$log"
}

names=()
for bin in build-fuzz/fuzz/fuzz_*; do
  name=${bin##*/fuzz_}
  [ -n "$only" ] && [ "$only" != "$name" ] && continue
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run_target "$bin" &
  names+=("$name")
  [[ $network_down_targets == *" $name "* ]] || continue
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run_target "$bin" down &
  names+=("$name.down")
done
wait

failed=0
for name in "${names[@]}"; do
  cat "$results/$name.out"
  [ -e "$results/$name.failed" ] && failed=$((failed + 1))
done
echo "fuzz: ${#names[@]} target(s) ran, $failed failed"
[ "$failed" -eq 0 ]
