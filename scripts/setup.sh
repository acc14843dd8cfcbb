#!/usr/bin/env bash
# Installs the Debian packages this project builds and tests with.
# Safe to re-run: only missing packages are installed.
set -euo pipefail
case "${1:-}" in
  -h|--help)
    cat <<'USAGE'
Usage: bash scripts/setup.sh

Installs, through apt-get, the Debian packages this project builds and tests
with that are not installed yet (root or sudo needed only then), and the
browser test's pinned npm packages. Safe to re-run.
USAGE
    exit 0 ;;
esac

PACKAGES=(
  cmake make g++ pkg-config
  gcc-arm-none-eabi binutils-arm-none-eabi
  picolibc-arm-none-eabi libstdc++-arm-none-eabi-picolibc
  libunicorn-dev libelf-dev libdw-dev
  libgtest-dev libgmock-dev
  libpugixml-dev libtomlplusplus-dev
  gnuplot-nox
  gdb-multiarch openocd
  ngspice
  libboost-dev nlohmann-json3-dev
  chromium
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi

# The browser test drives Debian's chromium with playwright-core (pinned in
# tests/browser/package-lock.json); it never downloads a browser of its own.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "setup: installing nodejs and npm"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi
BROWSER_TESTS="$(dirname "$0")/../tests/browser"
if [[ ! -d "$BROWSER_TESTS/node_modules/playwright-core" ]]; then
  echo "setup: installing the browser test's npm packages"
  (cd "$BROWSER_TESTS" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
