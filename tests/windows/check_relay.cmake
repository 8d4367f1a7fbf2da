# Checks the relay in the DLL as shipped (stripped): its instructions,
# disassembled with objdump, are at most MAX_INSTRUCTIONS and have the shape
# of the x86-64 relay: load the slot into a register, test it, branch to a
# return when empty, tail-jump through the register.
#
#   cmake -DLIBRARY=<Dunvarre.dll> -DOBJDUMP=<objdump> -DNM=<nm>
#         -DPOINTER_SIZE=<4|8> -DMAX_INSTRUCTIONS=<n> -P check_relay.cmake
#
# POINTER_SIZE 4, 32-bit x86 (frame_path_i386.S): nothing touches the stack
# (no argument moved, no register saved), and the slot is loaded from its
# absolute address. POINTER_SIZE 8, x64 (the C++ relay as GCC compiles it):
# the slot is loaded relative to %rip, and the one stack access allowed is
# GCC's reload and store of the fifth argument (the first on the stack,
# 0x28(%rsp) past the return address and the callee's shadow space), through
# one register, back into the slot it came from: it moves nothing.
#
# The relay is not exported: its address, and the slot's, come from the
# symbols in <LIBRARY>.debug, which belong to the same link (with 32-bit
# Windows' leading underscore). Its end is the next symbol's address; the
# padding before that (nop, lea 0x0(%esi),%esi, int3) is not an instruction
# of it.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/DunvarreExportList.cmake")

dunvarre_read_tool_output(symbols "the symbols of ${LIBRARY}.debug"
  COMMAND "${NM}" -n "${LIBRARY}.debug")
string(REPLACE "\n" ";" symbol_lines "${symbols}")
if(POINTER_SIZE EQUAL 4)
  set(symbol_prefix "_")
  set(slot_operand "0x0*SLOT")
  set(register_pattern "%e[a-d]x")
elseif(POINTER_SIZE EQUAL 8)
  set(symbol_prefix "")
  set(slot_operand "0x[0-9a-f]+\\(%rip\\)")
  set(register_pattern "%r[a-d]x")
else()
  message(FATAL_ERROR "POINTER_SIZE: 4 or 8, not '${POINTER_SIZE}'")
endif()

set(relay "")
set(relay_end "")
set(slot "")
foreach(line IN LISTS symbol_lines)
  if(NOT line MATCHES "^([0-9a-f]+) [A-Za-z] (.+)$")
    continue()
  endif()
  set(address "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  if(relay AND NOT relay_end AND NOT address STREQUAL relay)
    set(relay_end "${address}")
  endif()
  if(name STREQUAL "${symbol_prefix}processFrame")
    set(relay "${address}")
  elseif(name STREQUAL "${symbol_prefix}dunvarreFrameArrived")
    set(slot "${address}")
  endif()
endforeach()
if(NOT relay OR NOT relay_end OR NOT slot)
  message(FATAL_ERROR "${LIBRARY}.debug: no ${symbol_prefix}processFrame, or no symbol after it, "
                      "or no ${symbol_prefix}dunvarreFrameArrived")
endif()

dunvarre_read_tool_output(listing "the relay in ${LIBRARY}"
  COMMAND "${OBJDUMP}" -d --no-show-raw-insn --start-address=0x${relay}
          --stop-address=0x${relay_end} "${LIBRARY}")
string(REPLACE "\n" ";" listing_lines "${listing}")
set(instructions "")
foreach(line IN LISTS listing_lines)
  if(NOT line MATCHES "^ *[0-9a-f]+:\t(.+)$")
    continue()
  endif()
  string(REGEX REPLACE " +" " " instruction "${CMAKE_MATCH_1}")
  string(STRIP "${instruction}" instruction)
  string(REGEX REPLACE "^rex\\.W " "" instruction "${instruction}") # objdump's spelling of jmp *%rax
  if(instruction MATCHES "^(nop|int3|xchg %ax,%ax)" OR
     instruction MATCHES "^lea 0x0\\(%(esi|edi)[^)]*\\),%(esi|edi)$")
    continue() # padding, never executed
  endif()
  list(APPEND instructions "${instruction}")
endforeach()
list(LENGTH instructions count)
list(JOIN instructions "\n  " shown)
message(STATUS "processFrame at 0x${relay}, ${count} instructions:\n  ${shown}")

if(count GREATER MAX_INSTRUCTIONS)
  message(SEND_ERROR "the relay has ${count} instructions, more than ${MAX_INSTRUCTIONS}")
endif()
string(REGEX REPLACE "^0+" "" slot_address "${slot}")
string(REPLACE "SLOT" "${slot_address}" slot_operand "${slot_operand}")
# objdump names the target of a %rip-relative load in a comment.
set(slot_load "^mov ${slot_operand},(${register_pattern})( # 0x0*${slot_address})?$")
set(register "")
set(index 0)
foreach(instruction IN LISTS instructions)
  # (Two ifs: a condition's parentheses are evaluated before its MATCHES.)
  if(instruction MATCHES "${slot_load}")
    if(POINTER_SIZE EQUAL 4 OR NOT CMAKE_MATCH_2 STREQUAL "")
      set(register "${CMAKE_MATCH_1}")
      break()
    endif()
  endif()
  math(EXPR index "${index} + 1")
endforeach()
if(NOT register)
  message(SEND_ERROR "the relay does not load the slot (0x${slot}) into a register")
else()
  list(SUBLIST instructions ${index} 3 tested)
  list(JOIN tested ";" joined)
  if(NOT joined MATCHES "^[^;]+;test ${register},${register};j(e|ne) ")
    message(SEND_ERROR "the slot is not tested and branched on right after the load")
  endif()
  if(NOT "jmp *${register}" IN_LIST instructions)
    message(SEND_ERROR "no tail jump through ${register}")
  endif()
  if(NOT "ret" IN_LIST instructions)
    message(SEND_ERROR "no return for an empty slot")
  endif()
endif()
set(fifth_argument "")
foreach(instruction IN LISTS instructions)
  if(instruction MATCHES "^(push|pop|call)")
    message(SEND_ERROR "the relay touches the stack or calls: ${instruction}")
  elseif(POINTER_SIZE EQUAL 8 AND instruction MATCHES "^mov 0x28\\(%rsp\\),(%r[0-9a-z]+)$" AND
         NOT fifth_argument)
    set(fifth_argument "${CMAKE_MATCH_1}") # the reload; the store must put it back
  elseif(POINTER_SIZE EQUAL 8 AND fifth_argument AND
         instruction STREQUAL "mov ${fifth_argument},0x28(%rsp)")
    # the fifth argument stored back where it was
  elseif(instruction MATCHES "%[er]sp")
    message(SEND_ERROR "the relay touches the stack: ${instruction}")
  endif()
endforeach()
