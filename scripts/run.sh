#!/usr/bin/env bash
# Sets up, builds, and boots the firmware on the virtual board, streaming its
# console. Extra arguments go to the tool (see --help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${BUILD:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
if [[ $# -eq 0 ]]; then set -- --duration 3s; fi
exec "$BUILD/tools/brenlow-vboard" "$@"
