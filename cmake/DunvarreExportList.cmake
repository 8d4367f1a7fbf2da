# dunvarre_read_export_list(<exports.txt> <out-var>): the export names of the
# list file in order, one per non-comment line. Shared by the generators of
# the version script and the .def file and by the export-table checks, so
# all read the list the same way.
function(dunvarre_read_export_list file out_var)
  file(STRINGS "${file}" names REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()
