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

log="$(mktemp)"
"$tool" --jtag 0 --blank --uart-pty "$elf" >/dev/null 2>"$log" &
board=$!
trap 'kill "$board" 2>/dev/null; wait "$board" 2>/dev/null; rm -f "$log"' EXIT

# The board announces its port and its terminal first thing (bounded wait).
port="" pty=""
for _ in $(seq 200); do
  port="$(grep -o 'listening on 127.0.0.1:[0-9]*' "$log" | grep -o '[0-9]*$' || true)"
  pty="$(grep -o '/dev/pts/[0-9]*' "$log" || true)"
  [[ -n "$port" && -n "$pty" ]] && break
  kill -0 "$board" 2>/dev/null || { echo "the virtual board ended:"; cat "$log"; exit 1; }
  sleep 0.05
done
[[ -n "$port" && -n "$pty" ]] || { echo "the virtual board announced no port and terminal:"; cat "$log"; exit 1; }

bash "$root/scripts/board.sh" --target virtual --port "$port" --console "$pty" check-board "$elf"
