#!/usr/bin/env bash
# The bring-up check against a virtual board: starts a blank one with its
# debug port and its console on a pseudo-terminal, runs
# scripts/board.sh check-board on it, and stops it.
#   tests/board/check-virtual-board.sh VBOARD_TOOL FIRMWARE.elf
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
tool="${1:?the brenlow-vboard program}"
elf="${2:?the firmware image}"
python=/usr/bin/python3
[[ -x $python ]] || python=python3
if ! "$python" -c "import pytest, serial" 2>/dev/null || ! command -v openocd >/dev/null || ! command -v gdb-multiarch >/dev/null; then
  echo "# SKIP: the check needs openocd, gdb-multiarch, python3-pytest and python3-serial (scripts/setup.sh)"
  exit 0
fi

# The board announces its port and its terminal on stderr first thing:
# read as it comes (bounded), then drained so the board never blocks on it.
exec {announce}< <(exec "$tool" --jtag 0 --blank --uart-pty "$elf" 2>&1 >/dev/null)
board=$!
trap 'kill "$board" 2>/dev/null; wait "$board" 2>/dev/null' EXIT

port="" pty="" seen=""
while [[ -z "$port" || -z "$pty" ]]; do
  if ! IFS= read -r -t 30 -u "$announce" line; then
    echo "the virtual board ended or announced no port and terminal within 30 s:"; echo "$seen"; exit 1
  fi
  seen+="$line"$'\n'
  [[ $line =~ listening\ on\ 127\.0\.0\.1:([0-9]+) ]] && port=${BASH_REMATCH[1]}
  [[ $line =~ (/dev/pts/[0-9]+) ]] && pty=${BASH_REMATCH[1]}
done
cat <&"$announce" >/dev/null &

bash "$root/scripts/board.sh" --target virtual --port "$port" --console "$pty" check-board "$elf"
