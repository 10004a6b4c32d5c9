// The manager's tick: queued removals and re-adds, the manager module's "update", the script
// timers keyed by truncated world time, and the proximity records of object sets.
//
// Callbacks run in the middle of the timer and proximity walks. Timer requests they make are
// queued (pendingTimers, objectsWithTimersToClear, timerIDsToRemove), so `timers` stays as it is
// while it is walked; objects and sets may change under a proximity walk, which therefore walks
// copies and looks every object up again after each call.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include <glm/geometric.hpp>

#include "objects/GOM.h"
#include "objects/GameObject.h"
#include "scripting/VXLuaModule.h"

namespace {

// A world time's timer key: truncated towards zero; negative and NaN times give 0.
uint64_t timerKey(double worldTime) {
  if (!(worldTime > 0.0)) return 0;
  if (worldTime >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(worldTime);
}

}  // namespace

void GOM::update(double dt, double worldTime, double speed) {
  std::set<uint64_t> removals;
  removals.swap(removalQueue);
  for (uint64_t objectID : removals) removeObject(objectID);

  if (managerModule) managerModule->callFunction("update", dt, worldTime, speed);

  std::set<uint64_t> readds;
  readds.swap(readdQueue);
  for (uint64_t objectID : readds) {
    if (GameObject* object = getObject(objectID)) readdObjectToWorld(object);
  }

  if (speed > 0.0001) runTimers(worldTime);
  runProximity();
}

// --- Timers --------------------------------------------------------------------------------------

int32_t GOM::addObjectCallbackTimerForWorldTime(uint64_t objectID, double worldTime,
                                                const LuaRef& function) {
  ++nextTimerID;
  pendingTimers.push_back(
      GOMTimer{objectID, worldTime, nextTimerID, std::make_unique<VXLuaRef>(function)});
  ++pendingTimerCounts[objectID];
  objectsWithTimersToClear.erase(objectID);
  return nextTimerID;
}

void GOM::removeObjectCallbackTimers(uint64_t objectID) {
  objectsWithTimersToClear.insert(objectID);
  auto count = pendingTimerCounts.find(objectID);
  if (count == pendingTimerCounts.end()) return;
  for (GOMTimer& pending : pendingTimers) {
    if (pending.objectID == objectID) pending.function.reset();
  }
  pendingTimerCounts.erase(count);
}

void GOM::removeObjectCallbackTimerWithID(uint64_t objectID, int32_t timerID) {
  auto count = pendingTimerCounts.find(objectID);
  if (count != pendingTimerCounts.end()) {
    for (GOMTimer& pending : pendingTimers) {
      if (pending.objectID != objectID || pending.timerID != timerID || !pending.function) continue;
      pending.function.reset();
      if (--count->second == 0) pendingTimerCounts.erase(count);
      return;
    }
  }
  timerIDsToRemove[objectID].push_back(timerID);
}

void GOM::runTimers(double worldTime) {
  moveInPendingTimers();
  dropClearedTimers();
  dropRemovedTimerIDs();
  objectsWithTimersToClear.clear();
  fireDueTimers(worldTime);
}

void GOM::moveInPendingTimers() {
  std::vector<uint64_t> touchedKeys;
  std::vector<GOMTimer>* list = nullptr;
  uint64_t listKey = 0;
  for (GOMTimer& pending : pendingTimers) {
    // Dropped, or its object's timers are being cleared.
    if (!pending.function || objectsWithTimersToClear.count(pending.objectID)) continue;
    const uint64_t key = timerKey(pending.worldTime);
    if (!list || key != listKey) {
      list = &timers[key];
      listKey = key;
      touchedKeys.push_back(key);
    }
    const uint64_t objectID = pending.objectID;
    list->push_back(std::move(pending));

    std::vector<uint64_t>& keys = timerKeysByObject[objectID];
    if (!keys.empty() && keys.back() == key) continue;
    // Keys whose timers all fired go now, so that an object whose timers keep firing does not
    // gather every key it ever used.
    keys.erase(std::remove_if(keys.begin(), keys.end(),
                              [&](uint64_t old) { return old != key && !timers.count(old); }),
               keys.end());
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
  pendingTimers.clear();
  pendingTimerCounts.clear();

  // Object id order under each key; an object's own timers keep the order they were added in.
  std::sort(touchedKeys.begin(), touchedKeys.end());
  touchedKeys.erase(std::unique(touchedKeys.begin(), touchedKeys.end()), touchedKeys.end());
  auto byObject = [](const GOMTimer& a, const GOMTimer& b) { return a.objectID < b.objectID; };
  for (uint64_t key : touchedKeys) {
    std::vector<GOMTimer>& entries = timers[key];
    if (!std::is_sorted(entries.begin(), entries.end(), byObject)) {
      std::stable_sort(entries.begin(), entries.end(), byObject);
    }
  }
}

void GOM::dropClearedTimers() {
  // Gathered by key: one pass over each key's list however many of its objects are cleared.
  std::map<uint64_t, std::vector<uint64_t>> clearedByKey;
  for (uint64_t objectID : objectsWithTimersToClear) {
    auto keys = timerKeysByObject.find(objectID);
    if (keys == timerKeysByObject.end()) continue;
    for (uint64_t key : keys->second) clearedByKey[key].push_back(objectID);
    timerKeysByObject.erase(keys);
  }
  for (auto& [key, objectIDs] : clearedByKey) {
    auto list = timers.find(key);
    if (list == timers.end()) continue;
    std::sort(objectIDs.begin(), objectIDs.end());
    std::vector<GOMTimer>& entries = list->second;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const GOMTimer& entry) {
                                   return std::binary_search(objectIDs.begin(), objectIDs.end(),
                                                             entry.objectID);
                                 }),
                  entries.end());
    if (entries.empty()) timers.erase(list);
  }
}

void GOM::dropRemovedTimerIDs() {
  for (auto& [objectID, timerIDs] : timerIDsToRemove) {
    auto keys = timerKeysByObject.find(objectID);
    if (keys == timerKeysByObject.end()) continue;
    std::vector<uint64_t>& keyList = keys->second;
    for (auto key = keyList.begin(); key != keyList.end();) {
      auto list = timers.find(*key);
      if (list == timers.end()) {
        ++key;
        continue;
      }
      std::vector<GOMTimer>& entries = list->second;
      const uint64_t id = objectID;
      entries.erase(std::remove_if(entries.begin(), entries.end(),
                                   [&](const GOMTimer& entry) {
                                     return entry.objectID == id &&
                                            std::find(timerIDs.begin(), timerIDs.end(),
                                                      entry.timerID) != timerIDs.end();
                                   }),
                    entries.end());
      const bool objectStillThere = std::any_of(
          entries.begin(), entries.end(), [&](const GOMTimer& entry) { return entry.objectID == id; });
      if (entries.empty()) timers.erase(list);
      key = objectStillThere ? std::next(key) : keyList.erase(key);
    }
    if (keyList.empty()) timerKeysByObject.erase(keys);
  }
  timerIDsToRemove.clear();
}

void GOM::fireDueTimers(double worldTime) {
  // A key is finished once every timer under it was due. Callbacks only queue timer requests, so
  // the lists stay as they are while they are walked.
  const uint64_t now = timerKey(worldTime);
  std::vector<uint64_t> finishedKeys;
  for (auto key = timers.begin(); key != timers.end() && key->first <= now; ++key) {
    bool finished = true;
    for (GOMTimer& entry : key->second) {
      if (!(worldTime >= entry.worldTime)) {
        finished = false;
        continue;
      }
      if (!entry.function) continue;
      // Released whatever the call does, also when it raises an error.
      const std::unique_ptr<VXLuaRef> function = std::move(entry.function);
      if (!objectsWithTimersToClear.count(entry.objectID) && getObject(entry.objectID)) {
        callObjectCallbackTimer(entry.objectID, *function);
      }
    }
    if (finished) finishedKeys.push_back(key->first);
  }
  for (uint64_t key : finishedKeys) timers.erase(key);
}

// --- Proximity -----------------------------------------------------------------------------------

void GOM::addProximityCallbackForGameObjectsInSet(int32_t setIndexA, int32_t setIndexB,
                                                  double radius, const LuaRef& function) {
  auto record = std::make_unique<GOMProximityRecord>();
  record->setIndexA = setIndexA;
  record->setIndexB = setIndexB;
  record->radiusSquared = radius * radius;
  record->function = std::make_unique<VXLuaRef>(function);
  proximityCallbacksBySet[setIndexA].push_back(record.get());
  if (setIndexB != setIndexA) proximityCallbacksBySet[setIndexB].push_back(record.get());
  proximityRecords.push_back(std::move(record));
  for (int32_t setIndex : {setIndexA, setIndexB}) {
    auto set = sets.find(setIndex);
    if (set == sets.end()) continue;
    for (uint64_t objectID : set->second.objectIDs) {
      if (GameObject* object = getObject(objectID)) object->inProximitySet = true;
    }
  }
}

void GOM::runProximity() {
  // Objects moved by the callbacks are checked in the next update.
  std::set<uint64_t> moved;
  moved.swap(movedObjects);
  for (auto objectID = moved.begin(); objectID != moved.end(); ++objectID) {
    try {
      checkProximityOfObject(*objectID);
    } catch (...) {
      movedObjects.insert(std::next(objectID), moved.end());
      throw;
    }
  }
}

namespace {

// Walks the partners of `object` under the proximity records listed for `setIndex`: for every
// record, every other existing member of the record's other set (a copy of the set, taken per
// record; members that left it or went meanwhile are skipped) is handed to visit(record, playsB,
// other), where `playsB` says whether the object plays the set-B part. The walk ends when the
// object itself has gone or visit answers false.
template <typename Visit>
void forEachProximityPartner(GOM& manager, GameObject* object, int32_t setIndex, Visit visit) {
  auto listed = manager.proximityCallbacksBySet.find(setIndex);
  if (listed == manager.proximityCallbacksBySet.end()) return;
  const uint64_t objectID = object->uniqueID;
  const std::vector<GOMProximityRecord*> records = listed->second;
  for (GOMProximityRecord* record : records) {
    // The object plays the set-B part when the record's second set is this one.
    const bool playsB = record->setIndexB == setIndex;
    const int32_t otherIndex = playsB ? record->setIndexA : record->setIndexB;
    auto other = manager.sets.find(otherIndex);
    if (other == manager.sets.end()) continue;
    const std::vector<uint64_t> others(other->second.objectIDs.begin(), other->second.objectIDs.end());
    for (uint64_t otherID : others) {
      if (otherID == objectID) continue;
      if (manager.getObject(objectID) != object) return;
      GameObject* otherObject = manager.getObject(otherID);
      auto otherSet = manager.sets.find(otherIndex);
      if (!otherObject || otherSet == manager.sets.end() || !otherSet->second.objectIDs.count(otherID)) {
        continue;
      }
      if (!visit(*record, playsB, otherObject)) return;
    }
  }
}

}  // namespace

void GOM::checkProximityOfObject(uint64_t objectID) {
  GameObject* object = getObject(objectID);
  if (!object) return;
  const std::vector<int32_t> setIndices(object->setIndices.begin(), object->setIndices.end());
  for (int32_t setIndex : setIndices) {
    forEachProximityPartner(*this, object, setIndex,
                            [&](GOMProximityRecord& record, bool playsB, GameObject* other) {
                              // A callback may have taken the object out of this set.
                              if (!object->setIndices.count(setIndex)) return false;
                              const glm::dvec3 offset = other->pos - object->pos;
                              const double distance2 = glm::dot(offset, offset);
                              const uint8_t state = distance2 < record.radiusSquared
                                                        ? kProximityInside
                                                        : kProximityOutside;
                              GameObject* objectA = playsB ? other : object;
                              GameObject* objectB = playsB ? object : other;
                              uint8_t& stored = record.pairStates[objectA->uniqueID][objectB->uniqueID];
                              if (stored == state) return true;
                              stored = state;
                              callProximityCallback(*record.function, objectA, objectB, distance2,
                                                    state == kProximityInside);
                              return true;
                            });
    if (getObject(objectID) != object) return;
  }
}

void GOM::reportLeavingForSet(GameObject* object, int32_t setIndex) {
  forEachProximityPartner(*this, object, setIndex,
                          [&](GOMProximityRecord& record, bool playsB, GameObject* other) {
                            GameObject* objectA = playsB ? other : object;
                            GameObject* objectB = playsB ? object : other;
                            auto byA = record.pairStates.find(objectA->uniqueID);
                            if (byA == record.pairStates.end()) return true;
                            auto pair = byA->second.find(objectB->uniqueID);
                            if (pair == byA->second.end()) return true;
                            // Forgotten before the call, which may evaluate pairs again.
                            const uint8_t state = pair->second;
                            byA->second.erase(pair);
                            if (byA->second.empty()) record.pairStates.erase(byA);
                            if (state == kProximityInside) {
                              callProximityCallback(*record.function, objectA, objectB,
                                                    static_cast<double>(FLT_MAX), false);
                            }
                            return true;
                          });
}
