#!/bin/sh
# The demo scene drawn headless with a fixed frame time: the screenshot of
# frame 30 is written at quality 100, and numpy finds the scene's pieces
# where the frame's camera puts them (game_screenshot_check.py). With a
# third argument "display" (under xvfb-run) the game runs in its window as
# well and its screenshot of the same frame must equal the headless one.
# $1 is the game program, $2 the compiled demo data folder.
. "$(dirname "$0")/game_run_helpers.sh"
game_run_setup "$1" "$2"
here=$(cd "$(dirname "$0")" && pwd)
frame=30
shot="$root/game/screenshots/0000.jpg"

run_headless() {
  (unset DISPLAY WAYLAND_DISPLAY && cd "$root/game" &&
    GAME_HEADLESS_FRAMES=$((frame + 5)) GAME_FRAME_TIME=0.05 GAME_SCREENSHOT_FRAME=$frame \
      ./bin/game)
}

run_headless
check $? "the headless run ends with exit code 0"
[ -f "$shot" ]
check $? "the screenshot of frame $frame is written"
line=$(log_text "$root/game/game.log" | grep -m 1 'demo scene: screenshot of frame')
[ -n "$line" ]
check $? "the scene logs the screenshot's camera"
exposure=$(log_text "$root/game/game.log" | grep -m 1 "demo scene: the screenshot's frame drew at exposure")
[ -n "$exposure" ]
check $? "the scene logs the screenshot frame's exposure"
line="$line, exposure ${exposure##* }"

if [ "${3:-}" = display ]; then
  mv "$shot" "$root/headless.jpg"
  (cd "$root/game" && GAME_FRAME_TIME=0.05 GAME_SCREENSHOT_FRAME=$frame exec ./bin/game) &
  pid=$!
  i=0
  until [ -f "$shot" ] || [ $i -ge 600 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  sleep 0.5
  kill -TERM "$pid"
  wait "$pid"
  check $? "the windowed run ends with exit code 0"
  /usr/bin/python3 "$here/game_screenshot_check.py" "$shot" "$line" "$root/headless.jpg"
  check $? "the window's frame equals the headless one"
else
  /usr/bin/python3 "$here/game_screenshot_check.py" "$shot" "$line"
  check $? "the picture shows the scene where its camera puts it"
fi
report
