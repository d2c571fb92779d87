# 32-bit ARM (armhf, ARMv7 with hardware floating point, as Android's armeabi-v7a: long and size_t
# are 32 bits wide) with Debian's g++-arm-linux-gnueabihf; tests run under qemu-arm-static.
# See debian-cross.cmake for TROVIK_CROSS_PREFIX.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TROVIK_CROSS_TRIPLE arm-linux-gnueabihf)
set(TROVIK_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
