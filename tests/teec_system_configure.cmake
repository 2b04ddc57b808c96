# A build with -DKSV_TEEC=system on a machine without the teec module must stop at configure
# time instead of falling back to the simulated TEE.
execute_process(COMMAND pkg-config --exists teec RESULT_VARIABLE missing)
if(missing EQUAL 0)
  message(STATUS "teec is installed here: nothing to show")
  return()
endif()
file(REMOVE_RECURSE "${BIN}")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SRC}" -B "${BIN}" -DKSV_TEEC=system
                        -DBUILD_TESTING=OFF
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE "${BIN}")
if(rc EQUAL 0)
  message(FATAL_ERROR "configured with KSV_TEEC=system although teec is missing:\n${out}")
endif()
if(NOT err MATCHES "teec")
  message(FATAL_ERROR "configure failed, but not for teec:\n${err}")
endif()
