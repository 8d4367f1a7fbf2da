# dunvarre_csharp_assembly(<target> OUTPUT <file.dll> SOURCES <.cs...>
#                          [REFERENCES <file.dll...>] [DEPENDS <target...>]):
# compiles C# sources into a library assembly with Mono's compiler (mcs, the
# 4.x profile), warnings as errors where the build turns them into errors.
# <target> is a custom target that builds it.
find_program(DUNVARRE_MCS mcs REQUIRED)

function(dunvarre_csharp_assembly target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT" "SOURCES;REFERENCES;DEPENDS")
  set(options -nologo -target:library -optimize+ -warn:4)
  if(CMAKE_COMPILE_WARNING_AS_ERROR)
    list(APPEND options -warnaserror+)
  endif()
  foreach(reference IN LISTS arg_REFERENCES)
    list(APPEND options "-r:${reference}")
  endforeach()
  list(TRANSFORM arg_SOURCES PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/")
  get_filename_component(name "${arg_OUTPUT}" NAME)
  add_custom_command(OUTPUT "${arg_OUTPUT}"
    COMMAND "${DUNVARRE_MCS}" ${options} "-out:${arg_OUTPUT}" ${arg_SOURCES}
    DEPENDS ${arg_SOURCES} ${arg_REFERENCES} ${arg_DEPENDS}
    COMMENT "Compiling the assembly ${name}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${arg_OUTPUT}")
endfunction()

# dunvarre_library_directory(<variable>): where the Dunvarre library is built,
# the one directory its managed binding loads assemblies from.
function(dunvarre_library_directory variable)
  get_target_property(directory Dunvarre LIBRARY_OUTPUT_DIRECTORY)
  if(NOT directory)
    get_target_property(directory Dunvarre BINARY_DIR)
  endif()
  set(${variable} "${directory}" PARENT_SCOPE)
endfunction()
