# Read by ctest as it loads the tests (a TEST_INCLUDE_FILES script made by
# vantora_test_suites()): lists the test suites of VANTORA_TEST_PROGRAM and
# adds one test per VANTORA_TEST_SUITES_PER_RUN suites in the program's
# order, named VANTORA_TEST_PREFIX and the suites' names joined by "+".

# A run's tests one after another; the longest suite (the system tests'
# faults) takes about 140 s on a loaded 2-core machine.
set(timeout 900)

if(NOT EXISTS "${VANTORA_TEST_PROGRAM}")
  # Not built: a test that fails and says so, rather than no test at all.
  get_filename_component(name "${VANTORA_TEST_PROGRAM}" NAME)
  add_test("${VANTORA_TEST_PREFIX}${name}_NOT_BUILT" "${VANTORA_TEST_PROGRAM}")
  return()
endif()

execute_process(COMMAND "${VANTORA_TEST_PROGRAM}" --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${VANTORA_TEST_PROGRAM} --gtest_list_tests failed (${rc}):\n${errors}")
endif()

# A suite's line is its name and a dot, unindented (a typed or parameterized
# suite's name carries its instance, "Contracts/EncodingTest", and may be
# followed by a comment); its tests' lines are indented.
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()

set(per_run "${VANTORA_TEST_SUITES_PER_RUN}")
if(NOT per_run OR per_run LESS 1)
  set(per_run 1)
endif()
while(suites)
  list(LENGTH suites count)
  if(count GREATER per_run)
    list(SUBLIST suites 0 ${per_run} run)
    list(SUBLIST suites ${per_run} -1 suites)
  else()
    set(run "${suites}")
    set(suites)
  endif()
  list(JOIN run "+" name)
  list(TRANSFORM run APPEND ".*")
  list(JOIN run ":" filter)
  add_test("${VANTORA_TEST_PREFIX}${name}" "${VANTORA_TEST_PROGRAM}" "--gtest_filter=${filter}")
  set_tests_properties("${VANTORA_TEST_PREFIX}${name}" PROPERTIES TIMEOUT ${timeout})
endwhile()
