#include "render/CacheTestSupport.h"

#include <filesystem>
#include <fstream>

#include "common/LuaSearchPath.h"
#include "common/TestSupport.h"
#include "foundation/Paths.h"
#include "render/RenderTestSupport.h"

namespace render_test {

SharedCache& sharedCache() {
  static SharedCache* shared = [] {
    auto* s = new SharedCache;
    VulkanContext* context = sharedWindowContext().context;
    s->environment = std::make_unique<VXLuaEnvironment>(getResourcePath("scripts/"), "MainThread");
    s->moduleFolder = pelmora_test::makeTempDir("pelmora-descriptions") + "/";
    pelmora_test::addSearchFolder(*s->environment, s->moduleFolder);

    // A mod manager that enables no mods and overrides one shader path with an empty file.
    s->emptyShaderPath = pelmora_test::makeTempDir("pelmora-override") + "/empty.frag.spv";
    std::ofstream(s->emptyShaderPath, std::ios::binary).flush();
    s->environment->runString(
        "package.loaded['common/modManager'] = { init = function() end, orderedCmodLibraryPaths = {}, "
        "resourceOverrides = {} }");
    lua_State* L = s->environment->state();
    LuaRef overrides = LuaRef::getGlobal(L, "package")["loaded"].get()["common/modManager"].get()["resourceOverrides"];
    overrides["spv/tests/empty.frag.spv"] = s->emptyShaderPath;
    s->overriddenImagePath = pelmora_test::makeTempDir("pelmora-override") + "/overridden.png";
    overrides["img/tests/overridden.png"] = s->overriddenImagePath;
    LuaRef nil(L);
    s->modManager = std::make_unique<ModManager>(s->environment.get(), nil, nil, nil, nil, std::vector<std::string>{});

    s->cameraUBO = std::make_unique<CameraUBO>(context, false);
    s->materials = std::make_unique<MaterialTable>(*s->environment);
    s->cache = std::make_unique<VXCache>(context, s->environment.get(), s->modManager.get(), s->materials.get(), nullptr,
                                         s->cameraUBO.get(), nullptr, nullptr, false, nullptr);
    return s;
  }();
  return *shared;
}

void writeDescription(const std::string& name, const std::string& source) {
  std::filesystem::path file = sharedCache().moduleFolder + "mainThread/shaders/" + name + ".lua";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << source;
}

}  // namespace render_test
