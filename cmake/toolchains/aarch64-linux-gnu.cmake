# 64-bit ARM (arm64, as Android's arm64-v8a) with Debian's g++-aarch64-linux-gnu; tests run under
# qemu-aarch64-static. See debian-cross.cmake for TROVIK_CROSS_PREFIX.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TROVIK_CROSS_TRIPLE aarch64-linux-gnu)
set(TROVIK_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
