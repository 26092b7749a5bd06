# SPDX-License-Identifier: MIT
# Sourced by run-bench.sh inside the guest: the like-for-like receive comparisons, the
# send path's rate and the bridge's throughput (parts 2 to 4 there). Uses $bin and sets
# the exit status.
frames=${QBE_BENCH_FRAMES:-20000}
tool="$bin/qbe2650-can"
work=/dev/shm/bench-pairs
mkdir -p "$work"
status=0

for p in "$bin/console_vcan_rx" "$tool"; do
    [ -x "$p" ] || { echo "missing $p (build it first)"; exit 1; }
done

# Waits until file $1 holds ${3:-1} lines matching $2 (up to 20 s).
wait_for() {
    i=0
    until [ "$(grep -c -- "$2" "$1" 2>/dev/null)" -ge "${3:-1}" ]; do
        i=$((i + 1))
        [ $i -gt 400 ] && { echo "timed out waiting for '$2' in $1"; return 1; }
        sleep 0.05
    done
}

# cangen sends exactly $frames frames on vcan0 as fast as it can; prints the
# milliseconds it took.
flood() {
    t0=$(date +%s%N)
    cangen vcan0 -g 0 -n "$frames" -I 123 -L 8 -D i || echo "cangen failed" >&2
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000000))
}

# "NAME frames=N fps=F drops=D" for a receiver that got $2 of the $frames frames
# sent in $3 ms.
report() {
    awk -v name="$1" -v got="$2" -v ms="$3" -v sent="$frames" \
        'BEGIN { printf "%-26s frames=%d fps=%.0f drops=%d\n", name, got, got * 1000 / ms, sent - got }'
}

# Starts candump with options $1 writing what it receives on vcan0 to
# $work/candump.log; its pid in $candump.
start_candump() {
    # shellcheck disable=SC2086
    candump -d $1 vcan0 >"$work/candump.log" &
    candump=$!
    sleep 0.3
}
stop_candump() {
    kill -INT "$candump"
    wait "$candump" 2>/dev/null
}

# One like-for-like pair under the same cangen -g 0 flood: receiver $1 (the functions
# $1_start, back once it listens, $1_stop and $1_count) against candump with options $3,
# both writing to a file. $2 names the receiver in the report.
pair() {
    echo "== like for like: $2 vs candump ${3:-(default layout)} > file, $frames frames from cangen -g 0"
    "$1_start" || exit 1
    start_candump "$3"
    ms=$(flood)
    "$1_stop"
    stop_candump
    got=$("$1_count")
    echo "cangen: $frames frames in $ms ms"
    report "$2" "${got:-0}" "$ms"
    report "candump ${3:-(default)} > file" "$(grep -c ' vcan0 ' "$work/candump.log")" "$ms"
    [ "${got:-0}" -eq "$frames" ] || status=1
}

# The console's own receive path (console_vcan_rx), which ends once it has the frames.
console_start() {
    "$bin/console_vcan_rx" vcan0 >"$work/console.txt" 2>"$work/console.err" &
    console=$!
    wait_for "$work/console.txt" ready
}
console_stop() { wait "$console"; }
console_count() { sed -n 's/^console frames=//p' "$work/console.txt"; }

# qbe2650-can dump with the options in $dump_options, ended by Ctrl+C once the flood has
# had time to drain.
dump_start() {
    # shellcheck disable=SC2086
    "$tool" dump $dump_options socketcan:vcan0 >"$work/tool.log" 2>"$work/tool.err" &
    dump=$!
    wait_for "$work/tool.err" "connected to"
}
dump_stop() {
    sleep 1.5
    kill -INT "$dump"
    wait "$dump"
}
dump_count() { grep -c ' vcan0 ' "$work/tool.log"; }

echo
pair console "console (worker+log)" -L
for dump_options in -L "" -ta; do
    echo
    pair dump "qbe2650-can dump ${dump_options:-(default)} > file" "$dump_options"
done
echo
echo "== send path: qbe2650-can gen -g 0 on socketcan:vcan0 against cangen -g 0, $frames frames each"
# Every send of the library waits for the kernel's confirmation of the frame; vcan
# confirms at once, so this is the cost of the confirmation on a healthy bus.
ms=$(flood)
awk -v ms="$ms" -v n="$frames" 'BEGIN { printf "%-26s frames=%d fps=%.0f\n", "cangen -g 0", n, n * 1000 / ms }'
"$tool" gen socketcan:vcan0 -g 0 -n "$frames" -I 123 -L 8 2>"$work/gen-vcan.err" || status=1
sed -n 's/.*frames sent on socketcan:vcan0 in \([0-9.]*\) s (\([0-9]*\) frames\/s)\(.*\)/qbe2650-can gen -g 0        frames='"$frames"' fps=\2 (\1 s)\3/p' "$work/gen-vcan.err"
grep -q 'pending' "$work/gen-vcan.err" && { echo "frames left pending on vcan0"; status=1; }

echo
echo "== bridge: qbe2650-can gen -g 0 on virtual:bench -> bridge -> vcan0, $frames frames"
# Counted on vcan0 by qbe2650-can dump, which kept up with cangen above where candump
# did not in this guest.
"$tool" bridge virtual:bench socketcan:vcan0 2>"$work/bridge.err" &
bridge=$!
wait_for "$work/bridge.err" "connected to" 2 || exit 1
"$tool" dump -L socketcan:vcan0 >"$work/bridged.log" 2>"$work/bridged.err" &
dump=$!
wait_for "$work/bridged.err" "connected to" || exit 1
"$tool" gen virtual:bench -g 0 -n "$frames" 2>"$work/gen.err"
# The bridge first, so that what it relayed has reached the dump when the dump ends.
sleep 1.5
kill -INT "$bridge"
wait "$bridge"
sleep 0.5
kill -INT "$dump"
wait "$dump"
grep -v QBE2650_CAN "$work/gen.err"
grep 'frames relayed' "$work/bridge.err"
awk -v sent="$frames" '/ vcan0 / { t = substr($1, 2, length($1) - 2) + 0; if (!n++) first = t; last = t }
    END { if (n < 2) { print "vcan0 saw " n " frames"; exit 1 }
          printf "%-26s frames=%d fps=%.0f (first to last frame) drops=%d\n", "bridge -> vcan0", n, n / (last - first), sent - n }' \
    "$work/bridged.log" || status=1
exit $status
