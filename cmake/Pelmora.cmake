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
  pelmora_precompile_headers(pelmora_${name})
  pelmora_unity_batches(pelmora_${name})
endfunction()

# pelmora_add_test_binary(<subsystem> [LIBS <targets...>] [EXCLUDE <files...>] [SERIAL <filter>]
#                         [PER_TEST <filter>])
# One GoogleTest binary per subsystem, from every .cpp in tests/<subsystem>/ except the EXCLUDE
# files (paths relative to that folder: sources that a support library of the folder builds).
# CTest runs each of its suites as one test, in a process of its own (cmake/GTestSuites.cmake):
# what a suite sets up once serves all its tests, and suites run in parallel.
# Suites named in SERIAL (a gtest filter, e.g. "FirstFrameTest.*:Other.*") run alone: they read
# pixels back from the one X display that every windowed test shares, where another test's
# window could lie over theirs.
# Suites named in PER_TEST (a gtest filter of whole suites, like SERIAL) run each of their tests in
# a process of its own, as one CTest test per test: only for suites whose tests change what the
# process holds for the rest of its life. Say at the call why.
function(pelmora_add_test_binary sub)
  cmake_parse_arguments(ARG "" "SERIAL;PER_TEST" "LIBS;EXCLUDE" ${ARGN})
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
  pelmora_test_code(test_${sub})
  pelmora_precompile_headers(test_${sub})
  # A CTest test is a whole suite: its limit is that of a suite of slow tests on two busy cores,
  # not of one test.
  math(EXPR timeout "900 * ${PELMORA_TEST_TIMEOUT_SCALE}")
  math(EXPR discovery_timeout "60 * ${PELMORA_TEST_TIMEOUT_SCALE}")
  string(REPLACE ":" ";" serial "${ARG_SERIAL}")
  list(TRANSFORM serial REPLACE "\\..*$" "")
  string(REPLACE ":" ";" per_test "${ARG_PER_TEST}")
  list(TRANSFORM per_test REPLACE "\\..*$" "")
  set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/test_${sub}_suites.cmake)
  file(GENERATE OUTPUT ${suites_file} CONTENT "\
set(BINARY [==[$<TARGET_FILE:test_${sub}>]==])
set(WORKING_DIRECTORY [==[${PELMORA_BIN_DIR}]==])
set(LIST_FILE [==[${CMAKE_CURRENT_BINARY_DIR}/test_${sub}_suites_list.cmake]==])
set(TIMEOUT ${timeout})
set(DISCOVERY_TIMEOUT ${discovery_timeout})
set(LABEL ${sub})
set(SERIAL [==[${serial}]==])
set(PER_TEST [==[${per_test}]==])
include([==[${CMAKE_SOURCE_DIR}/cmake/GTestSuites.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${suites_file})
endfunction()

# Most of what a cold build spends is the front end reading the same headers again for every file.
# So the engine's libraries, the tests and the benchmarks compile in batches (a unity build: one
# compile of several .cpp files of a target): a name defined at file scope, also in an anonymous
# namespace or as a static function, must be unique within its target (a subsystem's library or a
# test folder). -DPELMORA_UNITY=OFF compiles file by file (quicker rebuilds while editing one file).
option(PELMORA_UNITY "Compile the engine, test and benchmark code in batches of files" ON)
set(PELMORA_UNITY_BATCH_SIZE 8 CACHE STRING "Files per batch of a unity build")

function(pelmora_unity_batches target)
  if(PELMORA_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${PELMORA_UNITY_BATCH_SIZE})
  endif()
endfunction()
# Test code is also optimised less than the engine, whose libraries keep the build type's level.
# Benchmarks keep it too: their baselines are written in the benchmark files themselves.
set(PELMORA_TEST_OPTIMIZATION "-O1" CACHE STRING "Optimisation level of the tests' own code")

# pelmora_test_code(<target> [BENCHMARK])
# Marks <target> as test (or benchmark) code: unity batches, and for tests the lower optimisation.
function(pelmora_test_code target)
  cmake_parse_arguments(ARG "BENCHMARK" "" "" ${ARGN})
  if(NOT ARG_BENCHMARK)
    target_compile_options(${target} PRIVATE ${PELMORA_TEST_OPTIMIZATION})
  endif()
  pelmora_unity_batches(${target})
endfunction()

# pelmora_precompile_headers(<target>)
# Compiles the C++ files of <target> with a precompiled header of the standard library and of the
# heavy third-party headers that <target> reaches through its links: fmt, cereal, LuaJIT, glm,
# Bullet (double precision), Vulkan with SDL, GoogleTest, Google Benchmark. Targets of one kind
# (libraries, executables) with the same headers and the same macros share one header, made by the
# first of them. The choice is made once every folder has been read, so links and macros added to
# <target> after this call count. Subsystems and test binaries get it from the functions above.
# Left out on purpose: rapidjson (objects/ModelJson.h configures it with macros first), GoogleMock
# (one file uses it; every file would pay for loading it) and every header of the project.
option(PELMORA_PCH "Compile with precompiled headers (OFF: every file must include what it uses)" ON)

set(PELMORA_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstddef> <cstdint> <cstdio>
  <cstdlib> <cstring> <deque> <filesystem> <fstream> <functional> <limits> <map> <memory> <mutex>
  <optional> <random> <set> <sstream> <stdexcept> <string> <string_view> <thread> <unordered_map>
  <unordered_set> <utility> <vector>)

function(pelmora_precompile_headers target)
  if(PELMORA_PCH)
    set_property(GLOBAL APPEND PROPERTY PELMORA_PCH_TARGETS ${target})
  endif()
endfunction()

# <target>, the targets it links and, through them, whatever they pass on.
function(_pelmora_link_closure target out)
  set(seen "")
  set(queue ${target})
  list(LENGTH queue left)
  while(left GREATER 0)
    list(POP_FRONT queue t)
    list(LENGTH queue left)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    if(t STREQUAL target)
      get_target_property(links ${t} LINK_LIBRARIES)
    else()
      get_target_property(links ${t} INTERFACE_LINK_LIBRARIES)
    endif()
    foreach(link ${links})
      # $<LINK_ONLY:...>, a static library's private link, passes on no headers or macros.
      if(NOT link MATCHES "^\\$<|-NOTFOUND$")
        list(APPEND queue ${link})
        list(LENGTH queue left)
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(_pelmora_apply_precompiled_headers)
  get_property(targets GLOBAL PROPERTY PELMORA_PCH_TARGETS)
  set(groups "")
  foreach(target ${targets})
    _pelmora_link_closure(${target} closure)
    set(headers ${PELMORA_PCH_STD})
    if(fmt::fmt IN_LIST closure)
      list(APPEND headers <fmt/format.h> <fmt/printf.h>)
    endif()
    if(cereal::cereal IN_LIST closure)
      list(APPEND headers <cereal/cereal.hpp> <cereal/archives/binary.hpp> <cereal/types/map.hpp>
           <cereal/types/set.hpp> <cereal/types/string.hpp> <cereal/types/vector.hpp>)
    endif()
    if(PkgConfig::LUAJIT IN_LIST closure)
      list(APPEND headers <lua.hpp>)
    endif()
    if(glm::glm IN_LIST closure)
      list(APPEND headers <glm/glm.hpp> <glm/gtc/matrix_transform.hpp> <glm/gtc/quaternion.hpp>)
    endif()
    if(PkgConfig::BULLET IN_LIST closure)
      list(APPEND headers <btBulletDynamicsCommon.h>)
    endif()
    if(Vulkan::Vulkan IN_LIST closure)
      list(APPEND headers <vulkan/vulkan.h> <SDL2/SDL.h>)
    endif()
    if(GTest::gtest IN_LIST closure)
      list(APPEND headers <gtest/gtest.h>)
    endif()
    if(benchmark::benchmark IN_LIST closure)
      list(APPEND headers <benchmark/benchmark.h>)
    endif()
    # Libraries compile with -fPIC, executables with -fPIE: GCC takes no header made with the other.
    # Nor is a header shared between targets of different optimisation levels (-Winvalid-pch
    # reports a header GCC refuses).
    get_target_property(kind ${target} TYPE)
    get_target_property(levels ${target} COMPILE_OPTIONS)
    list(FILTER levels INCLUDE REGEX "^-O")
    string(MD5 key "${kind};${headers};${levels}")
    if(NOT key IN_LIST groups)
      list(APPEND groups ${key})
      set(group_${key}_headers ${headers})
    endif()
    list(APPEND group_${key}_targets ${target})
    # The macros the target compiles with: its own and those its links pass on.
    set(macros "")
    foreach(t ${closure})
      if(t STREQUAL target)
        set(prefix "")
      else()
        set(prefix INTERFACE_)
      endif()
      get_target_property(definitions ${t} ${prefix}COMPILE_DEFINITIONS)
      get_target_property(options ${t} ${prefix}COMPILE_OPTIONS)
      list(FILTER options INCLUDE REGEX "^-D")
      list(TRANSFORM options REPLACE "^-D" "")
      list(APPEND macros ${definitions} ${options})
    endforeach()
    list(FILTER macros EXCLUDE REGEX "-NOTFOUND$")
    list(REMOVE_DUPLICATES macros)
    set(macros_${target} ${macros})
  endforeach()

  foreach(key ${groups})
    # GCC takes a precompiled header only where every macro it was made with is defined alike
    # (further macros do no harm): the member with the fewest macros makes the group's header,
    # and the members that define all of those reuse it.
    set(owner "")
    foreach(target ${group_${key}_targets})
      list(LENGTH macros_${target} count)
      if(NOT owner OR count LESS owner_count)
        set(owner ${target})
        set(owner_count ${count})
      endif()
    endforeach()
    set(headers ${group_${key}_headers})
    list(TRANSFORM headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
    list(TRANSFORM headers APPEND ">")
    foreach(target ${group_${key}_targets})
      set(missing ${macros_${owner}})
      list(REMOVE_ITEM missing ${macros_${target}})
      if(target STREQUAL owner OR missing)
        target_precompile_headers(${target} PRIVATE ${headers})
      else()
        target_precompile_headers(${target} REUSE_FROM ${owner})
      endif()
    endforeach()
  endforeach()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _pelmora_apply_precompiled_headers)
