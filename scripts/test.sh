#!/usr/bin/env bash
# Runs set-up, then every test twice: a normal build and a sanitizer build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs="${JOBS:-$(nproc)}"

BUILD_DIR=build bash scripts/setup.sh
echo "== tests (normal build)"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

BUILD_DIR=build-asan SANITIZE=1 bash scripts/setup.sh
echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TIRNAVEL_SANITIZED=1
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900
