#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/start-console.sh leaves no console and no Xvfb behind, however it ends:
# Ctrl+C during start-up or once the console runs, a TERM, or a console that fails.
# After each run, no process of the script's process group may be left. Usage: start_console_test.sh <source-dir> <console-program>
set -uo pipefail
src=$1
app=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset DISPLAY WAYLAND_DISPLAY
export QBE_SHOT=$work/shot.png
failures=0

# Starts the script as a job of its own, as a terminal does: in a process group of its
# own (pid is its id), with Ctrl+C not ignored. Returns once the job runs the script
# itself: a signal that reaches the forked shell before it has started the script can
# be lost there (the shell's own handler still holds), a fault of this harness, not of
# the script.
set -m
start() {
    "$src/scripts/start-console.sh" "$1" >"$work/out" 2>&1 &
    pid=$!
    for _ in $(seq 500); do
        tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q 'start-console\.sh' && break
        sleep 0.01
    done
}

# Waits for the script to end, then checks that nothing of its session is left.
expect_nothing_left() {
    local name=$1
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
        echo "FAIL $name: the script is still running"
        kill -KILL -- "-$pid" 2>/dev/null
        failures=$((failures + 1))
        return
    fi
    local left=
    for _ in $(seq 50); do
        left=$(pgrep -g "$pid" -a || true)
        [ -z "$left" ] && break
        sleep 0.1
    done
    if [ -n "$left" ]; then
        echo "FAIL $name: left behind:"
        echo "$left"
        pkill -KILL -g "$pid" || true
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

wait_for_console() {
    for _ in $(seq 300); do
        grep -q "The console runs on virtual display" "$work/out" && return 0
        sleep 0.1
    done
    echo "the console did not come up:"; cat "$work/out"
    return 1
}

# Ctrl+C reaches the whole foreground process group.
for delay in 0.05 0.3 1; do
    start "$app"
    sleep "$delay"
    kill -INT -- "-$pid" 2>/dev/null
    expect_nothing_left "Ctrl+C after ${delay}s of start-up"
done

start "$app"
wait_for_console || failures=$((failures + 1))
[ -s "$QBE_SHOT" ] || { echo "FAIL no screenshot"; failures=$((failures + 1)); }
kill -INT -- "-$pid"
expect_nothing_left "Ctrl+C while the console runs"

start "$app"
wait_for_console || failures=$((failures + 1))
kill -TERM "$pid"
expect_nothing_left "TERM to the script while the console runs"

start /bin/false
expect_nothing_left "a console that fails at start"

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all cases passed"
