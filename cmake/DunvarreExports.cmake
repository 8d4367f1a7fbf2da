# The library's export table, read from src/core/exports.txt: from it come the ELF
# version script and the Windows .def file (ordinal = position in the list).
# The export checks compare it, and the built library, with the interface
# they hold themselves (tests/interface_exports.cmake).
include_guard(GLOBAL)

set(DUNVARRE_EXPORTS_FILE "${PROJECT_SOURCE_DIR}/src/core/exports.txt")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${DUNVARRE_EXPORTS_FILE}")
include(DunvarreExportList)
dunvarre_read_export_list("${DUNVARRE_EXPORTS_FILE}" DUNVARRE_EXPORTS)

# The version node every export carries: it keeps the library's `shutdown`
# apart from the C library's socket shutdown for every other object.
set(DUNVARRE_VERSION_NODE "DUNVARRE_${PROJECT_VERSION_MAJOR}")

# dunvarre_write_version_script(<file>)
function(dunvarre_write_version_script file)
  set(text "${DUNVARRE_VERSION_NODE} {\n  global:\n")
  foreach(name IN LISTS DUNVARRE_EXPORTS)
    string(APPEND text "    ${name};\n")
  endforeach()
  string(APPEND text "  local:\n    *;\n};\n")
  file(CONFIGURE OUTPUT "${file}" CONTENT "${text}" @ONLY)
endfunction()

# On 64-bit Windows, where names carry no decoration, the import libraries
# offer the library's `shutdown` under this name only, imported by its
# ordinal: Winsock's ws2_32 offers a `shutdown` of its own, and a linker
# binds a host's call to whichever of the two libraries it meets first.
# dunvarre.h maps a host's shutdown() to it there; the DLL's export table
# keeps the name `shutdown`.
set(DUNVARRE_WIN64_IMPORT_NAME_shutdown dunvarre_shutdown)

# dunvarre_write_def_file(<file> <library name> [IMPORT_LIBRARY])
# The export table the DLL is linked with; with IMPORT_LIBRARY, the one its
# import libraries are made from, which on 64-bit Windows names the exports
# above by their import name and ordinal (NONAME: the ordinal alone binds).
function(dunvarre_write_def_file file library)
  cmake_parse_arguments(PARSE_ARGV 2 arg "IMPORT_LIBRARY" "" "")
  set(text "LIBRARY ${library}\nEXPORTS\n")
  set(ordinal 1)
  foreach(name IN LISTS DUNVARRE_EXPORTS)
    set(import_name "${DUNVARRE_WIN64_IMPORT_NAME_${name}}")
    if(arg_IMPORT_LIBRARY AND CMAKE_SIZEOF_VOID_P EQUAL 8 AND import_name)
      string(APPEND text "    ${import_name} @${ordinal} NONAME ; the export ${name}\n")
    else()
      string(APPEND text "    ${name} @${ordinal}\n")
    endif()
    math(EXPR ordinal "${ordinal} + 1")
  endforeach()
  file(CONFIGURE OUTPUT "${file}" CONTENT "${text}" @ONLY)
endfunction()

# dunvarre-export-list: an INTERFACE target with a generated C header,
# dunvarre_export_list.h, for the programs that enumerate the exports (the
# loader hosts, the benchmarks): DUNVARRE_EXPORT_COUNT, and
# DUNVARRE_FOR_EACH_EXPORT(X), which expands X(ordinal, name) once per
# export in the order of the list, so a new export reaches them with no edit.
set(export_list_header "${PROJECT_BINARY_DIR}/generated/dunvarre_export_list.h")
set(text "/* Generated from src/core/exports.txt by cmake/DunvarreExports.cmake. */\n")
string(APPEND text "#pragma once\n\n#define DUNVARRE_FOR_EACH_EXPORT(X)")
set(ordinal 0)
foreach(name IN LISTS DUNVARRE_EXPORTS)
  math(EXPR ordinal "${ordinal} + 1")
  string(APPEND text " \\\n    X(${ordinal}, ${name})")
endforeach()
string(APPEND text "\n\n#define DUNVARRE_EXPORT_COUNT ${ordinal}\n")
file(CONFIGURE OUTPUT "${export_list_header}" CONTENT "${text}" @ONLY)
add_library(dunvarre-export-list INTERFACE)
target_include_directories(dunvarre-export-list INTERFACE "${PROJECT_BINARY_DIR}/generated")
