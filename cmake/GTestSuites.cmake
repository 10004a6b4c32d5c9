# Run by CTest before the tests (see pelmora_add_test_binary): one CTest test per GoogleTest suite of
# a test binary, each running the suite's tests in one process, so that what a suite sets up once
# (SetUpTestSuite, per-process caches, the shared window) serves all its tests.
# Expects: BINARY, WORKING_DIRECTORY, LIST_FILE (the CTest lines made from the binary's list,
# remade whenever the binary is newer), TIMEOUT, DISCOVERY_TIMEOUT, LABEL, SERIAL (suite names
# that must run with nothing else beside them) and PER_TEST (suite names whose tests each run in a
# process of their own, as one CTest test per test; see pelmora_add_test_binary for when).

# CTest reads this file with no policies set: the ones the project requires hold here too.
cmake_policy(VERSION 3.25)

if(NOT EXISTS "${BINARY}")
  add_test("${LABEL}_NOT_BUILT" "${BINARY}")
  return()
endif()

# Remade when the binary, the settings that include this file or this file itself are newer.
if(NOT EXISTS "${LIST_FILE}" OR "${BINARY}" IS_NEWER_THAN "${LIST_FILE}"
   OR "${CMAKE_PARENT_LIST_FILE}" IS_NEWER_THAN "${LIST_FILE}"
   OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${LIST_FILE}")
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
  # A suite of PER_TEST gives one entry per test ("Suite.Test"), any other suite one entry ("Suite").
  set(entries "")
  set(suite "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "  #.*$" "" line "${line}")
    if(line MATCHES "^([^ ].*)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      # A parameterised suite is named in PER_TEST without its instance prefix or type index.
      string(REGEX REPLACE "^[^/]*/" "" unprefixed "${suite}")
      string(REGEX REPLACE "/[^/]*$" "" unindexed "${suite}")
      set(each_test FALSE)
      if(suite IN_LIST PER_TEST OR unprefixed IN_LIST PER_TEST OR unindexed IN_LIST PER_TEST)
        set(each_test TRUE)
      endif()
    elseif(line MATCHES "^  ([^ ]+)$" AND suite)
      set(test "${CMAKE_MATCH_1}")
      if(suite MATCHES "^(.*/)?DISABLED_" OR test MATCHES "^DISABLED_")
        continue()
      endif()
      if(each_test)
        list(APPEND entries "${suite}.${test}")
      elseif(NOT suite IN_LIST entries)
        list(APPEND entries "${suite}")
      endif()
    endif()
  endforeach()
  set(text "")
  foreach(entry IN LISTS entries)
    if(entry MATCHES "^(.*)\\.[^.]+$")
      set(filter "${entry}")
      set(suite "${CMAKE_MATCH_1}")
    else()
      set(filter "${entry}.*")
      set(suite "${entry}")
    endif()
    # Two binaries may have suites of one name, and CTest sets properties on every test of a name:
    # the binary's label keeps them apart ("logic:FilesTest", "foundation:FilesTest").
    set(name "${LABEL}:${entry}")
    string(APPEND text "add_test([==[${name}]==] [==[${BINARY}]==] [==[--gtest_filter=${filter}]==])\n"
           "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]"
           " TIMEOUT ${TIMEOUT} LABELS ${LABEL}")
    if(suite IN_LIST SERIAL)
      string(APPEND text " RUN_SERIAL TRUE")
    endif()
    string(APPEND text ")\n")
  endforeach()
  file(WRITE "${LIST_FILE}" "${text}")
endif()
include("${LIST_FILE}")
