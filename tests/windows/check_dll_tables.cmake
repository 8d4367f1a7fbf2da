# Checks the tables of a built Windows DLL or program with objdump -p.
#
#   cmake -DLIBRARY=<file> -DOBJDUMP=<objdump> [-DEXPORTS=<exports.txt>]
#         [-DPROJECT_DLLS=<name;...>] [-DMAX_SIZE=<bytes>] [-DSTRIPPED=ON]
#         -P check_dll_tables.cmake
#
# Size, when MAX_SIZE is given: the file has at most that many bytes.
# STRIPPED: no debug information in the file, only a .gnu_debuglink section
# naming <file>.debug, which exists beside it.
# Imports: only Windows' own DLLs and the project's DLLs named in
# PROJECT_DLLS; a compiler runtime DLL (libgcc_s_*, libstdc++-6,
# libwinpthread-1) means it was not linked statically.
# Exports, when EXPORTS is given: exactly the interface's names and ordinals
# (tests/interface_exports.cmake), which the list EXPORTS must hold too, each
# the address of code (an exported variable or a forwarder would lie
# elsewhere).
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../interface_exports.cmake")

# The DLLs every Windows installation has that a mingw-w64 build may import.
set(windows_dlls kernel32.dll msvcrt.dll ntdll.dll user32.dll advapi32.dll ws2_32.dll
                 ucrtbase.dll shell32.dll ole32.dll oleaut32.dll)

dunvarre_read_tool_output(headers "the headers of ${LIBRARY}" COMMAND "${OBJDUMP}" -p "${LIBRARY}")
string(REPLACE "\n" ";" header_lines "${headers}")
dunvarre_read_tool_output(section_table "the sections of ${LIBRARY}" COMMAND "${OBJDUMP}" -h "${LIBRARY}")

# --- size and debug information
if(DEFINED MAX_SIZE)
  file(SIZE "${LIBRARY}" size)
  if(size GREATER MAX_SIZE)
    message(SEND_ERROR "${LIBRARY} has ${size} bytes, more than ${MAX_SIZE}")
  endif()
  message(STATUS "size: ${size} bytes (at most ${MAX_SIZE})")
endif()
if(STRIPPED)
  if(section_table MATCHES " (\\.debug_[a-z_]+) ")
    message(SEND_ERROR "${LIBRARY} is not stripped: it has ${CMAKE_MATCH_1}")
  endif()
  if(NOT section_table MATCHES " \\.gnu_debuglink ")
    message(SEND_ERROR "${LIBRARY} has no .gnu_debuglink to its debug information")
  endif()
  if(NOT EXISTS "${LIBRARY}.debug")
    message(SEND_ERROR "no debug information beside ${LIBRARY} (${LIBRARY}.debug)")
  endif()
endif()

# --- imports
set(allowed "${windows_dlls}")
foreach(dll IN LISTS PROJECT_DLLS)
  string(TOLOWER "${dll}" dll)
  list(APPEND allowed "${dll}")
endforeach()
set(imports "")
foreach(line IN LISTS header_lines)
  if(line MATCHES "^\tDLL Name: (.+)$")
    set(dll "${CMAKE_MATCH_1}")
    list(APPEND imports "${dll}")
    string(TOLOWER "${dll}" lower)
    if(NOT lower IN_LIST allowed AND NOT lower MATCHES "^api-ms-win-")
      message(SEND_ERROR "${LIBRARY} imports ${dll}, which is neither Windows' own nor the project's")
    endif()
  endif()
endforeach()
message(STATUS "imports: ${imports}")

if(NOT DEFINED EXPORTS)
  return()
endif()

# --- exports
dunvarre_check_export_list("${EXPORTS}" names)
set(expected "${DUNVARRE_INTERFACE_EXPORTS}")

# Code sections as "first;end" address pairs: a header line, then its flags.
string(REGEX MATCHALL " [0-9]+ [^ ]+ +[0-9a-f]+  [0-9a-f]+  [^\n]*\n[^\n]*" sections "${section_table}")
set(code_ranges "")
foreach(section IN LISTS sections)
  if(section MATCHES "^ [0-9]+ [^ ]+ +([0-9a-f]+)  ([0-9a-f]+)  .*CODE")
    math(EXPR first "0x${CMAKE_MATCH_2}")
    math(EXPR end "0x${CMAKE_MATCH_2} + 0x${CMAKE_MATCH_1}")
    list(APPEND code_ranges "${first}" "${end}")
  endif()
endforeach()

set(image_base 0)
set(ordinal_base 1)
set(part "")
set(found "")
foreach(line IN LISTS header_lines)
  if(line MATCHES "^ImageBase[ \t]+([0-9a-f]+)$")
    math(EXPR image_base "0x${CMAKE_MATCH_1}")
  elseif(line MATCHES "^Export Address Table -- Ordinal Base ([0-9]+)")
    set(ordinal_base "${CMAKE_MATCH_1}")
    set(part addresses)
  elseif(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(part names)
  elseif(line STREQUAL "")
    set(part "")
  elseif(part STREQUAL "addresses" AND line MATCHES "\\+base\\[ *([0-9]+)\\] ([0-9a-f]+) ([A-Za-z]+) RVA$")
    set(ordinal "${CMAKE_MATCH_1}")
    set(kind "${CMAKE_MATCH_3}")
    math(EXPR address "${image_base} + 0x${CMAKE_MATCH_2}")
    set(in_code FALSE)
    set(ranges "${code_ranges}")
    while(ranges)
      list(POP_FRONT ranges first end)
      if(address GREATER_EQUAL first AND address LESS end)
        set(in_code TRUE)
      endif()
    endwhile()
    if(NOT kind STREQUAL "Export" OR NOT in_code)
      message(SEND_ERROR "export @${ordinal} is not a function (${kind} RVA ${CMAKE_MATCH_2}, not in a code section)")
    endif()
  elseif(part STREQUAL "names" AND line MATCHES "^\t\\[ *([0-9]+)\\] (\\+base\\[ *([0-9]+)\\] +)?([^ ]+)$")
    # Older objdump prints the index into the address table, newer ones the
    # ordinal as well.
    if(CMAKE_MATCH_3)
      set(ordinal "${CMAKE_MATCH_3}")
    else()
      math(EXPR ordinal "${CMAKE_MATCH_1} + ${ordinal_base}")
    endif()
    list(APPEND found "${ordinal}=${CMAKE_MATCH_4}")
  endif()
endforeach()

if(NOT found STREQUAL expected)
  message(FATAL_ERROR "export table differs from the interface\n  expected: ${expected}\n  exported: ${found}")
endif()
message(STATUS "exports match: ${found}")
