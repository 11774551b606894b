#!/usr/bin/env bash
# Installs what is missing, builds, and runs the game on the bundled demo data.
# Without a display the game runs headless and closes itself after
# GAME_HEADLESS_FRAMES frames (default 300).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install_deps.sh
# Only the game, the tools that build its data and the demo data: the tests
# and benchmarks are left to ./test.sh.
./scripts/build.sh --target game --target demo_data build
exec ./build/game "$@"
