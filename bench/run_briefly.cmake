# Runs one benchmark program briefly (cmake -P, from its ctest entry): it fails
# when the program fails or runs no benchmark at all.
#   EXE  the program    OUT  its JSON results
file(REMOVE ${OUT})  # so that an earlier run's results cannot stand in
execute_process(COMMAND ${EXE} --benchmark_min_time=0.01 --benchmark_out=${OUT}
                        --benchmark_out_format=json
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} failed (${rc})")
endif()
file(READ ${OUT} results)
string(REGEX MATCHALL "\"run_name\"" runs "${results}")
list(LENGTH runs n)
if(n EQUAL 0)
  message(FATAL_ERROR "${EXE} ran no benchmark")
endif()
message(STATUS "${EXE}: ${n} benchmarks ran")
