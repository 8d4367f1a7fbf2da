#!/bin/sh
# cmake/wine-run.sh's retries, against a stand-in for Wine's loader that ends
# each attempt as a case says: a run that says nothing of the program (the
# loader killed on its way out, the wineserver's connection lost) is made
# again once, and every other result is the program's, from a single run.
#
#   wine_run_test.sh SOURCE_DIR
source_dir=$1
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
mkdir "$work/prefix" && : > "$work/prefix/system.reg" # a prefix already made
cat > "$work/loader" <<'LOADER'
#!/bin/sh
# Attempt n of the case's program: prints "attempt n" and ends as the n-th
# word of $ENDINGS says: a number exits with it, "kill" dies of SIGKILL,
# "reset" loses the wineserver's connection.
n=$(( $(cat "$ATTEMPTS" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$ATTEMPTS"
echo "attempt $n"
set -- $ENDINGS
shift $(( n - 1 ))
case "$1" in
  kill) kill -9 $$ ;;
  reset) echo "err:server: recvmsg: Connection reset by peer" >&2; exit 1 ;;
  *) exit "$1" ;;
esac
LOADER
chmod +x "$work/loader"

failures=0
# endings of the attempts | status | attempts made | the output kept
while IFS='|' read -r endings status attempts output; do
  rm -f "$work/attempts"
  ATTEMPTS="$work/attempts" ENDINGS="$endings" DUNVARRE_WINE_LOADER="$work/loader" DUNVARRE_WINE_MONO= \
    sh "$source_dir/cmake/wine-run.sh" win64 "$work/prefix" program.exe > "$work/out" 2> "$work/err"
  got_status=$?
  got_attempts=$(cat "$work/attempts")
  got_output=$(cat "$work/out")
  if [ "$got_status" != "$status" ] || [ "$got_attempts" != "$attempts" ] || [ "$got_output" != "$output" ]; then
    echo "endings '$endings': status $got_status, $got_attempts attempts, output '$got_output'; expected status $status, $attempts attempts, output '$output'"
    sed 's/^/  stderr: /' "$work/err"
    failures=$((failures + 1))
  fi
done <<'CASES'
0|0|1|attempt 1
1|1|1|attempt 1
3 0|3|1|attempt 1
kill 0|0|2|attempt 2
kill 5|5|2|attempt 2
kill kill|137|2|attempt 2
137 137|137|2|attempt 2
reset 0|0|2|attempt 2
reset reset|1|2|attempt 2
kill reset|1|2|attempt 2
CASES
[ "$failures" -eq 0 ] && echo "wine-run.sh: each case ran as often and ended as it should"
exit "$failures"
