# GoogleTest for a cross build. The system's GoogleTest is built for the
# build machine, so find_package(GTest) cannot serve the target; build it
# from Debian's sources (package googletest) with the target's toolchain
# instead, as GTest::gtest and GTest::gtest_main like the installed package.
include_guard(GLOBAL)
set(DUNVARRE_GOOGLETEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
    "GoogleTest sources, built for the target when cross-compiling")
if(NOT EXISTS "${DUNVARRE_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "No GoogleTest sources in ${DUNVARRE_GOOGLETEST_SOURCE_DIR} "
                      "(install the googletest package or set DUNVARRE_GOOGLETEST_SOURCE_DIR)")
endif()

set(BUILD_GMOCK OFF)
set(INSTALL_GTEST OFF)
set(gtest_force_shared_crt ON) # MSVC only: the same C runtime as the project
# Static: the test programs then need no GoogleTest DLL beside them.
set(BUILD_SHARED_LIBS OFF)
add_subdirectory("${DUNVARRE_GOOGLETEST_SOURCE_DIR}" googletest EXCLUDE_FROM_ALL SYSTEM)
# Third-party code: the project's warnings-as-errors is not for it.
set_target_properties(gtest gtest_main PROPERTIES COMPILE_WARNING_AS_ERROR OFF)

# Test discovery runs the test programs, which needs the emulator (Wine):
# run it when CTest starts rather than as part of the build, so building
# needs only the cross compiler.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
