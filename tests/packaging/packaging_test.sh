#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks of what users install (and the licence lines of the sources): one packaging build (prefix /usr, no tests, the test
# packages hidden from CMake) installed into a DESTDIR and made into Debian packages,
# then one check per command below. CTest runs "build" first as a fixture.
#
# Usage: packaging_test.sh build|tree|example|python|desktop|man|debs|spdx
# Environment (set by CMakeLists.txt): QBE_SRC, QBE_WORK (working folder), QBE_LIBDIR,
# QBE_APP_ID, QBE_VERSION, QBE_LIBRARY_VERSION, QBE_CLASSIC_VERSION, QBE_OUTER_BUILD and QBE_OUTER_LIBDIR (the
# build tree that runs the tests), CAN_PEER (the can_peer program), and the compiler
# launchers of the outer build, if any.
set -euo pipefail
step=$1
work=$QBE_WORK
root=$work/root          # the DESTDIR of the install
debs=$work/debs
build=$work/build        # the packaging build tree, kept between runs
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
finish() {
    [ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
    echo "all checks passed"
}

# The expected files, "COMPONENT PATH" per line, with the placeholders filled in.
expected() {
    sed -e '/^#/d' -e '/^$/d' -e "s|@LIBDIR@|${2:-$QBE_LIBDIR}|g" -e "s|@APP_ID@|$QBE_APP_ID|g" -e "s|@VERSION@|$QBE_VERSION|g" \
        "$QBE_SRC/tests/packaging/expected-files.txt" |
        awk -v c="${1:-}" 'c == "" || $1 == c { print $2 }' | sort
}
# Files and links under $1, relative to it.
listing() { (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort); }

build_step() {
    local launchers=()
    [ -n "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && launchers+=(-DCMAKE_CXX_COMPILER_LAUNCHER="$CMAKE_CXX_COMPILER_LAUNCHER")
    [ -n "${CMAKE_C_COMPILER_LAUNCHER:-}" ] && launchers+=(-DCMAKE_C_COMPILER_LAUNCHER="$CMAKE_C_COMPILER_LAUNCHER")
    # BUILD_TESTING=OFF must need neither Qt Test nor GoogleTest: both are hidden.
    cmake -S "$QBE_SRC" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
        -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_Qt6Test=ON \
        "${launchers[@]}" >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
    cmake --build "$build" -j2
    rm -rf "$root" "$debs"
    DESTDIR=$root cmake --install "$build" >/dev/null
    (cd "$build" && cpack -G DEB -B "$debs" >"$work/cpack.log") || { cat "$work/cpack.log"; exit 1; }
    ls "$debs"/*.deb
}

tree_step() {
    # Exactly the expected files.
    diff -U0 <(expected) <(listing "$root") >"$work/tree.diff" || { fail "installed files differ (- missing, + unexpected):"; cat "$work/tree.diff"; }

    local lib=$root/usr/$QBE_LIBDIR/libQBE2650_CAN.so.$QBE_LIBRARY_VERSION
    local major=${QBE_LIBRARY_VERSION%%.*}
    [ "$(readlink "$root/usr/$QBE_LIBDIR/libQBE2650_CAN.so.$major")" = "libQBE2650_CAN.so.$QBE_LIBRARY_VERSION" ] || fail "libQBE2650_CAN.so.$major is not a link to the library"
    [ "$(readlink "$root/usr/$QBE_LIBDIR/libQBE2650_CAN.so")" = "libQBE2650_CAN.so.$major" ] || fail "libQBE2650_CAN.so is not a link to the SONAME"
    local soname
    soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = "libQBE2650_CAN.so.$major" ] || fail "SONAME is '$soname'"

    # Exported: the eleven classic CAN_ functions under the version node of the SONAME, the
    # port interface under QBE2650_CAN_1.4 and what it gained in 1.5, 1.6 and 1.7 under
    # QBE2650_CAN_1.5, QBE2650_CAN_1.6 and QBE2650_CAN_1.7, and nothing else.
    local want got
    want=$(printf '%s\n' CAN_Connect CAN_Disconnect CAN_GetCANErrorCode CAN_Get_DLL_Version CAN_ReadFWVersion \
        CAN_Receive_Block CAN_SetCANClearReceiveFIFO CAN_SetCANFilter CAN_SetCANSendMessage CAN_SetCANSpeed \
        CAN_SetCANStopTransmit | sed "s/\$/@@QBE2650_CAN_$major/"
        printf '%s\n' CAN_Port_Open CAN_Port_Close CAN_Port_Send CAN_Port_Receive CAN_Port_SetCANSpeed \
        CAN_Port_SetCANFilter CAN_Port_GetCANErrorCode CAN_Port_SetCANStopTransmit CAN_Port_SetCANClearReceiveFIFO \
        CAN_Port_GetStats | sed "s/\$/@@QBE2650_CAN_1.4/"
        printf '%s\n' CAN_Port_Describe CAN_Port_GetInfo CAN_Port_BitRate CAN_Port_BitRateCode CAN_Port_Reachable \
        CAN_Port_SetErrorFrames |
        sed "s/\$/@@QBE2650_CAN_1.5/"
        printf '%s\n' CAN_Port_GetStatsEx CAN_Port_SetCANSpeedEx | sed "s/\$/@@QBE2650_CAN_1.6/"
        printf '%s\n' CAN_Port_GetLastError CAN_Port_SendTimeout CAN_Port_FrameBits CAN_Port_GetState \
            CAN_Port_SetListenOnly CAN_Port_SetRestart CAN_Port_Restart CAN_Port_SetFault CAN_Port_GetMode \
            CAN_Port_WaitSent CAN_WaitSent CAN_Port_OpenListenOnly | sed "s/\$/@@QBE2650_CAN_1.7/")
    want=$(printf '%s\n' "$want" | sort)
    got=$(nm -D --defined-only "$lib" | awk '$2 != "A" { print $2 " " $3 }' | sort)
    [ "$got" = "$(echo "$want" | sed 's/^/T /')" ] || fail "exported symbols differ: $(diff <(echo "$want" | sed 's/^/T /') <(echo "$got") | grep '^[<>]' | tr '\n' ' ')"

    # No RPATH or RUNPATH: the library is in the system's search path.
    local f
    for f in "$lib" "$root/usr/bin/QBE2650_CAN_Utility" "$root/usr/bin/qbe2650-can"; do
        if readelf -d "$f" | grep -Eq '\((RPATH|RUNPATH)\)'; then fail "$(basename "$f") has an RPATH: $(readelf -d "$f" | grep -E 'RPATH|RUNPATH')"; fi
    done
    readelf -d "$root/usr/bin/QBE2650_CAN_Utility" | grep -q "NEEDED.*\[libQBE2650_CAN.so.$major\]" || fail "the program does not need libQBE2650_CAN.so.$major"
    # The tool runs on a machine without Qt: it needs the library and the C and C++ runtimes.
    readelf -d "$root/usr/bin/qbe2650-can" | grep -q "NEEDED.*\[libQBE2650_CAN.so.$major\]" || fail "the tool does not need libQBE2650_CAN.so.$major"
    if readelf -d "$root/usr/bin/qbe2650-can" | grep -Eiq 'NEEDED.*(qt|libX|libGL|xcb)'; then
        fail "the tool needs graphical libraries: $(readelf -d "$root/usr/bin/qbe2650-can" | grep NEEDED | tr '\n' ' ')"
    fi

    # A build with the tests installs the same: no test or benchmark file.
    local outer=$work/outer-root
    rm -rf "$outer"
    DESTDIR=$outer cmake --install "$QBE_OUTER_BUILD" --prefix /usr >/dev/null
    diff -U0 <(expected "" "$QBE_OUTER_LIBDIR") <(listing "$outer") >"$work/outer.diff" || { fail "a build with tests installs other files:"; cat "$work/outer.diff"; }
    rm -rf "$outer"
    finish
}

# Runs the example $1 on port 4 of a virtual bus against can_peer on port 6: the peer
# receives the example's frame, and the example prints the frame the peer sends.
run_example() {
    local program=$1 name=$2 bus=pkgexample-$$-$2
    local out=$work/$name.out
    export QBE2650_CAN_PORT4=virtual:$bus QBE2650_CAN_PORT6=virtual:$bus
    coproc PEER { "$CAN_PEER" 2>/dev/null; }
    local reply
    echo "connect 6" >&"${PEER[1]}"; read -r -t 10 reply <&"${PEER[0]}" || reply=timeout
    [ "$reply" = 1 ] || { fail "$name: can_peer did not connect ($reply)"; return; }

    LD_LIBRARY_PATH=$root/usr/$QBE_LIBDIR timeout 20 "$program" 4 1 >"$out" 2>"$work/$name.err" &
    local pid=$!
    for _ in $(seq 100); do grep -q '^sent$' "$out" && break; sleep 0.1; done
    echo "recv 5000" >&"${PEER[1]}"; read -r -t 10 reply <&"${PEER[0]}" || reply=timeout
    [ "$reply" = "frame 0 123 0 4 DE AD BE EF 0 0 0 0" ] || fail "$name: can_peer received '$reply'"
    echo "send 0 0x321 0 2 0x11 0x22" >&"${PEER[1]}"; read -r -t 10 reply <&"${PEER[0]}" || reply=timeout
    [ "$reply" = 1 ] || fail "$name: can_peer could not send ($reply)"
    wait "$pid" || fail "$name: the example ended with status $?"
    echo "quit" >&"${PEER[1]}"
    wait "$PEER_PID" 2>/dev/null || true

    local want="library version $QBE_CLASSIC_VERSION
send std 00000123 data DLC 4 DE AD BE EF
sent
received std 00000321 data DLC 2 11 22"
    [ "$(cat "$out")" = "$want" ] || { fail "$name: the example printed:"; cat "$out" "$work/$name.err"; }
}

example_step() {
    local src=$root/usr/share/doc/libqbe2650-can-dev/examples
    # Through the CMake package.
    rm -rf "$work/example-cmake"
    cmake -S "$src" -B "$work/example-cmake" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null &&
        cmake --build "$work/example-cmake" >/dev/null || fail "the example does not build with find_package"
    # Through pkg-config, with the makefile, the tree seen as the system root.
    rm -rf "$work/example-make" && mkdir -p "$work/example-make"
    PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$root/usr/$QBE_LIBDIR/pkgconfig PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 \
        make -s -C "$work/example-make" -f "$src/Makefile" VPATH="$src" >/dev/null || fail "the example does not build with pkg-config"
    local p out
    for p in "$work"/example-{cmake,make}/{can_example,two_ports}; do
        [ -x "$p" ] && readelf -d "$p" | grep -q 'NEEDED.*libQBE2650_CAN.so.1' || fail "$p is not linked to the library"
    done
    [ "$failures" -eq 0 ] || finish
    run_example "$work/example-cmake/can_example" cmake
    run_example "$work/example-make/can_example" pkg-config
    # Both ports of one bus in one process.
    for p in "$work"/example-{cmake,make}/two_ports; do
        out=$(LD_LIBRARY_PATH=$root/usr/$QBE_LIBDIR timeout 20 "$p" "two-ports-$$" 2>&1) || fail "$p ended with status $?: $out"
        echo "$out" | sed 's/ at [0-9]*\.[0-9]\{9\}$/ at T/' | diff - <(printf '%s\n' \
            "second port got: std 00000123 DLC 2 CA FE at T" "first port got: ext 1ABCDEF0 DLC 1 42 at T") ||
            fail "$p printed: $out"
    done
    finish
}

# The installed Python interface, by Debian's interpreter with nothing else on its path
# than the installed tree: python-can finds the interface by its entry point, the
# package loads the installed library, and two buses exchange a frame on a virtual bus.
python_step() {
    local site=$root/usr/lib/python3/dist-packages out
    out=$(cd "$work" && PYTHONPATH=$site LD_LIBRARY_PATH=$root/usr/$QBE_LIBDIR PYTHONDONTWRITEBYTECODE=1 \
        timeout 60 /usr/bin/python3 -c '
import can, sys
with can.Bus(interface="qbe2650", channel=sys.argv[1]) as a, can.Bus(interface="qbe2650", channel=sys.argv[1]) as b:
    a.send(can.Message(arbitration_id=0x123, data=[0xCA, 0xFE], is_extended_id=False))
    m = b.recv(5)
    print(hex(m.arbitration_id), m.data.hex(), m.channel)
import qbe2650_can, qbe2650_can._library as library
print(qbe2650_can.__file__)
print(library.library_file())
' "virtual:pkg-python-$$" 2>&1) || { fail "the installed interface failed: $out"; finish; }
    [ "$(echo "$out" | sed -n 1p)" = "0x123 cafe virtual:pkg-python-$$" ] || fail "frame not exchanged: $out"
    [ "$(echo "$out" | sed -n 2p)" = "$site/qbe2650_can/__init__.py" ] || fail "another package was imported: $out"
    [ "$(echo "$out" | sed -n 3p)" = "$(realpath "$root/usr/$QBE_LIBDIR/libQBE2650_CAN.so.$QBE_LIBRARY_VERSION")" ] ||
        fail "another library was loaded: $out"
    finish
}

# The installed console, started on a virtual display, shows a window whose class is $1.
window_class_matches() {
    local want=$1 xvfb app display got=
    Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp >"$work/display" 2>/dev/null &
    xvfb=$!
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
    display=:$(cat "$work/display")
    DISPLAY=$display QT_QPA_PLATFORM=xcb LD_LIBRARY_PATH=$root/usr/$QBE_LIBDIR \
        "$root/usr/bin/QBE2650_CAN_Utility" >/dev/null 2>&1 &
    app=$!
    for _ in $(seq 150); do
        got=$(DISPLAY=$display xprop -name QBE2650_CAN_Utility WM_CLASS 2>/dev/null) && break
        sleep 0.1
    done
    kill "$app" "$xvfb" 2>/dev/null
    wait "$app" "$xvfb" 2>/dev/null || true
    # WM_CLASS(STRING) = "instance", "class"
    [ "$(echo "$got" | sed -n 's/.*", "\(.*\)"$/\1/p')" = "$want" ] || fail "StartupWMClass=$want, but the window's class is: $got"
}

desktop_step() {
    local desktop=$root/usr/share/applications/$QBE_APP_ID.desktop
    local metainfo=$root/usr/share/metainfo/$QBE_APP_ID.metainfo.xml
    local out
    out=$(desktop-file-validate "$desktop" 2>&1) && [ -z "$out" ] || fail "desktop-file-validate: $out"
    out=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli validate: $out"
    echo "$out" | grep -E '^[EW]:' && fail "appstreamcli reports errors or warnings"
    # The entry's icon is installed, and it names the window class of the program.
    [ -f "$root/usr/share/icons/hicolor/scalable/apps/$(sed -n 's/^Icon=//p' "$desktop").svg" ] || fail "Icon= names no installed icon"
    window_class_matches "$(sed -n 's/^StartupWMClass=//p' "$desktop")"
    grep -q "<launchable type=\"desktop-id\">$QBE_APP_ID.desktop</launchable>" "$metainfo" || fail "the metainfo launches another desktop entry"
    grep -q "<release version=\"$QBE_VERSION\"" "$metainfo" || fail "the metainfo names another release"
    finish
}

man_step() {
    local page out
    for page in "$root"/usr/share/man/man*/*; do
        out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) || fail "$page: man failed"
        [ -z "$out" ] || fail "$(basename "$page"): $out"
    done
    finish
}

debs_step() {
    local version=$QBE_VERSION major=${QBE_LIBRARY_VERSION%%.*}
    local console=$debs/qbe2650-can-utility_${version}_amd64.deb
    local tools=$debs/qbe2650-can-tools_${version}_amd64.deb
    local runtime=$debs/libqbe2650-can${major}_${version}_amd64.deb
    local dev=$debs/libqbe2650-can-dev_${version}_amd64.deb
    local python=$debs/python3-qbe2650-can_${version}_all.deb
    local deb component field
    for deb in "$console" "$tools" "$runtime" "$dev" "$python"; do [ -f "$deb" ] || fail "no $(basename "$deb")"; done
    [ "$failures" -eq 0 ] || finish
    # Each package holds its component's files, nothing else.
    for pair in console:"$console" tools:"$tools" runtime:"$runtime" development:"$dev" python:"$python"; do
        component=${pair%%:*}; deb=${pair#*:}
        diff -U0 <(expected "$component") <(dpkg-deb -c "$deb" | awk '{ print $6 }' | sed -n 's|^\./||; /[^/]$/p' | sort) \
            >"$work/$component.diff" || { fail "$(basename "$deb") differs (- missing, + unexpected):"; cat "$work/$component.diff"; }
    done
    # Dependencies: computed from the binaries, and exact between our own packages.
    field=$(dpkg-deb -f "$console" Depends)
    echo "$field" | grep -q "libqbe2650-can$major (= $version)" || fail "console Depends: $field"
    echo "$field" | grep -q "libqt6widgets6" || fail "console Depends lacks Qt: $field"
    echo "$field" | grep -q "qbe2650-can-tools (= $version)" || fail "console Depends lacks the tool: $field"
    # The tool needs the library and the C and C++ runtimes, nothing graphical.
    field=$(dpkg-deb -f "$tools" Depends)
    echo "$field" | grep -q "libqbe2650-can$major (= $version)" && echo "$field" | grep -q "libstdc++6" ||
        fail "tools Depends: $field"
    echo "$field" | grep -Eiq "qt|libx11|libgl|xcb" && fail "tools Depends on graphical libraries: $field"
    field=$(dpkg-deb -f "$runtime" Depends)
    echo "$field" | grep -q "libc6" && echo "$field" | grep -q "libstdc++6" || fail "runtime Depends: $field"
    field=$(dpkg-deb -f "$dev" Depends)
    echo "$field" | grep -q "libqbe2650-can$major (= $version)" || fail "development Depends: $field"
    field=$(dpkg-deb -f "$python" Depends)
    echo "$field" | grep -q "libqbe2650-can$major (= $version)" && echo "$field" | grep -q "python3-can (>= 4.1)" ||
        fail "python Depends: $field"
    dpkg-deb -I "$runtime" shlibs | grep -qx "libQBE2650_CAN $major libqbe2650-can$major (>= $version)" || fail "runtime shlibs: $(dpkg-deb -I "$runtime" shlibs)"
    dpkg-deb -I "$runtime" triggers | grep -q 'ldconfig' || fail "runtime has no ldconfig trigger"

    # lintian: errors fail; the warnings kept are listed in lintian-kept.txt.
    local suppress
    suppress=$(sed -e '/^#/d' -e '/^$/d' -e 's/ .*//' "$QBE_SRC/tests/packaging/lintian-kept.txt" | paste -sd,)
    lintian --fail-on error,warning ${suppress:+--suppress-tags "$suppress"} "$console" "$tools" "$runtime" "$dev" "$python" || fail "lintian"
    finish
}

# Every C, C++, CMake and shell source file of the tree starts with its SPDX licence line
# (after the #! line of a script). Tracked files in a git checkout, every file otherwise.
# A file that lands without the line fails here.
spdx_step() {
    local files f
    if git -C "$QBE_SRC" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        files=$(git -C "$QBE_SRC" ls-files)
    else
        files=$(cd "$QBE_SRC" && find . -path ./build\* -prune -o -path ./out -prune -o -type f -print | sed 's|^\./||')
    fi
    while IFS= read -r f; do
        [ -f "$QBE_SRC/$f" ] || continue
        case $f in .ci/*) continue ;; esac # the CI service's entry point, not a source of ours
        case $f in
            *.c | *.cc | *.cpp | *.h | *.hpp | *.cmake | */CMakeLists.txt | CMakeLists.txt | *.sh) ;;
            *) head -c 64 "$QBE_SRC/$f" | grep -q '^#!.*sh' || continue ;;
        esac
        head -n 3 "$QBE_SRC/$f" | grep -q 'SPDX-License-Identifier: MIT' || fail "$f has no SPDX licence line"
    done <<<"$files"
    finish
}

case $step in
    build) build_step ;;
    tree) tree_step ;;
    example) example_step ;;
    python) python_step ;;
    desktop) desktop_step ;;
    man) man_step ;;
    debs) debs_step ;;
    spdx) spdx_step ;;
    *) echo "usage: $0 build|tree|example|python|desktop|man|debs|spdx" >&2; exit 2 ;;
esac
