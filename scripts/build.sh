#!/usr/bin/env bash
# Configures (once) and builds the tree into the given build folder: every
# target, or only those named with --target (before the folder). Extra
# arguments go to CMake's configure step, e.g.
#   scripts/build.sh build-asan -DENGINE_SYSTEM_MALLOC=ON -DCMAKE_CXX_FLAGS=-fsanitize=address,undefined
#   scripts/build.sh --target game --target demo_data build
set -euo pipefail
cd "$(dirname "$0")/.."
targets=()
while [[ "${1:-}" == "--target" ]]; do
  targets+=(--target "$2")
  shift 2
done
dir=${1:-build}
shift || true
if [[ ! -f "$dir/build.ninja" || $# -gt 0 ]]; then
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
fi
cmake --build "$dir" "${targets[@]}" -- -j "$(nproc)"
