#!/usr/bin/env bash
# Configures and builds one flavour of the project: normal (default), asan, tsan or fuzz.
# Usage: scripts/build.sh [normal|asan|tsan|fuzz]
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-normal}
jobs=$(nproc)
targets=()
case "$flavour" in
  normal) dir=build;      args=() ;;
  asan)   dir=build-asan; args=(-DTAVLO_SANITIZE=ON -DTAVLO_BENCH=OFF) ;;
  # ThreadSanitizer only for the threaded tests (label "threaded"): the application's and
  # the agent's test programs and what they link, to keep the run short.
  tsan)   dir=build-tsan; args=(-DTAVLO_TSAN=ON -DTAVLO_BENCH=OFF)
          targets=(test_app_foundation test_app_formatters test_app_models test_app_core test_app_google test_agent tavlo_core_host) ;;
  fuzz)   dir=build-fuzz; args=(-DTAVLO_FUZZ=ON -DTAVLO_TESTS=OFF -DTAVLO_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
cmake --build "$dir" -j "$jobs" ${targets:+--target "${targets[@]}"}
