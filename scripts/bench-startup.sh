#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The console's start-up against a bare one-label Qt dialog, from fork to the X server's
# MapNotify, on a fresh Xvfb (a real X server; the offscreen platform maps nothing).
# Prints each round's medians and their ratio (bench/startup_map.cpp).
#
# Usage: scripts/bench-startup.sh <build-dir> [runs] [rounds]   (defaults 7 and 3)
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 <build-dir> [runs] [rounds]" >&2; exit 2; }
bin=$(cd "$1" && pwd)/bin
"$(dirname "$0")/deps.sh" bench
[ -x "$bin/startup_map" ] || { echo "$bin/startup_map was not built (no xcb headers?)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/qbe-bench-startup.XXXXXX")
xvfb=
cleanup() {
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number when it accepts connections.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=:$(head -n1 "$work/display")
# The console's runtime folder (its virtual buses) stays out of the user's.
export XDG_RUNTIME_DIR=$work
echo "Xvfb on $DISPLAY, $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$bin/startup_map" "$bin/QBE2650_CAN_Utility" "$bin/bare_dialog" "${2:-7}" "${3:-3}"
