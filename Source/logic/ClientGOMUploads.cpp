// What carries object render state to the main thread: transform records, the recording of the
// GPU uploads (dynamic objects' vertex buffers, their sub-models, the instance data of static
// objects), the snapshot filled once an upload was acknowledged, the delayed release of replaced
// buffers, and the render origin's shift.
//
// Buffer life: a StaticBuffer replaced or dropped goes to `buffersToRelease`; the next frame
// without an upload in flight releases it into the collecting release list; the fill after that
// hands the list over in `releasedBuffers`. By then every snapshot naming the buffer has been
// pushed before the one that releases it.
#include <cmath>
#include <cstring>

#include <fmt/printf.h>

#include "foundation/Log.h"
#include "foundation/Timer.h"
#include "logic/ClientGOM.h"
#include "objects/Model.h"
#include "render/DynamicResources.h"
#include "render/GpuResources.h"
#include "scripting/LuaSerialization.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "terrain/EngineEnums.h"

namespace {

using BufferMap = std::map<uint64_t, std::unique_ptr<StaticBuffer>>;
using KeyedBufferMap = std::map<uint64_t, std::map<std::string, std::unique_ptr<StaticBuffer>>>;

// Gives the renderer a buffer's device handle and element count. A null buffer yields a default
// binding, which fillSnapshot relies on when a sub-model has vertices but no edge decals, or the
// other way round.
StaticBufferBinding bindingOf(const StaticBuffer* buffer) {
  StaticBufferBinding binding;
  if (buffer) {
    binding.buffer = buffer->deviceBuffer;
    binding.count = static_cast<uint32_t>(buffer->count);
  }
  return binding;
}

// Sizes each element by the vertex type, so one helper serves the plain, boned and decal layouts.
// The command buffer goes to the StaticBuffer along with the data. The vertex count is narrowed to
// int32_t.
template <class Vertex>
std::unique_ptr<StaticBuffer> makeBuffer(VulkanContext* context, VkCommandBuffer commandBuffer,
                                         const std::vector<Vertex>& vertices, const std::string& name) {
  return std::make_unique<StaticBuffer>(context, commandBuffer, sizeof(Vertex),
                                        static_cast<int32_t>(vertices.size()), vertices.data(), name);
}

// True when the object already owns a buffer under `key`. recordDynamicObject uses this to avoid
// queueing a sub-model whose geometry exists.
bool hasKeyedEntry(const KeyedBufferMap& buffers, uint64_t objectID, const std::string& key) {
  auto entry = buffers.find(objectID);
  return entry != buffers.end() && entry->second.count(key);
}

// A template because the maps it checks hold either per-key records or key sets, and `count` works
// on both.
template <class Map>
bool hasKeyedRecord(const Map& records, uint64_t objectID, const std::string& key) {
  auto entry = records.find(objectID);
  return entry != records.end() && entry->second.count(key);
}

}  // namespace

// --- Transforms ----------------------------------------------------------------------------------

double ClientGOM::recordTransform(ClientGameObject* object) {
  // The record goes into pendingTransforms under the object's ID. The returned time is the same
  // stamp put in the record.
  ObjectTransformRecord record;
  record.pos = object->pos;
  record.rotation = object->rotation;
  for (int i = 0; i < 4; ++i) record.extraRenderData[i] = object->extraRenderData[i];
  record.covered = object->covered ? 1 : 0;
  // Without a frame timer the stamp is zero.
  record.time = frameTimer ? frameTimer->secondsSinceStart() : 0.0;
  pendingTransforms.set(object->uniqueID, record);
  return record.time;
}

void ClientGOM::objectTransformChanged(GameObject* object) {
  // The cast assumes every object this manager holds is a ClientGameObject, as shiftOrigin also
  // does.
  recordTransform(static_cast<ClientGameObject*>(object));
  // A dynamic object moving may change which are the nearest of a group over the limit.
  if (std::isfinite(limitStableDistance)) dynamicObjectsChanged(object);
}

bool ClientGOM::dynamicObjectMoved(uint64_t objectID, const glm::dvec3& pos, const glm::dvec3& velocity,
                                   const glm::dmat3& rotation, bool checkTerrain) {
  // When the base refuses the move, nothing is recorded. Only dynamic-render objects get a
  // transform record and the limit check; a static object that moved still returns true.
  if (!GOM::dynamicObjectMoved(objectID, pos, velocity, rotation, checkTerrain)) return false;
  ClientGameObject* object = getClientObject(objectID);
  if (!object) return false;
  if (object->renderType == RENDER_TYPE_DYNAMIC) objectTransformChanged(object);
  return true;
}

// --- Recording -------------------------------------------------------------------------------------

bool ClientGOM::hasPendingUploads() {
  // An object waiting for new vertex buffers, or a sub-model waiting to be built, means there is
  // work.
  if (!renderChangedObjectIDs.empty() || !pendingSubModelRecords.empty()) return true;
  // Buffers given up reach the renderer for release only with a filled snapshot, which only a
  // recording brings.
  if (!buffersToRelease.empty() || !releaseLists[0].empty() || !releaseLists[1].empty()) return true;
  // A changed instance set still has records to copy to its buffer.
  for (const auto& sets : instanceSets) {
    for (const auto& [key, set] : sets) {
      if (set.changed) return true;
    }
  }
  // The limit is worked out only when something it depends on may have changed.
  if (!renderedObjectLimitMayChange()) return false;
  double stableDistance = 0.0;
  if (!renderedObjectLimitChanges(stableDistance).empty()) return true;
  // Nothing would change: worked out until what the limit depends on changes again.
  noteRenderedObjectLimitWorkedOut(stableDistance);
  return false;
}

void ClientGOM::recordRenderUploads(VkCommandBuffer commandBuffer) {
  // The limit is applied before the changed set is taken, so whatever it changes is in place
  // before the objects are recorded.
  applyRenderedObjectLimit();
  std::set<uint64_t> changed;
  // The swap takes the IDs and leaves the member set empty for the next frame in one step.
  changed.swap(renderChangedObjectIDs);
  for (uint64_t objectID : changed) recordDynamicObject(commandBuffer, objectID);
  recordSubModels(commandBuffer);
  recordInstanceData(commandBuffer);
  // Tells the caller that a snapshot is owed for this recording.
  snapshotPending = true;
}

void ClientGOM::recordDynamicObject(VkCommandBuffer commandBuffer, uint64_t objectID) {
  // The object is marked even when its buffers are dropped, so the next fillSnapshot reports it as
  // removed.
  snapshotChangedObjectIDs.insert(objectID);
  ClientGameObject* object = getClientObject(objectID);
  if (!object || object->renderType != RENDER_TYPE_DYNAMIC || object->hiddenDueToObjectLimit) {
    dropDynamicObjectBuffers(objectID);
    return;
  }
  // Old buffers are not destroyed here but moved to buffersToRelease, because a snapshot already
  // handed over may still name them.
  auto moveOut = [&](BufferMap& buffers) {
    auto entry = buffers.find(objectID);
    if (entry == buffers.end()) return;
    buffersToRelease.push_back(std::move(entry->second));
    buffers.erase(entry);
  };
  moveOut(dynamicVertexBuffers);
  moveOut(dynamicEdgeDecalBuffers);
  // A boned object uploads only its boned arrays. An empty array leaves no buffer of that kind;
  // fillSnapshot reports the object as removed unless some buffer, its own or a sub-model's,
  // exists.
  if (object->boned) {
    if (!object->bakedBonedVertices.empty()) {
      dynamicVertexBuffers[objectID] =
          makeBuffer(vulkanContext, commandBuffer, object->bakedBonedVertices, "dynamic_object");
    }
    if (!object->bakedBonedEdgeDecalVertices.empty()) {
      dynamicEdgeDecalBuffers[objectID] = makeBuffer(vulkanContext, commandBuffer,
                                                     object->bakedBonedEdgeDecalVertices,
                                                     "dynamic_object_edge_decals");
    }
  } else {
    if (!object->bakedVertices.empty()) {
      dynamicVertexBuffers[objectID] =
          makeBuffer(vulkanContext, commandBuffer, object->bakedVertices, "dynamic_object");
    }
    if (!object->bakedEdgeDecalVertices.empty()) {
      dynamicEdgeDecalBuffers[objectID] = makeBuffer(vulkanContext, commandBuffer,
                                                     object->bakedEdgeDecalVertices,
                                                     "dynamic_object_edge_decals");
    }
  }
  // Hidden sub-models are skipped. The others are queued only when they are not already built,
  // pending or known to be empty.
  for (const auto& [key, subModel] : object->subModels) {
    if (object->hiddenSubModels.count(key)) continue;
    // Any of these means the sub-model is already handled, so a change to the object does not bake
    // its unchanged sub-models again.
    if (hasKeyedEntry(subModelVertexBuffers, objectID, key) ||
        hasKeyedEntry(subModelEdgeDecalBuffers, objectID, key) ||
        hasKeyedRecord(pendingSubModelRecords, objectID, key) ||
        hasKeyedRecord(builtSubModelRecords, objectID, key) ||
        hasKeyedRecord(emptySubModels, objectID, key)) {
      continue;
    }
    SubModelRenderRecord record;
    record.placeholderName = subModel.placeholderName;
    record.offset = subModel.offset;
    record.scale = subModel.scale;
    // The sub-model's rotation goes through a double quaternion to reach the record's 3x3 matrix.
    record.rotation = glm::mat3_cast(glm::dquat(subModel.rotation));
    // -1 stands for no model; recordSubModels looks a model up by index only when the index is 0
    // or more.
    record.modelIndex = subModel.model ? subModel.model->modelIndex : -1;
    pendingSubModelRecords[objectID][key] = std::move(record);
  }
}

// Moves every buffer the object owns, its own and its sub-models', to buffersToRelease. It also
// forgets its pending, built and empty sub-model state, so a later recordDynamicObject queues all
// its sub-models afresh.
void ClientGOM::dropDynamicObjectBuffers(uint64_t objectID) {
  auto moveOut = [&](BufferMap& buffers) {
    auto entry = buffers.find(objectID);
    if (entry == buffers.end()) return;
    buffersToRelease.push_back(std::move(entry->second));
    buffers.erase(entry);
  };
  auto moveAllOut = [&](KeyedBufferMap& buffers) {
    auto entry = buffers.find(objectID);
    if (entry == buffers.end()) return;
    for (auto& [key, buffer] : entry->second) buffersToRelease.push_back(std::move(buffer));
    buffers.erase(entry);
  };
  moveOut(dynamicVertexBuffers);
  moveOut(dynamicEdgeDecalBuffers);
  // Pending records are discarded without being built.
  pendingSubModelRecords.erase(objectID);
  moveAllOut(subModelVertexBuffers);
  moveAllOut(subModelEdgeDecalBuffers);
  // Nothing of its sub-models is drawn any more: they are built again if it comes back.
  builtSubModelRecords.erase(objectID);
  emptySubModels.erase(objectID);
}

void ClientGOM::recordSubModels(VkCommandBuffer commandBuffer) {
  // Taking the records empties pendingSubModelRecords, so each queued record is built once.
  std::map<uint64_t, std::map<std::string, SubModelRenderRecord>> pending;
  pending.swap(pendingSubModelRecords);
  for (auto& [objectID, records] : pending) {
    ClientGameObject* object = getClientObject(objectID);
    // The records of an object unloaded since they were queued are dropped with the swapped-out
    // map.
    if (!object) continue;
    for (auto& [key, record] : records) {
      auto entry = object->subModels.find(key);
      const SubModel* subModel = entry != object->subModels.end() ? &entry->second : nullptr;
      // The sub-model's live model comes first, then the index saved in the record, then none. For
      // example, with the sub-model gone from the object and modelIndex 5, getModel(5) is baked
      // without nested children.
      const Model* model = subModel && subModel->model ? subModel->model
                           : record.modelIndex >= 0     ? getModel(record.modelIndex)
                                                        : nullptr;
      std::vector<ObjectVertex> vertices;
      std::vector<ObjectDecalVertex> decalVertices;
      if (model) {
        // Baked at scale 1.0 in model space; the sub-model's offset, scale and rotation travel in
        // the record.
        bakeFaces(*model, 1.0, nullptr, vertices);
        bakeEdgeDecals(*model, 1.0, decalVertices);
        if (subModel) {
          // Nested children are flattened into the same arrays, starting from the identity
          // rotation, a zero offset and scale 1.0.
          flattenNestedSubModels(*model, subModel->children, glm::dmat3(1.0), glm::dvec3(0.0), 1.0,
                                 vertices, decalVertices);
        }
      }
      // Puts the new buffer in the object's slot for this key. A previous buffer goes to
      // buffersToRelease instead of being destroyed.
      auto replace = [&](KeyedBufferMap& buffers, std::unique_ptr<StaticBuffer> buffer) {
        std::unique_ptr<StaticBuffer>& slot = buffers[objectID][key];
        if (slot) buffersToRelease.push_back(std::move(slot));
        slot = std::move(buffer);
      };
      if (!vertices.empty()) {
        // `model` is not null here, since vertices are only baked from a model. The name holds the
        // object ID in hex, the key and the model's name.
        const std::string name = fmt::sprintf("dynamic_object_sub_model_%llx_%s_%s",
                                              static_cast<unsigned long long>(objectID), key, model->name);
        replace(subModelVertexBuffers, makeBuffer(vulkanContext, commandBuffer, vertices, name));
        // Marked as built so that the next fillSnapshot hands the record over with its bindings.
        builtSubModelRecords[objectID][key] = record;
      }
      if (!decalVertices.empty()) {
        replace(subModelEdgeDecalBuffers,
                makeBuffer(vulkanContext, commandBuffer, decalVertices, "dynamic_object_sub_model_edges"));
        builtSubModelRecords[objectID][key] = record;
      }
      // A key without geometry is noted, so recordDynamicObject does not queue it again, and the
      // snapshot reports it.
      if (vertices.empty() && decalVertices.empty()) emptySubModels[objectID].insert(key);
      // The object is marked so that its render record is refreshed together with the new
      // sub-model buffers.
      snapshotChangedObjectIDs.insert(objectID);
    }
  }
}

void ClientGOM::recordInstanceData(VkCommandBuffer commandBuffer) {
  for (int32_t group = 0; group < kClientObjectRenderGroups; ++group) {
    for (auto& [key, set] : instanceSets[static_cast<size_t>(group)]) {
      // The flag is cleared before the upload, so each change is uploaded once.
      if (!set.changed) continue;
      set.changed = false;
      // An emptied set keeps its buffer and only publishes an empty state. A set that never had a
      // buffer needs nothing.
      if (set.count == 0) {
        if (set.buffer) set.buffer->publishEmpty();
        continue;
      }
      // The buffer is created on first use, sized for the current count, and named by group and
      // key.
      if (!set.buffer) {
        set.buffer = std::make_unique<DynamicBuffer>(
            vulkanContext, sizeof(ObjectInstanceRecord), set.count,
            fmt::sprintf("game object instance:%d-%d", group, static_cast<int32_t>(key)));
      }
      // Whatever the mapping gives up goes into the collecting release list, the same list
      // replaced static buffers go to.
      void* target = set.buffer->mapForWriting(set.count, releaseLists[static_cast<size_t>(collectingReleaseList)]);
      // Copies `count` records, so `records` must hold at least that many.
      std::memcpy(target, set.records.data(), static_cast<size_t>(set.count) * sizeof(ObjectInstanceRecord));
      set.buffer->recordUpload(commandBuffer);
    }
  }
}

// --- The snapshot ----------------------------------------------------------------------------------

DynamicObjectRenderRecord ClientGOM::makeDynamicObjectRenderRecord(ClientGameObject* object) {
  const uint64_t objectID = object->uniqueID;
  // Missing vertex or decal buffers leave default bindings.
  DynamicObjectRenderRecord record;
  auto vertices = dynamicVertexBuffers.find(objectID);
  if (vertices != dynamicVertexBuffers.end()) record.vertices = bindingOf(vertices->second.get());
  auto decals = dynamicEdgeDecalBuffers.find(objectID);
  if (decals != dynamicEdgeDecalBuffers.end()) record.edgeDecals = bindingOf(decals->second.get());
  record.pos = object->pos;
  record.scale = object->scale;
  record.time = frameTimer ? frameTimer->secondsSinceStart() : 0.0;
  record.rotation = object->rotation;
  for (int i = 0; i < 4; ++i) record.extraRenderData[i] = object->extraRenderData[i];
  record.covered = object->covered ? 1 : 0;
  record.boned = object->boned ? 1 : 0;
  record.modelIndex = object->modelIndex;
  record.objectTypeIndex = object->objectTypeIndex;
  record.bounds.hasBoundingSphere = object->hasBoundingSphere;
  record.bounds.radius = object->boundingRadius;
  record.bounds.radiusSquared = object->boundingRadiusSquared;
  record.bounds.centre = object->boundingSphereCentre;
  // Children are keyed by their unique ID, and their rotation matrices become normalized
  // quaternions.
  for (const auto& [key, entry] : object->children) {
    RenderChildRecord& child = record.children[entry.child->uniqueID];
    child.key = key;
    child.offset = entry.offset;
    child.rotation = glm::normalize(glm::quat_cast(entry.rotation));
  }
  return record;
}

void ClientGOM::fillSnapshot(ClientGOMRenderData& data) {
  data.filled = 1;
  for (int32_t group = 0; group < kClientObjectRenderGroups; ++group) {
    for (auto& [key, set] : instanceSets[static_cast<size_t>(group)]) {
      // A set without a buffer has never held records and gets no binding.
      if (!set.buffer) continue;
      InstanceBufferBinding binding;
      binding.origin = origin;
      // Until an upload has been acknowledged, the binding keeps its default buffer and count but
      // still carries the origin.
      if (auto latest = set.buffer->latestUploaded()) {
        binding.buffer = latest->buffer;
        binding.count = latest->count;
      }
      data.instanceBufferBindings[static_cast<size_t>(group)][key] = binding;
    }
  }

  std::set<uint64_t> changed;
  changed.swap(snapshotChangedObjectIDs);
  // An object marked since the last fill is reported as removed when it is gone, owns no buffer or
  // is hidden by the limit; otherwise it gets a full render record.
  for (uint64_t objectID : changed) {
    auto hasSubModelBuffers = [&](const KeyedBufferMap& buffers) {
      auto entry = buffers.find(objectID);
      return entry != buffers.end() && !entry->second.empty();
    };
    const bool hasBuffers = dynamicVertexBuffers.count(objectID) || dynamicEdgeDecalBuffers.count(objectID) ||
                            hasSubModelBuffers(subModelVertexBuffers) ||
                            hasSubModelBuffers(subModelEdgeDecalBuffers);
    ClientGameObject* object = getClientObject(objectID);
    if (!object || !hasBuffers || object->hiddenDueToObjectLimit) {
      data.removedDynamicObjects.insert(objectID);
      continue;
    }
    DynamicObjectRenderRecord record = makeDynamicObjectRenderRecord(object);
    // The scripts' composite model information; an error is logged by the call and reads as nil:
    // this snapshot must be handed over whole.
    LuaRef info(luaEnvironment->state());
    try {
      if (managerModule) info = managerModule->callFunction("getCompositeModelInfo", objectID);
    } catch (const LuaException&) {
    }
    // The script call can unload or replace the object, so the pointer is looked up again before
    // the record is used. A different pointer turns the entry into a removal.
    if (getClientObject(objectID) != object) {
      data.removedDynamicObjects.insert(objectID);
      continue;
    }
    // Nil info leaves compositeModelInfo at its default.
    if (!info.isNil()) record.compositeModelInfo = serializeLuaValue(info);
    data.dynamicObjects[objectID] = std::move(record);
  }

  // Each record built since the last fill is handed over with the current bindings, and the list
  // is cleared afterwards. Objects unloaded meanwhile are skipped.
  for (auto& [objectID, records] : builtSubModelRecords) {
    if (!getObject(objectID)) continue;
    auto vertexBuffers = subModelVertexBuffers.find(objectID);
    auto decalBuffers = subModelEdgeDecalBuffers.find(objectID);
    for (auto& [key, record] : records) {
      const StaticBuffer* vertexBuffer = nullptr;
      const StaticBuffer* decalBuffer = nullptr;
      if (vertexBuffers != subModelVertexBuffers.end()) {
        auto found = vertexBuffers->second.find(key);
        if (found != vertexBuffers->second.end()) vertexBuffer = found->second.get();
      }
      if (decalBuffers != subModelEdgeDecalBuffers.end()) {
        auto found = decalBuffers->second.find(key);
        if (found != decalBuffers->second.end()) decalBuffer = found->second.get();
      }
      // Both buffers gone, for example dropped after the build, means nothing to assign.
      if (!vertexBuffer && !decalBuffer) continue;
      SubModelRenderRecord assigned = record;
      assigned.vertices = bindingOf(vertexBuffer);
      assigned.edgeDecals = bindingOf(decalBuffer);
      data.dynamicObjectAssignSubModels[objectID][key] = std::move(assigned);
    }
  }
  builtSubModelRecords.clear();

  // emptySubModels is not cleared here, so every fill repeats the empty keys of each live object.
  for (const auto& [objectID, keys] : emptySubModels) {
    if (getObject(objectID) && !keys.empty()) data.dynamicObjectEmptySubModels[objectID] = keys;
  }

  // With handOver 0 and collecting 1, this fill hands list 0 over and then collects into 0. List 1
  // is handed over at the next fill. Clearing ensures the moved-from list starts empty as the
  // collecting one.
  BufferReleaseList& handOver = releaseLists[static_cast<size_t>(handOverReleaseList)];
  data.releasedBuffers = std::move(handOver);
  handOver.clear();
  std::swap(handOverReleaseList, collectingReleaseList);
}

void ClientGOM::releaseReplacedBuffers() {
  BufferReleaseList& collecting = releaseLists[static_cast<size_t>(collectingReleaseList)];
  // Each buffer releases into the collecting list, and the emptied owners are then dropped.
  for (std::unique_ptr<StaticBuffer>& buffer : buffersToRelease) {
    if (buffer) buffer->release(&collecting);
  }
  buffersToRelease.clear();
}

// --- The render origin -----------------------------------------------------------------------------

void ClientGOM::shiftOrigin() {
  VXLog("ClientGOM shiftOrigin origin");
  // The static instance placements below are written again for the new origin.
  origin = viewerPosition;
  auto rewrite = [&](int32_t group, uint32_t key, int32_t slot, uint64_t ownerID, const glm::dvec3& pos,
                     double scale) {
    // Only a slot that exists and still belongs to the owner is rewritten. A key with no set, a
    // slot out of range, or a slot taken by another object is left as it is.
    auto found = instanceSets[static_cast<size_t>(group)].find(key);
    if (found == instanceSets[static_cast<size_t>(group)].end()) return;
    InstanceSet& set = found->second;
    if (slot < 0 || slot >= set.count || set.slotOwners[static_cast<size_t>(slot)] != ownerID) return;
    writeInstancePlacement(set.records[static_cast<size_t>(slot)], pos, scale);
    set.changed = true;
  };
  for (auto& [objectID, held] : objects) {
    auto* object = static_cast<ClientGameObject*>(held.get());
    // Dynamic objects carry their placement in their own render records. Objects not in the
    // renderer own no slots.
    if (object->renderType == RENDER_TYPE_DYNAMIC || !object->inRenderer) continue;
    // -1 means the object has no instance of its own; its sub-model instances are still rewritten.
    if (object->instanceKey != -1) {
      rewrite(object->renderGroup, static_cast<uint32_t>(object->instanceKey), object->instanceSlot,
              objectID, object->pos, object->scale);
    }
    for (const auto& [key, instance] : object->subModelInstances) {
      rewrite(instance.renderGroup, instance.instanceKey, instance.slot, objectID, instance.pos,
              instance.scale);
    }
  }
  rasterChanged = true;
}
