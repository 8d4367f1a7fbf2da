# The library used as an outside project uses it (included from
# tests/CMakeLists.txt): package.install installs this build into a fresh
# prefix inside the build tree; package.consumer then configures, builds and
# runs tests/consumer against it; package.subdirectory builds tests/consumer
# with these sources added as a subdirectory.
# A Windows build (MinGW, run under Wine) adds hosts built by other
# compilers against the installed prefix (package.msvc-host,
# package.ordinal-host; their sources are in tests/windows).
if(DUNVARRE_SERVICE STREQUAL "native" AND NOT MSVC AND (WIN32 OR NOT CMAKE_CROSSCOMPILING))
  set(package_test_dir "${CMAKE_CURRENT_BINARY_DIR}/package")
  set(prefix "${package_test_dir}/prefix")
  set(lib "${CMAKE_INSTALL_LIBDIR}")
  set(bin "${CMAKE_INSTALL_BINDIR}")
  set(expected
    "${CMAKE_INSTALL_INCLUDEDIR}/dunvarre.h"
    "${lib}/cmake/Dunvarre/DunvarreConfig.cmake" "${lib}/cmake/Dunvarre/DunvarreConfigVersion.cmake"
    "${lib}/cmake/Dunvarre/DunvarreTargets.cmake")
  if(WIN32)
    list(APPEND expected
      "${bin}/Dunvarre.dll" "${bin}/Dunvarre.dll.debug" "${bin}/OskelinNative.dll"
      "${bin}/OskelinNative.dll.debug" "${lib}/Dunvarre.lib" "${lib}/Dunvarre.def"
      "${lib}/libDunvarre.dll.a")
  else()
    list(APPEND expected
      "${lib}/libDunvarre.so" "${lib}/libDunvarre.so.1" "${lib}/libOskelinNative.so.1"
      "${lib}/pkgconfig/dunvarre.pc")
  endif()
  set(run "")
  if(DUNVARRE_BUILD_DEMO)
    set(demo "${bin}/dunvarre-demo${CMAKE_EXECUTABLE_SUFFIX}")
    list(APPEND expected "${demo}")
    set(run "${demo};--seconds;0.3")
  endif()
  add_test(NAME package.install
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DCONFIG=$<CONFIG>
                   -DPREFIX=${prefix} -DLIBDIR=${lib} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                   "-DEXPECTED=${expected}" -DABSENT=${CMAKE_INSTALL_INCLUDEDIR}/vantel "-DRUN=${run}"
                   "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
                   -P ${CMAKE_CURRENT_LIST_DIR}/install_fresh.cmake)
  set_tests_properties(package.install PROPERTIES FIXTURES_SETUP dunvarre-package LABELS package)

  # package.<name>: tests/consumer, configured with <options>, built with
  # this build's compilers (and toolchain file, and emulator), and its tests run.
  set(build_options -DCMAKE_BUILD_TYPE=$<CONFIG> -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
                    -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER})
  if(CMAKE_TOOLCHAIN_FILE)
    list(APPEND build_options -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE})
  endif()
  # The emulator's command as one argument of a list (of options here, of a
  # test's command below).
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "$<SEMICOLON>" emulator)
  if(emulator)
    list(APPEND build_options "-DCMAKE_CROSSCOMPILING_EMULATOR=${emulator}")
  endif()
  function(add_consumer_test name)
    add_test(NAME package.${name}
             COMMAND ${CMAKE_CTEST_COMMAND}
                     --build-and-test ${CMAKE_CURRENT_LIST_DIR} ${package_test_dir}/${name}
                     --build-generator ${CMAKE_GENERATOR}
                     --build-options ${build_options} ${ARGN}
                     --test-command ${CMAKE_CTEST_COMMAND} --output-on-failure --no-tests=error)
    set_tests_properties(package.${name} PROPERTIES TIMEOUT 240 LABELS package)
  endfunction()
  add_consumer_test(consumer -DCMAKE_PREFIX_PATH=${prefix})
  add_consumer_test(subdirectory -DDUNVARRE_SOURCE_DIR=${PROJECT_SOURCE_DIR})
  set_tests_properties(package.consumer PROPERTIES
    FIXTURES_REQUIRED dunvarre-package
    ENVIRONMENT "PKG_CONFIG_PATH=${prefix}/${lib}/pkgconfig")

  if(WIN32)
    # Hosts of the Windows suite's directory, built against the installed prefix.
    set(windows_hosts "${PROJECT_SOURCE_DIR}/tests/windows")
    find_program(DUNVARRE_CLANG NAMES clang clang-16 clang-15 clang-14 REQUIRED)
    find_program(DUNVARRE_LLD_LINK NAMES lld-link lld-link-16 lld-link-15 lld-link-14 REQUIRED)
    execute_process(COMMAND ${CMAKE_C_COMPILER} -print-libgcc-file-name
                    OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    cmake_path(GET libgcc PARENT_PATH libgcc_dir)
    list(GET CMAKE_FIND_ROOT_PATH 0 sysroot)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
      set(foreign_arch x86_64)
    else()
      set(foreign_arch i686)
    endif()
    set(foreign_host ${CMAKE_COMMAND} -DPREFIX=${prefix} -DCLANG=${DUNVARRE_CLANG} -DARCH=${foreign_arch}
                     "-DEMULATOR=${emulator}")
    add_test(NAME package.msvc-host
             COMMAND ${foreign_host} -DKIND=msvc -DSOURCE=${windows_hosts}/msvc_host.c
                     -DWORK_DIR=${package_test_dir}/msvc-host -DLLD_LINK=${DUNVARRE_LLD_LINK}
                     -DDLLTOOL=${DUNVARRE_LLVM_DLLTOOL} -DKERNEL32_DEF=${windows_hosts}/kernel32.def
                     -DWINSOCK_SOURCE=${windows_hosts}/msvc_winsock.c -DWINSOCK_DEF=${windows_hosts}/ws2_32.def
                     -P ${windows_hosts}/foreign_host.cmake)
    add_test(NAME package.ordinal-host
             COMMAND ${foreign_host} -DKIND=mingw-clang -DSOURCE=${windows_hosts}/ordinal_host.c
                     -DWORK_DIR=${package_test_dir}/ordinal-host -DSYSROOT=${sysroot}
                     -DLIBGCC_DIR=${libgcc_dir} -P ${windows_hosts}/foreign_host.cmake)
    set_tests_properties(package.msvc-host package.ordinal-host PROPERTIES
      FIXTURES_REQUIRED dunvarre-package TIMEOUT 120 LABELS package)
  endif()
endif()

# package.runtime-component: the Runtime install component alone, what a
# user deploys: the library, and for the managed service its bridge, and
# nothing else: no stand-in service, no test control, no demo, no
# development files.
if(NOT MSVC AND (WIN32 OR NOT CMAKE_CROSSCOMPILING))
  if(WIN32)
    set(runtime_files "${CMAKE_INSTALL_BINDIR}/Dunvarre.dll")
    set(runtime_dir "${CMAKE_INSTALL_BINDIR}")
  else()
    set(runtime_files "${CMAKE_INSTALL_LIBDIR}/libDunvarre.so.${PROJECT_VERSION_MAJOR}"
                      "${CMAKE_INSTALL_LIBDIR}/libDunvarre.so.${PROJECT_VERSION}")
    set(runtime_dir "${CMAKE_INSTALL_LIBDIR}")
  endif()
  if(DUNVARRE_SERVICE STREQUAL "managed")
    list(APPEND runtime_files "${runtime_dir}/Dunvarre.Bridge.dll")
  endif()
  add_test(NAME package.runtime-component
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DCONFIG=$<CONFIG>
                   -DPREFIX=${CMAKE_CURRENT_BINARY_DIR}/package/runtime-component
                   -DLIBDIR=${CMAKE_INSTALL_LIBDIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                   -DCOMPONENT=Runtime -DEXACT=ON "-DEXPECTED=${runtime_files}"
                   "-DABSENT=${runtime_dir}/Oskelin.dll;${runtime_dir}/OskelinControl.dll"
                   -P ${CMAKE_CURRENT_LIST_DIR}/install_fresh.cmake)
  set_tests_properties(package.runtime-component PROPERTIES LABELS package)
endif()
