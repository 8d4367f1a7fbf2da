# Runs COMMAND (a ;-list) and fails unless it exits with EXPECTED: a crash,
# a hang past the test's timeout, or any other status fails the test.
execute_process(COMMAND ${COMMAND} RESULT_VARIABLE status)
if(NOT status STREQUAL "${EXPECTED}")
  message(FATAL_ERROR "${COMMAND}: exit status '${status}', expected ${EXPECTED}")
endif()
