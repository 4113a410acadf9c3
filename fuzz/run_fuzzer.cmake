# Runs one libFuzzer target for a fixed number of inputs over a fresh copy
# of its seed corpus. Arguments: FUZZER, CORPUS, WORK, RUNS, MAX_LEN.
file(REMOVE_RECURSE ${WORK} ${WORK}-artifacts)
file(MAKE_DIRECTORY ${WORK} ${WORK}-artifacts)
file(GLOB seeds ${CORPUS}/*)
file(COPY ${seeds} DESTINATION ${WORK})
execute_process(
  COMMAND ${FUZZER} -runs=${RUNS} -max_len=${MAX_LEN} -seed=1 -print_final_stats=1
          -artifact_prefix=${WORK}-artifacts/ ${WORK}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} found a fault (exit ${result}); the input that shows it is in ${WORK}-artifacts/; "
                      "rerun it with: ${FUZZER} <that file>")
endif()
