#!/bin/sh
# The game started headless on the demo data, as a person would start it:
# the start-up lines of its log (UTF-16LE) in order and a clean exit; a
# second instance while the first holds the single-instance lock; a start
# without a data folder, which must fail with its reason in the log.
# $1 is the game program, $2 the compiled demo data folder.
game=$1
data=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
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

# A home of its own: registry, lock folder and documents.
export HOME="$root/home"
export XDG_CONFIG_HOME="$root/home/config"
export XDG_DATA_HOME="$root/home/share"
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$root/game/bin" "$root/home" "$root/second"
cp "$game" "$root/game/bin/game"
ln -s "$data" "$root/game/data"
# Settings in the user data folder (the data root) and, for the second
# instance, in its working folder: both log the start-up timing marks.
printf '[performance]\r\n  Perfdata:  1\r\n' >"$root/game/setup.ini"
cp "$root/game/setup.ini" "$root/second/setup.ini"

# 1. A normal start and quit.
(cd "$root/game" && GAME_HEADLESS_FRAMES=5 ./bin/game)
check $? "normal run exits 0"
in_order "$root/game/game.log" "  build |OS version |shell command: |target \"|------------------------------------|  shell init: |exit"
check $? "start-up lines in order in the user data folder's log"
log_text "$root/game/bin/game.log" | grep -q '^init_system_info$'
check $? "system table read before the log moved to the user data folder"

# 2. A second instance while the first holds the lock.
(cd "$root/game" && GAME_HEADLESS_FRAMES=600 ./bin/game) &
first=$!
i=0
while [ -z "$(ls "$XDG_DATA_HOME" 2>/dev/null)" ] && [ $i -lt 200 ]; do
  sleep 0.05
  i=$((i + 1))
done
[ -n "$(ls "$XDG_DATA_HOME" 2>/dev/null)" ]
check $? "the first instance takes the lock file"
rm -f "$root/game/bin/game.log"
(cd "$root/second" && GAME_HEADLESS_FRAMES=5 ../game/bin/game)
check $? "second instance exits 0"
# Its log lies beside the program, and its settings came from its working
# folder (the timing mark shows).
in_order "$root/game/bin/game.log" "init_system_info|  build |------------------------------------|  shell init: |exit"
check $? "second instance logs beside the program"
wait $first
check $? "first instance exits 0"
[ -z "$(ls "$XDG_DATA_HOME" 2>/dev/null)" ]
check $? "the lock file is gone with the first instance"

# 3. No data folder anywhere above the program.
mkdir -p "$root/nodata/bin"
cp "$game" "$root/nodata/bin/game"
(cd "$root/nodata" && GAME_HEADLESS_FRAMES=5 ./bin/game)
[ $? -ne 0 ]
check $? "a start without data exits with an error code"
in_order "$root/nodata/bin/game.log" "error: no data folder|exit"
check $? "the reason is logged"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
