// The server object manager's per-tick work: the flush of queued changes to the clients (messages
// 10, 9 and 4), the stores and removals, the infrequent callbacks of object sets and the lazy
// saves, and the answer to a client's request for the stored objects of a face.
#include <algorithm>
#include <exception>

#include <glm/geometric.hpp>

#include "foundation/Database.h"
#include "foundation/Log.h"
#include "scripting/LuaSerialization.h"
#include "server/Server.h"
#include "server/ServerClient.h"
#include "server/ServerGOM.h"
#include "server/ServerGameObject.h"
#include "server/ServerTerrain.h"

namespace {

bool isNear(const ServerGameObject& object, const ServerClient& client) {
  const glm::dvec3 offset = object.pos - client.position;
  return glm::dot(offset, offset) < ServerGOM::kNearDistanceSquared;
}

}  // namespace

void ServerGOM::flushChanges() {
  // A flush that fails part-way (anything but a script error, which costs only its object) still
  // spends this tick's queues, so that no later flush meets the same failure again.
  struct SpentOnFailure {
    ServerGOM& manager;
    bool done = false;
    ~SpentOnFailure() {
      if (done) return;
      manager.createdObjectIDs.clear();
      manager.finishFlush();
    }
  } spent{*this};

  ServerTerrain* ground = serverTerrain();
  static const std::map<uint64_t, ServerClient*> kNoClients;
  const std::map<uint64_t, ServerClient*>& clients = server ? server->clients : kNoClients;
  // Each client gets the objects that qualify for it; clients for which the same objects qualify
  // get the same bytes, encoded once.
  std::vector<std::pair<std::vector<uint64_t>, std::string>> bodies;
  auto bodyFor = [&bodies](const std::vector<uint64_t>& ids, const auto& encode) -> const std::string& {
    for (const auto& [listed, body] : bodies) {
      if (listed == ids) return body;
    }
    bodies.emplace_back(ids, encode());
    return bodies.back().second;
  };

  // 1. Created objects, to the near clients that hold the owner face's group.
  if (!createdObjectIDs.empty()) {
    std::map<uint64_t, GameObjectCreationDataWithOwnerTriID> records;
    for (const auto& [clientID, client] : clients) {
      auto terrainRecord = ground->clientRecordsByID.find(clientID);
      if (terrainRecord == ground->clientRecordsByID.end()) continue;
      const std::set<uint64_t>& heldGroups = terrainRecord->second->heldFaceGroups;
      std::vector<uint64_t> ids;
      for (uint64_t objectID : createdObjectIDs) {
        if (objectIDsToRemove.count(objectID)) continue;
        ServerGameObject* object = getServerObject(objectID);
        if (!object || !object->ownerFace) continue;
        if (!heldGroups.count(faceGroupKey(object->ownerFace->uniqueID)) || !isNear(*object, *client)) continue;
        if (!records.count(objectID)) {
          GameObjectCreationDataWithOwnerTriID data;
          data.ownerTriID = object->ownerFace->uniqueID;
          data.state = sharedStateRecord(object);
          records.emplace(objectID, std::move(data));
        }
        ids.push_back(objectID);
      }
      if (ids.empty()) continue;
      client->send(SERVER_DATA_TYPE_OBJECTS_CREATED, bodyFor(ids, [&] {
                     ObjectsCreatedData created;
                     for (uint64_t objectID : ids) created.emplace_hint(created.end(), objectID, records.at(objectID));
                     return encodeObjectsCreated(created);
                   }));
    }
    createdObjectIDs.clear();
    bodies.clear();
  }

  // 2. Updates, to the near clients and the object's always-send clients. An object's entry (and
  // its delta: the function runs at most once per object) is made the first time a client
  // qualifies, and serves every client.
  if (!updatedObjectIDs.empty()) {
    std::map<uint64_t, ObjectUpdateData> entries;
    std::set<uint64_t> dropped;  // removed or unloaded by the delta function's script
    for (const auto& [clientID, client] : clients) {
      std::vector<uint64_t> ids;
      for (uint64_t objectID : updatedObjectIDs) {
        if (objectIDsToRemove.count(objectID) || dropped.count(objectID)) continue;
        ServerGameObject* object = getServerObject(objectID);
        if (!object) continue;
        if (!object->alwaysSendClientIDs.count(clientID) && !isNear(*object, *client)) continue;
        if (!entries.count(objectID)) {
          std::string delta;
          if (deltaCompressSharedStateFunction) {
            try {
              const LuaRef result = deltaCompressSharedStateFunction->callWithObjectID(objectID);
              if (!result.isNil()) delta = serializeLuaValue(result);
            } catch (const LuaException&) {
              // One object's failure costs its delta, never the other objects' updates; the script
              // error itself was logged by the call.
              VXLog("ERROR:The shared state delta function failed for object %llx: its update goes without a delta",
                    static_cast<unsigned long long>(objectID));
            } catch (const std::exception& error) {
              VXLog("ERROR:The shared state delta of object %llx could not be made (%s): its update goes without a delta",
                    static_cast<unsigned long long>(objectID), error.what());
            }
          }
          object = getServerObject(objectID);
          if (!object || objectIDsToRemove.count(objectID)) {
            dropped.insert(objectID);
            continue;
          }
          ObjectUpdateData& entry = entries[objectID];
          entry.objectTypeIndex = object->objectTypeIndex;
          entry.pos = object->pos;
          entry.velocity = object->velocity;
          entry.rotation = object->rotation;
          entry.scale = object->scale;
          entry.renderType = static_cast<uint32_t>(object->renderType);
          entry.physicsType = static_cast<uint32_t>(object->physicsType);
          entry.dynamicPhysics = object->dynamicPhysics;
          entry.stored = object->stored;
          entry.snap = snapObjectIDs.count(objectID) != 0;
          auto notifications = notificationsByObjectID.find(objectID);
          if (notifications != notificationsByObjectID.end()) entry.notifications = notifications->second;
          entry.sharedStateDelta = std::move(delta);
        }
        ids.push_back(objectID);
      }
      if (ids.empty()) continue;
      client->send(SERVER_DATA_TYPE_OBJECT_UPDATES, bodyFor(ids, [&] {
                     if (ids.size() == entries.size()) return encodeObjectUpdates(entries);
                     ObjectUpdatesData updates;
                     for (uint64_t objectID : ids) updates.emplace_hint(updates.end(), objectID, entries.at(objectID));
                     return encodeObjectUpdates(updates);
                   }));
    }
    updatedObjectIDs.clear();
  }

  // 3. Stores.
  const std::set<uint64_t> toStore = std::move(objectIDsToStore);
  objectIDsToStore.clear();
  for (uint64_t objectID : toStore) {
    if (ServerGameObject* object = getServerObject(objectID)) storeObject(object);
  }

  // 4. Removals, in ascending id order, each announced to every client with its notifications.
  // The object goes even when a script told of it fails (logged by the call).
  const std::set<uint64_t> toRemove = objectIDsToRemove;
  for (uint64_t objectID : toRemove) {
    if (!getObject(objectID)) continue;
    std::vector<ObjectNotification> notifications;
    auto queued = notificationsByObjectID.find(objectID);
    if (queued != notificationsByObjectID.end()) notifications = queued->second;
    try {
      removeObject(objectID);
    } catch (const LuaException&) {
    }
    const std::string body = encodeObjectRemoved(objectID, notifications);
    for (const auto& [clientID, client] : clients) client->send(SERVER_DATA_TYPE_OBJECT_REMOVED, body);
  }
  finishFlush();
  spent.done = true;
}

void ServerGOM::finishFlush() {
  // 5. and 6.
  objectIDsToRemove.clear();
  notificationsByObjectID.clear();
  snapObjectIDs = nextTickSnapObjectIDs;
  nextTickSnapObjectIDs.clear();
  updatedObjectIDs = snapObjectIDs;
}

void ServerGOM::removeObject(uint64_t objectID) {
  // A removal the scripts asked for leaves its mark on the faces however the object goes (at the
  // flush, or earlier with its face): a stored object leaves its face's list, a transient one is
  // not spawned again.
  ServerGameObject* object = getServerObject(objectID);
  auto owner = removedObjectOwners_.find(objectID);
  if (object && owner != removedObjectOwners_.end()) {
    const FaceID ownerID = owner->second;
    removedObjectOwners_.erase(owner);
    ServerTerrain* ground = serverTerrain();
    if (object->anchorType != 0) ground->removeAnchor(objectID);
    if (ownerID != 0) {
      if (object->stored) {
        ground->getOrCreateStoredObjects(ownerID).objectIDs.erase(objectID);
        ground->saveStoredObjects(ownerID, true);
      } else {
        ground->getOrCreateModifiedFace(ownerID).transientRemovalMask |= 1ULL << ((objectID >> 56) & 63);
        ground->saveModifiedFace(ownerID, true);
      }
    }
  }
  GOM::removeObject(objectID);
}

FaceObjectStatesData ServerGOM::getObjectStatesForFace(uint64_t faceID) {
  FaceObjectStatesData states;
  states.faceID = faceID;
  const ServerModifiedFaceStoredObjects* list = serverTerrain()->getStoredObjectsIfStored(faceID);
  if (!list) return states;
  const std::set<uint64_t> listed = list->objectIDs;
  for (uint64_t objectID : listed) {
    if (ServerGameObject* object = getServerObject(objectID)) {
      states.objects[objectID] = sharedStateRecord(object);
      continue;
    }
    const std::string bytes = objectDatabase->dataForKey(gameObjectSaveDataKey(objectID));
    if (bytes.empty()) continue;
    GameObjectSaveData record;
    if (decodeGameObjectSaveData(bytes, record, objectID)) states.objects[objectID] = record.sharedServerState;
  }
  return states;
}

// ---- update -----------------------------------------------------------------------------------------

void ServerGOM::update(double dt, double worldTime, double speed) {
  // A script error in the base's tick (logged by its call) leaves the infrequent callbacks and the
  // lazy saves to run all the same.
  try {
    GOM::update(dt, worldTime, speed);
  } catch (const LuaException&) {
  }
  if (speed > 0.0001) runInfrequentCallbacks(dt, speed);
  flushLazySaveBucket();
}

void ServerGOM::runInfrequentCallbacks(double dt, double speed) {
  std::vector<std::pair<int32_t, std::string>> entries;
  for (const auto& [setIndex, set] : sets) {
    if (set.objectIDs.empty()) continue;
    for (const auto& [name, callback] : set.infrequentCallbacks) {
      if (callback.function) entries.emplace_back(setIndex, name);
    }
  }
  // Scripts may replace or drop callbacks and change sets from inside a call: each step looks its
  // entry up again.
  auto find = [this](int32_t setIndex, const std::string& name) -> GOMInfrequentCallback* {
    auto set = sets.find(setIndex);
    if (set == sets.end()) return nullptr;
    auto entry = set->second.infrequentCallbacks.find(name);
    return entry == set->second.infrequentCallbacks.end() || !entry->second.function ? nullptr : &entry->second;
  };
  for (const auto& [setIndex, name] : entries) {
    GOMInfrequentCallback* entry = find(setIndex, name);
    if (!entry) continue;
    const double x = (entry->timeAccumulator + dt) - entry->timeAccumulator;
    if (x > 0.0) {
      entry->fractionAccumulator += std::min(x / entry->period, 1.0);
      if (entry->snapshot.empty()) {
        const std::set<uint64_t>& members = sets[setIndex].objectIDs;
        entry->snapshot.assign(members.begin(), members.end());
        entry->position = 0;
      }
      while (entry && !entry->snapshot.empty() &&
             entry->fractionAccumulator > 1.0 / static_cast<double>(entry->snapshot.size())) {
        entry->fractionAccumulator -= 1.0 / static_cast<double>(entry->snapshot.size());
        const uint64_t objectID = entry->snapshot[entry->position];
        const double period = entry->period;
        ++entry->position;
        if (entry->position >= entry->snapshot.size()) {
          const std::set<uint64_t>& members = sets[setIndex].objectIDs;
          entry->snapshot.assign(members.begin(), members.end());
          entry->position = 0;
        }
        try {
          // The callback's own reference: the script may replace the entry while it runs.
          VXLuaRef function(entry->function->get());
          VXLuaRefCall(function, objectID, period, speed);
        } catch (const LuaException&) {
          // Logged by the call; the callback goes on with the next object.
        }
        entry = find(setIndex, name);
      }
    }
    if (!entry) continue;
    entry->timeAccumulator += dt;
    if (entry->timeAccumulator > 10.0) {
      entry->timeAccumulator -= 10.0;
      if (entry->timeAccumulator > 10.0) entry->timeAccumulator = 0.0;
    }
  }
}
