#!/usr/bin/env bash
# tests/run-all.sh [leg...]: builds and runs every test of the given legs (all
# of them by default), each through its CMake workflow preset (configure,
# build, test), after installing what those legs need (tools/install-deps.sh).
# Every test of a leg carries a label of its group: checked after each leg.
# tests/run-all.sh --list prints the legs.
#
# A failing leg does not stop the run: every leg chosen runs, each followed by
# a line of its result, time and tests, and the run ends with a table of all
# of them (a failed leg's failed tests named there), then, as its last line,
# the tests summed over every leg: "N passed, N failed, N skipped". The exit
# status is 0 only when every leg passed. Each leg's output is also kept in
# build/run-all/<leg>.log.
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

if [ "${1:-}" = --list ]; then
  printf '%s\n' "${legs[@]%% *}"
  exit 0
fi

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

# Runs in a pipeline, where a failing command does not end the function by
# itself (errexit is off on the left of ||): each step passes its failure on.
run_leg() {
  case "$1" in
    # The C and C++ sources as .clang-format lays them out; no build.
    format) tools/check-format.sh; return ;;
    # The CLR build's tests run under Wine on a Windows build of Mono, built
    # once per machine from Debian's mono source and cached outside the
    # checkout (build-windows-mono.sh finds it there the next time).
    windows-x86-managed)
      local runtime
      runtime="$(tools/build-windows-mono.sh | tail -n 1)" || return
      DUNVARRE_WINE_MONO="$runtime" cmake --workflow --preset "$1" || return ;;
    windows-x64-managed)
      local runtime
      runtime="$(tools/build-windows-mono.sh x64 | tail -n 1)" || return
      DUNVARRE_WINE_MONO="$runtime" cmake --workflow --preset "$1" || return ;;
    # ThreadSanitizer needs the fixed memory layout that address-space
    # randomisation can break on newer kernels; -R turns it off for this run.
    tsan) setarch "$(uname -m)" -R cmake --workflow --preset "$1" || return ;;
    *) cmake --workflow --preset "$1" || return ;;
  esac
  cmake -DBUILD_DIR="build/$1" -P tests/check_labels.cmake
}

duration() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

logs=build/run-all
mkdir -p "$logs"
rows=()
total_passed=0 total_failed=0 total_skipped=0 failed_legs=0
for leg in "${chosen[@]}"; do
  echo "=== ${leg} ==="
  start=$SECONDS
  status=0
  run_leg "$leg" 2>&1 | tee "$logs/$leg.log" || status=$?
  took=$((SECONDS - start))
  # The leg's tests, from what its ctest printed (tests/ctest_tally.awk).
  { read -r _ run failed skipped; mapfile -t names; } < <(awk -f tests/ctest_tally.awk "$logs/$leg.log")
  if [ "$run" = - ]; then
    tests="no tests"
    counts=("-" "-" "-")
  else
    passed=$((run - failed - skipped))
    tests="${run} tests: ${passed} passed, ${failed} failed, ${skipped} skipped"
    counts=("$passed" "$failed" "$skipped")
    total_passed=$((total_passed + passed))
    total_failed=$((total_failed + failed))
    total_skipped=$((total_skipped + skipped))
  fi
  if [ "$status" -eq 0 ]; then
    result=passed
  else
    result=FAILED
    failed_legs=$((failed_legs + 1))
  fi
  echo "=== ${leg}: ${result} in $(duration "$took"), ${tests} ==="
  rows+=("$(printf '%-20s %-7s %8s %7s %7s %7s' "$leg" "$result" "$(duration "$took")" "${counts[@]}")")
  for name in "${names[@]}"; do
    rows+=("    failed: ${name#failed }")
  done
  if [ "$result" = FAILED ] && [ ${#names[@]} -eq 0 ]; then
    rows+=("    no test failed: the leg stopped (see $logs/$leg.log)")
  fi
done

echo
echo "=== summary: ${#chosen[@]} legs, ${failed_legs} failed ==="
printf '%-20s %-7s %8s %7s %7s %7s\n' leg result time passed failed skipped
printf '%s\n' "${rows[@]}"
echo "${total_passed} passed, ${total_failed} failed, ${total_skipped} skipped"
[ "$failed_legs" -eq 0 ]
