#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Boots a User-Mode Linux kernel with CAN support, as an ordinary process (no root,
# no TTY), and runs the SocketCAN tests inside it against virtual CAN interfaces
# vcan0 and vcan1 and the can-utils programs.
#
# Usage: scripts/uml-test.sh <build-dir> [tests|bench]
#   tests  (default) the device library suites (classic and port interface) on
#          socketcan:vcan0 and the can-utils interop tests
#   bench  the SocketCAN receive benchmark under cangen (with QBE_UML_FILTER=python: only
#          python-can's recv, scripts/bench-python.sh)
#
# The root file system of the guest is the host's own, through hostfs, so the build
# tree and the installed tools are used in place. The guest writes its exit status
# into a result directory; the kernel always powers off at the end, and a watchdog
# kills it if it does not.
#
# Exit status: the inner tests' status; 77 when no User-Mode Linux kernel is
# installed; 1 when the kernel did not report a status.
# Environment: QBE_UML_KERNEL (default linux.uml), QBE_UML_TIMEOUT seconds (default
# 900), QBE_UML_MEM (default 768M), QBE_UML_FILTER (a regular expression: run only the
# inner steps whose names match), QBE_BENCH_BASELINE (bench: a folder with another
# build of the library to compare the send path with, see scripts/uml/run-bench.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 <build-dir> [tests|bench]" >&2; exit 2; }
build=$(cd "$1" && pwd)
mode=${2:-tests}
case "$mode" in tests | bench) ;; *) echo "unknown mode: $mode" >&2; exit 2 ;; esac

kernel=${QBE_UML_KERNEL:-linux.uml}
if ! kernel_path=$(command -v "$kernel"); then
    echo "SKIP: no User-Mode Linux kernel ($kernel) installed"
    exit 77
fi

# The kernel command line cannot carry spaces, so the paths handed to the guest
# must not contain any.
for p in "$root" "$build"; do
    case "$p" in *[[:space:]]*)
        echo "paths with white space are not supported here: $p" >&2
        exit 2
        ;;
    esac
done

work=$(mktemp -d "${TMPDIR:-/tmp}/qbe-uml.XXXXXX")
case "$work" in *[[:space:]]*)
    echo "the temporary directory must not contain white space: $work" >&2
    exit 2
    ;;
esac
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

# Settings for the guest, read by its init script.
{
    printf 'QBE_SRC=%q\n' "$root"
    printf 'QBE_BUILD=%q\n' "$build"
    printf 'QBE_MODE=%q\n' "$mode"
    printf 'QBE_UML_FILTER=%q\n' "${QBE_UML_FILTER:-}"
    printf 'QBE_BENCH_BASELINE=%q\n' "${QBE_BENCH_BASELINE:-}"
    printf 'QBE_BENCH_PYTHON_FRAMES=%q\n' "${QBE_BENCH_PYTHON_FRAMES:-}"
    printf 'QBE_HOST_PATH=%q\n' "$PATH"
} >"$work/env"

# The guest's memory is a file in TMPDIR; tmpfs keeps it out of the disk.
memdir=$work
[ -d /dev/shm ] && [ -w /dev/shm ] && memdir=/dev/shm

timeout_s=${QBE_UML_TIMEOUT:-900}
echo "Booting $kernel_path (watchdog ${timeout_s}s) for the $mode run"
set +e
# timeout runs the kernel in a process group of its own and kills the whole group,
# helper processes included, when the watchdog fires.
TMPDIR="$memdir" timeout -k 10 "$timeout_s" "$kernel_path" \
    mem="${QBE_UML_MEM:-768M}" \
    rootfstype=hostfs rootflags=/ rw \
    init="$root/scripts/uml/init.sh" \
    con=null con0=null,fd:1 ssl=null \
    uml_dir="$work" umid=qbe \
    quiet loglevel=3 \
    QBE_UML_DIR="$work" </dev/null 2>&1
kernel_rc=$?
set -e

if [ $kernel_rc -eq 124 ] || [ $kernel_rc -eq 137 ]; then
    echo "FAILED: the User-Mode Linux kernel did not halt within ${timeout_s}s"
    exit 1
fi
if [ ! -s "$work/status" ]; then
    echo "FAILED: the guest reported no status (kernel exit status $kernel_rc)"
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
