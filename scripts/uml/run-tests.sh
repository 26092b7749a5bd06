#!/bin/sh
# SPDX-License-Identifier: MIT
# The test steps run inside the User-Mode Linux guest (see init.sh), with vcan0 and
# vcan1 up. Each step is reported; the exit status is 0 only when every step passed.
bin="$QBE_BUILD/bin"
failed=""
passed=0

step() {
    name=$1
    shift
    if [ -n "$QBE_UML_FILTER" ] && ! echo "$name" | grep -Eq -- "$QBE_UML_FILTER"; then
        return 0
    fi
    echo "=== $name"
    if "$@"; then
        echo "=== $name: passed"
        passed=$((passed + 1))
    else
        echo "=== $name: FAILED"
        failed="$failed $name"
    fi
}

need() {
    if [ ! -x "$1" ]; then
        echo "missing $1 (build it first)"
        return 1
    fi
}

# The guest's CAN stack and can-utils: a frame from cansend reaches candump.
can_utils_smoke() {
    out="$TMPDIR/smoke.log"
    timeout 20 candump -L -n 1 vcan0 >"$out" &
    pid=$!
    sleep 0.3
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
# The console, offscreen, with port 4 on vcan0. Qt's run-time directory is a private one
# of the guest.
console_vcan() {
    need "$bin/console_vcan_test" || return 1
    runtime="$TMPDIR/xdg-runtime"
    mkdir -p "$runtime" && chmod 700 "$runtime" || return 1
    XDG_RUNTIME_DIR=$runtime QT_QPA_PLATFORM=offscreen timeout 600 "$bin/console_vcan_test"
}
step console-vcan console_vcan

echo "guest steps passed: $passed; failed:${failed:- none}"
[ -z "$failed" ]
