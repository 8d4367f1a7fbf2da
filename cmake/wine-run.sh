#!/bin/sh
# wine-run.sh <prefix directory> [<program.exe> [arguments...]]
#
# Runs a Windows console program under Wine, as CTest and GoogleTest's test
# discovery do through CMAKE_CROSSCOMPILING_EMULATOR. Hermetic and quiet:
#  - a Wine prefix of the build's own, never the user's ~/.wine;
#  - no Wine debug output, so a test's output is the program's own;
#  - no display needed (console programs only), and no Mono or Gecko install
#    dialog while the prefix is made.
# The first run creates the prefix, which takes a while; it happens once,
# under a lock, so tests started in parallel wait for it instead of racing.
# Without a program, only the prefix is made.
set -eu

prefix=$1
shift

export WINEPREFIX="$prefix"
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -f "$prefix/system.reg" ]; then
      if ! wineboot --init >/dev/null 2>&1 || ! wineserver --wait; then
        echo "wine-run.sh: cannot make the Wine prefix $prefix" >&2
        exit 1
      fi
    fi
  ) 9>"$prefix.lock"
fi

[ $# -gt 0 ] || exit 0

# The program's output goes through files, not straight to the caller: Wine's
# helper processes (services.exe, explorer.exe, ...) inherit the program's
# output and live on for seconds after it, and CTest would wait for them to
# close its pipes. Waiting for the program itself is enough.
output=$(mktemp)
errors=$(mktemp)
trap 'rm -f "$output" "$errors"' EXIT
status=0
wine "$@" >"$output" 2>"$errors" || status=$?
cat "$output"
cat "$errors" >&2
exit "$status"
