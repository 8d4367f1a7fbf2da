# dunvarre_csharp_assembly(<target> OUTPUT <file.dll> SOURCES <.cs...>
#                          [REFERENCES <file.dll...>] [DEPENDS <target...>]
#                          [DEFINES <symbol...>] [PLATFORM <platform>]):
# compiles C# sources (relative to the current source directory, or absolute)
# into a library assembly with Mono's compiler (mcs, the 4.x profile),
# warnings as errors where the build turns them into errors; AnyCPU unless
# PLATFORM names another (x86, x64: mcs's -platform).
# <target> is a custom target that builds it; its property
# DUNVARRE_CSHARP_SOURCES holds the sources' full paths.
#
# dunvarre_csharp_host(<target> OUTPUT <file.exe> SOURCES <.cs...>): compiles
# C# sources into a program that calls Dunvarre through
# [DllImport("Dunvarre")], with the configuration file beside it that maps
# that name to the library built here. The program belongs beside the other
# programs (CMAKE_INSTALL_BINDIR), so that the library is ../<libdir>.
#
# Mono's compiler (DUNVARRE_MCS) and runtime (DUNVARRE_MONO, which runs the C#
# programs) are found here and nowhere else; DUNVARRE_CSHARP_FOUND says
# whether both are there. The managed build cannot do without them; a native
# build leaves its C# host out where they are missing.
include_guard(GLOBAL)
find_program(DUNVARRE_MCS mcs DOC "Mono's C# compiler")
find_program(DUNVARRE_MONO mono DOC "Mono's runtime, for the C# programs")
# A cache entry, so that every directory sees it whichever included this first.
if(DUNVARRE_MCS AND DUNVARRE_MONO)
  set(DUNVARRE_CSHARP_FOUND TRUE CACHE INTERNAL "Mono's mcs and mono are there")
else()
  set(DUNVARRE_CSHARP_FOUND FALSE CACHE INTERNAL "Mono's mcs and mono are there")
  if(DUNVARRE_SERVICE STREQUAL "managed")
    message(FATAL_ERROR "The managed build needs Mono's mcs and mono (tools/install-deps.sh managed)")
  endif()
endif()

function(_dunvarre_csharp_compile target kind)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "OUTPUT;PLATFORM" "SOURCES;REFERENCES;DEPENDS;DEFINES")
  set(options -nologo -target:${kind} -optimize+ -warn:4)
  if(arg_PLATFORM)
    list(APPEND options "-platform:${arg_PLATFORM}")
  endif()
  foreach(symbol IN LISTS arg_DEFINES)
    list(APPEND options "-define:${symbol}")
  endforeach()
  if(CMAKE_COMPILE_WARNING_AS_ERROR)
    list(APPEND options -warnaserror+)
  endif()
  foreach(reference IN LISTS arg_REFERENCES)
    list(APPEND options "-r:${reference}")
  endforeach()
  list(TRANSFORM arg_SOURCES PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/" REGEX "^[^/]")
  get_filename_component(name "${arg_OUTPUT}" NAME)
  add_custom_command(OUTPUT "${arg_OUTPUT}"
    COMMAND "${DUNVARRE_MCS}" ${options} "-out:${arg_OUTPUT}" ${arg_SOURCES}
    DEPENDS ${arg_SOURCES} ${arg_REFERENCES} ${arg_DEPENDS}
    COMMENT "Compiling the C# ${kind} ${name}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${arg_OUTPUT}")
  set_target_properties(${target} PROPERTIES DUNVARRE_CSHARP_SOURCES "${arg_SOURCES}")
endfunction()

function(dunvarre_csharp_assembly target)
  _dunvarre_csharp_compile(${target} library ${ARGN})
endfunction()

function(dunvarre_csharp_host target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT" "SOURCES")
  _dunvarre_csharp_compile(${target} exe OUTPUT "${arg_OUTPUT}" SOURCES ${arg_SOURCES})
  # Mono maps the DllImport name "Dunvarre" through this file, relative to
  # the program's own directory; no MONO_PATH or LD_LIBRARY_PATH is needed.
  file(RELATIVE_PATH library_dir "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
  file(GENERATE OUTPUT "${arg_OUTPUT}.config" CONTENT
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>
<configuration>
  <dllmap dll=\"Dunvarre\" target=\"${library_dir}/$<TARGET_SONAME_FILE_NAME:Dunvarre>\" />
</configuration>
")
  add_dependencies(${target} Dunvarre)
endfunction()

# dunvarre_library_directory(<variable> [<install variable>]): where the
# Dunvarre library is built, the one directory its managed binding loads
# assemblies from, and where it is installed, relative to the prefix. A
# Windows DLL is a run-time file: it goes with the programs.
function(dunvarre_library_directory variable)
  set(kind LIBRARY)
  set(installed "${CMAKE_INSTALL_LIBDIR}")
  if(WIN32)
    set(kind RUNTIME)
    set(installed "${CMAKE_INSTALL_BINDIR}")
  endif()
  get_target_property(directory Dunvarre ${kind}_OUTPUT_DIRECTORY)
  if(NOT directory)
    get_target_property(directory Dunvarre BINARY_DIR)
  endif()
  set(${variable} "${directory}" PARENT_SCOPE)
  if(ARGC GREATER 1)
    set(${ARGV1} "${installed}" PARENT_SCOPE)
  endif()
endfunction()
