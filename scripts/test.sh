#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test: the sanitizer build
# (ASan + UBSan) of everything, the ThreadSanitizer build of the threaded tests (the
# application's, the agent's and the media layer's) and a short run of each fuzz target over its seeds.
# Every stage runs even when an earlier one failed, so one failure hides nothing; a summary of
# all stages closes the run, which fails if any stage failed.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

summary=()
failed=0

# Runs one stage, timing it; a failed stage is remembered and the run goes on.
stage() {
  local name=$1
  shift
  local start=$SECONDS status
  echo "=== $name"
  "$@"
  status=$?
  local took=$((SECONDS - start))
  if [ "$status" -eq 0 ]; then
    summary+=("$(printf '%-22s passed  %5ss' "$name" "$took")")
  else
    summary+=("$(printf '%-22s FAILED  %5ss' "$name" "$took")")
    failed=1
  fi
  return "$status"
}

# The patterns of a list file (comments and blank lines left out), joined into one regex.
patterns() {
  grep -vE '^[[:space:]]*(#|$)' "$1" | paste -sd '|' -
}

# Runs ctest in a build directory, then fails on any skip that the expected list does not name
# (in CI only: a developer's machine may lack what a test needs).
run_ctest() {
  local dir=$1 log=$2
  shift 2
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 900 "$@") 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  local expected unexpected
  expected=$(patterns "$root/scripts/expected-skips.txt")
  unexpected=$(sed -nE 's/^[[:space:]]*[0-9]+ - (.*) \(Skipped\)$/\1/p' "$log" |
    { if [ -n "$expected" ]; then grep -vxE "$expected"; else cat; fi; } || true)
  if [ -n "$unexpected" ]; then
    # Named with the failures at the end of the run.
    echo "$unexpected" >"$log.skips"
    [ "${CI:-}" = true ] && status=1
  fi
  return "$status"
}

asan_tests() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS=suppressions=$root/scripts/lsan-suppressions.txt \
    run_ctest build-asan "$logs/asan.log"
}

# The threaded tests, less the cases scripts/tsan-excluded.txt names with their reasons.
tsan_tests() {
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan-suppressions.txt \
    run_ctest build-tsan "$logs/tsan.log" -L threaded -E "^($(patterns scripts/tsan-excluded.txt))\$"
}

stage dependencies bash scripts/install-deps.sh || { printf '%s\n' "${summary[@]}"; exit 1; }

# Every test runs once, in the ASan+UBSan build, which keeps a whole run well inside the time
# CI allows; the plain build is the one developers and scripts/run.sh build.
if stage "asan build" bash scripts/build.sh asan; then stage "asan tests" asan_tests; fi
if stage "tsan build" bash scripts/build.sh tsan; then stage "tsan tests" tsan_tests; fi
if stage "fuzz build" bash scripts/build.sh fuzz; then stage "fuzz" bash scripts/fuzz.sh 5; fi

# The failed tests of a ctest log, then the last lines of each one's output: CI may keep only
# the end of what a run printed, so what failed comes last.
failures() {
  local stage=$1 log=$2 names
  [ -f "$log" ] || return 0
  if [ -s "$log.skips" ]; then
    echo "$stage: skipped, and not among scripts/expected-skips.txt:"
    sed 's/^/  /' "$log.skips"
  fi
  names=$(sed -n '/The following tests FAILED:/,$p' "$log" | sed -nE 's/^[[:space:]]*[0-9]+ - (.*) \((.*)\)$/\1 (\2)/p')
  [ -n "$names" ] || return 0
  echo "=== $stage: what failed"
  head -n 6 <<<"$names" | while read -r name _; do
    output=$(awk -v name="$name" '
      /^ *([0-9]+\/[0-9]+ )?Test +#[0-9]+: / { inside = (index($0, " " name " ") > 0); next }
      /^[0-9]+% tests passed/ { inside = 0 }
      inside { print }' "$log")
    # What the test asserted, or what a sanitizer found, is often far from the end.
    echo "--- $name, what it reported:"
    grep -E -A8 ': Failure$|==[0-9]+==ERROR|runtime error:|WARNING: ThreadSanitizer|terminate called|Assertion .* failed' \
      <<<"$output" | head -n 40
    echo "--- $name, the end of its output:"
    tail -n 15 <<<"$output"
  done
  echo "$stage failed:"
  sed 's/^/  /' <<<"$names"
}

failures "asan tests" "$logs/asan.log"
failures "tsan tests" "$logs/tsan.log"
echo "=== summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
