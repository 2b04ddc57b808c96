# Writes the 7-digit commit id of the source tree into OUT, only when it changed.
execute_process(COMMAND git -C "${SRC}" rev-parse --short=7 HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR commit STREQUAL "")
  set(commit "nogit00")
endif()
file(WRITE "${OUT}.tmp" "#pragma once\ninline constexpr const char *KSV_BUILD_COMMIT = \"${commit}\";\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
