#!/usr/bin/env bash
# Configures and builds one flavour of the project: normal (default), asan or fuzz.
# Usage: scripts/build.sh [normal|asan|fuzz]
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-normal}
jobs=$(nproc)
case "$flavour" in
  normal) dir=build;      args=() ;;
  asan)   dir=build-asan; args=(-DTAVLO_SANITIZE=ON -DTAVLO_BENCH=OFF) ;;
  fuzz)   dir=build-fuzz; args=(-DTAVLO_FUZZ=ON -DTAVLO_TESTS=OFF -DTAVLO_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
