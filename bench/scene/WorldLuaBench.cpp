// The world's script class measured against the raw Lua API in the same run: a script function
// reading the property "worldTime" of the registered world, called with lua_pcall, beside a
// lua_pcall of a plain C function that returns the same number (aim: within 1.5x).
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>

#include <lua.hpp>

#include "SceneBenchSupport.h"
#include "foundation/Paths.h"
#include "render/ScreenInfo.h"
#include "render/VRState.h"
#include "scene/World.h"
#include "scripting/RandomNumbers.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"

namespace {

// A world with its script class registered and handed to "mainThread/world", nothing loaded.
struct ScriptWorld {
  ScriptWorld() : environment(std::make_unique<VXLuaEnvironment>(getResourcePath("scripts/"), "MainThread")) {
    screen.setRenderSize(1920.0f, 1080.0f);
    world = scene_bench::makeBenchWorld(&host, environment.get(), nullptr, &generator, &screen, &vrState);
    world->worldTime = 1234.5;
    world->registerLua();
    lua_State* L = environment->state();
    const char* reader = "local world = vxrequire('mainThread/world').bridge\n"
                         "return function() return world.worldTime end";
    if (luaL_dostring(L, reader) != 0) throw std::runtime_error(lua_tostring(L, -1));
    readerRef = luaL_ref(L, LUA_REGISTRYINDEX);
  }
  std::unique_ptr<VXLuaEnvironment> environment;
  scene_bench::BenchHost host;
  ScreenInfo screen;
  VRState vrState;
  RandomNumberGenerator generator;
  std::unique_ptr<World> world;
  int readerRef = LUA_NOREF;
};

ScriptWorld& scriptWorld() {
  static ScriptWorld* shared = new ScriptWorld;
  return *shared;
}

void BM_ScriptReadsWorldTime(benchmark::State& state) {
  ScriptWorld& shared = scriptWorld();
  lua_State* L = shared.environment->state();
  double sum = 0.0;
  for (auto _ : state) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, shared.readerRef);
    if (lua_pcall(L, 0, 1, 0) != 0) state.SkipWithError(lua_tostring(L, -1));
    sum += lua_tonumber(L, -1);
    lua_pop(L, 1);
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ScriptReadsWorldTime);

// The floor: the same number from a C function, called the same way.
int rawWorldTime(lua_State* L) {
  lua_pushnumber(L, static_cast<const World*>(lua_touserdata(L, lua_upvalueindex(1)))->worldTime);
  return 1;
}

void BM_RawPcallReturnsNumber(benchmark::State& state) {
  ScriptWorld& shared = scriptWorld();
  lua_State* L = shared.environment->state();
  lua_pushlightuserdata(L, shared.world.get());
  lua_pushcclosure(L, &rawWorldTime, 1);
  const int rawRef = luaL_ref(L, LUA_REGISTRYINDEX);
  double sum = 0.0;
  for (auto _ : state) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, rawRef);
    if (lua_pcall(L, 0, 1, 0) != 0) state.SkipWithError(lua_tostring(L, -1));
    sum += lua_tonumber(L, -1);
    lua_pop(L, 1);
  }
  luaL_unref(L, LUA_REGISTRYINDEX, rawRef);
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_RawPcallReturnsNumber);

}  // namespace
