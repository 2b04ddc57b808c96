# Board builds for 64-bit ARM (aarch64) with Debian's g++-aarch64-linux-gnu.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KSV_TARGET_TRIPLE aarch64-linux-gnu)
set(KSV_QEMU_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/board_toolchain.cmake)
