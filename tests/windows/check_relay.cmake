# Checks the relay in the DLL as shipped (stripped): its instructions,
# disassembled with objdump, are at most MAX_INSTRUCTIONS and have the shape
# of the x86-64 relay: load the slot into a register, test it, branch to a
# return when empty, tail-jump through the register; nothing touches the
# stack (no argument moved, no register saved).
#
#   cmake -DLIBRARY=<Dunvarre.dll> -DOBJDUMP=<objdump> -DNM=<nm>
#         -DMAX_INSTRUCTIONS=<n> -P check_relay.cmake
#
# The relay is not exported: its address, and the slot's, come from the
# symbols in <LIBRARY>.debug, which belong to the same link. Its end is the
# next symbol's address; the padding before that (nop, lea 0x0(%esi),%esi,
# int3) is not an instruction of it.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/DunvarreExportList.cmake")

dunvarre_read_tool_output(symbols "the symbols of ${LIBRARY}.debug"
  COMMAND "${NM}" -n "${LIBRARY}.debug")
string(REPLACE "\n" ";" symbol_lines "${symbols}")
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
  if(name STREQUAL "_processFrame")
    set(relay "${address}")
  elseif(name STREQUAL "_dunvarreFrameArrived")
    set(slot "${address}")
  endif()
endforeach()
if(NOT relay OR NOT relay_end OR NOT slot)
  message(FATAL_ERROR "${LIBRARY}.debug: no _processFrame, or no symbol after it, or no _dunvarreFrameArrived")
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
list(GET instructions 0 first)
if(NOT first MATCHES "^mov 0x0*${slot_address},(%e[a-d]x)$")
  message(SEND_ERROR "the relay does not begin by loading the slot (0x${slot}) into a register: ${first}")
else()
  set(register "${CMAKE_MATCH_1}")
  list(JOIN instructions ";" joined)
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
foreach(instruction IN LISTS instructions)
  if(instruction MATCHES "%esp|^push|^pop|^call")
    message(SEND_ERROR "the relay touches the stack or calls: ${instruction}")
  endif()
endforeach()
