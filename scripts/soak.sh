#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the virtual bus chaos test (tests/device/chaos_test.cpp: stopped, frozen and
# starved senders, a reconnecting thread beside a sending one, receivers that check
# every frame) for MINUTES instead of the test command's 40 seconds.
# Usage: scripts/soak.sh MINUTES
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:?usage: scripts/soak.sh MINUTES}
[[ $minutes =~ ^[0-9]+$ && $minutes -gt 0 ]] || { echo "MINUTES must be a whole number above 0" >&2; exit 2; }
out=${QBE_SOAK_DIR:-$root/build-soak}
"$root/scripts/deps.sh" test
cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out" --target device_chaos_test -j"$(nproc 2>/dev/null || echo 2)" >/dev/null
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
XDG_RUNTIME_DIR=$runtime "$out/bin/device_chaos_test" $((minutes * 60))
