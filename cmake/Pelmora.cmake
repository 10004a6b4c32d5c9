# pelmora_add_subsystem(<name> [DEPS <targets...>])
# One static library per subsystem, from every .cpp below Source/<name>/.
function(pelmora_add_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/Source/${name}/*.cpp ${CMAKE_SOURCE_DIR}/Source/${name}/*.c)
  if(NOT srcs)
    # A subsystem that has only headers so far.
    add_library(pelmora_${name} INTERFACE)
    target_include_directories(pelmora_${name} INTERFACE ${CMAKE_SOURCE_DIR}/Source ${CMAKE_SOURCE_DIR}/native/include)
    target_link_libraries(pelmora_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(pelmora_${name} STATIC ${srcs})
  target_include_directories(pelmora_${name} PUBLIC ${CMAKE_SOURCE_DIR}/Source ${CMAKE_SOURCE_DIR}/native/include)
  target_link_libraries(pelmora_${name} PUBLIC ${ARG_DEPS})
endfunction()

# pelmora_add_test_binary(<subsystem> [LIBS <targets...>] [EXCLUDE <files...>] [SERIAL <filter>])
# One GoogleTest binary per subsystem, from every .cpp in tests/<subsystem>/ except the EXCLUDE
# files (paths relative to that folder: sources that a support library of the folder builds).
# Tests matching the SERIAL gtest filter (e.g. "FirstFrameTest.*:Other.*") run alone: they read
# pixels back from the one X display that every windowed test shares, where another test's
# window could lie over theirs.
function(pelmora_add_test_binary sub)
  cmake_parse_arguments(ARG "" "SERIAL" "LIBS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${sub}/*.cpp)
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_SOURCE_DIR}/tests/${sub}/${excluded})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${sub} ${srcs})
  target_link_libraries(test_${sub} PRIVATE ${ARG_LIBS} pelmora_test_main GTest::gtest GTest::gmock)
  target_include_directories(test_${sub} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  add_dependencies(test_${sub} pelmora_resources)
  include(GoogleTest)
  math(EXPR timeout "300 * ${PELMORA_TEST_TIMEOUT_SCALE}")
  math(EXPR discovery_timeout "60 * ${PELMORA_TEST_TIMEOUT_SCALE}")
  set(filter "")
  if(ARG_SERIAL)
    set(filter TEST_FILTER "-${ARG_SERIAL}")
    gtest_discover_tests(test_${sub}
      WORKING_DIRECTORY ${PELMORA_BIN_DIR}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT ${discovery_timeout}
      TEST_FILTER "${ARG_SERIAL}"
      PROPERTIES TIMEOUT ${timeout} LABELS ${sub} RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(test_${sub}
    WORKING_DIRECTORY ${PELMORA_BIN_DIR}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT ${discovery_timeout}
    ${filter}
    PROPERTIES TIMEOUT ${timeout} LABELS ${sub})
endfunction()
