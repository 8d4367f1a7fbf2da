# dunvarre_make_non_assembly(<file> <kind>): replaces <file>, a copy of an
# assembly, with a file whose headers show it is none, as a managed binding
# must refuse before any runtime starts:
#   empty            no bytes
#   garbage          text
#   dos-header-only  an MZ header and nothing after it
#   truncated        the assembly's first half
# (A native library's file is the other such case; the caller copies one.)
function(dunvarre_make_non_assembly target kind)
  if(kind STREQUAL "empty")
    file(WRITE "${target}" "")
  elseif(kind STREQUAL "garbage")
    string(REPEAT "not an assembly, just text. " 200 text)
    file(WRITE "${target}" "${text}")
  elseif(kind STREQUAL "dos-header-only")
    string(REPEAT "." 126 padding)
    file(WRITE "${target}" "MZ${padding}")
  elseif(kind STREQUAL "truncated")
    file(SIZE "${target}" size)
    math(EXPR half "${size} / 2")
    execute_process(COMMAND head -c ${half} "${target}" OUTPUT_FILE "${target}.part"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "cannot truncate ${target}")
    endif()
    file(RENAME "${target}.part" "${target}")
  else()
    message(FATAL_ERROR "dunvarre_make_non_assembly: no kind '${kind}' (empty, garbage, dos-header-only, truncated)")
  endif()
endfunction()
