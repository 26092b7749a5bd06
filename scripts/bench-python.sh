#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Frames per second that python-can's bus.recv() delivers under a qbe2650-can gen -g 0
# flood: the interface qbe2650 on a virtual bus against python-can's own virtual
# interface (its sender a thread of the same process), on this machine; then, in the
# kernel guest, qbe2650 on socketcan:vcan0 against python-can's socketcan
# interface on vcan0. Prints each run and the ratios of the mean rates.
# Usage: scripts/bench-python.sh <build-dir>   (the library and qbe2650-can built in it)
# Environment: QBE_BENCH_PYTHON_FRAMES (frames per flood, default 20000).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 1 ] || { echo "usage: $0 <build-dir>" >&2; exit 2; }
build=$(cd "$1" && pwd)
count=${QBE_BENCH_PYTHON_FRAMES:-20000}
python=/usr/bin/python3
"$python" -c "import can" 2>/dev/null || { echo "Debian's python3-can is missing (scripts/deps.sh test)" >&2; exit 1; }

runtime=$(mktemp -d "${TMPDIR:-/tmp}/qbe-bench-python.XXXXXX")
trap 'rm -rf "$runtime"' EXIT
chmod 700 "$runtime"
export XDG_RUNTIME_DIR=$runtime

echo "== python-can recv on this machine: qbe2650 on a virtual bus under qbe2650-can gen -g 0 -n $count, python-can's virtual interface with $count frames from a thread"
for round in 1 2 3; do
    PYTHONPATH="$build/python" "$python" "$root/bench/python_recv.py" qbe2650 virtual:bench-python "$build/bin/qbe2650-can" "$count"
    "$python" "$root/bench/python_recv.py" virtual "$count"
done | tee "$runtime/host.txt"
awk '/^qbe2650:/ { sub("fps=", "", $4); q += $4; nq++ } /^virtual / { for (i = 1; i <= NF; i++) if ($i ~ /^fps=/) { sub("fps=", "", $i); v += $i; nv++ } }
     END { if (nq && nv && v > 0) printf "ratio qbe2650 (virtual bus)/python-can virtual mean fps = %.2f\n", (q / nq) / (v / nv) }' "$runtime/host.txt"

echo
QBE_GUEST_FILTER=python QBE_BENCH_PYTHON_FRAMES=$count "$root/scripts/guest-test.sh" "$build" bench
