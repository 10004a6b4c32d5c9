/*
 * Runs one application frame against a shared Vulkan context and resource cache, and adds X11
 * helpers for reading a window's pixels back. FrameHarness registers itself as the context's
 * application while it lives, so swapchain rebuilds call back into swapchainRecreated. It owns a
 * BloomChain and a FinalOutputQuad, and the quad samples the chain's output target, so the quad is
 * always built after the chain and destroyed before it. CoveringWindow and captureWindow talk to
 * the X server directly and do nothing when the window is not on X11.
 */
#include "render/FrameHarness.h"

#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <glm/gtc/matrix_transform.hpp>

#include "foundation/Log.h"

namespace render_test {

FrameHarness::FrameHarness(VulkanContext& context_, VXCache& cache_)
    : context(context_), cache(cache_), previousApplication(context_.application) {
  // Registering here means any swapchain rebuild from now on calls swapchainRecreated. The
  // destructor restores the previous application.
  context.application = this;
  keepWindowContents(context.window);
  // The chain must exist before the final output, because buildFinalOutput reads
  // bloomChain->outputTarget.
  buildBloomChain();
  buildFinalOutput();
}

FrameHarness::~FrameHarness() {
  // Frames still in flight may use these GPU objects, so the device must be idle before they are
  // freed.
  vkDeviceWaitIdle(context.device);
  // The quad goes first because it refers to the chain's output target.
  finalOutput.reset();
  bloomChain.reset();
  context.application = previousApplication;
}

void FrameHarness::buildBloomChain() {
  bloomChain.reset();
  bloomSource = context.mainRenderTarget.get();
  bloomChain = std::make_unique<BloomChain>(&cache, bloomSource->width, bloomSource->height);
}

void FrameHarness::buildFinalOutput() {
  finalOutput.reset();
  finalOutput = std::make_unique<FinalOutputQuad>(&cache, context.outputRenderPassInfo,
                                                  context.mainRenderTarget.get(), bloomChain->outputTarget.get());
  ++finalOutputBuilds;
}

void FrameHarness::swapchainRecreated() {
  // The application also re-reads the window size and saves its configuration here. The device is
  // idle during a rebuild.
  if (context.mainRenderTarget.get() != bloomSource) {
    finalOutput.reset();
    buildBloomChain();
  }
  buildFinalOutput();
}

glm::mat4 FrameHarness::projection() const {
  const RenderPassInfo& main = context.mainRenderPassInfo;
  // The scale is applied first, then the translation. For a width of 800, x = 0 maps to -1 and x =
  // 800 maps to 2·800/800 − 1 = 1.
  return glm::translate(glm::mat4(1.0f), glm::vec3(-1.0f, -1.0f, 0.0f)) *
         glm::scale(glm::mat4(1.0f), glm::vec3(2.0f / float(main.width), 2.0f / float(main.height), 1.0f));
}

bool FrameHarness::runFrame(const std::array<float, 4>& mainClearColour,
                            const std::function<void(VkCommandBuffer)>& drawIntoMainTarget) {
  if (!context.beginFrame()) {
    VXLog("returning early");
    return false;
  }
  FrameCommandBuffers& frame = *context.frameCommandBuffers;
  cache.currentCommandBuffer = frame.current();
  cache.recordPendingTextureUploads();
  if (bloomEnabled && !bloomChain->active) {
    bloomChain->createTargets();
  } else if (!bloomEnabled && bloomChain->active) {
    bloomChain->releaseIfIdle(false);
  }

  if (layer) layer->prepare(frame, context.mainRenderPassInfo);
  context.mainRenderTarget->beginRenderPass(frame, mainClearColour);
  if (drawIntoMainTarget) drawIntoMainTarget(frame.current());
  if (layer) layer->draw(frame);
  frame.endRenderPass();
  bloomChain->draw(frame, bloomEnabled);

  frame.beginOutputRenderPass();
  finalOutput->draw(frame);
  frame.endRenderPass();
  cache.currentCommandBuffer = VK_NULL_HANDLE;

  const glm::mat4 identity(1.0f);
  const glm::mat4 camera = currentProjection();
  cache.cameraUBO->updateCameraUBO(context.imageIndex, camera, identity, camera, identity, identity);
  if (layer) layer->updateUniforms();
  context.submitFrame();
  context.presentFrame();
  return true;
}

void keepWindowContents(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  // This is a silent no-op for a null window or any non-X11 subsystem.
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
  XSetWindowAttributes attributes{};
  // SDL creates its windows without backing store.
  attributes.backing_store = Always;
  XChangeWindowAttributes(info.info.x11.display, info.info.x11.window, CWBackingStore, &attributes);
  // The sync makes the server apply backing store before anything is drawn or read back.
  XSync(info.info.x11.display, False);
}

CoveringWindow::CoveringWindow() {
  Display* x = XOpenDisplay(nullptr);
  // On failure display stays null, so open() reports false and the destructor does nothing.
  if (!x) return;
  display = x;
  const int screen = DefaultScreen(x);
  window = XCreateSimpleWindow(x, RootWindow(x, screen), 0, 0, unsigned(DisplayWidth(x, screen)),
                               unsigned(DisplayHeight(x, screen)), 0, 0, 0);
  XMapRaised(x, window);
  XSync(x, False);
}

CoveringWindow::~CoveringWindow() {
  if (!display) return;
  Display* x = static_cast<Display*>(display);
  XDestroyWindow(x, window);
  XCloseDisplay(x);
}

std::vector<uint32_t> captureWindow(SDL_Window* window, int& width, int& height) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  std::vector<uint32_t> pixels;
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return pixels;
  Display* display = info.info.x11.display;
  XSync(display, False);
  XWindowAttributes attributes;
  XGetWindowAttributes(display, info.info.x11.window, &attributes);
  // The width and height are written before XGetImage. If the image fails, they hold the window
  // size while the returned vector is empty. If the earlier check fails, they are left unchanged.
  width = attributes.width;
  height = attributes.height;
  XImage* image = XGetImage(display, info.info.x11.window, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
  if (!image) return pixels;
  // Multiplying in size_t avoids int overflow for large windows.
  pixels.resize(size_t(width) * size_t(height));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) pixels[size_t(y) * size_t(width) + size_t(x)] = uint32_t(XGetPixel(image, x, y));
  }
  XDestroyImage(image);
  return pixels;
}

}  // namespace render_test
