#pragma once
// The game-object renderer ("GOR" in the log) of a loaded world: draws the game objects on the
// main thread.
//
// The world makes it in stage 2 of its staged load and hands `batchQueue` to the logic thread,
// whose client object manager pushes one ClientGOMRenderData batch per logic frame. Each frame
// the world calls, in this order:
//   updateReflectionPipelines (frame start), applyLogicBatches (takes every queued batch, moves
//   and animates the objects, assigns descriptor slots), updateUniformBuffers (current image
//   only), then the draws of its passes: drawObjects, drawInstancedObjects and drawDecals in the
//   main colour pass (0), the environment cube (1), the water reflection (2) and the depth
//   pre-pass (3); the lighting manager calls drawShadows and drawSSAO inside its own passes.
//
// Two kinds of object:
// - dynamic objects have meshes of their own (ObjectRenderRecord, one draw call each, slotted into
//   the 512 descriptor-set instances of the non-instanced drawables) and move by interpolating
//   transform snapshots, drawn kRenderDelay behind the logic thread's clock;
// - static objects come as instance groups, per instance category (0..6) and model: one instanced
//   draw per group over the logic thread's 64-byte instance records and the model's vertex buffer,
//   which the renderer builds the first time it meets the model and keeps.
// The world-space UI object manager adds records of its own models as external records: drawn,
// filled and slotted like dynamic records, never changed by the batches.
//
// Render space: every position sent to the GPU is (world position - render origin) x 100000 in
// single precision. Buffers: instance buffers and per-object meshes are borrowed from the logic
// thread, which gives them up through a batch's released buffers (handed to the deferred release
// here); model buffers belong to the renderer; textures to the cache.
//
// Threads: the logic thread only pushes onto `batchQueue` (under the queue's mutex). Everything
// else, construction and destruction included, is main-thread only.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <vulkan/vulkan.h>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "foundation/ThreadSafeQueue.h"
#include "logic/ClientGOMRenderData.h"
#include "render/GpuResources.h"
#include "render/Textures.h"
#include "services/PhysicsQuerySources.h"

class AnimationManager;
class FrameCommandBuffers;
class ImageTexture;
class LightingManager;
class Noise3DFast;
class VXAtmosphere;
class VXCache;
class VXDrawable;
class VXLuaEnvironment;
class VulkanContext;
class World;

// One (instance category, model) group of static objects, as the batch delivers it.
struct InstanceGroup {
  VMABuffer instanceBuffer;  // the logic thread's instance stream: one 64-byte record per object
  glm::dvec3 origin{0.0};    // the render origin the records were made for
  int32_t instanceCount = 0;
};

// The four per-instance vec4s (locations base.size() .. base.size() + 3, binding 1, offsets 0,
// 16, 32, 48) appended to `base`: locations 6-9 after the object attributes, 7-10 after the
// decal attributes.
std::vector<VkVertexInputAttributeDescription> instancedObjectAttributeDescriptions(
    std::vector<VkVertexInputAttributeDescription> base);

// The renderer's drawables, in the order they are created.
enum class ObjectPipeline : int {
  object,
  objectBoned,
  objectDepth,
  objectShadow,
  objectBonedDepth,
  objectShadowBoned,
  objectDecals,
  objectDecalsDepth,
  objectDecalsBoned,
  objectDecalsBonedDepth,
  objectInstanced,
  objectInstancedDepth,
  objectInstancedTransparent,
  objectToCubeInstanced,
  objectShadowInstanced,
  objectDecalsInstanced,
  objectDecalsInstancedDepth,
  objectDecalsInstancedTransparent,
  objectSSAO,
  objectBonedSSAO,
  objectSSAOInstanced,
  objectReflect,
  objectBonedReflect,
  objectInstancedReflect,
  count
};
inline constexpr int kObjectPipelineCount = static_cast<int>(ObjectPipeline::count);
// The pipeline name of a drawable ("object", "objectBoned", ...).
const char* objectPipelineName(ObjectPipeline pipeline);

class GameObjectRenderer : public QueryRendererSource {
 public:
  static constexpr int kInstanceCategories = kClientObjectRenderGroups;  // 7
  static constexpr int kRecordInstances = 512;   // descriptor-set instances of a non-instanced drawable
  static constexpr double kRenderDelay = 0.1;    // seconds behind the newest snapshot
  static constexpr double kClockResync = 0.05;   // clock jump that resets a record's offset
  static constexpr double kOriginTolerance = 1e-15;
  // Animated records behind the camera further than 4 model units (in front: 80) count as far.
  static constexpr double kFarInFrontSquared = 9.094947017729282e-11;
  static constexpr double kFarBehindSquared = 2.2737367544323206e-13;
  static constexpr double kFarSpeedMultiplier = 3.0;
  // Uniform block sizes.
  static constexpr size_t kObjectBlockSize = 608;
  static constexpr size_t kFragmentBlockSize = 80;
  static constexpr size_t kCubeBlockSize = 896;
  static constexpr size_t kShadowBlockSize = 864;
  static constexpr size_t kSSAOBlockSize = 224;
  static constexpr size_t kBoneBlockSize = 512;
  static constexpr uint32_t kPushConstantSize = 16;

  // Requests the textures, makes the wind noise (seed worldSeed + 29214), the batch queue and
  // the eighteen always-present drawables; the ambient-occlusion ones when the world's
  // ssaoEnabled is set, the reflection ones when its highQualityWater is.
  GameObjectRenderer(World* world, VXLuaEnvironment* luaEnvironment, const glm::dvec3& renderOrigin,
                     LightingManager* lightingManager, VXAtmosphere* atmosphere, AnimationManager* animationManager);
  // The image files the constructor reads through `cache`, as they are decoded there: for a
  // loading world to have them decoded ahead.
  static std::vector<ImageDecodeAhead::Request> imagesToDecode(const VXCache& cache);
  // Releases the model buffers (deferred), the records' Lua values and the drawables. Batches
  // still queued are not applied, but the buffers they list as released go to the deferred
  // release: the logic thread, stopped before, can no longer release them.
  ~GameObjectRenderer() override;
  GameObjectRenderer(const GameObjectRenderer&) = delete;
  GameObjectRenderer& operator=(const GameObjectRenderer&) = delete;

  // Creates "objectSSAO", "objectBonedSSAO" and "objectSSAOInstanced" once.
  void createSSAOPipelines();
  // Start of every frame: the three reflection drawables exist exactly while the world's
  // highQualityWater is set.
  void updateReflectionPipelines();

  // ---- Batch intake (once per frame, before any pass is recorded) ----
  // Applies every queued batch, oldest first, then interpolates, animates (animated records
  // through the animation manager) and places sub-models, and assigns descriptor slots. Model
  // uploads are recorded into the frame's current command buffer. `fraction`: the part of a fixed
  // step left over (external records); `speedMultiplier`: the world's "speedMultiplier".
  void applyLogicBatches(FrameCommandBuffers& frame, const glm::dvec3& cameraPosition, const glm::dvec3& viewDirection,
                         double fraction, double timeStep, double speedMultiplier);
  // Applies one batch (steps of applyLogicBatches per batch).
  void applyBatch(FrameCommandBuffers& frame, const ClientGOMRenderData& batch);
  // Advances one record's interpolated transform along its snapshots.
  void interpolateSnapshots(ObjectRenderRecord& record);
  // The world transform of each sub-model of a record that is not animated.
  void placeSubModels(ObjectRenderRecord& record);
  // Slots of the frame: non-culled dynamic records then external records, in ID order.
  void assignDescriptorSlots();

  // ---- Drawing ----
  // Fills the current image's uniform blocks (after the batch intake).
  void updateUniformBuffers(const glm::dvec3& cameraPosition, const glm::dvec3& viewDirection, const glm::dvec3& up);
  void drawObjects(FrameCommandBuffers& frame, int passType, int eye);
  void drawObjectDecals(FrameCommandBuffers& frame, int passType, int eye);
  void drawInstancedObjects(FrameCommandBuffers& frame, int passType, bool transparent, int setIndex, int eye);
  void drawDecals(FrameCommandBuffers& frame, int passType, bool transparent, int eye);
  // Inside the lighting manager's shadow-map and ambient-occlusion passes.
  void drawShadows(FrameCommandBuffers& frame);
  void drawSSAO(FrameCommandBuffers& frame);
  // "logDebug": the static groups by total vertex count, largest first.
  void logInstanceCounts();

  // ---- Records of others and script reads ----
  // The world-space UI object manager's records; the pointer must stay valid until removed.
  void addExternalRecord(uint64_t objectID, ObjectRenderRecord* record);
  void removeExternalRecord(uint64_t objectID);
  // "getDynamicObjectInfo": the interpolated transform of a dynamic record; false for other IDs.
  bool getDynamicObjectInfo(uint64_t objectID, glm::dvec3& position, glm::dmat3& rotation) const;

  // The records a draw lists: non-culled dynamic records, then external records, in ID order.
  // Each call rebuilds one list the renderer keeps (so a frame allocates nothing for it); the
  // list holds until the next call.
  const std::vector<std::pair<uint64_t, ObjectRenderRecord*>>& drawnRecords();
  // The drawable, or null when it does not exist (reflection, ambient occlusion).
  VXDrawable* drawable(ObjectPipeline pipeline) const { return drawables[static_cast<int>(pipeline)].get(); }

  // QueryRendererSource.
  glm::dvec3 renderOrigin() const override { return origin; }
  // The wind direction (world space, unit length) of the current frame.
  glm::dvec3 windVector() const override;
  void forEachObjectRecord(const std::function<void(const ObjectRenderRecord&)>& visit) const override;

  // ---- State, in this order ----
  std::unique_ptr<ThreadSafeQueue<ClientGOMRenderData>> batchQueue;
  ObjectRenderRecords dynamicRecords;
  glm::dvec3 origin{0.0};
  glm::dvec3 windDirection{1.0, 0.0, 0.0};
  bool transparentBuildObjectsDisabled = false;
  World* world;
  VXLuaEnvironment* luaEnvironment;
  VulkanContext* context;
  VXAtmosphere* atmosphere;
  LightingManager* lightingManager;
  AnimationManager* animationManager;
  std::unique_ptr<Noise3DFast> windNoise;
  ImageTexture* decalTexture = nullptr;
  ImageTexture* objectTexture = nullptr;
  std::array<std::map<int32_t, InstanceGroup>, kInstanceCategories> instanceCategories;
  std::map<int32_t, VMABuffer> modelVertexBuffers;
  std::map<int32_t, VMABuffer> modelShadowBuffers;
  std::set<int32_t> modelsWithOwnShadowBuffer;
  std::map<int32_t, std::pair<float, float>> modelPushConstants;
  std::map<int32_t, VMABuffer> modelDecalBuffers;
  std::map<int32_t, int32_t> modelVertexCounts;
  std::map<int32_t, int32_t> modelShadowVertexCounts;
  std::map<int32_t, int32_t> modelDecalVertexCounts;
  std::array<std::unique_ptr<VXDrawable>, kObjectPipelineCount> drawables;
  std::map<uint64_t, ObjectRenderRecord*> externalRecords;
  double renderTime = 0.0;
  bool ssaoPipelinesCreated = false;

 private:
  VXCache* cache() const;
  // Builds, binds and finalises one drawable; false (nothing made) when its render pass does not
  // exist yet (SSAO pass inactive, no reflection target).
  bool createDrawable(ObjectPipeline pipeline);
  void createModelBuffers(FrameCommandBuffers& frame, int32_t modelIndex);
  void releaseLuaValue(ObjectRenderRecord& record);

  std::vector<std::pair<uint64_t, ObjectRenderRecord*>> drawnList_;  // drawnRecords' list
  std::vector<ObjectRenderRecord*> subModelRecords_;  // assignDescriptorSlots' records with sub-models
};
