# dunvarre_read_export_list(<exports.txt> <out-var>): the export names of the
# list file in order, one per non-comment line. Shared by the generators of
# the version script and the .def file and by the export-table checks, so
# all read the list the same way.
include_guard(GLOBAL)
function(dunvarre_read_export_list file out_var)
  file(STRINGS "${file}" names REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

# dunvarre_read_tool_output(<out-var> <what> COMMAND <command>...): the
# output of a tool that reads a built binary's tables (nm, objdump), for the
# export-table checks; a failing tool ends the check, saying what it could
# not read.
function(dunvarre_read_tool_output out_var what)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" COMMAND)
  execute_process(COMMAND ${arg_COMMAND} OUTPUT_VARIABLE output RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot read ${what}")
  endif()
  set(${out_var} "${output}" PARENT_SCOPE)
endfunction()
