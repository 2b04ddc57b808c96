# Board builds for 32-bit ARM hard-float (armhf) with Debian's g++-arm-linux-gnueabihf.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KSV_TARGET_TRIPLE arm-linux-gnueabihf)
set(KSV_QEMU_ARCH arm)
include(${CMAKE_CURRENT_LIST_DIR}/board_toolchain.cmake)
