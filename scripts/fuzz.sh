#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the fuzz targets (tests/fuzz) for longer than the test command does: MINUTES in
# all (default 6), shared equally among them. Prints each target's executions and new
# inputs; findings are kept in build-fuzz/findings and fail the run.
# Usage: scripts/fuzz.sh [MINUTES]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-6}
"$root/scripts/deps.sh" test
seconds=$(( minutes * 60 / 3 ))
[ "$seconds" -ge 1 ] || seconds=1
out=${QBE_FUZZ_DIR:-$root/build-fuzz}
# The project configured (not built) for the headers it generates.
cmake -S "$root" -B "$out/project" -DBUILD_TESTING=OFF >/dev/null
exec "$root/tests/fuzz/run.sh" "$out" "$out/project/generated" --seconds "$seconds"
