#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang 16, libFuzzer and the
# address and undefined-behaviour sanitizers (only the libraries they link;
# clang 14 rejects the explicit instantiations of templates with constrained
# members that the strings use) and runs each for a few seconds on a copy of
# its corpus. A crash fails the script; its input is left in build-fuzz/crashes/
# to be added to the corpus once fixed.
#   scripts/fuzz.sh [seconds per target, default 5]
# The test run uses a fixed seed and a bounded number of runs, so a run on a
# faster or slower machine replays a prefix of the same inputs; give a seed
# (FUZZ_SEED=0 for a random one) and FUZZ_RUNS=-1 to search further.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
seed=${FUZZ_SEED:-1}
runs=${FUZZ_RUNS:-20000}
dir=build-fuzz
if [[ ! -f "$dir/build.ninja" ]]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DENGINE_FUZZ=ON -DENGINE_SYSTEM_MALLOC=ON >/dev/null
fi
cmake --build "$dir" --target fuzz_targets -- -j "$(nproc)"
mkdir -p "$dir/crashes"
for corpus in tests/fuzz/*/; do
  name=$(basename "$corpus")
  work=$(mktemp -d)
  echo "fuzzing $name for ${seconds}s"
  if ! "$dir/fuzz/fuzz_$name" -max_total_time="$seconds" -seed="$seed" -runs="$runs" -timeout=10 -rss_limit_mb=4096 \
      -artifact_prefix="$dir/crashes/$name-" -print_final_stats=0 "$work" "$corpus" \
      >"$dir/fuzz_$name.log" 2>&1; then
    tail -n 40 "$dir/fuzz_$name.log"
    rm -rf "$work"
    echo "fuzz target $name failed"
    exit 1
  fi
  rm -rf "$work"
done
