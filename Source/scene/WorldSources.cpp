/*
 * Answers the particle manager's and the physics queries' questions by reading the held world's
 * members at the moment each is asked. Matrices are narrowed to single precision where the
 * interface takes floats.
 */
#include "scene/WorldSources.h"

#include <algorithm>

#include "render/ScreenInfo.h"
#include "scene/World.h"

int32_t WorldSources::seed() const { return world.worldSeed; }
double WorldSources::worldTime() const { return world.worldTime; }
double WorldSources::windStrength() const { return world.windStrength; }
double WorldSources::cloudCover() const { return world.cloudCover; }
glm::dvec3 WorldSources::sunDirection() const { return world.sunDirection; }
bool WorldSources::ssaoEnabled() const { return world.ssaoEnabled; }
bool WorldSources::highQualityWater() const { return world.highQualityWater; }
int32_t WorldSources::mapMode() const { return world.mapMode; }
double WorldSources::animationTime() const { return world.animationTime; }
glm::mat4 WorldSources::cubeProjection() const { return glm::mat4(world.cubeProjectionMatrix); }
glm::dvec3 WorldSources::shadowEyePosition() const { return world.shadowCentre; }
glm::dvec3 WorldSources::lightDirection() const { return world.shadowLightDirection; }
glm::dvec3 WorldSources::lightUp() const { return world.shadowCentreDirection; }

glm::mat4 WorldSources::cascadeProjection(int32_t cascade) const {
  // An out-of-range cascade is clamped: 7 reads shadowMatrices[3] and -1 reads shadowMatrices[0].
  // Index 4 is reached only through wideShadowProjection.
  return glm::mat4(world.shadowMatrices[std::clamp(cascade, 0, 3)]);
}

glm::mat4 WorldSources::wideShadowProjection() const { return glm::mat4(world.shadowMatrices[4]); }
glm::dmat4 WorldSources::mirrorMatrix() const { return world.reflectionMatrix; }
glm::dmat4 WorldSources::reflectionTransform() const { return world.reflectionPlaneMatrix; }

glm::vec2 WorldSources::renderSize() const {
  // Without screen info the render size reads as (0, 0).
  if (!world.screenInfo) return glm::vec2(0.0f);
  return glm::vec2(world.screenInfo->renderWidth, world.screenInfo->renderHeight);
}

// Reads windAnimationTime, which is separate from the animationTime answered above.
double WorldSources::windPhase() const { return world.windAnimationTime; }
