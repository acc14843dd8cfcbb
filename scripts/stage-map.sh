#!/usr/bin/env bash
# Regenerates the stage map (docs/stage-map.png, its numbers in
# docs/stage-map.csv) and the table of stages in docs/stage-map.md
# stages with the stage sweep, from the build in ${BUILD:-build}. Prints how
# long each sweep took.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  -h|--help)
    cat <<'USAGE'
Usage: bash scripts/stage-map.sh [SWEEP OPTIONS...]

Runs the stage sweep from ${BUILD:-build} (build first) and writes the stage
map (docs/stage-map.png, docs/stage-map.csv) and the table of stages in docs/stage-map.md
between its markers. Extra options go to both sweeps, e.g. -j 8.
The sweep's own options: build/tools/brenlow-sweep --help
USAGE
    exit 0 ;;
esac
sweep="${BUILD:-build}/tools/brenlow-sweep"
[ -x "$sweep" ] || { echo "stage-map.sh: $sweep not built; build first (cmake --build build)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

start=$(date +%s%N)
"$sweep" --vary l=4.7u,6.8u,10u,15u,22u,33u,47u,68u,100u,150u,220u \
         --vary cout=22u,33u,47u,68u,100u,150u,220u,330u,470u,680u,1000u \
         --csv docs/stage-map.csv --map docs/stage-map.png "$@"
echo "stage map: 121 stages in $(( ($(date +%s%N) - start) / 1000000 )) ms on $(nproc) cores" >&2

start=$(date +%s%N)
"$sweep" --vary l=22u,47u,100u --vary cout=100u,220u,470u --vary esr=5m,1 \
         --csv "$work/table.csv" --markdown "$work/table.md" "$@"
echo "stage table: 18 stages in $(( ($(date +%s%N) - start) / 1000000 )) ms" >&2

# The table goes between its markers in docs/stage-map.md; the rest stays as it is.
[ -s "$work/table.md" ] || { echo "stage-map.sh: the sweep wrote no table; docs/stage-map.md is left as it is" >&2; exit 1; }
awk -v table="$work/table.md" '
    /^<!-- stage-table:/ { print; while ((getline line < table) > 0) print line; skip = 1; next }
    /^<!-- \/stage-table -->/ { skip = 0 }
    !skip { print }
' docs/stage-map.md > "$work/stage-map.md"
grep -q '^<!-- /stage-table -->' "$work/stage-map.md" || { echo "stage-map.sh: docs/stage-map.md lost its table markers" >&2; exit 1; }
cp "$work/stage-map.md" docs/stage-map.md
