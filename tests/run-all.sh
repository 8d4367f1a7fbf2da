#!/usr/bin/env bash
# tests/run-all.sh [leg...]: builds and runs every test of the given legs (all
# of them by default), each through its CMake workflow preset (configure,
# build, test), after installing what those legs need (tools/install-deps.sh).
# Every test of a leg carries a label of its group: checked after each leg.
set -euo pipefail
cd "$(dirname "$0")/.."
# The presets fix no job count: the build uses every core of this machine.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

# leg                  what it installs (tools/install-deps.sh legs; gstreamer:
#                      what the element's tests, label gstreamer, need)
legs=(
  "format              native"
  "native              native hosts gstreamer"
  "clang               native gstreamer"
  "managed             native managed hosts gstreamer"
  "windows-x86         windows"
  "windows-x86-managed windows windows-managed"
  "windows-x64         windows-x64"
  "windows-x64-managed windows-x64 windows-managed"
  "asan                native gstreamer"
  "tsan                native"
  "managed-asan        native managed gstreamer"
)

known() {
  local entry
  for entry in "${legs[@]}"; do
    [ "${entry%% *}" = "$1" ] && return 0
  done
  return 1
}

chosen=("$@")
if [ ${#chosen[@]} -eq 0 ]; then
  for entry in "${legs[@]}"; do chosen+=("${entry%% *}"); done
fi
needs=()
for leg in "${chosen[@]}"; do
  if ! known "$leg"; then
    echo "run-all: unknown leg '$leg'; the legs are:$(printf ' %s' "${legs[@]%% *}")" >&2
    exit 2
  fi
  for entry in "${legs[@]}"; do
    # shellcheck disable=SC2206 # the packages' legs are words
    [ "${entry%% *}" = "$leg" ] && needs+=(${entry#* })
  done
done
mapfile -t needs < <(printf '%s\n' "${needs[@]}" | sort -u)
tools/install-deps.sh "${needs[@]}"

run_leg() {
  case "$1" in
    # The C and C++ sources as .clang-format lays them out; no build.
    format) tools/check-format.sh; return ;;
    # The CLR build's tests run under Wine on a Windows build of Mono, built
    # once per machine from Debian's mono source and cached outside the
    # checkout (build-windows-mono.sh finds it there the next time).
    windows-x86-managed)
      DUNVARRE_WINE_MONO="$(tools/build-windows-mono.sh | tail -n 1)" \
        cmake --workflow --preset "$1" ;;
    windows-x64-managed)
      DUNVARRE_WINE_MONO="$(tools/build-windows-mono.sh x64 | tail -n 1)" \
        cmake --workflow --preset "$1" ;;
    # ThreadSanitizer needs the fixed memory layout that address-space
    # randomisation can break on newer kernels; -R turns it off for this run.
    tsan) setarch "$(uname -m)" -R cmake --workflow --preset "$1" ;;
    *) cmake --workflow --preset "$1" ;;
  esac
  cmake -DBUILD_DIR="build/$1" -P tests/check_labels.cmake
}

for leg in "${chosen[@]}"; do
  echo "=== ${leg} ==="
  run_leg "$leg"
done
