#pragma once
// Pieces shared by the world scene's tests: a recording host, a fresh main-thread environment over
// the resource scripts, and a world with the application's other parts made in the test.

#include <memory>
#include <string>
#include <vector>

#include <glm/vec2.hpp>

#include "render/ScreenInfo.h"
#include "render/VRState.h"
#include "scene/World.h"
#include "scene/WorldHost.h"
#include "scripting/RandomNumbers.h"
#include "scripting/VXLuaEnvironment.h"

namespace scene_test {

// Answers as the test sets it and counts what the world asked.
class RecordingHost : public WorldHost {
 public:
  double hostFieldOfViewY() const override { ++fovReads; return fovY; }
  std::string hostLocale() const override { ++localeReads; return locale; }
  bool hostPointerHidden() const override { return pointerHidden; }
  glm::dvec2 hostPointerPosition() const override { return pointerPosition; }

  double fovY = 1.221731;
  std::string locale = "en_us";
  bool pointerHidden = false;
  glm::dvec2 pointerPosition{0.0};
  mutable int fovReads = 0;
  mutable int localeReads = 0;
};

// A main-thread environment of its own over the resource scripts, with "common/vxm" loaded
// (the global vxm).
std::unique_ptr<VXLuaEnvironment> makeEnvironment();

// The application's side of one world: screen (1920 x 1080 unless changed), VR state, random
// generator, host and environment; `withCache` lends the renderer tests' shared resource cache
// (its Vulkan context is what a logic interface needs).
struct WorldParts {
  explicit WorldParts(bool withCache = false);
  ~WorldParts();
  ApplicationWorldArguments arguments();
  // A world made as the application's factory makes it.
  std::unique_ptr<World> makeWorld();

  ScreenInfo screen;
  VRState vrState;
  RandomNumberGenerator generator;
  RecordingHost host;
  std::unique_ptr<VXLuaEnvironment> environment;
  VXCache* cache = nullptr;
  std::string playerID = "76561198000000042";
};

}  // namespace scene_test
