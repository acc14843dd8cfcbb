#!/usr/bin/env bash
# What a script's --version prints, in the tools' form: the script and the
# project's version (from CMakeLists.txt), then the firmware image of the
# build folder (${BUILD:-build}) by its SHA-256, or "not built".
#   bash scripts/version.sh NAME
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
name="${1:?usage: scripts/version.sh NAME}"
version=$(sed -n 's/^project(Brenlow VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
build="${BUILD:-build}"
[[ "$build" == /* ]] || build="$root/$build"
elf="$build/firmware/Brenlow.elf"
echo "$name ${version:-unknown}"
if [[ -r "$elf" ]]; then
  echo "firmware $elf sha256 $(sha256sum "$elf" | cut -d' ' -f1)"
else
  echo "firmware $elf not built"
fi
