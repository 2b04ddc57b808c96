# A board build, here against a stand-in for a board's TEE client library (not the simulated
# layer), is no test build: configure calls it a board build and cmake --install installs it.
file(REMOVE_RECURSE "${OUT}")
set(root "${OUT}/root")
file(MAKE_DIRECTORY "${root}/usr/include" "${root}/usr/lib/pkgconfig")
file(COPY "${SRC}/teec/include/tee_client_api.h" DESTINATION "${root}/usr/include")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}${err}")
  endif()
  set(output "${out}${err}" PARENT_SCOPE)
endfunction()

run("${CC}" -c -O2 -Wall -Wextra -I "${root}/usr/include" "${SRC}/tests/teec_board_stub.c"
    -o "${OUT}/teec_board_stub.o")
run("${AR}" rcs "${root}/usr/lib/libteec.a" "${OUT}/teec_board_stub.o")
file(WRITE "${root}/usr/lib/pkgconfig/teec.pc" "prefix=${root}/usr
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: teec
Description: stand-in for a board's TEE client library
Version: 3.0
Libs: -L\${libdir} -lteec
Cflags: -I\${includedir}
")

# The stand-in first; the host's own packages (for the host tools) stay where they are.
run("${CMAKE_COMMAND}" -E env "PKG_CONFIG_PATH=${root}/usr/lib/pkgconfig"
    "${CMAKE_COMMAND}" -S "${SRC}" -B "${OUT}/build" -DKSV_TEEC=system -DBUILD_TESTING=OFF
    -DCMAKE_BUILD_TYPE=MinSizeRel)
string(FIND "${output}" "fwinst: board build" at)
if(at EQUAL -1)
  message(FATAL_ERROR "configure does not call it a board build:\n${output}")
endif()
run("${CMAKE_COMMAND}" --build "${OUT}/build" --target fwinst -j 8)
run("${CMAKE_COMMAND}" --install "${OUT}/build" --prefix "${OUT}/staging/usr" --strip)
if(NOT EXISTS "${OUT}/staging/usr/sbin/fwinst")
  message(FATAL_ERROR "the board build was not installed:\n${output}")
endif()
file(STRINGS "${OUT}/staging/usr/sbin/fwinst" found REGEX "KSV-SIMULATED-TEE-CLIENT" LIMIT_COUNT 1)
if(found)
  message(FATAL_ERROR "the board build holds the simulated layer")
endif()
file(REMOVE_RECURSE "${OUT}")
