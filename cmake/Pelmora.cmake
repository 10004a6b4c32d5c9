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

# Precompiled headers.
# Every library and executable below Source/, tests/ and bench/ compiles with one precompiled
# header of the standard and third-party headers it can reach: the standard library always, and
# fmt, cereal, LuaJIT, glm, Bullet (double precision), Vulkan with SDL, GoogleTest and Google
# Benchmark when the target links them, directly or through the libraries it links.
# Targets that reach the same set and are built the same way (libraries position-independent,
# executables as position-independent executables) share the first one's header. The set-up runs
# once every folder has been read, so targets, sources and links added anywhere are seen; a new
# file or subsystem needs nothing. Native libraries and the generator tools have none.
# Never in a precompiled header: headers that their includer configures with macros first
# (rapidjson through objects/ModelJson.h, stb_vorbis with STB_VORBIS_HEADER_ONLY), X11. GoogleMock
# stays out too: few test files use it, and every file pays for loading a larger header.
option(PELMORA_PCH "Compile with precompiled headers (off: every file must include what it uses)" ON)

set(PELMORA_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstddef> <cstdint>
  <cstdio> <cstdlib> <cstring> <deque> <filesystem> <fstream> <functional> <limits> <map>
  <memory> <mutex> <optional> <random> <set> <sstream> <stdexcept> <string> <string_view>
  <thread> <unordered_map> <unordered_set> <utility> <vector>)

# Every target whose usage requirements (include folders, definitions) reach <target>: <target>,
# the targets it links and, through them, what they link publicly; <target> included.
function(_pelmora_usage_closure target out)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(aliased ${t} ALIASED_TARGET)
    if(aliased)
      list(APPEND queue ${aliased})
      continue()
    endif()
    set(links "")
    if(t STREQUAL target)
      get_target_property(links ${t} LINK_LIBRARIES)
    else()
      get_target_property(links ${t} INTERFACE_LINK_LIBRARIES)
    endif()
    foreach(link ${links})
      # $<LINK_ONLY:...> (a static library's private links) brings no usage requirements.
      if(NOT link MATCHES "\\$<" AND NOT link MATCHES "-NOTFOUND$")
        list(APPEND queue ${link})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The macros <target> compiles with (its own and those its links pass on), sorted.
function(_pelmora_definitions target closure out)
  set(definitions "")
  foreach(t ${closure})
    if(t STREQUAL target)
      get_target_property(defs ${t} COMPILE_DEFINITIONS)
      get_target_property(options ${t} COMPILE_OPTIONS)
    else()
      get_target_property(defs ${t} INTERFACE_COMPILE_DEFINITIONS)
      get_target_property(options ${t} INTERFACE_COMPILE_OPTIONS)
    endif()
    if(defs)
      list(APPEND definitions ${defs})
    endif()
    foreach(option ${options})
      if(option MATCHES "^-D")
        string(SUBSTRING "${option}" 2 -1 option)
        list(APPEND definitions "${option}")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES definitions)
  list(SORT definitions)
  set(${out} "${definitions}" PARENT_SCOPE)
endfunction()

# The headers <target>'s precompiled header holds.
function(_pelmora_pch_headers target linked out)
  set(headers ${PELMORA_PCH_STD})
  if("fmt::fmt" IN_LIST linked)
    list(APPEND headers <fmt/format.h> <fmt/printf.h>)
  endif()
  if("cereal::cereal" IN_LIST linked OR "cereal" IN_LIST linked)
    list(APPEND headers <cereal/cereal.hpp> <cereal/archives/binary.hpp> <cereal/types/map.hpp>
         <cereal/types/set.hpp> <cereal/types/string.hpp> <cereal/types/vector.hpp>)
  endif()
  if("PkgConfig::LUAJIT" IN_LIST linked)
    list(APPEND headers <lua.hpp>)
  endif()
  if("glm::glm" IN_LIST linked)
    list(APPEND headers <glm/glm.hpp> <glm/gtc/constants.hpp> <glm/gtc/matrix_transform.hpp>
         <glm/gtc/quaternion.hpp>)
  endif()
  if("PkgConfig::BULLET" IN_LIST linked)
    # bullet-float64 defines BT_USE_DOUBLE_PRECISION for every target that links it.
    list(APPEND headers <btBulletDynamicsCommon.h>)
  endif()
  if("Vulkan::Vulkan" IN_LIST linked)
    list(APPEND headers <vulkan/vulkan.h> <SDL2/SDL.h>)
  endif()
  if("GTest::gtest" IN_LIST linked)
    list(APPEND headers <gtest/gtest.h>)
  endif()
  if("benchmark::benchmark" IN_LIST linked)
    list(APPEND headers <benchmark/benchmark.h>)
  endif()
  set(${out} ${headers} PARENT_SCOPE)
endfunction()

# Every directory below <dir>, <dir> included.
function(_pelmora_directories dir out)
  set(dirs ${dir})
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _pelmora_directories(${sub} below)
    list(APPEND dirs ${below})
  endforeach()
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()

function(_pelmora_apply_precompiled_headers)
  _pelmora_directories(${CMAKE_SOURCE_DIR} dirs)
  set(groups "")
  foreach(dir ${dirs})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
    if(NOT rel MATCHES "^(Source|tests|bench)(/|$)")
      continue()
    endif()
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
        continue()
      endif()
      get_target_property(sources ${target} SOURCES)
      list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
      list(LENGTH sources count)
      if(count EQUAL 0)
        continue()
      endif()
      # Libraries compile with -fPIC, executables with -fPIE: GCC takes no header made with the other.
      if(type STREQUAL "EXECUTABLE")
        set(kind exe)
      else()
        set(kind lib)
      endif()
      _pelmora_usage_closure(${target} closure)
      _pelmora_pch_headers(${target} "${closure}" headers)
      # GCC takes a precompiled header only where every macro it was made with is defined alike.
      _pelmora_definitions(${target} "${closure}" definitions)
      string(MD5 key "${kind};${headers};${definitions}")
      string(SUBSTRING ${key} 0 12 key)
      if(NOT key IN_LIST groups)
        list(APPEND groups ${key})
        set(group_${key}_kind ${kind})
        set(group_${key}_headers ${headers})
        set(group_${key}_targets "")
        set(group_${key}_files 0)
        set(group_${key}_owner "")
        set(group_${key}_owner_files 0)
      endif()
      list(APPEND group_${key}_targets ${target})
      math(EXPR group_${key}_files "${group_${key}_files} + ${count}")
      if(count GREATER group_${key}_owner_files)
        set(group_${key}_owner ${target})
        set(group_${key}_owner_files ${count})
      endif()
    endforeach()
  endforeach()

  foreach(key ${groups})
    # A header for a single file costs more than it saves.
    if(group_${key}_files LESS 2)
      continue()
    endif()
    set(owner ${group_${key}_owner})
    set(text "// Generated by cmake/Pelmora.cmake: the precompiled header of ${owner}")
    foreach(target ${group_${key}_targets})
      if(NOT target STREQUAL owner)
        string(APPEND text " and ${target}")
      endif()
    endforeach()
    string(APPEND text ".\n#pragma once\n")
    foreach(header ${group_${key}_headers})
      string(APPEND text "#include ${header}\n")
    endforeach()
    set(file ${CMAKE_BINARY_DIR}/pch/${owner}.h)
    file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
    target_precompile_headers(${owner} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${file}>")
    foreach(target ${group_${key}_targets})
      if(NOT target STREQUAL owner)
        target_precompile_headers(${target} REUSE_FROM ${owner})
      endif()
      # ccache caches compiles that use a precompiled header only when it sees the header in the
      # preprocessed text.
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
    endforeach()
  endforeach()
endfunction()

if(PELMORA_PCH)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _pelmora_apply_precompiled_headers)
endif()
