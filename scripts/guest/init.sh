#!/bin/sh
# SPDX-License-Identifier: MIT
# Run by the guest's boot.sh in the host's tree (a chroot, with the guest's own /proc,
# /sys, /dev, /tmp and /run): brings up vcan0 and vcan1 and the emulated controllers can0
# and can1, runs the requested steps and writes their exit status into the result folder.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

report() {
    echo "$1" >"$QBE_GUEST_DIR/status.tmp" && mv "$QBE_GUEST_DIR/status.tmp" "$QBE_GUEST_DIR/status"
}

fail_setup() {
    echo "guest setup failed: $*"
    report 1
    exit 1
}

if [ -z "${QBE_GUEST_DIR:-}" ] || [ ! -r "$QBE_GUEST_DIR/env" ]; then
    echo "guest: no result folder given"
    exit 1
fi
. "$QBE_GUEST_DIR/env"
PATH=$PATH:$QBE_HOST_PATH
export PATH QBE_SRC QBE_BUILD QBE_MODE QBE_GUEST_DIR QBE_GUEST_FILTER QBE_BENCH_BASELINE QBE_BENCH_PYTHON_FRAMES
export HOME=/tmp/home TMPDIR=/tmp/work
mkdir -p "$HOME" "$TMPDIR"
# A runtime folder of this run's own, on the guest's tmpfs: the virtual bus maps its file
# shared, which 9p cannot do.
export XDG_RUNTIME_DIR=/run/user-runtime
mkdir -p -m 700 "$XDG_RUNTIME_DIR"

# Busybox's own ip has no "type can": the host's iproute2 is used from here on.
ip link set lo up
for i in vcan0 vcan1; do
    ip link add dev "$i" type vcan || fail_setup "ip link add $i"
    ip link set "$i" up || fail_setup "ip link set $i up"
done
# The two emulated cards share one bus. A real driver needs a bit rate before it comes up.
for i in can0 can1; do
    [ -d "/sys/class/net/$i" ] || fail_setup "no $i: the emulated CAN card has no driver"
    ip link set "$i" type can bitrate 250000 || fail_setup "bit rate of $i"
    ip link set "$i" up || fail_setup "ip link set $i up"
done

case "$QBE_MODE" in
    bench) script="$QBE_SRC/scripts/guest/run-bench.sh" ;;
    *) script="$QBE_SRC/scripts/guest/run-tests.sh" ;;
esac
# A script of the caller's own instead, for trying things in the guest.
[ -n "${QBE_GUEST_SCRIPT:-}" ] && script=$QBE_GUEST_SCRIPT
/bin/sh "$script"
report $?
