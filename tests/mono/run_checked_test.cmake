# run_checked.cmake against a program that prints gtest's summary and then
# makes the runtime abort the process: the run must fail on its status, with
# the summary printed (which alone would have passed it).
#   cmake -DRUN_CHECKED=<run_checked.cmake> -DPROGRAM=<dunvarre-fault-after-summary>
#         -DLIBRARY=<libDunvarre.so.1> -P run_checked_test.cmake
execute_process(COMMAND ${CMAKE_COMMAND} "-DREQUIRED=\\[  PASSED  \\] 1 test\\."
                        -P "${RUN_CHECKED}" -- "${PROGRAM}" "${LIBRARY}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
message(STATUS "${output}${errors}")
if(NOT "${output}" MATCHES "\\[  PASSED  \\] 1 test\\.")
  message(FATAL_ERROR "the program did not get to print the summary")
endif()
if(status EQUAL 0 OR NOT "${output}${errors}" MATCHES "run_checked: exit status '[^0]")
  message(FATAL_ERROR "a fault after the summary passed run_checked (status ${status})")
endif()
