# Shared part of the board toolchain files: Debian's cross compilers for KSV_TARGET_TRIPLE.
#
# KSV_SYSROOT (cache variable or environment variable) names a root file system of the board's
# architecture, for example one with a real OP-TEE client library for -DKSV_TEEC=system. Without
# it, the cross compiler's own Debian root (/usr/<triple>) and multiarch directories are used.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${KSV_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KSV_TARGET_TRIPLE}-g++)

if(NOT DEFINED KSV_SYSROOT AND DEFINED ENV{KSV_SYSROOT})
  set(KSV_SYSROOT "$ENV{KSV_SYSROOT}")
endif()
# try_compile projects read this file again; hand them the same root.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KSV_SYSROOT)

if(KSV_SYSROOT)
  set(CMAKE_SYSROOT "${KSV_SYSROOT}")
  set(CMAKE_FIND_ROOT_PATH "${KSV_SYSROOT}")
  set(KSV_TARGET_ROOT "${KSV_SYSROOT}")
  # .pc files of the board root only, with their paths moved under it.
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${KSV_SYSROOT}")
  set(ENV{PKG_CONFIG_LIBDIR}
      "${KSV_SYSROOT}/usr/lib/${KSV_TARGET_TRIPLE}/pkgconfig:${KSV_SYSROOT}/usr/lib/pkgconfig:${KSV_SYSROOT}/usr/share/pkgconfig")
else()
  set(CMAKE_FIND_ROOT_PATH "/usr/${KSV_TARGET_TRIPLE}")
  set(KSV_TARGET_ROOT "/usr/${KSV_TARGET_TRIPLE}")
  # Multiarch .pc files of the target architecture (libfoo-dev:<arch>), never the host's.
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
  set(ENV{PKG_CONFIG_LIBDIR}
      "/usr/lib/${KSV_TARGET_TRIPLE}/pkgconfig:/usr/${KSV_TARGET_TRIPLE}/lib/pkgconfig:/usr/share/pkgconfig")
endif()
unset(ENV{PKG_CONFIG_PATH})

# Build tools come from the host; libraries, headers and packages from the target root.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Target programs (unit tests, test discovery) run through qemu-user, called explicitly so that
# nothing depends on binfmt_misc. -L gives dynamically linked programs the target's loader and
# libraries.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(KSV_QEMU_USER NAMES qemu-${KSV_QEMU_ARCH}-static qemu-${KSV_QEMU_ARCH}
               PATHS /usr/bin NO_CMAKE_FIND_ROOT_PATH)
  if(KSV_QEMU_USER)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${KSV_QEMU_USER};-L;${KSV_TARGET_ROOT}")
  endif()
endif()
