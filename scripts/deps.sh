#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages this project needs, but only those that are missing.
# Usage: scripts/deps.sh build|run|package|test|bench|cross
set -euo pipefail

build_pkgs=(cmake g++ make qt6-base-dev libgl-dev libfontconfig-dev libgtest-dev fonts-dejavu-core)
run_pkgs=(xvfb xauth x11-utils imagemagick)
# Making Debian packages: dpkg-shlibdeps (dpkg-dev), file and readelf for CPack.
package_pkgs=(dpkg-dev file binutils)
# The test command also checks the installed tree and the packages.
test_pkgs=(xvfb xauth x11-utils imagemagick procps qemu-system-x86 busybox-static cpio kmod xz-utils iproute2 can-utils
           "${package_pkgs[@]}" pkg-config desktop-file-utils appstream lintian man-db
           clang libclang-rt-14-dev # the fuzz targets (tests/fuzz)
           python3-can python3-pytest # the python-can interface (tests/python)
           socat) # joins two buses' links in the link test (tests/tools)
# The cross test (scripts/cross-test.sh arm64) and the arm64 packages: Debian's cross
# compiler, QEMU's user-mode emulation and GoogleTest's sources; file tells what was built,
# and the link test joins two links with socat.
cross_pkgs=(g++-aarch64-linux-gnu qemu-user googletest file socat)
# The benchmarks of bench/: autosend_timing's X server mode (AUTOSEND_XVFB=1) runs Xvfb
# and clicks through it with xdotool; scripts/bench-link.sh joins two links with socat;
# scripts/bench-startup.sh watches the X server for the console's window through xcb.
bench_pkgs=(xvfb xauth x11-utils xdotool socat libxcb1-dev)

want=("${build_pkgs[@]}")
case "${1:-build}" in
    build) ;;
    run) want+=("${run_pkgs[@]}") ;;
    package) want+=("${package_pkgs[@]}") ;;
    test) want+=("${test_pkgs[@]}") ;;
    bench) want+=("${bench_pkgs[@]}") ;;
    cross) want+=("${cross_pkgs[@]}") ;;
    *) echo "usage: $0 build|run|package|test|bench|cross" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
    if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing Debian packages: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
    sudo=()
elif command -v sudo >/dev/null 2>&1; then
    sudo=(sudo)
else
    echo "These packages are missing and I am neither root nor have sudo: ${missing[*]}" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq || true
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
