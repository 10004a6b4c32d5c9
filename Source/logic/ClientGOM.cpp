// The client object manager's life, its per-frame update and the rendered-object limit, and the
// object operations of the base that the client replaces: loading, unloading, models, faces.
#include "logic/ClientGOM.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "foundation/Log.h"
#include "foundation/Timer.h"
#include "logic/Logic.h"
#include "objects/Model.h"
#include "objects/Physics.h"
#include "render/DynamicResources.h"
#include "render/GpuResources.h"
#include "render/VulkanContext.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "terrain/EngineEnums.h"
#include "terrain/Terrain.h"

namespace {

// Sorts `indices` so that `values[indices[i]]` ascend: a quicksort with the middle element as
// pivot, recursing into the smaller part.
void sortIndicesByValue(std::vector<size_t>& indices, const std::vector<double>& values, ptrdiff_t lo,
                        ptrdiff_t hi) {
  // Hoare-style partition. When the inner loop ends, positions lo..j hold values no greater than
  // the pivot, and positions i..hi hold values no smaller. The call recurses into the smaller side
  // and loops on the larger, which keeps the stack depth logarithmic in the range size.
  while (lo < hi) {
    ptrdiff_t i = lo;
    ptrdiff_t j = hi;
    // The pivot is kept by value, not by position, because swaps may move the element that sat at
    // the middle index.
    const double pivot = values[indices[static_cast<size_t>(lo + (hi - lo) / 2)]];
    while (i <= j) {
      while (values[indices[static_cast<size_t>(i)]] < pivot) ++i;
      while (values[indices[static_cast<size_t>(j)]] > pivot) --j;
      // When i and j meet on an element equal to the pivot, the swap exchanges it with itself and
      // steps both indices past it, so the loop always ends.
      if (i <= j) {
        std::swap(indices[static_cast<size_t>(i)], indices[static_cast<size_t>(j)]);
        ++i;
        --j;
      }
    }
    // Example: for lo=0 and hi=9, if the partition ends with j=2 and i=3, the left part (0..2) is
    // recursed into and the loop continues with lo=3.
    if (j - lo < hi - i) {
      if (lo < j) sortIndicesByValue(indices, values, lo, j);
      lo = i;
    } else {
      if (i < hi) sortIndicesByValue(indices, values, i, hi);
      hi = j;
    }
  }
}

}  // namespace

// --- Life -------------------------------------------------------------------------------------------

ClientGOM::ClientGOM(ClientGOMOwner* owner_, VulkanContext* vulkanContext_,
                     ThreadSafeQueue<ClientGOMRenderData>* renderDataQueue_,
                     PhysicsSnapshot* physicsQueries_, int32_t seed_, int32_t subdivisions_,
                     const glm::dvec3& origin_)
    : GOM(seed_, subdivisions_),
      owner(owner_),
      vulkanContext(vulkanContext_),
      physicsQueries(physicsQueries_),
      renderDataQueue(renderDataQueue_),
      origin(origin_) {}

// Runs the destroyAllObjects call before anything else because, as its comment says, object
// destructors detach children through this manager's records. Those records must still exist at
// that point.
ClientGOM::~ClientGOM() {
  // The objects go first: their destructors detach children through this manager's records.
  destroyAllObjects();
  bonedDynamicObjects.clear();
  // `physicsQueries` may be null, so the snapshot's live-object list is cleared only when a
  // snapshot was given.
  if (physicsQueries) physicsQueries->liveObjects.clear();

  objectTypeChangedFunction.reset();
  defaultDeltaUpdateFunction.reset();
  debugDeltaUpdateVerifyFunction.reset();
  serverUpdateFunction.reset();
  fullGameObjectStateReceivedFunction.reset();
  notificationsForRemovalFunction.reset();
  snapObjectFunction.reset();
  frameTimer.reset();

  // Every GPU buffer still held goes to the deferred release now.
  auto release = [](std::unique_ptr<StaticBuffer>& buffer) {
    // Entries whose buffer was already moved into `buffersToRelease` hold null pointers, so each
    // pointer is checked before release is called.
    if (buffer) buffer->release();
  };
  for (auto& [id, buffer] : dynamicVertexBuffers) release(buffer);
  for (auto& [id, buffer] : dynamicEdgeDecalBuffers) release(buffer);
  for (auto& [id, buffers] : subModelVertexBuffers) {
    for (auto& [key, buffer] : buffers) release(buffer);
  }
  for (auto& [id, buffers] : subModelEdgeDecalBuffers) {
    for (auto& [key, buffer] : buffers) release(buffer);
  }
  for (auto& buffer : buffersToRelease) release(buffer);
  // The release lists are handed to the context only when there is one. They are cleared either
  // way.
  if (vulkanContext) {
    for (BufferReleaseList& list : releaseLists) {
      if (!list.empty()) vulkanContext->destroyBufferList(list);
      list.clear();
    }
  }
  // The instance buffers release theirs as the sets go.
}

// The frame timer is created before anything else, so the first updateFrame measures from init.
// The Lua class is registered before the script module's setBridge is given this manager.
void ClientGOM::init(VXLuaEnvironment* environment, MaterialTable* materials, ModManager* mods,
                     NativeCallbackTable* table, const std::string& first, const std::string& second) {
  frameTimer = std::make_unique<Timer>();
  GOM::init(environment, materials, mods, table, first, second);
  registerLuaClass(environment->state());
  managerModule = environment->getModule("logicThread/clientGOM");
  managerModule->callFunction("setBridge", this);
}

// The player's position at setup becomes the manager's first render origin.
std::unique_ptr<ClientObjectManagerInterface> makeClientObjectManager(const ClientWorldSetup& setup) {
  return std::make_unique<ClientGOM>(setup.logic, setup.vulkanContext, setup.objectRendererQueue,
                                     setup.physicsQueries, setup.seed, setup.maxSubdivisionLevel,
                                     setup.playerPosition);
}

// --- Per frame ------------------------------------------------------------------------------------------

void ClientGOM::setMaxRenderedBonedObjectsLevel(int32_t level) {
  // Maps the level linearly: level 1 gives 32, level 10 gives 512, and level 5 gives trunc(4/9*480
  // + 32) = trunc(245.33) = 245. The result is then clamped to
  // kMinRenderedBonedObjects..kMaxRenderedBonedObjects.
  const double scaled = std::trunc((static_cast<double>(level) - 1.0) / 9.0 * 480.0 + 32.0);
  const int32_t limit = static_cast<int32_t>(
      std::clamp(scaled, static_cast<double>(kMinRenderedBonedObjects),
                 static_cast<double>(kMaxRenderedBonedObjects)));
  // An unchanged limit returns early, so calling this every frame does not force the limit to be
  // worked out again.
  if (limit == maxRenderedBonedObjects) return;
  maxRenderedBonedObjects = limit;
  // Clearing `allDynamicObjectsShown` and setting `renderedObjectLimitDue` makes
  // renderedObjectLimitMayChange true, so the next applyRenderedObjectLimit re-sorts by distance.
  allDynamicObjectsShown = false;
  renderedObjectLimitDue = true;
  VXLog("setting maxRenderedBonedObjects:%d", limit);
}

void ClientGOM::updateFrame(bool uploadInFlight, const glm::dvec3& playerPosition,
                            double heightAboveTerrain, double worldTime, double speedMultiplier) {
  viewerPosition = playerPosition;
  double dt = frameTimer ? frameTimer->secondsSinceLastCall() : 0.0;
  // The test is written as !(dt >= 0.0001) so a NaN reading is also replaced by 0.0001. With the
  // cap below, dt always lies in 0.0001..1 seconds. A 3-second stall, for example, advances the
  // simulation by only 1 second.
  if (!(dt >= 0.0001)) dt = 0.0001;
  if (dt > 1.0) dt = 1.0;
  update(dt, worldTime, speedMultiplier);

  ClientGOMRenderData data;
  // Transforms are sorted by object id before they leave this thread.
  pendingTransforms.sortByID();
  const size_t moved = pendingTransforms.size();
  data.transforms = std::move(pendingTransforms);
  data.childAttachments = std::move(pendingChildAttachments);
  data.childDetachments = std::move(pendingChildDetachments);
  // Moved-from containers are only valid in an unspecified state, so each is cleared before the
  // next frame appends to it.
  pendingTransforms.clear();
  pendingTransforms.reserve(moved);  // the next frame moves about as many
  pendingChildAttachments.clear();
  pendingChildDetachments.clear();
  data.origin = origin;

  // While the renderer is still uploading, the snapshot, the buffer releases and the origin shift
  // wait for a later frame. The per-frame transforms are still pushed.
  if (!uploadInFlight) {
    if (snapshotPending) {
      snapshotPending = false;
      fillSnapshot(data);
    }
    // Buffers queued by subModelChangedForObject are released only here, when no upload is in
    // flight.
    releaseReplacedBuffers();
    // The origin moves once the viewer is farther from it than 21 times the height above terrain.
    // The height has a floor of 0.000015, giving a minimum of 0.000315 world units, which is about
    // 2642 model units at 2^-23 world units each.
    const double shiftDistance = std::max(0.000015, heightAboveTerrain) * 21.0;
    if (glm::length(origin - viewerPosition) > shiftDistance) shiftOrigin();
  }
  // One render-data record is pushed each frame, whether or not an upload was in flight.
  renderDataQueue->push(std::move(data));
}

void ClientGOM::snapObject(uint64_t objectID, const glm::dvec3& pos, const glm::dmat3& rotation,
                           const glm::dvec3& velocity) {
  // Does nothing when the scripts have not provided a snap function.
  if (snapObjectFunction) VXLuaRefCall(*snapObjectFunction, objectID, pos, rotation, velocity);
}

// The per-object flags change here, and each changed id goes into `renderChangedObjectIDs`. Only
// objects being shown again are collected for the snap calls below.
void ClientGOM::applyRenderedObjectLimit() {
  if (!renderedObjectLimitMayChange()) return;
  double stableDistance = 0.0;
  const std::vector<LimitChange> changes = renderedObjectLimitChanges(stableDistance);
  std::vector<uint64_t> shown;
  for (const LimitChange& change : changes) {
    change.object->hiddenDueToObjectLimit = change.hide;
    renderChangedObjectIDs.insert(change.object->uniqueID);
    if (!change.hide) shown.push_back(change.object->uniqueID);
  }
  // The state that renderedObjectLimitMayChange compares against is recorded before any script
  // runs.
  noteRenderedObjectLimitWorkedOut(stableDistance);
  // The scripts take the server's transform of each object shown again; they may unload objects,
  // so every id is looked up again. This runs inside the upload recording: an error is logged
  // by the call and the recording goes on.
  for (uint64_t id : shown) {
    ClientGameObject* object = getClientObject(id);
    if (!object) continue;
    // Only LuaException is swallowed. Any other exception leaves this method.
    try {
      snapObject(id, object->serverPos, object->serverRotation, object->velocity);
    } catch (const LuaException&) {
    }
  }
}

// Returns only the objects whose hidden flag must flip. `stableDistance` is infinity unless a
// group exceeds the limit.
std::vector<ClientGOM::LimitChange> ClientGOM::renderedObjectLimitChanges(double& stableDistance) const {
  std::vector<LimitChange> changes;
  stableDistance = std::numeric_limits<double>::infinity();
  // The total object count, not just the dynamic ones, is compared with the limit. When it is at
  // or under the limit, every dynamic object hidden by the limit is shown again, unless all were
  // already shown.
  if (static_cast<int64_t>(objects.size()) <= maxRenderedBonedObjects) {
    if (allDynamicObjectsShown) return changes;
    for (const auto& [id, held] : objects) {
      auto* object = static_cast<ClientGameObject*>(held.get());
      if (object->renderType == RENDER_TYPE_DYNAMIC && object->hiddenDueToObjectLimit) {
        changes.push_back({object, false});
      }
    }
    return changes;
  }
  struct Group {
    std::vector<ClientGameObject*> members;
    std::vector<double> distances;
  };
  // Boned objects (index 0) and the others (index 1) are limited separately, so up to twice the
  // limit may be shown.
  Group groups[2];  // boned first
  for (const auto& [id, held] : objects) {
    auto* object = static_cast<ClientGameObject*>(held.get());
    if (object->renderType != RENDER_TYPE_DYNAMIC) continue;
    Group& group = groups[object->boned ? 0 : 1];
    const glm::dvec3 d = object->pos - viewerPosition;
    group.members.push_back(object);
    // Squared distances give the same order as distances, so no square root is taken for sorting.
    group.distances.push_back(glm::dot(d, d));
  }
  const size_t limit = static_cast<size_t>(maxRenderedBonedObjects);
  for (Group& group : groups) {
    const size_t n = group.members.size();
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    // A group is sorted only when it holds more objects than the limit. Otherwise all of its
    // members are shown.
    if (n > limit) {
      sortIndicesByValue(order, group.distances, 0, static_cast<ptrdiff_t>(n) - 1);
      // Every distance changes by at most the viewer's move: the nearest stay the nearest until
      // the viewer has moved half the gap between the farthest shown and the nearest hidden.
      const double gap = std::sqrt(group.distances[order[limit]]) - std::sqrt(group.distances[order[limit - 1]]);
      // Example: if the farthest shown object lies 10 units away and the nearest hidden one 14
      // units away, the gap is 4 and the result is 2. The smaller value across the two groups is
      // kept.
      stableDistance = std::min(stableDistance, gap * 0.5);
    }
    for (size_t position = 0; position < n; ++position) {
      ClientGameObject* object = group.members[order[position]];
      // After sorting, the positions from the limit onward are the farthest objects, and those are
      // hidden.
      const bool hide = n > limit && position >= limit;
      if (object->hiddenDueToObjectLimit != hide) changes.push_back({object, hide});
    }
  }
  return changes;
}

void ClientGOM::noteRenderedObjectLimitWorkedOut(double stableDistance) {
  renderedObjectLimitDue = false;
  // Records whether the count was over the limit and where the viewer stood. Together with the
  // stable distance, these let later frames skip the sort.
  limitCheckedOverCount = static_cast<int64_t>(objects.size()) > maxRenderedBonedObjects;
  limitCheckedViewer = viewerPosition;
  limitStableDistance = stableDistance;
  allDynamicObjectsShown = !limitCheckedOverCount;
}

bool ClientGOM::renderedObjectLimitMayChange() const {
  if (renderedObjectLimitDue) return true;
  const bool overCount = static_cast<int64_t>(objects.size()) > maxRenderedBonedObjects;
  if (overCount != limitCheckedOverCount) return true;
  if (!overCount) return !allDynamicObjectsShown;
  // Example: with a stable distance of 2, the limit is worked out again only after the viewer has
  // moved more than 2 units from where it was last checked.
  return glm::length(viewerPosition - limitCheckedViewer) > limitStableDistance;
}

void ClientGOM::dynamicObjectsChanged(const GameObject* object) {
  // Only dynamic objects count toward the limit, so only they mark it as due.
  if (object->renderType == RENDER_TYPE_DYNAMIC) renderedObjectLimitDue = true;
}

// --- Objects ---------------------------------------------------------------------------------------------

GameObject* ClientGOM::loadObject(uint64_t objectID, TerrainFace* ownerFace, TerrainFace* currentFace,
                                  bool stored, const LuaRef*, const LuaRef*, int32_t physicsType,
                                  bool dynamicPhysics, int32_t renderType, uint32_t objectTypeIndex,
                                  const glm::dvec3& pos, const glm::dmat3& rotation,
                                  const glm::dvec3& velocity, float scale) {
  // A duplicate id is refused with null, and the loaded object is left untouched.
  if (getObject(objectID)) {
    VXLog("attempting to load dupe object %lld", static_cast<long long>(objectID));
    return nullptr;
  }
  auto created = std::make_unique<ClientGameObject>(this);
  ClientGameObject* object = created.get();
  object->uniqueID = objectID;
  object->ownerFace = ownerFace;
  object->currentFace = currentFace;
  // Without a current face, the detail level is 0.
  object->detailLevel = currentFace ? currentFace->level : 0;
  object->objectTypeIndex = objectTypeIndex;
  object->stored = stored;
  object->physicsType = physicsType;
  object->dynamicPhysics = dynamicPhysics;
  object->renderType = renderType;
  object->pos = pos;
  object->serverPos = pos;
  object->posLength = glm::length(pos);
  object->normalizedPos = pos / object->posLength;
  object->rotation = rotation;
  object->serverRotation = rotation;
  object->scale = static_cast<double>(scale);
  object->velocity = velocity;
  object->inPhysics = false;
  object->model = nullptr;
  object->modelIndex = -1;
  // The manager takes ownership here. `object` still points to the same object, which now lives in
  // the manager's records.
  registerObject(std::move(created));
  dynamicObjectsChanged(object);
  addCameraHeightInfluence(object);
  return object;
}

// Only objects without dynamic physics, whose type is listed as a camera height influencer, add a
// height influence at their position.
void ClientGOM::addCameraHeightInfluence(ClientGameObject* object) {
  if (!terrainHooks || object->dynamicPhysics) return;
  if (!cameraMaxHeightInfluencerObjectTypes.count(static_cast<int32_t>(object->objectTypeIndex))) return;
  terrainHooks->addObjectHeightInfluence(object->pos, object->currentFace);
}

void ClientGOM::setModelIndex(uint64_t objectID, int32_t modelIndex) {
  ClientGameObject* object = getClientObject(objectID);
  if (!object) return;
  // An object that already has a model is re-added to the world. It keeps its old model when given
  // -1. An object without a model ignores -1.
  if (object->model) {
    if (modelIndex != -1) {
      object->modelIndex = modelIndex;
      object->model = getModel(modelIndex);
    }
    readdObjectToWorld(object);
    return;
  }
  if (modelIndex == -1) return;
  object->modelIndex = modelIndex;
  object->model = getModel(modelIndex);
  // An object that entered the world without a model (a switch of its dynamic physics or its
  // transparency, or shown again) holds a registration made without one: it is registered anew.
  if (object->inRenderer) {
    readdObjectToWorld(object);
  } else {
    addObjectToWorld(object);
  }
  // Looked up again by id rather than reusing the pointer from before the add or re-add.
  object = getClientObject(objectID);
  if (object && object->boned) bonedDynamicObjects.insert(object);
}

void ClientGOM::removeObject(uint64_t objectID) {
  ClientGameObject* object = getClientObject(objectID);
  if (!object) return;
  // Erased whether or not it is still boned: the set never keeps a deleted object.
  bonedDynamicObjects.erase(object);
  GOM::removeObject(objectID);
}

void ClientGOM::objectWillBeUnloaded(GameObject* base) {
  auto* object = static_cast<ClientGameObject*>(base);
  const uint64_t objectID = object->uniqueID;
  // A guard against re-entry. While the script callback runs, the id is in `unloadingObjects_`, so
  // an unload triggered from the script returns here at once.
  if (object->isUnloading || unloadingObjects_.count(objectID)) return;

  // A script error is logged by the call; the object still leaves the world and its faces, and
  // the error goes on to the caller afterwards.
  std::exception_ptr scriptError;
  unloadingObjects_.insert(objectID);
  try {
    if (managerModule) managerModule->callFunction("gameObjectWillBeUnloaded", objectID);
  } catch (...) {
    scriptError = std::current_exception();
  }
  unloadingObjects_.erase(objectID);
  auto finish = [&] {
    if (scriptError) std::rethrow_exception(scriptError);
  };
  // The script, and then the base's unload, may have removed or replaced the object. In that case
  // face clean-up is skipped, but a script error is still rethrown.
  if (getObject(objectID) != object) return finish();

  GOM::objectWillBeUnloaded(object);
  if (getObject(objectID) != object) return finish();

  // Walks from the current face up through its parents, erasing the id from each face's set. The
  // walk stops at a face that lacks the id, at the owner face, or below kObjectFaceLevel.
  for (TerrainFace* face = object->currentFace; face && face->level >= kObjectFaceLevel;
       face = face->parent) {
    if (!face->objectIDs->erase(objectID)) break;
    if (face == object->ownerFace) break;
  }
  // Skinned models also hold an entry in the owner's animation buffers, which is removed here.
  if (object->model && object->model->skinned && owner) owner->removeObjectFromAnimationBuffers(objectID);
  finish();
}

bool ClientGOM::updateTriOwnerForObject(GameObject* object) {
  if (GOM::updateTriOwnerForObject(object)) return true;
  // When the base cannot find a new owner triangle, the object is queued for removal instead of
  // being removed during this call.
  removalQueue.insert(object->uniqueID);
  return false;
}

void ClientGOM::objectDetailLevelChanged(TerrainFace* face, GameObject* base, bool coarser) {
  const uint64_t objectID = base->uniqueID;
  GOM::objectDetailLevelChanged(face, base, coarser);
  ClientGameObject* object = getClientObject(objectID);
  if (!object) return;
  // A move to a finer level offers the object to the raster. A move to a coarser level removes it
  // only when the face is two levels above the finest.
  if (!coarser) {
    offerObjectToRaster(object);
  } else if (face->level == finestLevel() - 2) {
    removeObjectFromRaster(objectID);
  }
}

void ClientGOM::subModelChangedForObject(uint64_t objectID, const std::string& key, bool added) {
  ClientGameObject* object = getClientObject(objectID);
  if (!object) return;
  // For a visible dynamic object, the buffers built for this key are queued for release. Its built
  // record is dropped, and then either a new pending record is made or the key is marked empty.
  if (object->renderType == RENDER_TYPE_DYNAMIC && !object->hiddenDueToObjectLimit) {
    auto moveOut = [&](std::map<uint64_t, std::map<std::string, std::unique_ptr<StaticBuffer>>>& buffers) {
      auto entry = buffers.find(objectID);
      if (entry == buffers.end()) return;
      auto buffer = entry->second.find(key);
      if (buffer == entry->second.end()) return;
      // The buffer is moved out rather than released now. releaseReplacedBuffers frees it on a
      // frame with no upload in flight.
      buffersToRelease.push_back(std::move(buffer->second));
      entry->second.erase(buffer);
    };
    moveOut(subModelVertexBuffers);
    moveOut(subModelEdgeDecalBuffers);
    auto built = builtSubModelRecords.find(objectID);
    if (built != builtSubModelRecords.end()) built->second.erase(key);
    if (added) {
      auto empty = emptySubModels.find(objectID);
      if (empty != emptySubModels.end()) empty->second.erase(key);
      auto subModel = object->subModels.find(key);
      if (subModel != object->subModels.end()) {
        SubModelRenderRecord record;
        record.placeholderName = subModel->second.placeholderName;
        record.offset = subModel->second.offset;
        record.scale = subModel->second.scale;
        record.rotation = glm::mat3_cast(glm::dquat(subModel->second.rotation));
        // A sub-model without a model is recorded with index -1.
        record.modelIndex = subModel->second.model ? subModel->second.model->modelIndex : -1;
        pendingSubModelRecords[objectID][key] = std::move(record);
      }
    } else {
      auto pending = pendingSubModelRecords.find(objectID);
      if (pending != pendingSubModelRecords.end()) pending->second.erase(key);
      // A removed key has its pending record dropped and is marked empty, so the renderer can
      // remove what it shows for that key.
      emptySubModels[objectID].insert(key);
    }
  }
  // Not dynamic: the next update adds it to the world again, with its sub-models' instances.
  GOM::subModelChangedForObject(objectID, key, added);
}

void ClientGOM::releaseWorldTrianglesForObject(GameObject* object) {
  if (object->renderType == RENDER_TYPE_DYNAMIC) return;
  // Swapping with an empty vector frees the capacity as well, which clear() would keep. Dynamic
  // objects keep their triangles.
  std::vector<glm::dvec3>().swap(object->worldTriangles);
}

// --- Script callbacks of the base ----------------------------------------------------------------------

void ClientGOM::callFunctionForObjectsInSet(int32_t setIndex, const LuaRef& function) {
  // The function reference and a copy of the set's ids are taken first, so calls that change the
  // set do not disturb the walk.
  VXLuaRef held(function);
  const std::set<uint64_t> members = objectSet(setIndex).objectIDs;
  // A nil function is reported for each identifier, as every call of the walk would be.
  for (uint64_t objectID : members) VXLuaRefCall(held, objectID);
}

void ClientGOM::callObjectCallbackTimer(uint64_t objectID, VXLuaRef& function) {
  VXLuaRefCall(function, objectID);
}

void ClientGOM::callProximityCallback(VXLuaRef& function, GameObject* objectA, GameObject* objectB,
                                      double distance2, bool inside) {
  VXLuaRefCall(function, objectA->uniqueID, objectB->uniqueID, distance2, inside);
}

LuaRef ClientGOM::variationsTableForObject(GameObject* object) {
  lua_State* L = luaEnvironment->state();
  // With no current face, or no variations on the face's first vertex, a reference that holds no
  // table is returned.
  if (!object->currentFace || object->currentFace->verts[0]->variations.empty()) return LuaRef(L);
  LuaRef table = LuaRef::newTable(L);
  for (int32_t variation : object->currentFace->verts[0]->variations) {
    // The variations become keys of a set-like table. For example, variations 2 and 5 give
    // {[2]=true, [5]=true}, with each key a Lua number.
    table[static_cast<double>(variation)] = true;
  }
  return table;
}
