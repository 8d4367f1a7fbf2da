#!/bin/sh
# tests/ctest_tally.awk against what this machine's ctest really prints, for
# a project of one test of each outcome: passed, failed, skipped by return
# code and by output, disabled, and a failed test whose output holds a ctest
# summary of its own (as a test that runs ctest prints), which must not be
# taken for the run's.
#
#   ctest_tally_test.sh SOURCE_DIR CMAKE CTEST
source_dir=$1
cmake=$2
ctest=$3
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
cat > "$work/CMakeLists.txt" <<'PROJECT'
cmake_minimum_required(VERSION 3.25)
project(tally NONE)
enable_testing()
add_test(NAME passes COMMAND sh -c "exit 0")
add_test(NAME fails COMMAND sh -c "exit 1")
add_test(NAME skips-by-code COMMAND sh -c "exit 77")
add_test(NAME skips-by-output COMMAND sh -c "echo 'skipped: no x264enc'")
add_test(NAME disabled COMMAND sh -c "exit 1")
add_test(NAME prints-a-summary
         COMMAND sh -c "printf '100%% tests passed, 0 tests failed out of 9\n\nThe following tests FAILED:\n\t  1 - inner (Failed)\n'; exit 1")
set_tests_properties(skips-by-code PROPERTIES SKIP_RETURN_CODE 77)
set_tests_properties(skips-by-output PROPERTIES SKIP_REGULAR_EXPRESSION "skipped: ")
set_tests_properties(disabled PROPERTIES DISABLED TRUE)
PROJECT
"$cmake" -S "$work" -B "$work/build" >/dev/null || exit 1
"$ctest" --test-dir "$work/build" --output-on-failure > "$work/output" 2>&1
tally=$(awk -f "$source_dir/tests/ctest_tally.awk" "$work/output")
expected=$(printf 'tests 5 2 2\nfailed fails\nfailed prints-a-summary')
if [ "$tally" != "$expected" ]; then
    printf 'ctest_tally.awk read:\n%s\nexpected:\n%s\nfrom:\n' "$tally" "$expected"
    cat "$work/output"
    exit 1
fi
[ "$(echo 'no ctest here' | awk -f "$source_dir/tests/ctest_tally.awk")" = "tests - - -" ] ||
    { echo "ctest_tally.awk: a log without a ctest summary is not 'tests - - -'"; exit 1; }
echo "ctest_tally.awk: 5 run, 2 failed (named), 2 skipped, as ctest printed them"
