# cmake --install: the plug-in's shared library, the two public headers, a CMake package config
# (find_package(ambrelix-ostrivane-onedrive-graph-client) gives the imported target
# ambrelix::onedrive-graph-client) and a pkg-config file of the same name. Both are relocatable:
# they find the prefix from their own place, so an installed tree may be moved or packaged.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TROVIK_PACKAGE ambrelix-ostrivane-onedrive-graph-client)
set(TROVIK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${TROVIK_PACKAGE})

set_target_properties(trovik_shared PROPERTIES EXPORT_NAME onedrive-graph-client)
install(TARGETS trovik_shared EXPORT trovik-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/zorel.h ${PROJECT_SOURCE_DIR}/include/ambrelix-io.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT trovik-targets NAMESPACE ambrelix:: FILE ${TROVIK_PACKAGE}-targets.cmake
  DESTINATION ${TROVIK_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/package-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/${TROVIK_PACKAGE}-config.cmake
  INSTALL_DESTINATION ${TROVIK_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${TROVIK_PACKAGE}-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${TROVIK_PACKAGE}-config.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/${TROVIK_PACKAGE}-config-version.cmake
  DESTINATION ${TROVIK_CMAKE_DIR})

# pkg-config: the prefix is reached from the .pc file's own folder (${pcfiledir}).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(TROVIK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(TROVIK_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(TROVIK_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH _trovik_up /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
  string(REGEX REPLACE "/$" "" _trovik_up "${_trovik_up}")
  set(TROVIK_PC_PREFIX "\${pcfiledir}/${_trovik_up}")
  set(TROVIK_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(TROVIK_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# With the packaged yyjson the .so names libyyjson itself; the bundled build needs nothing more.
configure_file(${CMAKE_CURRENT_LIST_DIR}/package.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${TROVIK_PACKAGE}.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${TROVIK_PACKAGE}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
