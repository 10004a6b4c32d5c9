/*
 * Creates one Vulkan context on a 128 x 96 SDL window the first time it is asked for, and never
 * destroys it. Two frame helpers use that context, and both do nothing at all when beginFrame
 * fails. BenchCache gets the context first. It then puts a table for common/modManager into
 * package.loaded, copies the overrides into that table's resourceOverrides, and only then builds
 * the mod manager, material table, camera and cache, with each one given the members built before
 * it.
 */
#include "render/RenderBenchSupport.h"

#include <SDL2/SDL.h>

#include <stdexcept>

#include "foundation/Paths.h"

namespace render_bench {
namespace {

class NoApplication : public RendererApplication {
 public:
  void swapchainRecreated() override {}
};

}  // namespace

VulkanContext& context() {
  // The context is allocated with new and never deleted, so it outlives every other static. If the
  // lambda throws, the static stays uninitialized and the next call runs the lambda again.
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
  ctx.frameCommandBuffers->endRenderPass();
  ctx.submitFrame();
  ctx.presentFrame();
}

void recordedFrame(VulkanContext& ctx, const std::function<void(FrameCommandBuffers&)>& record) {
  if (!ctx.beginFrame()) return;
  record(*ctx.frameCommandBuffers);
  ctx.frameCommandBuffers->beginOutputRenderPass();
  ctx.frameCommandBuffers->endRenderPass();
  ctx.submitFrame();
  ctx.presentFrame();
  vkDeviceWaitIdle(ctx.device);
}

BenchCache::BenchCache(const std::map<std::string, std::string>& overrides) {
  VulkanContext& ctx = context();
  environment = std::make_unique<VXLuaEnvironment>(getResourcePath("scripts/"), "MainThread");
  // The Lua table must exist before the loop below writes into its resourceOverrides and before
  // ModManager is built on the environment.
  environment->runString(
      "package.loaded['common/modManager'] = { init = function() end, orderedCmodLibraryPaths = {}, "
      "resourceOverrides = {} }");
  lua_State* L = environment->state();
  LuaRef table = LuaRef::getGlobal(L, "package")["loaded"].get()["common/modManager"].get()["resourceOverrides"];
  for (const auto& [path, file] : overrides) table[path] = file;
  LuaRef nil(L);
  modManager = std::make_unique<ModManager>(environment.get(), nil, nil, nil, nil, std::vector<std::string>{});
  materials = std::make_unique<MaterialTable>(*environment);
  camera = std::make_unique<CameraUBO>(&ctx, false);
  cache = std::make_unique<VXCache>(&ctx, environment.get(), modManager.get(), materials.get(), nullptr, camera.get(),
                                    nullptr, nullptr, false, nullptr);
}

}  // namespace render_bench
