// The game-object renderer: creation, drawables and textures, destruction.
#include "scene/GameObjectRenderer.h"

#include "foundation/Log.h"
#include "render/CameraUBO.h"
#include "render/LightingTargets.h"
#include "render/ObjectVertices.h"
#include "render/PostPasses.h"
#include "render/Textures.h"
#include "render/VXAtmosphere.h"
#include "render/VXCache.h"
#include "render/VXDrawable.h"
#include "render/VulkanContext.h"
#include "scene/LightingManager.h"
#include "scene/World.h"
#include "scripting/ModManager.h"
#include "terrain/Noise3DFast.h"

namespace {

// The entry at index i is the name of the ObjectPipeline whose value is i, so the order here must
// follow the enum's; objectPipelineName reads it, and createDrawable hands that name to the
// drawable as its pipeline name.
constexpr const char* kPipelineNames[kObjectPipelineCount] = {
    "object",
    "objectBoned",
    "objectDepth",
    "objectShadow",
    "objectBonedDepth",
    "objectShadowBoned",
    "objectDecals",
    "objectDecalsDepth",
    "objectDecalsBoned",
    "objectDecalsBonedDepth",
    "objectInstanced",
    "objectInstancedDepth",
    "objectInstancedTransparent",
    "objectToCubeInstanced",
    "objectShadowInstanced",
    "objectDecalsInstanced",
    "objectDecalsInstancedDepth",
    "objectDecalsInstancedTransparent",
    "objectSSAO",
    "objectBonedSSAO",
    "objectSSAOInstanced",
    "objectReflect",
    "objectBonedReflect",
    "objectInstancedReflect",
};

// The vertex layout createDrawable builds; the two instanced inputs add the four per-instance vec4
// attributes of instancedObjectAttributeDescriptions.
enum class Input { object, boned, decal, bonedDecal, instanced, instancedDecal };
// The render pass a pipeline is made for; ssao and reflection are the only ones whose pass may be
// absent, and createDrawable then makes nothing.
enum class Pass { main, shadow, cube, ssao, reflection };

// The bindings a drawable reads, in order.
enum class Binding { v0_608, v0_864, v0_896, v0_224, v1, f0, cam, atm, lights, trans, insc, env, brdf, shadows, expo, ao, obj, dec };

// Everything createDrawable needs to know about one pipeline, worked out by shapeOf.
struct PipelineShape {
  Input input;
  Pass pass;
  bool stereo;  // the cache's VR flag (the lighting manager's for the reflection pass)
  // Walked in order by createDrawable, each entry adding its descriptor or descriptors, so the
  // order is the layout the pipeline's shaders see.
  std::vector<Binding> bindings;
};

// Lit list: V0(608), CAM, ATM, F0, LIGHTS, TRANS, INSC, ENV, BRDF, SH0..SH3, EXPO.
std::vector<Binding> lit(std::initializer_list<Binding> tail) {
  // The eleven entries every lit shape shares; shadows alone becomes four textures in
  // createDrawable, one per shadow-map layer.
  std::vector<Binding> list = {Binding::v0_608, Binding::cam,  Binding::atm,  Binding::f0,
                               Binding::lights, Binding::trans, Binding::insc, Binding::env,
                               Binding::brdf,   Binding::shadows, Binding::expo};
  // The tail goes after expo: lit({B::ao, B::obj}) gives 13 entries ending in ao, obj.
  list.insert(list.end(), tail);
  return list;
}

// Maps a pipeline to its input, pass, stereo flag and binding list; depth, shadow and SSAO
// variants keep only their vertex blocks, the camera and, for decals and bones, dec and v1.
PipelineShape shapeOf(ObjectPipeline pipeline) {
  using B = Binding;
  switch (pipeline) {
    case ObjectPipeline::object: return {Input::object, Pass::main, true, lit({B::ao, B::obj})};
    case ObjectPipeline::objectBoned: return {Input::boned, Pass::main, true, lit({B::ao, B::obj, B::v1})};
    case ObjectPipeline::objectDepth: return {Input::object, Pass::main, false, {B::v0_608, B::cam}};
    case ObjectPipeline::objectShadow: return {Input::object, Pass::shadow, false, {B::v0_864}};
    case ObjectPipeline::objectBonedDepth: return {Input::boned, Pass::main, false, {B::v0_608, B::cam, B::v1}};
    case ObjectPipeline::objectShadowBoned: return {Input::boned, Pass::shadow, false, {B::v0_864, B::v1}};
    case ObjectPipeline::objectDecals: return {Input::decal, Pass::main, true, lit({B::dec, B::ao})};
    case ObjectPipeline::objectDecalsDepth: return {Input::decal, Pass::main, true, {B::v0_608, B::cam, B::dec}};
    case ObjectPipeline::objectDecalsBoned: return {Input::bonedDecal, Pass::main, true, lit({B::dec, B::ao, B::v1})};
    case ObjectPipeline::objectDecalsBonedDepth:
      return {Input::bonedDecal, Pass::main, true, {B::v0_608, B::cam, B::dec, B::v1}};
    case ObjectPipeline::objectInstanced: return {Input::instanced, Pass::main, true, lit({B::ao, B::obj})};
    case ObjectPipeline::objectInstancedDepth: return {Input::instanced, Pass::main, true, {B::v0_608, B::cam}};
    case ObjectPipeline::objectInstancedTransparent: return {Input::instanced, Pass::main, true, lit({B::ao, B::obj})};
    // The cube capture takes the lit list with its first entry, the 608-size object block, swapped
    // for the cube-size block, and is never stereo.
    case ObjectPipeline::objectToCubeInstanced: {
      std::vector<Binding> list = lit({B::ao, B::obj});
      list[0] = B::v0_896;
      return {Input::instanced, Pass::cube, false, list};
    }
    case ObjectPipeline::objectShadowInstanced: return {Input::instanced, Pass::shadow, false, {B::v0_864}};
    case ObjectPipeline::objectDecalsInstanced: return {Input::instancedDecal, Pass::main, true, lit({B::dec, B::ao})};
    case ObjectPipeline::objectDecalsInstancedDepth:
      return {Input::instancedDecal, Pass::main, true, {B::v0_608, B::cam, B::dec}};
    case ObjectPipeline::objectDecalsInstancedTransparent:
      return {Input::instancedDecal, Pass::main, true, lit({B::dec, B::ao})};
    case ObjectPipeline::objectSSAO: return {Input::object, Pass::ssao, false, {B::v0_224}};
    case ObjectPipeline::objectBonedSSAO: return {Input::boned, Pass::ssao, false, {B::v0_224, B::v1}};
    case ObjectPipeline::objectSSAOInstanced: return {Input::instanced, Pass::ssao, false, {B::v0_224}};
    case ObjectPipeline::objectReflect: return {Input::object, Pass::reflection, true, lit({B::ao, B::obj})};
    case ObjectPipeline::objectBonedReflect: return {Input::boned, Pass::reflection, true, lit({B::ao, B::obj, B::v1})};
    case ObjectPipeline::objectInstancedReflect:
      return {Input::instanced, Pass::reflection, true, lit({B::ao, B::obj})};
    // count, like any value outside the enum, falls to an empty main-pass shape with no bindings.
    case ObjectPipeline::count: break;
  }
  return {Input::object, Pass::main, false, {}};
}

bool isInstanced(Input input) { return input == Input::instanced || input == Input::instancedDecal; }

// The textures: the decals, and the objects' normal map with their colour texture as its alpha.
constexpr const char* kDecalImage = "img/objectDecals.png";
// The normal map is loaded with the colour texture as its alpha channel (see getTextureWithOptions
// below).
constexpr const char* kObjectNormalImage = "img/objectTexturesNormal.png";
constexpr const char* kObjectColourImage = "img/objectTextures.png";

}  // namespace

// Any value outside 0..kObjectPipelineCount-1, count included, gives "" rather than reading past
// the table.
const char* objectPipelineName(ObjectPipeline pipeline) {
  const int index = static_cast<int>(pipeline);
  return index >= 0 && index < kObjectPipelineCount ? kPipelineNames[index] : "";
}

// Appends four vec4 attributes on binding 1 at offsets 0, 16, 32 and 48, one 64-byte per-instance
// block; their locations follow the base list, so a base of 5 attributes gives locations 5 to 8.
std::vector<VkVertexInputAttributeDescription> instancedObjectAttributeDescriptions(
    std::vector<VkVertexInputAttributeDescription> base) {
  const uint32_t first = uint32_t(base.size());
  for (uint32_t i = 0; i < 4; ++i) {
    base.push_back({first + i, 1, VK_FORMAT_R32G32B32A32_SFLOAT, 16 * i});
  }
  return base;
}

// The steps run in order: textures and wind noise, the batch queue, the drawables whose passes
// always exist, then the SSAO and reflection drawables, whose passes may be absent.
GameObjectRenderer::GameObjectRenderer(World* world_, VXLuaEnvironment* luaEnvironment_, const glm::dvec3& renderOrigin,
                                       LightingManager* lightingManager_, VXAtmosphere* atmosphere_,
                                       AnimationManager* animationManager_)
    : origin(renderOrigin),
      world(world_),
      luaEnvironment(luaEnvironment_),
      context(world_->cache->context),
      atmosphere(atmosphere_),
      lightingManager(lightingManager_),
      animationManager(animationManager_) {
  // 2.
  decalTexture = cache()->getTexture(kDecalImage, false, false, true);
  // Seeded from the world seed plus a fixed offset, so the same world seed always gives the same
  // wind noise.
  windNoise = std::make_unique<Noise3DFast>(world->worldSeed + 29214, 0.825);
  TextureOptions options;
  options.repeat = false;
  options.keepOrientation = false;
  options.mipmaps = true;
  options.magFilter = VK_FILTER_LINEAR;
  options.minFilter = VK_FILTER_LINEAR;
  options.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
  // The colour image is passed as the third argument, the normal map's alpha source, matching
  // imagesToDecode.
  objectTexture = cache()->getTextureWithOptions(kObjectNormalImage, options, kObjectColourImage);
  // 3.
  batchQueue = std::make_unique<ThreadSafeQueue<ClientGOMRenderData>>();
  // 4.
  for (int i = 0; i <= static_cast<int>(ObjectPipeline::objectDecalsInstancedTransparent); ++i) {
    createDrawable(static_cast<ObjectPipeline>(i));
  }
  // 5.
  if (world->ssaoEnabled) createSSAOPipelines();
  // 6.
  updateReflectionPipelines();
}

// Lists the same three images the constructor loads, each with a channel count and the flip flag;
// the colour image has one channel because only its alpha use is decoded.
std::vector<ImageDecodeAhead::Request> GameObjectRenderer::imagesToDecode(const VXCache& cache) {
  // Every one flipped (keepOrientation off), in colour; the colour texture as the normal map's alpha.
  return {{cache.modManager->getResourcePath(kDecalImage), 4, true},
          {cache.modManager->getResourcePath(kObjectNormalImage), 4, true},
          {cache.modManager->getResourcePath(kObjectColourImage), 1, true}};
}

// Every buffer to free is gathered into one list and destroyed in a single call at the end, after
// the drawables are gone.
GameObjectRenderer::~GameObjectRenderer() {
  // 1.
  std::vector<VMABuffer> released;
  // Only models listed as having their own shadow buffer add it; the vertex and decal buffers of
  // every model are added.
  for (int32_t model : modelsWithOwnShadowBuffer) released.push_back(modelShadowBuffers[model]);
  for (const auto& [model, buffer] : modelVertexBuffers) released.push_back(buffer);
  for (const auto& [model, buffer] : modelDecalBuffers) released.push_back(buffer);
  // 2.
  for (auto& [id, record] : dynamicRecords) releaseLuaValue(record);
  // 3. The ambient-occlusion drawables when made; 4. the others (the reflection ones while they
  // exist).
  for (ObjectPipeline p : {ObjectPipeline::objectSSAO, ObjectPipeline::objectBonedSSAO, ObjectPipeline::objectSSAOInstanced}) {
    // The SSAO drawables go first; the loop after resets every slot, which for these already-empty
    // ones does nothing.
    drawables[static_cast<int>(p)].reset();
  }
  for (auto& drawable : drawables) drawable.reset();
  // 5. Batches still queued are not applied, but the buffers they give up would otherwise leak:
  // the logic thread has stopped and can no longer release them.
  ClientGOMRenderData batch;
  // Drains the queue without applying anything, keeping only each batch's released buffers.
  while (batchQueue->tryPop(batch)) {
    released.insert(released.end(), batch.releasedBuffers.begin(), batch.releasedBuffers.end());
  }
  batchQueue.reset();
  // Skips the destroy call when nothing was gathered.
  if (!released.empty()) context->destroyBufferList(released);
}

VXCache* GameObjectRenderer::cache() const { return world->cache; }

// Runs at most once successfully: the flag is set only after objectSSAO was made, and the other
// two are not checked since they use the same pass.
void GameObjectRenderer::createSSAOPipelines() {
  if (ssaoPipelinesCreated) return;
  // Without the SSAO pass's scene depth target there is no pass to build for; a later call tries
  // again.
  if (!createDrawable(ObjectPipeline::objectSSAO)) return;
  createDrawable(ObjectPipeline::objectBonedSSAO);
  createDrawable(ObjectPipeline::objectSSAOInstanced);
  ssaoPipelinesCreated = true;
}

void GameObjectRenderer::updateReflectionPipelines() {
  // The instanced reflection drawable stands for all three: it is made first and, if its pass is
  // absent, none are made, so its presence means the other two exist as well.
  const bool exists = drawable(ObjectPipeline::objectInstancedReflect) != nullptr;
  if (world->highQualityWater && !exists) {
    // The reflection pass exists from the lighting manager's first frame with high-quality water.
    if (!createDrawable(ObjectPipeline::objectInstancedReflect)) return;
    createDrawable(ObjectPipeline::objectReflect);
    createDrawable(ObjectPipeline::objectBonedReflect);
  } else if (!world->highQualityWater && exists) {
    for (ObjectPipeline p : {ObjectPipeline::objectInstancedReflect, ObjectPipeline::objectReflect,
                             ObjectPipeline::objectBonedReflect}) {
      drawables[static_cast<int>(p)].reset();
    }
  }
}

// Returns false only for an ssao or reflection shape whose pass is absent, leaving the slot
// untouched; otherwise builds, finalises and stores the drawable, replacing whatever was in that
// slot.
bool GameObjectRenderer::createDrawable(ObjectPipeline pipeline) {
  const PipelineShape shape = shapeOf(pipeline);
  const LightingManager& lighting = *lightingManager;

  RenderPassInfo renderPass;
  switch (shape.pass) {
    case Pass::main: renderPass = context->mainRenderPassInfo; break;
    case Pass::shadow: renderPass = lighting.shadowMapArray().renderPassInfo; break;
    case Pass::cube: renderPass = lighting.cubeCaptureRenderPass(); break;
    case Pass::ssao:
      // The scene depth target exists while the SSAO pass is active.
      if (!lighting.ssaoPass || !lighting.ssaoPass->depthTarget) return false;
      renderPass = lighting.ssaoPass->depthTarget->renderPassInfo;
      break;
    case Pass::reflection:
      if (!lighting.reflectionRenderPass()) return false;
      renderPass = *lighting.reflectionRenderPass();
      break;
  }

  std::vector<VkVertexInputBindingDescription> vertexBindings;
  std::vector<VkVertexInputAttributeDescription> vertexAttributes;
  switch (shape.input) {
    case Input::object:
      vertexBindings = objectVertexBindingDescription();
      vertexAttributes = objectVertexAttributeDescriptions();
      break;
    case Input::boned:
      vertexBindings = objectBonedVertexBindingDescription();
      vertexAttributes = objectBonedVertexAttributeDescriptions();
      break;
    case Input::decal:
      vertexBindings = objectDecalVertexBindingDescription();
      vertexAttributes = objectDecalVertexAttributeDescriptions();
      break;
    case Input::bonedDecal:
      vertexBindings = objectBonedDecalVertexBindingDescription();
      vertexAttributes = objectBonedDecalVertexAttributeDescriptions();
      break;
    case Input::instanced:
      vertexBindings = objectVertexBindingDescriptionList();
      vertexAttributes = instancedObjectAttributeDescriptions(objectVertexAttributeDescriptions());
      break;
    case Input::instancedDecal:
      vertexBindings = objectDecalVertexBindingDescription();
      // The per-instance binding with a 64-byte stride, matching the four vec4s that
      // instancedObjectAttributeDescriptions puts on binding 1.
      vertexBindings.push_back({1, 64, VK_VERTEX_INPUT_RATE_INSTANCE});
      vertexAttributes = instancedObjectAttributeDescriptions(objectDecalVertexAttributeDescriptions());
      break;
  }

  // Stereo only when the shape asks for it, and then by the lighting manager's VR flag for the
  // reflection pass and the cache's for every other pass.
  const bool stereo = shape.stereo && (shape.pass == Pass::reflection ? lighting.vrActive : cache()->vrActive);
  // Instanced pipelines get one record instance, all others kRecordInstances.
  auto made = std::make_unique<VXDrawable>(cache(), renderPass, objectPipelineName(pipeline),
                                           isInstanced(shape.input) ? 1 : kRecordInstances, vertexBindings,
                                           vertexAttributes, 0, stereo);
  VXDrawable& d = *made;
  const ShadowMapArrayTarget& shadowMap = lighting.shadowMapArray();
  for (Binding binding : shape.bindings) {
    switch (binding) {
      case Binding::v0_608: d.addDynamicUBO_(kObjectBlockSize, "v0", kVertexStage); break;
      case Binding::v0_864: d.addDynamicUBO_(kShadowBlockSize, "v0", kVertexStage); break;
      case Binding::v0_896: d.addDynamicUBO_(kCubeBlockSize, "v0", kVertexStage); break;
      case Binding::v0_224: d.addDynamicUBO_(kSSAOBlockSize, "v0", kVertexStage); break;
      case Binding::v1: d.addDynamicUBO_(kBoneBlockSize, "v1", kVertexStage); break;
      case Binding::f0: d.addDynamicUBO_(kFragmentBlockSize, "f0", kFragmentStage); break;
      case Binding::cam: d.addCameraUBO(*cache()->cameraUBO); break;
      case Binding::atm: d.addUBO(atmosphere->uniformB, 96, kFragmentStage); break;
      case Binding::lights: d.addPerImageUBO(lighting.lightListBuffers(), ParticleLighting::kLightListBytes, kFragmentStage); break;
      case Binding::trans: d.addTexture(atmosphere->transmittance->view, atmosphere->transmittance->sampler, "t0"); break;
      case Binding::insc: d.addTexture(atmosphere->inscatter->view, atmosphere->inscatter->sampler, "t0"); break;
      case Binding::env: {
        const CubeMapRenderTarget& env = lighting.prefilteredEnvironmentMap();
        d.addPerImageTexture(env.perImageViews, env.sampler, kFragmentStage);
        break;
      }
      case Binding::brdf: d.addTexture(cache()->brdfTable->view, cache()->brdfTable->sampler, "t0"); break;
      case Binding::shadows:
        // The four layers of the shadow-map array, each with the comparison sampler, in layer
        // order 0 to 3.
        for (int layer = 0; layer < 4; ++layer) {
          d.addPerImageTexture(shadowMap.perImageLayerViews[size_t(layer)], shadowMap.compareSampler, kFragmentStage);
        }
        break;
      case Binding::expo: {
        const PingPongRenderTarget& exposure = lighting.exposureTarget();
        d.addPerImageTexture(exposure.perImageViews, exposure.sampler, kFragmentStage);
        break;
      }
      case Binding::ao: {
        // Reads the SSAO pass's output target directly; every lit shape has this binding.
        const RenderTarget* ao = lighting.ssaoPass->outputTarget.get();
        d.addPerImageTexture(ao->perImageViews, ao->sampler, kFragmentStage);
        break;
      }
      case Binding::obj: d.addTexture(objectTexture->view, objectTexture->sampler, "t1"); break;
      case Binding::dec: d.addTexture(decalTexture->view, decalTexture->sampler, "t0"); break;
    }
  }
  d.finalize();
  // Stored only after finalize, so a slot never holds a half-built drawable.
  drawables[static_cast<int>(pipeline)] = std::move(made);
  return true;
}

glm::dvec3 GameObjectRenderer::windVector() const { return windDirection; }
