# GoogleTest for every suite of the build, and the one way to add a test
# program of it. Included once at the top, before any suite's directory, so
# that GTest::gtest_main is seen by all of them.
include_guard(GLOBAL)
if(CMAKE_CROSSCOMPILING)
  include(DunvarreGoogleTestFromSource)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# dunvarre_runs_checked(<target>...): in a managed build, every run of the
# test programs (test discovery too) goes through tests/managed/run_checked.cmake,
# which passes a run only on status 0 and gtest's summary, with Mono's fatal
# errors ending the process by their signal: Mono itself can end a faulty
# process with status 0, and a fault after the summary leaves it printed.
# Nothing changes in other builds.
function(dunvarre_runs_checked)
  if(NOT DUNVARRE_SERVICE STREQUAL "managed")
    return()
  endif()
  # The program that runs each test program: TEST_LAUNCHER where CMake has
  # it, before that the emulator (which GoogleTest's discovery honours too).
  set(launcher_property CROSSCOMPILING_EMULATOR)
  if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.29)
    set(launcher_property TEST_LAUNCHER)
  endif()
  # Under Wine, the checked run runs the emulator, which runs the program.
  set(launcher "${CMAKE_COMMAND};-P;${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tests/managed/run_checked.cmake;--")
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    list(APPEND launcher ${CMAKE_CROSSCOMPILING_EMULATOR})
  endif()
  set_property(TARGET ${ARGN} PROPERTY ${launcher_property} "${launcher}")
endfunction()

# dunvarre_add_gtest(<target> SOURCES <file>... [LIBRARIES <library>...]
#                    [PREFIX <test name prefix>] [PROPERTIES <property> <value>...])
# A GoogleTest program linked with gtest_main and the project's warnings, run
# checked in a managed build, and each of its tests a CTest test of its own
# (PREFIX before its name), with a time limit of 60 seconds unless PROPERTIES
# sets another.
function(dunvarre_add_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX" "SOURCES;LIBRARIES;PROPERTIES")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_SOURCES)
    message(FATAL_ERROR "dunvarre_add_gtest(${target}): SOURCES required; unknown: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  add_executable(${target} ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE ${arg_LIBRARIES} GTest::gtest_main)
  target_link_libraries(${target} PRIVATE dunvarre-warnings)
  dunvarre_runs_checked(${target})
  set(prefix "")
  if(arg_PREFIX)
    set(prefix TEST_PREFIX "${arg_PREFIX}")
  endif()
  gtest_discover_tests(${target} ${prefix} DISCOVERY_TIMEOUT 30
                       PROPERTIES TIMEOUT 60 ${arg_PROPERTIES})
endfunction()
