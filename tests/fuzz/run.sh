#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each over its seed corpus plus a fixed number of generated inputs.
#   tests/fuzz/run.sh BUILD_DIR GENERATED RUNS          RUNS inputs each (the test command)
#   tests/fuzz/run.sh BUILD_DIR GENERATED --seconds S   S seconds each (scripts/fuzz.sh)
# GENERATED is the generated/ folder of a configured build of the project (qbe_version.h).
# New inputs go to BUILD_DIR/found/TARGET, findings (crashes, hangs) to
# BUILD_DIR/findings/TARGET; the seed corpora in the tree are only read. Fails on a finding.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1
generated=$2
shift 2
if [ "${1:-}" = "--seconds" ]; then
    limit=(-max_total_time="$2")
else
    limit=(-runs="$1")
    rm -rf "$out/found" # a fixed amount of work: the seeds and RUNS new inputs
fi

launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$here" -B "$out" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DQBE_GENERATED_DIR="$generated" \
    "${launcher[@]}" >/dev/null
cmake --build "$out" -j"$(nproc 2>/dev/null || echo 2)" >/dev/null

# The bus files of the targets live in a runtime folder of this run.
export XDG_RUNTIME_DIR="$out/runtime"
rm -rf "$XDG_RUNTIME_DIR" && mkdir -m 700 -p "$XDG_RUNTIME_DIR"
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT

status=0
for target in fuzz_frame_text fuzz_c_api fuzz_bus_file; do
    found="$out/found/$target" findings="$out/findings/$target"
    mkdir -p "$found" "$findings"
    echo "== $target"
    # -close_fd_mask=2: the library's connect lines stay out of the log (reports still come).
    if ! ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" \
        "$out/$target" "${limit[@]}" -timeout=10 -rss_limit_mb=4096 -close_fd_mask=2 -print_final_stats=1 \
        -artifact_prefix="$findings/" "$found" "$here/corpus/$target" 2>&1 |
        grep -E "^(stat::number_of_executed_units|stat::new_units_added|#[0-9]+ +DONE)|ERROR|SUMMARY|==[0-9]+==|model mismatch|unexpected:|deadly signal|timeout"; then
        :
    fi
    if compgen -G "$findings/*" >/dev/null; then
        echo "$target: findings in $findings"
        status=1
    fi
done
exit $status
