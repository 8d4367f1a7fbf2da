# The CLR build's tests under Wine run on the Windows Mono runtime that
# tools/build-windows-mono.sh makes once per machine (the folder it prints
# last): DUNVARRE_WINE_MONO, from the environment when configuring, kept in
# the cache. It is needed to run the tests only: building and installing
# Dunvarre.dll and its bridge need no runtime.
#
# The emulator stays as the preset gives it: the runtime's folder is written
# beside the tests' Wine prefix (<prefix>.mono), where cmake/wine-run.sh reads
# it. Written empty without a runtime: then wine-run.sh says so, once per
# program it runs, and the tests that need .NET fail with init() == 0.
include_guard(GLOBAL)
set(DUNVARRE_WINE_MONO "$ENV{DUNVARRE_WINE_MONO}" CACHE PATH
    "The Windows Mono runtime the CLR build's tests run on under Wine (tools/build-windows-mono.sh prints it)")
set(wine_mono "${DUNVARRE_WINE_MONO}")
# The runtime DLL of the build's architecture, by the name Wine's mscoree.dll
# looks for; one folder may hold both, sharing the class libraries.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(mono_runtime libmono-2.0-x86_64.dll)
else()
  set(mono_runtime libmono-2.0-x86.dll)
endif()
if(NOT EXISTS "${wine_mono}/bin/${mono_runtime}")
  message(WARNING "No Windows Mono runtime (${mono_runtime}) for the tests under Wine (DUNVARRE_WINE_MONO is "
                  "'${DUNVARRE_WINE_MONO}'): the library builds and installs, but its tests that run "
                  "managed code fail until configured with "
                  "DUNVARRE_WINE_MONO=\"$(tools/build-windows-mono.sh | tail -n 1)\" in the environment")
  set(wine_mono "")
endif()
list(GET CMAKE_CROSSCOMPILING_EMULATOR 2 wine_prefix) # wine-run.sh <arch> <prefix>
file(CONFIGURE OUTPUT "${wine_prefix}.mono" CONTENT "${wine_mono}\n")
