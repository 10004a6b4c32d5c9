// The application frame, the reaction to a rebuilt swapchain and the projection.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <typeinfo>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/mat3x3.hpp>
#include <SDL2/SDL_vulkan.h>

#include "render/VXDrawQuad.h"
#include "scene/VXVRRenderer.h"
#include "scene/World.h"
#include "app/Controller.h"
#include "app/EmptyFrame.h"
#include "app/EventManager.h"
#include "foundation/Log.h"
#include "logic/LogicMessages.h"
#include "foundation/Timer.h"
#include "render/CameraUBO.h"
#include "render/PostPasses.h"
#include "render/VRState.h"
#include "render/ScreenInfo.h"
#include "render/VXCache.h"
#include "render/VXDrawQuad.h"
#include "render/VulkanContext.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "ui/VXView.h"

void Controller::frame(double interpolation) {
  // 1. Time step: every frame counts, also one that ends early, in seconds of clamped frame time.
  const double dt = std::clamp(frameTimer->secondsSinceLastCall(), 0.0, 0.1);
  lastFrameStart = frameTimer->secondsSinceStart();
  lastFrameFinishedAfter = -1.0;
  elapsedTime += dt;
  fpsTimeLeft -= dt;
  if (fpsTimeLeft <= 0.0) {
    fpsTimeLeft += 1.0;
    FPS = framesThisSecond;
    framesThisSecond = 0;
  }
  ++framesThisSecond;

  // 2. to 4. A display-mode change, a lost connection, a reload or exit, a world ready to load.
  handleTransitions();

  // 5. The VR pointer on the interface.
  const World* scene = dynamic_cast<const World*>(world.get());
  if (vrState->active && (!world || (scene && scene->pointerActive))) {
    const glm::dmat4 hand(vrState->pointerHandPose);
    mainView->pointerMoved(glm::dvec3(hand[3]), -glm::dvec3(hand[2]), false, false);
  }

  // 6.
  if (!vulkanContext->beginFrame()) {
    VXLog("returning early");
    eventManager->update();
    return;
  }
  FrameCommandBuffers& frameCommands = *vulkanContext->frameCommandBuffers;
  // 7.
  cache->currentCommandBuffer = frameCommands.current();
  cache->recordPendingTextureUploads();
  // 8.
  if (bloomEnabled && !bloomChain->active) {
    bloomChain->createTargets();
  } else if (!bloomEnabled && bloomChain->active) {
    bloomChain->releaseIfIdle(false);
  }
  // 9.
  bool firstWorldFrame = false;
  if (world) {
    world->renderOffscreenPasses(frameCommands, interpolation, dt);
    if (gameState == GameStateLoading && world->isDisplayable()) {
      setGameState(GameStateLoadedRunning);
      firstWorldFrame = true;
    }
  }
  // 10.
  if (vrState->active) {
    recordVRFrame(frameCommands, interpolation, dt);
  } else {
    recordDesktopFrame(frameCommands, interpolation, dt);
  }
  // 11.
  cache->currentCommandBuffer = VK_NULL_HANDLE;
  vulkanContext->submitFrame();
  vulkanContext->presentFrame();
  if (firstWorldFrame) VXLog("The world's first frame is presented");
  // 12.
  eventManager->update();
  // 13.
  if (!world && worldCreationCountdown > 0) {
    --worldCreationCountdown;
    if (worldCreationCountdown == 0) {
      worldCreationCountdown = -1;
      createWorld();
    }
  }
}

bool Controller::loadingScreenFrameDue(double sinceFrame, double finishedAfter) {
  if (!(sinceFrame >= 0.0) || sinceFrame >= kLoadingScreenMaxFrameSeconds) return true;
  return sinceFrame >= kLoadingScreenFrameSeconds && finishedAfter >= 0.0 && sinceFrame >= 2.0 * finishedAfter;
}

std::string worldLoadFailureText(glm::ivec2 resolution) {
  return "There is not enough video memory to load this world at " + std::to_string(resolution.x) + " x " +
         std::to_string(resolution.y) + ". Choose a smaller resolution in Settings, then load the world again.";
}

bool Controller::pumpWhileWorldLoads() {
  if (!world || vrState->active || world->isDisplayable() || world->frameDataWaiting()) return false;
  // A load given up is dropped by the next frame's transitions.
  if (!world->loadFailure().empty()) return false;
  // The staged load is started by the frame's transitions: that frame is due at once.
  if (readyToLoadWorld || world->readyToLoadWorld()) return false;
  const double sinceFrame = frameTimer->secondsSinceStart() - lastFrameStart;
  if (lastFrameFinishedAfter < 0.0 && vulkanContext->lastFrameFinished()) lastFrameFinishedAfter = sinceFrame;
  if (loadingScreenFrameDue(sinceFrame, lastFrameFinishedAfter)) return false;
  // The load's long step runs early in a wait, or just after the frame now due, never late in
  // one: begun there it would hold the next frame back beyond the longest wait.
  if (world->longLoadStepNext() && sinceFrame >= kLoadingScreenFrameSeconds) return false;
  vulkanContext->submitAsyncTransfers();
  eventManager->update();
  // Until the next fixed step or the latest next frame, whichever comes first, in short waits: an
  // upload recorded meanwhile goes at the next call, and the frame's end is seen within them.
  const double untilStep = EventManager::kStepSeconds - eventManager->stepAccumulator;
  const double wait = std::clamp(std::min(untilStep, kLoadingScreenMaxFrameSeconds - sinceFrame), 0.0, 0.002);
  std::this_thread::sleep_for(std::chrono::duration<double>(wait));
  return true;
}

LuaRef Controller::joinRefusalTable(lua_State* L) const {
  if (!joinRefusal) return LuaRef(L);
  LuaRef table = LuaRef::newTable(L);
  table["reason"] = joinRefusal->reason;
  table["address"] = joinAddress;
  table["port"] = joinPort;
  LuaRef mods = LuaRef::newTable(L);
  int index = 1;
  for (const ModAwaitingApproval& mod : joinRefusal->modsAwaitingApproval) {
    LuaRef entry = LuaRef::newTable(L);
    entry["name"] = mod.name;
    entry["version"] = mod.version;
    entry["sha256"] = mod.sha256;
    mods[index++] = entry;
  }
  table["mods"] = mods;
  return table;
}

void Controller::handleTransitions() {
  // 2.
  if (screenModeChangePending) {
    screenModeChangePending = false;
    unloadWorldForDisplayChange();
    applyScreenMode(pendingResolution);
  }
  // The world's logic link reports readiness to load through the world.
  if (world && world->readyToLoadWorld()) readyToLoadWorld = true;
  // 3.
  if (world && world->connectionLost()) {
    keptScriptState.clear();
    reloadRequested = true;
    const JoinRefusal* refusal = world->joinRefusal();
    if (refusal && joinAddress.empty() && refusal->modsAwaitingApproval.empty()) {
      // This program's own server would not open the world: the player learns why as for a load
      // the device could not hold, under the title of what was asked.
      VXLog("ERROR:The world could not be opened: %s", refusal->reason);
      worldLoadFailure = refusal->reason;
      worldLoadFailureTitle = newWorldName.empty() ? "This world cannot be loaded" : "This world cannot be created";
    } else {
      connectionLost = true;
      connectionLostReason = world->connectionLostReason();
      if (refusal) joinRefusal = std::make_unique<JoinRefusal>(*refusal);
    }
  }
  // A world whose load the device could not hold goes the same way; the player learns why once
  // the menu is back.
  if (world && !world->loadFailure().empty()) {
    VXLog("ERROR:The world could not be loaded at %d x %d: %s", renderResolution.x, renderResolution.y,
          world->loadFailure());
    keptScriptState.clear();
    reloadRequested = true;
    worldLoadFailure = worldLoadFailureText(renderResolution);
    worldLoadFailureTitle = "This world cannot be loaded";
  }
  // A world whose identifier cannot name its folder is not loaded: it goes as a lost connection
  // goes, without a reason to present.
  if (!reloadRequested && readyToLoadWorld && world && loadingWorldFolder().empty()) {
    VXLog("ERROR:The world cannot be loaded; it is unloaded");
    keptScriptState.clear();
    reloadRequested = true;
  }
  // 4.
  if (reloadRequested) {
    reloadRequested = false;
    readyToLoadWorld = false;
    destroyWorld(true);
    gameState = GameStateMainMenu;
    rebuildMainThreadLua();
    if (connectionLost) {
      try {
        controllerModule->callFunction("presentConnectionLostAlert", connectionLostReason,
                                       joinRefusalTable(luaEnvironment->state()));
      } catch (const LuaException&) {
        // Logged by the module call.
      }
      connectionLost = false;
      joinRefusal.reset();
    }
    if (!worldLoadFailure.empty()) {
      const std::string text = std::move(worldLoadFailure);
      worldLoadFailure.clear();
      try {
        controllerModule->callFunction("presentWorldLoadFailure", text, worldLoadFailureTitle);
      } catch (const LuaException&) {
        // Logged by the module call.
      }
    }
  } else if (readyToLoadWorld) {
    readyToLoadWorld = false;
    gameState = GameStateLoading;
    rebuildMainThreadLua();  // waits for the GPU first
    world->startLoading(luaEnvironment.get(), randomGenerator.get(), cache.get());
  }
}

bool mainPassIsEmpty(bool hasWorld, const VXView& root) {
  if (hasWorld) return false;
  if (root.hidden || root.removed) return true;
  if (typeid(root) != typeid(VXView)) return false;
  return std::none_of(root.subviews.begin(), root.subviews.end(),
                      [](const VXView* view) { return !view->hidden && !view->removed; });
}

void Controller::recordDesktopFrame(FrameCommandBuffers& frameCommands, double interpolation, double dt) {
  RenderTarget& mainTarget = *vulkanContext->mainRenderTarget;
  // 1.
  mainView->prepareFrame(&frameCommands, vulkanContext->mainRenderPassInfo, 0, dt, interpolation, elapsedTime);
  if (mainPassIsEmpty(world != nullptr, *mainView)) {
    // An empty frame (the idle menu without any view) costs what it draws: the final output of a
    // cleared main target (black, and so is its bloom) is the output pass's own clear colour, so
    // the main pass, the bloom passes and the final output draw are left out. The next frame that
    // draws anything clears the main target again.
    frameCommands.beginOutputRenderPass();
    frameCommands.endRenderPass();
    const glm::mat4 identity(1.0f);
    cameraUBOs->updateCameraUBO(frameCommands.currentImageIndex, projection, identity, projection, identity,
                                identity);
    mainView->updateTransforms(1.0f, glm::dvec3(0.0), glm::dvec3(0.0));
    return;
  }
  // 2.
  mainTarget.beginRenderPass(frameCommands, {0.0f, 0.0f, 0.0f, 1.0f});
  // 3.
  glm::mat4 view(1.0f);
  if (world) {
    world->renderMainPass(frameCommands, 0);
    if (world->isDisplayable()) {
      const glm::dmat3 rotation = world->interpolatedPlayerRotation();
      const glm::dmat4 lookAt = glm::lookAtRH(glm::dvec3(0.0), -rotation[2], rotation[1]);
      view = glm::mat4(glm::inverse(lookAt));
      if (mainTarget.hasDepth) {
        VkClearAttachment clear{};
        clear.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
        clear.clearValue.depthStencil = {0.0f, 0};
        VkClearRect rect{};
        rect.rect.extent = {static_cast<uint32_t>(mainTarget.width), static_cast<uint32_t>(mainTarget.height)};
        rect.layerCount = 1;
        vkCmdClearAttachments(frameCommands.current(), 1, &clear, 1, &rect);
      }
    }
  }
  // 4.
  mainView->draw(&frameCommands, 0);
  frameCommands.endRenderPass();
  // 5.
  bloomChain->draw(frameCommands, bloomEnabled);
  // 6.
  frameCommands.beginOutputRenderPass();
  if (finalOutputQuad && finalOutputQuad->drawable) finalOutputQuad->draw(frameCommands);
  frameCommands.endRenderPass();
  // 7.
  const glm::mat4 identity(1.0f);
  cameraUBOs->updateCameraUBO(frameCommands.currentImageIndex, projection, identity, projection, identity, view);
  // 8.
  if (world && world->isDisplayable()) world->updateUniformBuffers(frameCommands);
  // 9.
  mainView->updateTransforms(1.0f, glm::dvec3(0.0), glm::dvec3(0.0));
}

void Controller::recordVRFrame(FrameCommandBuffers& frameCommands, double interpolation, double dt) {
  VREyeTarget* left = vrState->eyeTargets[0];
  if (!left || !vrState->eyeTargets[1]) {
    VXLog("ERROR: VR is active without both eye targets; nothing is drawn");
    return;
  }
  // 1.
  RenderPassInfo leftPass;
  leftPass.renderPass = left->renderPass;
  leftPass.width = left->width;
  leftPass.height = left->height;
  mainView->prepareFrame(&frameCommands, leftPass, 0, dt, interpolation, elapsedTime);
  mainView->updateTransforms(1.0f, glm::dvec3(0.0), glm::dvec3(0.0));
  // 2.
  for (int eye = 0; eye < 2; ++eye) {
    vrState->eyeTargets[size_t(eye)]->beginRenderPass(frameCommands, {0.0f, 0.0f, 0.0f, 1.0f});
    if (world) world->renderMainPass(frameCommands, eye);
    mainView->draw(&frameCommands, eye);
    if (vrRenderer) vrRenderer->draw(frameCommands, eye);
    frameCommands.endRenderPass();
  }
  // 3.
  if (!vrMirrorQuad) {
    vrMirrorQuad = std::make_unique<VXDrawQuad>();
    vrMirrorQuad->initMultisampled(cache.get(), vulkanContext->outputRenderPassInfo, left,
                                   glm::vec2(screenInfo->renderWidth, screenInfo->renderHeight), glm::vec2(0.0f),
                                   "drawQuadTexturedMS");
  }
  glm::dmat4 ortho(0.0);
  ortho[0][0] = 2.0 / screenInfo->renderWidth;
  ortho[1][1] = 2.0 / screenInfo->renderHeight;
  ortho[2][2] = 0.5;
  ortho[3] = glm::dvec4(-1.0, -1.0, 0.5, 1.0);
  vrMirrorQuad->updateUBO(glm::mat4(ortho), glm::dmat4(1.0), glm::vec4(1.0f));
  frameCommands.beginOutputRenderPass();
  vrMirrorQuad->draw(frameCommands, 0);
  frameCommands.endRenderPass();
  // 4.
  World* scene = dynamic_cast<World*>(world.get());
  double length = 100.0;
  bool hit = false;
  if (scene && scene->isDisplayable()) {
    scene->updateUniformBuffers(frameCommands);
    length = scene->pointerLengthMeters;
    hit = scene->pointerIntersection;
  } else {
    const glm::dmat4 hand(vrState->pointerHandPose);
    double distance = -100.0;
    if (mainView->rayIntersection(glm::dvec3(hand[3]), -glm::dvec3(hand[2]), &distance)) {
      length = distance;
      hit = true;
    }
  }
  if (vrRenderer) vrRenderer->updatePointer(scene, length, hit);
}

void Controller::unloadWorldForDisplayChange() {
  if (!world) return;
  keptScriptState.clear();
  reloadRequested = false;
  readyToLoadWorld = false;
  destroyWorld(true);
  gameState = GameStateMainMenu;
}

void Controller::setGameState(GameState state) {
  if (state == gameState) return;
  gameState = state;
  if (!controllerModule) return;
  try {
    controllerModule->callFunction("gameStateChanged", static_cast<int>(state));
  } catch (const LuaException&) {
    // Logged by the module call.
  }
}

void Controller::updateProjection() {
  const float f = 1.0f / std::tan(static_cast<float>(fovY * 0.5));
  const float aspect = screenInfo->renderWidth / screenInfo->renderHeight;
  constexpr float kNear = 1000.0f / 8388608.0f;
  glm::mat4 perspective(0.0f);
  perspective[0][0] = f / aspect;
  perspective[1][1] = f;
  perspective[2][3] = -1.0f;
  perspective[3][2] = kNear;
  projection = glm::mat4(glm::vec4(1.0f, 0.0f, 0.0f, 0.0f), glm::vec4(0.0f, -1.0f, 0.0f, 0.0f),
                         glm::vec4(0.0f, 0.0f, 1.0f, 0.0f), glm::vec4(0.0f, 0.0f, 0.0f, 1.0f)) *
               perspective;
  screenInfo->projectionMatrix = glm::dmat4(projection);
  if (world) world->updateProjectionMatrix();
}

void Controller::readWindowSize() {
  int width = 0, height = 0;
  SDL_GetWindowSize(window, &width, &height);
  if (width > 0 && height > 0) screenInfo->setWindowSize(static_cast<float>(width), static_cast<float>(height));
}

void Controller::windowSizeChanged() {
  const glm::vec2 known(screenInfo->windowWidth, screenInfo->windowHeight);
  readWindowSize();
  // SDL also reports a size the swapchain already has: as a fullscreen window first appears, or
  // when a rebuild found the window at its new size before SDL told of it. Nothing to rebuild
  // then; a size the screen record did not have yet is saved, as a rebuild would have.
  int width = 0, height = 0;
  SDL_Vulkan_GetDrawableSize(window, &width, &height);
  const VkExtent2D extent = vulkanContext->swapChainExtent;
  if (vulkanContext->swapchainValid && extent.width == static_cast<uint32_t>(width) &&
      extent.height == static_cast<uint32_t>(height)) {
    if (known != glm::vec2(screenInfo->windowWidth, screenInfo->windowHeight)) saveWindowSettings();
    return;
  }
  vulkanContext->requestSwapchainRecreate();
}

void Controller::swapchainRecreated() {
  readWindowSize();
  updateProjection();
  // The context's first swapchain comes before the cache and the bloom chain exist; the Lua
  // registration makes the first quad.
  if (cache && bloomChain) {
    if (cameraUBOs->buffers[0].size() != vulkanContext->swapChainImages.size()) {
      // The surface gave another image count: the context rebuilt the main render target, and
      // everything made per image (the camera buffers, every drawable of the interface and of the
      // world) no longer fits. It is all made again, now, before this frame records anything:
      // the world goes as at a display-mode change, and the Lua side is rebuilt.
      VXLog("WARNING:The swapchain's image count changed; the interface is rebuilt");
      unloadWorldForDisplayChange();
      cameraUBOs = std::make_unique<CameraUBO>(vulkanContext.get(), vrState->active);
      rebuildMainThreadLua();
    } else {
      finalOutputQuad.reset();
      finalOutputQuad = std::make_unique<FinalOutputQuad>(cache.get(), vulkanContext->outputRenderPassInfo,
                                                          vulkanContext->mainRenderTarget.get(),
                                                          bloomChain->outputTarget.get());
    }
  }
  saveWindowSettings();
}
