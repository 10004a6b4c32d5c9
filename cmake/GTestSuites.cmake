# Run by CTest before the tests (see pelmora_add_test_binary): one CTest test per GoogleTest suite of
# a test binary, each running the suite's tests in one process, so that what a suite sets up once
# (SetUpTestSuite, per-process caches, the shared window) serves all its tests.
# Expects: BINARY, WORKING_DIRECTORY, LIST_FILE (the CTest lines made from the binary's list,
# remade whenever the binary is newer), TIMEOUT, DISCOVERY_TIMEOUT, LABEL and SERIAL (suite names
# that must run with nothing else beside them).

# CTest reads this file with no policies set: the ones the project requires hold here too.
cmake_policy(VERSION 3.25)

if(NOT EXISTS "${BINARY}")
  add_test("${LABEL}_NOT_BUILT" "${BINARY}")
  return()
endif()

if(NOT EXISTS "${LIST_FILE}" OR "${BINARY}" IS_NEWER_THAN "${LIST_FILE}")
  execute_process(COMMAND "${BINARY}" --gtest_list_tests
                  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
                  TIMEOUT ${DISCOVERY_TIMEOUT}
                  OUTPUT_VARIABLE listing
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${BINARY} --gtest_list_tests failed (${result}):\n${listing}")
  endif()
  # "Suite.  # comment" starts a suite, "  Name  # comment" is one of its tests.
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  set(suite "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "  #.*$" "" line "${line}")
    if(line MATCHES "^([^ ].*)\\.$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([^ ]+)$" AND suite AND NOT suite MATCHES "^(.*/)?DISABLED_"
           AND NOT CMAKE_MATCH_1 MATCHES "^DISABLED_" AND NOT suite IN_LIST suites)
      list(APPEND suites "${suite}")
    endif()
  endforeach()
  set(text "")
  foreach(suite IN LISTS suites)
    string(APPEND text "add_test([==[${suite}]==] [==[${BINARY}]==] [==[--gtest_filter=${suite}.*]==])\n"
           "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]"
           " TIMEOUT ${TIMEOUT} LABELS ${LABEL}")
    if(suite IN_LIST SERIAL)
      string(APPEND text " RUN_SERIAL TRUE")
    endif()
    string(APPEND text ")\n")
  endforeach()
  file(WRITE "${LIST_FILE}" "${text}")
endif()
include("${LIST_FILE}")
