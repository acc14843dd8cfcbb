#!/usr/bin/env bash
# Flash, debug and check a Brenlow board through OpenOCD, the real board
# (probe and chip in tools/openocd/brenlow.cfg; change the probe there) or
# the virtual one (brenlow-vboard --jtag PORT; tools/openocd/virtual-board.cfg).
# The same OpenOCD and gdb commands run on both.
#
#   scripts/board.sh [OPTIONS] flash [FIRMWARE.elf]   program, verify, reset and run
#   scripts/board.sh [OPTIONS] debug [FIRMWARE.elf [GDB ARGS]]
#                                    gdb-multiarch on the image, with OpenOCD as its
#                                    GDB server (over a pipe): loads the image when
#                                    flash differs, resets and halts, and loads the
#                                    project's gdb commands; GDB ARGS go to gdb last
#   scripts/board.sh [OPTIONS] check-board [FIRMWARE.elf]
#                                    the bring-up check (tests/board/): flash, reset,
#                                    boot report, clock, PWM test, monitor mode, a
#                                    closed-loop start with no input
#   scripts/board.sh check           parse the OpenOCD configuration without a probe
# Options:
#   --target real|virtual  which board (default: real)
#   --port PORT            the virtual board's debug port (default: 5555)
#   --console DEVICE       check-board: the board's console (the probe's virtual serial
#                          port on a real board, e.g. /dev/ttyACM0; the pseudo-terminal
#                          brenlow-vboard --uart-pty names on the virtual one)
#   --dry-run              print what would run, one argument a line
#   --help, --version      this text; the script's and the firmware's version
#
# FIRMWARE.elf defaults to build/firmware/Brenlow.elf (the host build's image).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
gdb_commands="$root/tools/gdb/brenlow.gdb"
load_if_changed="$root/tools/gdb/load-if-changed.py"

# The comment above; exits with $1 (2: a usage error, 0: asked for).
usage() {
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}"
  exit "${1:-2}"
}

dry_run=0
target=real
port=5555
console=""
while (($#)); do
  case "$1" in
    --dry-run) dry_run=1; shift ;;
    --target) target="${2:-}"; shift 2 || usage ;;
    --target=*) target="${1#*=}"; shift ;;
    --port) port="${2:-}"; shift 2 || usage ;;
    --port=*) port="${1#*=}"; shift ;;
    --console) console="${2:-}"; shift 2 || usage ;;
    --console=*) console="${1#*=}"; shift ;;
    -h|--help) usage 0 ;;
    --version) exec bash "$root/scripts/version.sh" board.sh ;;
    *) break ;;
  esac
done
action="${1:-}"
elf="${2:-$root/build/firmware/Brenlow.elf}"
shift $(($# < 2 ? $# : 2))
gdb_args=("$@")

case "$target" in
  real) openocd_setup=(-f "$root/tools/openocd/brenlow.cfg") ;;
  virtual)
    [[ "$port" =~ ^[0-9]+$ ]] && ((port > 0 && port < 65536)) ||
      { echo "board: --port $port: a TCP port is 1 to 65535" >&2; exit 2; }
    openocd_setup=(-c "set VBOARD_PORT $port" -f "$root/tools/openocd/virtual-board.cfg") ;;
  *) echo "board: --target $target: real or virtual" >&2; exit 2 ;;
esac

# OpenOCD's own telnet and Tcl ports stay closed: nothing here uses them,
# and two sessions at once must not meet on them.
quiet_ports=(-c "telnet_port disabled" -c "tcl_port disabled")

need() {
  command -v "$1" >/dev/null 2>&1 || { echo "board: $1 is not installed (bash scripts/setup.sh installs it)" >&2; exit 1; }
}

need_elf() {
  [[ -f "$elf" ]] || { echo "board: no firmware image $elf (build it first: cmake --build build)" >&2; exit 1; }
}

# What to do when OpenOCD found no probe (or no board behind the port).
no_probe_help() {
  if [[ "$target" == virtual ]]; then
    echo "board: no virtual board answers on 127.0.0.1:$port; start one: build/tools/brenlow-vboard --jtag $port --blank build/firmware/Brenlow.elf" >&2
  else
    cat >&2 <<HELP
board: OpenOCD found no probe. It looked for the one tools/openocd/brenlow.cfg names
       (an ST-LINK over SWD unless you changed it). Check that:
       - the probe is plugged in: lsusb lists it (ST-LINK: 0483:374b or 0483:3748);
       - you may open it: Debian's openocd installs the udev rule
         /usr/lib/udev/rules.d/60-openocd.rules for the plugdev group; join it
         (sudo adduser \$USER plugdev), log in again, and replug the probe;
       - the file names your probe (see its comments for CMSIS-DAP and J-Link).
HELP
  fi
}

run() {
  if ((dry_run)); then
    printf '%s\n' "$@"
  else
    exec "$@"
  fi
}

# OpenOCD with its output kept, to say what went wrong when it fails.
run_openocd() {
  if ((dry_run)); then
    printf '%s\n' openocd "${openocd_setup[@]}" "${quiet_ports[@]}" "$@"
    return 0
  fi
  local log status=0
  log="$(mktemp)"
  openocd "${openocd_setup[@]}" "${quiet_ports[@]}" "$@" 2>&1 | tee "$log" || status=$?
  if ((status)) && grep -qiE "open failed|unable to open|no device found|connection refused|can't connect|error connecting" "$log"; then
    no_probe_help
  fi
  rm -f "$log"
  return "$status"
}

case "$action" in
  flash)
    need openocd; need_elf
    # program: halts the core, erases and writes the pages the image
    # needs, verifies them against the file, resets the chip and exits.
    run_openocd -c "gdb_port disabled" -c "program {$elf} verify reset exit"
    ;;
  debug)
    need openocd; need gdb-multiarch; need_elf
    pipe="openocd"
    for a in "${openocd_setup[@]}" "${quiet_ports[@]}" -c "gdb_port pipe" -c "log_output openocd.log"; do
      pipe+=" '$a'"
    done
    run gdb-multiarch -x "$gdb_commands" "$elf" \
      -ex "target extended-remote | $pipe" \
      -ex "monitor reset halt" \
      -x "$load_if_changed" \
      -ex "monitor reset halt" \
      -ex "maintenance flush register-cache" \
      "${gdb_args[@]}"
    ;;
  check-board)
    need openocd; need_elf
    python=/usr/bin/python3; [[ -x $python ]] || python=python3
    "$python" -c "import pytest, serial" 2>/dev/null ||
      { echo "board: check-board needs python3-pytest and python3-serial (bash scripts/setup.sh installs them)" >&2; exit 1; }
    [[ -n "$console" ]] || { echo "board: check-board needs --console DEVICE (the board's serial console)" >&2; exit 2; }
    run "$python" -m pytest -q -p no:cacheprovider "$root/tests/board" \
      --target "$target" --port "$port" --console "$console" --elf "$elf"
    ;;
  check)
    need openocd
    run openocd -f "$root/tools/openocd/brenlow.cfg" -c shutdown
    ;;
  "") usage ;;
  *) echo "board: unknown command '$action'" >&2; usage ;;
esac
