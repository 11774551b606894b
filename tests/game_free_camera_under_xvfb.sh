#!/bin/sh
# The free camera in the game's real SDL2 window: F2 hands it the keyboard
# and the mouse, the mouse moved right turns it right, W held flies it
# forward, and F2 again gives the input back and logs where it stopped and
# which way it faces (it starts at z = 6 facing -z). Run under xvfb-run; $1
# is the game program, $2 the compiled demo data folder.
. "$(dirname "$0")/game_run_helpers.sh"
game_run_setup "$1" "$2"
log="$root/game/game.log"

# Waits up to 60 s for a log line starting with $1.
wait_for() {
  i=0
  until log_text "$log" | grep -q "^$1" || [ $i -ge 600 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  log_text "$log" | grep -q "^$1"
}

(cd "$root/game" && GAME_HEADLESS_FRAMES=0 exec ./bin/game) &
pid=$!
wait_for '  shell init: '
for i in $(seq 1 300); do
  xdotool search --name builder >/dev/null 2>&1 && break
  sleep 0.1
done
xdotool search --name builder windowactivate --sync >/dev/null 2>&1 ||
  xdotool search --name builder windowfocus --sync >/dev/null 2>&1
# Until the game takes the key (it may not have the keyboard yet).
for i in 1 2 3 4 5; do
  xdotool key F2
  wait_for 'free camera: flying' && break
done
check $? "F2 starts the free camera"
xdotool mousemove_relative -- 150 0
xdotool keydown w
sleep 2
xdotool keyup w
xdotool key F2
wait_for 'free camera: stopped'
kill -TERM "$pid"
wait "$pid"
check $? "the game ends with exit code 0"
line=$(log_text "$log" | grep -m 1 'free camera: stopped at')
echo "$line"
check "$([ -n "$line" ] && echo 0 || echo 1)" "the camera logs where it stopped"
echo "$line" | awk '{ exit !($6 != "" && $6 < 5.8) }'
check $? "W flew the camera forward"
echo "$line" | awk '{ exit !($8 != "" && $8 > 0.2) }'
check $? "the mouse turned it to the right"
report
