#!/usr/bin/env bash
# Builds and runs every test of every build leg, each through its CMake
# workflow preset (configure, build, test). Installs missing toolchains first.
set -euo pipefail
cd "$(dirname "$0")/.."

legs=(native)
tools/install-deps.sh "${legs[@]}"

for preset in native; do
  echo "=== ${preset} ==="
  cmake --workflow --preset "${preset}"
done
