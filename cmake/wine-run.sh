#!/bin/sh
# wine-run.sh <win32|win64> <prefix directory> [<program.exe> [arguments...]]
#
# Runs a Windows console program under Wine, as CTest and GoogleTest's test
# discovery do through CMAKE_CROSSCOMPILING_EMULATOR, in a prefix of the
# given architecture: win32 for the 32-bit builds, win64 for the 64-bit ones
# (which needs wine64). Hermetic and quiet:
#  - a Wine prefix of the build's own, never the user's ~/.wine;
#  - no Wine debug output, so a test's output is the program's own;
#  - no display needed (console programs only), and no Mono or Gecko install
#    dialog while the prefix is made.
# The first run creates the prefix, which takes a while; it happens once,
# under a lock, so tests started in parallel wait for it instead of racing.
# Without a program, only the prefix is made.
#
# The Windows Mono runtime made by tools/build-windows-mono.sh (the folder it
# prints), for a build whose programs reach .NET: DUNVARRE_WINE_MONO=<folder>
# in the environment, or else the folder named in <prefix>.mono, which the
# CLR build writes when configuring (cmake/DunvarreWineMono.cmake). The prefix
# then gets it as C:\windows\mono\mono-2.0, a symbolic link to that folder and
# the first place Wine's builtin mscoree.dll looks, and mscoree.dll stays
# enabled, so the program can reach the .NET Framework 4 hosting API. Without
# one (DUNVARRE_WINE_MONO set empty runs a program as on a machine without
# .NET) mscoree is disabled, as no runtime is there for it.
#
# DUNVARRE_WINE_LOADER=<program> runs the program with that loader instead of
# the architecture's own.
set -eu

arch=$1
prefix=$2
shift 2
case "$arch" in
  win32) mono_runtime=libmono-2.0-x86.dll loader=wine ;;
  # The 64-bit loader itself: Debian's `wine` takes the 32-bit one whenever
  # wine32 is installed, and that one starts a 64-bit program only through
  # start.exe and ShellExecuteEx, a second process that made each start
  # about three times as slow here and failed once under load
  # ("ShellExecuteEx failed: Internal error").
  win64) mono_runtime=libmono-2.0-x86_64.dll
         loader=$(command -v wine64 || echo /usr/lib/wine/wine64) ;;
  *) echo "wine-run.sh: the architecture is win32 or win64, not '$arch'" >&2; exit 2 ;;
esac
# Another Wine of the caller's, or the tests' stand-in for one.
loader=${DUNVARRE_WINE_LOADER:-$loader}

export WINEPREFIX="$prefix"
export WINEARCH="$arch"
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

if [ -z "${DUNVARRE_WINE_MONO+set}" ] && [ -f "$prefix.mono" ]; then
  DUNVARRE_WINE_MONO=$(cat "$prefix.mono")
  [ -n "$DUNVARRE_WINE_MONO" ] ||
    echo "wine-run.sh: this build was configured without a Windows Mono runtime, so the program runs without .NET (configure with DUNVARRE_WINE_MONO=\"\$(tools/build-windows-mono.sh | tail -n 1)\")" >&2
fi
if [ -n "${DUNVARRE_WINE_MONO:-}" ]; then
  if [ ! -f "$DUNVARRE_WINE_MONO/bin/$mono_runtime" ]; then
    echo "wine-run.sh: no $arch Windows Mono runtime ($mono_runtime) in $DUNVARRE_WINE_MONO (tools/build-windows-mono.sh)" >&2
    exit 1
  fi
  mono_link="$prefix/drive_c/windows/mono/mono-2.0"
  if [ "$(readlink "$mono_link" 2>/dev/null)" != "$DUNVARRE_WINE_MONO" ]; then
    # Made under a new name and renamed over the old link, under the prefix's
    # lock: a test running meanwhile sees one runtime or the other, never none.
    (
      flock 9
      mkdir -p "$(dirname "$mono_link")"
      ln -sfn "$DUNVARRE_WINE_MONO" "$mono_link.new"
      mv -Tf "$mono_link.new" "$mono_link"
    ) 9>"$prefix.lock"
  fi
  export WINEDLLOVERRIDES="mshtml="
fi

[ $# -gt 0 ] || exit 0

# The program's output goes through files, not straight to the caller: Wine's
# helper processes (services.exe, explorer.exe, ...) inherit the program's
# output and live on for seconds after it, and CTest would wait for them to
# close its pipes. Waiting for the program itself is enough.
output=$(mktemp)
errors=$(mktemp)
trap 'rm -f "$output" "$errors"' EXIT
# Two ends of a run that say nothing of the program, after which that run
# alone is made again, once:
#  - a program started just as the previous one's wineserver ends (it lingers
#    three seconds after its last client) can lose its connection to it and
#    die with "recvmsg: Connection reset by peer" before it has run;
#  - once a process's last thread has ended, the wineserver gives it about
#    half a second to vanish and then kills it (SIGKILL). On a busy machine a
#    program that has printed its results and is on its way out can take
#    longer, and its loader dies "Killed", status 137, though the program has
#    finished. A Windows program cannot end that way itself: its crashes and
#    exits are exit codes. One that exits with 137 on purpose runs twice and
#    still ends with 137.
run() {
  status=0
  "$loader" "$@" >"$output" 2>"$errors" || status=$?
}
run "$@"
if [ "$status" -eq 137 ]; then
  echo "wine-run.sh: the program's Wine process was killed (status 137) on its way out, as the wineserver does to a process slow to end; running it again" >&2
  run "$@"
elif [ "$status" -ne 0 ] && grep -q "recvmsg: Connection reset by peer" "$errors"; then
  run "$@"
fi
cat "$output"
cat "$errors" >&2
exit "$status"
