#!/bin/sh
# SPDX-License-Identifier: MIT
# Inside the kernel guest (see init.sh): the SocketCAN receive benchmarks.
#
# 1. The bare library receive (socketcan_rx: the backend's receive path, nothing done
#    with the frames) against candump formatting and writing its log to a file, both
#    under cangen at full speed for a fixed time. Not like for like: candump does more.
# 2. Like for like: the console's own receive path (worker, line formatting, log and
#    counter; console_vcan_rx) against candump writing its log to a file, then
#    qbe2650-can dump against candump with the same options (-L, the default layout,
#    -ta), each pair under the same cangen -g 0 flood of a fixed number of frames; drops
#    are the frames sent that a receiver did not get.
# 3. The send path: socketcan_send's time per send to its result (quiet and under a
#    cangen flood), and qbe2650-can gen -g 0 on vcan0 (every send waits for the
#    kernel's confirmation) against cangen -g 0, frames/s.
# 3b. What confirmation adds to a send on this kernel (socketcan_confirm_cost).
# 4. The console's Auto Send at 1 ms on vcan0 (autosend_timing), frames/s and period.
# 5. The bridge: frames/s from a virtual bus (qbe2650-can gen -g 0) to vcan0.
# 6. With QBE_BENCH_BASELINE (a folder holding another build of libQBE2650_CAN.so.1 of
#    the same interface): the send path of that library and of this build in turns,
#    three rounds, in this one guest, the same programs with the library swapped
#    through LD_LIBRARY_PATH. Guests booted apart differ by up to 2x, so a before and
#    after needs both in one boot.
bin="$QBE_BUILD/bin"
seconds=${QBE_BENCH_SECONDS:-5}

# 0. python-can's bus.recv() under a qbe2650-can gen -g 0 flood on vcan0: the interface
#    qbe2650 against python-can's own socketcan interface, three rounds in turns. With
#    QBE_GUEST_FILTER=python (scripts/bench-python.sh) only this part runs.
python_bench() {
    count=${QBE_BENCH_PYTHON_FRAMES:-20000}
    echo "== python-can recv under qbe2650-can gen -g 0 -n $count on vcan0"
    for round in 1 2 3; do
        PYTHONPATH="$QBE_BUILD/python" /usr/bin/python3 "$QBE_SRC/bench/python_recv.py" qbe2650 socketcan:vcan0 "$bin/qbe2650-can" "$count"
        /usr/bin/python3 "$QBE_SRC/bench/python_recv.py" socketcan vcan0 "$bin/qbe2650-can" "$count"
    done | tee /dev/shm/python.txt
    awk '/^qbe2650:/ { sub("fps=", "", $4); q += $4; nq++ } /^socketcan:/ { sub("fps=", "", $4); s += $4; ns++ }
         END { if (nq && ns && s > 0) printf "ratio qbe2650/socketcan mean fps = %.2f\n", (q / nq) / (s / ns) }' /dev/shm/python.txt
}
if [ "${QBE_GUEST_FILTER:-}" = python ]; then
    python_bench
    exit $?
fi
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

# The send path alone: time per send to its result, quiet and under a cangen flood.
if [ -x "$bin/socketcan_send" ]; then
    echo
    echo "== send path: socketcan_send, 5000 frames on vcan0, quiet and under cangen -g 0"
    "$bin/socketcan_send" vcan0 5000
    cangen vcan0 -g 0 -L 8 &
    gen=$!
    "$bin/socketcan_send" vcan0 5000
    kill "$gen"
    wait "$gen" 2>/dev/null
fi

# The same on the emulated SJA1000 pair, where the confirmation is the driver's echo after
# the controller's transmit interrupt: sends on can0 (can1 acknowledges), against vcan0
# in this same guest; then receiving on can1 under cangen -g 0 on can0, against vcan0.
if [ -x "$bin/socketcan_send" ] && [ -d /sys/class/net/can0 ]; then
    echo
    echo "== controllers: socketcan_send, 5000 frames, can0 (SJA1000) against vcan0"
    for round in 1 2 3; do
        "$bin/socketcan_send" can0 5000
        "$bin/socketcan_send" vcan0 5000
    done
    echo
    echo "== controllers: socketcan_rx ${seconds}s under cangen -g 0, can1 (from can0) against vcan0"
    for pair in can0:can1 vcan0:vcan0; do
        cangen "${pair%%:*}" -g 0 -i -L 8 &
        gen=$!
        "$bin/socketcan_rx" "${pair##*:}" "$seconds"
        kill "$gen"
        wait "$gen" 2>/dev/null
    done
fi

# What confirmation adds to a send, over a socket pair that echoes every frame as vcan
# does: the same program run on the host shows how much dearer system calls are here.
if [ -x "$bin/socketcan_confirm_cost" ]; then
    echo
    echo "== confirmation cost over a socket pair, 20000 frames (run it on the host too)"
    "$bin/socketcan_confirm_cost" 20000
fi

# The console's Auto Send at 1 ms on vcan0, counted by a receiver process on it.
if [ -x "$bin/autosend_timing" ]; then
    echo
    echo "== auto-send: the console at 1 ms on vcan0, 5 s"
    AUTOSEND_BUS=socketcan:vcan0 AUTOSEND_HIDDEN=1 QT_QPA_PLATFORM=offscreen "$bin/autosend_timing" 5 1 2>/dev/null
fi

if [ -n "${QBE_BENCH_BASELINE:-}" ]; then
    echo
    echo "== send path in turns: library in $QBE_BENCH_BASELINE (baseline) and this build's"
    for round in 1 2 3; do
        for side in baseline this; do
            lib=
            [ "$side" = baseline ] && lib=$QBE_BENCH_BASELINE
            gen=$(LD_LIBRARY_PATH=$lib "$bin/qbe2650-can" gen socketcan:vcan0 -g 0 -n 20000 -I 123 -L 8 2>&1 |
                sed -n 's/.*(\([0-9]*\) frames\/s).*/\1/p')
            auto=$(LD_LIBRARY_PATH=$lib AUTOSEND_BUS=socketcan:vcan0 AUTOSEND_HIDDEN=1 QT_QPA_PLATFORM=offscreen \
                "$bin/autosend_timing" 5 1 2>/dev/null | sed -n 's/^  console .*(\([0-9.]*\) %); period p50 [0-9.]* p99 \([0-9.]*\).*/\1 % p99 \2 ms/p')
            echo "round $round $side: qbe2650-can gen -g 0 fps=${gen:-?}; console Auto Send 1 ms: ${auto:-?}"
        done
    done
fi

. "$QBE_SRC/scripts/guest/bench-pairs.sh"
