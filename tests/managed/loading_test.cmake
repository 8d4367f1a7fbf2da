# Runs dunvarre-init-probe against a copy of the library laid out as a case
# asks, and checks what init() returned.
#   cmake -DPROBE=<probe> -DLIBRARY=<libDunvarre.so.1> -DASSEMBLY=<Oskelin.dll>
#         -DBRIDGE=<Dunvarre.Bridge.dll> -DWORK=<scratch dir> -DBESIDE=ON|OFF
#         -DIN_CWD=ON|OFF -DRELATIVE=ON|OFF -DBRIDGE_BESIDE=ON|OFF
#         -DEXPECT=0|1 -DRUN_CHECKED=<run_checked.cmake> -P loading_test.cmake
# BESIDE: Oskelin.dll is copied beside the library. IN_CWD: it is in the
# directory the probe runs from. BRIDGE_BESIDE: the library's managed bridge
# is copied beside the library (it always is in the directory the probe runs
# from). RELATIVE: the probe loads the library by a
# relative path and changes to another directory before init().
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/lib" "${WORK}/cwd" "${WORK}/elsewhere")
file(COPY_FILE "${LIBRARY}" "${WORK}/lib/libDunvarre.so.1")
if(BESIDE)
  file(COPY_FILE "${ASSEMBLY}" "${WORK}/lib/Oskelin.dll")
endif()
if(BRIDGE_BESIDE)
  file(COPY_FILE "${BRIDGE}" "${WORK}/lib/Dunvarre.Bridge.dll")
endif()
file(COPY_FILE "${BRIDGE}" "${WORK}/cwd/Dunvarre.Bridge.dll")
if(IN_CWD)
  file(COPY_FILE "${ASSEMBLY}" "${WORK}/cwd/Oskelin.dll")
endif()

if(RELATIVE)
  set(command "${PROBE}" ./lib/libDunvarre.so.1 ${EXPECT} "${WORK}/elsewhere")
  set(cwd "${WORK}")
else()
  set(command "${PROBE}" "${WORK}/lib/libDunvarre.so.1" ${EXPECT})
  set(cwd "${WORK}/cwd")
endif()
# Checked as every managed test program is: status 0 and the probe's last
# line, with Mono's fatal errors ending the process by their signal.
execute_process(COMMAND ${CMAKE_COMMAND}
                        "-DREQUIRED=init returned ${EXPECT}, the other three returned"
                        -P "${RUN_CHECKED}" -- ${command}
                WORKING_DIRECTORY "${cwd}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "expected init() to return ${EXPECT}, and the probe to end with status 0")
endif()
