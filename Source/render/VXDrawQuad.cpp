/*
 * Builds a VXDrawable for each kind of textured quad, writes its "v0" uniform block and records
 * the six-vertex draw of the context's unit square. Every VXDrawQuad init path goes through
 * makeDrawable, which adds "v0" before anything else so that it is binding 0. The init path then
 * adds its camera and texture bindings in a fixed order that the shaders' binding numbers must
 * match, and finalizes. updateUBO fills the current image's mapped block and draw binds and draws.
 * setTexture and draw share textureChanged, so a texture still uploading is bound at the first
 * draw after its upload.
 */
#include "render/VXDrawQuad.h"

#include <cstring>

#include "foundation/Log.h"
#include "render/FrameCommandBuffers.h"
#include "render/Textures.h"
#include "render/VXCache.h"
#include "render/VulkanContext.h"

namespace {

const char* const kTextureName = "t0";

}  // namespace

void drawUnitQuad(FrameCommandBuffers& frame, VXDrawable& drawable, int32_t family) {
  VkCommandBuffer cmd = frame.current();
  // Instance 0 is the only instance these quads make; a null set means nothing is bound or drawn.
  VkDescriptorSet set = drawable.getDescriptorSet(0, family);
  if (!set) return;
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, drawable.pipeline->handle());
  const VkDeviceSize offset = 0;
  // Vertex binding 0 reads the shared unit quad from offset 0, matching
  // quadVertexBindingDescription.
  vkCmdBindVertexBuffers(cmd, 0, 1, &drawable.context->outputQuadBuffer.buffer, &offset);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, drawable.pipeline->pipelineLayout, 0, 1, &set, 0,
                          nullptr);
  vkCmdDraw(cmd, 6, 1, 0, 0);
}

std::vector<VkVertexInputBindingDescription> quadVertexBindingDescription() {
  // Stride 8 is one R32G32_SFLOAT position, the single attribute at location 0.
  return {{0, 8, VK_VERTEX_INPUT_RATE_VERTEX}};
}

std::vector<VkVertexInputAttributeDescription> quadVertexAttributeDescriptions() {
  return {{0, 0, VK_FORMAT_R32G32_SFLOAT, 0}};
}

void writeQuadBlock(void* out, const glm::mat4& transform, const glm::dmat4& clipTransform, const glm::vec4& colour,
                    glm::vec2 quadSize, glm::vec2 uvMin, glm::vec2 uvMax, bool clip) {
  // The array is sized for the clip variant; without clip only its first 112 bytes are filled and
  // copied. Float indices 16, 20, 24 and 28 are byte offsets 64, 80, 96 and 112.
  float block[kClipQuadBlockSize / sizeof(float)];
  std::memcpy(block, &transform[0][0], 64);
  std::memcpy(block + 16, &colour[0], 16);
  const float size[4] = {quadSize.x, quadSize.y, 0.0f, 1.0f};
  std::memcpy(block + 20, size, 16);
  // The range is stored as origin and extent: uvMin (0.25, 0) and uvMax (0.75, 1) give (0.25, 0,
  // 0.5, 1).
  const float uv[4] = {uvMin.x, uvMin.y, uvMax.x - uvMin.x, uvMax.y - uvMin.y};
  std::memcpy(block + 24, uv, 16);
  if (clip) {
    // The double-precision clip transform is narrowed to floats for the shader.
    const glm::mat4 clipFloat(clipTransform);
    std::memcpy(block + 28, &clipFloat[0][0], 64);
  }
  // One copy into the destination, of 176 bytes with clip or 112 without.
  std::memcpy(out, block, clip ? kClipQuadBlockSize : kQuadBlockSize);
}

void VXDrawQuad::makeDrawable(VXCache* cache_, const RenderPassInfo& renderPassInfo, const std::string& pipelineName,
                              int32_t variant, bool doubleBuffered, size_t blockSize) {
  drawable = std::make_unique<VXDrawable>(cache_, renderPassInfo, pipelineName, 1, quadVertexBindingDescription(),
                                          quadVertexAttributeDescriptions(), variant, doubleBuffered);
  // Added first, so "v0" is binding 0 of every VXDrawQuad pipeline.
  drawable->addDynamicUBO_(blockSize, kVertexBlockName, VK_SHADER_STAGE_VERTEX_BIT);
}

void VXDrawQuad::init(VXCache* cache_, const RenderPassInfo& renderPassInfo, int32_t variant, bool doubleBuffered,
                      bool clip_, ImageTexture* texture_, glm::vec2 quadSize_, glm::vec2 uvMin_, glm::vec2 uvMax_) {
  cache = cache_;
  clip = clip_;
  texture = texture_;
  quadSize = quadSize_;
  uvMin = uvMin_;
  uvMax = uvMax_;
  initialised = true;
  // Any earlier drawable is dropped before the upload check, so a failed init leaves no drawable
  // even on a quad that had one, while initialised is already true.
  drawable.reset();
  if (!texture->uploaded) {
    VXLog("ERROR:VXDrawQuad init called when texture hasn't been loaded yet.");
    return;
  }
  makeDrawable(cache, renderPassInfo, clip ? "drawQuadTexturedClip" : "drawQuadTextured", variant, doubleBuffered,
               clip ? kClipQuadBlockSize : kQuadBlockSize);
  // Bindings 1 and 2 are the camera block, then "t0", whose index setTexture later finds by name.
  drawable->addCameraUBO(*cache->cameraUBO);
  drawable->addTexture(texture->view, texture->sampler, kTextureName);
  drawable->finalize();
}

void VXDrawQuad::initWithRenderTarget(VXCache* cache_, const RenderPassInfo& renderPassInfo, int32_t variant,
                                      bool doubleBuffered, RenderTarget* target, glm::vec2 quadSize_, glm::vec2 uvMin_,
                                      glm::vec2 uvMax_, const std::string& pipelineName) {
  cache = cache_;
  makeDrawable(cache, renderPassInfo, pipelineName.empty() ? "drawQuadTextured" : pipelineName, variant,
               doubleBuffered, kQuadBlockSize);
  drawable->addCameraUBO(*cache->cameraUBO);
  // Binding 2 holds one view per swapchain image of the target. No "t0" is defined here, so a
  // drawable setTexture for "t0" is logged and ignored.
  drawable->addPerImageTexture(target->perImageViews, target->sampler, VK_SHADER_STAGE_FRAGMENT_BIT);
  drawable->finalize();
  renderTarget = target;
  initialised = true;
  uvMin = uvMin_;
  uvMax = uvMax_;
  quadSize = quadSize_;
}

void VXDrawQuad::initMultisampled(VXCache* cache_, const RenderPassInfo& renderPassInfo, VREyeTarget* eye,
                                  glm::vec2 quadSize_, glm::vec2 offset, const std::string& pipelineName) {
  cache = cache_;
  // Variant 2, single-buffered and without a camera block, so binding 1 is the eye image.
  makeDrawable(cache, renderPassInfo, pipelineName.empty() ? "drawQuadTexturedMS" : pipelineName, 2, false,
               kQuadBlockSize);
  drawable->addPerImageTexture(eye->perImageViews, eye->sampler, VK_SHADER_STAGE_FRAGMENT_BIT);
  drawable->finalize();
  // The band of the eye image with the quad's aspect.
  const float m = quadSize_.y / (quadSize_.x * float(eye->height) / float(eye->width));
  const float t = (1.0f - m) * 0.5f;
  uvMin = glm::vec2(offset.x, offset.y + t);
  // The full width is used: u spans offset.x to offset.x + 1.
  uvMax = glm::vec2(offset.x + 1.0f, offset.y + t + m);
  eyeTarget = eye;
  quadSize = quadSize_;
  initialised = true;
}

void VXDrawQuad::updateUBO(const glm::mat4& transform, const glm::dmat4& clipTransform, const glm::vec4& colour) {
  if (!drawable) return;
  auto found = drawable->dynamicUBOs.find(kVertexBlockName);
  // No "v0" entry, or one without instances, means addDynamicUBO_ refused it, so nothing is
  // written.
  if (found == drawable->dynamicUBOs.end() || found->second.empty()) return;
  const uint32_t image = drawable->context->frameCommandBuffers->currentImageIndex;
  // Only instance 0's block for the current image is written, through its mapped pointer.
  writeQuadBlock(found->second[0][image].allocInfo.pMappedData, transform, clipTransform, colour, quadSize, uvMin,
                 uvMax, clip);
}

void VXDrawQuad::draw(FrameCommandBuffers& frame, int32_t bufferIndex) {
  if (!drawable || !drawable->ready()) return;
  // An initialised quad with no source at all draws nothing.
  if (initialised && !texture && !renderTarget && !eyeTarget) return;
  // A replacement that was not uploaded when setTexture ran is bound here once it is.
  if (textureChanged && texture && texture->uploaded) {
    drawable->setTexture(texture->view, texture->sampler, kTextureName);
    textureChanged = false;
  }
  if (texture && !texture->uploaded) return;
  drawUnitQuad(frame, *drawable, bufferIndex);
}

void VXDrawQuad::setTexture(ImageTexture* replacement) {
  texture = replacement;
  // replacement must not be null. With no drawable yet, or a texture still uploading, the rebind
  // waits for draw.
  if (drawable && replacement->uploaded) {
    drawable->setTexture(replacement->view, replacement->sampler, kTextureName);
    textureChanged = false;
  } else {
    textureChanged = true;
  }
}

FinalOutputQuad::FinalOutputQuad(VXCache* cache_, const RenderPassInfo& outputRenderPassInfo, RenderTarget* main,
                                 RenderTarget* bloom)
    : cache(cache_), mainTarget(main) {
  // One instance, variant 0 and single-buffered, with no "v0" or camera block.
  drawable = std::make_unique<VXDrawable>(cache, outputRenderPassInfo, "finalOutputDrawQuad", 1,
                                          quadVertexBindingDescription(), quadVertexAttributeDescriptions(), 0, false);
  drawable->addPerImageTexture(main->perImageViews, main->sampler, VK_SHADER_STAGE_FRAGMENT_BIT);
  drawable->addPerImageTexture(bloom->perImageViews, bloom->sampler, VK_SHADER_STAGE_FRAGMENT_BIT);
  drawable->finalize();
}

void FinalOutputQuad::draw(FrameCommandBuffers& frame) {
  // Only the set of instance 0, family 0 is drawn.
  if (!drawable || !mainTarget || !drawable->ready()) return;
  drawUnitQuad(frame, *drawable, 0);
}
