# The library's export table, read from src/core/exports.txt: from it come the ELF
# version script and the Windows .def file (ordinal = position in the list).
# The export checks compare it, and the built library, with the interface
# they hold themselves (tests/interface_exports.cmake).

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

# dunvarre_write_def_file(<file> <library name>)
function(dunvarre_write_def_file file library)
  set(text "LIBRARY ${library}\nEXPORTS\n")
  set(ordinal 1)
  foreach(name IN LISTS DUNVARRE_EXPORTS)
    string(APPEND text "    ${name} @${ordinal}\n")
    math(EXPR ordinal "${ordinal} + 1")
  endforeach()
  file(CONFIGURE OUTPUT "${file}" CONTENT "${text}" @ONLY)
endfunction()
