/*
 * Keeps script-made trees of UI views standing in the world, each owned by a record that the ID
 * map holds and that the sorted list, the scripts' handles and every walk only point to. The fixed
 * step's update runs the roots' updates and the distance callbacks, advances the fades and only
 * then deletes the records queued by removeView. Each frame, updateViewTransforms places and sorts
 * the records and tests which face the camera, then prepareViews turns that test into `visible`.
 * drawViews then draws farthest first, while pointer and key routing go nearest first. Every walk
 * that can reach script code runs over a copy of the sorted list.
 */
#include "scene/WorldUIViewManager.h"

#include <algorithm>
#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

#include "foundation/Log.h"
#include "foundation/WorldUnits.h"
#include "render/ScreenInfo.h"
#include "render/VRState.h"
#include "scene/GameObjectRenderer.h"
#include "scene/World.h"
#include "scripting/LuaVectors.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "scripting/VXLuaRef.h"
#include "scripting/bind/Bind.h"
#include "services/AnimationManager.h"
#include "ui/VXView.h"

namespace {

// Views facing the camera less than this (cosine of the angle off the viewer's forward
// direction) count as behind.
constexpr double kFacingLimit = 0.6;
// Alpha per unit of dt. A full fade from 1 to 0 takes 0.25 of dt's unit.
constexpr double kFadeRate = 4.0;
// Views with a minimum or maximum distance are not drawn while their alpha is below this.
constexpr double kDrawnAlpha = 0.001;
// The press that views out of sight receive: far outside any of them.
const glm::dvec2 kFarAwayPoint(-999999.0, -999999.0);

// The frame's walks over the records chase a pointer per record (and per root view): each asks
// for the memory of the record a few places ahead, so that its misses overlap.
constexpr size_t kPrefetchAhead = 8;
// The lengths are constants: unrolled, the walk costs one instruction per line.
inline void prefetchLines(const void* from, size_t bytes) {
  // Touches each 64-byte line from the start, then the last byte. When `from` is not line-aligned,
  // that last byte can lie in a line the loop never reached.
  const char* p = static_cast<const char*>(from);
#pragma GCC unroll 16
  for (size_t at = 0; at < bytes; at += 64) __builtin_prefetch(p + at);
  __builtin_prefetch(p + bytes - 1);
}
// What placement, sort and transform update read of a record: its first fields.
void prefetchRecord(const WorldViewRecord* record) {
  // One past the `offsets` field, so the range runs from the record's start through that vector's
  // own fields (not its elements).
  const char* end = reinterpret_cast<const char*>(&record->offsets + 1);
  prefetchLines(record, size_t(end - reinterpret_cast<const char*>(record)));
}
// What the transform update reads and writes of a root view: its first fields, up to its
// dependents.
void prefetchRootView(const VXView* view) {
  const char* end = reinterpret_cast<const char*>(&view->dependents + 1);
  prefetchLines(view, size_t(end - reinterpret_cast<const char*>(view)));
}

// `present` reports whether the key was non-nil. An absent part reads as the zero vector.
glm::dvec3 optionalVec3(const LuaRef& table, const char* key, bool& present) {
  LuaRef value = table[key];
  present = !value.isNil();
  return present ? luaRefToVec3(value) : glm::dvec3(0.0);
}

// A fade threshold's band: 0.9 and 1.1 times the distance, and their squares.
void setBand(double distance, double& low, double& high, double& lowSquared, double& highSquared) {
  // Example: distance 10 gives low 9, high 11, and squares 81 and 121. fade compares squared
  // distances against these, and between the two it keeps its last state.
  low = 0.9 * distance;
  high = 1.1 * distance;
  lowSquared = low * low;
  highSquared = high * high;
}

// The rotation that lays a tree parallel to the screen.
glm::dmat3 cameraFacingRotation(const glm::dvec3& cameraForward, const glm::dvec3& cameraUp) {
  // b points back at the viewer, x is the screen's right, and y is cameraUp made exactly
  // perpendicular to both. The columns are (x, y, b). cameraUp must not be parallel to
  // cameraForward.
  const glm::dvec3 b = -glm::normalize(cameraForward);
  const glm::dvec3 x = glm::normalize(glm::cross(cameraUp, b));
  const glm::dvec3 y = glm::normalize(glm::cross(b, x));
  return glm::dmat3(x, y, b);
}

}  // namespace

std::vector<WorldViewOffset> parseWorldViewOffsets(const LuaRef& value) {
  std::vector<WorldViewOffset> offsets;
  if (value.isTable()) {
    // Lua arrays start at 1, and the first nil ends the list, so entries after a hole are never
    // read.
    for (int i = 1;; ++i) {
      LuaRef entry = value[i];
      if (entry.isNil()) break;
      WorldViewOffset offset;
      // An entry that is not a table still adds an offset with no parts: the plain base position.
      if (entry.isTable()) {
        offset.worldOffset = optionalVec3(entry, "worldOffset", offset.hasWorldOffset);
        offset.localOffset = optionalVec3(entry, "localOffset", offset.hasLocalOffset);
        offset.boneOffset = optionalVec3(entry, "boneOffset", offset.hasBoneOffset);
      }
      offsets.push_back(offset);
    }
  }
  // Keeps `offsets` non-empty: placeAndSort takes its first candidate as the record's place. Nil,
  // a non-table or {} each give this one empty entry.
  if (offsets.empty()) offsets.emplace_back();
  return offsets;
}

WorldViewRecord::WorldViewRecord() = default;

WorldViewRecord::~WorldViewRecord() {
  // Scripts lose the handle before the root view's removal callbacks can run.
  releaseLuaHandle();
  distanceCallbacks.clear();
  rootView.reset();
}

WorldUIViewManager::WorldUIViewManager(VXLuaEnvironment* environment_, ScreenInfo* screenInfo_,
                                       GameObjectRenderer* objectRenderer_, AnimationManager* animationManager_,
                                       World* world_)
    : environment(environment_),
      screenInfo(screenInfo_),
      objectRenderer(objectRenderer_),
      animationManager(animationManager_),
      world(world_) {}

// The list of pointers goes first, so no entry points at a record while the map's destruction runs
// the records' destructors.
WorldUIViewManager::~WorldUIViewManager() {
  sortedViews.clear();
  viewsByID.clear();
}

// A record queued by removeView is still found until the step deletes it.
WorldViewRecord* WorldUIViewManager::find(uint64_t uniqueID) {
  auto found = viewsByID.find(uniqueID);
  return found != viewsByID.end() ? found->second.get() : nullptr;
}

// ---- Creating and changing views ----

const ObjectRenderRecord* WorldUIViewManager::attachedRecord(uint64_t objectID) const {
  if (!objectRenderer) return nullptr;
  auto found = objectRenderer->dynamicRecords.find(objectID);
  return found != objectRenderer->dynamicRecords.end() ? &found->second : nullptr;
}

int32_t WorldUIViewManager::boneIndexFor(uint64_t objectID, const std::string& name) {
  // -1 when there is no animation manager, and whatever the manager returns for an unknown name.
  return animationManager ? animationManager->boneIndexForName(objectID, name) : -1;
}

void WorldUIViewManager::lookUpBone(WorldViewRecord& record, const std::string& name) {
  record.boneIndex = boneIndexFor(record.attachObjectUniqueID, name);
  // An unresolved name is kept and marked pending, and placeAndSort retries it every frame until
  // it resolves. A resolved name is dropped.
  record.boneLookupPending = record.boneIndex == -1;
  record.attachBoneName = record.boneLookupPending ? name : std::string();
}

int WorldUIViewManager::addView(lua_State* L) {
  const glm::dvec3 position = vxbind::Stack<glm::dvec3>::get(L, 2);
  const int32_t group = vxbind::Stack<int32_t>::get(L, 3);
  const LuaRef options = LuaRef::fromStack(L, 4);

  auto owned = std::make_unique<WorldViewRecord>();
  WorldViewRecord& record = *owned;
  // IDs start at 1 and only grow, so each view gets a fresh key in the map.
  record.uniqueID = ++lastUniqueID;
  record.group = group;
  record.rootView = std::make_unique<VXView>(environment->state(), screenInfo);
  record.rootView->isWorldView = true;
  record.basePosition = position;
  if (options.isTable()) {
    // Any value but nil or false turns X-ray on.
    record.rootView->renderXRay = !LuaRef(options["renderXRay"]).isNilOrFalse();
    record.offsets = parseWorldViewOffsets(options["offsets"]);
    LuaRef behind = options["renderWhenCenterBehindCamera"];
    if (!behind.isNil()) {
      record.renderWhenCenterBehindCamera = !behind.isNilOrFalse();
      // The flag is set at once instead of waiting for prepareViews to copy inFront, which is
      // always true for such a view.
      if (record.renderWhenCenterBehindCamera) record.visible = true;
    }
    LuaRef scaling = options["startScalingDistance"];
    // Stored in model units, the units of the depths it is compared with in the transform update.
    if (!scaling.isNil()) record.startScalingDistance = scaling.cast<double>() * kModelUnits;
    LuaRef minDistance = options["minDistance"];
    if (!minDistance.isNil()) {
      record.hasMinDistance = true;
      setBand(minDistance.cast<double>(), record.minDistanceLow, record.minDistanceHigh,
              record.minDistanceLowSquared, record.minDistanceHighSquared);
      // The view starts on the far side of its minimum, fully transparent, and fades in from
      // there.
      record.beyondMinDistance = true;
      record.fadeAlpha = 0.0;
    }
    LuaRef maxDistance = options["maxDistance"];
    if (!maxDistance.isNil()) {
      record.hasMaxDistance = true;
      setBand(maxDistance.cast<double>(), record.maxDistanceLow, record.maxDistanceHigh,
              record.maxDistanceLowSquared, record.maxDistanceHighSquared);
      record.withinMaxDistance = true;
      record.fadeAlpha = 0.0;
    }
    LuaRef attach = options["attachObjectUniqueID"];
    if (!attach.isNil()) {
      record.attachObjectUniqueID = attach.cast<uint64_t>();
      LuaRef bone = options["attachBoneName"];
      // A bone name is read only together with an attachment.
      if (!bone.isNil()) lookUpBone(record, bone.cast<std::string>());
    }
    LuaRef baseRotation = options["baseRotation"];
    if (!baseRotation.isNil()) record.baseRotation = glm::quat_cast(luaRefToMat3(baseRotation));
    LuaRef constantRotation = options["constantRotationMatrix"];
    if (!constantRotation.isNil()) {
      record.constantRotationMatrix = luaRefToMat3(constantRotation);
      record.hasConstantRotation = true;
    }
  } else {
    // A reference that is not a table, which parses to the single empty offset.
    record.offsets = parseWorldViewOffsets(LuaRef(L));
  }
  // Appended last, so the view counts as farthest until the next sort places it.
  sortedViews.push_back(&record);
  // The map owns the record. The list entry and the pointer handed to the script refer to the same
  // object, which never moves.
  viewsByID.emplace(record.uniqueID, std::move(owned));
  vxbind::Stack<WorldViewRecord*>::push(L, &record);
  return 1;
}

int WorldUIViewManager::updateView(lua_State* L) {
  // Arguments sit at positions 2 to 8. An unknown ID is ignored and returns nothing.
  WorldViewRecord* record = find(vxbind::Stack<uint64_t>::get(L, 2));
  if (!record) return 0;
  record->basePosition = vxbind::Stack<glm::dvec3>::get(L, 3);
  // Offsets are always replaced. Nil gives the single empty entry.
  record->offsets = parseWorldViewOffsets(LuaRef::fromStack(L, 5));
  if (!lua_isnoneornil(L, 4)) record->baseRotation = glm::quat_cast(vxbind::Stack<glm::dmat3>::get(L, 4));
  // Unlike the base rotation, which stays as it was when omitted, an omitted constant rotation
  // switches the fixed rotation off.
  if (lua_isnoneornil(L, 8)) {
    record->hasConstantRotation = false;
  } else {
    record->constantRotationMatrix = vxbind::Stack<glm::dmat3>::get(L, 8);
    record->hasConstantRotation = true;
  }
  // Without an attach ID the attachment and bone stay as they are. An attach ID without a bone
  // name drops any bone.
  if (!lua_isnoneornil(L, 6)) {
    record->attachObjectUniqueID = vxbind::Stack<uint64_t>::get(L, 6);
    if (lua_isnoneornil(L, 7)) {
      record->boneIndex = -1;
      record->boneLookupPending = false;
      record->attachBoneName.clear();
    } else {
      lookUpBone(*record, vxbind::Stack<std::string>::get(L, 7));
    }
  }
  return 0;
}

void WorldUIViewManager::removeView(uint64_t uniqueID) {
  WorldViewRecord* record = find(uniqueID);
  if (!record) return;
  // Deletion waits for the step. Until then every walk skips the record, and a second removal
  // collapses in the set.
  record->removed = true;
  idsToRemove.insert(uniqueID);
}

void WorldUIViewManager::setGroupHidden(int32_t group, bool value) {
  if (value) hiddenGroups.insert(group);
  else hiddenGroups.erase(group);
}

void WorldUIViewManager::setMouseInteractionsEnabledForView(uint64_t uniqueID, bool enabled) {
  if (WorldViewRecord* record = find(uniqueID)) record->mouseInteractionsEnabled = enabled;
}

void WorldUIViewManager::addDistanceCallback(uint64_t uniqueID, double distance, const LuaRef& function) {
  WorldViewRecord* record = find(uniqueID);
  if (!record) return;
  auto reference = std::make_shared<VXLuaRef>(function);
  // Keyed by squared distance, the form placeAndSort stores. Example: distance 5 gives key 25.
  // Adding the same distance again replaces the function but keeps its state.
  auto [entry, added] = record->distanceCallbacks.try_emplace(distance * distance);
  // A replaced function is released here unless its own call is running (the walk holds it).
  entry->second.function = std::move(reference);
  // A new entry starts on the near side. Its first check at a squared distance above the key fires
  // call(false).
  if (added) entry->second.beyond = false;
}

double WorldUIViewManager::scaleForViewAtPos(uint64_t uniqueID, const glm::dvec3& position) {
  WorldViewRecord* record = find(uniqueID);
  // 1 for an unknown ID or when the view has no scaling distance.
  if (!record || !(record->startScalingDistance > 0.0)) return 1.0;
  // This measures the straight distance from the player's head, where the transform update uses
  // depth along the camera's forward direction. Example: start 100 and distance 250 give 2.5.
  const double d = glm::distance(world->getRealPlayerHeadPos(), position) * kModelUnits;
  return d > record->startScalingDistance ? d / record->startScalingDistance : 1.0;
}

// ---- The fixed step ----

void WorldUIViewManager::runDistanceCallbacks(WorldViewRecord& record) {
  if (record.distanceCallbacks.empty()) return;
  std::vector<double> keys;
  keys.reserve(record.distanceCallbacks.size());
  // The keys are copied because a call may add, replace or erase entries of this map. Each key is
  // looked up again, and one erased meanwhile is skipped.
  for (const auto& [key, entry] : record.distanceCallbacks) keys.push_back(key);
  for (double key : keys) {
    auto found = record.distanceCallbacks.find(key);
    if (found == record.distanceCallbacks.end()) continue;
    WorldViewDistanceCallback& entry = found->second;
    bool closer;
    // Fires only on a crossing: coming inside the key calls true, going past it calls false.
    // Example: key 25, distance squared 30, near side means the entry flips to beyond and calls
    // false. Equality never fires.
    if (entry.beyond && key > record.distanceSquared) {
      entry.beyond = false;
      closer = true;
    } else if (!entry.beyond && key < record.distanceSquared) {
      entry.beyond = true;
      closer = false;
    } else {
      continue;
    }
    std::shared_ptr<VXLuaRef> function = entry.function;  // kept alive through its own call
    try {
      function->call(closer);
    } catch (const LuaException&) {
      // Logged by the call; the other callbacks and views still run.
    }
  }
}

void WorldUIViewManager::fade(WorldViewRecord& record, double dt) {
  // Rising adds rate times dt, capped at 1. Falling stops at 0 and sets fadedOut, which stops the
  // record's update, preparation, drawing and routing, while fade itself keeps running every step.
  auto step = [&](bool rising) {
    if (rising) {
      record.fadeAlpha = std::min(1.0, record.fadeAlpha + kFadeRate * dt);
    } else if (record.fadeAlpha > 0.0) {
      record.fadeAlpha -= kFadeRate * dt;
      if (record.fadeAlpha <= 0.0) {
        record.fadeAlpha = 0.0;
        record.fadedOut = true;
      }
    }
  };
  // The minimum's band is tested only while the view is within its maximum. Example with minimum
  // 10: nearer than 9 fades out, farther than 11 fades in and clears fadedOut.
  if (record.hasMinDistance && record.withinMaxDistance) {
    if (record.distanceSquared < record.minDistanceLowSquared) {
      record.beyondMinDistance = false;
    } else if (record.distanceSquared > record.minDistanceHighSquared) {
      record.beyondMinDistance = true;
      record.fadedOut = false;
    }
    step(record.beyondMinDistance);
  }
  // Likewise, the maximum is tested only while beyond the minimum. When both options hold, both
  // steps run in the same call.
  if (record.hasMaxDistance && record.beyondMinDistance) {
    if (record.distanceSquared < record.maxDistanceLowSquared) {
      record.withinMaxDistance = true;
      record.fadedOut = false;
    } else if (record.distanceSquared > record.maxDistanceHighSquared) {
      record.withinMaxDistance = false;
    }
    step(record.withinMaxDistance);
  }
}

void WorldUIViewManager::update(double dt) {
  // While hidden, no update, fade or deletion happens. Queued removals wait until the manager is
  // shown.
  if (hidden) return;
  // The records present now; views added by callbacks join at the next step.
  const std::vector<WorldViewRecord*> walk = sortedViews;
  for (WorldViewRecord* record : walk) {
    if (record->removed) continue;
    // Faded-out and group-hidden views skip their update and callbacks but still fade, so they can
    // come back.
    if (!record->fadedOut && !groupHidden(*record)) {
      try {
        record->rootView->update(float(dt));
      } catch (const LuaException&) {
        // Logged by the view's callback call.
      }
      runDistanceCallbacks(*record);
    }
    fade(*record, dt);
  }

  std::set<uint64_t> removals;
  // Swapped out, so removals queued during these deletions wait for the next step.
  removals.swap(idsToRemove);
  for (uint64_t id : removals) {
    if (!viewsByID.count(id)) {
      VXLog("WorldUIViewManager::removeView not found with id:%llx", static_cast<unsigned long long>(id));
      continue;
    }
    deleteRecord(id);
  }
}

void WorldUIViewManager::deleteRecord(uint64_t uniqueID) {
  auto found = viewsByID.find(uniqueID);
  // `found` must be valid: callers check the ID first.
  WorldViewRecord* record = found->second.get();
  record->distanceCallbacks.clear();
  // The pointer leaves the list before the record dies, so no walk built from the list afterwards
  // can reach it.
  sortedViews.erase(std::remove(sortedViews.begin(), sortedViews.end(), record), sortedViews.end());
  // The record is taken out of the map before it is destroyed, so find returns null for it while
  // its destructor runs.
  std::unique_ptr<WorldViewRecord> owned = std::move(found->second);
  viewsByID.erase(found);
  owned.reset();
}

// ---- Per frame ----

void WorldUIViewManager::prepareViews(FrameCommandBuffers& frame, const RenderPassInfo& target, int32_t variant,
                                      double dt, double interpolation, double animationTime) {
  if (hidden) return;
  const std::vector<WorldViewRecord*> walk = sortedViews;
  for (WorldViewRecord* record : walk) {
    if (record->fadedOut || record->removed || groupHidden(*record)) continue;
    // `visible` takes the last transform update's facing test. Skipped records keep their old
    // value.
    record->visible = record->inFront;
    record->rootView->prepareFrame(&frame, target, variant, dt, interpolation, animationTime);
  }
}

void WorldUIViewManager::drawViews(FrameCommandBuffers& frame, int32_t buffer) {
  // drawSuppressed stays set until the first transform update, and again whenever that update
  // finds the manager hidden.
  if (hidden || drawSuppressed) return;
  // Reverse of the sorted order: farthest first, so nearer views draw over farther ones.
  for (auto it = sortedViews.rbegin(); it != sortedViews.rend(); ++it) {
    WorldViewRecord& record = **it;
    if (!record.visible || record.fadedOut || record.removed || groupHidden(record)) continue;
    if ((record.hasMinDistance || record.hasMaxDistance) && record.fadeAlpha < kDrawnAlpha) continue;
    record.rootView->draw(&frame, buffer);
  }
}

void WorldUIViewManager::placeAndSort(const glm::dvec3& viewerPosition) {
  // The outward direction at the viewer: with the planet centred at the origin, this is the local
  // vertical.
  const glm::dvec3 up = glm::normalize(viewerPosition);
  const size_t count = sortedViews.size();
  // The sort's keys are copied beside their records as the placement finds them: the comparisons
  // then read one array instead of chasing every record through the map's nodes.
  sortScratch.clear();
  sortScratch.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    WorldViewRecord* record = sortedViews[i];
    if (i + kPrefetchAhead < count) prefetchRecord(sortedViews[i + kPrefetchAhead]);
    if (i + kPrefetchAhead / 2 < count) __builtin_prefetch(sortedViews[i + kPrefetchAhead / 2]->offsets.data());
    glm::dmat3 boneRotation(0.0);
    bool onBone = false;
    // An attached view follows the object's render position and rotation each frame. A missing
    // object leaves the last base in place.
    if (record->attachObjectUniqueID != 0) {
      if (const ObjectRenderRecord* object = attachedRecord(record->attachObjectUniqueID)) {
        const glm::dvec3 objectPosition = object->renderPos;
        record->basePosition = objectPosition;
        record->baseRotation = object->renderRotation;
        if (record->boneLookupPending) {
          const int32_t index = boneIndexFor(record->attachObjectUniqueID, record->attachBoneName);
          if (index != -1) {
            record->boneIndex = index;
            record->boneLookupPending = false;
            record->attachBoneName.clear();
          }
        }
        if (record->boneIndex != -1 && animationManager) {
          const glm::dmat4 bone =
              animationManager->boneTransformForIndex(record->attachObjectUniqueID, *object, record->boneIndex);
          // The bone's translation is added to the object's position, and its rotation turns bone
          // offsets.
          record->basePosition = objectPosition + glm::dvec3(bone[3]);
          boneRotation = glm::dmat3(bone);
          onBone = true;
        }
      }
    }

    bool first = true;
    for (const WorldViewOffset& offset : record->offsets) {
      glm::dvec3 base = record->basePosition;
      if (onBone && offset.hasBoneOffset) base += boneRotation * offset.boneOffset;
      glm::dvec3 candidate = base;
      // A world offset uses a frame at the base: right is horizontal and across the line to the
      // viewer, up is the vertical, toward points horizontally at the viewer. It wins over a local
      // offset when both are given.
      if (offset.hasWorldOffset) {
        const glm::dvec3 n = glm::normalize(viewerPosition - base);
        const glm::dvec3 right = glm::normalize(glm::cross(up, n));
        const glm::dvec3 toward = glm::normalize(glm::cross(right, up));
        candidate = base + offset.worldOffset.x * right + offset.worldOffset.y * up + offset.worldOffset.z * toward;
      } else if (offset.hasLocalOffset) {
        candidate = base + record->baseRotation * offset.localOffset;
      }
      const glm::dvec3 d = candidate - viewerPosition;
      const double distanceSquared = glm::dot(d, d);
      // The nearest candidate wins, and the first always sets the values. Example: squared
      // distances 9 then 4 keep the second.
      if (first || distanceSquared < record->distanceSquared) {
        record->pos = candidate;
        record->distanceSquared = distanceSquared;
        first = false;
      }
    }
    sortScratch.emplace_back(record->distanceSquared, record);
  }
  // Views seldom change places from one frame to the next. Keys already in strictly ascending
  // order have no other sorted order, so the sort would leave the list as it is; ties and any
  // disorder take the sort.
  const auto nearer = [](const auto& a, const auto& b) { return a.first < b.first; };
  bool ascending = true;
  for (size_t i = 1; i < sortScratch.size() && ascending; ++i) ascending = nearer(sortScratch[i - 1], sortScratch[i]);
  if (ascending) return;
  // std::sort is unstable, so tied views may trade places between frames.
  std::sort(sortScratch.begin(), sortScratch.end(), nearer);
  for (size_t i = 0; i < sortScratch.size(); ++i) sortedViews[i] = sortScratch[i].second;
}

void WorldUIViewManager::updateViewTransforms(const glm::dvec3& cameraPosition, const glm::dvec3& viewerPosition,
                                              const glm::dvec3& cameraForward, const glm::dvec3& viewerForward,
                                              const glm::dvec3& cameraUp, const glm::dvec3& renderOrigin) {
  if (hidden) {
    // Makes drawViews skip the frame the transforms were not updated for.
    drawSuppressed = true;
    return;
  }
  drawSuppressed = false;
  placeAndSort(viewerPosition);

  const glm::dvec3 eye = (cameraPosition - renderOrigin) * kModelUnits;
  const glm::dmat4 view = glm::lookAt(eye, eye + cameraForward, cameraUp);
  const glm::dmat3 viewRotation(view);
  const glm::dvec3 viewTranslation(view[3]);
  const glm::dmat3 facing = cameraFacingRotation(cameraForward, cameraUp);
  const glm::dvec3 cameraRenderPosition = (cameraPosition - renderOrigin) * kRenderScale;
  const size_t count = sortedViews.size();
  for (size_t i = 0; i < count; ++i) {
    WorldViewRecord* record = sortedViews[i];
    if (i + kPrefetchAhead < count) prefetchRecord(sortedViews[i + kPrefetchAhead]);
    if (i + kPrefetchAhead / 2 < count) prefetchRootView(sortedViews[i + kPrefetchAhead / 2]->rootView.get());
    // Hidden records keep their old inFront.
    if (record->fadedOut || record->rootView->hidden || groupHidden(*record)) continue;
    record->inFront = record->renderWhenCenterBehindCamera ||
                      glm::dot(glm::normalize(record->pos - viewerPosition), viewerForward) > kFacingLimit;
    // A view that was not visible at the last preparation gets no new transform or scale.
    if (!record->visible) continue;

    double scale = 1.0;
    if (record->startScalingDistance > 0.0) {
      const double depth = glm::dot(record->pos - viewerPosition, cameraForward) * kModelUnits;
      // Example: start 100 and depth 300 give scale 3. At or below the start it stays 1.
      if (depth > record->startScalingDistance) scale = depth / record->startScalingDistance;
    }
    record->renderedScale = scale;
    const glm::dmat3 rotation = record->hasConstantRotation ? record->constantRotationMatrix : facing;
    // V · T · S(s) · R as one affine product: V's rotation turns s · R, and V moves the place.
    glm::dmat4 transform(viewRotation * (rotation * scale));
    transform[3] = glm::dvec4(viewRotation * ((record->pos - renderOrigin) * kModelUnits) + viewTranslation, 1.0);
    record->rootView->applyWindowTransform(transform);
    // The fade reaches the tree's drawing; views without distance options stay at alpha 1.
    record->rootView->updateTransforms(float(record->fadeAlpha), cameraRenderPosition, glm::dvec3(0.0));
  }
}

// ---- Pointer and keys ----

bool WorldUIViewManager::updatePointerRay() {
  // Returns false without touching any view when the pointer is inactive.
  if (!world->pointerActive) return false;
  const glm::dvec3 origin = world->getPointerRayStartUISpace();
  const glm::dvec3 direction = world->getPointerRayDirectionUISpace();
  bool hovered = false;
  const std::vector<WorldViewRecord*> walk = sortedViews;
  for (WorldViewRecord* record : walk) {
    if (!record->visible || !record->mouseInteractionsEnabled || record->fadedOut || record->removed ||
        groupHidden(*record)) {
      continue;
    }
    // `hovered` tells each farther view whether a nearer one already holds the pointer.
    if (record->rootView->pointerMoved(origin, direction, hovered, false)) hovered = true;
  }
  return hovered;
}

bool WorldUIViewManager::routeMouseDown(const glm::dvec3& origin, const glm::dvec3& direction, int32_t button) {
  if (hidden) return false;
  const std::vector<WorldViewRecord*> walk = sortedViews;
  for (WorldViewRecord* record : walk) {
    if (record->fadedOut || groupHidden(*record)) continue;
    // Nearest first, and the first view that takes the press ends the walk. Views out of sight
    // before that point get a press far outside them instead.
    if (record->visible) {
      if (record->rootView->mouseDown(origin, direction, false, button)) return true;
    } else {
      record->rootView->mouseDownAtWindowPoint(kFarAwayPoint, button, false);
    }
  }
  return false;
}

void WorldUIViewManager::routeMouseUp(const glm::dvec3& origin, const glm::dvec3& direction, int32_t button) {
  if (hidden) return;
  const std::vector<WorldViewRecord*> walk = sortedViews;
  for (WorldViewRecord* record : walk) {
    if (record->fadedOut || groupHidden(*record)) continue;
    // Every shown record gets the release. None can stop the walk.
    if (record->visible) record->rootView->mouseUp(origin, direction, button);
    else record->rootView->mouseUpAtWindowPoint(kFarAwayPoint, button);
  }
}

bool WorldUIViewManager::mouseDown(const glm::dvec2&, int32_t button) {
  // The screen position is ignored: the world's pointer ray is used.
  return routeMouseDown(world->getPointerRayStartUISpace(), world->getPointerRayDirectionUISpace(), button);
}

void WorldUIViewManager::mouseUp(const glm::dvec2&, int32_t button) {
  routeMouseUp(world->getPointerRayStartUISpace(), world->getPointerRayDirectionUISpace(), button);
}

namespace {
// The VR controller's ray in UI space: from its position along its negated third column.
void controllerRay(const VRState* vr, glm::dvec3& origin, glm::dvec3& direction) {
  // Without VR state the pose is the identity: origin at zero, pointing along negative z.
  const glm::mat4 pose = vr ? vr->pointerHandPose : glm::mat4(1.0f);
  origin = glm::dvec3(pose[3]);
  direction = -glm::dvec3(pose[2]);
}
}  // namespace

bool WorldUIViewManager::vrMouseDown(int32_t button) {
  glm::dvec3 origin, direction;
  controllerRay(world->vrState, origin, direction);
  return routeMouseDown(origin, direction, button);
}

void WorldUIViewManager::vrMouseUp(int32_t button) {
  glm::dvec3 origin, direction;
  controllerRay(world->vrState, origin, direction);
  routeMouseUp(origin, direction, button);
}

bool WorldUIViewManager::keyChanged(bool isDown, int32_t keyCode, int32_t modifiers, bool isRepeat) {
  if (hidden) return false;
  const std::vector<WorldViewRecord*> walk = sortedViews;
  for (WorldViewRecord* record : walk) {
    if (record->fadedOut || groupHidden(*record)) continue;
    // Nearest first, the first view that takes the key ends the walk. Visibility is not checked
    // here.
    if (record->rootView->keyChanged(isDown, keyCode, modifiers, isRepeat)) return true;
  }
  return false;
}
