# Runs dunvarre-clr-host against a copy of Dunvarre.dll laid out as a case
# asks, under the emulator, and checks its exit status.
#   cmake -DEMULATOR=<command;...> -DHOST=<dunvarre-clr-host.exe> -DBUILT=<folder of the built DLLs>
#         -DWORK=<scratch folder> -DMODE=<mode> -DEXPECTED=<status>
#         [-DBESIDE=<files of BUILT copied beside the copy>] [-DIN_CWD=<files of BUILT put in the current folder>]
#         [-DREPLACE=<a file of BESIDE> (-DWITH=<file> | -DMAKE=<kind>)] [-DLONG_PATH=ON]
#         [-DARGUMENTS=<the host's arguments after the status>] -P host_case.cmake
# REPLACE: that file of the copy is replaced, by WITH or by a file made as
# tests/support/non_assembly_file.cmake makes them (MAKE: empty, garbage,
# dos-header-only, truncated). The host gets Windows paths (Wine's drive Z: is the root). LONG_PATH puts
# the copy in a folder whose path is longer than MAX_PATH (260), which the
# host loads through the \\?\ prefix. In ARGUMENTS, @BUILT@ and @LIBRARY@
# stand for the Windows paths of BUILT and of the copy's folder.
cmake_minimum_required(VERSION 3.25)

function(windows_path variable path)
  string(REPLACE "/" "\\" path "${path}")
  set(${variable} "Z:${path}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK}")
set(library "${WORK}/lib")
if(LONG_PATH)
  foreach(level RANGE 1 6)
    string(APPEND library "/a-folder-name-of-forty-characters-${level}-xx")
  endforeach()
endif()
file(MAKE_DIRECTORY "${library}" "${WORK}/cwd")
file(COPY_FILE "${BUILT}/Dunvarre.dll" "${library}/Dunvarre.dll")
foreach(file IN LISTS BESIDE)
  file(COPY_FILE "${BUILT}/${file}" "${library}/${file}")
endforeach()
foreach(file IN LISTS IN_CWD)
  file(COPY_FILE "${BUILT}/${file}" "${WORK}/cwd/${file}")
endforeach()
if(REPLACE AND WITH)
  file(COPY_FILE "${WITH}" "${library}/${REPLACE}")
elseif(REPLACE)
  include("${CMAKE_CURRENT_LIST_DIR}/../../support/non_assembly_file.cmake")
  dunvarre_make_non_assembly("${library}/${REPLACE}" "${MAKE}")
endif()

windows_path(library_windows "${library}")
windows_path(built_windows "${BUILT}")
set(dll "${library_windows}\\Dunvarre.dll")
if(LONG_PATH)
  set(dll "\\\\?\\${dll}")
endif()
string(REPLACE "@BUILT@" "${built_windows}" ARGUMENTS "${ARGUMENTS}")
string(REPLACE "@LIBRARY@" "${library_windows}" ARGUMENTS "${ARGUMENTS}")

execute_process(COMMAND ${EMULATOR} "${HOST}" ${MODE} "${dll}" ${EXPECTED} ${ARGUMENTS}
                WORKING_DIRECTORY "${WORK}/cwd" RESULT_VARIABLE status)
if(NOT status STREQUAL "${EXPECTED}")
  message(FATAL_ERROR "dunvarre-clr-host ${MODE}: exit status '${status}', expected ${EXPECTED}")
endif()
