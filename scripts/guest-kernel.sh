#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prepares the kernel that scripts/guest-test.sh boots: Debian's own amd64 kernel,
# fetched with apt-get download and unpacked into a cache folder (nothing goes into the
# host's /boot), and an initramfs of busybox-static, the modules the CAN tests need
# (with their dependencies, from the package's own modules.dep) and scripts/guest/boot.sh
# as /init. Prints the kernel's path and the initramfs's path, one a line.
#
# Usage: scripts/guest-kernel.sh <cache-dir>
# Environment: QBE_GUEST_KERNEL_PACKAGE (default: what linux-image-amd64 depends on).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 1 ] || { echo "usage: $0 <cache-dir>" >&2; exit 2; }
mkdir -p "$1"
cache=$(cd "$1" && pwd)

# The CAN core and its protocols, vcan and the SJA1000 driver behind the emulated PCI
# card, the plug queue discipline (a test holds frames in vcan's queue with it), and 9p
# over virtio for the host's tree.
modules=(can can-raw can-bcm can-dev vcan sja1000 kvaser_pci sch_plug
         virtio_pci 9pnet_virtio 9p)

package=${QBE_GUEST_KERNEL_PACKAGE:-}
if [ -z "$package" ]; then
    package=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
    if [ -z "$package" ]; then
        # A machine whose package lists were never fetched.
        sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)
        "${sudo[@]}" apt-get update -qq >&2 || true
        package=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
    fi
    [ -n "$package" ] || { echo "cannot tell which kernel package linux-image-amd64 names" >&2; exit 1; }
fi

dir="$cache/$package"
if [ ! -f "$dir/unpacked" ]; then
    echo "Fetching $package into $cache" >&2
    rm -rf "$dir" && mkdir -p "$dir/deb"
    (cd "$dir/deb" && apt-get download "$package" >&2 2>/dev/null) ||
        (cd "$dir/deb" && apt-get download "$package" >&2) ||
        { echo "apt-get download $package failed" >&2; exit 1; }
    dpkg-deb -x "$dir"/deb/*.deb "$dir/tree"
    rm -rf "$dir/deb"
    version=$(ls "$dir/tree/lib/modules")
    # The package's modules.dep is made by its installation; make it here.
    depmod -b "$dir/tree" "$version"
    touch "$dir/unpacked"
fi
version=$(ls "$dir/tree/lib/modules")
kernel="$dir/tree/boot/vmlinuz-$version"
[ -f "$kernel" ] || { echo "no kernel image in $dir/tree/boot" >&2; exit 1; }

# The initramfs is made again whenever its init or busybox changes.
busybox=/bin/busybox
stamp=$(cat "$root/scripts/guest/boot.sh" "$busybox" "$0" | sha256sum | cut -c1-16)
initrd="$dir/initrd-$stamp.cpio.gz"
if [ ! -f "$initrd" ]; then
    work=$(mktemp -d "$dir/initrd.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$work"/{bin,proc,sys,dev,host,modules}
    cp "$busybox" "$work/bin/busybox"
    for applet in $("$busybox" --list); do
        [ -e "$work/bin/$applet" ] || ln -s busybox "$work/bin/$applet"
    done
    cp "$root/scripts/guest/boot.sh" "$work/init"
    chmod 755 "$work/init"
    depfile="$dir/tree/lib/modules/$version/modules.dep"
    declare -A loaded=()
    # Each module after the modules it needs, from modules.dep.
    add() {
        local path=$1 dep
        [ -n "${loaded[$path]:-}" ] && return 0
        loaded[$path]=1
        for dep in $(awk -v p="$path:" '$1 == p { for (i = 2; i <= NF; i++) print $i }' "$depfile"); do
            add "$dep"
        done
        mkdir -p "$work/modules/$(dirname "$path")"
        cp "$dir/tree/lib/modules/$version/$path" "$work/modules/$path"
        echo "$path" >>"$work/modules.order"
    }
    for m in "${modules[@]}"; do
        path=$(awk -v m="$m.ko:" '{ n = split($1, p, "/") } p[n] == m { sub(":$", "", $1); print $1; exit }' "$depfile")
        [ -n "$path" ] || { echo "module $m is not in $package" >&2; exit 1; }
        add "$path"
    done
    (cd "$work" && find . | cpio -o -H newc --quiet | gzip -1 >"$initrd.tmp")
    mv "$initrd.tmp" "$initrd"
    rm -f "$dir"/initrd-*.cpio.gz.old
fi
echo "$kernel"
echo "$initrd"
