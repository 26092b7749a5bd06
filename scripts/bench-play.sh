#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Benchmark of the spacing qbe2650-can play keeps: a candump log of FRAMES frames with
# gaps from 0.1 ms to 100 ms (most of them 1 to 10 ms; the same log every run) is
# replayed onto a virtual bus of a private runtime folder, where a dump logs each frame
# with its time on the bus. Each frame's delay from its place in the log is set against
# the median delay; prints that error's p50, p99 and max, and the replay's length
# against the log's.
#
# Usage: scripts/bench-play.sh <build-dir> [frames]   (default 2000, about 20 s)
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 <build-dir> [frames]" >&2; exit 2; }
tool=$(cd "$1" && pwd)/bin/qbe2650-can
frames=${2:-2000}
work=$(mktemp -d "${TMPDIR:-/tmp}/qbe-bench-play.XXXXXX")
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
dump=
cleanup() {
    [ -n "$dump" ] && kill "$dump" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The log, as candump -L writes it: a fixed seed, so every run replays the same gaps.
awk -v n="$frames" 'BEGIN {
    srand(2650); us = 1700000000000000
    for (k = 0; k < n; k++) {
        r = rand()
        if (r < 0.3) gap = 100 + rand() * 900; else if (r < 0.9) gap = 1000 + rand() * 9000; else gap = 10000 + rand() * 90000
        us += int(gap)
        printf "(%d.%06d) can0 %03X#%02X%02X\n", int(us / 1000000), us % 1000000, k % 2048, k % 256, int(k / 256) % 256
    }
}' >"$work/log"

"$tool" dump -L -n "$frames" virtual:benchplay >"$work/got" 2>"$work/dump.err" &
dump=$!
for _ in $(seq 200); do grep -q "connected to" "$work/dump.err" && break; sleep 0.05; done
"$tool" play -I "$work/log" virtual:benchplay=can0 2>"$work/play.err"
wait "$dump"
dump=
grep "frames sent" "$work/play.err" | sed 's/^qbe2650-can: /  /'
got=$(wc -l <"$work/got")
[ "$got" -eq "$frames" ] || { echo "the dump received $got of $frames frames" >&2; exit 1; }

# Times in microseconds from "(SECONDS.MICROS)", exact in integer arithmetic.
times() { sed 's/^(\([0-9]*\)\.\([0-9]*\)).*/\1\2/' "$1"; }
paste -d ' ' <(times "$work/log") <(times "$work/got") | awk '{ printf "%.0f\n", $2 - $1 }' | sort -n >"$work/delays"
median=$(awk '{ d[NR] = $1 } END { print d[int(NR / 2) + 1] }' "$work/delays")
awk -v m="$median" '{ e = $1 - m; print e < 0 ? -e : e }' "$work/delays" | sort -n | awk -v n="$frames" '
    { e[NR] = $1 } END {
        p99 = int(NR * 0.99) + 1; if (p99 > NR) p99 = NR
        printf "play spacing error over %d frames: p50 %d us, p99 %d us, max %d us\n", n, e[int(NR * 0.5) + 1], e[p99], e[NR] }'
awk 'NR == 1 { first = $0 } { last = $0 } END { printf "log spans %.3f s", (last - first) / 1e6 }' <(times "$work/log")
awk 'NR == 1 { first = $0 } { last = $0 } END { printf ", the replay on the bus %.3f s\n", (last - first) / 1e6 }' <(times "$work/got")
