// The server terrain's construction, its hooks into the base class's subdivision, the record caches
// and the spawn search.
#include "server/ServerTerrain.h"

#include <cmath>
#include <stdexcept>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "foundation/Database.h"
#include "foundation/Log.h"
#include "scripting/LuaSerialization.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "scripting/VXLuaRef.h"
#include "terrain/TerrainGenerator.h"

namespace {

// Reads the record stored under the serialized form of key and decodes it into record. It returns
// false when the table has no data for the key, since an empty string is taken as "absent", or
// when decoding fails. The table name and key are passed on so decode errors can say which record
// failed.
template <class R>
bool readRecord(Database* table, uint64_t key, R& record) {
  const std::string bytes = table->dataForKey(serializeUniqueID(key));
  if (bytes.empty()) return false;
  return decodeTerrainRecord(bytes, record, table->tableName().c_str(), key);
}

// An encoding that comes back empty counts as failure, and nothing is written. Otherwise the
// result is the table's own setData result.
template <class R>
bool writeRecord(Database* table, uint64_t key, const R& record) {
  std::string bytes = encodeTerrainRecord(record);
  if (bytes.empty()) return false;
  return table->setData(std::move(bytes), serializeUniqueID(key));
}

}  // namespace

ServerTerrain::ServerTerrain(Server* server_, DatabaseEnvironment* worldDatabase_, uint32_t seed_,
                             int32_t levels_)
    : Terrain(static_cast<int32_t>(seed_), levels_),
      server(server_),
      worldDatabase(worldDatabase_),
      triDatabase(worldDatabase_->getDatabase("tri")),
      vertDatabase(worldDatabase_->getDatabase("vert")),
      anchorsDatabase(worldDatabase_->getDatabase("anchors")) {
  // Construction order matters. The tri-table migration runs before any face group is read at its
  // own key. The commit listener is then installed so deferred group writes get flushed. Finally
  // every level is marked for update.
  firstUpdateLevel = kDefaultTargetLevel;
  moveFaceGroupsToTheirOwnKeys();
  // After each bulk commit, the groups whose writes were deferred during the transaction are
  // written out.
  commitListener_ = worldDatabase->addBulkCommitListener([this] { writeUnwrittenGroups(); });
  setAllLevelsNeedUpdate();
  // Stored anchors are queued by ID. An anchor is skipped when its key does not decode, when its
  // record fails to decode, or when its face cannot belong to this terrain.
  for (const auto& [key, value] : anchorsDatabase->allData()) {
    uint64_t anchorID = 0;
    if (!uniqueIDFromKey(key, anchorID)) {
      VXLog("ERROR:Skipping a stored anchor under a key of %d bytes", static_cast<int>(key.size()));
      continue;
    }
    TerrainAnchor anchor;
    if (!decodeTerrainRecord(value, anchor, "anchors", anchorID)) continue;
    if (!isFaceIDOfThisTerrain(anchor.faceID)) {
      VXLog("ERROR:Skipping stored anchor %llx: %llx is no face of this terrain",
            static_cast<unsigned long long>(anchorID),
            static_cast<unsigned long long>(anchor.faceID));
      continue;
    }
    queuedAnchors[anchorID] = anchor;
  }
}

ServerTerrain::~ServerTerrain() {
  // Deferred writes are flushed while the listener is still registered. Then the listener is
  // removed so it can no longer call into this destroyed object.
  writeUnwrittenGroups();
  worldDatabase->removeBulkCommitListener(commitListener_);
}

void ServerTerrain::init(VXLuaEnvironment* luaEnvironment_,
                         const std::vector<DynamicLibrary*>& nativeLibraries,
                         MaterialTable* materialTable_, NativeCallbackTable* callbackBlock,
                         const std::string& playerID, const std::string& worldID,
                         TerrainRiverGen* riverGenerator_, const VXLuaRef* worldGenOptions,
                         double worldTime, double yearSpeed_) {
  Terrain::init(luaEnvironment_, nativeLibraries, materialTable_, callbackBlock, playerID, worldID,
                riverGenerator_, worldGenOptions, worldTime, yearSpeed_);
  // The Lua class is registered before this object is handed to the server terrain script's
  // setBridge. That call uses luaEnvironment, so it has to come after the base init.
  registerLuaClass();
  luaEnvironment->getModule("server/serverTerrain")->callFunction("setBridge", this);
}

LuaRef ServerTerrain::storedScriptValue(const std::string& bytes) const {
  lua_State* L = luaEnvironment->state();
  LuaRef value(L);
  // An empty string and a failed deserialization both give a fresh LuaRef(L). Callers take a nil
  // result as "no stored state".
  if (!bytes.empty() && !deserializeLuaValue(value, bytes)) return LuaRef(L);
  return value;
}

void ServerTerrain::setAllLevelsNeedUpdate() {
  // The loop stops at the smaller of levels and kTerrainMaxLevels, so levelDirty is never indexed
  // past its capacity.
  for (int level = 0; level < levels && level < kTerrainMaxLevels; ++level) levelDirty[level] = true;
}

bool ServerTerrain::isFaceIDOfThisTerrain(FaceID faceID) const {
  // A face ID is accepted only when all three hold: its base face is one of 0 to 19, its level
  // exists in this terrain, and its level fits within kTerrainMaxLevels.
  return faceIDBaseFace(faceID) < 20 && faceIDLevel(faceID) <= levels - 1 &&
         faceIDLevel(faceID) < kTerrainMaxLevels;
}

// ---- Hooks of the base class ----------------------------------------------------------------

int32_t ServerTerrain::getFillOffsetForVert(VertID id) {
  // Only cached vertex groups are consulted; nothing is loaded from disk here. An unknown vertex
  // gets fill offset 0.
  const ServerModifiedVert* record = getModifiedVertIfLoaded(id);
  return record ? record->fillOffset() : 0;
}

void ServerTerrain::vertWasCreated(TerrainFaceVert* vert) {
  const ServerModifiedVert* record = getModifiedVertIfLoaded(vert->uniqueID);
  if (!record) return;
  // The old offset is kept so that neighbouring faces are set up again only when the height really
  // changed.
  const int16_t previousOffset = vert->offset;
  vert->offset = record->fillOffset();
  showModifications(vert, *record);
  vert->fillObjectType = static_cast<int32_t>(record->visibleFillType());

  // The previous script states are freed first. This matters because the method is called again
  // for existing vertices from loadVertGroup and saveModifiedVert. Without it, old states would
  // leak or stay stale.
  delete vert->privateLuaState;
  delete vert->sharedLuaState;
  vert->privateLuaState = nullptr;
  vert->sharedLuaState = nullptr;
  // Before init has set a Lua environment, both script states are left null.
  if (luaEnvironment) {
    LuaRef privateValue = storedScriptValue(record->privateState);
    if (!privateValue.isNil()) vert->privateLuaState = new VXLuaRef(std::move(privateValue));
    LuaRef sharedValue = storedScriptValue(record->sharedState);
    if (!sharedValue.isNil()) vert->sharedLuaState = new VXLuaRef(std::move(sharedValue));
  }

  // Vertex data is generated after the stored offset and fill type are applied, so it reflects
  // them.
  generateVertData(vert);

  // Example: an offset going from 0 to 3 sets up each adjacent face again and reports it to the
  // path hooks. An unchanged offset skips all of that.
  if (vert->offset != previousOffset) {
    if (pathHooks) pathHooks->vertChanged(vert);
    for (auto& [id, face] : vert->faces) {
      generator->setupFace(*face);
      if (pathHooks) pathHooks->faceChanged(face, true);
    }
  }
}

void ServerTerrain::showModifications(TerrainFaceVert* vert, const ServerModifiedVert& record) {
  // The set is rebuilt from scratch, so modifications that are no longer visible disappear.
  vert->modifications.clear();
  for (uint32_t type : record.visibleModifications()) {
    vert->modifications.insert(static_cast<int32_t>(type));
  }
}

void ServerTerrain::faceWasCreated(TerrainFace* face) {
  const FaceID id = face->uniqueID;
  // Group records are pulled into memory only when a level 13 face appears. A group freshly loaded
  // from disk is marked dirty so it gets sent.
  if (face->level == 13) {
    const uint64_t groupKey = faceGroupKey(id);
    if (!faceGroups.count(groupKey) && loadFaceGroup(groupKey)) dirtyFaceGroups.insert(groupKey);
    for (TerrainFaceVert* corner : face->verts) {
      // Vertex groups are keyed by the vertex ID masked with vertGroupMask, so several vertices
      // share one record.
      const uint64_t vertKey = corner->uniqueID & vertGroupMask;
      if (!vertGroups.count(vertKey) && loadVertGroup(vertKey)) dirtyVertGroups.insert(vertKey);
    }
  }

  // A face whose stored objects are already cached is just marked dirty. Otherwise its list is
  // loaded from disk.
  if (storedObjects.count(id)) {
    dirtyFaces.insert(id);
  } else if (loadStoredObjects(id) && !storedObjects[id].objectIDs.empty()) {
    // Group messages list only faces with an entry: a face with stored objects gets one.
    ServerModifiedFaceGroup& group = cachedFaceGroup(faceGroupKey(id));
    if (!group.faces.count(id)) {
      group.faces[id] = ServerModifiedFace{};
      writeFaceGroup(group);
      dirtyFaceGroups.insert(group.groupKey);
    }
  }

  // The base class runs after the records are cached, so its work sees the stored modifications.
  Terrain::faceWasCreated(face);

  // The path hooks learn of the face only after the base class has finished with it. Each corner
  // is reported as added, even corners that already existed.
  if (pathHooks) {
    pathHooks->faceAdded(face);
    for (TerrainFaceVert* corner : face->verts) pathHooks->vertAdded(corner);
  }
}

void ServerTerrain::faceWillBeRemoved(TerrainFace* face) {
  // The hooks are told before the base class removes the face, while the face is still intact.
  if (pathHooks) pathHooks->faceWillBeRemoved(face);
  Terrain::faceWillBeRemoved(face);
}

void ServerTerrain::vertWillBeRemoved(TerrainFaceVert* vert) {
  if (pathHooks) pathHooks->vertWillBeRemoved(vert);
}

void ServerTerrain::updateTargetLevelForFace(TerrainFace* face) {
  // A nonzero anchor level overrides the default target level.
  const uint8_t target =
      face->anchorLevel != 0 ? face->anchorLevel : static_cast<uint8_t>(kDefaultTargetLevel);
  // This compares against the previous target. Example: a level 10 face whose old target was 13
  // marks level 10 dirty, so subdivision revisits it.
  if (face->level != face->targetLevel) levelDirty[face->level] = true;
  face->targetLevel = target;
}

bool ServerTerrain::levelNeedsUpdate(int level) {
  // Reading the flag clears it. A second call returns false until something marks the level again.
  const bool dirty = levelDirty[level];
  levelDirty[level] = false;
  return dirty;
}

void ServerTerrain::seasonTransitionStep(int step) {
  for (TerrainFaceVert* vert : vertsByTransitionStep[step]) {
    // Vertices with y above 0 take season. All others, including y exactly 0, take
    // otherHemisphereSeason.
    generator->assignTerrainTypesForVert(*vert, vert->pos.y > 0.0 ? season : otherHemisphereSeason);
  }
}

// ---- Record caches --------------------------------------------------------------------------------

void ServerTerrain::moveFaceGroupsToTheirOwnKeys() {
  // Opening the world table can commit a caller's open bulk transaction, so the state is recorded
  // first and the transaction reopened if it was lost.
  const bool bulkWasOpen = worldDatabase->bulkTransactionIsOpen();
  Database* worldTable = worldDatabase->getDatabase(kWorldTableName);
  // Opening a table commits an open bulk transaction; the caller's goes on.
  if (bulkWasOpen && !worldDatabase->bulkTransactionIsOpen()) worldDatabase->startBulkTransaction();
  // The layout marker means the move has already happened, so reopening a world does nothing here.
  if (worldTable->hasKey(kTriKeyLayoutKey)) return;
  // One transaction: a kill part-way leaves the table as it was, and the next opening moves again.
  const bool ownTransaction = !worldDatabase->bulkTransactionIsOpen();
  if (ownTransaction) worldDatabase->startBulkTransaction();
  int moved = 0;
  for (const auto& [key, value] : triDatabase->allData()) {
    uint64_t id = 0;
    // Keys other than 8 bytes, keys that do not decode, and keys that are already face-group
    // record keys are skipped.
    if (key.size() != 8 || !uniqueIDFromKey(key, id) || isFaceGroupRecordKey(id)) continue;
    switch (classifyOldTriRecord(id, value)) {
      case OldTriRecord::StoredObjects:
        break;
      case OldTriRecord::FaceGroup:
        // The value is copied to the group's own key before the old key is removed.
        triDatabase->setData(value, serializeUniqueID(faceGroupRecordKey(id)));
        triDatabase->removeDataForKey(key);
        ++moved;
        break;
      case OldTriRecord::Unknown:
        VXLog("ERROR:The tri record %llx cannot be told apart as a face group or a stored-object list: it is left "
              "as the face's list",
              static_cast<unsigned long long>(id));
        break;
    }
  }
  // The marker is written inside the same transaction as the moves, so the two commit together.
  worldTable->setData(kTriKeyLayoutValue, kTriKeyLayoutKey);
  if (ownTransaction) worldDatabase->finishBulkTransaction();
  if (moved > 0) VXLog("Moved %d face groups of the tri table to their own keys", moved);
}

bool ServerTerrain::loadFaceGroup(uint64_t groupKey) {
  ServerModifiedFaceGroup group;
  if (!readRecord(triDatabase, faceGroupRecordKey(groupKey), group)) return false;
  // The group key is set from the argument rather than taken from the decoded record.
  group.groupKey = groupKey;
  ServerModifiedFaceGroup& cached = faceGroups[groupKey] = std::move(group);
  // Upgrading may move object lists into their own records and write the group back.
  upgradeFaceGroup(cached);
  return true;
}

bool ServerTerrain::loadVertGroup(uint64_t groupKey) {
  ServerModifiedVertGroup group;
  if (!readRecord(vertDatabase, groupKey, group)) return false;
  group.groupKey = groupKey;
  // The group must be cached before the vertices are revisited, because vertWasCreated finds its
  // record through getModifiedVertIfLoaded.
  const ServerModifiedVertGroup& cached = vertGroups[groupKey] = std::move(group);
  // Vertices made before their group came into memory take their records now, so that the
  // server's heights agree with what the clients are sent.
  for (const auto& [vertID, record] : cached.verts) {
    if (TerrainFaceVert* vert = getVertWithID(vertID)) vertWasCreated(vert);
  }
  return true;
}

bool ServerTerrain::loadStoredObjects(FaceID faceID) {
  ServerModifiedFaceStoredObjects record;
  // Stored-object lists live in the tri table under the face ID itself, apart from the group
  // record keys.
  if (!readRecord(triDatabase, faceID, record)) return false;
  storedObjects[faceID] = std::move(record);
  return true;
}

ServerModifiedFaceGroup& ServerTerrain::cachedFaceGroup(uint64_t groupKey) {
  auto found = faceGroups.find(groupKey);
  if (found != faceGroups.end()) return found->second;
  // The cache is tried first, then the disk. Failing both, an empty group carrying the key is
  // cached but not written.
  if (loadFaceGroup(groupKey)) return faceGroups[groupKey];
  ServerModifiedFaceGroup& group = faceGroups[groupKey];
  group.groupKey = groupKey;
  return group;
}

bool ServerTerrain::writeFaceGroup(const ServerModifiedFaceGroup& group) {
  // Outside a bulk transaction the group is written at once. Inside one, it is queued for
  // writeUnwrittenGroups, and true only means it was queued.
  if (!worldDatabase->bulkTransactionIsOpen()) {
    return writeRecord(triDatabase, faceGroupRecordKey(group.groupKey), group);
  }
  unwrittenFaceGroups.insert(group.groupKey);
  return true;
}

bool ServerTerrain::writeVertGroup(uint64_t groupKey) {
  auto group = vertGroups.find(groupKey);
  // Returns false for a group that is not cached, since there is nothing to write.
  if (group == vertGroups.end()) return false;
  if (!worldDatabase->bulkTransactionIsOpen()) return writeRecord(vertDatabase, groupKey, group->second);
  unwrittenVertGroups.insert(groupKey);
  return true;
}

void ServerTerrain::writeUnwrittenGroups() {
  // at() throws if a queued key is no longer cached. Queued groups therefore have to stay in
  // faceGroups until the flush.
  for (uint64_t key : unwrittenFaceGroups) writeRecord(triDatabase, faceGroupRecordKey(key), faceGroups.at(key));
  for (uint64_t key : unwrittenVertGroups) writeRecord(vertDatabase, key, vertGroups.at(key));
  unwrittenFaceGroups.clear();
  unwrittenVertGroups.clear();
}

void ServerTerrain::upgradeFaceGroup(ServerModifiedFaceGroup& group) {
  // The flag marks the group as already upgraded, so the move below runs once per group.
  if (group.storedObjectsFlag) return;
  for (auto& [faceID, face] : group.faces) {
    if (face.objectIDs.empty()) continue;
    // Each face's object IDs move into its own stored-objects record, and the group's copy is
    // emptied. The face entry stays in the group so that the face is still listed.
    getOrCreateStoredObjects(faceID).objectIDs = face.objectIDs;
    saveStoredObjects(faceID, false);
    face.objectIDs.clear();
  }
  group.storedObjectsFlag = 1;
  writeFaceGroup(group);
}

ServerModifiedFace* ServerTerrain::getModifiedFaceIfLoaded(FaceID faceID) {
  // Only cached groups are searched; this never loads.
  auto group = faceGroups.find(faceGroupKey(faceID));
  if (group == faceGroups.end()) return nullptr;
  auto face = group->second.faces.find(faceID);
  return face == group->second.faces.end() ? nullptr : &face->second;
}

ServerModifiedFace& ServerTerrain::getOrCreateModifiedFace(FaceID faceID) {
  ServerModifiedFaceGroup& group = cachedFaceGroup(faceGroupKey(faceID));
  // The face's stored objects are also loaded, so both caches hold the face before its entry is
  // returned or default-created.
  if (!storedObjects.count(faceID)) loadStoredObjects(faceID);
  return group.faces[faceID];
}

ServerModifiedFaceStoredObjects* ServerTerrain::getStoredObjectsIfStored(FaceID faceID) {
  auto found = storedObjects.find(faceID);
  if (found != storedObjects.end()) return &found->second;
  // Returns null only when the face has no cached record and none on disk.
  if (!loadStoredObjects(faceID)) return nullptr;
  return &storedObjects[faceID];
}

ServerModifiedFaceStoredObjects& ServerTerrain::getOrCreateStoredObjects(FaceID faceID) {
  // A face with no record on disk gets an empty cached record. Nothing is written until it is
  // saved.
  if (!storedObjects.count(faceID)) loadStoredObjects(faceID);
  return storedObjects[faceID];
}

bool ServerTerrain::saveModifiedFace(FaceID faceID, bool markDirty) {
  // The whole group is written, or queued during a bulk transaction, because faces are stored per
  // group.
  const bool written = writeFaceGroup(cachedFaceGroup(faceGroupKey(faceID)));
  if (markDirty) dirtyFaces.insert(faceID);
  return written;
}

bool ServerTerrain::saveStoredObjects(FaceID faceID, bool markDirty) {
  const ServerModifiedFaceStoredObjects& record = storedObjects[faceID];
  // This write is never deferred, even inside a bulk transaction. A missing cache entry is created
  // empty by the lookup above.
  const bool written = writeRecord(triDatabase, faceID, record);
  // A non-empty list gets a face entry in its group so that group messages include the face.
  if (!record.objectIDs.empty()) {
    ServerModifiedFaceGroup& group = cachedFaceGroup(faceGroupKey(faceID));
    if (!group.faces.count(faceID)) {
      group.faces[faceID] = ServerModifiedFace{};
      writeFaceGroup(group);
    }
  }
  if (markDirty) dirtyFaces.insert(faceID);
  return written;
}

ServerModifiedVert* ServerTerrain::getModifiedVertIfLoaded(VertID vertID) {
  // As with faces, this lookup never touches the disk.
  auto group = vertGroups.find(vertID & vertGroupMask);
  if (group == vertGroups.end()) return nullptr;
  auto vert = group->second.verts.find(vertID);
  return vert == group->second.verts.end() ? nullptr : &vert->second;
}

ServerModifiedVert& ServerTerrain::getOrCreateModifiedVert(VertID vertID) {
  const uint64_t groupKey = vertID & vertGroupMask;
  auto found = vertGroups.find(groupKey);
  if (found == vertGroups.end()) {
    // When the group is neither cached nor stored, an empty one carrying its key is cached.
    if (!loadVertGroup(groupKey)) vertGroups[groupKey].groupKey = groupKey;
    found = vertGroups.find(groupKey);
  }
  return found->second.verts[vertID];
}

void ServerTerrain::saveModifiedVert(VertID vertID, bool reconnect) {
  // The group is written or queued, and the vertex is marked dirty.
  writeVertGroup(vertID & vertGroupMask);
  dirtyVerts.insert(vertID);
  TerrainFaceVert* vert = getVertWithID(vertID);
  if (!vert) return;
  // The record is applied again to a vertex that is already in the mesh. Adjacent faces are then
  // set up and reported regardless of any offset change, and the caller's reconnect flag is passed
  // on.
  vertWasCreated(vert);
  for (auto& [id, face] : vert->faces) {
    generator->setupFace(*face);
    if (pathHooks) pathHooks->faceChanged(face, reconnect);
  }
}

// ---- Spawn search -----------------------------------------------------------------------------------

glm::dvec3 ServerTerrain::findSpawnLocation(const glm::dvec3& direction) {
  constexpr double kStep = 4.291534423828125e-05;  // 45 * 2^-20 radians
  constexpr double kLandHeight = 2.384185791015625e-07;  // 2^-22
  // Each iteration rotates about the y axis by kStep. Example: 1,000,000 steps of about 4.29e-5
  // radians come to about 42.9 radians, roughly 6.8 turns.
  constexpr int kIterations = 1000000;
  // A spawn needs this many consecutive samples above kLandHeight.
  constexpr int kRunLength = 17;

  // The generator only exists after init, so calling this earlier throws.
  if (!generator) throw std::logic_error("ServerTerrain: the spawn search needs init to have run");
  const glm::dmat3 rotation(glm::rotate(glm::dmat4(1.0), kStep, glm::dvec3(0.0, 1.0, 0.0)));
  auto height = [this](const glm::dvec3& q) { return generator->getRawDataAtNormalizedPoint(q).height; };

  glm::dvec3 p = glm::normalize(direction);
  bool seenSea = height(p) < 0.0;
  int run = 0;
  glm::dvec3 candidate = p;
  for (int i = 0; i < kIterations; ++i) {
    p = glm::normalize(rotation * p);
    const double h = height(p);
    // Until the walk first reaches sea, land samples are skipped. Starting on land therefore means
    // crossing sea before a spawn can be found.
    if (!seenSea && !(h < 0.0)) {
      run = 0;
      continue;
    }
    seenSea = true;
    // Heights from 0 up to kLandHeight do not count as land and break a run.
    if (h > kLandHeight) {
      // The first point of a qualifying run is returned, not its last.
      if (run == 0) candidate = p;
      if (++run >= kRunLength) {
        VXLog("found spawn location after %d iterations", i);
        return candidate;
      }
    } else {
      run = 0;
    }
  }
  // If no run is found, the direction is returned exactly as passed, without normalization.
  return direction;
}
