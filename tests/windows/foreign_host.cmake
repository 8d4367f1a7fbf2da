# Builds a Windows host with a compiler other than the project's against an
# installed prefix, deploys it as a user does (the prefix's DLLs copied
# beside the .exe, nothing else) and runs it; the host's exit status must
# be 0.
#   cmake -DKIND=<msvc|mingw-clang> -DSOURCE=<host.c> -DPREFIX=<installed prefix>
#         -DWORK_DIR=<dir> -DCLANG=<clang> [-DEMULATOR=<command;...>]
#     msvc:        -DLLD_LINK=<lld-link> -DDLLTOOL=<llvm-dlltool> -DKERNEL32_DEF=<.def>
#     mingw-clang: -DSYSROOT=<MinGW root> -DLIBGCC_DIR=<directory of libgcc.a>
#         -P foreign_host.cmake
# msvc: the MSVC ABI, compiled by clang and linked by lld-link with its
# default options against the installed Dunvarre.lib. There is no Windows SDK
# or C runtime here, so the host is freestanding, with an entry point of its
# own and an import library for the few KERNEL32 functions it calls.
# mingw-clang: clang for MinGW's ABI, with MinGW's headers and libraries.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${what} failed (${failed}): ${ARGN}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(GLOB dlls "${PREFIX}/bin/*.dll")
file(COPY ${dlls} DESTINATION "${WORK_DIR}")
get_filename_component(name "${SOURCE}" NAME_WE)
set(program "${WORK_DIR}/${name}.exe")
set(compile_options -O2 -std=c11 -Wall -Wextra -Wpedantic -Werror "-I${PREFIX}/include")

if(KIND STREQUAL "msvc")
  run("making kernel32.lib" "${DLLTOOL}" -m i386 -k -d "${KERNEL32_DEF}" -l "${WORK_DIR}/kernel32.lib")
  run("compiling" "${CLANG}" --target=i686-pc-windows-msvc -ffreestanding -fno-builtin ${compile_options}
      -c "${SOURCE}" -o "${WORK_DIR}/${name}.obj")
  run("linking" "${LLD_LINK}" /entry:hostMain /subsystem:console /nodefaultlib "/out:${program}"
      "${WORK_DIR}/${name}.obj" "${PREFIX}/lib/Dunvarre.lib" "${WORK_DIR}/kernel32.lib")
elseif(KIND STREQUAL "mingw-clang")
  run("building" "${CLANG}" --target=i686-w64-windows-gnu "--sysroot=${SYSROOT}" -fuse-ld=lld
      "-L${LIBGCC_DIR}" ${compile_options} "${SOURCE}" -o "${program}")
else()
  message(FATAL_ERROR "KIND: msvc or mingw-clang, not '${KIND}'")
endif()

run("running ${name}.exe" ${EMULATOR} "${program}")
