// The game-object renderer's intake of the logic thread's render batches: records, snapshots,
// instance groups, model buffers, sub-model placement and descriptor slots.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <ranges>
#include <set>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "foundation/Log.h"
#include "foundation/WorldUnits.h"
#include "objects/Model.h"
#include "render/FrameCommandBuffers.h"
#include "render/ObjectVertices.h"
#include "render/VXCache.h"
#include "render/VulkanContext.h"
#include "scene/GameObjectRenderer.h"
#include "scripting/LuaSerialization.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaRef.h"
#include "services/AnimationManager.h"

namespace {

bool originMoved(const glm::dvec3& a, const glm::dvec3& b) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(a[i] - b[i]) > GameObjectRenderer::kOriginTolerance) return true;
  }
  return false;
}

void resetSlots(std::array<int32_t, 9>& slots) { slots.fill(-1); }

// Fills a snapshot from a transform, with glm's conversion of the rotation to a quaternion compiled
// in here: called on its own, the conversion hands the quaternion back through memory, half of it
// in two 8-byte stores that a 16-byte read of the copy cannot take from the store buffer, so each
// copy waited for them.
[[gnu::flatten]] void fillSnapshot(ObjectRenderRecord::Snapshot& snapshot, const ObjectTransformRecord& transform) {
  snapshot.position = transform.pos;
  snapshot.rotation = glm::quat_cast(transform.rotation);
  snapshot.time = transform.time;
}

// The draw list and the slots of a frame, built in one walk in draw order: the non-culled dynamic
// records, then the external records; the records with sub-models are noted on the way, and their
// sub-models take the plain slots after every record's.
class DescriptorSlotWalk {
 public:
  using DrawList = std::vector<std::pair<uint64_t, ObjectRenderRecord*>>;
  DescriptorSlotWalk(DrawList& list_, std::vector<ObjectRenderRecord*>& withSubModels_, size_t records)
      : list(list_), withSubModels(withSubModels_) {
    list.clear();
    list.reserve(records);
    withSubModels.clear();
  }

  // The next non-culled dynamic record, or an external record.
  [[gnu::always_inline]] void add(uint64_t id, ObjectRenderRecord* record) {
    list.emplace_back(id, record);
    if (!record->subModels.empty()) withSubModels.push_back(record);
    const bool hasMesh = record->meshVertexCount > 0;
    const bool hasShadowMesh = record->shadowMeshVertexCount > 0;
    if (!hasMesh && !hasShadowMesh && record->edgeDecalVertexCount <= 0) return;
    int32_t& counter = record->animated ? boned : plain;
    const int32_t b = counter < GameObjectRenderer::kRecordInstances ? counter : -1;
    std::array<int32_t, 9>& slots = record->descriptorSlots;
    slots[0] = slots[3] = b;
    if (hasMesh) {
      for (int i : {2, 4, 5, 6, 7, 8}) slots[size_t(i)] = b;
    } else if (hasShadowMesh) {
      for (int i : {4, 5, 6, 7}) slots[size_t(i)] = b;
    }
    if (counter < GameObjectRenderer::kRecordInstances) ++counter;
  }

  // After the last dynamic record: the external records, then the sub-models.
  void finish(const std::map<uint64_t, ObjectRenderRecord*>& externalRecords) {
    for (auto& [id, record] : externalRecords) add(id, record);
    for (ObjectRenderRecord* record : withSubModels) {
      for (auto& [key, subModel] : record->subModels) {
        const int32_t b = plain < GameObjectRenderer::kRecordInstances ? plain : -1;
        subModel.descriptorSlots[0] = subModel.descriptorSlots[3] = b;
        if (plain < GameObjectRenderer::kRecordInstances) ++plain;
      }
    }
  }

 private:
  DrawList& list;
  std::vector<ObjectRenderRecord*>& withSubModels;
  int32_t plain = 0;
  int32_t boned = 0;
};

// Runs ahead of a walk over the dynamic records, so that what interpolating and slotting a record
// reads is on its way from memory when the walk gets there. A frame's records do not stay in the
// cache from one walk to the next, and a moving record's two oldest snapshots were written many
// frames ago: walked one record at a time, each of those lines was waited for in turn. Far ahead
// the walk's three per-frame lines of a record are fetched; nearer, once the first of them (the
// ring's place and count) has arrived, the two snapshots the interpolation will read.
class RecordLookahead {
 public:
  static constexpr int kNear = 8;
  static constexpr int kFar = 16;
  RecordLookahead(ObjectRenderRecords::iterator from, ObjectRenderRecords::iterator end_)
      : near(from), far(from), end(end_) {
    for (int i = 0; i < kNear && near != end; ++i) ++near;
    far = near;
    for (int i = kNear; i < kFar && far != end; ++i) ++far;
  }

  // The walk moves on by one record.
  [[gnu::always_inline]] void step() {
    if (far != end) {
      const char* lines = reinterpret_cast<const char*>(&far->second);
      __builtin_prefetch(lines);
      __builtin_prefetch(lines + 64);
      __builtin_prefetch(lines + 128);
      ++far;
    }
    if (near != end) {
      const ObjectRenderRecord& record = near->second;
      if (record.detached && record.snapshotCount > 1) {
        __builtin_prefetch(&record.snapshot(0));
        __builtin_prefetch(&record.snapshot(1));
      }
      ++near;
    }
  }

 private:
  ObjectRenderRecords::iterator near;
  ObjectRenderRecords::iterator far;
  ObjectRenderRecords::iterator end;
};

}  // namespace

void GameObjectRenderer::releaseLuaValue(ObjectRenderRecord& record) { record.compositeModelInfo.reset(); }

void GameObjectRenderer::applyLogicBatches(FrameCommandBuffers& frame, const glm::dvec3& cameraPosition,
                                           const glm::dvec3& viewDirection, double fraction, double timeStep,
                                           double speedMultiplier) {
  renderTime += timeStep;
  ClientGOMRenderData batch;
  const size_t modelsBefore = modelVertexCounts.size();
  while (!batchQueue->empty()) {
    batchQueue->pop(batch);
    batch.transforms.sortByID();  // the logic thread hands it over ordered: then this does nothing
    applyBatch(frame, batch);
  }
  batch = ClientGOMRenderData();
  if (modelVertexCounts.size() != modelsBefore) {
    // The new model buffers' copies finish before any pass of this frame reads them as vertices.
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT;
    vkCmdPipelineBarrier(frame.current(), VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_VERTEX_INPUT_BIT, 0, 1,
                         &barrier, 0, nullptr, 0, nullptr);
  }

  // The records before the first animated one are interpolated, placed and slotted in one walk:
  // placing a plain record reads nothing but its own transform. From the first animated record
  // on, every record is interpolated before any is animated, since an animated record places the
  // children it carries (and its key-frame scripts may read any record); each is slotted once its
  // culling is known. What decides a record's slots is its own and changes only in a batch, so
  // slotting on the way gives the list and slots a walk after the animation would.
  DescriptorSlotWalk slots(drawnList_, subModelRecords_, dynamicRecords.size() + externalRecords.size());
  RecordLookahead lookahead(dynamicRecords.begin(), dynamicRecords.end());
  auto firstAnimated = dynamicRecords.begin();
  for (; firstAnimated != dynamicRecords.end(); ++firstAnimated) {
    lookahead.step();
    ObjectRenderRecord& record = firstAnimated->second;
    if (record.animated) break;
    if (record.detached) interpolateSnapshots(record);
    record.culled = false;
    if (!record.subModels.empty()) placeSubModels(record);
    slots.add(firstAnimated.id(), &record);
  }
  for (auto rest = firstAnimated; rest != dynamicRecords.end(); ++rest) {
    lookahead.step();
    ObjectRenderRecord& record = rest->second;
    if (record.detached) interpolateSnapshots(record);
  }
  for (auto rest = firstAnimated; rest != dynamicRecords.end(); ++rest) {
    const uint64_t id = rest.id();
    ObjectRenderRecord& record = rest->second;
    if (record.animated) {
      bool far = speedMultiplier > kFarSpeedMultiplier;
      const glm::dvec3 d = record.position - cameraPosition;
      const bool inFront = glm::dot(d, viewDirection) > 0.0;
      if (!far) far = glm::dot(d, d) > (inFront ? kFarInFrontSquared : kFarBehindSquared);
      if (!inFront && far) {
        record.culled = true;
        continue;
      }
      const bool wasCulled = record.culled;
      record.culled = false;
      if (animationManager) {
        animationManager->updateObjectPose(id, record, dynamicRecords, timeStep, speedMultiplier, far, wasCulled);
      }
    } else {
      record.culled = false;
      if (!record.subModels.empty()) placeSubModels(record);
    }
    slots.add(id, &record);
  }

  for (auto& [id, record] : externalRecords) {
    if (record->snapshotCount > 1) {
      const ObjectRenderRecord::Snapshot& a = record->snapshot(0);
      const ObjectRenderRecord::Snapshot& b = record->snapshot(1);
      record->renderPos = a.position + (b.position - a.position) * fraction;
      record->renderRotation = glm::slerp(a.rotation, b.rotation, fraction);
    }
  }

  slots.finish(externalRecords);
}

void GameObjectRenderer::applyBatch(FrameCommandBuffers& frame, const ClientGOMRenderData& batch) {
  if (!batch.releasedBuffers.empty()) context->destroyBufferList(batch.releasedBuffers);

  if (originMoved(batch.origin, origin)) {
    origin = batch.origin;
    VXLog("origin shift on main thread GOR:(%.8f, %.8f, %.8f)", origin.x, origin.y, origin.z);
  }

  if (batch.filled) {
    // The new objects' records are made in one merge; then the batch's objects and the records
    // are walked side by side, both in ID order.
    dynamicRecords.insertMissing(std::views::keys(batch.dynamicObjects));
    auto updated = dynamicRecords.begin();
    for (const auto& [id, update] : batch.dynamicObjects) {
      updated = dynamicRecords.seek(updated, id);
      ObjectRenderRecord& record = updated->second;
      releaseLuaValue(record);
      record.uniqueID = id;
      record.objectTypeIndex = update.objectTypeIndex;
      record.animated = update.boned != 0;
      record.mesh = update.vertices.buffer;
      record.meshVertexCount = int32_t(update.vertices.count);
      record.edgeDecalMesh = update.edgeDecals.buffer;
      record.edgeDecalVertexCount = int32_t(update.edgeDecals.count);
      record.position = update.pos;
      record.scale = update.scale;
      record.attachedChildren.clear();
      for (const auto& [childID, child] : update.children) {
        record.attachedChildren[childID] = ObjectRenderAttachment{child.key, child.offset, child.rotation};
      }
      const glm::dquat rotation = glm::quat_cast(update.rotation);
      record.renderPos = update.pos;
      record.renderRotation = rotation;
      record.renderClockOffset = update.time - renderTime - kRenderDelay;
      std::copy(std::begin(update.extraRenderData), std::end(update.extraRenderData), record.shaderParameters);
      record.modelIndex = update.modelIndex;
      record.covered = update.covered;
      record.radiusSquared = update.bounds.radiusSquared;
      record.animatedCentre = update.bounds.centre;
      record.snapshot(0) = {update.pos, rotation, update.time};
      record.snapshotCount = 1;
      resetSlots(record.descriptorSlots);
      if (!update.compositeModelInfo.empty()) {
        LuaRef value(luaEnvironment->state());
        if (deserializeLuaValue(value, update.compositeModelInfo)) {
          record.compositeModelInfo = std::make_shared<VXLuaRef>(value);
        }
      }
      record.hasSnapshot = true;
    }

    dynamicRecords.eraseAll(batch.removedDynamicObjects, [this](ObjectRenderRecord& record) { releaseLuaValue(record); });

    for (const auto& [id, subModels] : batch.dynamicObjectAssignSubModels) {
      auto found = dynamicRecords.find(id);
      if (found == dynamicRecords.end()) {
        VXLog("ERROR:got dynamicObjectAssignSubModels but no dynamicRenderBuffers for object:%llx",
              static_cast<unsigned long long>(id));
        continue;
      }
      for (const auto& [key, given] : subModels) {
        ObjectRenderRecord::SubModel& subModel = found->second.subModels[key];
        subModel.mesh = given.vertices.buffer;
        subModel.meshVertexCount = int32_t(given.vertices.count);
        subModel.edgeDecalMesh = given.edgeDecals.buffer;
        subModel.edgeDecalVertexCount = int32_t(given.edgeDecals.count);
        subModel.placeholderName = given.placeholderName;
        subModel.offsetRotation = glm::quat_cast(given.rotation);
        subModel.offset = given.offset;
        subModel.scale = given.scale;
        subModel.modelIndex = given.modelIndex;
        resetSlots(subModel.descriptorSlots);
      }
    }

    for (const auto& [id, keys] : batch.dynamicObjectEmptySubModels) {
      auto found = dynamicRecords.find(id);
      if (found == dynamicRecords.end()) continue;
      for (const std::string& key : keys) found->second.subModels.erase(key);
    }

    for (int k = 0; k < kInstanceCategories; ++k) {
      std::map<int32_t, InstanceGroup>& category = instanceCategories[size_t(k)];
      const auto& given = batch.instanceBufferBindings[size_t(k)];
      for (const auto& [key, binding] : given) {
        if (binding.count <= 0) continue;
        const int32_t model = int32_t(key);
        category[model] = InstanceGroup{binding.buffer, binding.origin, binding.count};
        if (!modelVertexBuffers.count(model) && !modelDecalBuffers.count(model)) createModelBuffers(frame, model);
      }
      std::erase_if(category, [&](const auto& entry) {
        auto found = given.find(uint32_t(entry.first));
        return found == given.end() || found->second.count <= 0;
      });
    }
  }

  for (const auto& [childID, attachment] : batch.childAttachments) {
    auto parent = dynamicRecords.find(attachment.parentID);
    if (parent == dynamicRecords.end()) continue;
    parent->second.attachedChildren[childID] =
        ObjectRenderAttachment{attachment.key, attachment.offset, attachment.rotation};
  }

  for (const auto& [childID, parentID] : batch.childDetachments) {
    auto parent = dynamicRecords.find(parentID);
    if (parent != dynamicRecords.end()) parent->second.attachedChildren.erase(childID);
    auto child = dynamicRecords.find(childID);
    if (child != dynamicRecords.end()) {
      ObjectRenderRecord& record = child->second;
      record.detached = true;
      record.snapshot(0) = {record.renderPos, record.renderRotation, 0.0};
      record.snapshotCount = 1;
    }
  }

  // The objects carried by another record: their places come from the carrier, not from their
  // own transforms.
  std::set<uint64_t> carried;
  bool carriedListed = false;
  auto isCarried = [&](uint64_t id) {
    if (!carriedListed) {
      for (const auto& [parentID, parent] : dynamicRecords) {
        for (const auto& [childID, attachment] : parent.attachedChildren) carried.insert(childID);
      }
      carriedListed = true;
    }
    return carried.count(id) != 0;
  };

  // Both the transforms and the records run in ID order: the next record is found by stepping
  // on from the last one while it is near, by a search over the rest when it is far.
  auto cursor = dynamicRecords.begin();
  for (const auto& [id, transform] : batch.transforms) {
    cursor = dynamicRecords.seek(cursor, id);
    if (cursor == dynamicRecords.end()) break;  // no record for this or any later ID
    if (cursor.id() != id) continue;
    ObjectRenderRecord& record = cursor->second;
    // An object that no record carries moves by its snapshots from its first move on, whether or
    // not it was ever carried: a walking creature is drawn where the logic thread moves it.
    if (record.hasSnapshot && !record.detached && !isCarried(id)) record.detached = true;
    record.position = transform.pos;
    std::memcpy(record.shaderParameters, transform.extraRenderData, sizeof(record.shaderParameters));
    record.covered = transform.covered;
    if (!record.hasSnapshot) {
      fillSnapshot(record.snapshot(0), transform);
      record.renderPos = transform.pos;
      record.renderRotation = record.snapshot(0).rotation;
      record.renderClockOffset = transform.time - renderTime - kRenderDelay;
      record.snapshotCount = 1;
      record.hasSnapshot = true;
    } else if (record.detached) {
      if (record.snapshotCount == ObjectRenderRecord::kMaxSnapshots) {
        record.dropOldestSnapshot();
      }
      const int32_t index = record.snapshotCount++;
      fillSnapshot(record.snapshot(size_t(index)), transform);
      if (index == 1 && transform.time > record.snapshot(0).time + kRenderDelay) {
        record.snapshot(0).time = transform.time - kRenderDelay;
      }
      const double base = transform.time - renderTime - kRenderDelay;
      if (std::abs(record.renderClockOffset - base) > kClockResync) record.renderClockOffset = base;
    }
  }
}

void GameObjectRenderer::createModelBuffers(FrameCommandBuffers& frame, int32_t modelIndex) {
  const Model* model = cache()->getModel(modelIndex);
  // A model the cache cannot load (logged there) gets no buffers: its groups are not drawn, and
  // the next batch that names it asks the cache again.
  if (!model) return;
  VkCommandBuffer commandBuffer = frame.current();
  const int32_t triangles = int32_t(model->faces.size());
  modelVertexCounts[modelIndex] = triangles * 3;
  // A model without triangles gets no (zero-sized) buffer: its groups are never drawn.
  if (triangles > 0) modelVertexBuffers[modelIndex] = createModelBufferA_(context, commandBuffer, *model);
  if (!model->shadowVolumeFaces.empty()) {
    modelShadowBuffers[modelIndex] = createModelShadowBufferA_(context, commandBuffer, *model);
    modelsWithOwnShadowBuffer.insert(modelIndex);
    modelShadowVertexCounts[modelIndex] = int32_t(model->shadowVolumeFaces.size()) * 3;
  } else if (triangles > 0) {
    modelShadowBuffers[modelIndex] = modelVertexBuffers[modelIndex];
    modelShadowVertexCounts[modelIndex] = triangles * 3;
  }
  modelPushConstants[modelIndex] = {model->windStrength.x, model->windStrength.y};
  if (!model->edgeDecals.empty()) {
    modelDecalBuffers[modelIndex] = createModelEdgeBuffer_(context, commandBuffer, *model);
    modelDecalVertexCounts[modelIndex] = int32_t(model->edgeDecals.size()) * 6;
  }
}

void GameObjectRenderer::interpolateSnapshots(ObjectRenderRecord& record) {
  if (record.snapshotCount < 2) return;
  auto age = [&](int i) { return record.snapshot(size_t(i)).time - renderTime - record.renderClockOffset; };
  while (record.snapshotCount > 1 && age(1) < 0.0) {
    record.dropOldestSnapshot();
  }
  const ObjectRenderRecord::Snapshot& a = record.snapshot(0);
  if (record.snapshotCount == 1) {
    record.renderPos = a.position;
    record.renderRotation = a.rotation;
    return;
  }
  const ObjectRenderRecord::Snapshot& b = record.snapshot(1);
  // Between two snapshots of the same place the object stands still: a blend of a transform with
  // itself is that transform, bit for bit (slerp's trigonometry would round it).
  if (std::memcmp(&a, &b, offsetof(ObjectRenderRecord::Snapshot, time)) == 0) {
    record.renderPos = a.position;
    record.renderRotation = a.rotation;
    return;
  }
  const double a0 = std::max(-kRenderDelay, age(0));
  const double interval = std::max(1e-5, age(1) - a0);
  const double t = std::clamp(-a0 / std::min(kRenderDelay, interval), 0.0, 1.0);
  record.renderPos = a.position + (b.position - a.position) * t;
  record.renderRotation = glm::slerp(a.rotation, b.rotation, t);
}

void GameObjectRenderer::placeSubModels(ObjectRenderRecord& record) {
  if (record.subModels.empty()) return;
  const Model* model = record.modelIndex >= 0 ? cache()->getModel(record.modelIndex) : nullptr;
  const glm::dmat4 parent = glm::mat4_cast(record.renderRotation);
  for (auto& [key, subModel] : record.subModels) {
    const double k = kModelUnit * subModel.scale;
    const glm::dmat4 local = glm::mat4_cast(subModel.offsetRotation);
    glm::dmat4 m;
    auto node = model ? model->placeholders.find(subModel.placeholderName) : std::map<std::string, NodeTransform>::const_iterator();
    if (!model || node == model->placeholders.end()) {
      m = parent * glm::translate(glm::dmat4(1.0), k * subModel.offset) * local;
    } else {
      const glm::dquat n = glm::dquat(node->second.rotation);
      const glm::dmat4 nodeRotation = glm::mat4_cast(n);
      const glm::dvec3 q = k * (glm::dvec3(node->second.translation) + n * subModel.offset);
      m = parent * nodeRotation * glm::translate(glm::dmat4(1.0), q) * nodeRotation * local;
    }
    subModel.rotation = glm::dmat3(m);
    subModel.pos = glm::dvec3(m[3]) + record.renderPos;
  }
}

const std::vector<std::pair<uint64_t, ObjectRenderRecord*>>& GameObjectRenderer::drawnRecords() {
  std::vector<std::pair<uint64_t, ObjectRenderRecord*>>& list = drawnList_;
  list.clear();
  list.reserve(dynamicRecords.size() + externalRecords.size());
  for (auto& [id, record] : dynamicRecords) {
    if (!record.culled) list.emplace_back(id, &record);
  }
  for (auto& [id, record] : externalRecords) list.emplace_back(id, record);
  return list;
}

void GameObjectRenderer::assignDescriptorSlots() {
  DescriptorSlotWalk slots(drawnList_, subModelRecords_, dynamicRecords.size() + externalRecords.size());
  for (auto& [id, record] : dynamicRecords) {
    if (!record.culled) slots.add(id, &record);
  }
  slots.finish(externalRecords);
}

void GameObjectRenderer::addExternalRecord(uint64_t objectID, ObjectRenderRecord* record) {
  externalRecords[objectID] = record;
}

void GameObjectRenderer::removeExternalRecord(uint64_t objectID) { externalRecords.erase(objectID); }

bool GameObjectRenderer::getDynamicObjectInfo(uint64_t objectID, glm::dvec3& position, glm::dmat3& rotation) const {
  auto found = dynamicRecords.find(objectID);
  if (found == dynamicRecords.end()) return false;
  position = found->second.renderPos;
  rotation = glm::mat3_cast(found->second.renderRotation);
  return true;
}

void GameObjectRenderer::forEachObjectRecord(const std::function<void(const ObjectRenderRecord&)>& visit) const {
  for (const auto& [id, record] : dynamicRecords) visit(record);
  for (const auto& [id, record] : externalRecords) visit(*record);
}
