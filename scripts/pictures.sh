#!/usr/bin/env bash
# Makes every picture the docs show from the build in ${BUILD:-build}, with the
# data behind each: run plots (their CSV's checksum in docs/pictures.sha256),
# the stage map (docs/stage-map.csv), the table of stages (in
# docs/stage-map.md) and the live view (by the browser test). --check makes
# them again in a scratch folder and fails where docs/ no longer matches.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  cat <<'USAGE'
Usage: bash scripts/pictures.sh [--check]

Makes the pictures in docs/ again from the build in ${BUILD:-build} (build
first: cmake --build build), each with the data behind it, and says how long
each took:
  closed-loop-damped, closed-loop-fast, start-fast-zoom, start-damped-zoom,
  foldback-oscillation  run plots of brenlow-vboard; their CSV traces'
                        SHA-256 go to docs/pictures.sha256
  stage-map             the stage sweep's map and docs/stage-map.csv
  stage-map-saturating  the same with the saturating inductor, and its CSV (made,
                        not compared by --check)
  the table of stages   between its markers in docs/stage-map.md
  live-view             the browser test's picture of the page (needs node,
                        chromium and tests/browser's npm package)

--check makes the same in a scratch folder and compares the data (not the
pixels) with docs/: it exits 1 naming each picture that no longer matches
what its command makes. The live view is not compared (its data is the
browser's), only made.
USAGE
}
CHECK=0
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  --version) exec bash "$(dirname "${BASH_SOURCE[0]}")/version.sh" pictures.sh ;;
  --check) CHECK=1 ;;
  "") ;;
  *) echo "pictures.sh: unknown option '$1'" >&2; usage >&2; exit 2 ;;
esac

BUILD=${BUILD:-build}
vboard="$BUILD/tools/brenlow-vboard"
sweep="$BUILD/tools/brenlow-sweep"
for tool in "$vboard" "$sweep"; do
  [ -x "$tool" ] || { echo "pictures.sh: $tool not built; build first (cmake --build $BUILD)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ((CHECK)); then out="$work/docs"; mkdir -p "$out"; else out=docs; fi
stale=()

took() { echo "pictures: $1 in $(( ($(date +%s%N) - $2) / 1000000 )) ms" >&2; }

# The closed-loop start the README's examples make: mode 2 and the input
# switch closed, written at main.
CLOSED_LOOP=(--set g_dcdc_config.mode=2 --set g_dcdc_config.connect_usbpd_input=1)

# One run plot: NAME and the run's options. Its CSV trace is the data behind
# the picture; only its checksum is kept.
: > "$work/pictures.sha256"
plot() {
  local name=$1; shift
  local start; start=$(date +%s%N)
  "$vboard" "$@" --plot "$out/$name.png" --csv "$work/$name.csv" > /dev/null
  (cd "$work" && sha256sum "$name.csv") >> "$work/pictures.sha256"
  took "$name" "$start"
}

# Closed loop with a load step from 11 to 22 ohm at 0.6 s, on the damped
# stage (1 ohm ESR, 200 mohm inductor) and on the default, fast stage.
plot closed-loop-damped --duration 1.2s --stage damped --plant dcr=200m "${CLOSED_LOOP[@]}" --at 0.6s plant.load_r=22
plot closed-loop-fast --duration 1.2s "${CLOSED_LOOP[@]}" --at 0.6s plant.load_r=22
# The first milliseconds of both, sampled every 5 us.
plot start-fast-zoom --duration 40ms "${CLOSED_LOOP[@]}" --trace-period 5us --plot-window 31ms:40ms
plot start-damped-zoom --duration 40ms --stage damped --plant dcr=200m "${CLOSED_LOOP[@]}" \
     --trace-period 5us --plot-window 31ms:40ms
# Above the soft current limit (7 ohm) the foldback alternates between two
# duties; on the period-averaged stage nothing trips.
plot foldback-oscillation --duration 0.64s --stage damped --plant dcr=200m --plant ripple=0 "${CLOSED_LOOP[@]}" \
     --at 0.6s plant.load_r=7 --trace-period 100us --plot-window 590ms:640ms

if ((CHECK)); then
  # Which checksums differ, by name.
  while read -r sum name; do
    grep -q "^$sum  $name\$" docs/pictures.sha256 2>/dev/null || stale+=("docs/${name%.csv}.png")
  done < "$work/pictures.sha256"
else
  cp "$work/pictures.sha256" docs/pictures.sha256
fi

# The stage map over inductance and output capacitance (E6 values).
start=$(date +%s%N)
"$sweep" --vary l=4.7u,6.8u,10u,15u,22u,33u,47u,68u,100u,150u,220u \
         --vary cout=22u,33u,47u,68u,100u,150u,220u,330u,470u,680u,1000u \
         --csv "$out/stage-map.csv" --map "$out/stage-map.png" 2> /dev/null
took "stage-map (121 stages on $(nproc) cores)" "$start"
if ((CHECK)); then cmp -s "$out/stage-map.csv" docs/stage-map.csv || stale+=(docs/stage-map.png); fi

# The same map with the saturating inductor (saturation=1), each cell framed
# where its outcome differs from the map above. Made, not compared by
# --check (121 runs more would double the check's time): it is made again
# with the map above whenever that one no longer matches.
if ((!CHECK)); then
  start=$(date +%s%N)
  "$sweep" --plant saturation=1 \
           --vary l=4.7u,6.8u,10u,15u,22u,33u,47u,68u,100u,150u,220u \
           --vary cout=22u,33u,47u,68u,100u,150u,220u,330u,470u,680u,1000u \
           --csv "$out/stage-map-saturating.csv" --map "$out/stage-map-saturating.png" \
           --map-compare "$out/stage-map.csv" 2> /dev/null
  took "stage-map-saturating (121 stages on $(nproc) cores)" "$start"
fi

# The table of stages: the presets' neighbours, between the markers of
# docs/stage-map.md.
start=$(date +%s%N)
"$sweep" --vary l=22u,47u,100u --vary cout=100u,220u,470u --vary esr=5m,1 \
         --csv "$work/table.csv" --markdown "$work/table.md" 2> /dev/null
took "the table of stages (18 stages)" "$start"
[ -s "$work/table.md" ] || { echo "pictures.sh: the sweep wrote no table" >&2; exit 1; }
awk -v table="$work/table.md" '
    /^<!-- stage-table:/ { print; while ((getline line < table) > 0) print line; skip = 1; next }
    /^<!-- \/stage-table -->/ { skip = 0 }
    !skip { print }
' docs/stage-map.md > "$work/stage-map.md"
grep -q '^<!-- /stage-table -->' "$work/stage-map.md" || { echo "pictures.sh: docs/stage-map.md lost its table markers" >&2; exit 1; }
if ((CHECK)); then
  cmp -s "$work/stage-map.md" docs/stage-map.md || stale+=("the table of stages in docs/stage-map.md")
else
  cp "$work/stage-map.md" docs/stage-map.md
fi

# The live view, taken by the browser test (its assertions hold the session
# it shows); made, never compared.
if ((!CHECK)); then
  start=$(date +%s%N)
  vboard_path=$(realpath "$vboard")
  docs_path=$(realpath docs)
  (cd tests/browser && BRENLOW_VBOARD="$vboard_path" BRENLOW_SCREENSHOT="$docs_path/live-view.png" \
     node --test live_view.test.mjs > "$work/browser.log" 2>&1) ||
    { cat "$work/browser.log" >&2; echo "pictures.sh: the browser test failed; docs/live-view.png is left as it was" >&2; exit 1; }
  if grep -q '^# skipped 1' "$work/browser.log"; then
    grep -m1 'SKIP' "$work/browser.log" >&2 || true
    echo "pictures.sh: the browser test skipped; docs/live-view.png is left as it was" >&2
    exit 1
  fi
  took live-view "$start"
fi

if ((${#stale[@]})); then
  printf 'pictures: no longer what its command makes: %s\n' "${stale[@]}" >&2
  echo "pictures: bash scripts/pictures.sh makes them again (and the data behind them)" >&2
  exit 1
fi
if ((CHECK)); then echo "pictures: every picture in docs/ matches what its command makes" >&2; fi
