#!/bin/sh
# SPDX-License-Identifier: MIT
# shellcheck disable=SC2154 # $tool and $TMPDIR are run-tests.sh's
# Guest steps for a controller's modes as the tool meets them on can0 and can1 (two
# emulated SJA1000 controllers up at 250 kbit/s). Sourced by run-tests.sh after its
# helpers (step, need, wait_for_lines, frames_of, expect_lines) and $tool are defined;
# controlmode_steps runs them:
#
#   . "$QBE_SRC/scripts/guest/steps-controlmode.sh"
#   controlmode_steps

# The modes ip prints for interface $1 ("LISTEN-ONLY", "" for none).
modes_of() {
    ip -details link show "$1" | sed -n 's/^ *can <\([^>]*\)>.*/\1/p'
}

# Sets can0 back as the other steps expect it.
controlmode_reset() {
    ip link set can0 down && ip link set can0 type can bitrate 250000 listen-only off restart-ms 0 &&
        ip link set can0 up
}

# fault has nothing to do on a controller and leaves it alone (its -b and its listen-only
# are the interface's, for every program on it); on a controller made listen-only, send
# fails (the frame is not sent) and a dump still receives what the other one sends.
controlmode_tool() {
    need "$tool" || return 1
    err="$TMPDIR/controlmode.err"
    "$tool" fault -b 125000 socketcan:can0 no-ack 2>"$err"
    rc=$?
    if [ $rc -ne 1 ] || ! grep -q "socketcan:can0 has no faults on demand (only a wire bus has them)" "$err"; then
        echo "fault: status $rc"; cat "$err"; return 1
    fi
    [ -z "$(modes_of can0)" ] || { echo "fault left can0 $(modes_of can0)"; return 1; }
    ip -details link show can0 | grep -q "bitrate 250000 " || { echo "fault changed the bit rate"; ip -details link show can0; return 1; }

    ip link set can0 down && ip link set can0 type can listen-only on && ip link set can0 up || return 1
    "$tool" send socketcan:can0 123#11 2>"$err"
    rc=$?
    if [ $rc -ne 1 ] || ! grep -q "123#11 not sent on socketcan:can0" "$err"; then
        echo "send: status $rc"; cat "$err"; controlmode_reset; return 1
    fi
    out="$TMPDIR/controlmode.log"
    timeout 30 "$tool" dump -L socketcan:can0 -n 1 >"$out" 2>"$out.err" &
    pid=$!
    wait_for_lines "$out.err" 1 "connected to" || { controlmode_reset; return 1; }
    sleep 0.2
    cansend can1 2A1#A1 || { controlmode_reset; return 1; }
    wait $pid || { echo "dump ended with status $?"; cat "$out.err"; controlmode_reset; return 1; }
    controlmode_reset || return 1
    frames_of "$out" can0 >"$out.frames"
    expect_lines "$out.frames" 2A1#A1
}

controlmode_steps() {
    step controlmode-tool controlmode_tool
}
