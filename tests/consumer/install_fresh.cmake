# Installs a build tree into a fresh prefix, moves the prefix elsewhere, and
# checks that what lies there stands on its own: the files a user needs, no
# path pointing back at the build, the staging place or the sources, and
# every installed binary resolving its libraries inside the prefix.
#   cmake -DBUILD_DIR=<dir> -DCONFIG=<config> -DPREFIX=<dir> -DLIBDIR=<rel> -DSOURCE_DIR=<dir>
#         -DEXPECTED=<rel;...> -DABSENT=<rel;...> [-DRUN=<rel program;args...>]
#         [-DEMULATOR=<command;...>] [-DCOMPONENT=<component> -DEXACT=ON] -P install_fresh.cmake
# With EMULATOR (a Windows prefix, run under Wine), RUN runs through it, and
# the ELF loader's check is left out: Windows finds a program's DLLs beside
# it, which running the program checks.
# With COMPONENT, only that install component is installed, and the loader's
# check is left out (a component need not stand on its own); EXACT: the
# prefix holds the EXPECTED files and nothing else.
set(staging "${PREFIX}.staging")
file(REMOVE_RECURSE "${PREFIX}" "${staging}")
set(only_component "")
if(COMPONENT)
  set(only_component --component "${COMPONENT}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --config "${CONFIG}" --prefix "${staging}"
                        ${only_component}
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
file(RENAME "${staging}" "${PREFIX}")

foreach(file IN LISTS EXPECTED)
  if(NOT EXISTS "${PREFIX}/${file}")
    message(SEND_ERROR "not installed: ${file}")
  endif()
endforeach()
foreach(file IN LISTS ABSENT)
  if(EXISTS "${PREFIX}/${file}")
    message(SEND_ERROR "installed, but not meant to be: ${file}")
  endif()
endforeach()
if(EXACT)
  file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
  list(REMOVE_ITEM installed ${EXPECTED})
  if(installed)
    list(JOIN installed ", " extra)
    message(SEND_ERROR "installed ${COMPONENT}, but not meant to be: ${extra}")
  endif()
endif()

file(GLOB_RECURSE package_files "${PREFIX}/${LIBDIR}/cmake/*" "${PREFIX}/${LIBDIR}/pkgconfig/*")
foreach(file IN LISTS package_files)
  file(READ "${file}" text)
  foreach(place IN ITEMS "${BUILD_DIR}" "${staging}" "${SOURCE_DIR}")
    string(FIND "${text}" "${place}" at)
    if(at GREATER -1)
      message(SEND_ERROR "${file} names ${place}: the package is not relocatable")
    endif()
  endforeach()
endforeach()

# The loader, without any search path of ours, must find every library of
# the project inside the moved prefix (through the $ORIGIN-relative RPATH).
set(binaries "")
if(NOT EMULATOR AND NOT COMPONENT)
  file(GLOB binaries "${PREFIX}/bin/*" "${PREFIX}/${LIBDIR}/*.so.*")
endif()
foreach(binary IN LISTS binaries)
  if(IS_SYMLINK "${binary}")
    continue()
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH ldd "${binary}"
                  OUTPUT_VARIABLE resolved COMMAND_ERROR_IS_FATAL ANY)
  if(resolved MATCHES "not found")
    message(SEND_ERROR "${binary}: a library is not found\n${resolved}")
  endif()
  string(REGEX MATCHALL "lib(Dunvarre|OskelinNative)[^ ]* => [^ ]+" project_libraries "${resolved}")
  foreach(entry IN LISTS project_libraries)
    string(FIND "${entry}" "=> ${PREFIX}/" inside)
    if(inside EQUAL -1)
      message(SEND_ERROR "${binary}: ${entry} lies outside the prefix")
    endif()
  endforeach()
endforeach()

# An installed program, run from the moved prefix: it has to find the library
# (and the library its service) on its own.
if(RUN)
  list(POP_FRONT RUN program)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH ${EMULATOR} "${PREFIX}/${program}" ${RUN}
                  WORKING_DIRECTORY "${PREFIX}/.." RESULT_VARIABLE failed)
  if(failed)
    message(SEND_ERROR "installed ${program} failed: ${failed}")
  endif()
endif()
