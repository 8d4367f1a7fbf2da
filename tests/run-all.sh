#!/usr/bin/env bash
# Builds and runs every test of every build leg, each through its CMake
# workflow preset (configure, build, test). Installs missing toolchains first.
set -euo pipefail
cd "$(dirname "$0")/.."

legs=(native managed windows)
tools/install-deps.sh "${legs[@]}"

for preset in native managed windows-x86; do
  echo "=== ${preset} ==="
  cmake --workflow --preset "${preset}"
done
