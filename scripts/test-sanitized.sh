#!/usr/bin/env bash
# Builds the virtual board, its tools and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (-DBRENLOW_SANITIZE=ON, in build-sanitize/) and
# runs the whole suite; any report fails the test that caused it.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  --version) BUILD=${BUILD:-build-sanitize} exec bash "$(dirname "${BASH_SOURCE[0]}")/version.sh" test-sanitized.sh ;;
  -h|--help)
    cat <<'USAGE'
Usage: bash scripts/test-sanitized.sh

Builds the virtual board, its tools and its tests with AddressSanitizer and
UndefinedBehaviorSanitizer in ${BUILD:-build-sanitize} (-DBRENLOW_SANITIZE=ON)
and runs the whole suite; any sanitizer report fails the test that caused it.
JOBS=N sets the parallel jobs (default: all cores). Packages: scripts/setup.sh --tests.
USAGE
    exit 0 ;;
esac
BUILD=${BUILD:-build-sanitize}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENLOW_SANITIZE=ON -DBRENLOW_TESTS=ON
cmake --build "$BUILD" -j"$JOBS"
# Leaks are checked too; a report ends the process with a failing status.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Only the emulator library's own leaks are let through (the file says why).
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/support/lsan_suppressions.txt:print_suppressions=0}
ctest --test-dir "$BUILD" --output-on-failure -j"$JOBS"
