#!/usr/bin/env bash
# build-windows-mono.sh
#
# Builds, once per machine, a 32-bit Windows Mono runtime with its .NET
# Framework 4.5 class libraries, for Wine's builtin mscoree.dll to host: the
# Windows tests of the managed service run on it. Built from Debian's own
# `mono` source package, at the version of the installed mono-devel, so that
# nothing but Debian's archive is needed.
#
# The result is cached outside the checkout, keyed by that version:
#   ${DUNVARRE_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/dunvarre}/windows-mono-<version>/
#     bin/libmono-2.0-x86.dll          the runtime (sgen), importing system DLLs only
#     lib/mono/4.5/mscorlib.dll        and lib/mono/4.5/Facades/
#     lib/mono/gac/                    every other class library
#     etc/mono/config, etc/mono/4.5/machine.config
# the layout Wine looks for in C:\windows\mono\mono-2.0 (cmake/wine-mono-prefix.sh
# lays it into a prefix). The tree is made in a work folder and renamed into
# place only once complete, under a lock, so an interrupted or concurrent
# build never leaves or sees half a runtime; a later run finds it and returns
# at once. The last line on stdout is the runtime's folder; the build's
# output goes to windows-mono-<version>.log beside it.
#
# The source comes through apt with a configuration of this script's own
# (the machine's apt configuration is left as it is): deb-src entries with
# the URIs and suites of the machine's own Debian entries. apt checks the
# source files against the archive's signed index; dpkg-source checks the
# tarballs against the .dsc.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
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

complete() { [ -f "$runtime/bin/libmono-2.0-x86.dll" ]; }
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
log="$cache_root/$name.log"
: >"$log"
trap 'status=$?; [ $status -eq 0 ] || { echo "build-windows-mono.sh: failed (status $status); the log is $log, ending:" >&2; tail -n 40 "$log" >&2; }' EXIT
echo "build-windows-mono.sh: building the Windows Mono runtime $version into $runtime" >&2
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

# One tree per build: the runtime is configured for Windows, the class
# libraries are compiled on Linux by a Linux build of the same runtime.
extract() {
  local tree="$1"
  rm -rf "$tree"
  dpkg-source -x "$work/src"/mono_*.dsc "$tree"
}

# genmdesc.py is run as a bare `python`, which Debian does not have.
genmdesc='GENMDESC_PRG=python3 $(srcdir)/genmdesc.py $(target_define) $(srcdir)'
common_options=(--disable-nls --disable-btls --with-ikvm-native=no --enable-llvm=no
  --enable-loadedllvm=no --disable-boehm --disable-system-aot)

build_runtime() {
  local tree="$work/runtime"
  extract "$tree"
  # -static-libgcc inside CC: libtool drops it from LDFLAGS, and the DLL would
  # then need libgcc_s_dw2-1.dll, which no Windows machine has.
  (cd "$tree" && ./configure --host=i686-w64-mingw32 CC="i686-w64-mingw32-gcc -static-libgcc" \
    --disable-mcs-build --with-sgen=yes --disable-support-build "${common_options[@]}")
  make -j"$jobs" -C "$tree/mono" "$genmdesc"
  mkdir -p "$work/out/bin" "$work/out/etc/mono/4.5"
  i686-w64-mingw32-strip -o "$work/out/bin/libmono-2.0-x86.dll" "$tree/mono/mini/.libs/libmonosgen-2.0.dll"
  cp "$tree/data/config" "$work/out/etc/mono/config"
  cp "$tree/data/net_4_5/machine.config" "$work/out/etc/mono/4.5/machine.config"
}

build_class_libraries() {
  local tree="$work/classes"
  extract "$tree"
  patch -d "$tree" -p1 <"$here/windows-mono/mcs-windows-sources.patch"
  (cd "$tree" && ./configure --with-csc=mcs "${common_options[@]}")
  make -j"$jobs" -C "$tree/mono" "$genmdesc"
  make -j"$jobs" -C "$tree/support"
  # The build's tools need the runtime's dllmap (System.Native) and a runner.
  make -C "$tree/runtime" etc/mono/config _tmpinst/bin/mono
  make -j"$jobs" -C "$tree/mcs" NO_DIR_CHECK=1 PROFILE=build
  # Some build tools run on Linux against the net_4_x profile: Debian's
  # assemblies stand in for it there.
  ln -sfn /usr/lib/mono/4.5 "$tree/mcs/class/lib/net_4_x"
  # NO_TEST: the source package leaves out a test source that the test
  # assemblies' build needs.
  make -j"$jobs" -C "$tree/mcs/class" NO_DIR_CHECK=1 NO_TEST=1 PROFILE=net_4_x HOST_PLATFORM=win32

  local built="$tree/mcs/class/lib/net_4_x-win32" lib="$work/out/lib"
  mkdir -p "$lib/mono/4.5/Facades"
  cp "$built/mscorlib.dll" "$lib/mono/4.5/"
  cp "$built"/Facades/*.dll "$lib/mono/4.5/Facades/"
  # Every other assembly goes into the GAC, where the runtime looks for the
  # framework's assemblies; one without a strong name cannot, and sits beside
  # mscorlib instead. SystemWebTestShim is a test helper, delay-signed only.
  local assembly result
  for assembly in "$built"/*.dll; do
    case "$(basename "$assembly")" in mscorlib.dll | SystemWebTestShim.dll) continue ;; esac
    if ! result="$(gacutil -i "$assembly" -root "$lib" 2>&1)"; then
      echo "$result"
      [[ "$result" == *"without a strong name"* ]] || return 1
      cp "$assembly" "$lib/mono/4.5/"
    fi
  done
  # gacutil copies the debug symbols too; the runtime does not need them.
  find "$lib" \( -name '*.pdb' -o -name '*.mdb' \) -delete
}

rm -rf "$work/runtime" "$work/classes" "$work/out"
{
  fetch_source
  build_runtime
  build_class_libraries
} >>"$log" 2>&1

rm -rf "$runtime"
mv "$work/out" "$runtime"
rm -rf "$work"
echo "build-windows-mono.sh: done" >&2
echo "$runtime"
