#pragma once
// What the SSAO pass reads of the world it draws for, once per frame, on the main thread. The
// world scene implements it; the pass holds no pointer to it beyond a draw.

#include <glm/mat4x4.hpp>

class SSAOWorld {
 public:
  virtual ~SSAOWorld() = default;
  // The world's SSAO setting: true draws the effect, false leaves the output white.
  virtual bool ssaoSetting() const = 0;
  // The projection of the current frame: column-major, the reverse-depth perspective projection
  // that the world's depth was drawn with.
  virtual glm::dmat4 projectionForSSAO() const = 0;
};
