#pragma once
// The authoritative terrain of a running world: the Terrain subdivided only where anchors hold it,
// with the world's stored terrain modifications, and the streaming of those modifications to the
// connected clients.
//
// The server world makes it on the internal-server thread after the object manager and the
// physics world, with the world database environment ("worlddb"), the world seed and the number of
// subdivision levels; wires the object manager (`gameObjectManager` for the face hooks and
// `objectHooks` for the rest), calls init, and later the path creator attaches itself
// (`pathHooks`). Every call comes from the internal-server thread; nothing here locks.
//
// Storage: the tables "tri" (face groups under their group keys with the top bit set, per-face
// stored objects under the face ids: see ServerTerrainRecords.h), "vert" (vertex groups) and
// "anchors" (stored anchors) of the world database; "serverWorld" records under "triKeyLayout"
// that "tri" has the layout of today (older worlds are moved to it when the terrain opens them).
// Records are cached in memory per group on first use and never evicted; every change is written
// at once, except that while the world database's bulk transaction is open a changed face or
// vertex group is written once, right before that transaction commits (a group changed a
// thousand times in a tick is written once, not a thousand times; what is committed is the
// same). Cached records live in ordered maps, so references to them stay valid while the
// terrain exists.
//
// Anchors: an anchor holds one face (type 2: with every face of its level touching it) and keeps
// that region subdivided down to its subdivision level; faces no anchor holds go back to level 5.
// Object anchors and their lower-detail anchors (id | 2^63) are stored; client anchors
// ((client id << 5) + 22..24) and temporary anchors (n * 32 + 57, 60 seconds) are not. Faces keep
// the addresses of the active anchors' entries in their `anchors` sets.
//
// Each tick (`update`): temporary anchors age, stored anchors are applied on the first tick,
// removed anchors are released, each client's three anchors follow its position, the base class
// subdivides and merges, and what changed is sent to the clients holding it (messages 5 to 8);
// after a client joined, it hears that its terrain finished loading (message 11 and the server
// scripts' "terrainFinishedLoadingForClient").

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "scripting/bind/LuaRef.h"
#include "server/ServerProtocol.h"
#include "server/ServerTerrainHooks.h"
#include "server/ServerTerrainRecords.h"
#include "server/ServerWorldInterface.h"
#include "terrain/Terrain.h"

class Database;
class DatabaseEnvironment;
class Server;

class ServerTerrain : public Terrain, public ServerTerrainInterface {
 public:
  // Faces no anchor holds stay at this level.
  static constexpr int kDefaultTargetLevel = 5;
  // Where the key layout of "tri" is recorded.
  static constexpr const char* kWorldTableName = "serverWorld";
  static constexpr const char* kTriKeyLayoutKey = "triKeyLayout";
  static constexpr const char* kTriKeyLayoutValue = "2";
  // Temporary anchors are released once their age exceeds this many seconds.
  static constexpr float kTemporaryAnchorLifetime = 60.0f;

  // Opens (creating when missing) the tables "tri", "vert" and "anchors" of `worldDatabase`, moves
  // the face groups of a "tri" of the older layout to their own keys (in one transaction of its
  // own unless a bulk transaction is open), marks every level for the first update and queues
  // every stored anchor for it. A stored anchor whose
  // key is shorter than 8 bytes, whose value does not decode or whose face id names no face of
  // this terrain is skipped with an "ERROR:" line. `server` may be null for a terrain that never
  // has clients (tools, tests of storage).
  ServerTerrain(Server* server, DatabaseEnvironment* worldDatabase, uint32_t seed, int32_t levels);
  // Writes the groups still waiting for the bulk transaction's commit, then frees the client
  // records and caches.
  ~ServerTerrain() override;

  // The base initialisation, then the script class "ServerTerrain" (derived from "Terrain") and
  // "setBridge" of the module "server/serverTerrain" with this terrain.
  void init(VXLuaEnvironment* luaEnvironment, const std::vector<DynamicLibrary*>& nativeLibraries,
            MaterialTable* materialTable, NativeCallbackTable* callbackBlock,
            const std::string& playerID, const std::string& worldID,
            TerrainRiverGen* riverGenerator, const VXLuaRef* worldGenOptions, double worldTime,
            double yearSpeed) override;

  // --- Hooks of the base class -----------------------------------------------------------------
  // The fill offset of the vertex's record when its vert group is in memory, else 0.
  int32_t getFillOffsetForVert(VertID id) override;
  // Applies the vertex's record (offset, modifications, fill type, script values) and generates
  // the vertex again; a vertex without a record in memory is left alone.
  void vertWasCreated(TerrainFaceVert* vert) override;
  // Brings a level-13 face's group and its corners' vert groups into memory, adds a missing group
  // entry for a face with stored objects, then the object manager and the level's subdivision
  // script (the base operation), then the path creator.
  void faceWasCreated(TerrainFace* face) override;
  void faceWillBeRemoved(TerrainFace* face) override;
  void vertWillBeRemoved(TerrainFaceVert* vert) override;
  // The face's anchor level, or 5 without one; the face's level is marked for the next update
  // when it differs from the face's previous target.
  void updateTargetLevelForFace(TerrainFace* face) override;
  // Reads and clears the level's flag.
  bool levelNeedsUpdate(int level) override;
  // The vertices of the step take the season of their hemisphere (y > 0: the first).
  void seasonTransitionStep(int step) override;

  // --- Per tick --------------------------------------------------------------------------------
  // One server tick: `dt` seconds, the world time, the speed multiplier (handed on to the base's
  // tick). It hides the base's tick, so that a caller with a double time step still runs this one.
  void update(float dt, double worldTime, double speedMultiplier);
  // The client entered another level-13 face: it now holds the face groups and vert groups of the
  // level-13 faces touching it, and is sent those it did not hold yet (unless they are sent as
  // dirty this tick).
  void clientMovedToFace(TerrainClientRecord& record, FaceID faceID);

  // --- ServerTerrainInterface ------------------------------------------------------------------
  std::map<uint64_t, std::unique_ptr<TerrainClientRecord>>& clientRecords() override {
    return clientRecordsByID;
  }
  void setAllLevelsNeedUpdate() override;
  void setClientAdded() override { clientAdded = true; }

  // --- Stored records ----------------------------------------------------------------------------
  // In memory only: null unless the face's group is cached and holds the face.
  ServerModifiedFace* getModifiedFaceIfLoaded(FaceID faceID);
  // The face's entry, its group read (and upgraded) or created empty first, its stored objects
  // loaded when stored; a missing entry is created with mask 0 and nothing else.
  ServerModifiedFace& getOrCreateModifiedFace(FaceID faceID);
  // The cached record, else the stored one (now cached), else null (nothing cached).
  ServerModifiedFaceStoredObjects* getStoredObjectsIfStored(FaceID faceID);
  // The cached or stored record; an empty one is cached when there is none.
  ServerModifiedFaceStoredObjects& getOrCreateStoredObjects(FaceID faceID);
  // Writes the face's group (created empty under its key when not cached); the face is streamed
  // at the next update when `markDirty`. False when the write failed.
  bool saveModifiedFace(FaceID faceID, bool markDirty);
  // Writes the face's stored-object record; a non-empty one also gets the face an entry in its
  // group (written when added). False when the write failed.
  bool saveStoredObjects(FaceID faceID, bool markDirty);
  ServerModifiedVert* getModifiedVertIfLoaded(VertID vertID);
  // The vertex's entry, its group read or created empty first.
  ServerModifiedVert& getOrCreateModifiedVert(VertID vertID);
  // Writes the vertex's group, marks the vertex dirty and, when it is loaded, applies its record
  // again and sets up its faces (the path creator rebuilds them, or only cuts them unless
  // `reconnect`).
  void saveModifiedVert(VertID vertID, bool reconnect);
  // Moves the object ids of a group written before stored objects had records of their own into
  // per-face records, sets the flag and writes the group; nothing when the flag is set.
  void upgradeFaceGroup(ServerModifiedFaceGroup& group);

  // --- Anchors -----------------------------------------------------------------------------------
  // A stored anchor, applied at once; with `lowerLevel` not 0 also its lower-detail anchor
  // (id | 2^63) on the face's ancestor of that level with `lowerSubdivisionLevel`. The levels are
  // the caller's to check.
  void addAnchor(uint64_t anchorID, FaceID faceID, uint8_t type, uint8_t subdivisionLevel,
                 uint8_t lowerLevel, uint8_t lowerSubdivisionLevel);
  // Forgets the anchor and its lower-detail anchor (queued, stored) and releases both at the
  // next update.
  void removeAnchor(uint64_t anchorID);
  // A type-2 anchor on the face for 60 seconds of updates; nothing when the face has one.
  void addTemporaryAnchorForFaceID(FaceID faceID, uint8_t subdivisionLevel);
  // Installs the anchor, or moves an active one: faces it keeps are not touched, new ones are
  // loaded (subdividing as needed), the others released. An anchor whose face id names no face of
  // this terrain is refused with an "ERROR:" line (false).
  bool applyAnchor(uint64_t anchorID, const TerrainAnchor& anchor);
  // Takes an active anchor out of every face now; nothing for an id that is not active.
  void releaseAnchor(uint64_t anchorID);
  // Whether the id names a face of this terrain: base face 0 to 19, level 0 to levels - 1.
  bool isFaceIDOfThisTerrain(FaceID faceID) const;

  // --- Modifications (vertex ids need not be loaded) -------------------------------------------
  void digVertex(VertID vertID);
  void fillVertex(VertID vertID, uint32_t fillType);
  void changeVertexSurfaceFill(VertID vertID, uint32_t fillType);
  void addModificationForVertex(VertID vertID, uint32_t modificationType);
  void removeModificationForVertex(VertID vertID, uint32_t modificationType);
  // From the loaded vertex, else from a cached record; false otherwise (nothing is read).
  bool hasModificationForVertex(VertID vertID, uint32_t modificationType);

  // Script values of vertices and faces, in the terrain's Lua state: read from cached records
  // only (nil when none or unreadable); saved at once.
  LuaRef getPrivateLuaStateForVertex(TerrainFaceVert* vert);
  LuaRef getSharedLuaStateForVertex(TerrainFaceVert* vert);
  void savePrivateLuaStateForVertex(TerrainFaceVert* vert, const LuaRef& value);
  void saveSharedLuaStateForVertex(TerrainFaceVert* vert, const LuaRef& value);
  LuaRef getPrivateLuaStateForFace(TerrainFace* face);
  LuaRef getSharedLuaStateForFace(TerrainFace* face);
  // Not streamed.
  void savePrivateLuaStateForFace(TerrainFace* face, const LuaRef& value);
  // Streamed: the face is marked dirty.
  void saveSharedLuaStateForFace(TerrainFace* face, const LuaRef& value);

  // --- Spawn search ------------------------------------------------------------------------------
  // Walks the circle of constant y through the direction in steps of 45 * 2^-20 radians; once it
  // has been over sea, the first point of the first 17 consecutive points higher than 2^-22
  // (normalised). Without one in 1,000,000 steps, the direction as given.
  glm::dvec3 findSpawnLocation(const glm::dvec3& direction);

  // --- Client forms -----------------------------------------------------------------------------
  // From the cached records; no private value ever leaves the server. A face's group and entry
  // are created empty in memory when missing; a group's faces or vertices without entries are not
  // listed.
  ClientModifiedFace makeClientModifiedFace(FaceID faceID);
  ClientModifiedFaceGroup makeClientModifiedFaceGroup(uint64_t groupKey);
  static ClientModifiedVert makeClientModifiedVert(const ServerModifiedVert& vert);
  ClientModifiedVertGroup makeClientModifiedVertGroup(uint64_t groupKey);

  // --- Members -----------------------------------------------------------------------------------
  Server* server;
  ServerTerrainObjectHooks* objectHooks = nullptr;
  ServerTerrainPathHooks* pathHooks = nullptr;

  std::map<uint64_t, std::unique_ptr<TerrainClientRecord>> clientRecordsByID;
  std::map<FaceID, ServerModifiedFaceStoredObjects> storedObjects;
  std::map<uint64_t, ServerModifiedFaceGroup> faceGroups;
  std::map<uint64_t, ServerModifiedVertGroup> vertGroups;
  DatabaseEnvironment* worldDatabase;
  Database* triDatabase;
  Database* vertDatabase;
  Database* anchorsDatabase;
  // Groups changed inside the open bulk transaction, written right before it commits.
  std::set<uint64_t> unwrittenFaceGroups;
  std::set<uint64_t> unwrittenVertGroups;

  bool clientAdded = false;
  std::set<uint64_t> dirtyFaceGroups;
  std::set<FaceID> dirtyFaces;
  std::set<uint64_t> dirtyVertGroups;
  std::set<VertID> dirtyVerts;

  std::vector<TemporaryAnchor> temporaryAnchors;
  std::map<uint64_t, TerrainAnchor> queuedAnchors;
  // Every anchor in force. Faces hold the entries' addresses: an entry never moves while it is
  // active.
  std::map<uint64_t, TerrainAnchor> activeAnchors;
  std::set<uint64_t> anchorsToRelease;
  uint64_t temporaryAnchorCounter = 0;

 private:
  // Face and vertex groups read from the database into the cache (a face group upgraded); false
  // when not stored (or unreadable).
  bool loadFaceGroup(uint64_t groupKey);
  void moveFaceGroupsToTheirOwnKeys();
  bool loadVertGroup(uint64_t groupKey);
  bool loadStoredObjects(FaceID faceID);
  // The cached group, read or created empty under its key first.
  ServerModifiedFaceGroup& cachedFaceGroup(uint64_t groupKey);
  // Writes the group now, or marks it for the commit while a bulk transaction is open (true).
  bool writeFaceGroup(const ServerModifiedFaceGroup& group);
  bool writeVertGroup(uint64_t groupKey);
  void writeUnwrittenGroups();
  uint64_t commitListener_ = 0;

  TerrainFace* loadFaceForAnchor(TerrainAnchor& anchor, FaceID faceID, int level);
  void subdivideSubtreeForAnchor(TerrainFace* face, TerrainAnchor& anchor, int level);
  void removeAnchorFromSubtree(TerrainFace* face, TerrainAnchor& anchor);
  // Takes the anchor from the face's ancestors, up to the first one still holding it through
  // another child.
  void removeAnchorFromAncestors(TerrainFace* face, TerrainAnchor& anchor);
  // Gives up the listed faces of the anchor (with their subtrees and lone ancestors).
  void releaseFacesOfAnchor(TerrainAnchor& anchor, const std::set<FaceID>& faceIDs);
  int largestAnchorLevel(const TerrainFace* face) const;

  // Shared ending of dig, fill and surface fill on a loaded vertex: height from its offset and
  // the object manager told for each of its faces.
  // The loaded vertex shows the record's visible modification set.
  static void showModifications(TerrainFaceVert* vert, const ServerModifiedVert& record);
  void settleChangedVert(TerrainFaceVert* vert, const ServerModifiedVert& record, bool heightChanged);
  ClientModifiedFace clientFormOfFace(FaceID faceID, const ServerModifiedFace& face) const;
  void sendToHolders(uint8_t type, const std::string& body, uint64_t groupKey, bool faceGroup);
  static void sendToClient(TerrainClientRecord& record, uint8_t type, const std::string& body);
  void registerLuaClass();
  // A script value from its stored bytes in the terrain's Lua state; nil for none or unreadable.
  LuaRef storedScriptValue(const std::string& bytes) const;
};
