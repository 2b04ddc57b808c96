# Runs one fuzz target on its seed corpus, then for SECONDS seconds on new inputs.
# cmake -DFUZZER=<target> -DSEEDS=<seed dir> -DWORK=<build dir> -DSECONDS=<n> -P run_fuzzer.cmake
get_filename_component(name "${FUZZER}" NAME)
set(corpus "${WORK}/corpus/${name}")  # inputs found in this build, kept between runs
set(artifacts "${WORK}/artifacts/${name}/")
file(MAKE_DIRECTORY "${corpus}" "${artifacts}")
if(NOT IS_DIRECTORY "${SEEDS}")
  message(FATAL_ERROR "no seed corpus at ${SEEDS}")
endif()
# stdout of the code under test (its log lines) is closed; reports go to stderr.
execute_process(
  COMMAND "${FUZZER}" -max_total_time=${SECONDS} -timeout=20 -close_fd_mask=1
          -print_final_stats=1 -artifact_prefix=${artifacts} "${corpus}" "${SEEDS}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${name} failed (${rc}); the input is in ${artifacts}")
endif()
