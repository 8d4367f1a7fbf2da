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
elseif(MAKE STREQUAL "empty")
  file(WRITE "${target}" "")
elseif(MAKE STREQUAL "garbage")
  string(REPEAT "not an assembly, just text. " 200 text)
  file(WRITE "${target}" "${text}")
elseif(MAKE STREQUAL "dos-header-only")
  string(REPEAT "." 126 padding)
  file(WRITE "${target}" "MZ${padding}")
elseif(MAKE STREQUAL "truncated")
  file(SIZE "${target}" size)
  math(EXPR half "${size} / 2")
  execute_process(COMMAND head -c ${half} "${target}" OUTPUT_FILE "${target}.part"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot truncate ${target}")
  endif()
  file(RENAME "${target}.part" "${target}")
elseif(MAKE STREQUAL "elf")
  file(COPY_FILE "${PROBE}" "${target}")
else()
  message(FATAL_ERROR "assembly_file_test: WITH or MAKE (empty, garbage, dos-header-only, truncated, elf)")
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
