# What `cmake --install` lays down.
#
# A C install (any prefix): the headers, libnexel.so with its versioned
# SONAME and links, the CMake package (find_package(nexel CONFIG) gives
# nexel::nexel) and the pkg-config file nexel.pc.
#
# A Python wheel (scikit-build-core): the package directory nexel/ with the
# extension module, libnexel.so for C callers (nexel.library_path()), the
# headers, and the oneTBB the build linked, found beside both libraries
# through their RUNPATH, so the installed package needs no system oneTBB.
set(nexel_public_headers
  ${PROJECT_SOURCE_DIR}/include/nexel.h
  ${PROJECT_SOURCE_DIR}/include/lattix.h
  ${PROJECT_BINARY_DIR}/include/nexel_version.h)

if(SKBUILD)
  # One file under its SONAME: wheels hold no symbolic links, and a plain
  # `.so` in the package folder would be listed as a module by help(nexel).
  install(FILES $<TARGET_FILE:nexel> DESTINATION nexel RENAME libnexel.so.${NEXEL_ABI_VERSION})
  install(FILES ${nexel_public_headers} DESTINATION nexel/include)

  # The system's oneTBB names its library under another configuration than
  # the wheel's (Debian: NONE), so every configuration it declares is tried.
  get_target_property(nexel_tbb_location TBB::tbb IMPORTED_LOCATION)
  get_target_property(nexel_tbb_configs TBB::tbb IMPORTED_CONFIGURATIONS)
  foreach(nexel_tbb_config RELEASE ${nexel_tbb_configs})
    if(NOT nexel_tbb_location)
      get_target_property(nexel_tbb_location TBB::tbb IMPORTED_LOCATION_${nexel_tbb_config})
    endif()
  endforeach()
  file(REAL_PATH ${nexel_tbb_location} nexel_tbb_file)
  get_filename_component(nexel_tbb_name ${nexel_tbb_file} NAME)
  string(REGEX MATCH "^libtbb\\.so\\.[0-9]+" nexel_tbb_soname ${nexel_tbb_name})
  if(NOT nexel_tbb_soname)
    message(FATAL_ERROR "cannot tell the SONAME of oneTBB from ${nexel_tbb_file}")
  endif()
  install(FILES ${nexel_tbb_file} DESTINATION nexel RENAME ${nexel_tbb_soname})
  set(nexel_wheel_libraries nexel)
  if(TARGET nexel_module)
    list(APPEND nexel_wheel_libraries nexel_module)
  endif()
  # Built with their final RUNPATH: libnexel.so is installed as a plain file,
  # which install() copies without rewriting.
  set_target_properties(${nexel_wheel_libraries} PROPERTIES
    INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
  return()
endif()

include(CMakePackageConfigHelpers)
set(nexel_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/nexel)

# A oneTBB outside the system's directories stays found from the install.
set_target_properties(nexel PROPERTIES INSTALL_RPATH_USE_LINK_PATH ON)
install(TARGETS nexel EXPORT nexelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${nexel_public_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT nexelTargets NAMESPACE nexel:: DESTINATION ${nexel_cmake_dir})
configure_package_config_file(cmake/nexelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/nexelConfig.cmake
  INSTALL_DESTINATION ${nexel_cmake_dir})
# Releases of one SONAME stay compatible: a newer one serves a caller that
# asked for an older one.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/nexelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/nexelConfig.cmake ${PROJECT_BINARY_DIR}/nexelConfigVersion.cmake
  DESTINATION ${nexel_cmake_dir})
# Alias so that a project that adds nexel as a subdirectory names it alike.
add_library(nexel::nexel ALIAS nexel)

# The pkg-config file names its directories relative to where it lies, so
# that `cmake --install --prefix P` may choose the prefix after configuring.
set(nexel_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH nexel_pc_up /prefix/${nexel_pc_dir} /prefix)
string(REGEX REPLACE "/$" "" nexel_pc_up "${nexel_pc_up}")
set(nexel_pc_prefix "\${pcfiledir}/${nexel_pc_up}")
set(nexel_pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
set(nexel_pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
configure_file(cmake/nexel.pc.in ${PROJECT_BINARY_DIR}/nexel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/nexel.pc DESTINATION ${nexel_pc_dir})
