#!/usr/bin/env bash
# Installs, from Debian's packages, what the given build legs need and the
# machine lacks. Legs: native managed windows (default: all of them).
# Runs apt-get as root, through sudo otherwise; does nothing when all is there.
set -euo pipefail

legs=("$@")
[ ${#legs[@]} -gt 0 ] || legs=(native managed windows)

packages=()
foreign_i386=false
for leg in "${legs[@]}"; do
  case "$leg" in
    native)  packages+=(cmake g++ make pkgconf libgtest-dev libgmock-dev libbenchmark-dev libpng-dev python3) ;;
    managed) packages+=(mono-devel libmono-2.0-dev) ;;
    # GoogleTest is built for Windows from its sources (package googletest);
    # wine32 runs the 32-bit programs and needs the i386 architecture;
    # binutils-mingw-w64-i686 has windres (the version resource) and objcopy
    # (the DLLs' debug information apart); llvm's llvm-dlltool makes
    # Dunvarre.lib; clang and lld build the tests' MSVC-ABI and second-compiler hosts.
    windows) packages+=(cmake make g++-mingw-w64-i686 binutils-mingw-w64-i686 googletest wine wine32:i386
                        clang lld llvm); foreign_i386=true ;;
    *) echo "install-deps: unknown leg '$leg' (native, managed, windows)" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -gt 0 ] || exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "install-deps: installing ${missing[*]}"
if $foreign_i386 && ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${as_root[@]}" dpkg --add-architecture i386
fi
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq "${missing[@]}"
