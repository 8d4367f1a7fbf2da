#!/usr/bin/env bash
# Builds and runs every test of every build leg, each through its CMake
# workflow preset (configure, build, test). Installs missing toolchains first.
set -euo pipefail
cd "$(dirname "$0")/.."
# The presets fix no job count: the build uses every core of this machine.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

# hosts: what the native leg's tests of the Python, Java and Node hosts need;
# gstreamer: what the element's tests (label gstreamer) need, which then run
# in the native, clang, managed and asan legs below.
legs=(native managed windows windows-managed hosts gstreamer)
tools/install-deps.sh "${legs[@]}"

# The C and C++ sources as .clang-format lays them out.
echo "=== format ==="
tools/check-format.sh

# Every test of a leg carries a label of its group (ctest -L <label>).
check_labels() {
  cmake -DBUILD_DIR="build/$1" -P tests/check_labels.cmake
}

# clang: the native leg again, built by a second compiler.
for preset in native clang managed windows-x86; do
  echo "=== ${preset} ==="
  cmake --workflow --preset "${preset}"
  check_labels "${preset}"
done

# The managed service on Windows, under Wine on a Windows build of Mono:
# built once per machine from Debian's mono source and cached outside the
# checkout (build-windows-mono.sh finds it there the next time).
echo "=== windows-x86-managed ==="
wine_mono="$(tools/build-windows-mono.sh | tail -n 1)"
DUNVARRE_WINE_MONO="$wine_mono" cmake --workflow --preset windows-x86-managed
check_labels windows-x86-managed

# The native suite again under the sanitizers: any report fails the run.
echo "=== asan ==="
cmake --workflow --preset asan
check_labels asan
echo "=== tsan ==="
# ThreadSanitizer needs the fixed memory layout that address-space
# randomisation can break on newer kernels; -R turns it off for this run.
setarch "$(uname -m)" -R cmake --workflow --preset tsan
check_labels tsan
# The managed suite under AddressSanitizer (Mono and ThreadSanitizer do not
# mix: the runtime's collector stalls under it).
echo "=== managed-asan ==="
cmake --workflow --preset managed-asan
check_labels managed-asan
