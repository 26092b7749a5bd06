#!/bin/sh
# SPDX-License-Identifier: MIT
# The test steps run inside the kernel guest (see init.sh), with vcan0 and vcan1 up, and
# can0 and can1 (two emulated SJA1000 controllers on one bus) up at 250 kbit/s. Each
# step's name is printed before it starts and with its result and time when it ends;
# QBE_GUEST_FILTER (a regular expression) runs only the steps whose names match. Each step is reported; the exit status is 0 only when every step passed.
bin="$QBE_BUILD/bin"
failed=""
passed=0

step() {
    name=$1
    shift
    if [ -n "$QBE_GUEST_FILTER" ] && ! echo "$name" | grep -Eq -- "$QBE_GUEST_FILTER"; then
        return 0
    fi
    echo "=== $name"
    started=$(date +%s)
    if "$@"; then
        echo "=== $name: passed ($(($(date +%s) - started)) s)"
        passed=$((passed + 1))
    else
        echo "=== $name: FAILED ($(($(date +%s) - started)) s)"
        failed="$failed $name"
    fi
}

need() {
    if [ ! -x "$1" ]; then
        echo "missing $1 (build it first)"
        return 1
    fi
}

# The receivers that sockets have registered on interface $1, in the kernel's CAN
# receive lists.
receivers_on() {
    cat /proc/net/can/rcvlist_* 2>/dev/null | awk -v d="$1" '$1 == d { n++ } END { print n + 0 }'
}

# Waits until interface $1 has more receivers than $2: a candump started in the
# background has bound its socket (up to 10 s; candump says nothing when it is ready).
wait_receivers() {
    [ -r /proc/net/can/rcvlist_all ] || { sleep 0.3; return 0; }
    i=0
    while [ "$(receivers_on "$1")" -le "$2" ]; do
        i=$((i + 1))
        [ $i -gt 200 ] && { echo "timed out waiting for a receiver on $1"; return 1; }
        sleep 0.05
    done
}

# The guest's CAN stack and can-utils: a frame from cansend reaches candump.
can_utils_smoke() {
    out="$TMPDIR/smoke.log"
    before=$(receivers_on vcan0)
    timeout 20 candump -L -n 1 vcan0 >"$out" &
    pid=$!
    wait_receivers vcan0 "$before" || return 1
    cansend vcan0 123#0102 || return 1
    wait $pid || return 1
    grep -q ' vcan0 123#0102$' "$out" || { cat "$out"; return 1; }
}

gtest() {
    need "$1" || return 1
    timeout 600 "$@"
}

step can-utils can_utils_smoke
step socketcan-interop gtest "$bin/socketcan_interop_test"
# The library's conformance suite, unchanged, with port 4 and its peer on vcan0.
conformance() {
    need "$bin/device_conformance_test" || return 1
    QBE_CONFORMANCE_BUS=socketcan:vcan0 QBE_CONFORMANCE_NO_ACK=1 QBE_CONFORMANCE_NO_BITRATE=1 QBE_CONFORMANCE_NO_FIRMWARE=1 \
        timeout 600 "$bin/device_conformance_test"
}
step conformance conformance
# The port interface, its suite unchanged, with every port on vcan0.
ports() {
    need "$bin/device_port_test" || return 1
    QBE_PORT_TEST_BUS=socketcan:vcan0 timeout 600 "$bin/device_port_test"
}
step ports ports
# The console, offscreen, with port 4 on vcan0. Qt's run-time directory is a private one
# of the guest.
console_vcan() {
    need "$bin/console_vcan_test" || return 1
    runtime="$TMPDIR/xdg-runtime"
    mkdir -p "$runtime" && chmod 700 "$runtime" || return 1
    XDG_RUNTIME_DIR=$runtime QT_QPA_PLATFORM=offscreen timeout 600 "$bin/console_vcan_test"
}
step console-vcan console_vcan

# The same suites on real controllers: can0 and can1 are two SJA1000 controllers on one
# emulated bus, driven by the kernel's driver. QEMU models no physical layer: every frame
# is acknowledged (no missing ACK, no bus-off) and frames pass between different bit
# rates, so the checks that need either skip; the bit rate itself is set for real. Its
# receive FIFO goes wrong after a remote frame with a length (a phantom frame follows,
# then frames shifted by one), so the suites leave such frames out there.
# And frames come faster than the emulated controllers are read, so their receive FIFO
# overruns under a flood: the checks that every flooded frame arrives skip there.
export QBE_TEST_NO_REMOTE_LENGTH=1 QBE_TEST_LOSSY_CONTROLLER=1
conformance_controllers() {
    need "$bin/device_conformance_test" || return 1
    QBE_CONFORMANCE_BUS=socketcan:can0 QBE_CONFORMANCE_PEER_BUS=socketcan:can1 QBE_CONFORMANCE_NO_ACK=1 \
        QBE_CONFORMANCE_NO_BITRATE=1 QBE_CONFORMANCE_NO_FIRMWARE=1 timeout 600 "$bin/device_conformance_test"
}
step conformance-can conformance_controllers
ports_controllers() {
    need "$bin/device_port_test" || return 1
    QBE_PORT_TEST_BUS=socketcan:can0 QBE_PORT_TEST_PEER_BUS=socketcan:can1 timeout 600 "$bin/device_port_test"
}
step ports-can ports_controllers
# Bit rates through rtnetlink for every code, refused changes, the driver's
# confirmations, sockets across the interface going down and up.
step controllers gtest "$bin/socketcan_controller_test"
# The console on each controller, with cansend and candump on the other one: port 1 on
# can0, then port 2 on can1.
console_controllers() {
    need "$bin/console_vcan_test" || return 1
    runtime="$TMPDIR/xdg-runtime"
    mkdir -p "$runtime" && chmod 700 "$runtime" || return 1
    XDG_RUNTIME_DIR=$runtime QT_QPA_PLATFORM=offscreen QBE_CONSOLE_TEST_PORT=4 QBE_CONSOLE_TEST_IF=can0 \
        QBE_CONSOLE_TEST_PEER_IF=can1 timeout 600 "$bin/console_vcan_test" || return 1
    XDG_RUNTIME_DIR=$runtime QT_QPA_PLATFORM=offscreen QBE_CONSOLE_TEST_PORT=6 QBE_CONSOLE_TEST_IF=can1 \
        QBE_CONSOLE_TEST_PEER_IF=can0 timeout 600 "$bin/console_vcan_test"
}
step console-can console_controllers

# qbe2650-can against can-utils on vcan0.
tool="$bin/qbe2650-can"

# The frames column of candump log lines ("(1.000000) vcan0 123#11" gives "123#11"),
# each line checked to carry the interface name $2.
frames_of() {
    awk -v ifname="$2" '$1 !~ /^\([0-9]+\.[0-9][0-9][0-9][0-9][0-9][0-9]\)$/ || $2 != ifname { print "bad line: " $0; next } { print $3 }' "$1"
}

# Waits until file $1 holds $2 lines matching $3 (up to 10 s).
wait_for_lines() {
    i=0
    while [ "$(grep -c -- "$3" "$1" 2>/dev/null)" -lt "$2" ]; do
        i=$((i + 1))
        [ $i -gt 200 ] && { echo "timed out waiting for '$3' in $1"; cat "$1"; return 1; }
        sleep 0.05
    done
}

# Checks that file $1 holds exactly the words $2... one a line.
expect_lines() {
    file=$1
    shift
    printf '%s\n' "$@" >"$file.want"
    diff "$file.want" "$file" || { echo "unexpected lines in $file (- wanted, + seen)"; return 1; }
}

# qbe2650-can send: candump sees every frame byte for byte.
tool_send() {
    need "$tool" || return 1
    out="$TMPDIR/tool-send.log"
    before=$(receivers_on vcan0)
    timeout 20 candump -L -n 6 vcan0 >"$out" &
    pid=$!
    wait_receivers vcan0 "$before" || return 1
    "$tool" send socketcan:vcan0 123#DEADBEEF 1ABCDEF0#11.22 123#R 1ABCDEF0#R3 7FF# 000#0102030405060708 || return 1
    wait $pid || return 1
    frames_of "$out" vcan0 >"$out.frames"
    expect_lines "$out.frames" 123#DEADBEEF 1ABCDEF0#1122 123#R 1ABCDEF0#R3 7FF# 000#0102030405060708
}
step tool-send tool_send

# qbe2650-can dump: cansend frames appear exactly, in a log that canplayer replays: the
# replay onto vcan1, seen by candump, gives the same frames again.
tool_dump() {
    need "$tool" || return 1
    log="$TMPDIR/tool-dump.log"
    frames="123#DEADBEEF 1ABCDEF0#1122 123#R 1ABCDEF0#R3 7FF# 000#0102030405060708"
    timeout 20 "$tool" dump -L socketcan:vcan0 -n 6 >"$log" 2>"$log.err" &
    pid=$!
    wait_for_lines "$log.err" 1 "connected to" || return 1
    for f in $frames; do cansend vcan0 "$f" || return 1; done
    wait $pid || { cat "$log.err"; return 1; }
    frames_of "$log" vcan0 >"$log.frames"
    # shellcheck disable=SC2086
    expect_lines "$log.frames" $frames || { cat "$log"; return 1; }

    replay="$TMPDIR/tool-replay.log"
    before=$(receivers_on vcan1)
    timeout 20 candump -L -n 6 vcan1 >"$replay" &
    pid=$!
    wait_receivers vcan1 "$before" || return 1
    canplayer -I "$log" vcan1=vcan0 || { echo "canplayer refused the log:"; cat "$log"; return 1; }
    wait $pid || return 1
    frames_of "$replay" vcan1 >"$replay.frames"
    # shellcheck disable=SC2086
    expect_lines "$replay.frames" $frames
}
step tool-dump tool_dump

# Each digit inside a line's leading parentheses (its time, after -ccc's colour) becomes
# N; -x's direction becomes ?X: candump shows a frame from this machine (cansend here) as
# TX, and a port does not say where a frame came from. Colour escapes stay.
esc=$(printf '\033')
mask_times() {
    sed -e ':a' -e "s/^\\( *\\($esc\\[[0-9]*m\\)*([^)0-9]*\\)[0-9]/\\1N/" -e 'ta' -e 's/  [RT]X - -/  ?X - -/'
}

# qbe2650-can dump against candump, option set by option set, on the same cansend
# frames: line for line once the digits of the times are masked. Each row is the
# options, then the interface arguments (candump's form; ours get socketcan: in front).
dump_like_candump() {
    need "$tool" || return 1
    # Options | interfaces | frames that pass (of the 8 on vcan0 and 2 on vcan1 below).
    rows="-L|vcan0|8
|vcan0|8
-ta|vcan0|8
-td|vcan0|8
-tz|vcan0|8
-tA|vcan0|8
-x|vcan0|8
-a|vcan0|8
-ta -x -a|vcan0|8
|vcan0,123:7FF|2
|vcan0,12345678:1FFFFFFF|1
|vcan0,100~700|3
|vcan0,120:7F0,123~7FF,J|3
|vcan0,123:7FF,7FF:7FF|3
-ta|vcan0 vcan1,321:7FF|9
-L|vcan1 vcan0,123:7FF|4
-c|vcan0|8
-cc|vcan0 vcan1|10
-ccc|vcan0 vcan1|10
-c -x -ta|vcan0 vcan1|10
-cc -x -a -td|vcan0 vcan1|10
-ccc -x -a -tz|vcan1 vcan0|10
-cccc -tA|vcan0|8
-c -L|vcan0 vcan1|10"
    n=0
    echo "$rows" | while IFS='|' read -r opts ifaces count; do
        n=$((n + 1))
        ours="$TMPDIR/like-$n.ours"
        theirs="$TMPDIR/like-$n.theirs"
        bindings=""
        for i in $ifaces; do bindings="$bindings socketcan:$i"; done
        # shellcheck disable=SC2086
        timeout 20 candump $opts -n "$count" $ifaces >"$theirs" 2>"$theirs.err" &
        them=$!
        # shellcheck disable=SC2086
        timeout 20 "$tool" dump $opts -n "$count" $bindings >"$ours" 2>"$ours.err" &
        us=$!
        wait_for_lines "$ours.err" "$(echo $ifaces | wc -w)" "connected to" || return 1
        sleep 0.2
        for f in 123#DEADBEEF 124# 12345678#0102030405060708 7FF#R 125#41424344 123#R 1ABCDEF0#11.22 12F#7E; do
            cansend vcan0 "$f" || return 1
        done
        cansend vcan1 321#11 || return 1
        cansend vcan1 322#22 || return 1
        wait $them || { echo "candump $opts $ifaces failed"; cat "$theirs.err"; return 1; }
        wait $us || { echo "dump $opts $bindings failed"; cat "$ours.err"; return 1; }
        # The digits of the times, and nothing else, may differ.
        mask_times <"$theirs" >"$theirs.masked"
        mask_times <"$ours" >"$ours.masked"
        diff "$theirs.masked" "$ours.masked" || { echo "dump $opts $ifaces differs from candump (- candump, + ours)"; return 1; }
    done
}
step dump-like-candump dump_like_candump

# dump -l against candump -l, each started in a folder of its own on the same frames:
# one file named for the start, candump-YYYY-MM-DD_HHMMSS.log, with the same log lines
# once the digits of the times are masked.
dump_log_file() {
    need "$tool" || return 1
    theirs="$TMPDIR/log-file.theirs" ours="$TMPDIR/log-file.ours"
    rm -rf "$theirs" "$ours" && mkdir "$theirs" "$ours" || return 1
    before=$(receivers_on vcan0)
    (cd "$theirs" && exec timeout 20 candump -l -n 3 vcan0 2>../log-file.theirs.err) &
    them=$!
    (cd "$ours" && exec timeout 20 "$tool" dump -l -n 3 socketcan:vcan0 2>../log-file.ours.err) &
    us=$!
    wait_for_lines "$ours.err" 1 "connected to" || return 1
    wait_receivers vcan0 $((before + 1)) || return 1
    for f in 123#DEADBEEF 12345678#R2 7FF#; do cansend vcan0 "$f" || return 1; done
    wait $them && wait $us || { cat "$theirs.err" "$ours.err"; return 1; }
    for d in "$theirs" "$ours"; do
        [ "$(ls "$d" | wc -l)" -eq 1 ] && ls "$d" | grep -Eq '^candump-[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{6}\.log$' ||
            { echo "not one log file named as candump names it in $d:"; ls "$d"; return 1; }
        cat "$d"/candump-*.log | mask_times >"$d.masked"
    done
    diff "$theirs.masked" "$ours.masked" || { echo "dump -l's file differs from candump -l's (- candump, + ours)"; return 1; }
}
step dump-log-file dump_log_file

# A log that candump -L wrote of frames from cansend and cangen, with gaps of 3 ms to
# 0.3 s, replayed by play onto a virtual bus: our dump there receives the same frames.
# How far each frame's time on the bus strays from its place in the log (against the
# median delay) is printed: p50 and p99 (scripts/bench-play.sh measures it at length).
play_candump_log() {
    need "$tool" || return 1
    rec="$TMPDIR/play-recorded.log" got="$TMPDIR/play-received.log"
    # candump's lines as they come, so that its start is seen: it is listening once a
    # probe frame (left out of the log) shows.
    stdbuf -oL candump -L vcan0 >"$rec.all" &
    them=$!
    i=0
    until grep -q ' 7FF#50524F4245$' "$rec.all"; do
        i=$((i + 1))
        [ $i -gt 100 ] && { echo "candump logs nothing"; kill $them; return 1; }
        cansend vcan0 7FF#50524F4245 || return 1
        sleep 0.1
    done
    for f in 123#DEADBEEF 1ABCDEF0#R2 7FF# 000#0102030405060708; do
        cansend vcan0 "$f" || return 1
        sleep 0.3
    done
    cangen vcan0 -g 3 -n 50 -I 2A0 -L 4 -D i || return 1
    sleep 0.1
    cangen vcan0 -g 20 -n 30 -e -L 8 || return 1
    cansend vcan0 001#R || return 1
    sleep 0.05
    cansend vcan0 1FFFFFFF#FF || return 1
    wait_for_lines "$rec.all" 1 ' 1FFFFFFF#FF$' || return 1
    kill -INT $them
    wait $them
    grep -v ' 7FF#50524F4245$' "$rec.all" >"$rec"
    count=$(wc -l <"$rec")
    [ "$count" -eq 86 ] || { echo "candump logged $count of 86 frames"; return 1; }
    timeout 30 "$tool" dump -L -n $count virtual:guestplay >"$got" 2>"$got.err" &
    us=$!
    wait_for_lines "$got.err" 1 "connected to" || return 1
    "$tool" play -I "$rec" virtual:guestplay=vcan0 2>"$TMPDIR/play.err" || { cat "$TMPDIR/play.err"; return 1; }
    wait $us || { cat "$got.err"; return 1; }
    awk '{ print $3 }' "$rec" >"$rec.frames"
    frames_of "$got" guestplay >"$got.frames"
    diff "$rec.frames" "$got.frames" || { echo "the replay differs from the log (- log, + received)"; return 1; }
    # Times in microseconds, "(SECONDS.MICROS)" without its dot: exact in awk's doubles.
    sed 's/^(\([0-9]*\)\.\([0-9]*\)).*/\1\2/' "$rec" >"$rec.us"
    sed 's/^(\([0-9]*\)\.\([0-9]*\)).*/\1\2/' "$got" >"$got.us"
    paste -d ' ' "$rec.us" "$got.us" | awk '{ printf "%.0f\n", $2 - $1 }' | sort -n >"$got.delays"
    median=$(awk '{ d[NR] = $1 } END { print d[int(NR / 2) + 1] }' "$got.delays")
    awk -v m="$median" '{ e = $1 - m; print e < 0 ? -e : e }' "$got.delays" | sort -n | awk '
        { e[NR] = $1 } END {
            p99 = int(NR * 0.99) + 1; if (p99 > NR) p99 = NR
            printf "play spacing error: p50 %d us, p99 %d us, max %d us (%d frames)\n", e[int(NR * 0.5) + 1], e[p99], e[NR], NR }'
}
step play-candump-log play_candump_log

# qbe2650-can bridge between a virtual bus and vcan0: a virtual-bus process receives what
# cansend sent, candump sees what a virtual-bus process sent, and neither frame comes
# back to the side it came from (an echo would take the place of the next frame).
tool_bridge() {
    need "$tool" || return 1
    bus=virtual:guest-bridge
    err="$TMPDIR/tool-bridge.err"
    # Not under timeout, so that the interrupt below reaches the bridge itself; the
    # guest's watchdog ends a hang.
    "$tool" bridge $bus socketcan:vcan0 2>"$err" &
    bridge=$!
    wait_for_lines "$err" 2 "connected to" || return 1
    vcan="$TMPDIR/tool-bridge-vcan.log"
    virt="$TMPDIR/tool-bridge-virtual.log"
    before=$(receivers_on vcan0)
    timeout 20 candump -L -n 3 vcan0 >"$vcan" &
    candump=$!
    timeout 20 "$tool" dump -L $bus -n 3 >"$virt" 2>"$virt.err" &
    dump=$!
    wait_for_lines "$virt.err" 1 "connected to" || return 1
    wait_receivers vcan0 "$before" || return 1
    cansend vcan0 321#C0FFEE || return 1
    "$tool" send $bus 1BBBBBBB#B2.B2 || return 1
    cansend vcan0 7FF#EE || return 1
    wait $candump || return 1
    wait $dump || return 1
    frames_of "$vcan" vcan0 >"$vcan.frames"
    frames_of "$virt" guest-bridge >"$virt.frames"
    expect_lines "$vcan.frames" 321#C0FFEE 1BBBBBBB#B2B2 7FF#EE || return 1
    expect_lines "$virt.frames" 321#C0FFEE 1BBBBBBB#B2B2 7FF#EE || return 1
    kill -INT $bridge
    wait $bridge || { echo "bridge exit status $?"; cat "$err"; return 1; }
    grep -q "bridge socketcan:vcan0 -> $bus: 2 frames read: 2 relayed, 0 pending, 0 refused" "$err" &&
        grep -q "bridge $bus -> socketcan:vcan0: 1 frames read: 1 relayed, 0 pending, 0 refused" "$err" || { cat "$err"; return 1; }
}
step tool-bridge tool_bridge

# The connect line's diagnostics on SocketCAN, and nothing else on standard error: a
# down interface and a missing one name the ip command that fixes them.
tool_diagnostics() {
    need "$tool" || return 1
    err="$TMPDIR/tool-diag.err"
    "$tool" send socketcan:vcan0 123#11 2>"$err" || { cat "$err"; return 1; }
    [ "$(wc -l <"$err")" -eq 1 ] && grep -q "send connected to socketcan:vcan0" "$err" ||
        { cat "$err"; return 1; }
    ip link set vcan1 down || return 1
    "$tool" send socketcan:vcan1 123#11 2>"$err"
    rc=$?
    ip link set vcan1 up || return 1
    [ $rc -eq 1 ] && grep -q "'vcan1' is down (bring it up: sudo ip link set vcan1 up)" "$err" || { cat "$err"; return 1; }
    "$tool" send socketcan:nosuch0 123#11 2>"$err"
    [ $? -eq 1 ] && grep -q "'nosuch0' does not exist (.*sudo ip link add dev nosuch0 type vcan" "$err" || { cat "$err"; return 1; }
}
step tool-diagnostics tool_diagnostics

# On a controller: send goes out through can0 to can1, and a dump with -D keeps
# receiving across its interface going down and up.
tool_controllers() {
    need "$tool" || return 1
    out="$TMPDIR/tool-can.log"
    timeout 30 "$tool" dump -D -L socketcan:can1 -n 2 >"$out" 2>"$out.err" &
    pid=$!
    wait_for_lines "$out.err" 1 "connected to" || return 1
    sleep 0.2
    cansend can0 101#01 || return 1
    wait_for_lines "$out" 1 "101#01" || return 1
    ip link set can1 down || return 1
    wait_for_lines "$out.err" 1 "can1' is down (Network is down)" || return 1
    ip link set can1 up || return 1
    wait_for_lines "$out.err" 1 "socketcan:can1 is up again" || return 1
    "$tool" send socketcan:can0 102#02 2>"$out.send" || { cat "$out.send"; return 1; }
    wait $pid || { echo "dump ended with status $?"; cat "$out.err"; return 1; }
    frames_of "$out" can1 >"$out.frames"
    expect_lines "$out.frames" 101#01 102#02
}
step tool-can tool_controllers

# The python-can interface qbe2650 on vcan0 against cansend and candump, by Debian's
# interpreter with this build's plugin and library.
python_vcan() {
    PYTHONPATH="$QBE_BUILD/python" PYTHONDONTWRITEBYTECODE=1 timeout 300 /usr/bin/python3 -m pytest -q \
        -p no:cacheprovider "$QBE_SRC/tests/python/test_socketcan.py"
}
step python-vcan python_vcan

# The bindings every command shares, error frames and -b, against can-utils.
. "$QBE_SRC/scripts/guest/steps-grammar.sh"
grammar_steps

# Interfaces that go down or away under the tool, and dump's any.
. "$QBE_SRC/scripts/guest/steps-links.sh"
link_steps
. "$QBE_SRC/scripts/guest/steps-controlmode.sh" && controlmode_steps # a controller's modes, through the tool

# A wire virtual bus's error frames through bridge -e, against candump.
. "$QBE_SRC/scripts/guest/steps-errframes.sh"
errframes_steps

echo "guest steps passed: $passed; failed:${failed:- none}"
[ -z "$failed" ]
