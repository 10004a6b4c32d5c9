#pragma once
// What the main-thread particle manager reads of the world scene, which owns and drives it. The
// world implements ParticleWorld; tests implement it with values of their own.
//
// Threads: main thread only; the manager asks for these values while it exchanges with the
// particle thread, builds its drawables and fills its uniform buffers.

#include <cstdint>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

class ParticleWorld {
 public:
  virtual ~ParticleWorld() = default;

  // The world's numeric seed (the particle thread's random, noise and wind seeds derive from it).
  virtual int32_t seed() const = 0;
  // World time in seconds and the wind strength the particle thread receives each step.
  virtual double worldTime() const = 0;
  virtual double windStrength() const = 0;
  // 0..1; the uniforms carry it raised to the power 0.4.
  virtual double cloudCover() const = 0;
  virtual glm::dvec3 sunDirection() const = 0;
  // The "ssaoEnabled" and "highQualityWater" settings.
  virtual bool ssaoEnabled() const = 0;
  virtual bool highQualityWater() const = 0;
  // 0 for the normal view; particles are drawn only then.
  virtual int32_t mapMode() const = 0;
  // Animation time in seconds, wrapping to 0 above 1000.
  virtual double animationTime() const = 0;
  // The 90-degree projection of the environment cube's faces.
  virtual glm::mat4 cubeProjection() const = 0;
  // The shadow eye position (world units), the light's direction and up vector.
  virtual glm::dvec3 shadowEyePosition() const = 0;
  virtual glm::dvec3 lightDirection() const = 0;
  virtual glm::dvec3 lightUp() const = 0;
  // The four cascade projections and the wide one.
  virtual glm::mat4 cascadeProjection(int32_t cascade) const = 0;
  virtual glm::mat4 wideShadowProjection() const = 0;
  // The water reflection's mirror matrix and the transform that reflects the camera position.
  virtual glm::dmat4 mirrorMatrix() const = 0;
  virtual glm::dmat4 reflectionTransform() const = 0;
  // The render size in pixels (the screen record).
  virtual glm::vec2 renderSize() const = 0;
};
