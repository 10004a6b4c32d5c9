#pragma once
// The sky and the stars of a loaded world, drawn on the main thread.
//
// The sky is the terrain model's base icosahedron scaled to radius 1000000 around the camera,
// each face wound the other way, coloured by the sky shaders from the atmosphere's lookup tables;
// the stars are the 4096 points of the star table on the same sphere, each direction jittered by
// at most 0.05 per component and each magnitude taken from a row further down the table, both by
// the world seed, rotated with the sun and faded in at night and at altitude. The dome and the
// stars are drawn with rotation-only views, so the sky never moves with the camera.
//
// The world makes the renderer when it loads and destroys it with itself. Each frame it calls
// updateReflectionDrawables before the off-screen passes, sets starsVisible, calls updateUniforms
// for pass type 0, for 2 while the reflection drawables exist, and for 1, and draw inside the main
// colour pass (0), the environment cube pass (1, never with stars) and the water reflection pass
// (2). The depth pre-pass does not draw the sky.
//
// Main thread only.

#include <cstdint>
#include <memory>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "render/GpuResources.h"

class FrameCommandBuffers;
class ImageTexture;
class LightingManager;
class VulkanContext;
class VXAtmosphere;
class VXCache;
class VXDrawable;
class World;

// Whether stars show, 0..1: the larger of the height above the ground (0 on it, 1 from
// 50000 x 2^-23 above it) and the night (a smooth step from the sun 0.1 above the local horizon
// plane to 0.1 below it), times (1 - cloud cover)^2.
float starVisibility(const glm::dvec3& sunDirection, const glm::dvec3& cameraPosition, double cloudCover);

// The 4096 stars of a world seed as the star buffer holds them: unit direction x 1000000 and the
// magnitude of the row (i + offset) mod 4096, offset = hash(324423) & 4095.
std::vector<glm::vec4> starFieldForSeed(int32_t seed);
// The 60 dome vertices: every base face's corners c1, c0, c2, times 1000000.
std::vector<glm::vec3> skyDomeVertices();

class SkyRenderer {
 public:
  static constexpr double kDomeRadius = 1000000.0;
  static constexpr uint64_t kStarBufferSize = 65536;

  SkyRenderer(World* world, VXAtmosphere* atmosphere, VXCache* cache, LightingManager* lightingManager,
              int32_t worldSeed);
  ~SkyRenderer();
  SkyRenderer(const SkyRenderer&) = delete;
  SkyRenderer& operator=(const SkyRenderer&) = delete;

  // The reflection drawables follow the world's high-quality water setting.
  void updateReflectionDrawables();
  // The blocks of the pass type's drawables for the current swapchain image. `eye` is the
  // position the sky is seen from; `sunRotation` the angle the stars turn by.
  void updateUniforms(int32_t passType, const glm::dvec3& sunDirection, double sunRotation,
                      const glm::dvec3& cameraPosition, const glm::dvec3& eye, const glm::dvec3& viewDirection,
                      const glm::dvec3& up);
  void draw(FrameCommandBuffers& frame, int32_t passType, int32_t bufferIndex);

  VXCache* cache;
  VXAtmosphere* atmosphere;
  LightingManager* lightingManager;
  World* world;
  std::vector<glm::vec3> domeVertices;
  VMABuffer domeBuffer;  // "Sky a"
  ImageTexture* starTexture = nullptr;
  VMABuffer starBuffer;  // "Sky b"
  std::unique_ptr<VXDrawable> skyDrawable;
  std::unique_ptr<VXDrawable> skyCubeDrawable;
  std::unique_ptr<VXDrawable> skyReflectionDrawable;
  std::unique_ptr<VXDrawable> starsDrawable;
  std::unique_ptr<VXDrawable> starsReflectionDrawable;
  VulkanContext* vulkanContext;
  bool starsVisible = false;

 private:
  std::unique_ptr<VXDrawable> buildSky(const char* pipeline, bool cube, int32_t variant, bool reflection);
  std::unique_ptr<VXDrawable> buildStars(int32_t variant, bool reflection);
};
