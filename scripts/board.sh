#!/usr/bin/env bash
# Flash and debug a real Brenlow board through OpenOCD (probe and chip set
# up in tools/openocd/brenlow.cfg; change the probe there).
#
#   scripts/board.sh flash [FIRMWARE.elf]   program, verify, reset and run
#   scripts/board.sh debug [FIRMWARE.elf]   gdb-multiarch on the image, with
#                                           OpenOCD as its GDB server (over a
#                                           pipe) and the project's gdb commands
#   scripts/board.sh check                  parse the OpenOCD configuration
#                                           without looking for a probe
#   --dry-run before the command prints what would run, one argument a line.
#
# FIRMWARE.elf defaults to build/firmware/Brenlow.elf (the host build's image).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cfg="$root/tools/openocd/brenlow.cfg"
gdb_commands="$root/tools/gdb/brenlow.gdb"

dry_run=0
if [[ "${1:-}" == "--dry-run" ]]; then dry_run=1; shift; fi
action="${1:-}"
elf="${2:-$root/build/firmware/Brenlow.elf}"

# The comment above; exits with $1 (2: a usage error, 0: asked for).
usage() {
  sed -n '2,13p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
  exit "${1:-2}"
}

run() {
  if ((dry_run)); then
    printf '%s\n' "$@"
  else
    exec "$@"
  fi
}

need() {
  command -v "$1" >/dev/null 2>&1 || { echo "board: $1 is not installed (bash scripts/setup.sh installs it)" >&2; exit 1; }
}

need_elf() {
  [[ -f "$elf" ]] || { echo "board: no firmware image $elf (build it first: cmake --build build)" >&2; exit 1; }
}

case "$action" in
  flash)
    need openocd; need_elf
    # program: halts the core, erases and writes the pages the image
    # needs, verifies them against the file, resets the chip and exits.
    run openocd -f "$cfg" -c "program {$elf} verify reset exit"
    ;;
  debug)
    need openocd; need gdb-multiarch; need_elf
    run gdb-multiarch -x "$gdb_commands" "$elf" \
      -ex "target extended-remote | openocd -f '$cfg' -c 'gdb_port pipe' -c 'log_output openocd.log'" \
      -ex "monitor reset halt"
    ;;
  check)
    need openocd
    run openocd -f "$cfg" -c shutdown
    ;;
  -h|--help) usage 0 ;;
  *) usage ;;
esac
