// Engine calls into scripts against the raw Lua API, and the scripts' serialiser throughput.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/LuaSearchPath.h"
#include "foundation/Paths.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"

namespace {

std::unique_ptr<VXLuaEnvironment> makeEnvironment() {
  // A module folder of our own, put on the search path through the API.
  static std::string folder = [] {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "pelmora-bench-scripts";
    std::filesystem::create_directories(dir / "bench");
    std::ofstream(dir / "bench" / "calls.lua")
        << "local m = {}\nfunction m:square(x) return x * x end\nreturn m\n";
    return dir.string() + "/";
  }();
  auto environment = std::make_unique<VXLuaEnvironment>(getResourcePath("scripts/"), "Bench");
  pelmora_test::addSearchFolder(*environment, folder);
  return environment;
}

void BM_ModuleCallThroughEngine(benchmark::State& state) {
  auto environment = makeEnvironment();
  VXLuaModule* module = environment->getModule("bench/calls");
  double x = 1.0;
  for (auto _ : state) {
    double result = module->callFunction("square", x).cast<double>();
    benchmark::DoNotOptimize(result);
    x += 1e-9;
  }
}
BENCHMARK(BM_ModuleCallThroughEngine);

// The same call with the raw API: the module table from its registry slot (as any holder of a
// module must fetch it), lua_getfield, lua_pcall without a message handler.
void BM_ModuleCallRawLua(benchmark::State& state) {
  auto environment = makeEnvironment();
  VXLuaModule* module = environment->getModule("bench/calls");
  lua_State* L = environment->state();
  int moduleRef = module->moduleValue()->registryRef();
  double x = 1.0;
  for (auto _ : state) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, moduleRef);
    lua_getfield(L, -1, "square");
    lua_pushvalue(L, -2);
    lua_pushnumber(L, x);
    if (lua_pcall(L, 2, 1, 0) != 0) {
      state.SkipWithError(lua_tostring(L, -1));
      break;
    }
    double result = lua_tonumber(L, -1);
    lua_pop(L, 2);
    benchmark::DoNotOptimize(result);
    x += 1e-9;
  }
  lua_settop(L, 0);
}

// The raw call with the module kept on the stack throughout (a lower bound).
void BM_ModuleCallRawLuaModuleOnStack(benchmark::State& state) {
  auto environment = makeEnvironment();
  VXLuaModule* module = environment->getModule("bench/calls");
  lua_State* L = environment->state();
  module->moduleValue()->push(L);
  int moduleIndex = lua_gettop(L);
  double x = 1.0;
  for (auto _ : state) {
    lua_getfield(L, moduleIndex, "square");
    lua_pushvalue(L, moduleIndex);
    lua_pushnumber(L, x);
    if (lua_pcall(L, 2, 1, 0) != 0) {
      state.SkipWithError(lua_tostring(L, -1));
      break;
    }
    double result = lua_tonumber(L, -1);
    lua_pop(L, 1);
    benchmark::DoNotOptimize(result);
    x += 1e-9;
  }
  lua_settop(L, 0);
}
BENCHMARK(BM_ModuleCallRawLuaModuleOnStack);
BENCHMARK(BM_ModuleCallRawLua);

// "serialize" + "unserialize" of a 10,000-entry table; bytes processed counts both directions.
void runSerializerBenchmark(benchmark::State& state, const char* builder) {
  auto environment = makeEnvironment();
  lua_State* L = environment->state();
  luaL_dostring(L, builder);
  LuaRef table = LuaRef::popFromStack(L);
  VXLuaRef* serialize = environment->serializeFunction();
  VXLuaRef* unserialize = environment->unserializeFunction();
  void* buffer = environment->serializerBuffer();
  int64_t bytes = 0;
  for (auto _ : state) {
    int count = serialize->call(table).cast<int>();
    LuaRef back = unserialize->call(buffer, count);
    benchmark::DoNotOptimize(back.registryRef());
    bytes += 2 * static_cast<int64_t>(count);
  }
  state.SetBytesProcessed(bytes);
}

void BM_SerializeRoundTripKeyedTable(benchmark::State& state) {
  runSerializerBenchmark(state,
                         "local t = {} for i = 1, 10000 do t['key' .. i] = i * 0.5 end return t");
}
BENCHMARK(BM_SerializeRoundTripKeyedTable)->Unit(benchmark::kMillisecond);

void BM_SerializeRoundTripArray(benchmark::State& state) {
  runSerializerBenchmark(state, "local t = {} for i = 1, 10000 do t[i] = i * 0.5 end return t");
}
BENCHMARK(BM_SerializeRoundTripArray)->Unit(benchmark::kMillisecond);

}  // namespace

