#pragma once
// The application's frame, run as the application runs it, over the shared window context and
// the shared resource cache: beginFrame (a refused frame logs "returning early" and stops there);
// the cache pointed at the frame's command buffer and its pending texture uploads recorded; the
// bloom check (the chain's targets created when bloomEnabled is set and it is not active, its
// release check run when it is clear and the chain is active); the main render target's pass
// (cleared, then the caller's draws); BloomChain::draw with bloomEnabled; the output pass with the
// final output draw, which samples the chain's output target; the cache's command buffer reset;
// the camera block of the acquired image (a pixel projection of the main target, y down, and the
// identity as view); submit and present.
//
// While it lives it is the context's application: every swapchain rebuild rebuilds its
// FinalOutputQuad from the new output pass (and its bloom chain first when the rebuild made a new
// main render target). Main thread only.

#include <SDL2/SDL.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <glm/mat4x4.hpp>

#include "render/PostPasses.h"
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
  // The application's bloom setting, off by default.
  bool bloomEnabled = false;
  std::unique_ptr<BloomChain> bloomChain;
  // The main render target the chain was built for.
  RenderTarget* bloomSource = nullptr;
  std::unique_ptr<FinalOutputQuad> finalOutput;
  int finalOutputBuilds = 0;

 private:
  void buildBloomChain();
  void buildFinalOutput();
};

// The window's pixels as the X server holds them, 0x00RRGGBB each, row 0 first.
std::vector<uint32_t> captureWindow(SDL_Window* window, int& width, int& height);

}  // namespace render_test
