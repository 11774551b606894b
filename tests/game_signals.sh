#!/bin/sh
# Ctrl+C, kill and a hang-up end the game on the demo data through its
# normal shut-down: exit code 0, "exit" in the log, the lock file gone, and
# the next start takes the lock at once. A second signal during shut-down
# ends it at once; a signal the game was started with ignored stays ignored.
# $1 is the game program, $2 the compiled demo data folder. With "display"
# as $3 (run under xvfb-run) the game opens a real window and only the
# SIGTERM case runs.
. "$(dirname "$0")/game_run_helpers.sh"
game_run_setup "$1" "$2"
mode=$3
if [ "$mode" != display ]; then
  unset DISPLAY WAYLAND_DISPLAY
fi
log="$root/game/game.log"

# The state letter of a process ("R", "S", "T", "Z", ...), empty when gone.
state_of() {
  sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1
}

# The game has not ended yet.
running() {
  state=$(state_of "$pid")
  [ -n "$state" ] && [ "$state" != Z ]
}

# Starts the game in the background, closed only by signals; $pid names it.
# A shell without job control starts background programs with SIGINT
# ignored: env gives back the default actions, as a terminal has them, or
# sets the ones its arguments ($@) say. Returns once the main loop runs.
start_game() {
  rm -f "$log"
  [ $# = 0 ] && set -- --default-signal=INT,TERM,HUP
  (cd "$root/game" && GAME_HEADLESS_FRAMES=0 exec env "$@" ./bin/game) &
  pid=$!
  i=0
  until log_text "$log" | grep -q '^  shell init: ' || ! running || [ $i -ge 600 ]; do
    sleep 0.1
    i=$((i + 1))
  done
}

# Waits for the game to end (killing it after a minute) and leaves its
# exit status in $status.
finish_game() {
  i=0
  while running && [ $i -lt 600 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid"
  status=$?
}

# The game ends normally, and a new start takes the lock and quits.
check_clean_end() {
  check "$status" "$1: exit code 0"
  in_order "$log" "  shell init: |exit"
  check $? "$1: \"exit\" logged"
  lock_folder_empty
  check $? "$1: the lock file is gone"
  rm -f "$log"
  # Headless, so that it closes itself.
  (unset DISPLAY WAYLAND_DISPLAY && cd "$root/game" && GAME_HEADLESS_FRAMES=5 ./bin/game)
  check $? "$1: the next start exits 0"
  # A start without the lock would log beside the program only.
  in_order "$log" "  shell init: |exit"
  check $? "$1: the next start holds the lock"
}

if [ "$mode" = display ]; then
  start_game
  # The window is a real one (its title names the demo's "builder").
  if command -v xdotool >/dev/null; then
    i=0
    until xdotool search --name builder >/dev/null 2>&1 || [ $i -ge 300 ]; do
      sleep 0.1
      i=$((i + 1))
    done
    xdotool search --name builder >/dev/null 2>&1
    check $? "the game shows its window"
  fi
  kill -TERM "$pid"
  finish_game
  check_clean_end "SIGTERM in a window"
  report
  exit
fi

# 1. Each close signal alone.
for signal in TERM INT HUP; do
  start_game
  kill -"$signal" "$pid"
  finish_game
  check_clean_end "SIG$signal"
done

# 2. A second signal before shut-down is over: both reach the stopped game
# together, so the second arrives while the first is being handled.
start_game
kill -STOP "$pid"
i=0
until [ "$(state_of "$pid")" = T ] || [ $i -ge 100 ]; do
  sleep 0.05
  i=$((i + 1))
done
kill -TERM "$pid"
kill -INT "$pid"
kill -CONT "$pid"
finish_game
[ "$status" = $((128 + 2)) ] || [ "$status" = $((128 + 15)) ]
check $? "a second signal ends the game by that signal (status $status)"
! log_text "$log" | grep -q '^exit$'
check $? "a second signal ends the game before its \"exit\""
rm -f "$log"
(cd "$root/game" && GAME_HEADLESS_FRAMES=5 ./bin/game)
check $? "a start after the forced end exits 0"
in_order "$log" "  shell init: |exit"
check $? "a start after the forced end holds the lock"

# 3. Started with SIGHUP ignored (as nohup does): a hang-up changes nothing,
# and SIGTERM is then the first close signal.
start_game --default-signal=INT,TERM --ignore-signal=HUP
kill -HUP "$pid"
kill -TERM "$pid"
finish_game
check_clean_end "SIGHUP ignored from the start"

report
