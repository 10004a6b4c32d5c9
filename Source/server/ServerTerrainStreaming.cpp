// The server terrain's tick: anchors, the base class's subdivision and merging, and the streaming
// of modifications to the clients (messages 5 to 8 and 11).
#include <algorithm>
#include <utility>

#include "foundation/Database.h"
#include "foundation/Log.h"
#include "scripting/LuaSerialization.h"
#include "scripting/VXLuaModule.h"
#include "server/Server.h"
#include "server/ServerClient.h"
#include "server/ServerTerrain.h"
#include "terrain/IcoFaceLookup.h"

// Each tick settles the anchors (steps 2 to 5) before Terrain::update splits and merges toward the
// targets they set. Changes are sent only after that, and the dirty sets are cleared, so each
// change goes out once per tick.
void ServerTerrain::update(float dt, double worldTime, double speedMultiplier) {
  // 1. The first tick splits the base faces down to their targets.
  if (!initialSubdivisionDone) {
    for (TerrainFace* face : baseFaces) {
      // The target is refreshed before the comparison. When subdivideFace succeeds, each child
      // recurses down to its own target.
      updateTargetLevelForFace(face);
      if (face->level < face->targetLevel && subdivideFace(face)) {
        for (TerrainFace* child : face->children) subdivideToTargetLevel(child);
      }
    }
    // This is set after the loop, so the initial split runs only on the first tick.
    initialSubdivisionDone = true;
  }

  // 2. Temporary anchors age; the old ones go.
  for (auto it = temporaryAnchors.begin(); it != temporaryAnchors.end();) {
    it->age += dt;
    if (it->age > kTemporaryAnchorLifetime) {
      releaseAnchor(it->anchorID);
      // erase returns the next element, so removing an entry inside the loop skips nothing.
      it = temporaryAnchors.erase(it);
    } else {
      ++it;
    }
  }

  // 3. Stored anchors, once. Taken out first: applying runs face hooks that may remove anchors.
  std::map<uint64_t, TerrainAnchor> queued = std::move(queuedAnchors);
  // A moved-from map is valid but unspecified. clear() empties it, so anchors queued by hooks
  // during applyAnchor land in the fresh map and are applied next tick.
  queuedAnchors.clear();
  for (const auto& [id, anchor] : queued) applyAnchor(id, anchor);

  // 4. Anchors removed since the last tick.
  std::set<uint64_t> released = std::move(anchorsToRelease);
  // As with the queued anchors, ids released while releasing go into an empty set for the next
  // tick.
  anchorsToRelease.clear();
  for (uint64_t id : released) releaseAnchor(id);

  // 5. Every client's three anchors follow it.
  const int L = levels;
  for (auto& [clientID, recordPointer] : clientRecordsByID) {
    TerrainClientRecord& record = *recordPointer;
    const ServerClient& client = *record.client;
    const glm::dvec3& p = client.normalizedPos;
    auto place = [&](int slot, FaceID face, int subdivisionLevel) {
      // A client still on the same face reapplies nothing. A change applies the new anchor under
      // the slot's own anchor id.
      if (face == record.anchorFaces[slot]) return;
      record.anchorFaces[slot] = face;
      TerrainAnchor anchor;
      anchor.faceID = face;
      anchor.type = 2;
      anchor.subdivisionLevel = static_cast<uint8_t>(subdivisionLevel);
      applyAnchor(record.anchorIDs[slot], anchor);
    };
    // One descent to the deepest of the four levels; the others are its ancestors (the descent
    // from the base face takes the same children at every level whatever depth it goes to).
    const int levels0 = std::clamp(L - 16, 0, kTerrainMaxLevels - 1);
    const int levels2 = std::clamp(L - 4, 0, kTerrainMaxLevels - 1);
    const int deepest = std::max({levels0, 11, 13, client.detailMode == 0 ? levels2 : 0});
    const FaceID deep = faceIDForDirectionAtLevel(p, deepest);
    place(0, faceIDAncestorAtLevel(deep, levels0), L - 13);
    place(1, faceIDAncestorAtLevel(deep, 11), 13);
    if (client.detailMode == 0) {
      place(2, faceIDAncestorAtLevel(deep, levels2), L - 1);
    } else if (record.anchorFaces[2] != 0) {
      removeAnchor(record.anchorIDs[2]);
      record.anchorFaces[2] = 0;
    }
    // The client's level-13 face decides which groups it holds.
    const FaceID current = faceIDAncestorAtLevel(deep, 13);
    if (current != record.currentFace) clientMovedToFace(record, current);
  }

  // 6. Splits and merges toward the targets, seasons, the purge of orphaned vertices.
  Terrain::update(dt, worldTime, speedMultiplier);
  purgeRemovedVerts();

  // 7. Single faces, unless their whole group goes out.
  for (FaceID faceID : dirtyFaces) {
    const uint64_t groupKey = faceGroupKey(faceID);
    if (dirtyFaceGroups.count(groupKey)) continue;
    // Groups and stored-object lists are loaded on demand. A face with neither, even after
    // loading, has nothing to send.
    if (!faceGroups.count(groupKey)) loadFaceGroup(groupKey);
    if (!storedObjects.count(faceID)) loadStoredObjects(faceID);
    if (!faceGroups.count(groupKey) && !storedObjects.count(faceID)) continue;
    sendToHolders(SERVER_DATA_TYPE_MODIFIED_FACE,
                  encodeModifiedFace(faceID, makeClientModifiedFace(faceID)), groupKey, true);
  }

  // 8. Whole face groups.
  for (uint64_t groupKey : dirtyFaceGroups) {
    // Only groups in memory are sent; none is loaded here.
    if (!faceGroups.count(groupKey)) continue;
    sendToHolders(SERVER_DATA_TYPE_MODIFIED_FACE_GROUP,
                  encodeModifiedFaceGroup(makeClientModifiedFaceGroup(groupKey)), groupKey, true);
  }

  // 9. Single vertices, unless their whole group goes out.
  for (VertID vertID : dirtyVerts) {
    const uint64_t groupKey = vertID & vertGroupMask;
    if (dirtyVertGroups.count(groupKey)) continue;
    if (!vertGroups.count(groupKey)) loadVertGroup(groupKey);
    auto group = vertGroups.find(groupKey);
    if (group == vertGroups.end()) continue;
    // verts[vertID] adds an empty vertex when the id is absent, which reaches the client as offset
    // 0 and fill type 0.
    sendToHolders(SERVER_DATA_TYPE_MODIFIED_VERT,
                  encodeModifiedVert(vertID, makeClientModifiedVert(group->second.verts[vertID])),
                  groupKey, false);
  }

  // 10. Whole vertex groups.
  for (uint64_t groupKey : dirtyVertGroups) {
    if (!vertGroups.count(groupKey)) continue;
    sendToHolders(SERVER_DATA_TYPE_MODIFIED_VERT_GROUP,
                  encodeModifiedVertGroup(makeClientModifiedVertGroup(groupKey)), groupKey, false);
  }

  // 11.
  dirtyFaces.clear();
  dirtyFaceGroups.clear();
  dirtyVerts.clear();
  dirtyVertGroups.clear();

  // 12. Clients that joined since the last tick hear that their terrain has loaded.
  if (!clientAdded) return;
  for (auto& [clientID, record] : clientRecordsByID) {
    ServerClient* client = record->client;
    // The per-client flag makes each client hear this only once.
    if (client->terrainFinishedLoadingSent) continue;
    client->terrainFinishedLoadingSent = true;
    if (pathHooks) pathHooks->applyGraphChanges();
    if (server && server->getServerModule()) {
      try {
        server->getServerModule()->callFunction("terrainFinishedLoadingForClient", clientID);
      } catch (const LuaException&) {
        // Logged by the call; the client is still told, or it would wait for ever.
      }
    }
    // dataSent tells the client whether any other terrain message reached it first; sendToClient
    // sets it for every other type.
    sendToClient(*record, SERVER_DATA_TYPE_TERRAIN_FINISHED_LOADING,
                 encodeTerrainFinishedLoading(record->dataSent));
  }
  clientAdded = false;
}

// Makes the client's held groups those of the faces touching its new face, sending each newly held
// group that is loaded and not dirty. A dirty group goes out to every holder, this client
// included, in step 8 or 10 of the same tick.
void ServerTerrain::clientMovedToFace(TerrainClientRecord& record, FaceID faceID) {
  // This is set before the null check, so a face that is not loaded is logged once rather than on
  // every tick until the client moves again.
  record.currentFace = faceID;
  TerrainFace* face = getFaceWithID(faceID);
  if (!face) {
    VXLog("ERROR:Client %llx moved to face %llx, which is not loaded",
          static_cast<unsigned long long>(record.client->clientID),
          static_cast<unsigned long long>(faceID));
    return;
  }
  const std::set<FaceID> touching =
      faceIDsContainingPoints(face->verts[0]->normalizedVert, face->verts[1]->normalizedVert,
                              face->verts[2]->normalizedVert, face->level);
  std::set<uint64_t> faceKeys;
  std::set<uint64_t> vertKeys;
  for (FaceID id : touching) {
    faceKeys.insert(faceGroupKey(id));
    // Vertex groups come only from faces in memory; a touching face that is not loaded adds its
    // face group but no vertex groups.
    if (const TerrainFace* near = getFaceWithID(id)) {
      for (const TerrainFaceVert* corner : near->verts) vertKeys.insert(corner->uniqueID & vertGroupMask);
    }
  }

  for (uint64_t key : faceKeys) {
    // A group that was already held is skipped, so nothing is resent.
    if (!record.heldFaceGroups.insert(key).second) continue;
    if (dirtyFaceGroups.count(key) || !faceGroups.count(key)) continue;
    sendToClient(record, SERVER_DATA_TYPE_MODIFIED_FACE_GROUP,
                 encodeModifiedFaceGroup(makeClientModifiedFaceGroup(key)));
  }
  for (uint64_t key : vertKeys) {
    if (!record.heldVertGroups.insert(key).second) continue;
    if (dirtyVertGroups.count(key) || !vertGroups.count(key)) continue;
    sendToClient(record, SERVER_DATA_TYPE_MODIFIED_VERT_GROUP,
                 encodeModifiedVertGroup(makeClientModifiedVertGroup(key)));
  }
  // Pruning after the sends leaves the held sets equal to faceKeys and vertKeys.
  std::erase_if(record.heldFaceGroups, [&](uint64_t key) { return !faceKeys.count(key); });
  std::erase_if(record.heldVertGroups, [&](uint64_t key) { return !vertKeys.count(key); });
}

// ---- Messages ---------------------------------------------------------------------------------

void ServerTerrain::sendToClient(TerrainClientRecord& record, uint8_t type, const std::string& body) {
  record.client->send(type, body);
  if (type != SERVER_DATA_TYPE_TERRAIN_FINISHED_LOADING) record.dataSent = 1;
}

void ServerTerrain::sendToHolders(uint8_t type, const std::string& body, uint64_t groupKey,
                                  bool faceGroup) {
  for (auto& [clientID, record] : clientRecordsByID) {
    const std::set<uint64_t>& held = faceGroup ? record->heldFaceGroups : record->heldVertGroups;
    // A face message is matched against held face groups, and a vertex message against held vertex
    // groups.
    if (held.count(groupKey)) sendToClient(*record, type, body);
  }
}

// privateState and face.objectIDs are left out; the client's stored objects come from the
// storedObjects map.
ClientModifiedFace ServerTerrain::clientFormOfFace(FaceID faceID,
                                                   const ServerModifiedFace& face) const {
  ClientModifiedFace client;
  client.transientRemovalMask = face.transientRemovalMask;
  client.sharedState = face.sharedState;
  auto stored = storedObjects.find(faceID);
  if (stored != storedObjects.end()) client.storedObjects = stored->second.objectIDs;
  return client;
}

ClientModifiedFace ServerTerrain::makeClientModifiedFace(FaceID faceID) {
  // operator[] creates the group if it is absent, and groupKey is set so a new entry carries its
  // key. faces[faceID] likewise adds an empty face.
  ServerModifiedFaceGroup& group = faceGroups[faceGroupKey(faceID)];
  group.groupKey = faceGroupKey(faceID);
  return clientFormOfFace(faceID, group.faces[faceID]);
}

ClientModifiedFaceGroup ServerTerrain::makeClientModifiedFaceGroup(uint64_t groupKey) {
  ClientModifiedFaceGroup client;
  client.groupID = groupKey;
  auto group = faceGroups.find(groupKey);
  // A group that is not loaded gives a form with only its id and no faces.
  if (group == faceGroups.end()) return client;
  for (const auto& [faceID, face] : group->second.faces) {
    client.faces[faceID] = clientFormOfFace(faceID, face);
  }
  return client;
}

ClientModifiedVert ServerTerrain::makeClientModifiedVert(const ServerModifiedVert& vert) {
  ClientModifiedVert client;
  // Example: 3 layers and 1 dig give offset 2, and the fill type and modifications come from
  // layers.back().
  client.offset = vert.fillOffset();
  client.modifications = vert.visibleModifications();
  client.fillType = vert.visibleFillType();
  client.sharedState = vert.sharedState;
  return client;
}

ClientModifiedVertGroup ServerTerrain::makeClientModifiedVertGroup(uint64_t groupKey) {
  ClientModifiedVertGroup client;
  client.groupID = groupKey;
  auto group = vertGroups.find(groupKey);
  // A group that is not loaded gives just the id and no vertices.
  if (group == vertGroups.end()) return client;
  for (const auto& [vertID, vert] : group->second.verts) {
    client.verts[vertID] = makeClientModifiedVert(vert);
  }
  return client;
}
