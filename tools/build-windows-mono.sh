#!/usr/bin/env bash
# build-windows-mono.sh [x86|x64]
#
# Builds, once per machine, a Windows Mono runtime for 32-bit (x86, the
# default) or 64-bit (x64) programs with the .NET Framework 4.5 class
# libraries it needs, for Wine's builtin mscoree.dll: the Windows tests of
# the managed service run on it. Built from Debian's own
# `mono` source package, at the version of the installed mono-devel, so that
# nothing but Debian's archive is needed.
#
# The result is cached outside the checkout, keyed by that version:
#   ${DUNVARRE_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/dunvarre}/windows-mono-<version>/
#     bin/libmono-2.0-x86.dll          the 32-bit runtime (sgen), importing system DLLs only
#     bin/libmono-2.0-x86_64.dll       the 64-bit one, the name wine64's mscoree.dll looks for
#     lib/mono/4.5/mscorlib.dll
#     lib/mono/gac/                    System, System.Core, System.Xml,
#                                      System.Configuration, System.Security, Mono.Security
#     etc/mono/config, etc/mono/4.5/machine.config
# the layout Wine looks for in C:\windows\mono\mono-2.0 (cmake/wine-run.sh
# links it there when DUNVARRE_WINE_MONO names it). The class libraries are
# MSIL, the same for both runtimes: the first run builds them with its
# runtime; a run for the other architecture then builds only its runtime DLL
# and adds it to the folder. The tree is made in a work folder and renamed
# into place only once complete (the added DLL likewise), under a lock, so an
# interrupted or concurrent build never leaves or sees half a runtime; a
# later run finds it and returns at once. The last line on stdout is the
# runtime's folder; the build's output goes to windows-mono-<version>.log
# beside it (windows-mono-<version>-x64.log for the 64-bit one).
#
# The source comes through apt with a configuration of this script's own
# (the machine's apt configuration is left as it is): deb-src entries with
# the URIs and suites of the machine's own Debian entries. apt checks the
# source files against the archive's signed index; dpkg-source checks the
# tarballs against the .dsc, and the .dsc's signature where the machine has
# the uploader's key (debian-keyring).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
arch="${1:-x86}"
cache_root="${DUNVARRE_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/dunvarre}"
jobs="$(nproc)"

fail() {
  echo "build-windows-mono.sh: $*" >&2
  exit 1
}

version="$(dpkg-query -W -f='${Version}' mono-devel 2>/dev/null)" ||
  fail "mono-devel is not installed (tools/install-deps.sh windows-managed)"
name="windows-mono-${version//:/_}"
runtime="$cache_root/$name"
case "$arch" in
  x86) host=i686-w64-mingw32 runtime_dll=libmono-2.0-x86.dll log_suffix="" ;;
  x64) host=x86_64-w64-mingw32 runtime_dll=libmono-2.0-x86_64.dll log_suffix=-x64 ;;
  *) fail "the architecture is x86 or x64, not '$arch'" ;;
esac

step() { echo "build-windows-mono.sh: $(date -u +%T) $*"; }
complete() { [ -f "$runtime/bin/$runtime_dll" ]; }
# The class libraries (and the runtime's configuration) of an earlier run.
has_class_libraries() { [ -f "$runtime/lib/mono/4.5/mscorlib.dll" ]; }
if complete; then
  echo "$runtime"
  exit 0
fi

mkdir -p "$cache_root"
exec 9>"$cache_root/$name.lock"
flock 9
# Another run may have built it while this one waited for the lock.
if complete; then
  echo "$runtime"
  exit 0
fi

work="$cache_root/$name.work"
log="$cache_root/$name$log_suffix.log"
: >"$log"
trap 'status=$?; [ $status -eq 0 ] || { echo "build-windows-mono.sh: failed (status $status); the log is $log, ending:" >&2; tail -n 40 "$log" >&2; }' EXIT
echo "build-windows-mono.sh: building the $arch Windows Mono runtime $version into $runtime" >&2
echo "build-windows-mono.sh: this takes minutes; the log is $log" >&2

# The machine's own Debian entries, as deb-src lines: deb822 .sources files
# and the one-line sources.list. Only entries of this release's suites are
# kept (others' archives have no mono source).
debian_source_lines() {
  local codename
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  [ -n "$codename" ] || fail "no VERSION_CODENAME in /etc/os-release"
  {
    for file in /etc/apt/sources.list.d/*.sources; do
      [ -f "$file" ] || continue
      awk '
        function flush() {
          if (types ~ /(^| )deb( |$)/ && enabled != "no" && uris != "" && suites != "") {
            nu = split(uris, u, " "); ns = split(suites, s, " ")
            for (i = 1; i <= nu; i++)
              for (j = 1; j <= ns; j++)
                printf "deb-src %s%s %s %s\n", (signed == "" ? "" : "[signed-by=" signed "] "), u[i], s[j], components
          }
          types = uris = suites = components = signed = enabled = ""
        }
        /^[ \t]*$/ { flush(); next }
        /^#/ || /^[ \t]/ { next }
        {
          field = tolower($1); sub(/:$/, "", field)
          value = $0; sub(/^[^:]*:[ \t]*/, "", value)
          if (field == "types") types = value
          else if (field == "uris") uris = value
          else if (field == "suites") suites = value
          else if (field == "components") components = value
          else if (field == "signed-by") signed = value
          else if (field == "enabled") enabled = tolower(value)
        }
        END { flush() }
      ' "$file"
    done
    if [ -f /etc/apt/sources.list ]; then
      sed -n -E 's/^[ \t]*deb[ \t]+/deb-src /p' /etc/apt/sources.list
    fi
  } | awk -v codename="$codename" '
    # deb-src [options] URI suite components: the suite follows the URI.
    {
      suite = 3
      if ($2 ~ /^\[/) { while (suite <= NF && $(suite - 1) !~ /\]$/) suite++; suite++ }
      if ($suite == codename || index($suite, codename "-") == 1) print
    }'
}

fetch_source() {
  local apt="$work/apt"
  mkdir -p "$apt/parts" "$apt/lists/partial" "$apt/cache/archives/partial" "$work/src"
  debian_source_lines >"$apt/sources.list"
  [ -s "$apt/sources.list" ] || fail "no Debian entry found in /etc/apt/sources.list.d/*.sources or /etc/apt/sources.list"
  cat >"$apt/apt.conf" <<EOF
Dir::Etc::SourceList "$apt/sources.list";
Dir::Etc::SourceParts "$apt/parts";
Dir::State::Lists "$apt/lists";
Dir::Cache "$apt/cache";
EOF
  export APT_CONFIG="$apt/apt.conf"
  apt-get update
  (cd "$work/src" && apt-get source --download-only "mono=$version")
  unset APT_CONFIG
}

# One tree per build: one configured for Windows (the runtime), one for
# Linux (the class libraries, compiled on Linux).
extract() {
  local tree="$1"
  rm -rf "$tree"
  dpkg-source -x "$work/src"/mono_*.dsc "$tree"
}

# genmdesc.py is run as a bare `python`, which Debian does not have.
genmdesc='GENMDESC_PRG=python3 $(srcdir)/genmdesc.py $(target_define) $(srcdir)'
# Source folders under mcs/class, each after those it needs.
class_libraries=(corlib Mono.Security System System.XML System.Security System.Core System.Configuration)
common_options=(--disable-nls --disable-btls --with-ikvm-native=no --enable-llvm=no
  --enable-loadedllvm=no --disable-boehm --disable-system-aot)

build_runtime() {
  local tree="$work/runtime"
  step "runtime: unpacking"
  extract "$tree"
  # -static-libgcc inside CC: libtool drops it from LDFLAGS, and the DLL would
  # then need libgcc_s_dw2-1.dll, which no Windows machine has. No static
  # libraries (libtool would compile every source twice) and no debug
  # information (the DLL is stripped): half the compile time.
  (cd "$tree" && ./configure --host="$host" CC="$host-gcc -static-libgcc" CFLAGS=-O2 \
    --disable-static --disable-mcs-build --with-sgen=yes --disable-support-build "${common_options[@]}")
  step "runtime: make"
  make -j"$jobs" -C "$tree/mono" "$genmdesc"
  mkdir -p "$work/out/bin" "$work/out/etc/mono/4.5"
  "$host-strip" -o "$work/out/bin/$runtime_dll" "$tree/mono/mini/.libs/libmonosgen-2.0.dll"
  cp "$tree/data/config" "$work/out/etc/mono/config"
  cp "$tree/data/net_4_5/machine.config" "$work/out/etc/mono/4.5/machine.config"
}

build_class_libraries() {
  local tree="$work/classes"
  step "class libraries: unpacking"
  extract "$tree"
  patch -d "$tree" -p1 <"$here/windows-mono/mcs-windows-sources.patch"
  (cd "$tree" && ./configure --with-csc=mcs "${common_options[@]}")
  # The compiler and the build's tools (the "build" profile) run on Debian's
  # own mono, of the same version, rather than on a Linux build of this tree.
  local run_on=(NO_DIR_CHECK=1 RUNTIME="$(command -v mono)")
  step "class libraries: the build tools"
  make -j"$jobs" -C "$tree/mcs" "${run_on[@]}" PROFILE=build
  # Some build tools run on Linux against the net_4_x profile: Debian's
  # assemblies stand in for it there.
  ln -sfn /usr/lib/mono/4.5 "$tree/mcs/class/lib/net_4_x"
  # Only the class libraries that the hosting API and the tests' managed code
  # use (they are compiled against mscorlib, System and System.Core), with
  # what those need, in the order of their dependencies. The whole profile
  # (about 140 assemblies and their facades) takes several times as long.
  # NO_TEST: the source package leaves out a test source that the test
  # assemblies' build needs.
  step "class libraries: make"
  local directory
  for directory in "${class_libraries[@]}"; do
    make -j"$jobs" -C "$tree/mcs/class/$directory" "${run_on[@]}" NO_TEST=1 PROFILE=net_4_x HOST_PLATFORM=win32
  done

  step "class libraries: the GAC"
  local built="$tree/mcs/class/lib/net_4_x-win32" lib="$work/out/lib"
  mkdir -p "$lib/mono/4.5"
  cp "$built/mscorlib.dll" "$lib/mono/4.5/"
  # Every other assembly goes into the GAC, where the runtime looks for the
  # framework's assemblies.
  local assembly
  for assembly in "$built"/*.dll; do
    [ "$(basename "$assembly")" = mscorlib.dll ] || gacutil -i "$assembly" -root "$lib"
  done
  # gacutil copies the debug symbols too; the runtime does not need them.
  find "$lib" \( -name '*.pdb' -o -name '*.mdb' \) -delete
}

rm -rf "$work/runtime" "$work/classes" "$work/out"
step "fetching the source" >&2
fetch_source >>"$log" 2>&1

if has_class_libraries; then
  # Only this architecture's runtime DLL is missing: it is built alone and
  # renamed into the folder, which a test may be using meanwhile.
  step "building the runtime DLL (the class libraries are there)" >&2
  build_runtime >>"$log" 2>&1
  cp "$work/out/bin/$runtime_dll" "$runtime/bin/$runtime_dll.new"
  mv -f "$runtime/bin/$runtime_dll.new" "$runtime/bin/$runtime_dll"
  rm -rf "$work"
  step "done" >&2
  echo "$runtime"
  exit 0
fi

# The two builds share nothing but the source, and each has long serial
# stretches (configure, the class libraries' dependency chain): side by side,
# they keep the cores busier than one after the other.
step "building the runtime DLL and the class libraries" >&2
build_runtime >"$work/runtime.log" 2>&1 &
runtime_build=$!
build_class_libraries >"$work/classes.log" 2>&1 &
classes_build=$!
failed=()
wait "$runtime_build" || failed+=(runtime)
wait "$classes_build" || failed+=(classes)
# The failed part's output last, where the failure message shows its end.
for part in runtime classes; do
  [[ " ${failed[*]} " == *" $part "* ]] || cat "$work/$part.log" >>"$log"
done
for part in "${failed[@]}"; do cat "$work/$part.log" >>"$log"; done
[ ${#failed[@]} -eq 0 ] || fail "the ${failed[*]} build failed"

rm -rf "$runtime"
mv "$work/out" "$runtime"
rm -rf "$work"
step "done" >&2
echo "$runtime"
