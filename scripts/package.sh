#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages into out/: the console (qbe2650-can-utility), the
# command-line tool (qbe2650-can-tools), the runtime library (libqbe2650-can1), the
# development files (libqbe2650-can-dev) and the python-can interface (python3-qbe2650-can).
# Usage: scripts/package.sh [build-dir]   (default: build-package)
# The build has no tests (BUILD_TESTING=OFF) and installs to /usr.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-package}
out=$root/out
jobs=$(nproc 2>/dev/null || echo 2)

"$root/scripts/deps.sh" package

cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF >/dev/null
cmake --build "$dir" -j"$jobs"
mkdir -p "$out"
(cd "$dir" && cpack -G DEB -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
ls -1 "$out"/*.deb
