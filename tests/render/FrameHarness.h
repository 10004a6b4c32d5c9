#pragma once
// The application's frame, run as the application runs it, over the shared window context and
// the shared resource cache: beginFrame (a refused frame logs "returning early" and stops there);
// the cache pointed at the frame's command buffer and its pending texture uploads recorded; the
// main render target's pass (cleared, then the caller's draws); the bloom output's pass, where a
// plain 256 x 256 target cleared to black stands in for the bloom chain; the output pass with the
// final output draw; the cache's command buffer reset; the camera block of the acquired image (a
// pixel projection of the main target, y down, and the identity as view); submit and present.
//
// While it lives it is the context's application: every swapchain rebuild rebuilds its
// FinalOutputQuad from the new output pass. Main thread only.

#include <SDL2/SDL.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <glm/mat4x4.hpp>

#include "render/RenderTarget.h"
#include "render/VXCache.h"
#include "render/VXDrawQuad.h"
#include "render/VulkanContext.h"

namespace render_test {

class FrameHarness : public RendererApplication {
 public:
  FrameHarness(VulkanContext& context, VXCache& cache);
  ~FrameHarness() override;

  // One frame; false when beginFrame refused it.
  bool runFrame(const std::array<float, 4>& mainClearColour,
                const std::function<void(VkCommandBuffer)>& drawIntoMainTarget = {});
  void swapchainRecreated() override;

  // The pixel projection of the main render target: (0, 0) its top left, (width, height) its
  // bottom right.
  glm::mat4 projection() const;

  VulkanContext& context;
  VXCache& cache;
  RendererApplication* previousApplication;
  std::unique_ptr<RenderTarget> bloomOutput;
  std::unique_ptr<FinalOutputQuad> finalOutput;
  int finalOutputBuilds = 0;
};

// The window's pixels as the X server holds them, 0x00RRGGBB each, row 0 first.
std::vector<uint32_t> captureWindow(SDL_Window* window, int& width, int& height);

}  // namespace render_test
