# Compares the export table of a built library, and the list in
# src/core/exports.txt that generates it, with the library's interface
# (interface_exports.cmake): its five names, functions only, nothing else.
#   cmake -DLIBRARY=<file> -DEXPORTS=<exports.txt> -DNM=<nm> -DVERSION_NODE=<node> -P check_exports.cmake
include("${CMAKE_CURRENT_LIST_DIR}/interface_exports.cmake")
dunvarre_check_export_list("${EXPORTS}" expected)

# GNU nm prints symbol versions when asked to; llvm-nm (the nm of a clang
# build) always does, and knows no such option.
execute_process(COMMAND "${NM}" --version OUTPUT_VARIABLE nm_version ERROR_QUIET)
set(version_option --with-symbol-versions)
if(nm_version MATCHES "LLVM")
  set(version_option "")
endif()
dunvarre_read_tool_output(table "the dynamic symbol table of ${LIBRARY}"
  COMMAND "${NM}" --dynamic --defined-only ${version_option} "${LIBRARY}")

string(REPLACE "\n" ";" lines "${table}")
set(found "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]+ ([A-Za-z]) ([^ @]+)(@@?([^ ]+))?$")
    set(type "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    set(version "${CMAKE_MATCH_4}")
    if(type STREQUAL "A" AND name STREQUAL "${VERSION_NODE}")
      continue() # the version node's own definition
    endif()
    if(NOT type STREQUAL "T")
      message(SEND_ERROR "exported symbol ${name} is not a function (type ${type})")
    endif()
    if(NOT version STREQUAL "${VERSION_NODE}")
      message(SEND_ERROR "exported symbol ${name} has version '${version}', not ${VERSION_NODE}")
    endif()
    list(APPEND found "${name}")
  elseif(NOT line STREQUAL "")
    message(SEND_ERROR "unexpected line in the symbol table: ${line}")
  endif()
endforeach()

list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "export table differs from the interface\n  expected: ${expected}\n  exported: ${found}")
endif()
message(STATUS "exports match: ${found}")
