# Installs the built tree into a fresh temporary prefix, then builds and runs the C host in host/
# against it twice: through the CMake package config (find_package and the imported target) and
# through the pkg-config file (the compiler run by hand with its flags, as a Makefile host does).
#
# -D variables: BUILD_DIR (the configured and built tree), WORK (a scratch folder, emptied first),
# HOST_SRC (tests/install/host), PACKAGE (the package and pkg-config name), LIBDIR and INCLUDEDIR
# (the install folders below the prefix), C_COMPILER, GENERATOR, PKG_CONFIG, and optionally
# TOOLCHAIN_FILE, CROSS_PREFIX, CROSS_LIBDIR (the target's other libraries) and EMULATOR (the
# emulator command, its words joined with |) for a cross build.
foreach(v BUILD_DIR WORK HOST_SRC PACKAGE LIBDIR INCLUDEDIR C_COMPILER GENERATOR PKG_CONFIG)
  if(NOT DEFINED ${v} OR "${${v}}" STREQUAL "")
    message(FATAL_ERROR "run-install-test.cmake needs -D${v}=...")
  endif()
endforeach()

function(step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(step_out "${out}" PARENT_SCOPE)
endfunction()

string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

step("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(so lib${PACKAGE}.so)
foreach(f ${LIBDIR}/${so} ${INCLUDEDIR}/zorel.h ${INCLUDEDIR}/ambrelix-io.h
          ${LIBDIR}/cmake/${PACKAGE}/${PACKAGE}-config.cmake
          ${LIBDIR}/cmake/${PACKAGE}/${PACKAGE}-config-version.cmake ${LIBDIR}/pkgconfig/${PACKAGE}.pc)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "the install put no ${f} into the prefix")
  endif()
endforeach()
# The static library that the tests link stays in the build tree.
file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
foreach(f ${installed})
  if(f MATCHES "\\.a$")
    message(FATAL_ERROR "the install put ${f} into the prefix")
  endif()
endforeach()

# How a host runs: natively, or under qemu-user, which hands the loader's search path to the target
# only (the installed plug-in carries no run path; under qemu the target's yyjson is in the prefix).
if(EMULATOR)
  set(run_host ${EMULATOR} -E LD_LIBRARY_PATH=${prefix}/${LIBDIR}:${CROSS_LIBDIR})
  set(link_extra -Wl,-rpath-link,${CROSS_LIBDIR})
else()
  set(run_host ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR})
  set(link_extra)
endif()

# ---- the CMake package ----
set(cross_args)
if(TOOLCHAIN_FILE)
  list(APPEND cross_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE} -DTROVIK_CROSS_PREFIX=${CROSS_PREFIX}
       "-DCMAKE_FIND_ROOT_PATH=${prefix}")
endif()
step("configuring the CMake host" ${CMAKE_COMMAND} -S ${HOST_SRC} -B ${WORK}/cmake-host -G ${GENERATOR}
     -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release ${cross_args})
step("building the CMake host" ${CMAKE_COMMAND} --build ${WORK}/cmake-host)
file(READ ${WORK}/cmake-host/CMakeCache.txt cache)
string(REGEX MATCH "${PACKAGE}_DIR:PATH=[^\n]*" found_dir "${cache}")
if(NOT found_dir STREQUAL "${PACKAGE}_DIR:PATH=${prefix}/${LIBDIR}/cmake/${PACKAGE}")
  message(FATAL_ERROR "find_package took the package from elsewhere: ${found_dir}")
endif()
step("running the CMake host" ${run_host} ${WORK}/cmake-host/host)
message(STATUS "CMake package host: ${step_out}")

# ---- pkg-config ----
# Only the prefix's .pc files are seen, so the flags come from the installed file alone.
set(pc_env ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${prefix}/${LIBDIR}/pkgconfig PKG_CONFIG_PATH=
    PKG_CONFIG_SYSROOT_DIR=)
step("pkg-config --cflags --libs" ${pc_env} ${PKG_CONFIG} --cflags --libs ${PACKAGE})
string(STRIP "${step_out}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
step("pkg-config --variable=includedir" ${pc_env} ${PKG_CONFIG} --variable=includedir ${PACKAGE})
string(STRIP "${step_out}" pc_include)
file(REAL_PATH "${pc_include}" pc_include)
file(REAL_PATH "${prefix}/${INCLUDEDIR}" want_include)
if(NOT pc_include STREQUAL want_include)
  message(FATAL_ERROR "the .pc file names ${pc_include} as include folder, not ${want_include}")
endif()
step("building the pkg-config host" ${C_COMPILER} -std=c99 -Wall -Wextra -Werror -pedantic
     ${HOST_SRC}/host.c ${flags} ${link_extra} -o ${WORK}/pc-host)
step("running the pkg-config host" ${run_host} ${WORK}/pc-host)
message(STATUS "pkg-config host: ${step_out}")
