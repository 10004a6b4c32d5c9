#include "render/CacheTestSupport.h"

#include <filesystem>
#include <fstream>

#include "common/LuaSearchPath.h"
#include "common/TestSupport.h"
#include "foundation/Paths.h"
#include "render/RenderTestSupport.h"

namespace render_test {

namespace {

std::unique_ptr<ModManager> modManagerWith(VXLuaEnvironment& environment,
                                           const std::map<std::string, std::string>& overrides) {
  environment.runString(
      "package.loaded['common/modManager'] = { init = function() end, orderedCmodLibraryPaths = {}, "
      "resourceOverrides = {} }");
  lua_State* L = environment.state();
  LuaRef table = LuaRef::getGlobal(L, "package")["loaded"].get()["common/modManager"].get()["resourceOverrides"];
  for (const auto& [path, file] : overrides) table[path] = file;
  LuaRef nil(L);
  return std::make_unique<ModManager>(&environment, nil, nil, nil, nil, std::vector<std::string>{});
}

std::unique_ptr<VXCache> cacheWith(SharedCache& shared, ModManager* modManager) {
  return std::make_unique<VXCache>(sharedWindowContext().context, shared.environment.get(), modManager,
                                   shared.materials.get(), nullptr, shared.cameraUBO.get(), nullptr, nullptr, false,
                                   nullptr);
}

}  // namespace

SharedCache& sharedCache() {
  static SharedCache* shared = [] {
    auto* s = new SharedCache;
    VulkanContext* context = sharedWindowContext().context;
    s->environment = std::make_unique<VXLuaEnvironment>(getResourcePath("scripts/"), "MainThread");
    s->moduleFolder = pelmora_test::makeTempDir("pelmora-descriptions") + "/";
    pelmora_test::addSearchFolder(*s->environment, s->moduleFolder);

    // A mod manager that enables no mods and overrides one shader path with an empty file and one
    // image path with a file tests write.
    s->emptyShaderPath = pelmora_test::makeTempDir("pelmora-override") + "/empty.frag.spv";
    std::ofstream(s->emptyShaderPath, std::ios::binary).flush();
    s->overriddenImagePath = pelmora_test::makeTempDir("pelmora-override") + "/overridden.png";
    s->modManager = modManagerWith(*s->environment, {{"spv/tests/empty.frag.spv", s->emptyShaderPath},
                                                     {"img/tests/overridden.png", s->overriddenImagePath}});

    s->cameraUBO = std::make_unique<CameraUBO>(context, false);
    s->materials = std::make_unique<MaterialTable>(*s->environment);
    s->cache = cacheWith(*s, s->modManager.get());
    return s;
  }();
  // A test that recreated the swapchain may have left the context with another image count. The
  // camera block is made per image, as the application remakes it then, so it is made again here
  // before a later test binds it; the caches read it through their pointer.
  VulkanContext* context = sharedWindowContext().context;
  if (shared->cameraUBO->buffers[0].size() != context->swapChainImages.size()) {
    shared->cameraUBO = std::make_unique<CameraUBO>(context, false);
    shared->cache->cameraUBO = shared->cameraUBO.get();
  }
  return *shared;
}

std::unique_ptr<ModManager> makeModManager(const std::map<std::string, std::string>& overrides) {
  return modManagerWith(*sharedCache().environment, overrides);
}

std::unique_ptr<VXCache> makeCache(ModManager* modManager) { return cacheWith(sharedCache(), modManager); }

void recordInFrame(VXCache& cache, const std::function<void()>& record) {
  VulkanContext* ctx = cache.context;
  ASSERT_TRUE(ctx->beginFrame());
  cache.currentCommandBuffer = ctx->frameCommandBuffers->current();
  cache.recordPendingTextureUploads();
  record();
  ctx->frameCommandBuffers->beginOutputRenderPass();
  ctx->frameCommandBuffers->endRenderPass();
  cache.currentCommandBuffer = VK_NULL_HANDLE;
  ctx->submitFrame();
  ctx->presentFrame();
}

void writeDescription(const std::string& name, const std::string& source) {
  std::filesystem::path file = sharedCache().moduleFolder + "mainThread/shaders/" + name + ".lua";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << source;
}

}  // namespace render_test
