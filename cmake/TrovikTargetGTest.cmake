# GoogleTest for a cross build: Debian ships googletest as sources in /usr/src/googletest, and no
# library for the target, so a cross build compiles them with the cross compiler in its own tree.
# The targets GTest::gtest, GTest::gtest_main and GTest::gmock then exist, and a small config file
# lets the test directory's find_package(GTest) find these instead of searching the target's root.
set(TROVIK_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources built for a cross build's tests")
if(NOT EXISTS ${TROVIK_GTEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${TROVIK_GTEST_SOURCE} (Debian package googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
add_subdirectory(${TROVIK_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set(_trovik_gtest_cfg ${CMAKE_BINARY_DIR}/googletest-config)
file(WRITE ${_trovik_gtest_cfg}/GTestConfig.cmake
  "# GoogleTest built from source in this tree (see cmake/TrovikTargetGTest.cmake).\n"
  "set(GTest_FOUND TRUE)\n")
set(GTest_DIR ${_trovik_gtest_cfg} CACHE PATH "GoogleTest built in this tree" FORCE)
