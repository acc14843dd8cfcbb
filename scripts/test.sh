#!/usr/bin/env bash
# Sets up (Debian packages, the tests' too), builds the firmware and the virtual board, and
# runs every test on the firmware image.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  --version) exec bash "$(dirname "${BASH_SOURCE[0]}")/version.sh" test.sh ;;
  -h|--help)
    cat <<'USAGE'
Usage: bash scripts/test.sh

Installs the Debian packages that are missing, the tests' ones included
(scripts/setup.sh --tests), builds the firmware, the virtual board and the
tests in ${BUILD:-build} and runs every test
(ctest, on all cores). Exits non-zero when a test fails.
One test program alone: ctest --test-dir build -R NAME --output-on-failure
USAGE
    exit 0 ;;
esac
bash scripts/setup.sh --tests
BUILD=${BUILD:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENLOW_TESTS=ON
cmake --build "$BUILD" -j"$(nproc)"
ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)"
