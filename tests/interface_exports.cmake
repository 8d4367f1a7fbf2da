# The library's interface as hosts are built against it: five functions,
# each with its ordinal on platforms that number exports. Both export checks
# (tests/check_exports.cmake for the ELF library, tests/windows/
# check_dll_tables.cmake for the DLL) hold the built table and src/core/exports.txt
# against this list. It is written here rather than read from src/core/exports.txt
# so that a function added to the list and the code fails both checks until
# the interface is widened here on purpose.
set(DUNVARRE_INTERFACE_EXPORTS 1=init 2=setFrameArrivedCallback 3=shutdown 4=startCapture
                               5=stopCapture)

include("${CMAKE_CURRENT_LIST_DIR}/../cmake/DunvarreExportList.cmake")

# dunvarre_check_export_list(<exports.txt> <names-out>): the names of the
# interface, in ordinal order; an error unless the list file holds exactly
# these, in this order (its positions are the ordinals of the .def file).
function(dunvarre_check_export_list file out_var)
  set(names "")
  foreach(entry IN LISTS DUNVARRE_INTERFACE_EXPORTS)
    string(REGEX REPLACE "^[0-9]+=" "" name "${entry}")
    list(APPEND names "${name}")
  endforeach()
  dunvarre_read_export_list("${file}" listed)
  if(NOT listed STREQUAL names)
    message(SEND_ERROR "${file} lists '${listed}', not the interface's '${names}'")
  endif()
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()
