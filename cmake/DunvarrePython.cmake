# DUNVARRE_PYTHON: the one Python interpreter of the build, for every test
# and check that runs Python. Debian's interpreter (/usr/bin/python3) comes
# first: the python3 on PATH may be another installation that lacks Debian's
# packages (cffi, numpy, pytest). Of the candidates, the first with those
# packages is taken, else the first there is; unset when there is none.
#
# dunvarre_python_has(<out-var> <modules>): whether DUNVARRE_PYTHON can
# import every module of the comma-separated <modules>, for the tests that
# need more than the standard library.
include_guard(GLOBAL)

if(NOT DUNVARRE_PYTHON)
  find_package(Python3 COMPONENTS Interpreter QUIET)
  find_program(path_python3 NAMES python3 NO_CACHE)
  set(candidates "")
  foreach(candidate IN ITEMS /usr/bin/python3 "${Python3_EXECUTABLE}" "${path_python3}")
    if(candidate AND EXISTS "${candidate}")
      list(APPEND candidates "${candidate}")
    endif()
  endforeach()
  set(chosen "")
  if(candidates)
    list(GET candidates 0 chosen)
  endif()
  foreach(candidate IN LISTS candidates)
    execute_process(COMMAND "${candidate}" -c "import cffi, numpy, pytest"
                    RESULT_VARIABLE missing OUTPUT_QUIET ERROR_QUIET)
    if(missing EQUAL 0)
      set(chosen "${candidate}")
      break()
    endif()
  endforeach()
  if(chosen)
    set(DUNVARRE_PYTHON "${chosen}" CACHE FILEPATH
        "Python interpreter of the build's tests, preferably one with cffi, numpy and pytest")
  endif()
endif()

function(dunvarre_python_has out_var modules)
  set(${out_var} FALSE PARENT_SCOPE)
  if(DUNVARRE_PYTHON)
    execute_process(COMMAND "${DUNVARRE_PYTHON}" -c "import ${modules}"
                    RESULT_VARIABLE missing OUTPUT_QUIET ERROR_QUIET)
    if(missing EQUAL 0)
      set(${out_var} TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()
