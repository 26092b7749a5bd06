#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the console and starts it on the virtual bus.
# Only the program and the device library are built; the test command builds the rest.
# Without a display it starts the console on a virtual display (Xvfb) and saves a screenshot.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QBE_BUILD_DIR:-$root/build}
jobs=$(nproc 2>/dev/null || echo 2)

"$root/scripts/deps.sh" run
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs" --target QBE2650_CAN_Utility

# The ports use the virtual bus unless the user chose otherwise.
export QBE2650_CAN_PORT4=${QBE2650_CAN_PORT4:-virtual}
export QBE2650_CAN_PORT6=${QBE2650_CAN_PORT6:-virtual}

# Qt wants a runtime folder private to the user and warns at start when XDG_RUNTIME_DIR
# is unset (a fresh root shell): the console gets the folder Qt would fall back to, made
# private. The device library falls back to the same folder, so the virtual bus stays
# where a shell without the variable finds it.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
    runtime="/tmp/runtime-$(id -un)"
    if mkdir -p -m 700 "$runtime" 2>/dev/null && [ -O "$runtime" ] && [ ! -L "$runtime" ] &&
        chmod 700 "$runtime"; then
        export XDG_RUNTIME_DIR=$runtime
    fi
fi

exec "$root/scripts/start-console.sh" "$build/bin/QBE2650_CAN_Utility"
