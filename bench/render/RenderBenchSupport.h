#pragma once
// What the texture and cache benchmarks share: one window with its Vulkan context (the frame
// benchmarks of this binary make their own swapchains on windows of their own), and a main-thread
// resource cache on it.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "render/CameraUBO.h"
#include "render/FrameCommandBuffers.h"
#include "render/VXCache.h"
#include "render/VulkanContext.h"
#include "scripting/ModManager.h"
#include "scripting/VXLuaEnvironment.h"
#include "terrain/MaterialTable.h"

namespace render_bench {

VulkanContext& context();
// A frame that only clears the output image.
void presentClearFrame(VulkanContext& ctx);
// Records `record` into one frame with its output pass, submits, presents and waits for the
// device.
void recordedFrame(VulkanContext& ctx, const std::function<void(FrameCommandBuffers&)>& record);

// A cache on context(): the resource scripts, a mod manager enabling no mods whose resource
// overrides are `overrides` (relative path -> file), the main thread's material table, one camera.
struct BenchCache {
  explicit BenchCache(const std::map<std::string, std::string>& overrides = {});
  std::unique_ptr<VXLuaEnvironment> environment;
  std::unique_ptr<ModManager> modManager;
  std::unique_ptr<MaterialTable> materials;
  std::unique_ptr<CameraUBO> camera;
  std::unique_ptr<VXCache> cache;
};

}  // namespace render_bench
