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
  GOMPendingTimer pending;
  pending.objectID = objectID;
  pending.timer.worldTime = worldTime;
  pending.timer.timerID = nextTimerID;
  pending.timer.function = std::make_unique<VXLuaRef>(function);
  pendingTimers[objectID].push_back(std::move(pending));
  objectsWithTimersToClear.erase(objectID);
  return nextTimerID;
}

void GOM::removeObjectCallbackTimers(uint64_t objectID) {
  objectsWithTimersToClear.insert(objectID);
  pendingTimers.erase(objectID);
}

void GOM::removeObjectCallbackTimerWithID(uint64_t objectID, int32_t timerID) {
  auto pending = pendingTimers.find(objectID);
  if (pending != pendingTimers.end()) {
    std::vector<GOMPendingTimer>& entries = pending->second;
    for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
      if (entry->timer.timerID == timerID) {
        entries.erase(entry);
        return;
      }
    }
  }
  timerIDsToRemove[objectID].push_back(timerID);
}

void GOM::runTimers(double worldTime) {
  // Pending timers move in, unless their object's timers are being cleared.
  for (auto& [objectID, entries] : pendingTimers) {
    for (GOMPendingTimer& pending : entries) {
      if (objectsWithTimersToClear.count(pending.objectID)) continue;
      const uint64_t key = timerKey(pending.timer.worldTime);
      timers[key][pending.objectID].push_back(std::move(pending.timer));
      timerKeysByObject[pending.objectID].insert(key);
    }
  }
  pendingTimers.clear();

  // Cleared objects.
  for (uint64_t objectID : objectsWithTimersToClear) {
    auto keys = timerKeysByObject.find(objectID);
    if (keys == timerKeysByObject.end()) continue;
    for (uint64_t key : keys->second) {
      auto byObject = timers.find(key);
      if (byObject == timers.end()) continue;
      byObject->second.erase(objectID);
      if (byObject->second.empty()) timers.erase(byObject);
    }
    timerKeysByObject.erase(keys);
  }

  // Removed timer ids.
  for (auto& [objectID, timerIDs] : timerIDsToRemove) {
    auto keys = timerKeysByObject.find(objectID);
    if (keys == timerKeysByObject.end()) continue;
    // True when the object has no timers left under the key.
    auto dropFromKey = [&](uint64_t key) {
      auto byObject = timers.find(key);
      if (byObject == timers.end()) return false;
      auto list = byObject->second.find(objectID);
      if (list == byObject->second.end()) return false;
      std::vector<GOMTimer>& entries = list->second;
      for (size_t i = entries.size(); i-- > 0;) {
        if (std::find(timerIDs.begin(), timerIDs.end(), entries[i].timerID) != timerIDs.end()) {
          entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      if (!entries.empty()) return false;
      byObject->second.erase(list);
      if (byObject->second.empty()) timers.erase(byObject);
      return true;
    };
    for (auto key = keys->second.begin(); key != keys->second.end();) {
      key = dropFromKey(*key) ? keys->second.erase(key) : std::next(key);
    }
    if (keys->second.empty()) timerKeysByObject.erase(keys);
  }
  timerIDsToRemove.clear();

  objectsWithTimersToClear.clear();

  // Firing. A key is finished once every timer under it was due.
  const uint64_t now = timerKey(worldTime);
  std::vector<uint64_t> finishedKeys;
  for (auto key = timers.begin(); key != timers.end() && key->first <= now; ++key) {
    bool finished = true;
    for (auto& [objectID, entries] : key->second) {
      for (GOMTimer& entry : entries) {
        if (!(worldTime >= entry.worldTime)) {
          finished = false;
          continue;
        }
        if (!entry.function) continue;
        // Released whatever the call does, also when it raises an error.
        const std::unique_ptr<VXLuaRef> function = std::move(entry.function);
        if (!objectsWithTimersToClear.count(objectID) && getObject(objectID)) {
          callObjectCallbackTimer(objectID, *function);
        }
      }
    }
    if (finished) finishedKeys.push_back(key->first);
  }
  for (uint64_t key : finishedKeys) {
    auto byObject = timers.find(key);
    // The objects' key sets forget the key too, so that objects whose timers keep firing do not
    // gather every key they ever used.
    for (const auto& [objectID, entries] : byObject->second) {
      auto keys = timerKeysByObject.find(objectID);
      if (keys == timerKeysByObject.end()) continue;
      keys->second.erase(key);
      if (keys->second.empty()) timerKeysByObject.erase(keys);
    }
    timers.erase(byObject);
  }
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

void GOM::checkProximityOfObject(uint64_t objectID) {
  GameObject* object = getObject(objectID);
  if (!object) return;
  const std::vector<int32_t> setIndices(object->setIndices.begin(), object->setIndices.end());
  for (int32_t setIndex : setIndices) {
    auto listed = proximityCallbacksBySet.find(setIndex);
    if (listed == proximityCallbacksBySet.end()) continue;
    const std::vector<GOMProximityRecord*> records = listed->second;
    for (GOMProximityRecord* record : records) {
      // The object plays the set-B part when the record's second set is this one.
      const bool playsB = record->setIndexB == setIndex;
      const int32_t otherIndex = playsB ? record->setIndexA : record->setIndexB;
      auto other = sets.find(otherIndex);
      if (other == sets.end()) continue;
      const std::vector<uint64_t> others(other->second.objectIDs.begin(),
                                         other->second.objectIDs.end());
      for (uint64_t otherID : others) {
        if (otherID == objectID) continue;
        // A callback may have removed either object or changed either set.
        if (getObject(objectID) != object || !object->setIndices.count(setIndex)) return;
        GameObject* otherObject = getObject(otherID);
        auto otherSet = sets.find(otherIndex);
        if (!otherObject || otherSet == sets.end() || !otherSet->second.objectIDs.count(otherID)) {
          continue;
        }
        const glm::dvec3 offset = otherObject->pos - object->pos;
        const double distance2 = glm::dot(offset, offset);
        const uint8_t state = distance2 < record->radiusSquared ? kProximityInside : kProximityOutside;
        const uint64_t idA = playsB ? otherID : objectID;
        const uint64_t idB = playsB ? objectID : otherID;
        uint8_t& stored = record->pairStates[idA][idB];
        if (stored == state) continue;
        stored = state;
        callProximityCallback(*record->function, playsB ? otherObject : object,
                              playsB ? object : otherObject, distance2, state == kProximityInside);
      }
    }
  }
}

void GOM::reportLeavingForSet(GameObject* object, int32_t setIndex) {
  auto listed = proximityCallbacksBySet.find(setIndex);
  if (listed == proximityCallbacksBySet.end()) return;
  const uint64_t objectID = object->uniqueID;
  const std::vector<GOMProximityRecord*> records = listed->second;
  for (GOMProximityRecord* record : records) {
    const bool playsB = record->setIndexB == setIndex;
    const int32_t otherIndex = playsB ? record->setIndexA : record->setIndexB;
    auto other = sets.find(otherIndex);
    if (other == sets.end()) continue;
    const std::vector<uint64_t> others(other->second.objectIDs.begin(),
                                       other->second.objectIDs.end());
    for (uint64_t otherID : others) {
      if (otherID == objectID) continue;
      if (getObject(objectID) != object) return;
      GameObject* otherObject = getObject(otherID);
      if (!otherObject) continue;
      const uint64_t idA = playsB ? otherID : objectID;
      const uint64_t idB = playsB ? objectID : otherID;
      auto byA = record->pairStates.find(idA);
      if (byA == record->pairStates.end()) continue;
      auto pair = byA->second.find(idB);
      if (pair == byA->second.end()) continue;
      const uint8_t state = pair->second;
      byA->second.erase(pair);
      if (byA->second.empty()) record->pairStates.erase(byA);
      if (state == kProximityInside) {
        callProximityCallback(*record->function, playsB ? otherObject : object,
                              playsB ? object : otherObject, static_cast<double>(FLT_MAX), false);
      }
    }
  }
}
