#!/usr/bin/env bash
# Builds the tree with AddressSanitizer and UndefinedBehaviorSanitizer (asan,
# in build-asan) or with ThreadSanitizer (tsan, in build-tsan), both with the
# C library's allocator, and runs the whole test suite with CTest under it.
# Only reports from third-party libraries are suppressed, by the files in
# scripts/sanitizers/; any other report fails the test it occurs in.
#   scripts/sanitize.sh asan|tsan [more ctest arguments, e.g. -R Command]
# JOBS sets the build's and the test run's parallelism (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
rules=$root/scripts/sanitizers
kind=${1:-}
shift || true
case "$kind" in
  asan)
    dir=build-asan
    flags=-fsanitize=address,undefined
    export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
    export LSAN_OPTIONS="suppressions=$rules/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
    timeout=300
    ;;
  tsan)
    dir=build-tsan
    flags=-fsanitize=thread
    # Every report is printed; the program then exits with 66, failing its test.
    export TSAN_OPTIONS="suppressions=$rules/tsan.supp:halt_on_error=0:second_deadlock_stack=1:print_suppressions=0"
    # The zip writer's test that streams 4 GiB takes about 8 minutes here.
    timeout=1200
    ;;
  *)
    echo "usage: $0 asan|tsan [ctest arguments]" >&2
    exit 2
    ;;
esac
jobs=${JOBS:-$(nproc)}
# The options reach every test through the environment: the test programs,
# the shell-script tests and the programs they start, and those under
# xvfb-run.
cmake -S . -B "$dir" -G Ninja -DENGINE_SYSTEM_MALLOC=ON -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$dir" -- -j "$jobs"
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout "$timeout" "$@"
