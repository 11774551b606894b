#!/bin/sh
# The game in a real SDL2 window: once its window shows, keys are typed into
# it and SIGTERM asks it to close; it must end through the window's close
# command with exit code 0. Run under xvfb-run; $1 is the game program.
game=$1
"$game" &
pid=$!
for i in $(seq 1 300); do
  xdotool search --name builder >/dev/null 2>&1 && break
  sleep 0.1
done
xdotool search --name builder windowfocus --sync key --delay 20 a Escape >/dev/null 2>&1
kill -TERM "$pid"
wait "$pid"
