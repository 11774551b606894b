#!/bin/sh
# The game started headless on the demo data, as a person would start it:
# the start-up lines of its log (UTF-16LE) in order and a clean exit; a
# second instance while the first holds the single-instance lock; a start
# whose lock file cannot be made and a start without a data folder, which
# must fail with their reasons in the log and on standard error.
# $1 is the game program, $2 the compiled demo data folder.
game=$1
. "$(dirname "$0")/game_run_helpers.sh"
game_run_setup "$1" "$2"
unset DISPLAY WAYLAND_DISPLAY

# 1. A normal start and quit.
(cd "$root/game" && GAME_HEADLESS_FRAMES=5 ./bin/game)
check $? "normal run exits 0"
in_order "$root/game/game.log" "  build |OS version |shell command: |target \"|------------------------------------|  shell init: |exit"
check $? "start-up lines in order in the user data folder's log"
log_text "$root/game/bin/game.log" | grep -q '^init_system_info$'
check $? "system table read before the log moved to the user data folder"

# 2. A second instance while the first holds the lock. The first runs until
# it is told to end, so a slow machine cannot let it finish before the
# second starts.
(cd "$root/game" && GAME_HEADLESS_FRAMES=0 exec ./bin/game) &
first=$!
i=0
while lock_folder_empty && [ $i -lt 600 ]; do
  sleep 0.05
  i=$((i + 1))
done
! lock_folder_empty
check $? "the first instance takes the lock file"
rm -f "$root/game/bin/game.log"
(cd "$root/second" && GAME_HEADLESS_FRAMES=5 ../game/bin/game)
check $? "second instance exits 0"
# Its log lies beside the program, and its settings came from its working
# folder (the timing mark shows).
in_order "$root/game/bin/game.log" "init_system_info|  build |------------------------------------|  shell init: |exit"
check $? "second instance logs beside the program"
kill -TERM $first
wait $first
check $? "first instance exits 0"
lock_folder_empty
check $? "the lock file is gone with the first instance"

# 3. The lock file cannot be made: a file stands where its folder should be.
mv "$XDG_DATA_HOME" "$root/share.kept" 2>/dev/null
: >"$XDG_DATA_HOME"
rm -f "$root/game/bin/game.log"
(cd "$root/game" && GAME_HEADLESS_FRAMES=5 ./bin/game 2>"$root/lock.err")
[ $? -ne 0 ]
check $? "a start whose lock file cannot be made exits with an error code"
in_order "$root/game/bin/game.log" "init_system_info|error: cannot create the lock file|exit"
check $? "the lock failure is logged beside the program"
grep -q '^error: cannot create the lock file ".*}": .' "$root/lock.err"
check $? "the lock failure is on standard error"
rm -f "$XDG_DATA_HOME"

# 4. No data folder anywhere above the program.
mkdir -p "$root/nodata/bin"
cp "$game" "$root/nodata/bin/game"
(cd "$root/nodata" && GAME_HEADLESS_FRAMES=5 ./bin/game 2>"$root/nodata.err")
[ $? -ne 0 ]
check $? "a start without data exits with an error code"
in_order "$root/nodata/bin/game.log" "error: no data folder|exit"
check $? "the reason is logged"
grep -q '^error: no data folder ".*data"$' "$root/nodata.err"
check $? "the reason is on standard error"

report
