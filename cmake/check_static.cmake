# Fails unless ELF is fully static: no program interpreter, no shared library needed.
# cmake -DREADELF=<readelf> -DELF=<file> -P check_static.cmake
execute_process(COMMAND "${READELF}" --program-headers --dynamic "${ELF}"
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${ELF}")
endif()
if(out MATCHES "INTERP" OR out MATCHES "\\(NEEDED\\)")
  message(FATAL_ERROR "${ELF} is not fully static:\n${out}")
endif()
message(STATUS "${ELF}: no interpreter, no shared libraries")
