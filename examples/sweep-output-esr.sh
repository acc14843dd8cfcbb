#!/usr/bin/env bash
# A sweep: which output capacitor ESR lets the default stage (22 uH, 100 uF)
# start from the firmware's defaults? Each ESR is one closed-loop start on the
# virtual board, all cores in parallel; the table says whether it regulates
# or trips, and the output's peak between the firmware's 1 ms samples: every
# one regulates, but a low ESR rings up to 5.5 V between the samples, far
# above the 3.8 V trip level, where a high one damps the ringing.
# Run: bash examples/sweep-output-esr.sh [SWEEP OPTIONS...]   (e.g. -j 4)
# Expect: a Markdown table on standard output, one row per ESR, with its
# outcome and peaks.
# The sweep's own options: build/tools/brenlow-sweep --help
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"${BUILD:-build}/tools/brenlow-sweep" --vary esr=5m,20m,50m,100m,200m,500m,1 \
    --csv "$work/esr.csv" --markdown - "$@"
