#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the device library, the command-line tool and their tests for another processor
# with Debian's cross compiler, and runs the tests through CTest under QEMU's user-mode
# emulation: each test program, and each tool and peer process a test starts, runs as
# that processor's program on this machine's kernel. GoogleTest is built from Debian's
# sources (/usr/src/googletest) with the tests.
# Usage: scripts/cross-test.sh arm64 [build-dir]     (default: build-cross/arm64)
# QBE_JOBS: parallel compile and test jobs (default 4).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:-}
case "$arch" in
    arm64) toolchain=$root/cmake/aarch64-linux-gnu.cmake ;;
    *) echo "usage: $0 arm64 [build-dir]" >&2; exit 2 ;;
esac
dir=${2:-$root/build-cross/$arch}
jobs=${QBE_JOBS:-4}

"$root/scripts/deps.sh" cross

cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQBE_DEVICE_ONLY=ON \
      -DQBE_GTEST_SOURCE=/usr/src/googletest -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
grep -q '^QBE_QEMU:FILEPATH=/' "$dir/CMakeCache.txt" || { echo "qemu-aarch64 is not installed" >&2; exit 1; }
cmake --build "$dir" -j"$jobs"
file -b "$dir/bin/qbe2650-can" | grep -q aarch64 || { echo "the tool was not built for $arch" >&2; exit 1; }
ctest --test-dir "$dir" -j"$jobs" --timeout 600 --output-on-failure
