# What a Windows DLL of the project carries besides its code, for a MinGW
# build (included on Windows only):
#   dunvarre_windows_dll(<target> DESCRIPTION <text> DEBUG_COMPONENT <component>)
# - a version resource: FileVersion and ProductVersion from project(VERSION),
#   FileDescription <text>, ProductName, OriginalFilename, InternalName;
# - the DLL stripped after every link, its debug information kept in
#   <file>.debug beside it and found through a .gnu_debuglink section (gdb);
#   the debug file installed into the binary directory as <component>.
include_guard(GLOBAL)
enable_language(RC)

set(DUNVARRE_VERSION_RESOURCE_TEMPLATE "${CMAKE_CURRENT_LIST_DIR}/version_info.rc.in")

function(dunvarre_windows_dll target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESCRIPTION;DEBUG_COMPONENT" "")

  # @-variables now, the target's file names once generating.
  set(file_description "${arg_DESCRIPTION}")
  set(configured "${CMAKE_CURRENT_BINARY_DIR}/${target}_version_info.rc.in")
  configure_file("${DUNVARRE_VERSION_RESOURCE_TEMPLATE}" "${configured}" @ONLY)
  set(resource "${CMAKE_CURRENT_BINARY_DIR}/${target}_version_info.rc")
  file(GENERATE OUTPUT "${resource}" INPUT "${configured}" TARGET ${target})
  target_sources(${target} PRIVATE "${resource}")
  set_target_properties(${target} PROPERTIES DUNVARRE_FILE_DESCRIPTION "${arg_DESCRIPTION}")

  if(NOT MSVC)
    set(dll "$<TARGET_FILE:${target}>")
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND "${CMAKE_OBJCOPY}" --only-keep-debug "${dll}" "${dll}.debug"
      COMMAND "${CMAKE_OBJCOPY}" --strip-all "--add-gnu-debuglink=${dll}.debug" "${dll}"
      VERBATIM)
    install(FILES "${dll}.debug" DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${arg_DEBUG_COMPONENT})
  endif()
endfunction()

# dunvarre_import_libraries(<target> <link .def> <import .def>)
# <target>.lib, the import library that Microsoft's linker and lld-link take,
# made from the import .def and installed with it into the library directory
# (as <target>.def). MinGW's own import library (lib<target>.dll.a) serves
# GNU linkers; lld-link rejects it for i386 (/safeseh), and neither MinGW's
# ld nor GNU dlltool makes one it takes, so llvm-dlltool does. MinGW's is
# the one its linker writes from the link .def, or, where the import .def
# differs from that (64-bit Windows), made again from the import .def by
# the toolchain's dlltool after each link.
# (An MSVC build of the project makes <target>.lib itself.)
function(dunvarre_import_libraries target link_def_file import_def_file)
  if(MSVC)
    return()
  endif()
  find_program(DUNVARRE_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14
               DOC "llvm-dlltool, which makes the MSVC import library")
  if(NOT DUNVARRE_LLVM_DLLTOOL)
    message(FATAL_ERROR "llvm-dlltool not found: it makes ${target}.lib for MSVC hosts "
                        "(tools/install-deps.sh windows installs it, or set DUNVARRE_LLVM_DLLTOOL)")
  endif()
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(machine i386)
  else()
    set(machine i386:x86-64)
  endif()
  if(CMAKE_ARCHIVE_OUTPUT_DIRECTORY)
    set(import_library "${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/${target}.lib")
  else()
    set(import_library "${CMAKE_CURRENT_BINARY_DIR}/${target}.lib")
  endif()
  add_custom_command(OUTPUT "${import_library}"
    COMMAND "${DUNVARRE_LLVM_DLLTOOL}" -m ${machine} -d "${import_def_file}" -l "${import_library}"
    DEPENDS "${import_def_file}"
    COMMENT "Making the MSVC import library ${target}.lib"
    VERBATIM)
  add_custom_target(${target}-msvc-import-library ALL DEPENDS "${import_library}")
  install(FILES "${import_library}" "${import_def_file}" DESTINATION ${CMAKE_INSTALL_LIBDIR}
          COMPONENT Development)

  file(READ "${link_def_file}" link_exports)
  file(READ "${import_def_file}" import_exports)
  if(NOT link_exports STREQUAL import_exports)
    if(NOT CMAKE_DLLTOOL)
      message(FATAL_ERROR "no dlltool for MinGW's import library of ${target} (CMAKE_DLLTOOL)")
    endif()
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${import_def_file}")
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND "${CMAKE_DLLTOOL}" -d "${import_def_file}" -D "$<TARGET_FILE_NAME:${target}>"
              -l "$<TARGET_LINKER_FILE:${target}>"
      VERBATIM)
  endif()
endfunction()
