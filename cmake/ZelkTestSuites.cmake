# Run by the build after a test program links (cmake -P): lists its GoogleTest suites and writes one CTest test
# per suite into OUT, each running the program with --gtest_filter=<suite>.*; OUT sets zelk_suites to their names.
# In: EXECUTABLE, OUT.
execute_process(COMMAND "${EXECUTABLE}" --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 300)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${result}): ${errors}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(content "set(zelk_suites)\n")
foreach(line IN LISTS lines)
  # A suite's line starts in the first column and ends its name with a dot ("Suite." or "Prefix/Suite.",
  # maybe followed by a comment on the type parameter); case lines are indented.
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND content "add_test([=[${suite}]=] [=[${EXECUTABLE}]=] [=[--gtest_filter=${suite}.*]=])\n")
    string(APPEND content "list(APPEND zelk_suites [=[${suite}]=])\n")
  endif()
endforeach()
file(WRITE "${OUT}" "${content}")
