/*
 * Builds and feeds the sky dome and star field of a loaded world. Free functions derive the dome's
 * 60 vertices, the seeded star field and the star fade. The constructor uploads both into
 * device-local vertex buffers and makes the sky, cube-capture and star drawables, and
 * updateReflectionDrawables adds or drops the water-reflection pair. Each frame, updateUniforms
 * writes one pass type's blocks into the mapped memory of the current swapchain image, and draw
 * binds and issues those same drawables. The pass type picks the drawable throughout: 1 is the
 * environment cube (no stars), 2 the reflection, anything else the main sky.
 */
#include "scene/SkyRenderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <glm/gtc/matrix_transform.hpp>

#include "foundation/Hash.h"
#include "foundation/Log.h"
#include "render/CubeFaceDraws.h"
#include "render/FrameCommandBuffers.h"
#include "render/ScreenInfo.h"
#include "render/StarTable.h"
#include "render/Textures.h"
#include "render/VXAtmosphere.h"
#include "render/VXCache.h"
#include "render/VXDrawable.h"
#include "render/VulkanChoices.h"
#include "render/VulkanContext.h"
#include "scene/LightingManager.h"
#include "scene/World.h"
#include "terrain/TerrainIDs.h"

namespace {

// Hashes the key's eight bytes, lowest first, with 32-bit MurmurHash3 seeded by the world seed, so
// each (seed, key) pair gives one fixed value whatever the host byte order.
uint32_t starHash(int32_t seed, int64_t key) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(uint64_t(key) >> (8 * i));
  uint32_t out = 0;
  murmurHash3_x86_32(bytes, 8, uint32_t(seed), &out);
  return out;
}

// Copies a block into the mapped memory of the named dynamic uniform buffer for the current
// swapchain image, using only set [0]. A null drawable, an unknown name, an empty set list or an
// image index past that set's size writes nothing. The caller's size must equal the size declared
// with addDynamicUBO_ for that name.
void writeBlock(VXDrawable* drawable, const char* name, const void* data, size_t size) {
  if (!drawable) return;
  auto block = drawable->dynamicUBOs.find(name);
  if (block == drawable->dynamicUBOs.end() || block->second.empty()) return;
  const uint32_t image = drawable->context->frameCommandBuffers->currentImageIndex;
  if (image >= block->second[0].size()) return;
  std::memcpy(block->second[0][image].allocInfo.pMappedData, data, size);
}

}  // namespace

float starVisibility(const glm::dvec3& sunDirection, const glm::dvec3& cameraPosition, double cloudCover) {
  const double height = glm::length(cameraPosition);
  // The altitude term is 0 at distance 1 from the centre and reaches 1 at 1 + 50000/8388608, about
  // 1.006.
  const double a = std::clamp((height - 1.0) / (50000.0 / 8388608.0), 0.0, 1.0);
  // A camera exactly at the centre falls back to +Y as up, which avoids dividing by zero.
  const glm::dvec3 up = height > 0.0 ? cameraPosition / height : glm::dvec3(0.0, 1.0, 0.0);
  // t is 0 with the sun 0.1 above the local horizon plane and 1 with it 0.1 below; the next line
  // smooths it as 3t² − 2t³.
  const double t = std::clamp((0.1 - glm::dot(up, sunDirection)) / 0.2, 0.0, 1.0);
  const double night = t * t * (3.0 - 2.0 * t);
  const double clear = 1.0 - cloudCover;
  // Example: low altitude and the sun on the horizon give t = 0.5 and night = 0.5, and cloud cover
  // 0.5 makes clear² = 0.25, so the result is 0.125.
  return float(std::max(a, night) * clear * clear);
}

std::vector<glm::vec4> starFieldForSeed(int32_t seed) {
  const std::array<glm::vec4, kStarCount>& table = starTable();
  // Each direction takes its magnitude from row (i + offset) mod 4096. With offset 10, star 4090
  // takes the magnitude of row 4.
  const uint32_t offset = starHash(seed, 324423) & 4095u;
  // Maps a hash to 0..1 by dividing by 2^32 − 1.
  const auto u = [seed](int64_t k) { return double(starHash(seed, k)) / 4294967295.0; };
  std::vector<glm::vec4> stars(kStarCount);
  for (size_t i = 0; i < kStarCount; ++i) {
    const glm::vec4 row = table[i];
    const int64_t k = int64_t(i) * 4;
    // Star i uses keys 4i, 4i+1 and 4i+2. Each component moves by (u − 0.5) × 0.1, so by at most
    // 0.05, before normalising.
    const glm::vec3 jittered(float(row.x + (u(k) - 0.5) * 0.1), float(row.y + (u(k + 1) - 0.5) * 0.1),
                             float(row.z + (u(k + 2) - 0.5) * 0.1));
    const glm::vec3 direction = glm::normalize(jittered);
    stars[i] = glm::vec4(direction * float(SkyRenderer::kDomeRadius), table[(i + offset) % kStarCount].w);
  }
  return stars;
}

std::vector<glm::vec3> skyDomeVertices() {
  std::vector<glm::vec3> vertices;
  vertices.reserve(60);
  for (const std::array<int, 3>& face : icosahedronFaces) {
    // Emitting c1, c0, c2 swaps the first two corners and reverses each face's winding; 20 faces ×
    // 3 corners fill the 60 reserved slots.
    for (int corner : {face[1], face[0], face[2]}) {
      vertices.push_back(glm::vec3(icosahedronVerts[size_t(corner)] * SkyRenderer::kDomeRadius));
    }
  }
  return vertices;
}

SkyRenderer::SkyRenderer(World* owner, VXAtmosphere* worldAtmosphere, VXCache* resourceCache, LightingManager* lighting,
                         int32_t worldSeed)
    : cache(resourceCache),
      atmosphere(worldAtmosphere),
      lightingManager(lighting),
      world(owner),
      vulkanContext(resourceCache->context) {
  // 1.
  domeVertices = skyDomeVertices();
  // 2.
  VkCommandBuffer cmd = vulkanContext->beginSingleTimeCommands();
  // Both uploads are recorded into the one command buffer begun above and submitted by
  // endSingleTimeCommands below.
  vulkanContext->createDeviceLocalBuffer(cmd, domeBuffer, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                                         domeVertices.size() * sizeof(glm::vec3), domeVertices.data(), "Sky a");
  // 3. and 4.
  std::vector<glm::vec4> stars = starFieldForSeed(worldSeed);
  // 65536 bytes is 4096 stars × 16 bytes per vec4, the full vector starFieldForSeed returns.
  vulkanContext->createDeviceLocalBuffer(cmd, starBuffer, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, kStarBufferSize,
                                         stars.data(), "Sky b");
  vulkanContext->endSingleTimeCommands(cmd);
  // The host copy of the stars is freed after submission, but domeVertices is kept because draw
  // takes its vertex count from it.
  stars.clear();
  stars.shrink_to_fit();
  // 5.
  starTexture = cache->getTexture("img/star.png", false, false, true);
  // The main sky and the cube capture both use variant 0. The cube drawable renders into the
  // environment capture pass and is never double-buffered.
  skyDrawable = buildSky("sky", false, 0, false);
  skyCubeDrawable = buildSky("skyToCube", true, 0, false);
  starsDrawable = buildStars(0, false);
  // Makes the reflection pair now if the world already has high-quality water on.
  updateReflectionDrawables();
}

SkyRenderer::~SkyRenderer() {
  // The vertex buffers are destroyed first, then each drawable is released explicitly in a fixed
  // order rather than by member destruction.
  vulkanContext->destroySingleBuffer(domeBuffer);
  vulkanContext->destroySingleBuffer(starBuffer);
  skyDrawable.reset();
  skyCubeDrawable.reset();
  starsDrawable.reset();
  skyReflectionDrawable.reset();
  starsReflectionDrawable.reset();
}

std::unique_ptr<VXDrawable> SkyRenderer::buildSky(const char* pipeline, bool cube, int32_t variant, bool reflection) {
  // Reflection is tested before cube, so a call with both flags set builds a reflection drawable.
  // Double buffering follows the lighting manager's VR flag for reflection and the cache's VR flag
  // for the main sky, and is off for the cube.
  const RenderPassInfo& pass = reflection ? lightingManager->reflectionTargets[0]->renderPassInfo
                               : cube     ? lightingManager->environmentCapture->renderPassInfo
                                          : vulkanContext->mainRenderTarget->renderPassInfo;
  const bool doubleBuffered = reflection ? lightingManager->vrActive : cube ? false : cache->vrActive;
  auto drawable = std::make_unique<VXDrawable>(
      cache, pass, pipeline, 1, std::vector<VkVertexInputBindingDescription>{{0, 12, VK_VERTEX_INPUT_RATE_VERTEX}},
      std::vector<VkVertexInputAttributeDescription>{{0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0}}, variant, doubleBuffered);
  // The cube's vertex block is 464 bytes: a 64-byte projection, 384 bytes of six face matrices and
  // a 16-byte eye. Other passes use one 64-byte view matrix, matching what updateUniforms writes.
  drawable->addDynamicUBO_(cube ? 464 : 64, "v0", kVertexStage);
  drawable->addCameraUBO(*cache->cameraUBO);
  drawable->addUBO(atmosphere->uniformB, kAtmosphereBlockBSize, kFragmentStage);
  // 36 bytes: the sun vec4, the eye vec4 and the int pass type.
  drawable->addDynamicUBO_(36, "f0", kFragmentStage);
  drawable->addTexture(atmosphere->transmittance->view, atmosphere->transmittance->sampler, "t0");
  drawable->addTexture(atmosphere->irradiance->view, atmosphere->irradiance->sampler, "t0");
  const PingPongRenderTarget& exposure = lightingManager->exposureTarget();
  // The exposure comes as one view per swapchain image.
  drawable->addPerImageTexture(exposure.perImageViews, exposure.sampler, kFragmentStage);
  drawable->finalize();
  return drawable;
}

std::unique_ptr<VXDrawable> SkyRenderer::buildStars(int32_t variant, bool reflection) {
  const RenderPassInfo& pass = reflection ? lightingManager->reflectionTargets[0]->renderPassInfo
                                          : vulkanContext->mainRenderTarget->renderPassInfo;
  const bool doubleBuffered = reflection ? lightingManager->vrActive : cache->vrActive;
  auto drawable = std::make_unique<VXDrawable>(
      cache, pass, "stars", 1, std::vector<VkVertexInputBindingDescription>{{0, 16, VK_VERTEX_INPUT_RATE_VERTEX}},
      std::vector<VkVertexInputAttributeDescription>{{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0}}, variant,
      doubleBuffered);
  // 68 bytes: the 64-byte view matrix followed by the float point scale. The fragment block holds
  // only the 4-byte pass type.
  drawable->addDynamicUBO_(68, "v0", kVertexStage);
  drawable->addCameraUBO(*cache->cameraUBO);
  drawable->addDynamicUBO_(4, "f0", kFragmentStage);
  // The BRDF table stands in for a star image that did not load (logged where it was loaded).
  const bool loaded = starTexture && starTexture->view;
  drawable->addTexture(loaded ? starTexture->view : cache->brdfTable->view,
                       loaded ? starTexture->sampler : cache->brdfTable->sampler, "t0");
  const PingPongRenderTarget& exposure = lightingManager->exposureTarget();
  drawable->addPerImageTexture(exposure.perImageViews, exposure.sampler, kFragmentStage);
  drawable->finalize();
  return drawable;
}

void SkyRenderer::updateReflectionDrawables() {
  // Builds the reflection pair once when high-quality water is on and releases it when it is off.
  // With no reflection target the pair stays null, so the next call logs and tries again.
  if (world->highQualityWater) {
    if (!skyReflectionDrawable) {
      if (!lightingManager->reflectionTargets[0]) {
        VXLog("ERROR: the sky's reflection drawables need the lighting manager's reflection target");
        return;
      }
      skyReflectionDrawable = buildSky("sky", false, 2, true);
      starsReflectionDrawable = buildStars(2, true);
    }
  } else {
    skyReflectionDrawable.reset();
    starsReflectionDrawable.reset();
  }
}

void SkyRenderer::updateUniforms(int32_t passType, const glm::dvec3& sunDirection, double sunRotation,
                                 const glm::dvec3& cameraPosition, const glm::dvec3& eye,
                                 const glm::dvec3& viewDirection, const glm::dvec3& up) {
  // 1.
  VXDrawable* sky = passType == 1 ? skyCubeDrawable.get() : passType == 2 ? skyReflectionDrawable.get()
                                                                          : skyDrawable.get();
  // A lookAt from the origin keeps only the view's rotation, so camera translation never moves the
  // sky. The reflection pass adds the world's reflection matrix.
  glm::dmat4 rotation = glm::lookAt(glm::dvec3(0.0), viewDirection, up);
  if (passType == 2) rotation = rotation * world->reflectionMatrix;
  // 2.
  if (passType == 1) {
    struct {
      glm::mat4 projection;
      glm::mat4 faces[6];
      glm::vec4 eye;
    } block;
    static_assert(sizeof(block) == 464);
    block.projection = glm::mat4(world->cubeProjectionMatrix);
    for (int f = 0; f < 6; ++f) {
      // Each face matrix is the inverse of a lookAt from the eye toward that cube face, which
      // gives the face camera's to-world transform.
      block.faces[f] = glm::mat4(glm::inverse(
          glm::lookAt(eye, eye + glm::dvec3(cubeFaceDirection(f)), glm::dvec3(cubeFaceUpVector(f)))));
    }
    block.eye = glm::vec4(glm::vec3(eye), 1.0f);
    writeBlock(sky, "v0", &block, sizeof(block));
  } else {
    const glm::mat4 view(rotation);
    writeBlock(sky, "v0", &view, sizeof(view));
  }
  // 3.
  struct {
    glm::vec4 sun;
    glm::vec4 eye;
    int32_t passType;
  } f0{glm::vec4(glm::vec3(sunDirection), float(std::pow(world->cloudCover, 0.4))), glm::vec4(glm::vec3(eye), 1.0f),
       passType};
  static_assert(sizeof(f0) == 36);
  writeBlock(sky, "f0", &f0, sizeof(f0));
  // 4.
  if (passType == 1 || !starsVisible || starVisibility(sunDirection, cameraPosition, world->cloudCover) <= 0.001f) {
    return;
  }
  VXDrawable* stars = passType == 2 ? starsReflectionDrawable.get() : starsDrawable.get();
  const double visibility = starVisibility(sunDirection, cameraPosition, world->cloudCover);
  const ScreenInfo* screen = world->screenInfo;
  // Without screen info the height is 0, which makes the star scale 0.
  const double height = screen ? screen->renderHeight : 0.0;
  const double width = screen ? screen->renderWidth : 1.0;
  // Example: visibility 1 at a render height of 900 gives a scale of 0.5. In the reflection pass
  // at a render width of 2048 this becomes 0.25.
  double scale = visibility * height / 1800.0;
  if (passType == 2) scale = scale * 1024.0 / width;
  struct {
    glm::mat4 view;
    float scale;
  } v0{glm::mat4(rotation * glm::rotate(glm::dmat4(1.0), -sunRotation, glm::dvec3(0.0, 1.0, 0.0))), float(scale)};
  writeBlock(stars, "v0", &v0, 68);
  writeBlock(stars, "f0", &passType, sizeof(passType));
}

// bufferIndex picks the descriptor set of a double-buffered drawable. A drawable that is null, not
// ready, or has no set is skipped without a message.
void SkyRenderer::draw(FrameCommandBuffers& frame, int32_t passType, int32_t bufferIndex) {
  VkCommandBuffer cmd = frame.current();
  const VkDeviceSize zero = 0;
  const auto drawWith = [&](VXDrawable* drawable, const VMABuffer& buffer, uint32_t count) {
    if (!drawable || !drawable->ready()) return;
    VkDescriptorSet set = drawable->getDescriptorSet(0, bufferIndex);
    if (!set) return;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, drawable->pipeline->handle());
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, drawable->pipeline->pipelineLayout, 0, 1, &set, 0,
                            nullptr);
    vkCmdBindVertexBuffers(cmd, 0, 1, &buffer.buffer, &zero);
    if (drawable == skyCubeDrawable.get()) pushCubeFace(frame, drawable->pipeline->pipelineLayout, 0);
    vkCmdDraw(cmd, count, 1, 0, 0);
  };
  // 1.
  drawWith(passType == 1 ? skyCubeDrawable.get() : passType == 2 ? skyReflectionDrawable.get() : skyDrawable.get(),
           domeBuffer, uint32_t(domeVertices.size()));
  // 2.
  if (passType != 1 && starsVisible) {
    drawWith(passType == 2 ? starsReflectionDrawable.get() : starsDrawable.get(), starBuffer, uint32_t(kStarCount));
  }
}
