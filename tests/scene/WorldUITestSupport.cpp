/*
 * Support code for the world UI tests: it counts pixels near a colour, projects a world point to
 * the pixel it lands on, builds a physics snapshot of hand-made terrain fans, and owns a
 * game-object renderer together with the managers it needs. A FanSnapshot is filled by calls to
 * addFan, and fill must come after the last of them before the queries read anything.
 * WorldObjectRenderer sets the world's sun and shadow fields, then creates the lighting manager,
 * the animation manager and the renderer in that order, and destroys them in reverse once the
 * device is idle.
 */
#include "WorldUITestSupport.h"

#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

#include "render/CacheTestSupport.h"
#include "render/RenderTestSupport.h"
#include "render/VXCache.h"
#include "render/VulkanContext.h"
#include "scene/GameObjectRenderer.h"
#include "scene/LightingManager.h"
#include "services/AnimationManager.h"

namespace scene_test {

int countColour(const ui_test::TargetPixels& pixels, const glm::vec4& colour) {
  int count = 0;
  for (int row = 0; row < pixels.height; ++row) {
    for (int column = 0; column < pixels.width; ++column) {
      const glm::vec4 p = pixels.at(column, row);
      bool near = true;
      // A channel at 0.84 still matches 0.85, while one at 0.80 does not.
      for (int i = 0; i < 4; ++i) near = near && std::abs(p[i] - colour[i]) <= 0.02f;
      count += near;
    }
  }
  return count;
}

bool projectToPixel(const ui_test::ViewFrameHarness& harness, const glm::dvec3& point, const glm::dvec3& eye,
                    const glm::dvec3& forward, const glm::dvec3& up, int& column, int& row) {
  // The camera sits at the origin and the point is taken relative to the eye. This gives the same
  // result as a look-at from the eye itself.
  const glm::dmat4 view = glm::lookAt(glm::dvec3(0.0), forward, up);
  const glm::dvec4 clip = harness.screen.projectionMatrix * view * glm::dvec4(point - eye, 1.0);
  // When w is zero or negative, the point lies in the camera's plane or behind it, so it has no
  // pixel.
  if (clip.w <= 0.0) return false;
  const double x = clip.x / clip.w;
  const double y = clip.y / clip.w;
  // Normalised x runs from -1 to 1 across the width. For example, x = 0 at a width of 800 gives
  // column 400.
  column = int(std::floor((x * 0.5 + 0.5) * harness.screen.renderWidth));
  row = int(std::floor((y * 0.5 + 0.5) * harness.screen.renderHeight));
  return true;
}

FanSnapshot::FanSnapshot(const glm::dvec3& playerDirection)
    : queries(shelf.lookup(), &shelf.environment(), &worldSource, &rendererSource, &animationSource),
      player(glm::normalize(playerDirection)),
      frame(services_test::tangentFrame(player)) {}

VertID FanSnapshot::addFan(uint64_t firstID, double east, double north, int n, double radius,
                           int32_t lastFaceLevel) {
  writer.addVert(firstID, frame.direction(east, north), 0.0);
  for (int i = 0; i < n; ++i) {
    // For n = 4 the ring vertices sit at 0°, 90°, 180° and 270° around the centre.
    const double a = 2.0 * M_PI * i / n;
    writer.addVert(firstID + 1 + uint64_t(i), frame.direction(east + radius * std::cos(a), north + radius * std::sin(a)),
                   0.0);
  }
  for (int i = 0; i < n; ++i) {
    // Face i joins the centre to ring vertices i and i + 1, and the last face wraps back to ring
    // vertex 0. Only that last face gets lastFaceLevel; the others are level 21.
    writer.addFace(firstID + 100 + uint64_t(i), firstID, firstID + 1 + uint64_t(i), firstID + 1 + uint64_t((i + 1) % n),
                   i == n - 1 ? lastFaceLevel : 21);
  }
  return firstID;
}

// fill returns the number of faces it refused, so every fan must fit.
void FanSnapshot::fill() { EXPECT_EQ(writer.fill(player), 0) << "faces refused by full cells"; }

WorldObjectRenderer::WorldObjectRenderer(World& world_, const glm::dvec3& origin) : world(world_) {
  VXCache* cache = world.cache;
  world.sunDirection = glm::dvec3(0.0, 1.0, 0.0);
  world.shadowCentre = origin;
  world.shadowCentreDirection = glm::normalize(origin);
  world.shadowLightDirection = world.sunDirection;
  world.updateProjectionMatrix();
  // The sun and shadow fields must be set before this call and before the managers below are
  // built.
  world.updateShadowMatrices(0.0);
  world.lightingManager = std::make_unique<LightingManager>(cache->context, &world, origin, cache->atmosphere.get(),
                                                            cache->randomDirectionTexture);
  world.animationManager = std::make_unique<AnimationManager>(cache->luaEnvironment, cache);
  world.gameObjectRenderer = std::make_unique<GameObjectRenderer>(&world, world.luaEnvironment, origin,
                                                                  world.lightingManager.get(), cache->atmosphere.get(),
                                                                  world.animationManager.get());
  renderer = world.gameObjectRenderer.get();
}

WorldObjectRenderer::~WorldObjectRenderer() {
  // Waiting for the device lets the GPU finish with these objects. The renderer goes first because
  // it was built with pointers to the other two.
  vkDeviceWaitIdle(world.cache->context->device);
  world.gameObjectRenderer.reset();
  world.animationManager.reset();
  world.lightingManager.reset();
}

void WorldObjectRenderer::apply(ClientGOMRenderData batch, int frames) {
  renderer->batchQueue->push(std::move(batch));
  for (int i = 0; i < frames; ++i) {
    render_test::recordFrame(*world.cache->context, [&](FrameCommandBuffers& frame) {
      // Each recorded frame applies the queued batches at a step of 1/60 s.
      renderer->applyLogicBatches(frame, renderer->origin, glm::dvec3(0.0, 0.0, -1.0), 0.0, 1.0 / 60.0, 1.0);
    });
  }
}

}  // namespace scene_test
