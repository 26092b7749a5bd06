#!/bin/sh
# SPDX-License-Identifier: MIT
# shellcheck disable=SC2154 # $tool and $TMPDIR are run-tests.sh's
# Guest steps for interfaces that go down or away under the tool, and dump's any, with
# candump beside ours where it has an answer of its own. Sourced by run-tests.sh after
# its helpers (step, need, receivers_on, wait_receivers, frames_of, wait_for_lines,
# expect_lines) and $tool are defined; link_steps runs them:
#
#   . "$QBE_SRC/scripts/guest/steps-links.sh"
#   link_steps

# Waits up to 10 s for process $1 to end; its exit status, or 124 (it is then killed).
ends_within() {
    i=0
    while kill -0 "$1" 2>/dev/null; do
        i=$((i + 1))
        if [ $i -gt 200 ]; then
            kill -9 "$1" 2>/dev/null
            wait "$1" 2>/dev/null
            return 124
        fi
        sleep 0.05
    done
    wait "$1"
}

# dump, busload, link and bridge on an interface that is deleted under them: each ends
# by itself, at once, with the kernel's reason and exit status 1.
tools_on_a_lost_interface() {
    need "$tool" || return 1
    for command in dump busload link bridge; do
        err="$TMPDIR/lost-$command.err"
        ip link add dev vcanlost type vcan && ip link set vcanlost up || return 1
        case $command in
        dump) "$tool" dump socketcan:vcanlost >/dev/null 2>"$err" & connects=1 ;;
        busload) "$tool" busload socketcan:vcanlost@250000 >/dev/null 2>"$err" & connects=1 ;;
        link)
            # A quiet standard input that stays open: a FIFO that a sleep holds.
            rm -f "$err.in" && mkfifo "$err.in" || return 1
            sleep 30 >"$err.in" &
            writer=$!
            "$tool" link socketcan:vcanlost <"$err.in" >/dev/null 2>"$err" &
            connects=1
            ;;
        bridge) "$tool" bridge virtual:lost-bridge socketcan:vcanlost 2>"$err" & connects=2 ;;
        esac
        pid=$!
        wait_for_lines "$err" $connects "connected to" || { ip link del vcanlost; return 1; }
        sleep 0.2
        ip link del vcanlost || return 1
        ends_within $pid
        rc=$?
        [ $command = link ] && kill $writer 2>/dev/null
        [ $rc -eq 1 ] && grep -q "SocketCAN interface 'vcanlost' went away (No such device)" "$err" ||
            { echo "$command: exit status $rc (124: still running)"; cat "$err"; return 1; }
    done
}

# An interface that goes down under dump ends it with the kernel's reason, as candump
# ends with "read: Network is down"; with -D dump keeps going, says once that the
# interface went and once that it came back, each time, and receives again.
dump_interface_down() {
    need "$tool" || return 1
    err="$TMPDIR/down.err" theirs="$TMPDIR/down.theirs"
    before=$(receivers_on vcan1)
    candump vcan1 >/dev/null 2>"$theirs" &
    them=$!
    "$tool" dump socketcan:vcan1 >/dev/null 2>"$err" &
    us=$!
    wait_for_lines "$err" 1 "connected to" || return 1
    wait_receivers vcan1 $((before + 1)) || return 1
    ip link set vcan1 down || return 1
    ends_within $them
    rc_them=$?
    ends_within $us
    rc=$?
    ip link set vcan1 up || return 1
    grep -q "Network is down" "$theirs" || { echo "candump (status $rc_them) said:"; cat "$theirs"; return 1; }
    [ $rc -eq 1 ] && grep -q "receiving on socketcan:vcan1 failed: SocketCAN interface 'vcan1' is down (Network is down)" "$err" ||
        { echo "dump: exit status $rc (124: still running)"; cat "$err"; return 1; }

    out="$TMPDIR/down-keep.log"
    "$tool" dump -D -L socketcan:vcan1 >"$out" 2>"$err" &
    us=$!
    wait_for_lines "$err" 1 "connected to" || return 1
    for round in 1 2; do
        ip link set vcan1 down || return 1
        wait_for_lines "$err" $round "vcan1' is down (Network is down); -D: waiting for it to come back" || return 1
        sleep 0.3
        ip link set vcan1 up || return 1
        wait_for_lines "$err" $round "socketcan:vcan1 is up again" || return 1
        cansend vcan1 "10$round#0$round" || return 1
        wait_for_lines "$out" $round "#0" || return 1
    done
    kill -INT $us
    wait $us || { echo "dump -D: exit status $?"; cat "$err"; return 1; }
    [ "$(grep -c "is down" "$err")" -eq 2 ] && [ "$(grep -c "is up again" "$err")" -eq 2 ] ||
        { echo "not once each time:"; cat "$err"; return 1; }
    frames_of "$out" vcan1 >"$out.frames"
    expect_lines "$out.frames" 101#01 102#02
}

# dump any takes the interfaces that are up, says which it left out, and fails only
# when none is up; candump any dumps the others too.
dump_any_with_one_down() {
    need "$tool" || return 1
    out="$TMPDIR/any-down.log" err="$TMPDIR/any-down.err" theirs="$TMPDIR/any-down.theirs"
    ip link set vcan1 down || return 1
    timeout 20 candump -L -n 1 any >"$theirs" 2>"$theirs.err" &
    them=$!
    timeout 20 "$tool" dump -L -n 1 any >"$out" 2>"$err" &
    us=$!
    wait_for_lines "$err" 1 "connected to" || { ip link set vcan1 up; return 1; }
    sleep 0.3
    cansend vcan0 123#45 || return 1
    wait $them
    rc_them=$?
    wait $us
    rc=$?
    ip link set vcan1 up || return 1
    [ $rc_them -eq 0 ] && grep -q " vcan0 123#45$" "$theirs" || { echo "candump any:"; cat "$theirs" "$theirs.err"; return 1; }
    [ $rc -eq 0 ] && grep -q " vcan0 123#45$" "$out" || { echo "dump any: exit status $rc"; cat "$out" "$err"; return 1; }
    [ "$(grep -c "any: left out socketcan:vcan1: SocketCAN interface 'vcan1' is down" "$err")" -eq 1 ] ||
        { echo "the down interface was not named once:"; cat "$err"; return 1; }

    up=$(ip -o link show up type vcan | awk -F': ' '{ print $2 }')
    up="$up $(ip -o link show up type can | awk -F': ' '{ print $2 }')"
    for i in $up; do ip link set "$i" down; done
    timeout 20 "$tool" dump any >/dev/null 2>"$err"
    rc=$?
    for i in $up; do ip link set "$i" up; done
    [ $rc -eq 1 ] && grep -q "any: no CAN interface is up" "$err" || { echo "dump any with none up: $rc"; cat "$err"; return 1; }
}

link_steps() {
    step tools-lost-interface tools_on_a_lost_interface
    step dump-interface-down dump_interface_down
    step dump-any-down dump_any_with_one_down
}
