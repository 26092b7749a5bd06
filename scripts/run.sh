#!/usr/bin/env bash
# Builds the console and starts it on the virtual bus.
# Without a display it starts the console on a virtual display (Xvfb) and saves a screenshot.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QBE_BUILD_DIR:-$root/build}

"$root/scripts/deps.sh" run
"$root/scripts/build.sh" "$build"
app="$build/bin/QBE2650_CAN_Utility"

# The ports use the virtual bus unless the user chose otherwise.
export QBE2650_CAN_PORT4=${QBE2650_CAN_PORT4:-virtual}
export QBE2650_CAN_PORT6=${QBE2650_CAN_PORT6:-virtual}

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    exec "$app"
fi

shot="$root/out/console-screenshot.png"
echo "No display found: starting the console on a virtual display (Xvfb); a screenshot goes to $shot."
mkdir -p "$root/out"
number=99
while [ -e "/tmp/.X${number}-lock" ] || [ -e "/tmp/.X11-unix/X${number}" ]; do number=$((number + 1)); done
Xvfb ":$number" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$app_pid" 2>/dev/null; kill "$xvfb" 2>/dev/null' EXIT INT TERM
export DISPLAY=":$number"
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

"$app" &
app_pid=$!
for _ in $(seq 100); do
    xwininfo -root -tree 2>/dev/null | grep -q '"QBE2650_CAN_Utility"' && break
    sleep 0.1
done
sleep 0.5
import -window root -crop "$(xwininfo -name QBE2650_CAN_Utility | awk '/Width:/{w=$2} /Height:/{h=$2} /Absolute upper-left X:/{x=$4} /Absolute upper-left Y:/{y=$4} END{print w "x" h "+" x "+" y}')" "$shot" 2>/dev/null \
    || import -window root "$shot"
echo "The console runs on virtual display $DISPLAY; screenshot saved to $shot. Press Ctrl+C to end it."
wait "$app_pid"
