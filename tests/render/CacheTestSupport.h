#pragma once
// One resource cache per test process, on the shared window context: the main-thread Lua
// environment with a folder of test pipeline descriptions on its search path, a mod manager whose
// resource overrides point at test files, one camera, and the cache itself. Main thread only.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "render/CameraUBO.h"
#include "render/VXCache.h"
#include "scripting/ModManager.h"
#include "scripting/VXLuaEnvironment.h"
#include "terrain/MaterialTable.h"

namespace render_test {

struct SharedCache {
  std::unique_ptr<VXLuaEnvironment> environment;
  std::unique_ptr<ModManager> modManager;
  // The main thread's material table, from the resource scripts.
  std::unique_ptr<MaterialTable> materials;
  std::unique_ptr<CameraUBO> cameraUBO;
  std::unique_ptr<VXCache> cache;
  // Description modules written by tests land below this folder (it ends with "/").
  std::string moduleFolder;
  // The file the mod override of "spv/tests/empty.frag.spv" names: an empty file.
  std::string emptyShaderPath;
  // The file the mod override of "img/tests/overridden.png" names (tests write it).
  std::string overriddenImagePath;
};
SharedCache& sharedCache();

// A mod manager of the shared environment that enables no mods and whose resource overrides are
// exactly `overrides` (resource-relative path -> file).
std::unique_ptr<ModManager> makeModManager(const std::map<std::string, std::string>& overrides);
// A cache of its own on the shared window context and environment, with the shared material table
// and camera, and `modManager`'s overrides.
std::unique_ptr<VXCache> makeCache(ModManager* modManager);

// Runs `record` inside a frame, with `cache` pointed at the frame's command buffer as the
// application does (so pending texture uploads are recorded first), and finishes the frame.
void recordInFrame(VXCache& cache, const std::function<void()>& record);

// Writes the pipeline description module "mainThread/shaders/<name>" with the Lua source.
void writeDescription(const std::string& name, const std::string& source);

}  // namespace render_test
