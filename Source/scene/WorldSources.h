#pragma once
// The world's answers to the two services that read it: the particle manager (ParticleWorld) and
// the physics queries (QueryWorldSource).
//
// Both interfaces ask for values by functions named after the world's own data members
// (worldTime(), windStrength(), cloudCover(), mapMode(), ...). World keeps those members under
// their design names, which the scripts' properties, the update and the frame passes use, so it
// cannot also declare functions of those names. This small object answers for it instead: the
// world owns one for its whole life, made in the constructor, and hands it to the particle manager
// and the physics queries in the second stage of its load. Every answer reads the world's members
// at the moment it is asked; nothing is copied.
//
// Threads: main thread only, as the world it reads.

#include "services/ParticleSources.h"
#include "services/PhysicsQuerySources.h"

class World;

class WorldSources : public ParticleWorld, public QueryWorldSource {
 public:
  explicit WorldSources(const World& world) : world(world) {}

  // ---- ParticleWorld ----
  int32_t seed() const override;
  double worldTime() const override;
  double windStrength() const override;
  double cloudCover() const override;
  glm::dvec3 sunDirection() const override;
  bool ssaoEnabled() const override;
  bool highQualityWater() const override;
  int32_t mapMode() const override;
  double animationTime() const override;
  // The world's cubeProjectionMatrix in single precision.
  glm::mat4 cubeProjection() const override;
  // The shadow frame of the world's last off-screen passes: the shadow centre on the ground below
  // the camera, the light's direction (the sun's) and the local up at the centre.
  glm::dvec3 shadowEyePosition() const override;
  glm::dvec3 lightDirection() const override;
  glm::dvec3 lightUp() const override;
  // shadowMatrices[cascade] (0..3) and shadowMatrices[4].
  glm::mat4 cascadeProjection(int32_t cascade) const override;
  glm::mat4 wideShadowProjection() const override;
  // reflectionMatrix (the mirror about the local up) and reflectionPlaneMatrix (the mirror with
  // the plane's translation, which moves the camera to its reflected place).
  glm::dmat4 mirrorMatrix() const override;
  glm::dmat4 reflectionTransform() const override;
  glm::vec2 renderSize() const override;

  // ---- QueryWorldSource ----
  // windStrength() above serves both interfaces.
  // The wind clock of the world's fixed step, windAnimationTime.
  double windPhase() const override;

 private:
  const World& world;
};
