# TEE client library of the installer: the board's (pkg-config module teec) or our own.
#
# A build whose library is the project's simulated layer (KSV_TEEC=own, or a "teec" packaged
# from it, as scripts/make-board-sysroot does) is a test build: on a board its secure-boot
# check never reaches the secure world. KSV_TEST_BUILD says which one this is.
set(KSV_TEEC "own" CACHE STRING "TEE client library: own (simulated TEE) or system (pkg-config teec)")
set_property(CACHE KSV_TEEC PROPERTY STRINGS own system)
if(KSV_TEEC STREQUAL "system")
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(TEEC IMPORTED_TARGET teec)
  if(NOT TEEC_FOUND)
    message(FATAL_ERROR "KSV_TEEC=system: pkg-config finds no TEE client library teec. A board "
                        "build takes the board's OP-TEE client library from its root file "
                        "system: KSV_SYSROOT=/path/to/board-root cmake --preset aarch64")
  endif()
  if(KSV_STATIC)
    # -lteec with what the archive needs (Libs.private): -static picks libteec.a.
    target_include_directories(tee_client PUBLIC ${TEEC_STATIC_INCLUDE_DIRS})
    target_compile_options(tee_client PUBLIC ${TEEC_STATIC_CFLAGS_OTHER})
    target_link_libraries(tee_client PUBLIC ${TEEC_STATIC_LDFLAGS})
    set(teec_link ${TEEC_STATIC_LDFLAGS})
  else()
    target_link_libraries(tee_client PUBLIC PkgConfig::TEEC)
    set(teec_link ${TEEC_LDFLAGS})
  endif()
  # The simulated layer defines ksv_teec_simulated; a board's library does not. Checked on
  # every configure: the sysroot may have changed.
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_LIBRARIES ${teec_link})
  set(CMAKE_REQUIRED_QUIET ON)
  unset(KSV_TEEC_IS_SIMULATED CACHE)
  check_cxx_source_compiles([[
extern "C" const char ksv_teec_simulated[];
int main() { return ksv_teec_simulated[0]; }
]] KSV_TEEC_IS_SIMULATED)
  unset(CMAKE_REQUIRED_LIBRARIES)
  unset(CMAKE_REQUIRED_QUIET)
  set(KSV_TEST_BUILD ${KSV_TEEC_IS_SIMULATED})
elseif(KSV_TEEC STREQUAL "own")
  add_subdirectory(teec)
  target_link_libraries(tee_client PUBLIC teec_sim)
  set(KSV_TEST_BUILD ON)
else()
  message(FATAL_ERROR "KSV_TEEC must be own or system, not '${KSV_TEEC}'")
endif()

if(KSV_TEST_BUILD)
  set(KSV_TEST_BUILD ON)
  message(STATUS "fwinst: TEST BUILD, its TEE client is the project's simulated layer: not for a "
                 "board (cmake --install refuses it)")
else()
  set(KSV_TEST_BUILD OFF)
  message(STATUS "fwinst: board build, TEE client library teec ${TEEC_VERSION}")
endif()
