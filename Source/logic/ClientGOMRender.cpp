// Registering client objects with the renderer: the world operations of the base that the client
// replaces, instanced static objects (render groups, instance slots and their 64-byte records,
// sub-model instances) and dynamic objects (baked vertices).
//
// Render groups of a static record, tested in this order (L the object's detail level, F the
// finest face level, d x s the model's bounding-box diagonal times the effective scale, T 4 for an
// object's own record and 2 for a sub-model's):
//   6 transparent build; 5 model without volume; 0 L < F - 1 and d x s < T;
//   2 L < F - 5 and d x s >= T; 3 F - 5 <= L < F - 1 and d x s >= T;
//   1 L >= F - 1 and d x s < 2; 4 L >= F - 1 and d x s >= 2.
#include <cmath>
#include <exception>
#include <limits>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/matrix.hpp>

#include "foundation/Log.h"
#include "logic/ClientGOM.h"
#include "objects/Model.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "terrain/EngineEnums.h"

namespace {

// Stores the inverse of the rotation, as a quaternion in x, y, z, w order.
void writeRotation(ObjectInstanceRecord& record, const glm::dmat3& rotation) {
  const glm::dquat q = glm::quat_cast(glm::inverse(rotation));
  record.rotation[0] = static_cast<float>(q.x);
  record.rotation[1] = static_cast<float>(q.y);
  record.rotation[2] = static_cast<float>(q.z);
  record.rotation[3] = static_cast<float>(q.w);
}

void writeExtraRenderData(ObjectInstanceRecord& record, const float extra[4]) {
  for (int i = 0; i < 4; ++i) record.extraRenderData[i] = extra[i];
}

// False for a null model. A model with only edge decals still counts as geometry.
bool hasGeometry(const Model* model) {
  return model && (!model->faces.empty() || !model->edgeDecals.empty());
}

// The weights of the scripts' answer: entry i (from 1) for target i - 1 when it is a number,
// NaN otherwise; nothing for an answer that is not a table.
bool readMorphWeights(const LuaRef& answer, int32_t targets, MorphWeights& weights) {
  // For a non-table answer `weights` is left untouched and the caller bakes without morphs.
  if (!answer.isTable()) return false;
  // A negative target count gives an empty list. For example, 3 targets and an answer {0.2, "x"}
  // give {0.2, NaN, NaN}.
  weights.assign(static_cast<size_t>(std::max(targets, 0)), std::numeric_limits<double>::quiet_NaN());
  for (int32_t i = 0; i < targets; ++i) {
    const LuaRef value = answer[i + 1];
    if (value.isNumber()) weights[static_cast<size_t>(i)] = value.cast<double>();
  }
  return true;
}

}  // namespace

// --- The world ---------------------------------------------------------------------------------------

void ClientGOM::addObjectToWorld(GameObject* base) {
  // The order is: dynamic bookkeeping, the base's world add, the renderer, then the raster. The
  // raster gets the object only if it is still loaded and visible after the renderer's script
  // call.
  auto* object = static_cast<ClientGameObject*>(base);
  const uint64_t objectID = object->uniqueID;
  dynamicObjectsChanged(object);
  GOM::addObjectToWorld(object);
  // Hidden objects are in the base world but in neither the renderer nor the raster.
  if (object->hidden) return;
  addObjectToRenderer(object);
  // The morph-weight script may have unloaded the object.
  object = getClientObject(objectID);
  if (object && !object->hidden) offerObjectToRaster(object);
}

// Dynamic objects are never offered to the raster, so only other types are removed from it.
void ClientGOM::removeObjectFromWorld(GameObject* base) {
  auto* object = static_cast<ClientGameObject*>(base);
  dynamicObjectsChanged(object);
  if (object->renderType != RENDER_TYPE_DYNAMIC) removeObjectFromRaster(object->uniqueID);
  removeObjectFromRenderer(object);
  removeObjectFromPhysics(object);
  object->worldTriangles.clear();
}

// Clears renderer and physics state before the base adds the object again. A hidden object is also
// dropped from the raster, since it may have been there before.
void ClientGOM::readdObjectToWorld(GameObject* base) {
  auto* object = static_cast<ClientGameObject*>(base);
  const uint64_t objectID = object->uniqueID;
  dynamicObjectsChanged(object);
  removeObjectFromRenderer(object);
  removeObjectFromPhysics(object);
  object->worldTriangles.clear();
  GOM::addObjectToWorld(object);
  if (object->hidden) {
    removeObjectFromRaster(objectID);
    return;
  }
  addObjectToRenderer(object);
  object = getClientObject(objectID);
  if (object) offerObjectToRaster(object);
}

// --- Registration ------------------------------------------------------------------------------------

int32_t ClientGOM::renderGroupFor(int32_t renderType, const Model& model, int32_t detailLevel,
                                  double scale, double threshold) const {
  // For example, with F 20: L 18 and d x s 3 against threshold 4 gives 0; L 14 and 5 gives 2; L 16
  // and 5 gives 3; L 19 and 1.5 gives 1.
  if (renderType == RENDER_TYPE_STATIC_TRANSPARENT_BUILD) return 6;
  if (!model.hasVolume) return 5;
  // The bounding-box diagonal in model units, times the effective scale.
  const double size =
      glm::length(glm::dvec3(model.boundsMax) - glm::dvec3(model.boundsMin)) * scale;
  const int32_t f = finestLevel();
  if (detailLevel < f - 1) {
    if (size < threshold) return 0;
    return detailLevel < f - 5 ? 2 : 3;
  }
  return size < 2.0 ? 1 : 4;
}

void ClientGOM::writeInstancePlacement(ObjectInstanceRecord& record, const glm::dvec3& pos,
                                       double scale) const {
  // The origin is subtracted in double before narrowing, so the stored float positions stay
  // relative to it.
  const glm::dvec3 relative = (pos - origin) * kWorldToRender;
  record.position[0] = static_cast<float>(relative.x);
  record.position[1] = static_cast<float>(relative.y);
  record.position[2] = static_cast<float>(relative.z);
  // The record's scale includes the model-to-render factor, as baked dynamic vertices do.
  record.scale = static_cast<float>(scale * kModelToRender);
}

void ClientGOM::addObjectToRenderer(ClientGameObject* object) {
  if (object->inRenderer) {
    VXLog("Error, object already added to renderer");
    return;
  }
  // Objects coarser than the finest level minus 8 are left out, and inRenderer stays false.
  if (object->detailLevel < finestLevel() - 8) return;
  const uint64_t objectID = object->uniqueID;
  const Model* model = object->model;

  if (object->renderType == RENDER_TYPE_DYNAMIC) {
    // Set before the script call, so the check after it can tell whether the script took the
    // object out of the renderer.
    object->inRenderer = true;
    object->instanceKey = -1;
    object->boned = false;
    if (model) {
      object->boned = model->skinned;
      std::exception_ptr scriptError;
      if (!model->faces.empty()) {
        object->renderGroup = kDynamicObjectRenderGroup;
        MorphWeights weights;
        bool weighted = false;
        try {
          // Without a manager module the answer is a nil reference, which readMorphWeights
          // rejects, so no morphs are applied.
          const LuaRef answer =
              managerModule ? managerModule->callFunction("initialMorphTargetWeightsForObject", objectID,
                                                          model->morphTargetCount)
                            : LuaRef(luaEnvironment->state());
          weighted = readMorphWeights(answer, model->morphTargetCount, weights);
        } catch (...) {
          // Logged by the call; the object is baked without morphs and the error goes on.
          scriptError = std::current_exception();
        }
        // The script may have unloaded the object or taken it out of the renderer.
        if (getClientObject(objectID) != object || !object->inRenderer || object->model != model) {
          if (scriptError) std::rethrow_exception(scriptError);
          return;
        }
        // A skinned model bakes into the boned vertex lists, anything else into the plain ones.
        if (object->boned) {
          bakeFaces(*model, object->scale, weighted ? &weights : nullptr, object->bakedBonedVertices);
        } else {
          bakeFaces(*model, object->scale, weighted ? &weights : nullptr, object->bakedVertices);
        }
      }
      if (!model->edgeDecals.empty()) {
        object->renderGroup = kDynamicObjectRenderGroup;
        if (object->boned) {
          bakeEdgeDecals(*model, object->scale, object->bakedBonedEdgeDecalVertices);
        } else {
          bakeEdgeDecals(*model, object->scale, object->bakedEdgeDecalVertices);
        }
      }
      // Reported even when the model has no geometry, so the renderer learns that this dynamic
      // object changed.
      renderChangedObjectIDs.insert(objectID);
      // A script error is rethrown only after the bake, so the object is left consistently
      // registered.
      if (scriptError) std::rethrow_exception(scriptError);
    }
    return;
  }
  // RENDER_TYPE_NONE objects are never marked as in the renderer.
  if (object->renderType == RENDER_TYPE_NONE) return;

  object->boned = false;
  object->inRenderer = true;
  object->instanceKey = -1;
  // The object's own record uses threshold 4. Without geometry the object stays registered with
  // instanceKey -1 and only its sub-models are added.
  if (hasGeometry(model)) {
    const uint32_t key = static_cast<uint32_t>(object->modelIndex);
    const int32_t group =
        renderGroupFor(object->renderType, *model, object->detailLevel, object->scale, 4.0);
    object->instanceKey = object->modelIndex;
    object->renderGroup = static_cast<uint8_t>(group);
    InstanceSet& set = instanceSets[static_cast<size_t>(group)][key];
    // An empty sub-model key marks the slot as the object's own record.
    object->instanceSlot = allocateInstanceSlot(set, objectID, std::string());
    ObjectInstanceRecord& record = set.records[static_cast<size_t>(object->instanceSlot)];
    writeInstancePlacement(record, object->pos, object->scale);
    writeRotation(record, object->rotation);
    // The object's own record carries a zero sub-model offset and height.
    for (int i = 0; i < 3; ++i) record.subModelOffset[i] = 0.0f;
    record.subModelHeight = 0.0f;
    writeExtraRenderData(record, object->extraRenderData);
    set.changed = true;
  }
  // Runs even when the object's model has no geometry, so sub-models can render on their own.
  for (const auto& [key, subModel] : object->subModels) {
    if (object->hiddenSubModels.count(key)) continue;
    addSubModelToRenderer(object, model, object->rotation, object->pos, object->scale, key, subModel);
  }
}

void ClientGOM::addSubModelToRenderer(ClientGameObject* object, const Model* parentModel,
                                      const glm::dmat3& parentRotation, const glm::dvec3& parentPos,
                                      double parentScale, const std::string& key,
                                      const SubModel& subModel) {
  // A key already present is logged and returned at once, so its nested sub-models are not
  // re-added either.
  if (object->subModelInstances.count(key)) {
    VXLog("ERROR: Trying to addSubModelToRenderer already added.");
    return;
  }
  if (object->renderType == RENDER_TYPE_NONE || subModel.renderType == RENDER_TYPE_NONE) return;

  const double scale = parentScale * subModel.scale;
  const glm::dmat3 localRotation = glm::mat3_cast(glm::dquat(subModel.rotation));
  glm::dvec3 offset = subModel.offset;
  // By default the parent's rotation times the local one, with the plain offset. A placeholder
  // found in the parent model replaces both.
  glm::dmat3 rotation = parentRotation * localRotation;
  if (!subModel.placeholderName.empty() && parentModel) {
    auto node = parentModel->placeholders.find(subModel.placeholderName);
    if (node != parentModel->placeholders.end()) {
      offset = glm::dvec3(node->second.translation) + subModel.offset;
      rotation = parentRotation * glm::mat3_cast(glm::dquat(node->second.rotation)) * localRotation;
    }
  }
  // The offset is scaled by the parent's scale and turned by the inverse parent rotation.
  const glm::dvec3 worldOffset = glm::inverse(parentRotation) * (parentScale * offset);
  // That offset is then multiplied by the fixed factor before being added to the parent's
  // position.
  const glm::dvec3 pos = parentPos + worldOffset * (1.0 / 8388608.0);

  if (hasGeometry(subModel.model)) {
    const uint32_t instanceKey = static_cast<uint32_t>(subModel.model->modelIndex);
    const int32_t group =
        renderGroupFor(subModel.renderType, *subModel.model, object->detailLevel, scale, 2.0);
    InstanceSet& set = instanceSets[static_cast<size_t>(group)][instanceKey];
    const int32_t slot = allocateInstanceSlot(set, object->uniqueID, key);
    ObjectInstanceRecord& record = set.records[static_cast<size_t>(slot)];
    writeInstancePlacement(record, pos, scale);
    writeRotation(record, rotation);
    const glm::dvec3 renderOffset = worldOffset * kModelToRender;
    for (int i = 0; i < 3; ++i) record.subModelOffset[i] = static_cast<float>(renderOffset[i]);
    // The height is the parent-scaled y of the offset before rotation, while the offset fields
    // hold the rotated offset in render units.
    record.subModelHeight = static_cast<float>(parentScale * offset.y);
    writeExtraRenderData(record, object->extraRenderData);
    set.changed = true;
    // An instance entry exists only for sub-models with geometry. Nested ones are still added
    // under the composed key.
    SubModelInstance& instance = object->subModelInstances[key];
    instance.slot = slot;
    instance.renderGroup = group;
    instance.instanceKey = instanceKey;
    instance.pos = pos;
    instance.rotation = glm::quat_cast(rotation);
    instance.scale = scale;
    instance.removed = false;
  }
  for (const auto& [nestedKey, nested] : subModel.children) {
    // For example, key "arm" with child "hand" becomes "arm_sub_hand". A null sub-model model
    // means no placeholder lookup for the children.
    addSubModelToRenderer(object, subModel.model, rotation, pos, scale, key + "_sub_" + nestedKey, nested);
  }
}

void ClientGOM::removeSubModelInstance(ClientGameObject* object, const std::string& key) {
  // Nested instances are keyed by their parents' keys (see addSubModelToRenderer): they are found
  // through the sub-model's own children, as they were added, and never by the text of a key, which
  // another sub-model's key may begin with.
  auto removeWithNested = [&](auto& self, const std::string& instanceKey, const SubModel* subModel) -> void {
    auto found = object->subModelInstances.find(instanceKey);
    if (found != object->subModelInstances.end()) {
      SubModelInstance& instance = found->second;
      // Marked removed before freeing, so freeInstanceSlot's fix-up never takes this instance for
      // the moved record.
      instance.removed = true;
      freeInstanceSlot(instance.renderGroup, instance.instanceKey, instance.slot);
      object->subModelInstances.erase(found);
    }
    if (!subModel) return;
    for (const auto& [nestedKey, nested] : subModel->children) {
      if (nested.renderType == RENDER_TYPE_NONE) continue;  // added with nothing below it
      self(self, instanceKey + "_sub_" + nestedKey, &nested);
    }
  };
  // A key absent from subModels removes only the instance under that exact key and nothing nested.
  auto subModel = object->subModels.find(key);
  removeWithNested(removeWithNested, key, subModel == object->subModels.end() ? nullptr : &subModel->second);
}

void ClientGOM::removeObjectFromRenderer(ClientGameObject* object) {
  if (!object->inRenderer) return;
  if (object->renderType == RENDER_TYPE_DYNAMIC) {
    // Dynamic objects drop all four baked lists and are reported as changed.
    object->bakedVertices.clear();
    object->bakedEdgeDecalVertices.clear();
    object->bakedBonedVertices.clear();
    object->bakedBonedEdgeDecalVertices.clear();
    renderChangedObjectIDs.insert(object->uniqueID);
  } else {
    if (object->instanceKey != -1) {
      const uint32_t key = static_cast<uint32_t>(object->instanceKey);
      // Cleared before the slot is freed: the record moved into it may be one of this object's
      // sub-models, which must not be taken for the object's own.
      object->instanceKey = -1;
      freeInstanceSlot(object->renderGroup, key, object->instanceSlot);
    }
    for (auto& [key, instance] : object->subModelInstances) {
      // Each instance is marked removed before its slot is freed, for the same reason as above;
      // the whole map is cleared afterwards.
      instance.removed = true;
      freeInstanceSlot(instance.renderGroup, instance.instanceKey, instance.slot);
    }
  }
  object->subModelInstances.clear();
  object->inRenderer = false;
  object->instanceKey = -1;
}

void ClientGOM::refreshExtraRenderData(ClientGameObject* object) {
  if (object->renderType == RENDER_TYPE_NONE || !object->inRenderer) return;
  if (object->renderType == RENDER_TYPE_DYNAMIC) {
    // Dynamic objects take the transform-change path instead of having records rewritten.
    objectTransformChanged(object);
    return;
  }
  // Rewrites only the extra-data fields of a record and flags its set for upload.
  auto rewrite = [&](int32_t group, uint32_t key, int32_t slot) {
    InstanceSet& set = instanceSets[static_cast<size_t>(group)][key];
    writeExtraRenderData(set.records[static_cast<size_t>(slot)], object->extraRenderData);
    set.changed = true;
  };
  if (object->instanceKey != -1) {
    rewrite(object->renderGroup, static_cast<uint32_t>(object->instanceKey), object->instanceSlot);
  }
  for (const auto& [key, instance] : object->subModelInstances) {
    rewrite(instance.renderGroup, instance.instanceKey, instance.slot);
  }
}

// --- Instance slots ----------------------------------------------------------------------------------

int32_t ClientGOM::allocateInstanceSlot(int32_t group, uint32_t key, uint64_t ownerID,
                                        const std::string& subModelKey) {
  // The map's operator[] creates an empty set for a group and key that have none.
  return allocateInstanceSlot(instanceSets[static_cast<size_t>(group)][key], ownerID, subModelKey);
}

// Slots stay dense from 0 to count - 1, and a new one is appended at count. When the arrays are
// too small they grow to slot * 2 + 2 (slot 3 gives 8), with blank records and owner 0.
int32_t ClientGOM::allocateInstanceSlot(InstanceSet& set, uint64_t ownerID, const std::string& subModelKey) {
  const int32_t slot = set.count++;
  if (set.records.size() < static_cast<size_t>(slot) + 1) {
    const size_t size = static_cast<size_t>(slot) * 2 + 2;
    set.records.resize(size, ObjectInstanceRecord{});
    set.slotOwners.resize(size, 0);
  }
  set.slotOwners[static_cast<size_t>(slot)] = ownerID;
  // Only sub-model slots have an entry in slotSubModels.
  if (!subModelKey.empty()) set.slotSubModels[slot] = subModelKey;
  return slot;
}

// Removes by moving the last record into the freed slot. For example, with count 5, freeing slot 1
// copies record 4 into slot 1, repoints its owner's slot from 4 to 1, and leaves count 4.
void ClientGOM::freeInstanceSlot(int32_t group, uint32_t key, int32_t slot) {
  auto found = instanceSets[static_cast<size_t>(group)].find(key);
  if (found == instanceSets[static_cast<size_t>(group)].end()) return;
  InstanceSet& set = found->second;
  const int32_t n = set.count;
  // An unknown set or an out-of-range slot leaves everything unchanged.
  if (slot < 0 || slot >= n) return;
  // The freed slot's sub-model key is dropped first, so a stale entry never outlives its record.
  set.slotSubModels.erase(slot);
  const int32_t last = n - 1;
  if (n > 1 && slot != last) {
    set.records[static_cast<size_t>(slot)] = set.records[static_cast<size_t>(last)];
    const uint64_t movedOwner = set.slotOwners[static_cast<size_t>(last)];
    ClientGameObject* moved = getClientObject(movedOwner);
    auto subModelKey = set.slotSubModels.find(last);
    // The moved record is the owner's own when the group, instance key and slot all match the last
    // slot.
    if (moved && moved->renderGroup == group && moved->instanceKey == static_cast<int32_t>(key) &&
        moved->instanceSlot == last) {
      moved->instanceSlot = slot;
    } else if (subModelKey != set.slotSubModels.end() && moved) {
      auto instance = moved->subModelInstances.find(subModelKey->second);
      if (instance != moved->subModelInstances.end() && instance->second.renderGroup == group &&
          instance->second.instanceKey == key && instance->second.slot == last &&
          !instance->second.removed) {
        instance->second.slot = slot;
        set.slotSubModels[slot] = subModelKey->second;
      }
    }
    // The last slot's key entry is always dropped, whether or not it was re-filed under `slot`.
    set.slotSubModels.erase(last);
    set.slotOwners[static_cast<size_t>(slot)] = movedOwner;
  }
  // The vacated last slot gets owner 0 and the count shrinks; the moved record's old copy stays in
  // place.
  set.slotOwners[static_cast<size_t>(last)] = 0;
  --set.count;
  set.changed = true;
}
