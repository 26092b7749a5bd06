#!/bin/sh
# SPDX-License-Identifier: MIT
# First process of the User-Mode Linux guest started by scripts/uml-test.sh: prepares
# the system (file systems, CAN modules, vcan0 and vcan1), runs the requested steps,
# writes their exit status into the result directory and powers the kernel off.
# Whatever happens, it ends by powering off.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

poweroff_now() {
    sync
    # reboot(2) with LINUX_REBOOT_CMD_POWER_OFF; the sysrq trigger as a fallback.
    perl -e 'syscall(169, 0xfee1dead, 672274793, 0x4321fedc, 0)' 2>/dev/null
    echo o >/proc/sysrq-trigger 2>/dev/null
    sleep 5
}

report() {
    echo "$1" >"$QBE_UML_DIR/status.tmp" && mv "$QBE_UML_DIR/status.tmp" "$QBE_UML_DIR/status"
}

fail_setup() {
    echo "guest setup failed: $*"
    report 1
    poweroff_now
    exit 1
}

if [ -z "${QBE_UML_DIR:-}" ] || [ ! -r "$QBE_UML_DIR/env" ]; then
    echo "guest: no result directory given"
    poweroff_now
    exit 1
fi
. "$QBE_UML_DIR/env"
PATH=$PATH:$QBE_HOST_PATH
export PATH QBE_SRC QBE_BUILD QBE_MODE QBE_UML_DIR QBE_UML_FILTER QBE_BENCH_BASELINE QBE_BENCH_PYTHON_FRAMES
export HOME="$QBE_UML_DIR/home" TMPDIR="$QBE_UML_DIR/tmp"
mkdir -p "$HOME" "$TMPDIR"
# A runtime folder of this run's own, so virtual buses in the guest never meet bus
# files that other runs (or other versions of the library) left on the host.
export XDG_RUNTIME_DIR="$QBE_UML_DIR/runtime"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"

mount -t proc proc /proc || fail_setup "mount /proc"
mount -t sysfs sys /sys || fail_setup "mount /sys"
# Private run-time directories, so nothing in the guest touches the host's.
mkdir -p /dev/shm /dev/pts
mount -t tmpfs -o mode=1777 tmpfs /dev/shm || fail_setup "mount /dev/shm"
mount -t devpts devpts /dev/pts 2>/dev/null
mount -t tmpfs -o mode=755 tmpfs /run || fail_setup "mount /run"
ip link set lo up

modules=/usr/lib/uml/modules/$(uname -r)
# For the tests, vcan with echo=1 confirms a frame when it leaves the interface's queue,
# as a real controller does once the frame is on the wire, and the plug discipline lets
# a test hold frames there, like a bus nobody answers. The benchmarks keep vcan as it
# comes (the CAN core confirms each frame at once), as on a user's machine.
vcan_echo=
[ "$QBE_MODE" = tests ] && vcan_echo=echo=1
for m in kernel/net/can/can.ko kernel/net/can/can-raw.ko \
    kernel/drivers/net/can/dev/can-dev.ko kernel/drivers/net/can/vcan.ko kernel/net/sched/sch_plug.ko; do
    case "$m" in *vcan.ko) options=$vcan_echo ;; *) options= ;; esac
    insmod "$modules/$m" $options || fail_setup "insmod $modules/$m"
done
for i in vcan0 vcan1; do
    ip link add dev "$i" type vcan || fail_setup "ip link add $i"
    ip link set "$i" up || fail_setup "ip link set $i up"
done

case "$QBE_MODE" in
    bench) script="$QBE_SRC/scripts/uml/run-bench.sh" ;;
    *) script="$QBE_SRC/scripts/uml/run-tests.sh" ;;
esac
/bin/sh "$script"
report $?
poweroff_now
exit 0
