#!/usr/bin/env bash
# Configures and builds one flavour of the project: normal (default), asan, tsan or fuzz; only
# the targets named after it, when any are.
# Usage: scripts/build.sh [normal|asan|tsan|fuzz] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-normal}
shift || true
jobs=${TAVLO_JOBS:-$(nproc)}
targets=("$@")
light=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
case "$flavour" in
  normal) dir=build;      args=() ;;
  # The sanitizer flavours build at -O1 with line tables only: about a third less compile
  # time than -O2 -g, and their reports still name files and lines.
  asan)   dir=build-asan; args=(-DTAVLO_SANITIZE=ON -DTAVLO_BENCH=OFF "${light[@]}") ;;
  # ThreadSanitizer only for the threaded tests (label "threaded": the application's, the
  # agent's and the media layer's test programs) and what they link, to keep the run short.
  tsan)   dir=build-tsan; args=(-DTAVLO_TSAN=ON -DTAVLO_BENCH=OFF "${light[@]}")
          [ ${#targets[@]} -gt 0 ] || targets=(tavlo_threaded_tests tavlo_core_host) ;;
  # The fuzz targets take the chat core's layers only, so the application is left out.
  fuzz)   dir=build-fuzz; args=(-DTAVLO_FUZZ=ON -DTAVLO_TESTS=OFF -DTAVLO_BENCH=OFF -DTAVLO_APP=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
cmake --build "$dir" -j "$jobs" ${targets:+--target "${targets[@]}"}
