#!/usr/bin/env bash
# Installs the Debian packages this project builds with and, with --tests,
# what its tests add. Safe to re-run: only missing packages are installed.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  cat <<'USAGE'
Usage: bash scripts/setup.sh [--tests]

Installs, through apt-get, the Debian packages that are not installed yet
(root or sudo needed only then). Safe to re-run.

  (no option)  what the firmware and the virtual board build with: the cross
               toolchain and its C library, the board's libraries, gnuplot
               for the run plots (scripts/run.sh)
  --tests      that, and what the tests add: GoogleTest, pugixml, the
               debugger, OpenOCD, the circuit simulator, chromium, nodejs and
               npm, and the browser test's pinned npm package; GNU parallel,
               ssh and sshd for the campaign over hosts
               (scripts/test.sh)
USAGE
}
WITH_TESTS=0
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  --version) exec bash "$(dirname "${BASH_SOURCE[0]}")/version.sh" setup.sh ;;
  --tests) WITH_TESTS=1 ;;
  "") ;;
  *) echo "setup: unknown option '$1'" >&2; usage >&2; exit 2 ;;
esac

BUILD_PACKAGES=(
  cmake make g++ pkg-config
  gcc-arm-none-eabi binutils-arm-none-eabi
  picolibc-arm-none-eabi libstdc++-arm-none-eabi-picolibc
  libunicorn-dev libelf-dev libdw-dev
  libtomlplusplus-dev libboost-dev nlohmann-json3-dev
  gnuplot-nox
)
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libpugixml-dev
  gdb-multiarch openocd python3-pytest python3-serial
  ngspice
  chromium
  parallel openssh-server openssh-client iproute2
)

PACKAGES=("${BUILD_PACKAGES[@]}")
if ((WITH_TESTS)); then PACKAGES+=("${TEST_PACKAGES[@]}"); fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm are looked for as commands: a node installed from elsewhere
# (with its own npm) is used as it is; Debian's are installed otherwise.
if ((WITH_TESTS)); then
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # The campaign test starts sshd servers of its own in test namespaces;
  # the system-wide one the package starts is not wanted and is stopped.
  if [[ " ${missing[*]} " == *" openssh-server "* ]]; then
    $SUDO systemctl disable --now ssh >/dev/null 2>&1 || $SUDO service ssh stop >/dev/null 2>&1 || true
  fi
else
  echo "setup: all packages present"
fi

if ((WITH_TESTS)); then
  # The browser test drives Debian's chromium with playwright-core, pinned in
  # tests/browser/package-lock.json to a release that runs on Debian 12's
  # node; it never downloads a browser of its own. Reinstalled when the pin
  # moved.
  BROWSER_TESTS=tests/browser
  pinned=$(sed -n '/"node_modules\/playwright-core"/,/}/s/.*"version": "\([^"]*\)".*/\1/p' "$BROWSER_TESTS/package-lock.json")
  installed=$(sed -n 's/^  "version": "\([^"]*\)".*/\1/p' "$BROWSER_TESTS/node_modules/playwright-core/package.json" 2>/dev/null || true)
  if [[ "$installed" != "$pinned" ]]; then
    echo "setup: installing the browser test's npm package (playwright-core $pinned)"
    (cd "$BROWSER_TESTS" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
