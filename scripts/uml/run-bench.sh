#!/bin/sh
# SPDX-License-Identifier: MIT
# Inside the User-Mode Linux guest (see init.sh): the SocketCAN receive benchmark.
# cangen floods vcan0 as fast as it can; the library's receive path (socketcan_rx)
# and candump (writing to a file on tmpfs) receive the same traffic at the same time.
# Prints frames per second and drops of each, and their ratio.
bin="$QBE_BUILD/bin"
seconds=${QBE_BENCH_SECONDS:-5}
[ -x "$bin/socketcan_rx" ] || { echo "missing $bin/socketcan_rx (build it first)"; exit 1; }
out=/dev/shm/candump.log

cangen vcan0 -g 0 -i -L 8 &
gen=$!
candump -d -L vcan0 >"$out" &
dump=$!
"$bin/socketcan_rx" vcan0 "$seconds" >/dev/shm/ours.txt
kill "$dump" "$gen"
wait "$dump" "$gen" 2>/dev/null

cat /dev/shm/ours.txt
ours=$(sed -n 's/.* fps=\([0-9]*\).*/\1/p' /dev/shm/ours.txt)
frames=$(grep -c ' vcan0 ' "$out")
drops=$(sed -n 's/.*total drops \([0-9]*\).*/\1/p' "$out" | tail -n 1)
theirs=$((frames / seconds))
echo "candump frames=$frames seconds=$seconds fps=$theirs drops=${drops:-0}"
if [ -n "$ours" ] && [ "$theirs" -gt 0 ]; then
    awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio ours/candump fps = %.2f\n", a / b }'
else
    echo "no ratio: a receiver saw nothing"
    exit 1
fi
