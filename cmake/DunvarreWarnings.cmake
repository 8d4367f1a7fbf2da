# dunvarre-warnings: the project's warning set, as an INTERFACE target that a
# target links PRIVATE, so that the warnings apply to its own sources and to
# no target that uses it. Not installed or exported. Included by the project
# and by tests/consumer, which may build the project as its subdirectory.
include_guard(GLOBAL)
if(NOT TARGET dunvarre-warnings)
  add_library(dunvarre-warnings INTERFACE)
  if(MSVC)
    target_compile_options(dunvarre-warnings INTERFACE /W4)
  else()
    target_compile_options(dunvarre-warnings INTERFACE
      -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
      $<$<COMPILE_LANGUAGE:C>:-Wstrict-prototypes>)
  endif()
endif()

