# Shared part of the Debian cross toolchain files: the including file sets TROVIK_CROSS_TRIPLE
# (the GNU triple of Debian's cross compiler) and TROVIK_CROSS_QEMU (the qemu-user program).
#
# The C library and libstdc++ of the target come with the cross compiler, in /usr/<triple>. Other
# target libraries (yyjson) are unpacked from Debian's .deb files into a folder of their own, named
# by TROVIK_CROSS_PREFIX (cache variable or environment variable): the folder that dpkg -x filled,
# holding usr/include and usr/lib/<multiarch>. Nothing is installed into the build machine's system.
#
# Executables built for the target run under qemu-user with the toolchain's sysroot, so CTest and
# gtest_discover_tests run the tests without binfmt registration.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${TROVIK_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TROVIK_CROSS_TRIPLE}-g++)
set(TROVIK_CROSS_SYSROOT /usr/${TROVIK_CROSS_TRIPLE})

if(NOT TROVIK_CROSS_PREFIX AND DEFINED ENV{TROVIK_CROSS_PREFIX})
  set(TROVIK_CROSS_PREFIX "$ENV{TROVIK_CROSS_PREFIX}")
endif()
set(TROVIK_CROSS_PREFIX "${TROVIK_CROSS_PREFIX}" CACHE PATH
    "Folder into which the target's library packages were unpacked (dpkg -x)")
# try_compile projects read this file again; hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TROVIK_CROSS_PREFIX)

list(APPEND CMAKE_FIND_ROOT_PATH ${TROVIK_CROSS_PREFIX} ${TROVIK_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The target's libraries in the prefix (libyyjson.so.0, needed by the plug-in) are where the linker
# looks for the dependencies of shared libraries, for the project's links and a host's alike.
if(TROVIK_CROSS_PREFIX)
  set(TROVIK_CROSS_LIBDIR ${TROVIK_CROSS_PREFIX}/usr/lib/${TROVIK_CROSS_TRIPLE})
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${TROVIK_CROSS_LIBDIR}")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${TROVIK_CROSS_LIBDIR}")
endif()

find_program(TROVIK_CROSS_QEMU_PROGRAM ${TROVIK_CROSS_QEMU})
if(TROVIK_CROSS_QEMU_PROGRAM)
  # Libraries of the prefix are found through the build's run paths; the sysroot holds the loader.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TROVIK_CROSS_QEMU_PROGRAM} -L ${TROVIK_CROSS_SYSROOT})
endif()
