# Reads what a ctest run printed and tallies its tests, for tests/run-all.sh:
#
#   awk -f tests/ctest_tally.awk <output of ctest>
#
# prints "tests <run> <failed> <skipped>" ("tests - - -" when no ctest
# summary is there: the leg stopped before its tests, or ran none), then one
# "failed <name>" line per failed test. ctest counts a skipped test among the
# passed ("75% tests passed, 1 tests failed out of 4") and lists it under
# "The following tests did not run" with "(Skipped)", beside the disabled
# ones, which it leaves out of the count. The last summary and the lists
# after it are the run's own: a test that runs ctest itself can print one of
# its own above them.
/^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+/ {
    failed = $4
    run = $NF
    skipped = 0
    names = ""
    section = ""
    next
}
run == "" { next }
/^The following tests did not run:/ { section = "not run"; next }
/^The following tests FAILED:/ { section = "failed"; next }
section != "" && /^\t *[0-9]+ - / {
    line = $0
    sub(/^\t *[0-9]+ - /, "", line)
    status = line
    sub(/ \([^()]*\)$/, "", line)
    if (section == "not run" && status ~ /\(Skipped\)$/) skipped++
    if (section == "failed") names = names "failed " line "\n"
    next
}
{ section = "" }
END {
    if (run == "") print "tests - - -"
    else printf "tests %d %d %d\n%s", run, failed, skipped, names
}
