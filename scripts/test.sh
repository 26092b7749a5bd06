#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything and runs every test through CTest, then builds and runs the suite
# again with AddressSanitizer + UndefinedBehaviorSanitizer, and the threaded tests with
# ThreadSanitizer. Any failed test or any sanitizer report (from any process, child
# processes included) fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${QBE_TEST_DIR:-$root/build-tests}
jobs=$(nproc 2>/dev/null || echo 2)

"$root/scripts/deps.sh" test

export QT_QPA_PLATFORM=offscreen

step() { printf '\n=== %s ===\n' "$*"; }

# Fails when a sanitizer wrote a report file into $1.
check_reports() {
    local dir=$1 name=$2
    if compgen -G "$dir/report*" >/dev/null; then
        echo "$name reported problems:"
        cat "$dir"/report*
        return 1
    fi
    echo "$name: no reports."
}

step "Build"
"$root/scripts/build.sh" "$out/plain"
step "Tests"
ctest --test-dir "$out/plain" --output-on-failure -j"$jobs" --timeout 900

step "Build with AddressSanitizer and UndefinedBehaviorSanitizer"
"$root/scripts/build.sh" "$out/asan" -DQBE_SANITIZE=address,undefined
reports="$out/asan/sanitizer-reports"
rm -rf "$reports" && mkdir -p "$reports"
step "Tests with AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS="log_path=$reports/report:detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1" \
LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="log_path=$reports/report:print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir "$out/asan" --output-on-failure -j"$jobs" --timeout 1800 -LE no-sanitizer
check_reports "$reports" "AddressSanitizer/UndefinedBehaviorSanitizer"

step "Build with ThreadSanitizer"
"$root/scripts/build.sh" "$out/tsan" -DQBE_SANITIZE=thread
reports="$out/tsan/sanitizer-reports"
rm -rf "$reports" && mkdir -p "$reports"
step "Threaded tests with ThreadSanitizer"
# ThreadSanitizer needs a memory layout without high-entropy address randomisation.
TSAN_OPTIONS="log_path=$reports/report:halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/sanitizers/tsan.supp" \
    setarch "$(uname -m)" -R ctest --test-dir "$out/tsan" --output-on-failure -j"$jobs" --timeout 1800 -L threads
check_reports "$reports" "ThreadSanitizer"

step "All tests passed"
