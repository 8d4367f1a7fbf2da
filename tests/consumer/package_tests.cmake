# The library used as an outside project uses it (included from
# tests/CMakeLists.txt): package.install installs this build into a fresh
# prefix inside the build tree; package.consumer then configures, builds and
# runs tests/consumer against it; package.subdirectory builds tests/consumer
# with these sources added as a subdirectory.
if(DUNVARRE_SERVICE STREQUAL "native" AND NOT WIN32 AND NOT CMAKE_CROSSCOMPILING)
  set(package_test_dir "${CMAKE_CURRENT_BINARY_DIR}/package")
  set(prefix "${package_test_dir}/prefix")
  set(lib "${CMAKE_INSTALL_LIBDIR}")
  set(expected
    "${lib}/libDunvarre.so" "${lib}/libDunvarre.so.1" "${lib}/libOskelinNative.so.1"
    "${CMAKE_INSTALL_INCLUDEDIR}/dunvarre.h" "${lib}/pkgconfig/dunvarre.pc"
    "${lib}/cmake/Dunvarre/DunvarreConfig.cmake" "${lib}/cmake/Dunvarre/DunvarreConfigVersion.cmake"
    "${lib}/cmake/Dunvarre/DunvarreTargets.cmake")
  set(run "")
  if(DUNVARRE_BUILD_DEMO)
    list(APPEND expected "${CMAKE_INSTALL_BINDIR}/dunvarre-demo")
    set(run "${CMAKE_INSTALL_BINDIR}/dunvarre-demo;--seconds;0.3")
  endif()
  add_test(NAME package.install
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DCONFIG=$<CONFIG>
                   -DPREFIX=${prefix} -DLIBDIR=${lib} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                   "-DEXPECTED=${expected}" -DABSENT=${CMAKE_INSTALL_INCLUDEDIR}/vantel "-DRUN=${run}"
                   -P ${CMAKE_CURRENT_LIST_DIR}/install_fresh.cmake)
  # package.<name>: tests/consumer, configured with <options>, built with
  # this build's compilers, and its tests run.
  function(add_consumer_test name)
    add_test(NAME package.${name}
             COMMAND ${CMAKE_CTEST_COMMAND}
                     --build-and-test ${CMAKE_CURRENT_LIST_DIR} ${package_test_dir}/${name}
                     --build-generator ${CMAKE_GENERATOR}
                     --build-options -DCMAKE_BUILD_TYPE=$<CONFIG> -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
                                     -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER} ${ARGN}
                     --test-command ${CMAKE_CTEST_COMMAND} --output-on-failure --no-tests=error)
    set_tests_properties(package.${name} PROPERTIES TIMEOUT 240)
  endfunction()
  add_consumer_test(consumer -DCMAKE_PREFIX_PATH=${prefix})
  add_consumer_test(subdirectory -DDUNVARRE_SOURCE_DIR=${PROJECT_SOURCE_DIR})

  set_tests_properties(package.install PROPERTIES FIXTURES_SETUP dunvarre-package)
  set_tests_properties(package.consumer PROPERTIES
    FIXTURES_REQUIRED dunvarre-package
    ENVIRONMENT "PKG_CONFIG_PATH=${prefix}/${lib}/pkgconfig")
endif()
