#!/usr/bin/env bash
# Builds everything and runs every test: the release suite, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, and each fuzzer for a short
# fixed time on its seed corpus.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
fuzz_seconds=${PELLIMOR_FUZZ_SECONDS:-20}
status=0
passed=0
failed=0

count_ctest() { # log file
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n1)
  if [ -n "$line" ]; then
    local bad total
    bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + total - bad)); failed=$((failed + bad))
  fi
}

# Each stage's start is printed with the seconds since the run began, so a slow
# run shows where its time went.
started=$(date +%s)
stage() { echo; echo "==== $* (at $(( $(date +%s) - started )) s)"; }

stage "release build"
# A fresh tree builds in batches (PELLIMOR_UNITY_BUILD): about a quarter less CPU.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLIMOR_UNITY_BUILD=ON >/dev/null || exit 1
cmake --build build/release -j "$jobs" || exit 1

stage "release tests"
ctest --test-dir build/release -j "$jobs" --output-on-failure --timeout 300 2>&1 | tee build/release-ctest.log
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1
count_ctest build/release-ctest.log

stage "sanitizer build (ASan + UBSan)"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLIMOR_SANITIZE=ON \
  -DPELLIMOR_BUILD_BENCH=OFF -DPELLIMOR_UNITY_BUILD=ON >/dev/null || exit 1
cmake --build build/sanitize -j "$jobs" || exit 1

stage "sanitizer tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize -j "$jobs" --output-on-failure --timeout 600 -LE no-sanitize 2>&1 \
  | tee build/sanitize-ctest.log
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1
count_ctest build/sanitize-ctest.log

stage "fuzzers (${fuzz_seconds}s each)"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELLIMOR_FUZZ=ON >/dev/null || exit 1
cmake --build build/fuzz -j "$jobs" --target fuzzers || exit 1
if bash scripts/run-fuzzers.sh build/fuzz "$fuzz_seconds"; then :; else status=1; fi
fuzz_pass=$(cat build/fuzz/fuzz-passed 2>/dev/null || echo 0)
fuzz_fail=$(cat build/fuzz/fuzz-failed 2>/dev/null || echo 0)
passed=$((passed + fuzz_pass)); failed=$((failed + fuzz_fail))

echo
echo "summary: $passed passed, $failed failed ($(( $(date +%s) - started )) s)"
exit $status
