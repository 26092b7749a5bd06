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

# Waits until file $1 holds a line matching $2 (up to 20 s).
wait_for() {
    i=0
    until grep -q -- "$2" "$1" 2>/dev/null; do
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

# Starts candump writing its log of vcan0 to $1 (more options in $2: -L by default);
# its pid in $candump.
start_candump() {
    candump -d ${2:--L} vcan0 >"$1" &
    candump=$!
    sleep 0.3
}
stop_candump() {
    kill -INT "$candump"
    wait "$candump" 2>/dev/null
}

# qbe2650-can dump with options $1 against candump with $2, both writing to a file,
# under the same cangen -g 0 flood.
dump_vs_candump() {
    echo "== like for like: qbe2650-can dump $1 vs candump $2, both to a file, $frames frames from cangen -g 0"
    "$tool" dump $1 socketcan:vcan0 >"$work/tool.log" 2>"$work/tool.err" &
    dump=$!
    wait_for "$work/tool.err" "connected to" || exit 1
    start_candump "$work/candump2.log" "$2"
    ms=$(flood)
    sleep 1.5
    kill -INT "$dump"
    wait "$dump"
    stop_candump
    got_tool=$(grep -c ' vcan0 ' "$work/tool.log")
    got_candump=$(grep -c ' vcan0 ' "$work/candump2.log")
    echo "cangen: $frames frames in $ms ms"
    report "qbe2650-can dump $1 > file" "$got_tool" "$ms"
    report "candump $2 > file" "$got_candump" "$ms"
    [ "$got_tool" -eq "$frames" ] || status=1
}

echo
echo "== like for like: console receive path vs candump to a file, $frames frames from cangen -g 0"
"$bin/console_vcan_rx" vcan0 >"$work/console.txt" 2>"$work/console.err" &
console=$!
wait_for "$work/console.txt" ready || exit 1
start_candump "$work/candump1.log"
ms=$(flood)
wait "$console"
stop_candump
got_console=$(sed -n 's/^console frames=//p' "$work/console.txt")
got_candump=$(grep -c ' vcan0 ' "$work/candump1.log")
echo "cangen: $frames frames in $ms ms"
report "console (worker+log)" "${got_console:-0}" "$ms"
report "candump -L > file" "$got_candump" "$ms"
[ "${got_console:-0}" -eq "$frames" ] || status=1

echo
dump_vs_candump "-L" "-L"
echo
dump_vs_candump "-ta" "-ta"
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
wait_for "$work/bridge.err" "SocketCAN interface" || exit 1
wait_for "$work/bridge.err" "virtual bus" || exit 1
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
