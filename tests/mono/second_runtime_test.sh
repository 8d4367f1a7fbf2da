#!/bin/sh
# A host with a Mono runtime of its own that the library cannot reach
# (second_runtime_host.c): the runtime library is copied under another name
# (its own name inside it changed too, so the loader takes it for another
# library) and the host starts that copy before it calls the library.
#
#   second_runtime_test.sh HOST LIBRARY RUNTIME-LIBRARY
host=$1
library=$2
runtime=$3
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
copy=$work/libmonosgeX-2.0.so.1
LC_ALL=C sed 's/libmonosgen-2\.0\.so\.1/libmonosgeX-2.0.so.1/g' "$runtime" > "$copy" || exit 1
exec "$host" "$copy" "$library"
