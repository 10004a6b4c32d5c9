/*
 * Draws the VR pointer ray, its hit point and the teleport ray as three small drawables. The
 * constructor uploads fixed unit geometry once: a line from the origin to z = -1 and a single
 * point at the origin. Each frame, updatePointer turns the hand poses and lengths into a model
 * matrix and colour per drawable, writes them into that drawable's "v0" block for the current
 * swapchain image, and sets the show flags. draw then issues only the flagged draws. Buffers
 * outlive their drawables, so the destructor resets the drawables first.
 */
#include "scene/VXVRRenderer.h"

#include <cstring>

#include <glm/gtc/matrix_transform.hpp>

#include "render/FrameCommandBuffers.h"
#include "render/VRState.h"
#include "render/VXCache.h"
#include "render/VXDrawable.h"
#include "render/VulkanContext.h"
#include "scene/World.h"

namespace {
// Each drawable reads one 12-byte binding, a float3 position at location 0, and a per-image
// dynamic "v0" block of sizeof(PointerBlock) bytes for the vertex stage, besides the camera block.
std::unique_ptr<VXDrawable> pointerDrawableFor(VXCache* cache, const char* pipeline) {
  auto drawable = std::make_unique<VXDrawable>(
      cache, cache->context->mainRenderTarget->renderPassInfo, pipeline, 1,
      std::vector<VkVertexInputBindingDescription>{{0, 12, VK_VERTEX_INPUT_RATE_VERTEX}},
      std::vector<VkVertexInputAttributeDescription>{{0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0}}, 0, cache->vrActive);
  drawable->addDynamicUBO_(sizeof(VXVRRenderer::PointerBlock), "v0", VK_SHADER_STAGE_VERTEX_BIT);
  drawable->addCameraUBO(*cache->cameraUBO);
  drawable->finalize();
  return drawable;
}
}  // namespace

VXVRRenderer::VXVRRenderer(VRState* state, VXCache* cache) : vulkanContext(cache->context), vrState(state) {
  // 1.
  showTeleport = showPointer = showPoint = false;
  // 2.
  const float line[6] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, -1.0f};
  const float point[3] = {0.0f, 0.0f, 0.0f};
  // All three uploads share one single-time command buffer, so they finish together before
  // endSingleTimeCommands returns.
  VkCommandBuffer cmd = vulkanContext->beginSingleTimeCommands();
  vulkanContext->createDeviceLocalBuffer(cmd, pointerLineBuffer, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, sizeof(line), line,
                                         "VXVRRenderer a");
  vulkanContext->createDeviceLocalBuffer(cmd, pointBuffer, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, sizeof(point), point,
                                         "VXVRRenderer b");
  vulkanContext->createDeviceLocalBuffer(cmd, teleportLineBuffer, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, sizeof(line),
                                         line, "VXVRRenderer c");
  vulkanContext->endSingleTimeCommands(cmd);
  // 3.
  pointerDrawable = pointerDrawableFor(cache, "vrPointer");
  pointDrawable = pointerDrawableFor(cache, "vrPoint");
  teleportDrawable = pointerDrawableFor(cache, "vrPointer");
}

VXVRRenderer::~VXVRRenderer() {
  // The drawables go before the vertex buffers they draw from.
  pointerDrawable.reset();
  pointDrawable.reset();
  teleportDrawable.reset();
  vulkanContext->destroySingleBuffer(pointerLineBuffer);
  vulkanContext->destroySingleBuffer(pointBuffer);
  vulkanContext->destroySingleBuffer(teleportLineBuffer);
}

void VXVRRenderer::write(VXDrawable& drawable, const PointerBlock& block) {
  auto found = drawable.dynamicUBOs.find("v0");
  // A drawable without a "v0" block, or an image index past its buffers, writes nothing and keeps
  // the last block.
  if (found == drawable.dynamicUBOs.end() || found->second.empty()) return;
  const uint32_t image = vulkanContext->frameCommandBuffers->currentImageIndex;
  if (image < found->second[0].size()) std::memcpy(found->second[0][image].allocInfo.pMappedData, &block, sizeof(block));
}

void VXVRRenderer::updatePointer(World* world, double pointerLength, bool pointerHit) {
  const float s = float(kTrackingScale);
  const bool displayable = world && world->isDisplayable();
  // 1.
  if (!world || (displayable && world->pointerActive)) {
    showPointer = true;
    const glm::mat4& hand = vrState->pointerHandPose;
    const glm::vec4 t(glm::vec3(hand[3]) * s, 1.0f);
    const glm::vec4 colour(0.6f, 0.6f, 1.0f, 0.5f);
    // The unit line runs along -z, so scaling column 2 by the length stretches it to the ray. For
    // example, 2 m gives a factor of 2 × 100000 / 8388608 ≈ 0.0238, while the translation takes
    // the hand position times the same scale.
    pointerBlock.model = glm::mat4(hand[0], hand[1], hand[2] * float(pointerLength * kTrackingScale), t);
    pointerBlock.colour = colour;
    write(*pointerDrawable, pointerBlock);
    if (pointerHit) {
      showPoint = true;
      // The point uses the unscaled hand frame, moved by the scaled length along -z, so it sits at
      // the far end of the pointer line.
      pointBlock.model = glm::translate(glm::mat4(hand[0], hand[1], hand[2], t),
                                        glm::vec3(0.0f, 0.0f, -float(pointerLength * kTrackingScale)));
      pointBlock.colour = colour;
      write(*pointDrawable, pointBlock);
    } else {
      showPoint = false;
    }
  } else {
    showPointer = false;
    showPoint = false;
  }
  // 2.
  if (!world) {
    showTeleport = false;
    return;
  }
  if (displayable && world->teleportActive) {
    const glm::vec4 colour = world->teleportIntersection ? glm::vec4(0.6f, 1.0f, 0.6f, 0.5f)
                                                         : glm::vec4(1.0f, 0.6f, 0.6f, 0.5f);
    showTeleport = true;
    // The teleport ray's length is the world distance from the ray start to the teleport position,
    // scaled by 100000 rather than by kTrackingScale.
    const double h = glm::length(world->teleportPos - world->getPointerRayStart());
    const glm::mat4& hand = vrState->teleportHandPose;
    teleportBlock.model =
        glm::mat4(hand[0], hand[1], hand[2] * float(h * 100000.0), glm::vec4(glm::vec3(hand[3]) * s, 1.0f));
    teleportBlock.colour = colour;
    write(*teleportDrawable, teleportBlock);
  } else {
    showTeleport = false;
  }
}

void VXVRRenderer::draw(FrameCommandBuffers& frame, int32_t eye) {
  VkCommandBuffer cmd = frame.current();
  const VkDeviceSize zero = 0;
  // A drawable that is not ready, or has no descriptor set for this eye, is skipped silently. The
  // line buffers draw 2 vertices and the point buffer draws 1.
  const auto drawWith = [&](VXDrawable& drawable, const VMABuffer& buffer, uint32_t count) {
    if (!drawable.ready()) return;
    VkDescriptorSet set = drawable.getDescriptorSet(0, eye);
    if (!set) return;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, drawable.pipeline->handle());
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, drawable.pipeline->pipelineLayout, 0, 1, &set, 0,
                            nullptr);
    vkCmdBindVertexBuffers(cmd, 0, 1, &buffer.buffer, &zero);
    vkCmdDraw(cmd, count, 1, 0, 0);
  };
  if (showPointer) drawWith(*pointerDrawable, pointerLineBuffer, 2);
  if (showPoint) drawWith(*pointDrawable, pointBuffer, 1);
  if (showTeleport) drawWith(*teleportDrawable, teleportLineBuffer, 2);
}
