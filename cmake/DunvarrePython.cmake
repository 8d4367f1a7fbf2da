# dunvarre_find_python(<variable> <modules> <doc>): the first python3 that
# can import every module of the comma-separated <modules>, cached in
# <variable>. Debian's interpreter (/usr/bin/python3) comes first: the python3
# on PATH may be another installation that lacks Debian's packages (cffi,
# numpy, pytest). <variable> stays unset when none can.
function(dunvarre_find_python variable modules doc)
  if(${variable})
    return()
  endif()
  find_package(Python3 COMPONENTS Interpreter QUIET)
  find_program(path_python3 NAMES python3 NO_CACHE)
  foreach(candidate IN ITEMS /usr/bin/python3 "${Python3_EXECUTABLE}" "${path_python3}")
    if(candidate AND EXISTS "${candidate}")
      execute_process(COMMAND "${candidate}" -c "import ${modules}"
                      RESULT_VARIABLE missing OUTPUT_QUIET ERROR_QUIET)
      if(missing EQUAL 0)
        set(${variable} "${candidate}" CACHE FILEPATH "${doc}")
        return()
      endif()
    endif()
  endforeach()
endfunction()
