# Run after a gtest program is built (cmake -P): lists its tests and writes a
# ctest file with one entry per test suite, named <target>.<Suite>, so that
# ctest -j spreads the suites over the cores. Listing runs no test and makes no
# sandbox, so it works for every program, under the cross emulator too.
#   TARGET EXE OUT   program name, its file, the ctest file to write
#   EMULATOR         command that runs EXE (empty on the host)
#   EXCLUDE          gtest patterns (a:b) left out of every entry
#   LABELS TIMEOUT   entry properties; LABELS separated by commas
#   SUITE_LABELS     <Suite>=<label> items, separated by commas: more labels
#                    for one suite's entry (the suite must be listed)
cmake_minimum_required(VERSION 3.22)  # if(IN_LIST)
foreach(v TARGET EXE OUT TIMEOUT)
  if(NOT DEFINED ${v} OR "${${v}}" STREQUAL "")
    message(FATAL_ERROR "gtest_suites.cmake: ${v} not set")
  endif()
endforeach()
set(filter "")
if(EXCLUDE)
  set(filter "--gtest_filter=-${EXCLUDE}")
endif()
execute_process(COMMAND ${EMULATOR} ${EXE} --gtest_list_tests ${filter}
                RESULT_VARIABLE rc OUTPUT_VARIABLE listing ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests ${filter} failed (${rc}):\n${listing}${err}")
endif()

# Suite lines are unindented and end in '.', optionally followed by a comment.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( +#.*)?$")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT suites)
  message(FATAL_ERROR "${EXE} lists no test${filter}:\n${listing}")
endif()

string(REPLACE "," ";" labels "${LABELS}")
string(REPLACE "," ";" suite_labels "${SUITE_LABELS}")
foreach(item IN LISTS suite_labels)
  if(NOT item MATCHES "^([^=]+)=(.+)$")
    message(FATAL_ERROR "${TARGET}: suite label \"${item}\" is not <Suite>=<label>")
  endif()
  if(NOT CMAKE_MATCH_1 IN_LIST suites)
    message(FATAL_ERROR "${TARGET}: no suite ${CMAKE_MATCH_1} for its label ${CMAKE_MATCH_2}")
  endif()
endforeach()
set(cmd "")
foreach(part IN LISTS EMULATOR)
  string(APPEND cmd " [==[${part}]==]")
endforeach()
string(APPEND cmd " [==[${EXE}]==]")
set(text "# written by gtest_suites.cmake from ${EXE} --gtest_list_tests\n")
foreach(s IN LISTS suites)
  set(f "${s}.*")
  if(EXCLUDE)
    set(f "${s}.*:-${EXCLUDE}")
  endif()
  set(name "${TARGET}.${s}")
  set(entry_labels ${labels})
  foreach(item IN LISTS suite_labels)
    if(item MATCHES "^([^=]+)=(.+)$" AND CMAKE_MATCH_1 STREQUAL s)
      list(APPEND entry_labels ${CMAKE_MATCH_2})
    endif()
  endforeach()
  string(APPEND text "add_test([==[${name}]==]${cmd} [==[--gtest_filter=${f}]==])\n"
                     "set_tests_properties([==[${name}]==] PROPERTIES LABELS [==[${entry_labels}]==]"
                     " TIMEOUT ${TIMEOUT} SKIP_RETURN_CODE 77)\n")
endforeach()
file(WRITE "${OUT}.new" "${text}")
file(RENAME "${OUT}.new" "${OUT}")
