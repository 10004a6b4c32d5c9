// The world's fixed step: the logic interface, the staged load, and once loaded the scene's
// clocks, sun, player, listener, world-space views and particles, and the frame record that drives
// the logic thread.
#include <algorithm>
#include <cmath>
#include <memory>

#include <glm/geometric.hpp>

#include "foundation/Log.h"
#include "logic/Logic.h"
#include "logic/LogicMessages.h"
#include "render/GpuResources.h"
#include "render/VXAudio.h"
#include "scene/LocalPlayer.h"
#include "scene/LogicInterface.h"
#include "scene/World.h"
#include "scene/WorldUIObjectManager.h"
#include "scene/WorldUIViewManager.h"
#include "services/ParticleManager.h"
#include "services/PhysicsQueries.h"

void World::update(double dt) {
  // 1. Until the world is loaded this also keeps the logic thread ticking.
  if (logicInterface) logicInterface->update();
  // 2.
  if (!loaded_ || loadStage != 3) {
    if (!loadArmed || !loadFailure_.empty()) return;
    try {
      updateLoading();
    } catch (const DeviceMemoryError& error) {
      VXLog("ERROR:The world's load stage %d ran out of video memory (%s); the load is given up",
            static_cast<int>(loadStage) - 1, error.what());
      loadFailure_ = error.what();
    }
    return;
  }
  // 3. and 4.: the clocks stand still until the world is first shown.
  if (isDisplayable()) {
    advanceScene(dt);
  } else {
    loadingTime += dt;
  }
  // 5.
  postFrameInput();
}

void World::swapPhysicsQuerySnapshot() {
  if (physicsQueries) physicsQueries->takeFilledSnapshot();
}

void World::advanceScene(double dt) {
  // 1. World-space models moved without snapping settle one snapshot per step.
  if (uiObjectManager_) uiObjectManager_->advanceSnapshots();
  // 2.
  swapPhysicsQuerySnapshot();
  // 3.
  localPlayer->update(dt);
  const LocalPlayerPose& pose = localPlayer->interpolatedPose;
  // 4.
  if (audio) audio->setListener(pose.position, -pose.rotation[2], pose.rotation[1]);
  // 5.-7.
  worldTime += dt * speedMultiplier;
  sunRotation = worldTime * sunRotationSpeed;
  if (globalTimeZone) {
    const double a = std::atan2(localPlayer->normalizedPos.z, localPlayer->normalizedPos.x);
    if (!std::isnan(a)) sunRotation += a;
  }
  smoothedSunRotation += (sunRotation - smoothedSunRotation) * std::min(2.0 * dt, 1.0);
  // 8. and 9.
  placeSun();
  // 10.
  if (uiViewManager) uiViewManager->update(dt);
  // 11.
  if (particleManager) {
    particleManager->exchangeWithParticleThread(pose.position, localPlayer->approximateHeightAboveTerrain,
                                                speedMultiplier);
  }
  // 12.
  if (!terrainGenerationLogged) {
    VXLog("Terrain generation complete in %.3f seconds", loadingTime);
    terrainGenerationLogged = true;
  }
  // 13.-16.
  animationTime += std::min(speedMultiplier, 5.0) * dt;
  windAnimationTime += dt * std::min((windStrength * 0.1 + 0.5) * speedMultiplier, 5.0);
  if (windAnimationTime > 200.0 && (windStrength < 0.5 || speedMultiplier > 5.0 || windAnimationTime > 1000.0)) {
    windAnimationTime = 0.0;
  }
  if (animationTime > 1000.0) animationTime = 0.0;
}

void World::placeSun() {
  sunDeclination = 0.41 * std::sin(worldTime * yearSpeed * M_PI * 2.0);
  // (0, 0, 1) turned by the declination about x, then by the smoothed rotation about y.
  const double d = sunDeclination;
  const double r = smoothedSunRotation;
  sunDirection = glm::normalize(glm::dvec3(-std::cos(d) * std::sin(r), std::sin(d), std::cos(d) * std::cos(r)));
}

void World::postFrameInput() {
  // The player's values are those of the last frame's interpolation.
  auto input = std::make_unique<LogicFrameInput>();
  const LocalPlayerPose& pose = localPlayer->interpolatedPose;
  input->playerPosition = pose.position;
  input->viewDirection = -pose.rotation[2];
  input->heightAboveTerrain = localPlayer->approximateHeightAboveTerrain;
  input->detailFactor = renderDistanceFactor;
  input->renderDistance = renderDistance;
  input->decalRenderDistance = decalRenderDistance;
  input->worldTime = worldTime;
  input->speedMultiplier = speedMultiplier;
  input->speedIndex = speedMultiplierIndex;
  input->mapMode = mapMode;
  input->animationBufferIndex = animationBufferIndex;
  input->animatedObjectsCount = animatedObjectsCount;
  logicInterface->logic->inputQueue.push(LogicThreadMessage{LOGIC_INPUT_UPDATE, input.release()});
}
