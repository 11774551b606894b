# Shared by the scripts that run the game on the demo data (sourced, not
# run): a home and a game folder of their own under a temporary root, the
# log read back as text, and the tally of checks.
# Usage: game_run_setup GAME DATA; then $root, $root/game (the data root and
# user data folder, with the program in bin/) and $XDG_DATA_HOME (the lock
# folder) are there.

passed=0
failed=0

check() {
  if [ "$1" = 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $2"
  fi
}

# Prints the tally; the script's status.
report() {
  echo "$passed passed, $failed failed"
  [ "$failed" = 0 ]
}

# The log as UTF-8 lines without CR and byte-order mark.
log_text() {
  iconv -f UTF-16LE -t UTF-8 "$1" 2>/dev/null | tr -d '\r' | sed '1s/^\xEF\xBB\xBF//'
}

# Each pattern (a line start) on a later line than the one before.
in_order() {
  file=$1
  shift
  log_text "$file" | awk -v list="$*" '
    BEGIN { n = split(list, want, "|"); k = 1 }
    k <= n && index($0, want[k]) == 1 { k++ }
    END { exit k <= n }'
}

game_run_setup() {
  root=$(mktemp -d)
  trap 'rm -rf "$root"' EXIT
  # A home of its own: registry, lock folder and documents.
  export HOME="$root/home"
  export XDG_CONFIG_HOME="$root/home/config"
  export XDG_DATA_HOME="$root/home/share"
  mkdir -p "$root/game/bin" "$root/home" "$root/second"
  cp "$1" "$root/game/bin/game"
  ln -s "$2" "$root/game/data"
  # Settings in the user data folder (the data root) and, for a second
  # instance, in its working folder: both log the start-up timing marks.
  printf '[performance]\r\n  Perfdata:  1\r\n' >"$root/game/setup.ini"
  cp "$root/game/setup.ini" "$root/second/setup.ini"
}

# No file is left in the lock folder.
lock_folder_empty() {
  [ -z "$(ls "$XDG_DATA_HOME" 2>/dev/null)" ]
}
