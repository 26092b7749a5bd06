#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Starts the console program given as $1. With a display it simply runs it; without
# one it starts a virtual display (Xvfb), runs the console there and saves a screenshot
# to out/console-screenshot.png (or $QBE_SHOT).
#
# Whatever ends this script (the console closing, Ctrl+C, a failure at any step), the
# console and Xvfb it started end with it: processes started in the background of a
# script ignore Ctrl+C, so the exit trap stops them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
app=$1

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    exec "$app"
fi

xvfb_pid=
app_pid=
# Whether process $1 is a child of this script that still runs (not one that ended and
# waits to be reaped, nor a stranger that took the number of one already reaped).
# Builtins only: a subshell here would itself be a child left to reap.
running() {
    local stat state ppid
    read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
    stat=${stat##*) } # "S PPID ...", after the command name
    state=${stat%% *}
    stat=${stat#* }
    ppid=${stat%% *}
    [ "$state" != Z ] && [ "$ppid" = $$ ]
}
# The shell's own list of jobs covers a child that a signal caught between its start
# and the line that records its process ID. A child caught between its fork and its exec
# still has the shell's handlers, takes the signal as the shell would and drops it when it
# execs: each child is asked again until it is gone, and killed after 5 s.
stop_children() {
    trap - EXIT INT TERM
    local pid pids
    pids="$app_pid $xvfb_pid $(jobs -p)"
    for pid in $pids; do
        running "$pid" && kill "$pid" 2>/dev/null
    done
    for pid in $pids; do
        for _ in $(seq 50); do
            running "$pid" || break
            sleep 0.1
            running "$pid" && kill "$pid" 2>/dev/null
        done
        running "$pid" && kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null || true
    done
}
trap stop_children EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

shot=${QBE_SHOT:-$root/out/console-screenshot.png}
echo "No display found: starting the console on a virtual display (Xvfb); a screenshot goes to $shot."
mkdir -p "$(dirname "$shot")"
number=99
while [ -e "/tmp/.X${number}-lock" ] || [ -e "/tmp/.X11-unix/X${number}" ]; do number=$((number + 1)); done
Xvfb ":$number" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=":$number"
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

"$app" &
app_pid=$!
for _ in $(seq 100); do
    xwininfo -root -tree 2>/dev/null | grep -q '"QBE2650_CAN_Utility"' && break
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
done
sleep 0.5
import -window root -crop "$(xwininfo -name QBE2650_CAN_Utility | awk '/Width:/{w=$2} /Height:/{h=$2} /Absolute upper-left X:/{x=$4} /Absolute upper-left Y:/{y=$4} END{print w "x" h "+" x "+" y}')" "$shot" 2>/dev/null \
    || import -window root "$shot"
echo "The console runs on virtual display $DISPLAY; screenshot saved to $shot. Press Ctrl+C to end it."
wait "$app_pid" && status=0 || status=$?
app_pid= # reaped: its number may be another process's by now
exit "$status"
