#pragma once
// A world's worth of generation for the planet tests: a Lua environment with the resource
// scripts, the material table built from "common/material", the native libraries, a river
// generator, a pre-generation and a terrain generator.

#include <memory>
#include <string>
#include <vector>

#include <lua.hpp>

#include "NativeInterface.h"
#include "foundation/Paths.h"
#include "platform/NativeLibrary.h"
#include "scripting/DynamicLibrary.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "terrain/MaterialTable.h"
#include "terrain/TerrainGenerator.h"
#include "terrain/TerrainPreGenerator.h"
#include "terrain/TerrainRiverGen.h"

namespace planet_test {

inline std::string baseLibraryPath() { return getResourcePath("mods/ZORidezud"); }
inline std::string testModPath(const std::string& name) {
  return platform::executableFolder() + "testmods/" + name + ".so";
}

// One river generator per seed, built once per process (construction takes a moment).
TerrainRiverGen& riverGenForSeed(int32_t seed);
// One pre-generation per seed with the base library, built once per process.
const TerrainPreGenerator& preGenForSeed(int32_t seed);

struct World {
  explicit World(int32_t seed, std::vector<std::string> modPaths = {baseLibraryPath()},
                 bool withPreGen = true)
      : environment(std::make_unique<VXLuaEnvironment>(getResourcePath("scripts/"), "Test")) {
    for (const std::string& path : modPaths) {
      libraries.push_back(std::make_unique<DynamicLibrary>(path));
      libraryList.push_back(libraries.back().get());
    }
    lua_State* L = environment->state();
    LuaRef list = environment->getModule("common/material")->callFunction("materials");
    list.push();
    materials.buildFromLuaArray(L, -1);
    lua_pop(L, 1);
    std::string_view bytes;
    if (withPreGen) bytes = preGenForSeed(seed).bytes();
    generator = std::make_unique<TerrainGenerator>(environment.get(), libraryList, &materials,
                                                   &table, bytes, &riverGenForSeed(seed), seed,
                                                   22, nullptr);
  }

  std::unique_ptr<VXLuaEnvironment> environment;
  std::vector<std::unique_ptr<DynamicLibrary>> libraries;
  std::vector<DynamicLibrary*> libraryList;
  MaterialTable materials;
  NativeCallbackTable table{};
  std::unique_ptr<TerrainGenerator> generator;
};

}  // namespace planet_test
