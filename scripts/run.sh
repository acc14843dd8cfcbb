#!/usr/bin/env bash
# Sets up, builds, and boots the firmware on the virtual board, streaming its
# console. Extra arguments go to the tool (see --help).
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  --version) exec bash "$(dirname "${BASH_SOURCE[0]}")/version.sh" run.sh ;;
  -h|--help)
    cat <<'USAGE'
Usage: bash scripts/run.sh [TOOL OPTIONS...]

Installs the Debian packages the build needs that are missing
(scripts/setup.sh; not the tests' ones), builds the firmware and the virtual
board in ${BUILD:-build} (the tests too when their packages are installed),
and boots the firmware on
the virtual board, streaming its console. Without options it runs 3 s of
simulated time; with them, they go to the tool as they stand, e.g.
  bash scripts/run.sh --duration 2s --set g_dcdc_config.mode=2
The tool's own options: build/tools/brenlow-vboard --help
USAGE
    exit 0 ;;
esac
bash scripts/setup.sh
BUILD=${BUILD:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
if [[ $# -eq 0 ]]; then set -- --duration 3s; fi
exec "$BUILD/tools/brenlow-vboard" "$@"
