# Read by ctest (not by the configure step): adds one test for each GoogleTest suite of a test program.
#
# A suite's cases run in one process, one after the other: the test main puts the process-wide objects
# back to their first state after every case, and a failing or crashing case is named by the program's
# own output ("[ RUN      ] Suite.Case" is its last line before a crash). A process per case would cost
# a sanitized start (0.2-0.5 s of CPU) for each of more than a thousand cases.
#
# tovalin_gtest_suites(<program name> <program path> <labels> <time-out> <environment...>)
# A suite named in TOVALIN_LONG_SUITES gets TOVALIN_LONG_SUITE_TIMEOUT instead of <time-out>.
# A suite name two programs share is given the program's name as a prefix in the second one.
function(tovalin_gtest_suites name program labels timeout)
  set(environment ${ARGN})
  if(NOT EXISTS "${program}")
    add_test("${name}_NOT_BUILT" "${program}")
    return()
  endif()
  execute_process(COMMAND "${program}" --gtest_list_tests
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 60)
  if(NOT result EQUAL 0)
    # The program cannot even list its cases: one test that runs it, so the failure shows with its output.
    add_test("${name}_LIST_FAILED" "${program}" --gtest_list_tests)
    set_tests_properties("${name}_LIST_FAILED" PROPERTIES LABELS "${labels}" ENVIRONMENT "${environment}")
    return()
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    # Suites start at the margin and end with "." (a typed suite adds "  # TypeParam = ..."); cases are indented.
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
      set(test_name "${suite}")
      get_property(taken GLOBAL PROPERTY "TOVALIN_SUITE_${suite}")
      if(taken)
        set(test_name "${name}:${suite}")
      endif()
      set_property(GLOBAL PROPERTY "TOVALIN_SUITE_${suite}" "${name}")
      add_test("${test_name}" ${TOVALIN_TEST_LAUNCHER} "${program}" "--gtest_filter=${suite}.*")
      # (ctest reads this file under old policies: no IN_LIST)
      set(suite_timeout "${timeout}")
      list(FIND TOVALIN_LONG_SUITES "${suite}" long_at)
      if(NOT long_at EQUAL -1)
        set(suite_timeout "${TOVALIN_LONG_SUITE_TIMEOUT}")
      endif()
      # The test main ends with 77 when it skipped cases and failed none (tests/support/test_main.cpp).
      set_tests_properties("${test_name}" PROPERTIES LABELS "${labels}" TIMEOUT "${suite_timeout}"
                           ENVIRONMENT "${environment}" SKIP_RETURN_CODE 77)
    endif()
  endforeach()
endfunction()
