#pragma once
// The window and Vulkan context that the texture and cache benchmarks share (the frame
// benchmarks of this binary make their own swapchains on windows of their own).

#include "render/VulkanContext.h"

namespace render_bench {

VulkanContext& context();
// A frame that only clears the output image.
void presentClearFrame(VulkanContext& ctx);

}  // namespace render_bench
