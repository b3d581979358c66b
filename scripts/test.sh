#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test: the crash report's tests in a plain
# build of their program alone (the sanitizers keep their own fault handlers), the sanitizer build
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

# The entries of a list file, one a line (comments and blank lines left out).
entries() {
  grep -vE '^[[:space:]]*(#|$)' "$1"
}

# The patterns of a list file joined into one regex.
patterns() {
  entries "$1" | paste -sd '|' -
}

# Runs ctest in a build directory, then notes each skip against the stage's own list of expected
# skips (none when no list is given) and fails on any skip that list does not name (in CI only: a
# developer's machine may lack what a test needs).
run_ctest() {
  local dir=$1 log=$2 list=$3
  shift 3
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 900 "$@") 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  local expected=""
  [ -n "$list" ] && expected=$(patterns "$root/$list")
  echo "$list" >"$log.list"
  sed -nE 's/^[[:space:]]*[0-9]+ - (.*) \(Skipped\)$/\1/p' "$log" >"$log.skipped"
  if [ -n "$expected" ]; then
    grep -vxE "$expected" "$log.skipped" >"$log.skips" || true
  else
    cp "$log.skipped" "$log.skips"
  fi
  if [ -s "$log.skips" ]; then
    # Named with the failures at the end of the run.
    [ "${CI:-}" = true ] && status=1
  fi
  return "$status"
}

# The crash report's tests: a plain build of their program and what it links, nothing more.
crash_build() {
  cmake -S . -B build -G Ninja >/dev/null && cmake --build build -j "${TAVLO_JOBS:-$jobs}" --target test_crash_report
}

crash_tests() {
  run_ctest build "$logs/crash.log" "" -L crash_report --no-tests=error
}

asan_tests() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS=suppressions=$root/scripts/lsan-suppressions.txt \
    run_ctest build-asan "$logs/asan.log" scripts/expected-skips-asan.txt
}

# The threaded tests, less the cases scripts/tsan-excluded.txt names with their reasons. Every
# one of them, the canary included, runs with these options; the cases that hand work to Qt's
# own threads (scripts/tsan-qt-threads.txt) run after them with Qt Core's rule added.
# The programs the tests start (the core host, say) write their reports into a folder of the
# stage's (tests/support/spawn.cpp), since their standard error is often dropped: any report
# there fails the stage.
tsan_tests() {
  local options=halt_on_error=1:second_deadlock_stack=1 status=0
  local children=$logs/tsan-children
  mkdir -p "$children"
  TSAN_OPTIONS=$options:suppressions=$root/scripts/tsan-suppressions.txt TAVLO_CHILD_SANITIZER_REPORTS=$children \
    run_ctest build-tsan "$logs/tsan.log" scripts/expected-skips-tsan.txt -L threaded \
    -E "^($(patterns scripts/tsan-excluded.txt)|$(patterns scripts/tsan-qt-threads.txt))\$" || status=1
  cat scripts/tsan-suppressions.txt scripts/tsan-suppressions-qt-threads.txt >"$logs/tsan-qt-suppressions.txt"
  TSAN_OPTIONS=$options:suppressions=$logs/tsan-qt-suppressions.txt TAVLO_CHILD_SANITIZER_REPORTS=$children \
    run_ctest build-tsan "$logs/tsan-qt.log" scripts/expected-skips-tsan.txt -L threaded --no-tests=error \
    -R "^($(patterns scripts/tsan-qt-threads.txt))\$" -E "^($(patterns scripts/tsan-excluded.txt))\$" || status=1
  child_reports "$children" || status=1
  return "$status"
}

# The sanitizer reports child processes left in a folder; fails when there is any.
child_reports() {
  local folder=$1 report status=0
  for report in "$folder"/*; do
    [ -f "$report" ] || continue
    status=1
    echo "--- a program a test started (${report##*/}) reported:"
    head -n 60 "$report"
  done
  return "$status"
}

stage dependencies bash scripts/install-deps.sh || { printf '%s\n' "${summary[@]}"; exit 1; }

# Every test runs once, in the ASan+UBSan build, which keeps a whole run well inside the time
# CI allows; the plain build is the one developers and scripts/run.sh build, and CI builds of it
# only the crash report's tests, which skip under the sanitizers.
if stage "crash report build" crash_build; then stage "crash report tests" crash_tests; fi
if stage "asan build" bash scripts/build.sh asan; then stage "asan tests" asan_tests; fi
if stage "tsan build" bash scripts/build.sh tsan; then stage "tsan tests" tsan_tests; fi
if stage "fuzz build" bash scripts/build.sh fuzz; then stage "fuzz" bash scripts/fuzz.sh 5; fi

# The failed tests of a ctest log, then the last lines of each one's output: CI may keep only
# the end of what a run printed, so what failed comes last.
failures() {
  local stage=$1 log=$2 names
  [ -f "$log" ] || return 0
  if [ -s "$log.skips" ]; then
    echo "$stage: skipped, and not on its list of expected skips:"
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

# Each stage's list of expected skips, then what skipped in it.
skips() {
  local stage=$1 log=$2 list
  [ -f "$log" ] || return 0
  list=$(cat "$log.list")
  if [ -n "$list" ]; then
    echo "$stage may skip what $list names:"
    entries "$root/$list" | sed 's/^/    /'
  else
    echo "$stage may skip nothing"
  fi
  [ -s "$log.skipped" ] || { echo "  nothing skipped"; return 0; }
  while read -r name; do
    if grep -qxF "$name" "$log.skips"; then echo "  skipped, NOT on the list: $name"; else echo "  skipped: $name"; fi
  done <"$log.skipped"
}

echo "=== skips"
skips "crash report tests" "$logs/crash.log"
skips "asan tests" "$logs/asan.log"
skips "tsan tests" "$logs/tsan.log"
skips "tsan tests (Qt's threads)" "$logs/tsan-qt.log"
failures "crash report tests" "$logs/crash.log"
failures "asan tests" "$logs/asan.log"
failures "tsan tests" "$logs/tsan.log"
failures "tsan tests (Qt's threads)" "$logs/tsan-qt.log"
if [ -d "$logs/tsan-children" ] && ! child_reports "$logs/tsan-children" >/dev/null; then
  echo "=== tsan tests: what the programs the tests started reported"
  child_reports "$logs/tsan-children"
fi
echo "=== summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
