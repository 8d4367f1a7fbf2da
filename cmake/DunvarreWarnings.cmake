# dunvarre_warnings(<target>): the project's warning set, on one target only.
function(dunvarre_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
  else()
    target_compile_options(${target} PRIVATE
      -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
      $<$<COMPILE_LANGUAGE:C>:-Wstrict-prototypes>)
  endif()
endfunction()
