# The managed build's tests under Wine run on the Windows Mono runtime that
# tools/build-windows-mono.sh makes once per machine (the folder it prints
# last): DUNVARRE_WINE_MONO, taken from the environment when configuring and
# kept in the cache. Every program the emulator runs gets it, and
# cmake/wine-run.sh lays it into the tests' Wine prefix.
set(DUNVARRE_WINE_MONO "$ENV{DUNVARRE_WINE_MONO}" CACHE PATH
    "The Windows Mono runtime the managed tests run on under Wine (tools/build-windows-mono.sh prints it)")
if(NOT EXISTS "${DUNVARRE_WINE_MONO}/bin/libmono-2.0-x86.dll")
  message(FATAL_ERROR "The managed build's tests under Wine need a Windows Mono runtime: configure with "
                      "DUNVARRE_WINE_MONO=\"$(tools/build-windows-mono.sh | tail -n 1)\" in the environment "
                      "(now: '${DUNVARRE_WINE_MONO}')")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_COMMAND} -E env DUNVARRE_WINE_MONO=${DUNVARRE_WINE_MONO} ${CMAKE_CROSSCOMPILING_EMULATOR})
