#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds, fuzzes each reader
# for a few seconds and runs every test with CTest.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install_deps.sh --test
./scripts/check_format.sh
./scripts/build.sh build
# A few seconds of libFuzzer on every fuzz target (clang-16 comes with --test).
if command -v clang++-16 >/dev/null; then
  ./scripts/fuzz.sh
fi
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 300 "$@"
