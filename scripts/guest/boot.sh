#!/bin/sh
# SPDX-License-Identifier: MIT
# /init of the guest's initramfs (busybox), built by scripts/guest-kernel.sh and booted by
# scripts/guest-test.sh. Loads the modules listed in /modules.order, mounts the host's
# root read-only and the run's result folder writable over 9p, gives the host's tree
# private /proc, /sys, /dev, /tmp and /run, and runs the steps' init.sh there in a
# chroot. Whatever happens, it ends by powering the machine off.
export PATH=/bin

off() {
    sync
    poweroff -f
    sleep 10
    exit 1
}

fail() {
    echo "guest boot failed: $*"
    [ -d "/host$QBE_GUEST_DIR" ] && echo 1 >"/host$QBE_GUEST_DIR/status"
    off
}

mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev 2>/dev/null

# vcan takes its options from the command line (QBE_VCAN_OPTIONS, echo=1 for the tests).
while read -r m; do
    case "$m" in */vcan.ko) options=$QBE_VCAN_OPTIONS ;; *) options= ;; esac
    insmod "/modules/$m" $options || fail "insmod $m"
done </modules.order

[ -n "$QBE_GUEST_DIR" ] || fail "no result folder given (QBE_GUEST_DIR)"
mkdir -p /host
# The host's tree is only read: its pages may be cached for the whole run.
mount -t 9p -o ro,trans=virtio,version=9p2000.L,msize=512000,cache=loose qbe-root /host ||
    fail "mount the host's root"
mount -t proc proc /host/proc || fail "mount /proc"
mount -t sysfs sys /host/sys || fail "mount /sys"
mount -t devtmpfs dev /host/dev || fail "mount /dev"
mkdir -p /host/dev/shm /host/dev/pts 2>/dev/null
mount -t tmpfs -o mode=1777 tmpfs /host/dev/shm || fail "mount /dev/shm"
mount -t devpts devpts /host/dev/pts 2>/dev/null
# Writable places in the host's tree live in the guest's memory: a shared mapping of a
# file does not work on 9p, and the host's own /tmp and /run stay untouched.
# The host's /tmp stays reachable at /hosttmp, for the trees below it (a clone in /tmp).
mkdir -p /hosttmp
mount -o bind /host/tmp /hosttmp || fail "keep the host's /tmp"
mount -t tmpfs -o mode=1777 tmpfs /host/tmp || fail "mount /tmp"
for tree in "$QBE_GUEST_SRC" "$QBE_GUEST_BUILD"; do
    case "$tree" in
        /tmp/*)
            mkdir -p "/host$tree" && mount -o bind "/hosttmp${tree#/tmp}" "/host$tree" || fail "bind $tree"
            ;;
    esac
done
mount -t tmpfs -o mode=755 tmpfs /host/run || fail "mount /run"
# The result folder, at the path it has on the host (in its /tmp, as a rule).
mkdir -p "/host$QBE_GUEST_DIR" 2>/dev/null
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 qbe-work "/host$QBE_GUEST_DIR" ||
    fail "mount the result folder"

chroot /host /bin/sh "$QBE_GUEST_SRC/scripts/guest/init.sh"
echo "guest init ended with status $?"
off
