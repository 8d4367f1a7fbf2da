#!/usr/bin/env bash
# Installs, from Debian's packages, what the given build legs need and the
# machine lacks. Legs: native managed windows windows-managed hosts gstreamer
# (default: all of them).
# Runs apt-get as root, through sudo otherwise; does nothing when all is there.
# While another install holds the package manager's locks, it waits for them
# (up to DUNVARRE_PACKAGE_LOCK_WAIT seconds, 600 by default) instead of
# failing at once.
# The hosts leg also installs the Node host's npm packages (npm ci).
set -euo pipefail

legs=("$@")
[ ${#legs[@]} -gt 0 ] || legs=(native managed windows windows-x64 windows-managed hosts gstreamer)
root="$(cd "$(dirname "$0")/.." && pwd)"

packages=()
node_hosts=()
foreign_i386=false
for leg in "${legs[@]}"; do
  case "$leg" in
    native)  packages+=(cmake g++ make pkgconf libgtest-dev libgmock-dev libbenchmark-dev libpng-dev python3 clang-format clang valgrind) ;;
    managed) packages+=(mono-devel libmono-2.0-dev) ;;
    # GoogleTest is built for Windows from its sources (package googletest);
    # wine32 runs the 32-bit programs and needs the i386 architecture;
    # binutils-mingw-w64-i686 has windres (the version resource) and objcopy
    # (the DLLs' debug information apart); llvm's llvm-dlltool makes
    # Dunvarre.lib; clang and lld build the tests' MSVC-ABI and second-compiler hosts;
    # libz-mingw-w64-dev inflates the emulator's PNG images, as Debian has no
    # libpng for mingw-w64.
    windows) packages+=(cmake make g++-mingw-w64-i686 binutils-mingw-w64-i686 libz-mingw-w64-dev googletest wine wine32:i386
                        clang lld llvm); foreign_i386=true ;;
    # The 64-bit DLLs: the x86_64 compiler, its binutils and Windows headers
    # and libraries; wine64 runs the 64-bit programs; libz-mingw-w64-dev
    # (both architectures) for the emulator's PNG images. The rest is the
    # windows leg's (llvm-dlltool, clang and lld serve both architectures).
    windows-x64)
             packages+=(cmake make g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
                        mingw-w64-x86-64-dev libz-mingw-w64-dev googletest wine wine64 clang lld llvm) ;;
    # The Windows Mono runtime for the managed tests under Wine
    # (tools/build-windows-mono.sh): dpkg-source unpacks Debian's mono source,
    # mingw builds the runtime DLL, mono-devel's mcs (on Debian's mono) the
    # class libraries, which gacutil installs; gcc configures the Linux tree.
    windows-managed)
             packages+=(dpkg-dev xz-utils patch gcc g++ make python3 mono-devel g++-mingw-w64-i686
                        binutils-mingw-w64-i686 wine wine32:i386); foreign_i386=true ;;
    # The hosts in other languages, tested in the native build: the Python
    # package (pip installs it from the checkout, offline, into a virtual
    # environment), the Java host (JNA), the demo into ffmpeg, and the Node
    # host (koffi from npm, below; Node from Debian where the machine has none);
    # mypy checks the package's types.
    hosts)   packages+=(python3 python3-cffi python3-numpy python3-pytest python3-setuptools python3-wheel
                        python3-pip python3-venv mypy ffmpeg default-jdk-headless libjna-java)
             command -v npm >/dev/null || packages+=(nodejs npm)
             node_hosts+=(examples/node-host) ;;
    # The GStreamer element (gstreamer/) and its tests, in the native and
    # managed builds: the development files (gst-check is in
    # libgstreamer1.0-dev), gst-launch-1.0 and gst-inspect-1.0, the elements
    # of the pipelines (base: videoconvert, appsink; good: pngenc,
    # multifilesink, mp4mux, rtpvrawpay, udpsrc; ugly: x264enc), ffprobe,
    # and OpenCV's GStreamer capture for /usr/bin/python3. The server
    # (gstreamer/serve/): libsoup's HTTP server, gst-rtsp-server and the RTSP
    # client elements (rtspsrc in -rtsp), H.264 decoding for its clients
    # (avdec_h264 in -libav) with GStreamer's Python bindings for the tests'
    # clients, and chromium for the page's test.
    gstreamer) packages+=(libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
                          gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
                          ffmpeg python3 python3-numpy python3-opencv
                          libsoup-3.0-dev libgstrtspserver-1.0-dev gstreamer1.0-rtsp gstreamer1.0-libav
                          python3-gi gir1.2-gstreamer-1.0 chromium) ;;
    *) echo "install-deps: unknown leg '$leg' (native, managed, windows, windows-x64, windows-managed, hosts, gstreamer)" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
# npm packages from each Node host's package-lock.json, once Debian's are in
# place (npm may be one of them); again only when the lock file is newer.
# koffi needs no install script: its native part comes as a package of its own.
install_node_modules() {
  for folder in "${node_hosts[@]}"; do
    local installed="$root/$folder/node_modules/.package-lock.json"
    if [ ! -e "$installed" ] || [ "$root/$folder/package-lock.json" -nt "$installed" ]; then
      echo "install-deps: npm ci in $folder"
      (cd "$root/$folder" && npm ci --ignore-scripts --no-audit --no-fund)
    fi
  done
}
[ ${#missing[@]} -gt 0 ] || { install_node_modules; exit 0; }

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
lock_wait=${DUNVARRE_PACKAGE_LOCK_WAIT:-600}
# Runs a package command as root. apt-get waits for dpkg's lock itself
# (DPkg::Lock::Timeout), but not for the lock of its package lists (update)
# or its download cache, and dpkg not at all: while the command fails on a
# lock that another install holds, which it does before changing anything,
# it is run again every few seconds until lock_wait has passed.
as_root_when_unlocked() {
  local errors waited=0 status
  errors=$(mktemp)
  while :; do
    status=0
    "${as_root[@]}" "$@" 2> "$errors" || status=$?
    if [ "$status" -ne 0 ] && [ "$waited" -lt "$lock_wait" ] &&
       grep -Eqi 'could not get lock|unable to lock|lock was locked|locked by another' "$errors"; then
      [ "$waited" -gt 0 ] || echo "install-deps: another install holds the package manager's lock; waiting (up to ${lock_wait}s)"
      sleep 3
      waited=$((waited + 3))
      continue
    fi
    cat "$errors" >&2
    rm -f "$errors"
    return "$status"
  done
}
apt_lock=(-o "DPkg::Lock::Timeout=$lock_wait")
echo "install-deps: installing ${missing[*]}"
if $foreign_i386 && ! dpkg --print-foreign-architectures | grep -qx i386; then
  as_root_when_unlocked dpkg --add-architecture i386
fi
as_root_when_unlocked apt-get "${apt_lock[@]}" update -qq
as_root_when_unlocked env DEBIAN_FRONTEND=noninteractive apt-get "${apt_lock[@]}" install -y -qq "${missing[@]}"
install_node_modules
