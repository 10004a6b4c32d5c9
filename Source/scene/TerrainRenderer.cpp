/*
 * Draws a set of nested terrain mesh levels, the sea and a decal mesh through several Vulkan
 * passes: main, depth, environment cube, reflection, shadow and SSAO. The constructor builds a
 * pair of drawables per pass. Variant 0 is a single instance for the finest level; variant 1 holds
 * one instance per coarser level. takeNextFrame pops one frame of mesh and texture bindings from
 * frameQueue and releases that frame's retired buffers. updateUniforms then works out each level's
 * matrices once and writes them into every pass's v0 and f0 blocks for the current swapchain
 * image. draw records the commands that read those blocks.
 */
#include "scene/TerrainRenderer.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <glm/gtc/matrix_transform.hpp>

#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "render/CameraUBO.h"
#include "render/CubeFaceDraws.h"
#include "render/FrameCommandBuffers.h"
#include "render/ObjectVertices.h"
#include "render/PostPasses.h"
#include "render/ScreenInfo.h"
#include "render/Textures.h"
#include "render/VXAtmosphere.h"
#include "render/VXCache.h"
#include "render/VXDrawable.h"
#include "render/VulkanChoices.h"
#include "render/VulkanContext.h"
#include "scene/LightingManager.h"
#include "scene/World.h"
#include "scripting/ModManager.h"
#include "terrain/Noise3DFast.h"
#include "ui/GlobeThread.h"

namespace {

// Positions are made relative to a level's origin and then multiplied by this scale before being
// narrowed to float.
constexpr double kS = TerrainRenderer::kScale;
// Name of the vertex-stage dynamic block that every drawable here gets; dynamicUBOs is searched by
// this name.
const char* const kBlockV0 = "v0";
// Name of the fragment-stage dynamic block, added only through addSharedLitBindings.
const char* const kBlockF0 = "f0";

// Writes `size` bytes into the block `name` of `instance` for the current swapchain image.
void writeBlock(VXDrawable* drawable, const char* name, int32_t instance, const void* data, size_t size) {
  // Every miss returns silently: a null drawable, an unknown block name, an instance past the
  // per-instance list, or an image index past the per-image buffers.
  if (!drawable) return;
  auto block = drawable->dynamicUBOs.find(name);
  if (block == drawable->dynamicUBOs.end() || size_t(instance) >= block->second.size()) return;
  const uint32_t image = drawable->context->frameCommandBuffers->currentImageIndex;
  if (image >= block->second[size_t(instance)].size()) return;
  // The buffer is persistently mapped, so the copy needs no map or flush call here; size must fit
  // the block's allocation.
  std::memcpy(block->second[size_t(instance)][image].allocInfo.pMappedData, data, size);
}

// A little-endian block written member by member at fixed offsets.
template <size_t N>
struct Block {
  // Zero-initialised, so any bytes that put never writes reach the shader as zero.
  alignas(16) uint8_t bytes[N]{};
  template <class T>
  void put(size_t offset, const T& value) {
    // Only trivially copyable values may be copied bytewise into the block.
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(bytes + offset, &value, sizeof(T));
  }
};

// Narrows a double vector to float and appends w.
glm::vec4 v4(const glm::dvec3& v, double w) { return glm::vec4(float(v.x), float(v.y), float(v.z), float(w)); }

}  // namespace

// ---- Vertex formats ----

std::vector<VkVertexInputBindingDescription> terrainVertexBindingDescription() {
  // 48-byte stride: a float vec4 (16), two SNORM8x4 (8) and six UINT8x4 (24), which add up to 48.
  return {{0, 48, VK_VERTEX_INPUT_RATE_VERTEX}};
}

std::vector<VkVertexInputAttributeDescription> terrainVertexAttributeDescriptions() {
  std::vector<VkVertexInputAttributeDescription> attributes{{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
                                                            {1, 0, VK_FORMAT_R8G8B8A8_SNORM, 16},
                                                            {2, 0, VK_FORMAT_R8G8B8A8_SNORM, 20}};
  // Locations 3 to 8 at offsets 24, 28, …, 44; the last one ends at 44 + 4 = 48, the stride.
  for (uint32_t i = 0; i < 6; ++i) attributes.push_back({3 + i, 0, VK_FORMAT_R8G8B8A8_UINT, 24 + 4 * i});
  return attributes;
}

std::vector<VkVertexInputBindingDescription> decalVertexBindingDescription() {
  // 60-byte stride: two float vec3 (24), one float vec4 (16), two SNORM8x4 (8) and three UINT8x4
  // (12).
  return {{0, 60, VK_VERTEX_INPUT_RATE_VERTEX}};
}

std::vector<VkVertexInputAttributeDescription> decalVertexAttributeDescriptions() {
  return {{0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},    {1, 0, VK_FORMAT_R32G32B32_SFLOAT, 12},
          {2, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 24}, {3, 0, VK_FORMAT_R8G8B8A8_SNORM, 40},
          {4, 0, VK_FORMAT_R8G8B8A8_SNORM, 44},      {5, 0, VK_FORMAT_R8G8B8A8_UINT, 48},
          {6, 0, VK_FORMAT_R8G8B8A8_UINT, 52},       {7, 0, VK_FORMAT_R8G8B8A8_UINT, 56}};
}

// ---- Construction ----

namespace {
// The textures. The colour texture (with the detail image as its alpha) and the water noise are
// read from the resource folder itself, the others through the mods' overrides.
constexpr const char* kColourImage = "img/terrainTri.png";
// Combined with the colour image as its alpha channel, and so requested with one channel.
constexpr const char* kDetailImage = "img/terrainDetail.png";
// The only texture made with repeat addressing.
constexpr const char* kWaterNoiseImage = "img/waterNoise1.png";
constexpr const char* kDetailNormalImage = "img/terrainDetailNormal.png";
constexpr const char* kLowImage = "img/terrainTriNew.png";
constexpr const char* kTriangleIndexImage = "img/terrainTriIndex.png";
constexpr const char* kDecalImage = "img/terrainDecals.png";
}  // namespace

// The request list must name the same files the constructor loads. The first three use the plain
// resource path, like the ImageTexture objects built from cache->decodedImages; the other four go
// through the mod manager, like cache->getTexture.
std::vector<ImageDecodeAhead::Request> TerrainRenderer::imagesToDecode(const VXCache& cache) {
  // Every one flipped (keepOrientation off), in colour but the colour texture's alpha.
  std::vector<ImageDecodeAhead::Request> requests = {{getResourcePath(kColourImage), 4, true},
                                                     {getResourcePath(kDetailImage), 1, true},
                                                     {getResourcePath(kWaterNoiseImage), 4, true}};
  for (const char* image : {kDetailNormalImage, kLowImage, kTriangleIndexImage, kDecalImage}) {
    // These four resolve through the mods' overrides, so a mod can replace them.
    requests.push_back({cache.modManager->getResourcePath(image), 4, true});
  }
  return requests;
}

TerrainRenderer::TerrainRenderer(int32_t count, VXCache* resourceCache, World* owner, LightingManager* lighting,
                                 VXAtmosphere* worldAtmosphere)
    : world(owner),
      cache(resourceCache),
      vulkanContext(resourceCache->context),
      lightingManager(lighting),
      atmosphere(worldAtmosphere),
      levelCount(count) {
  // The check runs before any texture or drawable exists, so a bad count throws without building
  // anything.
  if (count < kMinLevelCount || count > kMaxLevelCount) {
    VXLog("ERROR: a terrain renderer of %d levels was asked for; the terrain has 8 to 22", count);
    throw std::runtime_error("terrain level count outside [8, 22]");
  }
  // 1.
  windNoise = std::make_unique<Noise3DFast>(world->worldSeed + 29214, 0.825);
  // 2.
  TextureOptions colourOptions;
  colourOptions.mipmaps = true;
  // The detail image becomes this texture's alpha channel; both images come from the decode cache
  // filled by imagesToDecode.
  colourTexture = std::make_unique<ImageTexture>(vulkanContext, getResourcePath(kColourImage), colourOptions,
                                                 getResourcePath(kDetailImage), cache->decodedImages);
  TextureOptions noiseOptions;
  noiseOptions.repeat = true;
  noiseOptions.mipmaps = true;
  waterNoiseTexture =
      std::make_unique<ImageTexture>(vulkanContext, getResourcePath(kWaterNoiseImage), noiseOptions, "",
                                     cache->decodedImages);
  // Cached textures are borrowed from the cache, unlike the two ImageTexture objects this renderer
  // owns.
  detailNormalTexture = cache->getTexture(kDetailNormalImage, false, false, true);
  lowTexture = cache->getTexture(kLowImage, false, false, true);
  TextureOptions indexOptions;
  // Nearest filtering keeps each sampled value equal to one texel rather than a blend of
  // neighbouring index values.
  indexOptions.magFilter = VK_FILTER_NEAREST;
  indexOptions.minFilter = VK_FILTER_NEAREST;
  indexOptions.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
  triangleIndexTexture = cache->getTextureWithOptions(kTriangleIndexImage, indexOptions, "");
  decalTexture = cache->getTexture(kDecalImage, false, false, true);
  // 3.
  const RenderPassInfo& mainPass = vulkanContext->mainRenderTarget->renderPassInfo;
  // Only drawables for the main render target are double-buffered while VR is active; the cube and
  // shadow drawables pass false.
  const bool cacheDouble = cache->vrActive;
  for (int32_t i = 0; i < 2; ++i) {
    // i selects both the variant and the pipeline variant. Index 0 is the finest level (one
    // instance, terrain vertex format); index 1 covers the coarser levels (object vertex format).
    terrainDrawables[size_t(i)] = buildLit(i == 0 ? "terrain" : "terrainLow", mainPass, i, i, cacheDouble, kLitBlockSize);
    depthDrawables[size_t(i)] = makeDrawable("terrainDepth", mainPass, i, i, cacheDouble);
    // The depth drawable's v0 has the lit block's size, because updatePassUniforms copies the main
    // pass's lit block into it unchanged.
    depthDrawables[size_t(i)]->addDynamicUBO_(kLitBlockSize, kBlockV0, kVertexStage);
    depthDrawables[size_t(i)]->addCameraUBO(*cache->cameraUBO);
    depthDrawables[size_t(i)]->finalize();
    // Both cube drawables use pipeline variant 0 and are never double-buffered.
    cubeDrawables[size_t(i)] = buildLit(i == 0 ? "terrainToCube" : "terrainToCubeLow",
                                        lightingManager->environmentCapture->renderPassInfo, i, 0, false, kCubeBlockSize);
    // Shadow drawables get only a v0 block, with no camera block and no textures.
    shadowDrawables[size_t(i)] = makeDrawable("shadowTerrain", lightingManager->shadowMap->renderPassInfo, i, i, false);
    shadowDrawables[size_t(i)]->addDynamicUBO_(kShadowBlockSize, kBlockV0, kVertexStage);
    shadowDrawables[size_t(i)]->finalize();
  }
  // 4.
  decalDrawable = std::make_unique<VXDrawable>(cache, mainPass, "terrainDecal", 1, decalVertexBindingDescription(),
                                               decalVertexAttributeDescriptions(), 0, cacheDouble);
  // Decals use the sea's vertex block layout; updateUniforms fills it with the same field order as
  // the sea.
  decalDrawable->addDynamicUBO_(kSeaBlockSize, kBlockV0, kVertexStage);
  addSharedLitBindings(*decalDrawable, kFragmentBlockSize);
  decalDrawable->addTexture(sampled(&*decalTexture).first, sampled(&*decalTexture).second, "t0");
  {
    RenderTarget* ssao = lightingManager->ssaoRenderTarget();
    // The SSAO result is bound per swapchain image, in the same way as for the lit terrain.
    decalDrawable->addPerImageTexture(ssao->perImageViews, ssao->sampler, kFragmentStage);
  }
  decalDrawable->finalize();
  // The depth-only decal drawable has a camera block and the decal texture but no fragment block;
  // updateUniforms writes only its v0.
  depthDecalDrawable = std::make_unique<VXDrawable>(cache, mainPass, "terrainDepthDecal", 1,
                                                    decalVertexBindingDescription(),
                                                    decalVertexAttributeDescriptions(), 0, cacheDouble);
  depthDecalDrawable->addDynamicUBO_(kSeaBlockSize, kBlockV0, kVertexStage);
  depthDecalDrawable->addCameraUBO(*cache->cameraUBO);
  depthDecalDrawable->addTexture(sampled(&*decalTexture).first, sampled(&*decalTexture).second, "t0");
  depthDecalDrawable->finalize();
  // 5.
  if (world->ssaoEnabled && world->mapMode == 0) ensureSSAODrawables();
  // 6.
  updateSeaDrawables();
}

// The drawables, which were handed the textures' views, are released before the owned textures
// further down.
TerrainRenderer::~TerrainRenderer() {
  for (auto* list : {&ssaoDrawables, &terrainDrawables, &depthDrawables, &cubeDrawables, &reflectDrawables,
                     &shadowDrawables}) {
    for (std::unique_ptr<VXDrawable>& drawable : *list) drawable.reset();
  }
  seaDrawable.reset();
  decalDrawable.reset();
  depthDecalDrawable.reset();
  // Frames that were never taken still own their retired buffers.
  ClientTerrainRenderData queued;
  while (frameQueue.tryPop(queued)) {
    // Each queued frame's retired buffers are destroyed here, because takeNextFrame will not run
    // again to release them.
    if (!queued.buffersToRelease.empty()) vulkanContext->destroyBufferList(queued.buffersToRelease);
  }
  colourTexture.reset();
  waterNoiseTexture.reset();
  windNoise.reset();
}

// Returns the BRDF table's view and sampler when the texture is null or has no view yet, so a
// binding is always made.
std::pair<VkImageView, VkSampler> TerrainRenderer::sampled(const ImageTexture* texture) const {
  if (texture && texture->view) return {texture->view, texture->sampler};
  return {cache->brdfTable->view, cache->brdfTable->sampler};
}

std::unique_ptr<VXDrawable> TerrainRenderer::makeDrawable(const char* pipeline, const RenderPassInfo& pass,
                                                          int32_t variant, int32_t pipelineVariant,
                                                          bool doubleBuffered) {
  // Instance count: 1 for the finest-level variant, otherwise levelCount - 7; for example, 22
  // levels give 15 coarse instances.
  const int32_t instances = variant == 0 ? 1 : levelCount - 7;
  if (variant == 0) {
    return std::make_unique<VXDrawable>(cache, pass, pipeline, instances, terrainVertexBindingDescription(),
                                        terrainVertexAttributeDescriptions(), pipelineVariant, doubleBuffered);
  }
  // Coarse levels use the object vertex layout rather than the terrain layout.
  return std::make_unique<VXDrawable>(cache, pass, pipeline, instances, objectVertexBindingDescription(),
                                      globeViewVertexAttributeDescriptions(), pipelineVariant, doubleBuffered);
}

// The lit, sea and decal drawables all begin with this same binding sequence, and each adds its
// own bindings after it.
void TerrainRenderer::addSharedLitBindings(VXDrawable& d, uint64_t fragmentBlockSize) {
  const LightingManager& l = *lightingManager;
  d.addCameraUBO(*cache->cameraUBO);
  // Atmosphere block B, shared with the atmosphere renderer.
  d.addUBO(atmosphere->uniformB, kAtmosphereBlockBSize, kFragmentStage);
  d.addDynamicUBO_(fragmentBlockSize, kBlockF0, kFragmentStage);
  // Light data is kept per swapchain image by the lighting manager.
  d.addPerImageUBO(l.lightBuffers, sizeof(LightBlock), kFragmentStage);
  d.addTexture(atmosphere->transmittance->view, atmosphere->transmittance->sampler, "t0");
  d.addTexture(atmosphere->irradiance->view, atmosphere->irradiance->sampler, "t0");
  d.addPerImageTexture(l.prefilteredEnvironment->perImageViews, l.prefilteredEnvironment->sampler, kFragmentStage);
  d.addTexture(cache->brdfTable->view, cache->brdfTable->sampler, "t0");
  // One binding per shadow cascade layer, each read through the compare sampler.
  for (int layer = 0; layer < 4; ++layer) {
    d.addPerImageTexture(l.shadowMap->perImageLayerViews[size_t(layer)], l.shadowMap->compareSampler, kFragmentStage);
  }
  d.addPerImageTexture(l.exposureTarget_->perImageViews, l.exposureTarget_->sampler, kFragmentStage);
}

void TerrainRenderer::addLitBindings(VXDrawable& d, int32_t variant) {
  const LightingManager& l = *lightingManager;
  // The main terrain, cube and reflection drawables share the standard fragment block size; the
  // sea passes its own size instead.
  addSharedLitBindings(d, kFragmentBlockSize);
  RenderTarget* ssao = l.ssaoRenderTarget();
  d.addPerImageTexture(ssao->perImageViews, ssao->sampler, kFragmentStage);
  if (variant == 0) {
    // The finest level samples the colour texture (with the detail image in its alpha) and the
    // detail normals.
    d.addTexture(sampled(&*colourTexture).first, sampled(&*colourTexture).second, "t0");
    d.addTexture(sampled(&*detailNormalTexture).first, sampled(&*detailNormalTexture).second, "t0");
  } else {
    // The BRDF table stands in for the material texture until a terrain frame brings it.
    d.addTexture(cache->brdfTable->view, cache->brdfTable->sampler, "mat");
    // The coarse variant looks up its material through the index texture with nearest filtering,
    // and adds the low-resolution texture.
    d.addTexture(sampled(&*triangleIndexTexture).first, sampled(&*triangleIndexTexture).second, "mb");
    d.addTexture(sampled(&*lowTexture).first, sampled(&*lowTexture).second, "t0");
  }
}

// The v0 block is added before the lit bindings, and finalize runs only after every binding has
// been added.
std::unique_ptr<VXDrawable> TerrainRenderer::buildLit(const char* pipeline, const RenderPassInfo& pass,
                                                      int32_t variant, int32_t pipelineVariant, bool doubleBuffered,
                                                      uint64_t blockSize) {
  std::unique_ptr<VXDrawable> drawable = makeDrawable(pipeline, pass, variant, pipelineVariant, doubleBuffered);
  drawable->addDynamicUBO_(blockSize, kBlockV0, kVertexStage);
  addLitBindings(*drawable, variant);
  drawable->finalize();
  return drawable;
}

// The sea has levelCount - 6 instances, one more than the coarse terrain variant; its instances
// are indexed by level - kFirstLevel.
std::unique_ptr<VXDrawable> TerrainRenderer::buildSea(bool withReflection) {
  const LightingManager& l = *lightingManager;
  auto drawable = std::make_unique<VXDrawable>(
      cache, vulkanContext->mainRenderTarget->renderPassInfo, withReflection ? "sea" : "seaBasic", levelCount - 6,
      std::vector<VkVertexInputBindingDescription>{{0, 16, VK_VERTEX_INPUT_RATE_VERTEX}},
      std::vector<VkVertexInputAttributeDescription>{{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0}}, 0, cache->vrActive);
  VXDrawable& d = *drawable;
  d.addDynamicUBO_(kSeaBlockSize, kBlockV0, kVertexStage);
  addSharedLitBindings(d, kSeaFragmentBlockSize);
  if (withReflection) {
    const RenderTarget* first = l.reflectionTargets[0].get();
    const RenderTarget* second = l.reflectionTargets[1].get();
    // In VR with both reflection targets present, the two targets are bound as a double-buffered
    // texture; otherwise only the first is bound, per image.
    if (cache->vrActive && first && second) {
      d.addDoubleBufferedTexture(first->perImageViews, first->sampler, second->perImageViews, second->sampler);
    } else if (first) {
      d.addPerImageTexture(first->perImageViews, first->sampler, kFragmentStage);
    } else {
      VXLog("ERROR: the sea with reflection was built before the lighting manager's reflection target");
      // When no reflection target exists yet, the BRDF table is bound in its place so the drawable
      // can still finalize.
      d.addTexture(cache->brdfTable->view, cache->brdfTable->sampler, "reflection");
    }
  }
  d.addTexture(sampled(&*waterNoiseTexture).first, sampled(&*waterNoiseTexture).second, "t0");
  d.finalize();
  return drawable;
}

void TerrainRenderer::setMaterialOn(VXDrawable* drawable) {
  if (drawable && materialTexture.view) drawable->setTexture(materialTexture.view, materialTexture.sampler, "mat");
}

void TerrainRenderer::buildReflectionDrawables() {
  const RenderTarget* target = lightingManager->reflectionTargets[0].get();
  // With no target, reflectDrawables stay null; updatePassUniforms and draw check each drawable
  // for null before using it.
  if (!target) {
    VXLog("ERROR: the terrain's reflection drawables need the lighting manager's reflection target");
    return;
  }
  for (int32_t i = 0; i < 2; ++i) {
    // Double-buffering here follows the lighting manager's VR flag, not the cache's.
    reflectDrawables[size_t(i)] = buildLit(i == 0 ? "terrainReflect" : "terrainReflectLow", target->renderPassInfo, i,
                                           0, lightingManager->vrActive, kLitBlockSize);
  }
}

void TerrainRenderer::updateSeaDrawables() {
  const bool wanted = world->highQualityWater;
  // 1.
  if (seaDrawable && seaWithReflection == wanted) return;
  seaDrawable.reset();
  // 2.
  seaWithReflection = wanted;
  if (wanted) {
    // 3.
    seaDrawable = buildSea(true);
    // Reflection drawables are built only when both are missing, so repeated calls do not rebuild
    // them.
    if (!reflectDrawables[0] && !reflectDrawables[1]) {
      buildReflectionDrawables();
      // bindMaterialTexture updates only the drawables that exist when a frame arrives, so a
      // coarse reflection drawable built later must get the current material here.
      if (hasData) setMaterialOn(reflectDrawables[1].get());
    }
  } else {
    // 4.
    seaDrawable = buildSea(false);
    // Without reflection water, pass 2 is skipped in both updateUniforms and draw, so these
    // drawables are released.
    reflectDrawables[0].reset();
    reflectDrawables[1].reset();
  }
}

void TerrainRenderer::ensureSSAODrawables() {
  // Runs at most once, since the flag is set only after the depth target is found.
  if (ssaoDrawablesBuilt) return;
  DepthRenderTarget* depth = lightingManager->ssaoPass ? lightingManager->ssaoPass->depthTarget.get() : nullptr;
  if (!depth) return;  // the pass has no depth target yet: built when it has
  ssaoDrawablesBuilt = true;
  for (int32_t i = 0; i < 2; ++i) {
    ssaoDrawables[size_t(i)] = makeDrawable("terrainSSAO", depth->renderPassInfo, i, i, false);
    ssaoDrawables[size_t(i)]->addDynamicUBO_(kSSAOBlockSize, kBlockV0, kVertexStage);
    ssaoDrawables[size_t(i)]->finalize();
  }
}

// ---- Frames from the logic thread ----

void TerrainRenderer::takeNextFrame(FrameCommandBuffers& frame) {
  // Every upload and barrier below is recorded into the frame's current command buffer.
  VkCommandBuffer cmd = frame.current();
  // 1. Textures this renderer samples are uploaded before its first draw.
  if (!colourTexture->uploaded) {
    colourTexture->recordUpload(cmd);
    waterNoiseTexture->recordUpload(cmd);
  }
  for (ImageTexture* texture : {detailNormalTexture, lowTexture, triangleIndexTexture, decalTexture}) {
    if (texture && !texture->uploaded) texture->recordUpload(cmd);
  }
  // 2. and 3. One frame, the oldest, when there is one.
  ClientTerrainRenderData data;
  // Takes at most one queued frame per call, so a backlog drains one frame per rendered frame.
  if (!frameQueue.tryPop(data)) return;
  // 4.
  if (!data.buffersToRelease.empty()) vulkanContext->destroyBufferList(data.buffersToRelease);
  // 5.
  for (int32_t level = kFirstLevel; level < levelCount; ++level) {
    // Only levels from kFirstLevel up to levelCount - 1 are copied; entries below kFirstLevel are
    // never read.
    levels[size_t(level)] = data.terrain[size_t(level)];
    const WaterBinding& water = data.water[size_t(level)];
    sea[size_t(level)] = SeaMeshBinding{water.buffer, water.origin, water.vertexCount};
  }
  decals = data.decals;
  // 6. A frame published before the texture's first upload names no image: the stand-in stays.
  const DynamicTextureBinding binding{data.texture.image.image, data.texture.view, data.texture.sampler};
  // A rebind is recorded only when the frame names an image, and either nothing is bound yet or
  // the image differs from the bound one; a repeat of the same image records nothing.
  if (binding.image != VK_NULL_HANDLE && (!hasData || binding.image != materialTexture.image)) {
    bindMaterialTexture(frame, binding);
  }
  // 7.
  if (!hasData) VXLog("The terrain renderer took its first terrain frame");
  // Once set, hasData stays true, and updateSeaDrawables uses it to decide whether new reflection
  // drawables need the material.
  hasData = true;
}

void TerrainRenderer::bindMaterialTexture(FrameCommandBuffers& frame, const DynamicTextureBinding& binding) {
  VkCommandBuffer cmd = frame.current();
  // 1.
  if (materialTexture.image != VK_NULL_HANDLE) {
    // The outgoing image is released from sampling before the handle is overwritten, which would
    // otherwise lose the image needed for that barrier.
    recordImageReleaseAfterSampling(vulkanContext, cmd, materialTexture.image);
  }
  // 2.
  materialTexture = binding;
  // Counts how many times a material image has been bound.
  ++materialBindCount;
  // 3. and 4.
  recordImageAcquireForSampling(vulkanContext, cmd, materialTexture.image);
  // 5.
  setMaterialOn(terrainDrawables[1].get());
  setMaterialOn(cubeDrawables[1].get());
  // Reflection drawables exist only while reflection water is on.
  if (seaWithReflection) setMaterialOn(reflectDrawables[1].get());
}

// ---- Uniform blocks ----

glm::mat3 TerrainRenderer::tangentFrame(const glm::dvec3& origin) {
  // n is the outward direction at the origin.
  const glm::dvec3 n = glm::normalize(origin);
  const glm::dvec3 t1 = perpendicularUnitVector(n);
  // t2 is perpendicular to both n and t1, which completes an orthonormal basis.
  const glm::dvec3 t2 = glm::normalize(glm::cross(n, t1));
  // A look-at from the zero point toward t2 with n as up maps n to the local y axis, so local x
  // and z span the plane tangent at the origin.
  const glm::mat4 look = glm::lookAt(glm::vec3(0.0f), glm::vec3(t2), glm::vec3(n));
  return glm::mat3(look);
}

glm::vec2 TerrainRenderer::localWind(const glm::mat3& frame, const glm::dvec3& windDirection) {
  // The inverse frame carries the world wind into the local frame, where y is the direction of n.
  const glm::vec3 w = glm::inverse(frame) * glm::vec3(windDirection);
  const glm::vec2 flat(w.x, w.z);
  const float length = glm::length(flat);
  // Keeps only the horizontal x and z components and normalises them; wind along n, or zero wind,
  // gives a zero vector rather than a division by zero.
  return length > 0.0f ? flat / length : glm::vec2(0.0f);
}

glm::mat4 TerrainRenderer::viewFor(const glm::dvec3& origin, const glm::dvec3& cameraPosition,
                                   const glm::dvec3& viewDirection, const glm::dvec3& up) const {
  // The eye is computed in double relative to the level origin and scaled by kS, keeping the float
  // view matrix near zero; direction and up are used unscaled.
  const glm::dvec3 eye = (cameraPosition - origin) * kS;
  return glm::mat4(glm::lookAt(eye, eye + viewDirection, up));
}

glm::dmat4 TerrainRenderer::levelShadowView(const glm::dvec3& origin) const {
  const glm::dvec3 eye = (world->shadowCentre - origin) * kS;
  // Looks from the shadow centre, relative to the origin, opposite the light direction, with the
  // centre direction as up.
  return glm::lookAt(eye, eye - world->shadowLightDirection, world->shadowCentreDirection);
}

std::array<glm::mat4, 4> TerrainRenderer::shadowMatricesFor(const glm::dvec3& origin) const {
  const glm::dmat4 view = levelShadowView(origin);
  std::array<glm::mat4, 4> matrices;
  // For each of the first four cascades, world projection times this level's view, then the bias
  // matrix; the result is narrowed to float.
  for (int k = 0; k < 4; ++k) matrices[size_t(k)] = glm::mat4(shadowBiasMatrix * world->shadowMatrices[k] * view);
  return matrices;
}

// What every pass's blocks of one level share, worked out once per frame: the level's shadow view
// (every level), and for a level with geometry the camera's view, the four cascade matrices and
// the fragment block.
struct TerrainRenderer::LevelUniforms {
  glm::dvec3 origin{0.0};
  // Camera position relative to origin, times kS; set only for levels with geometry.
  glm::dvec3 relative{0.0};
  glm::mat4 shadowView{1.0f};
  glm::mat4 view{1.0f};
  std::array<glm::mat4, 4> shadows{};
  // The shared fragment block with this level's light origin at offset 32; the pass type at offset
  // 64 is overwritten per pass.
  Block<kFragmentBlockSize> fragment;
};

namespace {

// A drawable's per-instance buffers of one block, looked up once for a whole loop of levels.
struct BlockWriter {
  // Resolves the block once, so a loop over levels avoids a lookup for every level.
  BlockWriter(VXDrawable* drawable, const char* name) {
    if (!drawable) return;
    auto found = drawable->dynamicUBOs.find(name);
    if (found == drawable->dynamicUBOs.end()) return;
    buffers = &found->second;
    // The image index is captured at construction, so a writer must be used within the frame it
    // was built in.
    image = drawable->context->frameCommandBuffers->currentImageIndex;
  }
  void write(int32_t instance, const void* data, size_t size) const {
    // Missing block or an out-of-range instance: the write is skipped.
    if (!buffers || size_t(instance) >= buffers->size()) return;
    const std::vector<VMABuffer>& perImage = (*buffers)[size_t(instance)];
    if (image < perImage.size()) std::memcpy(perImage[image].allocInfo.pMappedData, data, size);
  }
  const std::vector<std::vector<VMABuffer>>* buffers = nullptr;
  uint32_t image = 0;
};

void fillFragmentBlock(Block<TerrainRenderer::kFragmentBlockSize>& f0, const World* world,
                       const LightingManager* lightingManager, const glm::dvec3& origin,
                       const glm::dvec3& viewDirection, int32_t passType) {
  // Layout: sun at 0, view direction at 16, light origin at 32, render width and height at 48 and
  // 52, cloud factor at 56, pass type at 64, SSAO flag at 68.
  f0.put(0, v4(world->sunDirection, 1.0));
  f0.put(16, v4(viewDirection, 1.0));
  f0.put(32, v4((lightingManager->lightOrigin_ - origin) * kS, 1.0));
  const ScreenInfo* screen = world->screenInfo;
  // Without screen info, the render size is written as zero.
  f0.put(48, screen ? screen->renderWidth : 0.0f);
  f0.put(52, screen ? screen->renderHeight : 0.0f);
  // Cloud cover raised to 0.4; for example, 0.5 becomes about 0.758.
  f0.put(56, float(std::pow(world->cloudCover, 0.4)));
  f0.put(64, passType);
  // Set to 1 under the same condition that decides whether SSAO drawables are built.
  f0.put(68, int32_t(world->ssaoEnabled && world->mapMode == 0 ? 1 : 0));
}

}  // namespace

void TerrainRenderer::writeFragmentBlock(VXDrawable& drawable, int32_t instance, const glm::dvec3& origin,
                                         const glm::dvec3& viewDirection, int32_t passType) {
  Block<kFragmentBlockSize> f0;
  // Used for the decal fragment block, which is written once per frame at instance 0.
  fillFragmentBlock(f0, world, lightingManager, origin, viewDirection, passType);
  writeBlock(&drawable, kBlockF0, instance, f0.bytes, sizeof(f0.bytes));
}

void TerrainRenderer::updatePassUniforms(int32_t passType, const LevelUniforms* frames,
                                         const glm::dvec3& cameraPosition, const glm::dvec3& viewDirection,
                                         const glm::dvec3& up) {
  // The main pass's view blocks are the depth pass's too: one block, written to both drawables.
  std::array<std::unique_ptr<VXDrawable>, 2>& drawables =
      passType == 1 ? cubeDrawables : passType == 2 ? reflectDrawables : terrainDrawables;
  const std::array<BlockWriter, 2> v0Of{BlockWriter(drawables[0].get(), kBlockV0),
                                        BlockWriter(drawables[1].get(), kBlockV0)};
  const std::array<BlockWriter, 2> f0Of{BlockWriter(drawables[0].get(), kBlockF0),
                                        BlockWriter(drawables[1].get(), kBlockF0)};
  const std::array<BlockWriter, 2> depthV0Of{BlockWriter(depthDrawables[0].get(), kBlockV0),
                                             BlockWriter(depthDrawables[1].get(), kBlockV0)};
  const glm::vec4 sun = v4(world->sunDirection, world->windAnimationTime);
  const glm::mat4 cubeProjection(world->cubeProjectionMatrix);
  glm::dmat4 reflectedLook(1.0);
  glm::dvec3 reflected(0.0);
  if (passType == 2) {
    reflected = glm::dvec3(world->reflectionPlaneMatrix * glm::dvec4(cameraPosition, 1.0));
    // For the reflection, the camera position is reflected through the plane, and the look
    // rotation is combined with the reflection matrix.
    reflectedLook = glm::lookAt(glm::dvec3(0.0), viewDirection, up) * world->reflectionMatrix;
  }
  // Walks from the finest level to the coarsest; only the finest level uses variant 0.
  for (int32_t level = levelCount - 1; level >= kFirstLevel; --level) {
    const MeshBufferBinding& mesh = levels[size_t(level)];
    // Levels without indices get no blocks at all; draw skips them too.
    if (mesh.indexCount <= 0) continue;
    const size_t variant = level == levelCount - 1 ? 0 : 1;
    const bool drawn = drawables[variant] != nullptr;
    // The depth drawables are only ever filled in the main pass.
    const bool depthDrawn = passType == 0 && depthDrawables[variant] != nullptr;
    if (!drawn && !depthDrawn) continue;
    const int32_t instance = instanceOfLevel(level, levelCount);
    const LevelUniforms& frame = frames[size_t(level)];
    if (passType == 1) {
      Block<kCubeBlockSize> v0;
      for (int face = 0; face < 6; ++face) {
        const glm::dmat4 view = glm::lookAt(frame.relative, frame.relative + glm::dvec3(cubeFaceDirection(face)),
                                            glm::dvec3(cubeFaceUpVector(face)));
        // Six face view matrices at 64-byte steps fill offsets 0 to 383; they are built from the
        // level-relative camera position, so each face is centred on the camera.
        v0.put(size_t(64 * face), glm::mat4(view));
      }
      v0.put(384, cubeProjection);
      // Offsets: four shadow matrices at 448 (256 bytes, up to 704), relative position at 704, sun
      // at 720 with the wind animation time in w, scaled origin at 736.
      v0.put(448, frame.shadows);
      v0.put(704, v4(frame.relative, 1.0));
      v0.put(720, sun);
      v0.put(736, v4(frame.origin * kS, 1.0));
      v0Of[variant].write(instance, v0.bytes, sizeof(v0.bytes));
    } else {
      Block<kLitBlockSize> v0;
      // Offsets: view at 0, four shadow matrices at 64 to 320, relative position at 320, sun at
      // 336, scaled origin at 352.
      v0.put(0, passType == 2 ? glm::mat4(glm::translate(reflectedLook, (frame.origin - reflected) * kS)) : frame.view);
      v0.put(64, frame.shadows);
      v0.put(320, v4(frame.relative, 1.0));
      v0.put(336, sun);
      v0.put(352, v4(frame.origin * kS, 1.0));
      if (drawn) v0Of[variant].write(instance, v0.bytes, sizeof(v0.bytes));
      // The main pass's bytes go unchanged to the depth drawable, which is why its block was sized
      // like the lit block.
      if (depthDrawn) depthV0Of[variant].write(instance, v0.bytes, sizeof(v0.bytes));
    }
    if (drawn) {
      Block<kFragmentBlockSize> f0 = frame.fragment;
      // The copied shared block gets this pass's type in place of the 0 written by updateUniforms.
      f0.put(64, passType);
      f0Of[variant].write(instance, f0.bytes, sizeof(f0.bytes));
    }
  }
}

void TerrainRenderer::updateUniforms(const glm::dvec3& cameraPosition, const glm::dvec3& viewDirection,
                                     const glm::dvec3& up) {
  // 1.
  const double t = world->worldTime;
  // Two noise samples whose third coordinate drifts slowly with world time give the horizontal
  // wind components.
  const double wx = windNoise->noise(glm::dvec3(1.2, 1.2, t * 0.0001 + 1.2));
  const double wz = windNoise->noise(glm::dvec3(1.3, 0.8, t * 0.00011 + 1.1));
  const glm::dvec3 wind(wx, 0.0, wz);
  const double windLength = glm::length(wind);
  // A zero-length sample keeps the previous wind direction.
  if (windLength > 0.0) windDirection = wind / windLength;
  // Each level's shared matrices, once for all the passes below.
  std::array<LevelUniforms, kMaxLevelCount> frames;
  Block<kFragmentBlockSize> fragment;
  // Filled once with a zero origin; each level below replaces only its light origin at offset 32.
  fillFragmentBlock(fragment, world, lightingManager, glm::dvec3(0.0), viewDirection, 0);
  for (int32_t level = levelCount - 1; level >= kFirstLevel; --level) {
    LevelUniforms& frame = frames[size_t(level)];
    const MeshBufferBinding& mesh = levels[size_t(level)];
    frame.origin = mesh.record;
    // The origin and shadow view are set for every level before the geometry check, because the
    // shadow loop below reads them for empty levels as well.
    const glm::dmat4 shadowView = levelShadowView(frame.origin);
    frame.shadowView = glm::mat4(shadowView);
    // Levels without geometry leave the view, the cascades and the fragment block at their
    // defaults.
    if (mesh.indexCount <= 0) continue;
    for (int k = 0; k < 4; ++k) {
      frame.shadows[size_t(k)] = glm::mat4(shadowBiasMatrix * world->shadowMatrices[k] * shadowView);
    }
    frame.relative = (cameraPosition - frame.origin) * kS;
    frame.view = viewFor(frame.origin, cameraPosition, viewDirection, up);
    frame.fragment = fragment;
    frame.fragment.put(32, v4((lightingManager->lightOrigin_ - frame.origin) * kS, 1.0));
  }
  // 2. The main pass (with the depth pass's identical blocks), the reflection, the cube.
  updatePassUniforms(0, frames.data(), cameraPosition, viewDirection, up);
  // Reflection blocks are written only while reflection water is on, matching draw's early return
  // for pass 2.
  if (seaWithReflection) updatePassUniforms(2, frames.data(), cameraPosition, viewDirection, up);
  updatePassUniforms(1, frames.data(), cameraPosition, viewDirection, up);
  // 3. Shadows, for every level whether or not it has geometry.
  const glm::dvec3 vertical = world->shadowCentreDirection;
  // The up vector is any vector perpendicular to the vertical, so the wide view stays defined even
  // though it looks straight along the vertical.
  const glm::dvec3 verticalUp = perpendicularUnitVector(vertical);
  std::array<glm::mat4, 5> cascades;
  // Five cascade matrices go in, one more than the lit blocks carry.
  for (int k = 0; k < 5; ++k) cascades[size_t(k)] = glm::mat4(world->shadowMatrices[k]);
  const std::array<BlockWriter, 2> shadowV0Of{BlockWriter(shadowDrawables[0].get(), kBlockV0),
                                              BlockWriter(shadowDrawables[1].get(), kBlockV0)};
  for (int32_t level = levelCount - 1; level >= kFirstLevel; --level) {
    const LevelUniforms& frame = frames[size_t(level)];
    const glm::dvec3 eye = (world->shadowCentre - frame.origin) * kS;
    const glm::mat4 wide(glm::lookAt(eye, eye - vertical, verticalUp));
    Block<kShadowBlockSize> v0;
    // The same level shadow view is written into all four cascade slots (0 to 255), followed by
    // the wide view at 256 and the five cascades from 320.
    for (int k = 0; k < 4; ++k) v0.put(size_t(64 * k), frame.shadowView);
    v0.put(256, wide);
    v0.put(320, cascades);
    shadowV0Of[level == levelCount - 1 ? 0 : 1].write(instanceOfLevel(level, levelCount), v0.bytes, sizeof(v0.bytes));
  }
  // 4.
  if (ssaoDrawablesBuilt && world->ssaoEnabled && world->mapMode == 0) {
    const std::array<BlockWriter, 2> ssaoV0Of{BlockWriter(ssaoDrawables[0].get(), kBlockV0),
                                              BlockWriter(ssaoDrawables[1].get(), kBlockV0)};
    const glm::mat4 projection(world->projectionMatrix);
    for (int32_t level = levelCount - 1; level >= kFirstLevel; --level) {
      const MeshBufferBinding& mesh = levels[size_t(level)];
      if (mesh.indexCount <= 0) continue;
      Block<kSSAOBlockSize> v0;
      v0.put(0, frames[size_t(level)].view);
      v0.put(64, projection);
      ssaoV0Of[level == levelCount - 1 ? 0 : 1].write(instanceOfLevel(level, levelCount), v0.bytes, sizeof(v0.bytes));
    }
  }
  // 5. Sea.
  const glm::vec4 sun = v4(world->sunDirection, world->windAnimationTime);
  for (int32_t level = levelCount - 1; level >= kFirstLevel; --level) {
    const SeaMeshBinding& mesh = sea[size_t(level)];
    // Sea instances are indexed by level - kFirstLevel, and only levels that have sea vertices are
    // written.
    if (mesh.vertexCount <= 0) continue;
    const glm::dvec3 relative = (cameraPosition - mesh.origin) * kS;
    const glm::mat4 view = viewFor(mesh.origin, cameraPosition, viewDirection, up);
    const glm::mat3 frame = tangentFrame(mesh.origin);
    const glm::mat4 frame4(frame);
    const glm::vec2 wind2 = localWind(frame, windDirection);
    Block<kSeaBlockSize> v0;
    v0.put(0, view);
    v0.put(64, shadowMatricesFor(mesh.origin));
    v0.put(320, frame4);
    v0.put(384, v4(relative, 1.0));
    v0.put(400, sun);
    // The w component carries the wind strength; the local wind direction follows at 432.
    v0.put(416, v4(mesh.origin * kS, world->windStrength));
    v0.put(432, glm::vec4(wind2, 0.0f, 0.0f));
    writeBlock(seaDrawable.get(), kBlockV0, level - kFirstLevel, v0.bytes, sizeof(v0.bytes));
    Block<kSeaFragmentBlockSize> f0;
    // The fragment block repeats the frame, the view and the relative position, so the shader has
    // them without the vertex stage.
    f0.put(0, v4(world->sunDirection, std::pow(world->cloudCover, 0.4)));
    f0.put(16, v4(viewDirection, 1.0));
    f0.put(32, frame4);
    f0.put(96, view);
    f0.put(160, v4((lightingManager->lightOrigin_ - mesh.origin) * kS, 1.0));
    f0.put(176, glm::vec4(float(world->windAnimationTime), float(world->windStrength), 0.0f, 1.0f));
    f0.put(192, v4(relative, 1.0));
    f0.put(208, glm::vec4(wind2, 0.0f, 0.0f));
    // The final integer field is always 0 here.
    f0.put(224, int32_t(0));
    writeBlock(seaDrawable.get(), kBlockF0, level - kFirstLevel, f0.bytes, sizeof(f0.bytes));
  }
  // 6. Decals.
  if (decals.indexCount > 0) {
    // The decal mesh has a single origin and is written at instance 0 only.
    const glm::dvec3 origin = decals.record;
    const glm::mat3 frame = tangentFrame(origin);
    Block<kSeaBlockSize> v0;
    v0.put(0, viewFor(origin, cameraPosition, viewDirection, up));
    v0.put(64, shadowMatricesFor(origin));
    v0.put(320, glm::mat4(frame));
    // w holds the decal render distance, scaled by kS and divided by a fixed constant.
    v0.put(384, v4((cameraPosition - origin) * kS, world->decalRenderDistance * kS / 8388608.0));
    v0.put(400, sun);
    v0.put(416, v4(origin * kS, world->windStrength));
    v0.put(432, glm::vec4(localWind(frame, windDirection), 0.0f, 0.0f));
    writeBlock(decalDrawable.get(), kBlockV0, 0, v0.bytes, sizeof(v0.bytes));
    // The depth decal receives the identical v0 bytes; it has no fragment block.
    writeBlock(depthDecalDrawable.get(), kBlockV0, 0, v0.bytes, sizeof(v0.bytes));
    writeFragmentBlock(*decalDrawable, 0, origin, viewDirection, 0);
  }
}

// ---- Drawing ----

void TerrainRenderer::drawEveryLevel(FrameCommandBuffers& frame,
                                     const std::array<std::unique_ptr<VXDrawable>, 2>& drawables) {
  // Draws every level with geometry using buffer index 0, with no pass-specific level range.
  for (int32_t level = levelCount - 1; level >= kFirstLevel; --level) {
    if (levels[size_t(level)].indexCount <= 0) continue;
    const int32_t variant = level == levelCount - 1 ? 0 : 1;
    if (VXDrawable* drawable = drawables[size_t(variant)].get()) {
      drawLevel(frame, *drawable, instanceOfLevel(level, levelCount), level, 0);
    }
  }
}

void TerrainRenderer::drawLevel(FrameCommandBuffers& frame, VXDrawable& drawable, int32_t instance, int32_t level,
                                int32_t bufferIndex) {
  const MeshBufferBinding& mesh = levels[size_t(level)];
  // A drawable that is not ready, or has no descriptor set for this instance and buffer, is
  // silently skipped.
  if (mesh.indexCount <= 0 || !drawable.ready()) return;
  VkDescriptorSet set = drawable.getDescriptorSet(instance, bufferIndex);
  if (!set) return;
  VkCommandBuffer cmd = frame.current();
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, drawable.pipeline->handle());
  const VkDeviceSize zero = 0;
  vkCmdBindVertexBuffers(cmd, 0, 1, &mesh.vertexBuffer.buffer, &zero);
  vkCmdBindIndexBuffer(cmd, mesh.indexBuffer.buffer, 0, VK_INDEX_TYPE_UINT32);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, drawable.pipeline->pipelineLayout, 0, 1, &set, 0,
                          nullptr);
  // The environment cube's and the shadow map's pipelines take the layer drawn.
  if (&drawable == cubeDrawables[0].get() || &drawable == cubeDrawables[1].get() ||
      &drawable == shadowDrawables[0].get() || &drawable == shadowDrawables[1].get()) {
    pushCubeFace(frame, drawable.pipeline->pipelineLayout, 0);
  }
  // Indices are 32-bit and begin at the start of the level's index buffer.
  vkCmdDrawIndexed(cmd, uint32_t(mesh.indexCount), 1, 0, 0, 0);
}

std::vector<int32_t> TerrainRenderer::levelsDrawn(int32_t passType) const {
  std::vector<int32_t> drawn;
  // With no reflection water, the reflection pass draws nothing.
  if (passType == 2 && !seaWithReflection) return drawn;
  int32_t finest = levelCount - 1;
  if (passType == 2) {
    // The reflection starts at the finest level with sea.
    while (finest >= kFirstLevel && sea[size_t(finest)].vertexCount <= 0) --finest;
  }
  // The cube pass draws only the three finest levels: with 20 levels these are 19, 18 and 17,
  // unless kFirstLevel is higher.
  const int32_t coarsest = passType == 1 ? std::max(kFirstLevel, levelCount - 3) : kFirstLevel;
  for (int32_t level = finest; level >= coarsest; --level) {
    if (levels[size_t(level)].indexCount > 0) drawn.push_back(level);
  }
  return drawn;
}

void TerrainRenderer::draw(FrameCommandBuffers& frame, int32_t passType, int32_t bufferIndex) {
  // 1.
  if (passType == 2 && !seaWithReflection) return;
  VkCommandBuffer cmd = frame.current();
  const VkDeviceSize zero = 0;
  // 2.
  if ((passType == 0 || passType == 3) && decals.indexCount > 0) {
    VXDrawable* drawable = passType == 0 ? decalDrawable.get() : depthDecalDrawable.get();
    if (drawable && drawable->ready()) {
      if (VkDescriptorSet set = drawable->getDescriptorSet(0, bufferIndex)) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, drawable->pipeline->handle());
        vkCmdBindVertexBuffers(cmd, 0, 1, &decals.vertexBuffer.buffer, &zero);
        vkCmdBindIndexBuffer(cmd, decals.indexBuffer.buffer, 0, VK_INDEX_TYPE_UINT32);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, drawable->pipeline->pipelineLayout, 0, 1, &set,
                                0, nullptr);
        vkCmdDrawIndexed(cmd, uint32_t(decals.indexCount), 1, 0, 0, 0);
      }
    }
  }
  // 3.
  std::array<std::unique_ptr<VXDrawable>, 2>& drawables =
      passType == 1 ? cubeDrawables : passType == 2 ? reflectDrawables : passType == 3 ? depthDrawables
                                                                                       : terrainDrawables;
  for (int32_t level : levelsDrawn(passType)) {
    // The finest level uses variant 0 and has a single instance; every other level goes to the
    // coarse drawable.
    VXDrawable* drawable = drawables[level == levelCount - 1 ? 0 : 1].get();
    if (drawable) drawLevel(frame, *drawable, instanceOfLevel(level, levelCount), level, bufferIndex);
  }
  // 4.
  if (passType == 0 && seaDrawable && seaDrawable->ready()) {
    for (int32_t level = levelCount - 1; level >= kFirstLevel; --level) {
      const SeaMeshBinding& mesh = sea[size_t(level)];
      if (mesh.vertexCount <= 0) continue;
      // The same instance index that updateUniforms used when writing this level's sea blocks.
      VkDescriptorSet set = seaDrawable->getDescriptorSet(level - kFirstLevel, bufferIndex);
      if (!set) continue;
      vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, seaDrawable->pipeline->handle());
      vkCmdBindVertexBuffers(cmd, 0, 1, &mesh.buffer.buffer, &zero);
      vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, seaDrawable->pipeline->pipelineLayout, 0, 1, &set,
                              0, nullptr);
      vkCmdDraw(cmd, uint32_t(mesh.vertexCount), 1, 0, 0);
    }
  }
}
