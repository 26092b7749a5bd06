#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Boots Debian's own kernel under QEMU's software emulation (no root, no KVM, any x86-64
# host) and runs the SocketCAN steps inside it: vcan0 and vcan1, and can0 and can1, two
# emulated PCI cards with SJA1000 controllers on one emulated bus, driven by the kernel's
# real driver; can-utils from the host as the peer.
#
# Usage: scripts/guest-test.sh <build-dir> [tests|bench]
#   tests  (default) the steps of scripts/guest/run-tests.sh
#   bench  the SocketCAN benchmarks of scripts/guest/run-bench.sh (with
#          QBE_GUEST_FILTER=python: only python-can's recv, scripts/bench-python.sh)
#
# The guest's root is the host's own, read-only over 9p, so the build tree and the
# installed tools are used in place; its /tmp and /run are in its own memory. The guest
# writes its exit status into a result folder shared with the host; the kernel always
# powers off at the end, and a watchdog ends it if it does not.
#
# Exit status: the steps' status; 77 when QEMU or the kernel package cannot be had;
# 1 when the guest reported no status.
# Environment: QBE_GUEST_TIMEOUT seconds (default 900), QBE_GUEST_MEM (default 1536M),
# QBE_GUEST_CPUS (default 2), QBE_GUEST_FILTER (a regular expression: run only the steps
# whose names match), QBE_GUEST_SCRIPT (a shell script of your own to run instead of the
# steps, with the same set-up), QBE_GUEST_KVM=1 (try KVM, falling back to emulation),
# QBE_GUEST_CACHE (where the kernel is kept; default <build-dir>/guest-kernel),
# QBE_BENCH_BASELINE (bench: another build of the library, see scripts/guest/run-bench.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 <build-dir> [tests|bench]" >&2; exit 2; }
build=$(cd "$1" && pwd)
mode=${2:-tests}
case "$mode" in tests | bench) ;; *) echo "unknown mode: $mode" >&2; exit 2 ;; esac

qemu=$(command -v qemu-system-x86_64) || { echo "SKIP: qemu-system-x86_64 is not installed"; exit 77; }

# The kernel command line carries the paths to the guest and cannot hold spaces.
for p in "$root" "$build"; do
    case "$p" in *[[:space:]]*)
        echo "paths with white space are not supported here: $p" >&2
        exit 2
        ;;
    esac
done

if ! images=$("$root/scripts/guest-kernel.sh" "${QBE_GUEST_CACHE:-$build/guest-kernel}"); then
    echo "SKIP: the guest's kernel could not be prepared"
    exit 77
fi
kernel=$(sed -n 1p <<<"$images")
initrd=$(sed -n 2p <<<"$images")

work=$(mktemp -d "${TMPDIR:-/tmp}/qbe-guest.XXXXXX")
case "$work" in *[[:space:]]*)
    echo "the temporary folder must not contain white space: $work" >&2
    exit 2
    ;;
esac
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
chmod 755 "$work"

# Settings for the guest, read by its init.sh.
{
    printf 'QBE_SRC=%q\n' "$root"
    printf 'QBE_BUILD=%q\n' "$build"
    printf 'QBE_MODE=%q\n' "$mode"
    printf 'QBE_GUEST_FILTER=%q\n' "${QBE_GUEST_FILTER:-}"
    printf 'QBE_GUEST_SCRIPT=%q\n' "${QBE_GUEST_SCRIPT:-}"
    printf 'QBE_BENCH_BASELINE=%q\n' "${QBE_BENCH_BASELINE:-}"
    printf 'QBE_BENCH_PYTHON_FRAMES=%q\n' "${QBE_BENCH_PYTHON_FRAMES:-}"
    printf 'QBE_HOST_PATH=%q\n' "$PATH"
} >"$work/env"

# For the tests, vcan with echo=1 confirms a frame when it leaves the interface's queue,
# as a real controller does once the frame is on the wire, and the plug discipline lets
# a test hold frames there, like a bus nobody answers. The benchmarks keep vcan as it
# comes (the CAN core confirms each frame at once), as on a user's machine.
vcan_options=
[ "$mode" = tests ] && vcan_options=echo=1

accel=(-accel tcg,thread=multi)
if [ "${QBE_GUEST_KVM:-0}" = 1 ] && [ -w /dev/kvm ]; then
    accel=(-accel kvm -accel tcg,thread=multi)
fi

timeout_s=${QBE_GUEST_TIMEOUT:-900}
echo "Booting $(basename "$kernel") under QEMU (watchdog ${timeout_s}s) for the $mode run"
set +e
# timeout runs QEMU in a process group of its own and kills it when the watchdog fires.
timeout -k 10 "$timeout_s" "$qemu" \
    "${accel[@]}" -cpu max -smp "${QBE_GUEST_CPUS:-2}" -m "${QBE_GUEST_MEM:-1536M}" \
    -nodefaults -no-user-config -display none -no-reboot \
    -chardev stdio,id=console,signal=off -serial chardev:console \
    -kernel "$kernel" -initrd "$initrd" \
    -append "console=ttyS0 quiet loglevel=3 panic=-1 QBE_GUEST_DIR=$work QBE_GUEST_SRC=$root QBE_GUEST_BUILD=$build QBE_VCAN_OPTIONS=$vcan_options" \
    -virtfs local,path=/,mount_tag=qbe-root,security_model=none,readonly=on,multidevs=remap \
    -virtfs local,path="$work",mount_tag=qbe-work,security_model=none,multidevs=remap \
    -object can-bus,id=canbus0 \
    -device kvaser_pci,canbus=canbus0 \
    -device kvaser_pci,canbus=canbus0 \
    </dev/null 2>&1
qemu_rc=$?
set -e

if [ $qemu_rc -eq 124 ] || [ $qemu_rc -eq 137 ]; then
    echo "FAILED: the guest did not power off within ${timeout_s}s"
    exit 1
fi
if [ ! -s "$work/status" ]; then
    echo "FAILED: the guest reported no status (QEMU exit status $qemu_rc)"
    exit 1
fi
status=$(cat "$work/status")
case "$status" in
    '' | *[!0-9]*)
        echo "FAILED: unreadable guest status '$status'"
        exit 1
        ;;
esac
echo "Guest status: $status"
# 77 from the guest would read as a skip; the guest's own failures never skip.
[ "$status" -eq 77 ] && status=1
exit "$status"
