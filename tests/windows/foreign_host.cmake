# Builds a Windows host with a compiler other than the project's against an
# installed prefix, deploys it as a user does (the prefix's DLLs copied
# beside the .exe, nothing else) and runs it; the host's exit status must
# be 0.
#   cmake -DKIND=<msvc|mingw-clang> -DARCH=<i686|x86_64> -DSOURCE=<host.c>
#         -DPREFIX=<installed prefix> -DWORK_DIR=<dir> -DCLANG=<clang>
#         [-DEMULATOR=<command;...>]
#     msvc:        -DLLD_LINK=<lld-link> -DDLLTOOL=<llvm-dlltool> -DKERNEL32_DEF=<.def>
#                  -DWINSOCK_SOURCE=<.c> -DWINSOCK_DEF=<.def>
#     mingw-clang: -DSYSROOT=<MinGW root> -DLIBGCC_DIR=<directory of libgcc.a>
#         -P foreign_host.cmake
# msvc: the MSVC ABI, compiled by clang and linked by lld-link with its
# default options against the installed Dunvarre.lib. There is no Windows SDK
# or C runtime here, so the host is freestanding, with an entry point of its
# own and import libraries for the few KERNEL32 and ws2_32 functions it
# calls (their names decorated as __stdcall on i686; x86_64 has one
# convention and no decoration). It is linked twice, Dunvarre.lib before
# ws2_32.lib and after it, and both programs run: each library's `shutdown`
# must reach its own in either order.
# mingw-clang: clang for MinGW's ABI, with MinGW's headers and libraries.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${what} failed (${failed}): ${ARGN}")
  endif()
endfunction()

if(ARCH STREQUAL "i686")
  set(dlltool_machine i386)
elseif(ARCH STREQUAL "x86_64")
  set(dlltool_machine i386:x86-64)
else()
  message(FATAL_ERROR "ARCH: i686 or x86_64, not '${ARCH}'")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(GLOB dlls "${PREFIX}/bin/*.dll")
file(COPY ${dlls} DESTINATION "${WORK_DIR}")
get_filename_component(name "${SOURCE}" NAME_WE)
set(program "${WORK_DIR}/${name}.exe")
set(compile_options -O2 -std=c11 -Wall -Wextra -Wpedantic -Werror "-I${PREFIX}/include")

if(KIND STREQUAL "msvc")
  # <name>.lib from its .def, for this architecture.
  function(system_import_library name def)
    if(ARCH STREQUAL "x86_64")
      file(READ "${def}" names)
      string(REGEX REPLACE "@[0-9]+" "" names "${names}")
      set(def "${WORK_DIR}/${name}.def")
      file(WRITE "${def}" "${names}")
    endif()
    run("making ${name}.lib" "${DLLTOOL}" -m ${dlltool_machine} -k -d "${def}" -l "${WORK_DIR}/${name}.lib")
  endfunction()
  system_import_library(kernel32 "${KERNEL32_DEF}")
  system_import_library(ws2_32 "${WINSOCK_DEF}")
  set(programs "")
  set(objects "")
  foreach(source IN ITEMS "${SOURCE}" "${WINSOCK_SOURCE}")
    get_filename_component(object "${source}" NAME_WE)
    set(object "${WORK_DIR}/${object}.obj")
    run("compiling ${source}" "${CLANG}" --target=${ARCH}-pc-windows-msvc -ffreestanding -fno-builtin
        ${compile_options} -c "${source}" -o "${object}")
    list(APPEND objects "${object}")
  endforeach()
  foreach(order IN ITEMS dunvarre-first ws2_32-first)
    set(libraries "${PREFIX}/lib/Dunvarre.lib" "${WORK_DIR}/ws2_32.lib")
    if(order STREQUAL "ws2_32-first")
      list(REVERSE libraries)
    endif()
    set(linked "${WORK_DIR}/${name}-${order}.exe")
    run("linking, ${order}" "${LLD_LINK}" /entry:hostMain /subsystem:console /nodefaultlib "/out:${linked}"
        ${objects} ${libraries} "${WORK_DIR}/kernel32.lib")
    list(APPEND programs "${linked}")
  endforeach()
elseif(KIND STREQUAL "mingw-clang")
  run("building" "${CLANG}" --target=${ARCH}-w64-windows-gnu "--sysroot=${SYSROOT}" -fuse-ld=lld
      "-L${LIBGCC_DIR}" ${compile_options} "${SOURCE}" -o "${program}")
  set(programs "${program}")
else()
  message(FATAL_ERROR "KIND: msvc or mingw-clang, not '${KIND}'")
endif()

foreach(program IN LISTS programs)
  get_filename_component(program_name "${program}" NAME)
  run("running ${program_name}" ${EMULATOR} "${program}")
endforeach()
