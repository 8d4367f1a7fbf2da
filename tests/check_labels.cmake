# Fails when a test of a build carries no label: every test belongs to a
# group that ctest -L runs (docs/testing.md, "Labels").
#   cmake -DBUILD_DIR=<configured build directory> -P check_labels.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/build_facts.cmake)
dunvarre_read_tests("${BUILD_DIR}" tests)

list(LENGTH tests count)
if(count EQUAL 0)
  message(FATAL_ERROR "${BUILD_DIR}: no tests")
endif()
set(unlabelled "")
foreach(name IN LISTS tests)
  if(NOT tests_labels_${name})
    list(APPEND unlabelled "${name}")
  endif()
endforeach()
if(unlabelled)
  list(JOIN unlabelled "\n  " unlabelled)
  message(FATAL_ERROR "${BUILD_DIR}: tests without a label:\n  ${unlabelled}")
endif()
message(STATUS "${BUILD_DIR}: all ${count} tests carry a label")
