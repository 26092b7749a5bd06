#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bash completion of qbe2650-can, run as bash runs it for a user pressing Tab: the
# completion function called in a non-interactive bash with COMP_WORDS split as bash
# splits them (at blanks and at the colon of "virtual:lab"), COMPREPLY checked.
#
# Usage: completion_test.sh <qbe2650-can> <completion file>
set -uo pipefail
tool=$1
source "$2" || { echo "FAIL: cannot source $2"; exit 1; }
failures=0

# complete LINE: sets COMPREPLY as bash would for the line with the cursor at its end.
complete_line() {
    COMP_LINE=$1
    COMP_POINT=${#COMP_LINE}
    COMP_WORDBREAKS=${COMP_WORDBREAKS:-$' \t\n"\'><=;|&(:'}
    read -ra COMP_WORDS <<<"${COMP_LINE//:/ : }"
    [[ $COMP_LINE == *[[:space:]] || $COMP_LINE == *: ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_WORDS[0]=$tool
    COMPREPLY=()
    _qbe2650_can
}

# expect LINE WORD...: each WORD is among the completions; "!WORD": it is not.
expect() {
    local line=$1 want
    shift
    complete_line "$line"
    local got=" ${COMPREPLY[*]} "
    for want in "$@"; do
        if [[ $want == !* ]]; then
            [[ $got == *" ${want#!} "* ]] && { echo "FAIL: [$line] offers ${want#!}: $got"; failures=$((failures + 1)); }
        else
            [[ $got == *" $want "* ]] || { echo "FAIL: [$line] lacks $want: $got"; failures=$((failures + 1)); }
        fi
    done
}

[ "$(complete -p qbe2650-can)" = "complete -F _qbe2650_can qbe2650-can" ] || { echo "FAIL: not registered"; failures=$((failures + 1)); }

# A bus with a live node: the library lists it as reachable.
bus=completion$$
"$tool" dump "virtual:$bus" >/dev/null 2>&1 &
dump=$!
trap 'kill $dump 2>/dev/null; wait $dump 2>/dev/null' EXIT
for _ in $(seq 100); do "$tool" --list-bindings 2>/dev/null | grep -qx "virtual:$bus" && break; sleep 0.1; done

expect "qbe2650-can " send dump gen play bridge link busload help --version '!virtual'
expect "qbe2650-can pl" play '!send'
expect "qbe2650-can help " send busload '!help'
# Options from each command's help: its own, --bitrate, the old -b where it is kept.
expect "qbe2650-can play -" -I -l -s -v --bitrate -b
expect "qbe2650-can gen -" -I -L -D -v --seed --bitrate '!-b'
expect "qbe2650-can busload -" -t -b -r --bitrate
expect "qbe2650-can dump -a " "virtual:$bus"
# Bindings: the reachable bus, and what comes after the colon when the word has one.
expect "qbe2650-can send " "virtual:$bus" virtual 4 6 '!send'
expect "qbe2650-can send virtual:comp" "$bus" "!virtual:$bus"
complete_line "qbe2650-can send virtual:$bus"
[ "${COMPREPLY[*]}" = "$bus" ] || { echo "FAIL: [send virtual:$bus] -> ${COMPREPLY[*]}"; failures=$((failures + 1)); }
# Files after play's -I.
dir=$(mktemp -d)
touch "$dir/lab.log"
expect "qbe2650-can play -I $dir/la" "$dir/lab.log"
rm -rf "$dir"

if [ "$failures" -gt 0 ]; then
    echo "$failures failed"
    exit 1
fi
echo "completion: all passed"
