#pragma once
// What the world scene's benchmarks share: the application's answers to a world.
#include <memory>
#include <string>

#include <glm/vec2.hpp>

#include "scene/World.h"
#include "scene/WorldHost.h"

namespace scene_bench {

class BenchHost : public WorldHost {
 public:
  double hostFieldOfViewY() const override { return 1.221731; }
  std::string hostLocale() const override { return "en_us"; }
  bool hostPointerHidden() const override { return true; }
  glm::dvec2 hostPointerPosition() const override { return glm::dvec2(0.0); }
};

// A world as the application makes it, over the benchmark's own parts (`cache` may be null for a
// world that draws nothing), for the benchmarks' fixed player.
inline std::unique_ptr<World> makeBenchWorld(WorldHost* host, VXLuaEnvironment* environment, VXCache* cache,
                                             RandomNumberGenerator* generator, ScreenInfo* screen, VRState* vrState) {
  ApplicationWorldArguments arguments;
  arguments.luaEnvironment = environment;
  arguments.randomGenerator = generator;
  arguments.screenInfo = screen;
  arguments.cache = cache;
  arguments.vrState = vrState;
  arguments.playerID = "76561198000000042";
  return std::make_unique<World>(host, arguments);
}

}  // namespace scene_bench
