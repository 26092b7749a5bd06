#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Benchmark of qbe2650-can link: two virtual buses "lab" in two runtime folders (two
# machines in miniature), joined by two links and socat. A gen floods the near
# bus; dumps on both buses log every frame with its time on the bus. Prints the frames
# that crossed, the throughput, and the latency the link adds (far time minus near
# time of each frame: p50, p99, max).
#
# Usage: scripts/bench-link.sh <build-dir> [frames] [gap-ms]   (defaults 20000 and 0)
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 <build-dir> [frames] [gap-ms]" >&2; exit 2; }
tool=$(cd "$1" && pwd)/bin/qbe2650-can
frames=${2:-20000}
gap=${3:-0}
work=$(mktemp -d "${TMPDIR:-/tmp}/qbe-bench-link.XXXXXX")
mkdir -m 700 "$work/near" "$work/far"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

wait_for() { # file text
    for _ in $(seq 200); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
    echo "timed out waiting for '$2' in $1" >&2
    cat "$1" >&2
    exit 1
}

XDG_RUNTIME_DIR=$work/near "$tool" dump -L -T 3000 virtual:lab >"$work/near.log" 2>"$work/near.err" &
pids+=($!)
XDG_RUNTIME_DIR=$work/far "$tool" dump -L -T 3000 virtual:lab >"$work/far.log" 2>"$work/far.err" &
pids+=($!)
near_dump=${pids[0]} far_dump=${pids[1]}
wait_for "$work/near.err" "connected to"
wait_for "$work/far.err" "connected to"
# socat joins the two links as it would join a local one to one run over ssh; the far
# one writes its process ID first, to be ended below.
printf '#!/bin/sh\necho $$ >"%s"\nXDG_RUNTIME_DIR="%s" exec "%s" link virtual:lab 2>"%s"\n' \
    "$work/far.pid" "$work/far" "$tool" "$work/link-far.err" >"$work/remote"
chmod +x "$work/remote"
XDG_RUNTIME_DIR=$work/near socat EXEC:"'$tool link virtual:lab'" EXEC:"$work/remote" 2>"$work/link-near.err" &
pids+=($!)
wait_for "$work/link-near.err" "connected to"
wait_for "$work/link-far.err" "connected to"

XDG_RUNTIME_DIR=$work/near "$tool" gen virtual:lab -g "$gap" -n "$frames" -I 123 -L 8 -D i 2>"$work/gen.err"
wait "$near_dump" "$far_dump"
cat "$work/gen.err"
grep "frames received" "$work/near.err" "$work/far.err" | sed 's/^.*qbe2650-can: /  /'
# Ending the far link ends the near one (its input closes).
kill -INT "$(cat "$work/far.pid")"
wait "${pids[2]}" || true
sleep 0.2
cat "$work/link-near.err" "$work/link-far.err" | grep "frames out" | sed 's/^qbe2650-can: /  /'

# Throughput: the frames the far bus saw, over the time from the first frame on the
# near bus to the last on the far one. Latency: each frame's data is its number, so the
# two logs join on it; a frame the near dump itself lost in a flood has no near time and
# counts for the throughput only.
awk -v frames="$frames" -v out="$work/latency" '
    FNR == NR { split($0, f, /[()]/); near[$3] = f[2]; if (first == "" || f[2] < first) first = f[2]; next }
    { split($0, f, /[()]/); far++; if (f[2] > last) last = f[2] }
    ($3 in near) { print (f[2] - near[$3]) * 1e6 > out; n++ }
    END {
        if (far == 0 || n == 0) { print "link: no frame crossed"; exit 1 }
        printf "link: %d of %d frames reached the far bus in %.3f s (%.0f frames/s end to end); latency over the %d both dumps logged\n",
               far, frames, last - first, far / (last - first), n
    }' "$work/near.log" "$work/far.log"
sort -n "$work/latency" | awk '{ d[NR] = $1 } END {
    p99 = int(NR * 0.99) + 1; if (p99 > NR) p99 = NR
    printf "link added latency: p50 %.0f us, p99 %.0f us, max %.0f us\n", d[int(NR * 0.5) + 1], d[p99], d[NR] }'
