# cmake --install of a test build (BIN) refuses and installs nothing; asked for by its
# component (COMPONENT) it installs the installer, which still names itself a test build.
set(marker "KSV-SIMULATED-TEE-CLIENT")
file(REMOVE_RECURSE "${OUT}")

execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BIN}" --prefix "${OUT}/plain" --strip
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0 OR EXISTS "${OUT}/plain/sbin/fwinst")
  message(FATAL_ERROR "a test build was installed without being asked for:\n${out}${err}")
endif()
string(REGEX REPLACE "[ \n]+" " " said "${err}")
foreach(part "is a TEST BUILD" "simulated layer" "KSV_SYSROOT=/path/to/board-root cmake --preset aarch64"
             "--component ${COMPONENT}")
  string(FIND "${said}" "${part}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the refusal does not say '${part}':\n${err}")
  endif()
endforeach()

execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BIN}" --prefix "${OUT}/asked" --strip
                        --component "${COMPONENT}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT EXISTS "${OUT}/asked/sbin/fwinst")
  message(FATAL_ERROR "the test build asked for by its component was not installed:\n${out}${err}")
endif()
file(STRINGS "${OUT}/asked/sbin/fwinst" found REGEX "${marker}" LIMIT_COUNT 1)
if(NOT found)
  message(FATAL_ERROR "the installed test build does not name itself one")
endif()
file(REMOVE_RECURSE "${OUT}")
