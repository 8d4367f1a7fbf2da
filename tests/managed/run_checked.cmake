# Runs a test program of the managed build and passes only when it both
# exited with status 0 (or STATUS) and printed what shows that it ran to its
# end:
#
#   cmake [-DREQUIRED=<regex>] [-DSTATUS=<status>] -P run_checked.cmake -- <program> [<argument>...]
#
# A run of one GoogleTest test (--gtest_filter=) must print gtest's summary of
# one test passed (or skipped); any other run must print REQUIRED, if given.
# Its output goes through as it comes, so that test discovery can read it.
#
# Either check alone lets a fault pass. The status: Mono's crash handler, on
# a fatal error on a thread the runtime does not know, reports it and then
# exits the process with status 0; on other threads it can sit in its report
# while the rest of the process ends with status 0. The summary: a fault
# after it (at exit, in another thread) leaves it printed. So the run gets
# Mono's debug option no-gdb-backtrace, with which the handler reports the
# fault and lets the signal end the process (status 134 for an abort), and
# both are checked.
set(command "")
set(in_command FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(index RANGE 1 ${last})
  if(in_command)
    list(APPEND command "${CMAKE_ARGV${index}}")
  elseif(CMAKE_ARGV${index} STREQUAL "--")
    set(in_command TRUE)
  endif()
endforeach()
if(NOT command)
  message(FATAL_ERROR "usage: cmake [-DREQUIRED=<regex>] -P run_checked.cmake -- <program> [<argument>...]")
endif()

if(DEFINED ENV{MONO_DEBUG} AND NOT "$ENV{MONO_DEBUG}" STREQUAL "")
  set(ENV{MONO_DEBUG} "$ENV{MONO_DEBUG},no-gdb-backtrace")
else()
  set(ENV{MONO_DEBUG} "no-gdb-backtrace")
endif()

if(command MATCHES "--gtest_filter=")
  set(REQUIRED "\\[  PASSED  \\] 1 test\\.|\\[  SKIPPED \\] 1 test")
endif()

execute_process(COMMAND ${command}
                RESULT_VARIABLE status
                OUTPUT_VARIABLE output ERROR_VARIABLE errors
                ECHO_OUTPUT_VARIABLE ECHO_ERROR_VARIABLE)
if(NOT DEFINED STATUS)
  set(STATUS 0)
endif()
if(NOT status STREQUAL "${STATUS}")
  message(FATAL_ERROR "run_checked: exit status '${status}', expected ${STATUS}")
endif()
if(DEFINED REQUIRED AND NOT "${output}${errors}" MATCHES "${REQUIRED}")
  message(FATAL_ERROR "run_checked: exit status ${STATUS}, but the run did not get to its end: no output matches '${REQUIRED}'")
endif()
