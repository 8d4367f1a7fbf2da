#!/bin/sh
# Runs dunvarre-signal-host in a working directory of its own and checks
# that it ended with one of the expected statuses, that it left no file
# there (the runtime's crash reports among them), and, unless told that the
# runtime may report a crash there, that nothing but the host wrote to its
# standard output.
#
#   signal_test.sh HOST "MODE [ARGUMENT...]" STATUS[|STATUS...] [crash-report-allowed]
host=$1
mode=$2
expected=$3
work=$(mktemp -d) || exit 1
out=$(mktemp) || exit 1
trap 'rm -rf "$work" "$out"' EXIT

# The mode and its arguments, split at spaces.
(cd "$work" && exec "$host" $mode) > "$out"
status=$?
cat "$out"
failed=0
case "|$expected|" in
    *"|$status|"*) ;;
    *) echo "FAILED: exit status $status, expected $expected"; failed=1 ;;
esac
if [ "$4" != crash-report-allowed ] && grep -qv '^signal-host: ' "$out"; then
    echo "FAILED: something other than the host wrote to its standard output"
    failed=1
fi
if [ -n "$(ls -A "$work")" ]; then
    echo "FAILED: files left in the working directory:"
    ls -A "$work"
    failed=1
fi
exit $failed
