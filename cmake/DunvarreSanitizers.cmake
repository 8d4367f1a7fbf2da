# Sanitizer builds. DUNVARRE_SANITIZE names the sanitizers (a list, e.g.
# "address;undefined" or "thread"). Included from the top directory before
# any target exists, so the directory-scoped options below reach every target
# this project compiles and links, and nothing of a project that adds
# Dunvarre with add_subdirectory. Custom commands (the C# compiler) are not
# compiled by the C/C++ toolchain and never see them.
include_guard(GLOBAL)

set(DUNVARRE_SANITIZE "" CACHE STRING "Sanitizers for every target of the project (address;undefined, or thread)")

if(DUNVARRE_SANITIZE)
  if("thread" IN_LIST DUNVARRE_SANITIZE AND "address" IN_LIST DUNVARRE_SANITIZE)
    message(FATAL_ERROR "DUNVARRE_SANITIZE: thread and address cannot be combined")
  endif()
  list(JOIN DUNVARRE_SANITIZE "," sanitizers)
  # Any report ends the program with an error: a test cannot pass over one.
  add_compile_options(-fsanitize=${sanitizers} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${sanitizers})
endif()
