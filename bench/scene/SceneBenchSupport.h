#pragma once
// What the world scene's benchmarks share: the application's answers to a world.
#include <string>

#include <glm/vec2.hpp>

#include "scene/WorldHost.h"

namespace scene_bench {

class BenchHost : public WorldHost {
 public:
  double hostFieldOfViewY() const override { return 1.221731; }
  std::string hostLocale() const override { return "en_us"; }
  bool hostPointerHidden() const override { return true; }
  glm::dvec2 hostPointerPosition() const override { return glm::dvec2(0.0); }
};

}  // namespace scene_bench
