#pragma once
// The application's frame, run as the application runs it, over the shared window context and
// the shared resource cache: beginFrame (a refused frame logs "returning early" and stops there);
// the cache pointed at the frame's command buffer and its pending texture uploads recorded; the
// bloom check (the chain's targets created when bloomEnabled is set and it is not active, its
// release check run when it is clear and the chain is active); the main render target's pass
// (cleared, then the caller's draws); BloomChain::draw with bloomEnabled; the output pass with the
// final output draw, which samples the chain's output target; the cache's command buffer reset;
// the camera block of the acquired image (cameraProjection, by default a pixel projection of the
// main target, y down, and the identity as view); submit and present.
//
// A FrameLayer takes the place of the application's user interface in that frame: prepare before
// the main render pass begins, draw inside it after the caller's draws, and updateUniforms after
// the camera block, before the submission (tests/ui/ViewFrameHarness.h puts a view tree there).
//
// While it lives it is the context's application: every swapchain rebuild rebuilds its
// FinalOutputQuad from the new output pass (and its bloom chain first when the rebuild made a new
// main render target). Main thread only.

#include <SDL2/SDL.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <glm/mat4x4.hpp>

#include "render/PostPasses.h"
#include "render/RenderTarget.h"
#include "render/VXCache.h"
#include "render/VXDrawQuad.h"
#include "render/VulkanContext.h"

namespace render_test {

// What a tree of drawing objects does in one application frame.
class FrameLayer {
 public:
  virtual ~FrameLayer() = default;
  // Before the main render pass: uploads and pipelines, recorded into the frame's current buffer.
  virtual void prepare(FrameCommandBuffers& frame, const RenderPassInfo& mainTarget) = 0;
  // Inside the main render pass.
  virtual void draw(FrameCommandBuffers& frame) = 0;
  // The uniform blocks of what was drawn, for the acquired image, before the submission.
  virtual void updateUniforms() = 0;
};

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
  // The camera block's projection: cameraProjection when set, else projection().
  glm::mat4 currentProjection() const { return cameraProjection ? *cameraProjection : projection(); }

  // The layer drawn in each frame (not owned), or none.
  FrameLayer* layer = nullptr;
  std::optional<glm::mat4> cameraProjection;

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

// Asks the X server to keep the window's whole contents even where other windows cover it. Tests
// running side by side share one X display, and all their windows open at its corner: without
// this, the part of a window that another test's window covers reads back black. The harness
// asks it of its context's window when it is made.
void keepWindowContents(SDL_Window* window);

// Another client's window over the display's corner, where the test windows open, raised above
// them while it lives: what a test running beside others meets.
class CoveringWindow {
 public:
  CoveringWindow();
  ~CoveringWindow();
  CoveringWindow(const CoveringWindow&) = delete;
  CoveringWindow& operator=(const CoveringWindow&) = delete;
  // False when the display could not be opened.
  bool open() const { return display != nullptr; }

 private:
  void* display = nullptr;  // the Xlib display
  unsigned long window = 0;
};

// The window's pixels as the X server holds them, 0x00RRGGBB each, row 0 first.
std::vector<uint32_t> captureWindow(SDL_Window* window, int& width, int& height);

}  // namespace render_test
