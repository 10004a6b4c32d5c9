#include "scene/LightingManager.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <glm/gtc/matrix_transform.hpp>

#include "foundation/IndexSort.h"
#include "foundation/Log.h"
#include "platform/EngineThread.h"
#include "platform/PageTouch.h"
#include "platform/ThreadPriority.h"
#include "render/CubeFaceDraws.h"
#include "render/FrameCommandBuffers.h"
#include "render/GraphicsPipeline.h"
#include "render/PostPasses.h"
#include "render/ScreenInfo.h"
#include "render/VXCache.h"
#include "render/VXDrawable.h"
#include "render/VulkanChoices.h"
#include "render/VulkanContext.h"
#include "scene/GameObjectRenderer.h"
#include "scene/TerrainRenderer.h"
#include "scene/World.h"
#include "terrain/TerrainIDs.h"

namespace {

// 1000 x 2^-23 and 20 x 2^-23 world units, squared.
constexpr double kOriginMoveSquared = 1.4210854715202004e-8;
constexpr double kSortMoveSquared = 5.6843418860808015e-12;
constexpr float kMapClearColour[4] = {0.016f, 0.018f, 0.02f, 1.0f};
constexpr std::array<float, 4> kOpaqueBlack{0.0f, 0.0f, 0.0f, 1.0f};
constexpr uint32_t kUniform = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
constexpr uint32_t kSampler = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;

void clearColourAttachment(FrameCommandBuffers& frame, int32_t width, int32_t height) {
  VkClearAttachment clear{};
  clear.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
  clear.colorAttachment = 0;
  clear.clearValue.color = {{kMapClearColour[0], kMapClearColour[1], kMapClearColour[2], kMapClearColour[3]}};
  // In a multiview pass layer 0 stands for every view; a pass of one layer has only layer 0.
  VkClearRect rect{{{0, 0}, {uint32_t(width), uint32_t(height)}}, 0, 1};
  vkCmdClearAttachments(frame.current(), 1, &clear, 1, &rect);
}

void imageBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags srcAccess,
                  VkAccessFlags dstAccess, VkPipelineStageFlags srcStage, VkPipelineStageFlags dstStage) {
  VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  barrier.oldLayout = from;
  barrier.newLayout = to;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  barrier.srcAccessMask = srcAccess;
  barrier.dstAccessMask = dstAccess;
  vkCmdPipelineBarrier(cmd, srcStage, dstStage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

}  // namespace

std::array<glm::mat4, 7> LightingManager::prefilterFaceMatrices() {
  glm::dmat4 flip(1.0);
  flip[1][1] = -1.0;
  glm::dmat4 projection(0.0);
  projection[0][0] = projection[1][1] = 1.0 / std::tan(M_PI / 4.0);
  projection[2][2] = -1.000000001;
  projection[2][3] = -1.0;
  projection[3][2] = -1.1920928966999054e-4;
  std::array<glm::mat4, 7> matrices;
  for (int face = 0; face < 6; ++face) {
    const glm::dmat4 view = glm::lookAt(glm::dvec3(0.0), glm::dvec3(cubeFaceDirection(face)),
                                        glm::dvec3(cubeFaceUpVector(face)));
    matrices[size_t(face)] = glm::mat4(flip * projection * view);
  }
  matrices[6] = glm::mat4(1.0f);
  return matrices;
}

std::vector<glm::vec3> LightingManager::sphereVertexList() {
  std::vector<glm::vec3> vertices;
  vertices.reserve(60);
  for (const std::array<int, 3>& face : icosahedronFaces) {
    for (int corner : face) vertices.push_back(glm::vec3(glm::normalize(icosahedronVerts[size_t(corner)])));
  }
  return vertices;
}

LightingManager::LightingManager(VulkanContext* context, World* owner, const glm::dvec3& origin,
                                 VXAtmosphere* worldAtmosphere, PixelTexture* randomDirectionTexture)
    : vulkanContext(context), world(owner), atmosphere(worldAtmosphere) {
  VXCache* cache = world->cache;
  const int imageCount = vulkanContext->swapchainImageCount();
  // 1.
  lightOrigin_ = origin;
  for (int i = 0; i < imageCount; ++i) {
    imagesPendingLightUpload.insert(uint32_t(i));
    exposureReady.push_back(false);
  }
  vrActive = cache->vrActive;
  // 2.
  std::memset(&lightBlock, 0, sizeof(lightBlock));
  vulkanContext->createPerImageBuffers(lightBuffers, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, sizeof(LightBlock),
                                       "LightingManager h");
  // 3.
  environmentCapture = std::make_unique<CubeCaptureTarget>(vulkanContext, kCaptureSize, kCaptureSize);
  prefilteredEnvironment = std::make_unique<CubeMapRenderTarget>(vulkanContext, kCaptureSize, kCaptureSize);
  shadowMap = std::make_unique<ShadowMapArrayTarget>(vulkanContext, kShadowMapSize, kShadowMapSize);
  exposureTarget_ = std::make_unique<PingPongRenderTarget>(vulkanContext, 1, 1);
  ensureReflectionTargets();
  startTargetTouch();
  // 4.
  VkCommandBuffer cmd = vulkanContext->beginSingleTimeCommands();
  // 5.
  sphereVertices = sphereVertexList();
  vulkanContext->createDeviceLocalBuffer(cmd, sphereBuffer, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                                         sphereVertices.size() * sizeof(glm::vec3), sphereVertices.data(),
                                         "LightingManager c");
  // 6.
  const std::array<glm::mat4, 7> faces = prefilterFaceMatrices();
  for (int m = 0; m < kPrefilterLevels; ++m) {
    vulkanContext->createDeviceLocalBuffer(cmd, prefilterFaceBuffers[size_t(m)], VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                                           sizeof(faces), faces.data(), "LightingManager d");
    const float mip[2] = {float(m), 7.0f};
    vulkanContext->createDeviceLocalBuffer(cmd, prefilterMipBuffers[size_t(m)], VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                                           sizeof(mip), mip, "LightingManager f");
  }
  // 7.
  const std::vector<VkVertexInputBindingDescription> sphereBinding{{0, 12, VK_VERTEX_INPUT_RATE_VERTEX}};
  const std::vector<VkVertexInputAttributeDescription> sphereAttribute{{0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0}};
  const std::vector<DescriptorBindingInfo> prefilterBindings{
      {kUniform, VK_SHADER_STAGE_VERTEX_BIT, 1}, {kUniform, VK_SHADER_STAGE_FRAGMENT_BIT, 1},
      {kSampler, VK_SHADER_STAGE_FRAGMENT_BIT, 1}};
  prefilterPipeline = cache->getPipeline("prefilterEnvMap", prefilteredEnvironment->renderPassInfo, sphereBinding,
                                         sphereAttribute, prefilterBindings, 0);
  // 8.
  if (prefilterPipeline && prefilterPipeline->layoutsUsable()) {
    prefilterDescriptorPool = prefilterPipeline->createDescriptorPool(imageCount * kPrefilterLevels);
    for (int m = 0; m < kPrefilterLevels; ++m) {
      std::vector<std::vector<DescriptorWriteRecord>> writes;
      for (int i = 0; i < imageCount; ++i) {
        DescriptorWriteRecord face;
        face.buffer = prefilterFaceBuffers[size_t(m)].buffer;
        face.range = sizeof(faces);
        DescriptorWriteRecord level;
        level.buffer = prefilterMipBuffers[size_t(m)].buffer;
        level.range = 8;
        DescriptorWriteRecord capture;
        capture.isTexture = true;
        capture.imageViews = {environmentCapture->perImageViews[size_t(i)]};
        capture.sampler = environmentCapture->sampler;
        writes.push_back({face, level, capture});
      }
      if (prefilterDescriptorPool) {
        prefilterDescriptorSets[size_t(m)] =
            prefilterPipeline->allocateDescriptorSets(prefilterDescriptorPool, writes, imageCount);
      }
    }
  }
  // 9.
  lastCameraPosition = glm::dvec3(0.0);
  lastSunDirection = glm::dvec3(1.0, 0.0, 0.0);
  // 10.
  const float quad[12] = {0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0};
  vulkanContext->createDeviceLocalBuffer(cmd, quadBuffer, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, sizeof(quad), quad,
                                         "LightingManager g");
  // 11.
  exposureDrawable = std::make_unique<VXDrawable>(
      cache, exposureTarget_->renderPassInfo, "exposure", 1,
      std::vector<VkVertexInputBindingDescription>{{0, 8, VK_VERTEX_INPUT_RATE_VERTEX}},
      std::vector<VkVertexInputAttributeDescription>{{0, 0, VK_FORMAT_R32G32_SFLOAT, 0}}, 0, false);
  exposureDrawable->addDynamicUBO_(32, "f0", VK_SHADER_STAGE_FRAGMENT_BIT);
  exposureDrawable->addPerImageTexture(exposureTarget_->perImageViews, exposureTarget_->sampler,
                                       VK_SHADER_STAGE_FRAGMENT_BIT);
  exposureDrawable->addPerImageTexture(prefilteredEnvironment->perImageViews, prefilteredEnvironment->sampler,
                                       VK_SHADER_STAGE_FRAGMENT_BIT);
  exposureDrawable->finalize();
  // 12.
  const ScreenInfo* screen = world->screenInfo;
  ssaoPass = std::make_unique<SSAOPass>(cache, world->ssaoEnabled, screen ? int32_t(screen->renderWidth) : 0,
                                        screen ? int32_t(screen->renderHeight) : 0, randomDirectionTexture);
  // 13.
  vulkanContext->endSingleTimeCommands(cmd);
}

LightingManager::~LightingManager() {
  finishTargetTouch();
  exposureDrawable.reset();
  ssaoPass.reset();
  if (prefilterDescriptorPool) vulkanContext->destroyDescriptorPoolDeferred(prefilterDescriptorPool);
  vulkanContext->destroyBufferList(lightBuffers);
  for (const VMABuffer& buffer : prefilterFaceBuffers) vulkanContext->destroySingleBuffer(buffer);
  for (const VMABuffer& buffer : prefilterMipBuffers) vulkanContext->destroySingleBuffer(buffer);
  vulkanContext->destroySingleBuffer(sphereBuffer);
  vulkanContext->destroySingleBuffer(quadBuffer);
  for (std::unique_ptr<RenderTarget>& target : reflectionTargets) target.reset();
  environmentCapture.reset();
  prefilteredEnvironment.reset();
  shadowMap.reset();
  exposureTarget_.reset();
}

void LightingManager::startTargetTouch() {
  // The shadow map's layers are hundreds of megabytes that its first pass would otherwise be the
  // first to write, and the water reflection's multisampled images tens more. On a GPU that renders
  // in system memory, each page of them then comes from the system as that pass's clear first
  // reaches it: seconds on the GPU's queue, which holds up every frame and upload behind it, against
  // tens of milliseconds for every later pass (the reflection's first clear alone held the world's
  // first frame back by several of its own later passes). A thread of its own touches them instead
  // while the rest of the load runs, the reflection's images first (the smaller, and wanted by the
  // first frame whether or not the loading screen ran its passes); the first frame waits for it.
  VkPhysicalDeviceProperties properties{};
  vkGetPhysicalDeviceProperties(vulkanContext->physicalDevice, &properties);
  if (properties.deviceType != VK_PHYSICAL_DEVICE_TYPE_CPU) return;
  struct Range {
    void* data;
    size_t size;
  };
  std::vector<Range> ranges;
  const auto mapImage = [&](VkImage image, VmaAllocation allocation) {
    void* data = nullptr;
    if (image == VK_NULL_HANDLE || !allocation) return;
    if (vmaMapMemory(vulkanContext->vmaAllocator, allocation, &data) != VK_SUCCESS || !data) return;
    VkMemoryRequirements requirements{};
    vkGetImageMemoryRequirements(vulkanContext->device, image, &requirements);
    targetTouchMapped.push_back(allocation);
    ranges.push_back({data, size_t(requirements.size)});
  };
  for (const std::unique_ptr<RenderTarget>& target : reflectionTargets) {
    if (!target) continue;
    mapImage(target->msaaColorImage, target->msaaColorImageAllocation);
    mapImage(target->depthImage, target->depthImageAllocation);
    mapImage(target->textureImage, target->textureImageAllocation);
  }
  mapImage(shadowMap->depthImage, shadowMap->depthImageAllocation);
  if (ranges.empty()) return;
  auto state = std::make_shared<TargetTouchState>();
  targetTouchState = state;
  try {
    targetTouch = platform::startEngineThread([ranges, state] {
      // Below the load's threads: the touch takes the processor time that the server and logic
      // threads (what the first displayable frame waits for) leave.
      platform::setCurrentThreadPriority(platform::ThreadPriority::BelowNormal);
      for (const Range& range : ranges) platform::touchPages(range.data, range.size, &state->stop);
      state->done.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    // No thread to spare: the first passes touch the pages as before.
    finishTargetTouch();
  }
}

bool LightingManager::targetTouchEnded() const {
  return !targetTouch.joinable() || (targetTouchState && targetTouchState->done.load(std::memory_order_acquire));
}

bool LightingManager::loadingScreenFrame() const {
  return world->mapMode == 0 && world->loaded() && !world->isDisplayable();
}

LightingManager::LoadingPass LightingManager::nextLoadingPass() const {
  // The first frame brings the exposure's target in and takes the load's uploads: it records none
  // of these (nor the prefilter, see render). Nor do the two frames after it, which draw the
  // environment that the first frame left to them.
  // A frame of the loading screen never waits for the page touch: these passes wait until it has
  // ended. It runs below the load's threads, so its end also says that the load leaves the
  // processor time to spare, which a frame with more than the loading screen's passes needs to be
  // presented in time (just after the load, a plain loading frame alone takes twice as long).
  if (!firstFrameRecorded || loadingEnvironmentLevelsLeft > 0 || !targetTouchEnded()) return LoadingPass::None;
  if (loadingShadowPassesRun < shadowMap->passCount()) return LoadingPass::ShadowMap;
  if (!loadingAmbientOcclusionRun) return LoadingPass::AmbientOcclusion;
  if (!loadingReflectionRun) return LoadingPass::Reflection;
  return LoadingPass::None;
}

void LightingManager::finishTargetTouch() {
  // What the touch has not reached comes in as the first pass writes it (on the renderer's
  // threads, with the touch's huge-page advice): the frame does not wait for one thread to do it.
  if (targetTouchState) targetTouchState->stop.store(true, std::memory_order_relaxed);
  if (targetTouch.joinable()) targetTouch.join();
  for (VmaAllocation allocation : targetTouchMapped) vmaUnmapMemory(vulkanContext->vmaAllocator, allocation);
  targetTouchMapped.clear();
}

RenderTarget* LightingManager::ssaoRenderTarget() const { return ssaoPass ? ssaoPass->outputTarget.get() : nullptr; }

// ---- Reflection targets ----

void LightingManager::createReflectionTarget(int32_t index) {
  reflectionTargets[size_t(index)] =
      std::make_unique<RenderTarget>(vulkanContext, kReflectionSize, kReflectionSize, VK_FORMAT_R16G16B16A16_SFLOAT,
                                     true, 4, VK_FILTER_LINEAR, VK_FILTER_LINEAR);
}

void LightingManager::releaseReflectionTargets() {
  // Nothing is freed under the page touch.
  finishTargetTouch();
  for (std::unique_ptr<RenderTarget>& target : reflectionTargets) {
    if (target) vulkanContext->destroyRenderTargetDeferred(std::move(target));
    target.reset();
  }
}

void LightingManager::ensureReflectionTargets() {
  if (world->highQualityWater) {
    if (!reflectionTargets[0]) {
      createReflectionTarget(0);
      if (vrActive) createReflectionTarget(1);
    }
    reflectionIdleFrames = 0;
  } else if (reflectionTargets[0]) {
    if (++reflectionIdleFrames > 3) releaseReflectionTargets();
  }
}

// ---- Lights ----

void LightingManager::addLightForObject(uint64_t objectID, const glm::dvec3& position, const glm::vec3& colour) {
  if (lightIndexByObject.count(objectID)) return;
  ObjectLight light;
  light.objectID = objectID;
  light.position = position;
  light.relativePosition = (position - lightOrigin_) * 100000.0;
  light.colour = glm::vec4(colour, 1.0f);
  lights.push_back(light);
  lightIndexByObject[objectID] = int32_t(lights.size() - 1);
  lightSortOrder.resize(lights.size());
  lightSortDistances.resize(lights.size());
  lightsChanged = true;
}

void LightingManager::removeLightForObject(uint64_t objectID) {
  auto found = lightIndexByObject.find(objectID);
  if (found == lightIndexByObject.end()) return;
  const size_t index = size_t(found->second);
  const size_t last = lights.size() - 1;
  if (index != last) {
    lights[index] = lights[last];
    lightIndexByObject[lights[index].objectID] = int32_t(index);
  }
  lightIndexByObject.erase(objectID);
  lights.pop_back();
  lightSortOrder.resize(lights.size());
  lightSortDistances.resize(lights.size());
  lightsChanged = true;
}

bool LightingManager::writeNearestLights(std::vector<ObjectLight>& lights, const glm::dvec3& camera,
                                         std::vector<uint32_t>& order, std::vector<double>& distances,
                                         LightBlock& block) {
  order.resize(lights.size());
  distances.resize(lights.size());
  // Lights in the block before this sort: once all of them are met in the sorted order, no later
  // light can leave the block.
  size_t inBlockBefore = 0;
  for (size_t i = 0; i < lights.size(); ++i) {
    const glm::dvec3 d = lights[i].position - camera;
    distances[i] = glm::dot(d, d);
    order[i] = uint32_t(i);
    inBlockBefore += lights[i].inLightBlock ? 1 : 0;
  }
  // The whole list is sorted, not just the nearest 64: the later loop also marks every light that
  // leaves the block.
  sortAllIndicesByValue(distances, order);
  bool changed = false;
  size_t stillToClear = inBlockBefore;
  for (size_t s = 0; s < lights.size(); ++s) {
    ObjectLight& light = lights[order[s]];
    if (s < size_t(LightBlock::kMaxLights)) {
      block.positions[s] = glm::vec4(glm::vec3(light.relativePosition), 1.0f);
      block.colours[s] = light.colour;
      if (light.inLightBlock) {
        --stillToClear;
      } else {
        changed = true;
      }
      light.inLightBlock = true;
    } else if (stillToClear == 0) {
      break;  // every light still marked is in the new block
    } else if (light.inLightBlock) {
      light.inLightBlock = false;
      --stillToClear;
      changed = true;
    }
  }
  block.count = LightBlock::kMaxLights;
  return changed;
}

void LightingManager::updateLightBlock(const glm::dvec3& cameraPosition, bool originMoved) {
  const auto writeSlot = [this](size_t slot, const ObjectLight& light) {
    lightBlock.positions[slot] = glm::vec4(glm::vec3(light.relativePosition), 1.0f);
    lightBlock.colours[slot] = light.colour;
  };
  const auto pendAll = [this] {
    for (int i = 0; i < vulkanContext->swapchainImageCount(); ++i) imagesPendingLightUpload.insert(uint32_t(i));
  };
  const glm::dvec3 moved = cameraPosition - lastSortPosition;
  if (lights.size() > size_t(LightBlock::kMaxLights) &&
      (lightsChanged || glm::dot(moved, moved) > kSortMoveSquared)) {
    lightsChanged = false;
    lastSortPosition = cameraPosition;
    const bool changed = writeNearestLights(lights, cameraPosition, lightSortOrder, lightSortDistances, lightBlock);
    if (changed || originMoved) pendAll();
  } else if (lightsChanged) {
    lightsChanged = false;
    for (size_t i = 0; i < lights.size(); ++i) {
      writeSlot(i, lights[i]);
      lights[i].inLightBlock = true;
    }
    lightBlock.count = int32_t(lights.size());
    pendAll();
  }
}

// ---- The frame ----

void LightingManager::render(FrameCommandBuffers& frame, const glm::dvec3& cameraPosition,
                             const glm::dvec3& viewDirection, const glm::dvec3&, const glm::dvec3& sunDirection) {
  const uint32_t image = frame.currentImageIndex;
  const int32_t mapMode = world->mapMode;
  // 1.
  bool originMoved = false;
  const glm::dvec3 offset = cameraPosition - lightOrigin_;
  if (glm::dot(offset, offset) > kOriginMoveSquared) {
    lightOrigin_ = cameraPosition;
    for (ObjectLight& light : lights) light.relativePosition = (light.position - lightOrigin_) * 100000.0;
    lightsChanged = true;
    originMoved = true;
  }
  // 2.
  updateLightBlock(cameraPosition, originMoved);
  // 3.
  if (imagesPendingLightUpload.erase(image) && image < lightBuffers.size()) {
    std::memcpy(lightBuffers[image].allocInfo.pMappedData, &lightBlock, sizeof(LightBlock));
  }
  // 4.
  lastCameraPosition = cameraPosition;
  lastSunDirection = sunDirection;
  // 5. and 6. Nothing writes the shadow map before its pages are in. While the world is loaded but
  // not shown yet (its loading screen's frames) nothing reads the shadow map, the ambient occlusion
  // or the reflection: only the scene's own passes do, which draw nothing then, and the first
  // displayable frame clears and draws each of them anew before anything reads it. Their passes
  // run there once each (nextLoadingPass), to bring the targets' memory in and ready the renderer
  // for them, each in a frame of its own: on a renderer in system memory, the shadow map's five
  // layers, the occlusion at its full size with its blur and the multisampled reflection's clear and
  // resolve in one loading frame held its present back by several plain frames' time.
  const bool everyPass = !loadingScreenFrame();
  const LoadingPass loadingPass = everyPass ? LoadingPass::None : nextLoadingPass();
  const bool firstFrame = !firstFrameRecorded;
  firstFrameRecorded = true;
  if (everyPass) {
    finishTargetTouch();
    renderShadowMap(frame, mapMode);
  } else if (loadingPass == LoadingPass::ShadowMap) {
    finishTargetTouch();
    renderShadowMap(frame, mapMode, loadingShadowPassesRun++, 1);
  }
  loadingAmbientOcclusionRun |= loadingPass == LoadingPass::AmbientOcclusion;
  loadingReflectionRun |= loadingPass == LoadingPass::Reflection;
  if (!(mapMode != 0 && mapMode < 4 && ssaoOutputDrawn)) {
    renderAmbientOcclusion(frame, everyPass || loadingPass == LoadingPass::AmbientOcclusion);
  }
  // 7. and 9. While loading, the capture draws nothing: each loading frame clears it to the same
  // colour, and the prefilter makes of it opaque black on every level. Once a frame has drawn that
  // with a blend of 1 (an image's first), what later loading frames would draw is what is there:
  // zero colour blended over zero colour stays zero, and the alpha b + (1 - b) x 1 stays 1. They
  // leave the capture and the prefilter as they are; the blend factor and the exposure go on
  // frame by frame as before, so the first displayable frame meets the same cube, blend and
  // exposure. Any other frame (a map view, a displayable frame) records them and ends this.
  // The first frame, whose blend is always 1, leaves that drawing to the next two, as it leaves the
  // scene passes: just after the load, its present would wait for them. The second draws the
  // capture and every level but the largest, the third the largest (what the levels cost is the
  // largest's and the first draw's). Until then nothing reads the levels left (the exposure reads
  // the smallest, from an image's second frame on and after the prefilter of its frame), and each
  // level is drawn with the blend of 1 over the cleared capture, so the cube comes out as the first
  // frame would have left it. A frame that is no loading frame draws what is left before its own.
  const bool loadingFrame = !everyPass;
  bool recordEnvironment = !(loadingFrame && loadingEnvironmentSettled);
  if (loadingFrame && firstFrame && prefilterDrawable(image)) {
    loadingEnvironmentLevelsLeft = kPrefilterLevels;
    recordEnvironment = false;
  } else if (loadingEnvironmentLevelsLeft > 0) {
    const int32_t left = loadingEnvironmentLevelsLeft;
    const int32_t first = loadingFrame && left == kPrefilterLevels ? 1 : 0;
    if (left == kPrefilterLevels) environmentCapture->recordPasses(frame, [] {});
    const bool drawn = renderPrefilter(frame, cameraPosition, 1.0f, first, left);
    loadingEnvironmentLevelsLeft = drawn ? first : 0;
    loadingEnvironmentSettled = loadingFrame && drawn && first == 0;
    recordEnvironment = !loadingFrame || !drawn;
  }
  if (recordEnvironment) renderEnvironmentCapture(frame, mapMode);
  // 8.
  const float v = renderReflections(frame, mapMode, everyPass || loadingPass == LoadingPass::Reflection);
  // 9.
  const bool ready = image < exposureReady.size() && exposureReady[image];
  lastBlend = ready ? v : 1.0f;
  if (recordEnvironment) {
    const bool drawn = renderPrefilter(frame, cameraPosition, lastBlend);
    loadingEnvironmentSettled = loadingFrame && drawn && lastBlend == 1.0f;
  }
  // 10.
  renderExposure(frame, cameraPosition, viewDirection);
}

void LightingManager::renderShadowMap(FrameCommandBuffers& frame, int32_t mapMode, size_t first, size_t count) {
  shadowMap->recordPasses(frame, [&] {
    if (mapMode != 0 && mapMode < 4) {
      VkClearAttachment clear{};
      clear.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
      clear.clearValue.depthStencil = {0.0f, 0};
      VkClearRect rect{{{0, 0}, {uint32_t(shadowMap->width), uint32_t(shadowMap->height)}}, 0, 1};
      vkCmdClearAttachments(frame.current(), 1, &clear, 1, &rect);
      return;
    }
    if (TerrainRenderer* terrain = world->terrainRenderer.get()) {
      terrain->drawEveryLevel(frame, terrain->shadowDrawables);
    }
    if (world->gameObjectRenderer) world->gameObjectRenderer->drawShadows(frame);
  }, first, count);
}

void LightingManager::renderAmbientOcclusion(FrameCommandBuffers& frame, bool draw) {
  if (world->ssaoEnabled) {
    if (!ssaoPass->active) ssaoPass->createTargets();
  } else if (ssaoPass->active) {
    ssaoPass->releaseIfIdle(false);
  }
  if (!draw) return;
  if (world->ssaoEnabled && ssaoPass->active && ssaoPass->depthTarget) {
    DepthRenderTarget& depth = *ssaoPass->depthTarget;
    VkClearValue clear{};
    clear.depthStencil = {0.0f, 0};
    beginTargetRenderPass(frame, depth.renderPassInfo.renderPass, depth.framebuffer, depth.width, depth.height, &clear,
                          1);
    if (TerrainRenderer* terrain = world->terrainRenderer.get()) {
      terrain->ensureSSAODrawables();
      terrain->drawEveryLevel(frame, terrain->ssaoDrawables);
    }
    if (world->gameObjectRenderer) world->gameObjectRenderer->drawSSAO(frame);
    frame.endRenderPass();
  }
  ssaoPass->draw(frame, *world);
  ssaoOutputDrawn = true;
}

void LightingManager::renderEnvironmentCapture(FrameCommandBuffers& frame, int32_t mapMode) {
  environmentCapture->recordPasses(frame, [&] {
    if (mapMode != 0) {
      clearColourAttachment(frame, environmentCapture->width, environmentCapture->height);
    } else if (world->isDisplayable()) {
      world->renderScenePass(frame, 1, 0, 0);
    }
  });
}

float LightingManager::adapt() {
  adaptationBoost -= 0.01f;
  return adaptationBoost > 0.0f ? std::max(0.1f, 0.2f * adaptationBoost) : 0.1f;
}

float LightingManager::renderReflections(FrameCommandBuffers& frame, int32_t mapMode, bool draw) {
  if (!world->highQualityWater || !draw) {
    if (mapMode != 0) {
      adaptationBoost = 1.0f;
      return 0.1f;
    }
    return adapt();
  }
  if (mapMode != 0) {
    for (std::unique_ptr<RenderTarget>& target : reflectionTargets) {
      if (!target) continue;
      target->beginRenderPass(frame, kOpaqueBlack);
      clearColourAttachment(frame, target->width, target->height);
      frame.endRenderPass();
    }
    adaptationBoost = 1.0f;
    return 0.1f;
  }
  for (int eye = 0; eye < (vrActive ? 2 : 1); ++eye) {
    RenderTarget* target = reflectionTargets[size_t(eye)].get();
    if (!target) continue;
    target->beginRenderPass(frame, kOpaqueBlack);
    world->renderReflectionPass(frame, eye);
    frame.endRenderPass();
  }
  return adapt();
}

bool LightingManager::renderPrefilter(FrameCommandBuffers& frame, const glm::dvec3& cameraPosition, float blend,
                                      int32_t firstLevel, int32_t endLevel) {
  const uint32_t image = frame.currentImageIndex;
  const bool drawable = prefilterPipelineReady();
  const double length = glm::length(cameraPosition);
  const glm::vec3 up = length > 0.0 ? glm::vec3(cameraPosition / length) : glm::vec3(0.0f, 1.0f, 0.0f);
  const float constants[4] = {up.x, up.y, up.z, blend};
  VkCommandBuffer cmd = frame.current();
  for (int k = firstLevel; k < endLevel; ++k) {
    const bool levelDrawable = drawable && image < prefilterDescriptorSets[size_t(k)].size();
    // Each level's passes load what the earlier frames left.
    prefilteredEnvironment->recordLevelPasses(frame, uint32_t(k), [&] {
      if (!levelDrawable) return;
      vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, prefilterPipeline->handle());
      const VkDeviceSize zero = 0;
      vkCmdBindVertexBuffers(cmd, 0, 1, &sphereBuffer.buffer, &zero);
      vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, prefilterPipeline->pipelineLayout, 0, 1,
                              &prefilterDescriptorSets[size_t(k)][image], 0, nullptr);
      // The vertex stage's range (the face, after these 16 bytes) covers them too.
      vkCmdPushConstants(cmd, prefilterPipeline->pipelineLayout,
                         VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(constants), constants);
      pushCubeFace(frame, prefilterPipeline->pipelineLayout, sizeof(constants));
      vkCmdDraw(cmd, uint32_t(sphereVertices.size()), 1, 0, 0);
    });
  }
  return prefilterDrawable(image);
}

bool LightingManager::prefilterPipelineReady() const {
  return prefilterPipeline && prefilterPipeline->usable() && prefilterDescriptorPool && prefilterPipeline->handle();
}

bool LightingManager::prefilterDrawable(uint32_t image) const {
  if (!prefilterPipelineReady()) return false;
  for (const std::vector<VkDescriptorSet>& sets : prefilterDescriptorSets) {
    if (image >= sets.size()) return false;
  }
  return true;
}

void LightingManager::renderExposure(FrameCommandBuffers& frame, const glm::dvec3& cameraPosition,
                                     const glm::dvec3& viewDirection) {
  const uint32_t image = frame.currentImageIndex;
  const double length = glm::length(cameraPosition);
  const glm::vec3 up = length > 0.0 ? glm::vec3(cameraPosition / length) : glm::vec3(0.0f, 1.0f, 0.0f);
  const float block[8] = {float(viewDirection.x), float(viewDirection.y), float(viewDirection.z), 1.0f,
                          up.x, up.y, up.z, float(world->brightness)};
  auto f0 = exposureDrawable->dynamicUBOs.find("f0");
  if (f0 != exposureDrawable->dynamicUBOs.end() && image < f0->second[0].size()) {
    std::memcpy(f0->second[0][image].allocInfo.pMappedData, block, sizeof(block));
  }
  VkClearValue clear{};
  clear.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
  beginTargetRenderPass(frame, exposureTarget_->renderPassInfo.renderPass, exposureTarget_->framebuffer, 1, 1, &clear,
                        1);
  VkCommandBuffer cmd = frame.current();
  if (image < exposureReady.size() && exposureReady[image] && exposureDrawable->ready()) {
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, exposureDrawable->pipeline->handle());
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &quadBuffer.buffer, &zero);
    VkDescriptorSet set = exposureDrawable->getDescriptorSet(0, 0);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, exposureDrawable->pipeline->pipelineLayout, 0, 1,
                            &set, 0, nullptr);
    vkCmdDraw(cmd, 6, 1, 0, 0);
  }
  frame.endRenderPass();
  // The pass left the render image in TRANSFER_SRC_OPTIMAL: copy it into the sampled image.
  imageBarrier(cmd, exposureTarget_->renderWithTextureImage, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
               VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
  VkImageBlit blit{};
  blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  blit.srcOffsets[1] = {1, 1, 1};
  blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  blit.dstOffsets[1] = {1, 1, 1};
  vkCmdBlitImage(cmd, exposureTarget_->renderToTextureImage, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                 exposureTarget_->renderWithTextureImage, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit,
                 VK_FILTER_NEAREST);
  imageBarrier(cmd, exposureTarget_->renderWithTextureImage, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
               VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
               VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
  if (image < exposureReady.size()) exposureReady[image] = true;
}
