# The installed package: CMake package files exporting Dunvarre::Dunvarre,
# and dunvarre.pc for pkg-config. Both are relocatable: every path in them
# is relative to where they lie, so the prefix can be moved.
include_guard(GLOBAL)
include(CMakePackageConfigHelpers)

set(DUNVARRE_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/Dunvarre")
set(package_dir "${PROJECT_BINARY_DIR}/package")

# The export set holds the library and the native service library it links
# privately: consumers never see the service in their link interface, but
# CMake hands its location to their linker (-rpath-link) to resolve the
# library's own dependency.
install(EXPORT DunvarreTargets
  NAMESPACE Dunvarre::
  DESTINATION "${DUNVARRE_INSTALL_CMAKEDIR}"
  COMPONENT Development)

configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/DunvarreConfig.cmake.in"
  "${package_dir}/DunvarreConfig.cmake"
  INSTALL_DESTINATION "${DUNVARRE_INSTALL_CMAKEDIR}")
write_basic_package_version_file("${package_dir}/DunvarreConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${package_dir}/DunvarreConfig.cmake" "${package_dir}/DunvarreConfigVersion.cmake"
  DESTINATION "${DUNVARRE_INSTALL_CMAKEDIR}" COMPONENT Development)

# dunvarre.pc finds the prefix from its own place (${pcfiledir}); only
# directories configured as absolute paths stay absolute.
set(pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(IS_ABSOLUTE "${pc_dir}")
  set(pc_prefix "${CMAKE_INSTALL_PREFIX}")
else()
  cmake_path(RELATIVE_PATH CMAKE_INSTALL_PREFIX BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}/${pc_dir}"
             OUTPUT_VARIABLE up)
  set(pc_prefix "\${pcfiledir}/${up}")
endif()
foreach(dir IN ITEMS LIBDIR INCLUDEDIR)
  string(TOLOWER "${dir}" name)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(pc_${name} "${CMAKE_INSTALL_${dir}}")
  else()
    set(pc_${name} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file("${CMAKE_CURRENT_LIST_DIR}/dunvarre.pc.in" "${package_dir}/dunvarre.pc" @ONLY)
install(FILES "${package_dir}/dunvarre.pc" DESTINATION "${pc_dir}" COMPONENT Development)
