#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages into out/: the console (qbe2650-can-utility), the
# command-line tool (qbe2650-can-tools), the runtime library (libqbe2650-can1), the
# development files (libqbe2650-can-dev) and the python-can interface (python3-qbe2650-can)
# for this machine; and the tool's, the library's and the development files' packages for
# arm64 too, with Debian's cross compiler (the console stays amd64).
# Usage: scripts/package.sh [build-dir]   (default: build-package; arm64 in build-dir-arm64)
# The builds have no tests (BUILD_TESTING=OFF) and install to /usr.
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

# arm64, the library in Debian's multiarch folder (GNUInstallDirs does not choose it for a
# cross build). The runtimes' dependencies are those dpkg-shlibdeps found for this
# machine's packages (cmake/Packaging.cmake says why), less our own packages.
"$root/scripts/deps.sh" cross
native=$(dpkg --print-architecture)
runtimes() {
    dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/^ *//' | grep -v '^libqbe2650-can' | paste -sd, - | sed 's/,/, /g'
}
newest() { ls -t "$@" | head -n 1; }
runtime_depends=$(runtimes "$(newest "$out"/libqbe2650-can[0-9]*_"$native".deb)")
tools_depends=$(runtimes "$(newest "$out"/qbe2650-can-tools_*_"$native".deb)")
cmake -S "$root" -B "$dir-arm64" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" -DQBE_DEVICE_ONLY=ON \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF \
      -DCMAKE_INSTALL_LIBDIR=lib/aarch64-linux-gnu \
      -DQBE_CROSS_RUNTIME_DEPENDS="$runtime_depends" -DQBE_CROSS_TOOLS_DEPENDS="$tools_depends" >/dev/null
cmake --build "$dir-arm64" -j"$jobs"
(cd "$dir-arm64" && cpack -G DEB -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
ls -1 "$out"/*.deb
