#include "scene/World.h"

#include "render/FrameCommandBuffers.h"
#include "render/VXCache.h"
#include "render/VulkanContext.h"
#include "scene/GameObjectRenderer.h"
#include "scene/LightingManager.h"
#include "scene/LocalPlayer.h"
#include "scene/SkyRenderer.h"
#include "scene/TerrainRenderer.h"
#include "scene/WorldUIObjectManager.h"
#include "scene/WorldUITerrainMeshRenderer.h"
#include "scene/WorldUIViewManager.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "services/ParticleManager.h"

// The world's part of the application frame: the off-screen passes, the main pass and the uniform
// buffers of every renderer. All of it runs on the main thread, between the world's update and the
// submission of the frame.

namespace {
// The particle render groups whose early flag equals `early`, in their order, into the pass begun.
void drawParticleGroups(ParticleManager& particles, FrameCommandBuffers& frame, int32_t passType, int32_t eye,
                        bool early) {
  for (uint32_t group = 0; group < particles.renderGroups.size(); ++group) {
    if (particles.renderGroups[group].early == early) particles.drawRenderGroup(group, frame, eye, passType);
  }
}
}  // namespace

int32_t World::deepestSeaLevel() const {
  if (!terrainRenderer) return TerrainRenderer::kFirstLevel;
  for (int32_t level = terrainRenderer->levelCount - 1; level >= TerrainRenderer::kFirstLevel; --level) {
    if (terrainRenderer->sea[size_t(level)].vertexCount > 0) return level;
  }
  return TerrainRenderer::kFirstLevel;
}

void World::renderScenePass(FrameCommandBuffers& frame, int32_t passType, int32_t instance, int32_t eye) {
  // 1. The objects of the reflection pass follow c.
  const int32_t c = deepestSeaLevel();
  // 2. Objects, terrain (with its sea in the main pass), then the sky except in the depth pre-pass.
  GameObjectRenderer* objects = gameObjectRenderer.get();
  if (objects) {
    if (passType != 2) {
      objects->drawObjects(frame, passType, eye);
      objects->drawInstancedObjects(frame, passType, false, instance, eye);
    } else if (c > maxSubdivisionLevel - 5) {
      objects->drawInstancedObjects(frame, 2, false, instance, eye);
      objects->drawObjects(frame, 2, eye);
    }
  }
  if (terrainRenderer) terrainRenderer->draw(frame, passType, eye);
  if (passType != 3 && skyRenderer) skyRenderer->draw(frame, passType, eye);
  // 3. Particles are drawn only in the normal map mode, never into the depth pre-pass.
  ParticleManager* particles = (mapMode == 0 && passType != 3) ? particleManager.get() : nullptr;
  if (particles) drawParticleGroups(*particles, frame, passType, eye, true);
  // 4. Decals of the depth pre-pass and the colour pass.
  if (objects && (passType == 0 || passType == 3)) objects->drawDecals(frame, passType, false, eye);
  // 5. Transparent objects and their decals, then the world-space interface.
  if (passType == 0) {
    if (objects) {
      objects->drawInstancedObjects(frame, 0, true, 0, eye);
      objects->drawDecals(frame, 0, true, eye);
    }
    if (uiTerrainMeshRenderer) uiTerrainMeshRenderer->drawMeshes(frame, eye);
    if (uiObjectManager_) uiObjectManager_->drawShaderMeshes(frame, eye);
  }
  // 6. The particle groups drawn last.
  if (particles) drawParticleGroups(*particles, frame, passType, eye, false);
}

void World::renderReflectionPass(FrameCommandBuffers& frame, int eye) {
  if (!isDisplayable()) return;
  updateReflectionMatrices(glm::normalize(localPlayer->interpolatedPose.position));
  renderScenePass(frame, 2, 0, eye);
}

void World::renderOffscreenPasses(FrameCommandBuffers& frame, double interpolation, double dt) {
  if (!loaded_) return;
  // 1. The reflection resources follow highQualityWater.
  if (lightingManager) lightingManager->ensureReflectionTargets();
  if (terrainRenderer) terrainRenderer->updateSeaDrawables();
  if (gameObjectRenderer) gameObjectRenderer->updateReflectionPipelines();
  if (skyRenderer) skyRenderer->updateReflectionDrawables();
  if (particleManager) particleManager->ensureReflectionDrawables();
  // 2.
  localPlayer->interpolate(interpolation);
  // 3. At most one terrain frame per main-thread frame.
  if (terrainRenderer) terrainRenderer->takeNextFrame(frame);
  // 4. and 5.
  const double height = localPlayer->approximateHeightAboveTerrain;
  updateShadowMatrices(height);
  updateShadowFrame(localPlayer->interpolatedPose.position, height);
  // 6. The world views render into targets shaped as the application's main view.
  if (uiViewManager) {
    uiViewManager->prepareViews(frame, cache->context->mainRenderPassInfo, 0, dt, interpolation, animationTime);
  }
  // 7. Uploads of the world-space interface.
  if (uiObjectManager_) uiObjectManager_->prepareFrame(frame);
  if (uiTerrainMeshRenderer) uiTerrainMeshRenderer->prepareFrame(frame);
  // 8. The logic thread's render batches.
  const LocalPlayerPose& pose = localPlayer->interpolatedPose;
  if (gameObjectRenderer) {
    gameObjectRenderer->applyLogicBatches(frame, pose.position, -pose.rotation[2], interpolation, dt, speedMultiplier);
  }
  // 9. Shadows, ambient occlusion, the environment cube and the water reflection.
  if (lightingManager) lightingManager->render(frame, pose.position, -pose.rotation[2], pose.normalizedPosition, sunDirection);
}

void World::renderMainPass(FrameCommandBuffers& frame, int eye) {
  if (!isDisplayable()) return;
  renderScenePass(frame, 3, 0, eye);
  renderScenePass(frame, 0, 0, eye);
  if (uiViewManager) uiViewManager->drawViews(frame, eye);
}

void World::updateUniformBuffers(FrameCommandBuffers&) {
  if (!loaded_) return;
  // 1.
  if (VXLuaModule* module = luaEnvironment->getModule("mainThread/localPlayer")) module->callFunction("preUBOUpdate");
  // 2. Outside VR the eye is the interpolated position, in VR the tracked head.
  const LocalPlayerPose& pose = localPlayer->interpolatedPose;
  const glm::dvec3 eye = getRealPlayerHeadPos();
  const glm::dvec3 viewDirection = -pose.rotation[2];
  const glm::dvec3 up = pose.rotation[1];
  // 3. and 4. The world-space interface.
  if (uiViewManager) {
    const glm::dvec3 origin = gameObjectRenderer ? gameObjectRenderer->renderOrigin() : glm::dvec3(0.0);
    uiViewManager->updateViewTransforms(eye, eye, viewDirection, viewDirection, up, origin);
  }
  if (uiObjectManager_) uiObjectManager_->updateUniforms(eye, viewDirection, up);
  if (uiTerrainMeshRenderer) uiTerrainMeshRenderer->updateUniforms(eye, viewDirection, up);
  // 5. The sky, its stars only while they would show.
  if (skyRenderer) {
    skyRenderer->starsVisible = starVisibility(sunDirection, eye, cloudCover) > 0.001f;
    skyRenderer->updateUniforms(0, sunDirection, smoothedSunRotation, eye, eye, viewDirection, up);
    if (skyRenderer->skyReflectionDrawable) {
      skyRenderer->updateUniforms(2, sunDirection, smoothedSunRotation, eye, eye, viewDirection, up);
    }
    skyRenderer->updateUniforms(1, sunDirection, smoothedSunRotation, eye, eye, viewDirection, up);
  }
  // 6.
  if (terrainRenderer) terrainRenderer->updateUniforms(eye, viewDirection, up);
  if (gameObjectRenderer) gameObjectRenderer->updateUniformBuffers(eye, viewDirection, up);
  // 7. Particles only in the normal map mode: main, reflection, cube.
  if (mapMode == 0 && particleManager) {
    for (int32_t passType : {0, 2, 1}) particleManager->updateUniforms(eye, viewDirection, up, passType);
  }
}
