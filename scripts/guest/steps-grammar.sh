#!/bin/sh
# SPDX-License-Identifier: MIT
# shellcheck disable=SC2154 # $tool and $TMPDIR are run-tests.sh's
# Guest steps for the bindings every command shares, error frames and the tool's -b on
# SocketCAN, against can-utils on vcan0 and vcan1. Sourced by run-tests.sh after its
# helpers (step, need, receivers_on, wait_receivers, frames_of, wait_for_lines,
# expect_lines, mask_times) and $tool are defined; grammar_steps runs them:
#
#   . "$QBE_SRC/scripts/guest/steps-grammar.sh"
#   grammar_steps

# One binding grammar on SocketCAN: a bare interface name, socketcan:IFNAME and port 4
# bound to vcan0 reach the same interface from send; dump any sees both interfaces, each
# frame under its interface's name.
grammar_bindings_vcan() {
    need "$tool" || return 1
    out="$TMPDIR/grammar-send.log"
    before=$(receivers_on vcan0)
    timeout 20 candump -L -n 3 vcan0 >"$out" &
    pid=$!
    wait_receivers vcan0 "$before" || return 1
    "$tool" send vcan0 101#01 || return 1
    "$tool" send socketcan:vcan0 102#02 || return 1
    QBE2650_CAN_PORT4=vcan0 "$tool" send 4 103#03 || return 1
    wait $pid || return 1
    frames_of "$out" vcan0 >"$out.frames"
    expect_lines "$out.frames" 101#01 102#02 103#03 || return 1

    any="$TMPDIR/grammar-any.log"
    timeout 20 "$tool" dump -L any -n 2 >"$any" 2>"$any.err" &
    pid=$!
    wait_for_lines "$any.err" 2 "connected to" || return 1
    cansend vcan0 111#11 || return 1
    cansend vcan1 222#22 || return 1
    wait $pid || { cat "$any.err"; return 1; }
    awk '{ print $2 " " $3 }' "$any" | sort >"$any.seen"
    expect_lines "$any.seen" "vcan0 111#11" "vcan1 222#22"
}

# Error frames as candump shows them: frames with the error flag in their identifier
# (cansend 20000080#...) reach a dump with an error mask, in candump's log layout line
# for line, beside an ordinary frame; -e marks them ERRORFRAME in the readable layout
# (candump's detail lines, starting with a tab, are not written by dump: left out of
# the comparison and shown).
error_frames_like_candump() {
    need "$tool" || return 1
    n=0
    for row in "-L|vcan0,#1FFFFFFF" "-L|vcan0,0:0,#FFFFFFFF" "-L|vcan0,#00000004" "-e|vcan0" "-e -ta|vcan0,#1FFFFFFF"; do
        n=$((n + 1))
        opts=${row%%|*}
        iface=${row#*|}
        case "$iface" in *'#00000004'*) count=2 ;; *) count=3 ;; esac
        ours="$TMPDIR/errors-$n.ours"
        theirs="$TMPDIR/errors-$n.theirs"
        # -e alone asks candump for no error class; both get the mask of dump -e.
        them_iface=$iface
        [ "$iface" = vcan0 ] && them_iface="vcan0,#1FFFFFFF"
        before=$(receivers_on vcan0)
        # shellcheck disable=SC2086
        timeout 20 candump $opts -n "$count" "$them_iface" >"$theirs" 2>"$theirs.err" &
        them=$!
        wait_receivers vcan0 "$before" || return 1
        # shellcheck disable=SC2086
        timeout 20 "$tool" dump $opts -n "$count" "$iface" >"$ours" 2>"$ours.err" &
        us=$!
        wait_for_lines "$ours.err" 1 "connected to" || return 1
        sleep 0.2
        cansend vcan0 20000080#0000000000000000 || return 1 # bus error, no details
        cansend vcan0 123#11 || return 1
        cansend vcan0 20000004#0004000000000000 || return 1 # controller problem: RX warning
        wait $them || { echo "candump $opts $them_iface failed"; cat "$theirs.err"; return 1; }
        wait $us || { echo "dump $opts $iface failed"; cat "$ours.err"; return 1; }
        grep -v "$(printf '^\t')" "$theirs" | mask_times >"$theirs.masked"
        mask_times <"$ours" >"$ours.masked"
        if grep -q "$(printf '^\t')" "$theirs"; then
            echo "candump's detail lines (not written by dump):"
            grep "$(printf '^\t')" "$theirs"
        fi
        diff "$theirs.masked" "$ours.masked" || { echo "dump $opts $iface differs from candump (- candump, + ours)"; return 1; }
    done
}

# -b on SocketCAN: vcan has no bit timing, so setting a rate is refused with the reason
# and nothing is sent; a rate not among the port's 16 is a bad command line.
bitrate_on_vcan() {
    need "$tool" || return 1
    err="$TMPDIR/bitrate.err"
    "$tool" send -b 500000 vcan0 123#11 2>"$err"
    status=$?
    [ $status -eq 1 ] || { echo "send -b 500000 vcan0 exited $status"; cat "$err"; return 1; }
    grep -q "cannot set vcan0 to 500000 bit/s: .*has no bit rate to set" "$err" || { cat "$err"; return 1; }
    "$tool" send -b 300000 vcan0 123#11 2>"$err"
    status=$?
    [ $status -eq 2 ] || { echo "send -b 300000 exited $status"; cat "$err"; return 1; }
    grep -q "one of 12500, .*, 1000000" "$err" || { cat "$err"; return 1; }
}

# busload against canbusload on the same cangen traffic on vcan0, per way of counting
# stuff bits: the frames, bits and data bits of all blocks add up to the same figures,
# and a line has the same layout once its digits are masked (the first word of the time
# line is the program's name).
busload_like_canbusload() {
    need "$tool" || return 1
    for opts in "-t -b" "-i" "-e -c" "-b -r"; do
        ours="$TMPDIR/busload.ours"
        theirs="$TMPDIR/busload.theirs"
        before=$(receivers_on vcan0)
        # shellcheck disable=SC2086
        canbusload $opts vcan0@500000 >"$theirs" 2>&1 &
        them=$!
        wait_receivers vcan0 "$before" || return 1
        # shellcheck disable=SC2086
        "$tool" busload $opts vcan0@500000 >"$ours" 2>"$ours.err" &
        us=$!
        wait_for_lines "$ours.err" 1 "connected to" || return 1
        sleep 0.2
        cangen vcan0 -g 1 -n 300 -I 123 -L 8 -D i || return 1
        cangen vcan0 -g 1 -n 200 -e -I 12345678 -L 3 -D i || return 1
        # Paced, so that canbusload keeps up. Remote frames without a length: canbusload counts a remote frame's length in
        # bytes as data on the bus, where busload counts none (it has no data field).
        cangen vcan0 -g 1 -n 100 -R -I 7FF -L 0 || return 1
        sleep 2.5
        kill -INT "$them" "$us"
        wait "$them"
        wait "$us" || { echo "busload $opts failed"; cat "$ours.err"; return 1; }
        # Sum of frames, bits and data bits over the lines of vcan0@500000.
        sums() { sed 's/\x1b\[[0-9;]*[A-Za-z]//g' "$1" | awk '$1 == "vcan0@500000" { f += $2; b += $3; d += $4 } END { print f, b, d }'; }
        [ "$(sums "$theirs")" = "$(sums "$ours")" ] ||
            { echo "busload $opts: frames bits data $(sums "$ours"), canbusload $(sums "$theirs")"; return 1; }
        # The first lines' layout: their length (the fields are right-aligned in fixed
        # widths) and their words with numbers and bars masked (where a second began
        # differs between the two).
        first() {
            sed -e 's/canbusload/busload/' "$1" | grep -v '^$' | head -3 |
                awk '{ l = length($0); gsub(/[0-9]+/, "N"); gsub(/\|[X.]*\|/, "|bar|"); gsub(/ +/, " "); print l ": " $0 }'
        }
        [ "$(first "$theirs")" = "$(first "$ours")" ] ||
            { echo "busload $opts layout differs:"; first "$theirs"; echo "(canbusload) vs (ours)"; first "$ours"; return 1; }
    done
}

grammar_steps() {
    step busload-like-canbusload busload_like_canbusload
    step grammar-bindings-vcan grammar_bindings_vcan
    step error-frames-like-candump error_frames_like_candump
    step bitrate-on-vcan bitrate_on_vcan
}
