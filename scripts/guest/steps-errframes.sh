#!/bin/sh
# SPDX-License-Identifier: MIT
# shellcheck disable=SC2154 # $tool and $TMPDIR are run-tests.sh's
# Guest steps for the error frames of a wire virtual bus carried by bridge -e: to vcan0,
# where candump sees them as SocketCAN lays them out, and to a controller, which cannot
# carry them. Sourced by run-tests.sh after its helpers (step, need, receivers_on,
# wait_receivers, frames_of, wait_for_lines, expect_lines) and $tool are defined;
# errframes_steps runs them:
#
#   . "$QBE_SRC/scripts/guest/steps-errframes.sh"
#   errframes_steps

# The frames column of the candump log lines in file $1 (interface $2): error frames and
# data frames, in their order.
errframes_column() {
    frames_of "$1" "$2" >"$1.frames" || return 1
    if grep -q '^bad line' "$1.frames"; then
        cat "$1.frames"
        return 1
    fi
}

# Ends the background processes $@ with SIGINT and waits for each; 1 when one failed.
errframes_interrupt() {
    rc=0
    for pid in "$@"; do kill -INT "$pid" 2>/dev/null; done
    for pid in "$@"; do wait "$pid" || rc=1; done
    return $rc
}

# Starts bridge -e $1 socketcan:$2 ($bridge, its standard error in $err) and candump on
# interface $3 with every error class ($candump, its log in $theirs); files named by $4.
errframes_bridge() {
    bus=$1
    err="$TMPDIR/errframes-$4.err"
    theirs="$TMPDIR/errframes-$4.candump"
    "$tool" bridge -e "$bus" "socketcan:$2" 2>"$err" &
    bridge=$!
    wait_for_lines "$err" 2 "connected to" || return 1
    before=$(receivers_on "$3")
    timeout 60 candump -L "$3,#1FFFFFFF" >"$theirs" 2>"$theirs.err" &
    candump=$!
    wait_receivers "$3" "$before"
}

# Faults on a wire bus that its receivers see: CRC, stuff and form errors of a sender's
# frames, and the bus held dominant until they are error-passive. The bridge's port and
# a dump are two such receivers, so candump -e on vcan0 prints, line for line and times
# aside, the error frames and frames that dump -e prints on the virtual side.
bridge_error_frames_like_dump() {
    need "$tool" || return 1
    errframes_bridge virtual:guest-errframes vcan0 vcan0 receivers || return 1
    ours="$TMPDIR/errframes-receivers.dump"
    timeout 60 "$tool" dump -e -L $bus >"$ours" 2>"$ours.err" &
    dump=$!
    wait_for_lines "$ours.err" 1 "connected to" || return 1
    # Each send waits until its frame went out past the frames the fault destroyed.
    "$tool" fault -n 3 $bus destroy crc 2>/dev/null && "$tool" send $bus 123#11 2>>"$err.send" || return 1
    "$tool" fault -n 2 -i 124:7FF $bus destroy stuff 2>/dev/null && "$tool" send $bus 124#22 2>>"$err.send" || return 1
    "$tool" fault -n 1 $bus destroy form 2>/dev/null && "$tool" send $bus 125#33 2>>"$err.send" || return 1
    "$tool" fault $bus dominant 20 2>/dev/null || return 1
    sleep 0.2
    "$tool" send $bus 7FF#FF 2>>"$err.send" || return 1
    wait_for_lines "$theirs" 1 "7FF#FF" && wait_for_lines "$ours" 1 "7FF#FF" || return 1
    errframes_interrupt $candump $dump || { cat "$theirs.err" "$ours.err"; return 1; }
    errframes_interrupt $bridge || { cat "$err"; return 1; }
    errframes_column "$theirs" vcan0 && errframes_column "$ours" guest-errframes || return 1
    diff "$theirs.frames" "$ours.frames" || { echo "candump on vcan0 (-) differs from dump on $bus (+)"; return 1; }
    # What the faults give a receiver, as the kernel's error.h lays it out: a bus error
    # (CAN_ERR_PROT | CAN_ERR_BUSERROR | CAN_ERR_CNT) with the place (CRC sequence) or
    # the type (stuff, form), REC in the last byte; the dominant bus takes REC to 255
    # and error-passive (CAN_ERR_CRTL_RX_PASSIVE), a frame received then back to 127.
    grep '^2' "$theirs.frames" >"$theirs.errors"
    expect_lines "$theirs.errors" \
        20000288#0000000800000001 20000288#0000000800000002 20000288#0000000800000003 \
        20000288#0000040A00000003 20000288#0000040A00000004 \
        20000288#0000020A00000004 \
        20000204#00100000000000FF 20000204#000400000000007F || return 1
    grep -q "bridge $bus -> socketcan:vcan0: 4 frames read: 4 relayed, 0 pending, 0 refused" "$err" &&
        grep -q "bridge $bus -> socketcan:vcan0: 8 error frames read: 8 relayed, 0 pending, 0 refused, 0 dropped$" "$err" ||
        { cat "$err"; return 1; }
}

# The bridge's own port as the transmitter, alone on its wire bus; candump and dump on
# vcan0 take the error frames it relays, which must be the same lines. Starts bridge -e
# $1 socketcan:vcan0 and the two readers (files named by $2); errframes_alone_end ends
# them and compares.
errframes_alone_start() {
    errframes_bridge "$1" vcan0 vcan0 "$2" || return 1
    ours="$TMPDIR/errframes-$2.dump"
    timeout 60 "$tool" dump -e -L socketcan:vcan0 >"$ours" 2>"$ours.err" &
    dump=$!
    wait_for_lines "$ours.err" 1 "connected to"
}

# Waits for line $1 in both readers' logs, ends them and the bridge, and compares them;
# $theirs.frames then holds the frames column.
errframes_alone_end() {
    wait_for_lines "$theirs" 1 "$1" && wait_for_lines "$ours" 1 "$1" || return 1
    sleep 0.2
    errframes_interrupt $candump $dump || { cat "$theirs.err" "$ours.err"; return 1; }
    errframes_interrupt $bridge || { cat "$err"; return 1; }
    errframes_column "$theirs" vcan0 && errframes_column "$ours" vcan0 || return 1
    diff "$theirs.frames" "$ours.frames" || { echo "candump on vcan0 (-) differs from dump (+)"; return 1; }
}

# The error frames of a transmitter's tries that each add 8 to TEC, up to TEC $2: the
# bus error of each try ($1, a printf format of TEC, 255 for TEC 256) and between them
# CAN_ERR_CRTL_TX_WARNING at 96 and CAN_ERR_CRTL_TX_PASSIVE at 128.
errframes_tries() {
    tec=8
    while [ $tec -le "$2" ]; do
        # shellcheck disable=SC2059 # the format is the caller's
        printf "$1 " $((tec > 255 ? 255 : tec))
        [ $tec -eq 96 ] && printf '20000204#0008000000006000 '
        [ $tec -eq 128 ] && printf '20000204#0020000000008000 '
        tec=$((tec + 8))
    done
}

# A frame from vcan0 that nobody on the wire bus acknowledges: the bridge's port tries
# it again and again, error-passive after 16 tries (an ACK error each, CAN_ERR_ACK |
# CAN_ERR_PROT | CAN_ERR_BUSERROR | CAN_ERR_CNT with CAN_ERR_PROT_TX, CAN_ERR_PROT_LOC_ACK
# and TEC 8 to 128; CAN_ERR_CRTL_TX_WARNING at 96, CAN_ERR_CRTL_TX_PASSIVE at 128), its
# later tries counting nothing; a node that joins acknowledges it, and TEC 127 is
# error-warning again.
bridge_lone_sender_error_frames() {
    need "$tool" || return 1
    bus=virtual:guest-errframes-alone
    errframes_alone_start $bus alone || return 1
    cansend vcan0 321#01 || return 1
    wait_for_lines "$theirs" 1 "20000204#0020000000008000" || return 1
    timeout 20 "$tool" dump -L -n 1 $bus >"$TMPDIR/errframes-joined.log" 2>&1 || return 1
    errframes_alone_end 20000204#0008000000007F00 || return 1
    want="321#01 $(errframes_tries '200002A8#000080190000%02X00' 128)"
    head -n 19 "$theirs.frames" >"$theirs.first"
    # shellcheck disable=SC2086
    expect_lines "$theirs.first" $want || return 1
    tail -n +20 "$theirs.frames" | grep -v '^200002A8#0000801900008000$' >"$theirs.rest"
    expect_lines "$theirs.rest" 20000204#0008000000007F00 || return 1
    errors=$(grep -c '^2' "$theirs.frames")
    # The frame waited, then went out once the dump joined: relayed.
    grep -q "bridge socketcan:vcan0 -> $bus: 1 frames read: 1 relayed, 0 pending, 0 refused" "$err" &&
        grep -q "bridge $bus -> socketcan:vcan0: $errors error frames read: $errors relayed, 0 pending, 0 refused, 0 dropped$" "$err" &&
        grep -q "bridge $bus went error-passive; error-warning (TEC 127, REC 0) at the end" "$err" ||
        { cat "$err"; return 1; }
}

# 32 bit errors on the frame of the bridge's port (CAN_ERR_PROT_BIT1 | CAN_ERR_PROT_TX in
# the data field) take it error-passive and bus-off (CAN_ERR_BUSOFF), where it stays:
# the bridge sets no restart.
bridge_bus_off_error_frames() {
    need "$tool" || return 1
    bus=virtual:guest-errframes-off
    errframes_alone_start $bus off || return 1
    "$tool" fault -n 32 $bus destroy bit1 2>/dev/null || return 1
    cansend vcan0 321#02 || return 1
    errframes_alone_end 20000240#000000000000FF00 || return 1
    want="321#02 $(errframes_tries '20000288#0000900A0000%02X00' 256) 20000240#000000000000FF00"
    # shellcheck disable=SC2086
    expect_lines "$theirs.frames" $want || return 1
    grep -q "bridge $bus -> socketcan:vcan0: 35 error frames read: 35 relayed, 0 pending, 0 refused, 0 dropped$" "$err" &&
        grep -q "bridge $bus went bus-off; bus-off (TEC 256, REC 0) at the end" "$err" || { cat "$err"; return 1; }
}

# Towards a controller the bridge drops the error frames, counted: can0 would put them
# on the wire as data frames, so can1 sees only the frame.
bridge_error_frames_to_a_controller() {
    need "$tool" || return 1
    errframes_bridge virtual:guest-errframes-can can0 can1 can || return 1
    out=$theirs
    "$tool" fault -n 3 $bus destroy crc 2>/dev/null && "$tool" send $bus 123#11 2>>"$err.send" || return 1
    wait_for_lines "$out" 1 "123#11" || return 1
    sleep 0.2
    errframes_interrupt $candump || { cat "$out.err"; return 1; }
    errframes_interrupt $bridge || { cat "$err"; return 1; }
    errframes_column "$out" can1 || return 1
    expect_lines "$out.frames" 123#11 || return 1
    grep -q "bridge $bus -> socketcan:can0: 1 frames read: 1 relayed, 0 pending, 0 refused" "$err" &&
        grep -q "bridge $bus -> socketcan:can0: 3 error frames read: 0 relayed, 0 pending, 0 refused, 3 dropped (socketcan:can0 cannot carry error frames)" "$err" ||
        { cat "$err"; return 1; }
}

errframes_steps() {
    step bridge-error-frames bridge_error_frames_like_dump
    step bridge-error-frames-alone bridge_lone_sender_error_frames
    step bridge-error-frames-bus-off bridge_bus_off_error_frames
    step bridge-error-frames-can bridge_error_frames_to_a_controller
}
