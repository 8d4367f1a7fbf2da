# Runs dunvarre-init-probe against a copy of the library laid out as a case
# asks (under the emulator on Windows), through run_checked.cmake: it must end
# with its exit status and print the last line of its mode.
#   cmake -DPROBE=<dunvarre-init-probe> -DLIBRARY=<the built library> -DBUILT=<folder of the built assemblies>
#         -DWORK=<scratch folder> -DMODE=<mode> -DEXPECTED=<status>
#         -DRUN_CHECKED=<run_checked.cmake> [-DEMULATOR=<command;...>] [-DWINDOWS=ON]
#         [-DBESIDE=<files of BUILT copied beside the copy>] [-DIN_CWD=<files of BUILT put in the current folder>]
#         [-DREPLACE=<a file of BESIDE> (-DWITH=<file> | -DMAKE=<kind>)] [-DLONG_PATH=ON] [-DRELATIVE=ON]
#         [-DQUIET=ON] [-DEMPTY_TMPDIR=ON] [-DARGUMENTS=<the probe's arguments after the status>] -P case.cmake
# REPLACE: that file of the copy is replaced, by WITH or by a file made as
# tests/support/non_assembly_file.cmake makes them (MAKE: empty, garbage,
# dos-header-only, truncated; native-library: the library's own file, native
# code and no assembly). LONG_PATH puts the copy in a folder whose path is
# longer than MAX_PATH (260), which the probe loads through the \\?\ prefix.
# RELATIVE: the probe loads the copy by a relative path and changes to
# another folder before init(). QUIET: nothing but the probe may print
# (on Windows its output alone is read: the emulator writes to the error
# stream). In ARGUMENTS, @BUILT@ and @LIBRARY@ stand for BUILT and the copy's
# folder. WINDOWS: the probe gets Windows paths (Wine's drive Z: is the root).
# EMPTY_TMPDIR: the probe runs with TMPDIR an empty folder, which must stay
# as it was: still empty, and with its time stamp, which any file made and
# removed there would have moved, unchanged.
cmake_minimum_required(VERSION 3.25)

function(native_path variable path)
  if(WINDOWS AND path MATCHES "^/")
    string(REPLACE "/" "\\" path "${path}")
    set(path "Z:${path}")
  endif()
  set(${variable} "${path}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK}")
set(library "${WORK}/lib")
if(LONG_PATH)
  foreach(level RANGE 1 6)
    string(APPEND library "/a-folder-name-of-forty-characters-${level}-xx")
  endforeach()
endif()
file(MAKE_DIRECTORY "${library}" "${WORK}/cwd" "${WORK}/elsewhere")
get_filename_component(library_name "${LIBRARY}" NAME)
file(COPY_FILE "${LIBRARY}" "${library}/${library_name}")
foreach(file IN LISTS BESIDE)
  file(COPY_FILE "${BUILT}/${file}" "${library}/${file}")
endforeach()
foreach(file IN LISTS IN_CWD)
  file(COPY_FILE "${BUILT}/${file}" "${WORK}/cwd/${file}")
endforeach()
if(REPLACE AND WITH)
  file(COPY_FILE "${WITH}" "${library}/${REPLACE}")
elseif(REPLACE AND MAKE STREQUAL "native-library")
  file(COPY_FILE "${LIBRARY}" "${library}/${REPLACE}")
elseif(REPLACE)
  include("${CMAKE_CURRENT_LIST_DIR}/../support/non_assembly_file.cmake")
  dunvarre_make_non_assembly("${library}/${REPLACE}" "${MAKE}")
endif()

native_path(copy "${library}/${library_name}")
if(LONG_PATH)
  set(copy "\\\\?\\${copy}")
endif()
set(cwd "${WORK}/cwd")
if(RELATIVE)
  set(copy "./lib/${library_name}")
  set(cwd "${WORK}")
  list(APPEND ARGUMENTS "${WORK}/elsewhere")
endif()
set(arguments "")
foreach(argument IN LISTS ARGUMENTS)
  string(REPLACE "@BUILT@" "${BUILT}" argument "${argument}")
  string(REPLACE "@LIBRARY@" "${library}" argument "${argument}")
  native_path(argument "${argument}")
  list(APPEND arguments "${argument}")
endforeach()

set(last_line_frames "init returned 1, [0-9]+ frames")
set(last_line_held-open "${last_line_frames}")
set(last_line_unavailable "init returned 0, the other three returned")
set(last_line_retry "init returned 1 on a later call")
set(last_line_exit-while-capturing "leaving while frames stream")
set(last_line_stays-refused "init still returned 0")
set(last_line_two-copies "two copies, one service: [0-9]+ then [0-9]+ frames")
set(last_line_exit-from-thread "(exit|ExitProcess) from a thread of the host's own")
set(environment "")
set(temporary "${WORK}/tmp")
set(long_ago 946684800) # 2000-01-01, in seconds since 1970
if(EMPTY_TMPDIR)
  file(MAKE_DIRECTORY "${temporary}")
  execute_process(COMMAND touch -d @${long_ago} "${temporary}" RESULT_VARIABLE touched)
  if(NOT touched EQUAL 0)
    message(FATAL_ERROR "cannot set the time stamp of ${temporary}")
  endif()
  set(environment ${CMAKE_COMMAND} -E env "TMPDIR=${temporary}")
endif()
execute_process(COMMAND ${environment} ${CMAKE_COMMAND} "-DREQUIRED=probe: ${last_line_${MODE}}" -DSTATUS=${EXPECTED}
                        -P "${RUN_CHECKED}" -- ${EMULATOR} "${PROBE}" ${MODE} "${copy}" ${EXPECTED} ${arguments}
                WORKING_DIRECTORY "${cwd}" RESULT_VARIABLE status
                OUTPUT_VARIABLE output ERROR_VARIABLE errors)
message("${output}${errors}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "dunvarre-init-probe ${MODE}: not as the case expects")
endif()
if(QUIET)
  # run_checked's own lines are CMake's; every other line must be the probe's.
  set(printed "${output}")
  if(NOT WINDOWS)
    string(APPEND printed "${errors}")
  endif()
  string(REGEX REPLACE "\n$" "" printed "${printed}")
  string(REPLACE ";" "," printed "${printed}") # a list's separator, not the line's
  string(REPLACE "\n" ";" lines "${printed}")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^probe: ")
      message(FATAL_ERROR "something other than the probe printed: '${line}'")
    endif()
  endforeach()
endif()
if(EMPTY_TMPDIR)
  file(GLOB left "${temporary}/*" "${temporary}/.*")
  file(TIMESTAMP "${temporary}" stamp "%s" UTC)
  if(left OR NOT stamp STREQUAL long_ago)
    message(FATAL_ERROR "the temporary folder changed (time stamp ${stamp}): ${left}")
  endif()
endif()
