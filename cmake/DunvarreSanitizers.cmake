# Sanitizer builds. DUNVARRE_SANITIZE names the sanitizers (a list, e.g.
# "address;undefined" or "thread"); dunvarre_sanitize_project() puts them on
# every target this project builds, compile and link alike. Per target rather
# than through CMAKE_CXX_FLAGS: the flags reach exactly our code, a project
# that adds Dunvarre with add_subdirectory keeps its own flags, and targets
# that are not compiled by the C/C++ toolchain (custom commands) are left out.

set(DUNVARRE_SANITIZE "" CACHE STRING "Sanitizers for every target of the project (address;undefined, or thread)")

if(DUNVARRE_SANITIZE)
  if("thread" IN_LIST DUNVARRE_SANITIZE AND "address" IN_LIST DUNVARRE_SANITIZE)
    message(FATAL_ERROR "DUNVARRE_SANITIZE: thread and address cannot be combined")
  endif()
  list(JOIN DUNVARRE_SANITIZE "," dunvarre_sanitizer_list)
  # Any report ends the program with an error: a test cannot pass over one.
  set(DUNVARRE_SANITIZE_OPTIONS
    -fsanitize=${dunvarre_sanitizer_list} -fno-sanitize-recover=all -fno-omit-frame-pointer)
endif()

# dunvarre_sanitize_project(): every compiled target in the source tree below
# the current directory, in this directory and all beneath it.
function(dunvarre_sanitize_project)
  if(NOT DUNVARRE_SANITIZE)
    return()
  endif()
  set(pending "${CMAKE_CURRENT_SOURCE_DIR}")
  while(pending)
    list(POP_FRONT pending dir)
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${subdirs})
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY|STATIC_LIBRARY|OBJECT_LIBRARY)$")
        target_compile_options(${target} PRIVATE ${DUNVARRE_SANITIZE_OPTIONS})
        target_link_options(${target} PRIVATE ${DUNVARRE_SANITIZE_OPTIONS})
      endif()
    endforeach()
  endwhile()
endfunction()
