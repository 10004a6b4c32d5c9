#include "render/RenderBenchSupport.h"

#include <SDL2/SDL.h>

#include <stdexcept>

namespace render_bench {
namespace {

class NoApplication : public RendererApplication {
 public:
  void swapchainRecreated() override {}
};

}  // namespace

VulkanContext& context() {
  static VulkanContext* shared = [] {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) throw std::runtime_error(SDL_GetError());
    SDL_Window* window = SDL_CreateWindow("pelmora texture bench", 0, 0, 128, 96, SDL_WINDOW_VULKAN);
    if (!window) throw std::runtime_error(SDL_GetError());
    static NoApplication application;
    static VRState vr;
    return new VulkanContext(&application, window, &vr, 128, 96, false);
  }();
  return *shared;
}

void presentClearFrame(VulkanContext& ctx) {
  if (!ctx.beginFrame()) return;
  ctx.frameCommandBuffers->beginOutputRenderPass();
  vkCmdEndRenderPass(ctx.frameCommandBuffers->current());
  ctx.submitFrame();
  ctx.presentFrame();
}

}  // namespace render_bench
