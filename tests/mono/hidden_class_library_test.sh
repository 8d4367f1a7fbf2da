#!/bin/sh
# A machine with Mono's runtime library but without its class library (the
# runtime library's package does not depend on it): the probe runs in a
# mount namespace of its own in which an empty directory is mounted over the
# class library's directory. init() must return 0, the other three must
# return, the process must be left as it was (the probe checks that), and
# nothing but the probe's own lines may be printed.
#
#   hidden_class_library_test.sh PROBE LIBRARY CLASS-LIBRARY-DIRECTORY
#
# Exits 77 (skipped) where no mount namespace can be made: as root
# `unshare -m` is enough, elsewhere it takes user namespaces (`unshare -r -m`).
probe=$1
library=$2
hidden=$3

if [ ! -f "$hidden/mscorlib.dll" ]; then
    echo "skipped: no class library at $hidden to hide"
    exit 77
fi
empty=$(mktemp -d) || exit 1
trap 'rmdir "$empty"' EXIT

# The first kind of namespace this process may make in which the class
# library is hidden.
hide='mount --bind "$1" "$2" && shift 2 && exec "$@"'
namespace=
for candidate in "unshare -m" "unshare -r -m"; do
    if $candidate sh -c "$hide" sh "$empty" "$hidden" test ! -e "$hidden/mscorlib.dll" 2>/dev/null; then
        namespace=$candidate
        break
    fi
done
if [ -z "$namespace" ]; then
    echo "skipped: no mount namespace can be made here to hide $hidden (unshare -m needs root, unshare -r -m user namespaces)"
    exit 77
fi

output=$($namespace sh -c "$hide" sh "$empty" "$hidden" "$probe" unavailable "$library" 0 2>&1)
status=$?
printf '%s\n' "$output"
if [ "$status" -ne 0 ]; then
    echo "FAILED: the probe exited with status $status"
    exit 1
fi
if printf '%s\n' "$output" | grep -qv '^probe: '; then
    echo "FAILED: something other than the probe printed"
    exit 1
fi
exit 0
