# Runs one libFuzzer target for a fixed number of inputs over a fresh copy
# of its seed corpus. Arguments: FUZZER, CORPUS, WORK, RUNS, MAX_LEN; and,
# for a run against a driver image, IMAGE (the miniport's image) and SECONDS
# (the run's bound in time).
file(REMOVE_RECURSE ${WORK} ${WORK}-artifacts)
file(MAKE_DIRECTORY ${WORK} ${WORK}-artifacts)
file(GLOB seeds ${CORPUS}/*)
file(COPY ${seeds} DESTINATION ${WORK})
set(time_bound)
if(SECONDS)
  set(time_bound -max_total_time=${SECONDS})
endif()
if(IMAGE)
  set(ENV{CHGR_MINIPORT_IMAGE} ${IMAGE})
endif()
execute_process(
  COMMAND ${FUZZER} -runs=${RUNS} ${time_bound} -max_len=${MAX_LEN} -seed=1 -print_final_stats=1
          -artifact_prefix=${WORK}-artifacts/ ${WORK}
  RESULT_VARIABLE result)
set(rerun ${FUZZER})
if(IMAGE)
  set(rerun "CHGR_MINIPORT_IMAGE=${IMAGE} ${FUZZER}")
endif()
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} found a fault (exit ${result}); the input that shows it is in ${WORK}-artifacts/; "
                      "rerun it with: ${rerun} <that file>")
endif()
