#!/usr/bin/env bash
# Fails when a C++ file of the repository differs from what clang-format makes
# of it (the style is .clang-format at the root); prints the files that do.
#   scripts/check_format.sh            check every tracked .h and .cpp
#   scripts/check_format.sh -i         reformat them in place instead
set -euo pipefail
cd "$(dirname "$0")/.."
format=$(command -v clang-format || command -v clang-format-14 || true)
if [[ -z "$format" ]]; then
  echo "clang-format is missing" >&2
  exit 1
fi
mapfile -t files < <(git ls-files '*.h' '*.cpp')
if [[ "${1:-}" == "-i" ]]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" "$format" -i
  exit 0
fi
if ! printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" "$format" --dry-run -Werror \
    2>/tmp/check_format.$$; then
  grep -o '^[^:]*\.\(h\|cpp\):' /tmp/check_format.$$ | sort -u | sed 's/:$/: not formatted/'
  rm -f /tmp/check_format.$$
  exit 1
fi
rm -f /tmp/check_format.$$
