# Runs dunvarre-init-probe against a copy of the library with an
# Oskelin.dll or a Dunvarre.Bridge.dll beside it that is not what the library
# expects, and checks that init() returns 0, that the host goes on to its
# last line, and that nothing but the probe printed.
#   cmake -DPROBE=<probe> -DLIBRARY=<libDunvarre.so.1> -DASSEMBLY=<Oskelin.dll>
#         -DBRIDGE=<Dunvarre.Bridge.dll> -DWORK=<scratch dir>
#         -DREPLACE=Oskelin.dll|Dunvarre.Bridge.dll
#         (-DWITH=<file> | -DMAKE=empty|garbage|dos-header-only|truncated|elf)
#         -DSTARTS=ON|OFF -DRUN_CHECKED=<run_checked.cmake> -P assembly_file_test.cmake
# WITH: the file put in place of REPLACE. MAKE: one made here from the real
# file (truncated: its first half; elf: the probe itself). STARTS: whether the
# runtime may start (a file whose headers are sound); without it the probe
# also checks that nothing started.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/lib")
set(lib "${WORK}/lib")
file(COPY_FILE "${LIBRARY}" "${lib}/libDunvarre.so.1")
file(COPY_FILE "${ASSEMBLY}" "${lib}/Oskelin.dll")
file(COPY_FILE "${BRIDGE}" "${lib}/Dunvarre.Bridge.dll")

set(target "${lib}/${REPLACE}")
if(DEFINED WITH)
  file(COPY_FILE "${WITH}" "${target}")
elseif(MAKE STREQUAL "elf")
  file(COPY_FILE "${PROBE}" "${target}")
else()
  include("${CMAKE_CURRENT_LIST_DIR}/../support/non_assembly_file.cmake")
  dunvarre_make_non_assembly("${target}" "${MAKE}")
endif()

set(probe "${PROBE}")
if(STARTS)
  list(APPEND probe --runtime-may-start)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} "-DREQUIRED=init returned 0, the other three returned"
                        -P "${RUN_CHECKED}" -- ${probe} "${lib}/libDunvarre.so.1" 0
                WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status
                OUTPUT_VARIABLE output ERROR_VARIABLE errors)
message("${output}${errors}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "expected init() to return 0 and the probe to end with status 0")
endif()
# run_checked's own lines are CMake's; every other line must be the probe's.
string(REGEX REPLACE "\n$" "" printed "${output}")
string(REPLACE ";" "," printed "${printed}") # a list's separator, not the line's
string(REPLACE "\n" ";" lines "${printed}")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^probe: ")
    message(FATAL_ERROR "something other than the probe printed: '${line}'")
  endif()
endforeach()
