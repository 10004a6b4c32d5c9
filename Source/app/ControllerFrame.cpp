// The application frame and the reaction to a rebuilt swapchain.
#include <algorithm>

#include "app/Controller.h"
#include "app/EventManager.h"
#include "foundation/Log.h"
#include "foundation/Timer.h"
#include "render/ScreenInfo.h"
#include "render/VulkanContext.h"

void Controller::frame(double /*interpolation: for the world's and the views' passes*/) {
  // Time step: every frame counts, also one that ends early, in seconds of clamped frame time.
  const double dt = std::clamp(frameTimer->secondsSinceLastCall(), 0.0, 0.1);
  elapsedTime += dt;
  fpsTimeLeft -= dt;
  if (fpsTimeLeft <= 0.0) {
    fpsTimeLeft += 1.0;
    FPS = framesThisSecond;
    framesThisSecond = 0;
  }
  ++framesThisSecond;

  if (screenModeChangePending) {
    screenModeChangePending = false;
    applyScreenMode(pendingResolution);
  }
  // A lost connection, exit to the menu, reloads and a world ready to load are handled here with
  // the world's life cycle.

  if (!vulkanContext->beginFrame()) {
    VXLog("returning early");
    eventManager->update();
    return;
  }
  FrameCommandBuffers& frameCommands = *vulkanContext->frameCommandBuffers;
  // The cache's texture uploads, the bloom targets and the world's off-screen passes are recorded
  // here with the cache, the bloom chain and the world.
  vulkanContext->mainRenderTarget->beginRenderPass(frameCommands, {0.0f, 0.0f, 0.0f, 1.0f});
  // The world's main pass and the root view's drawing join the main pass with them.
  frameCommands.endRenderPass();
  frameCommands.beginOutputRenderPass();
  // The final output quad draws the main target into the output pass once it exists; the camera
  // buffers are filled for this image with the projection.
  frameCommands.endRenderPass();
  vulkanContext->submitFrame();
  vulkanContext->presentFrame();
  eventManager->update();
  // The world-creation countdown runs here with the world's life cycle.
}

void Controller::swapchainRecreated() {
  int width = 0, height = 0;
  SDL_GetWindowSize(window, &width, &height);
  screenInfo->setWindowSize(static_cast<float>(width), static_cast<float>(height));
  // The projection and the final output quad are renewed here with the views and the output quad.
  saveWindowSettings();
}
