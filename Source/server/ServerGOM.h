#pragma once
// The game-object manager of the authoritative world (a GOM) on the internal-server thread: it
// creates, loads, stores, changes and removes the world's objects on the scripts' behalf, keeps
// them from one run of the world to the next in the world database, and tells the connected
// clients what changed.
//
// Life: the server world makes it after the physics world and before the server terrain, with
// the Server, the world database environment ("worlddb"), the world seed and the number of
// subdivision levels (the finest face level is subdivisions - 1); links it (physics, terrain, and
// this manager as the terrain's gameObjectManager and objectHooks, and the physics world's gom),
// calls init once after the terrain's init, then once per tick flushChanges (before the terrain's
// update) and update (after the physics step and the scripts). The path creator attaches itself
// through setPathCreator; until then, and after it detaches, the manager skips its calls.
// Destroying the manager applies the removals, and writes the stores and lazy saves, still
// pending (the world's database is still open then), and detaches it from the terrain and the
// physics world.
//
// Storage, in "worlddb": table "GOM" holds "gameObjectManager" (the id counter); table "obj" holds
// each stored object's record under the 8 little-endian bytes of its id, and its lazy private
// state under "z" followed by those bytes. Every write goes into the world's open bulk
// transaction, which the world commits at its save. Per face, the server terrain keeps the face's
// removed-transient mask and its stored-object list; this manager changes them through the
// terrain and marks them changed so that the terrain writes and streams them.
//
// Ids: ids this manager hands out end in the five bits 10101 (counter * 32 + 21, the first of a
// new world is 0x35); a transient object's id is its face id with its index on the face in the
// top byte. A transient object becomes stored when the scripts save it, anchor it, list an
// always-send client for it, change its type or keep transient objects from coming back near it.
//
// Per tick: what scripts, physics and the path creator queue during a tick (created, updated,
// stored, removed objects, notifications, snaps) is sent by the next flushChanges: message 10 to
// each near client holding the owner face's group, message 9 to each near client and each
// always-send client, message 4 to every client. "Near" is a squared distance between the
// client's reported position and the object's below (4000 * 2^-23)^2. update runs the base's
// tick, the infrequent callbacks of object sets and one of the 32 lazy-save buckets.
//
// Scripts: the class "ServerGOM" (derived from "GameObjectManager"), handed to "setBridge" of the
// module "server/serverGOM"; that module also hears "gameObjectWasLoaded" and
// "gameObjectWillBeUnloaded". Object and client ids cross as lower-case hexadecimal text.
//
// Threads: the internal-server thread only; nothing is locked.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "objects/GOM.h"
#include "server/PathCreator.h"
#include "server/ServerObjectRecords.h"
#include "server/ServerProtocol.h"
#include "server/ServerTerrainHooks.h"

class Database;
class DatabaseEnvironment;
class Server;
class ServerGameObject;
class ServerTerrain;

class ServerGOM : public GOM, public PathObjectManager, public ServerTerrainObjectHooks {
 public:
  // A client is near an object when their squared distance is below this: (4000 * 2^-23)^2.
  static constexpr double kNearDistanceSquared = 2.2737367544323206e-7;
  static constexpr int kLazySaveBucketCount = 32;
  // Faces above this level are walked when transient objects are kept from coming back.
  static constexpr int kPermanentWalkMinLevel = 13;
  // The smallest "addLevel" of a creation: its owner face (level addLevel - 1) must be one whose
  // creation loads its stored objects, a face of level 13 or finer.
  static constexpr int kMinAddLevel = kObjectFaceLevel + 1;

  // Opens (creating when missing) the tables "obj" and "GOM" of `worldDatabase`.
  ServerGOM(Server* server, DatabaseEnvironment* worldDatabase, int32_t seed, int32_t subdivisions);
  // Applies the pending removals' marks on the faces, writes the pending stores and lazy saves of
  // loaded objects, then detaches from the terrain, the physics world and the native context.
  ~ServerGOM() override;

  // --- Replaced slots of the base ------------------------------------------------------------------
  // Reads the id counter ("gameObjectManager"; 1 when absent; when present but undecodable, one
  // above the largest stored id ending in 21, logged), the base's init, the script class, and
  // "setBridge" of "server/serverGOM" with this manager.
  void init(VXLuaEnvironment* luaEnvironment, MaterialTable* materialTable, ModManager* modManager,
            NativeCallbackTable* nativeCallbackTable, const std::string& hostPlayerID,
            const std::string& worldID) override;
  // The base's tick, then (speed above 0.0001) the infrequent callbacks of object sets, then one
  // lazy-save bucket.
  void update(double dt, double worldTime, double speed) override;
  // The base's move; a move the loaded faces cannot take loads the finest face under the object
  // through a temporary anchor and tries again. A changed owner face moves the id between the
  // faces' stored-object lists; an anchor follows the object to another face of its level.
  bool updateTriOwnerForObject(GameObject* object) override;
  void callFunctionForObjectsInSet(int32_t setIndex, const LuaRef& function) override;
  void callObjectCallbackTimer(uint64_t objectID, VXLuaRef& function) override;
  void callProximityCallback(VXLuaRef& function, GameObject* objectA, GameObject* objectB,
                             double distance2, bool inside) override;
  bool detailChangeRemovesPhysics(GameObject*) override { return false; }
  // A loaded dynamic object stops being dynamic, the scripts' objectDynamicPhysicsChangedFunction
  // hears (id, false), and the object is stored and sent.
  void dynamicObjectSettled(uint64_t objectID) override;
  // An object without dynamic physics and with PHYSICS_TYPE_NONE keeps its model. Otherwise the
  // model of the index (none for -1), and the object goes back into the world.
  void setModelIndex(uint64_t objectID, int32_t modelIndex) override;
  // Tells the path creator that the object was added (true) or removed (false).
  void objectPhysicsStateChanged(GameObject* object, bool inPhysics) override;
  // Loads the face's stored objects first, then gives its removed-transient mask (0 when the
  // terrain has none in memory).
  uint64_t removedTransientObjectsMaskForFace(TerrainFace* face) override;
  // Empties the vector, keeping its capacity.
  void releaseWorldTrianglesForObject(GameObject* object) override;
  // A new ServerGameObject with the fields given (model index 0, no model, no anchor, velocity as
  // given), entered in the object map; null after "%.6f:attempting to load dupe object: %llx" for
  // an id that is loaded.
  GameObject* loadObject(uint64_t objectID, TerrainFace* ownerFace, TerrainFace* currentFace,
                         bool stored, const LuaRef* sharedState, const LuaRef* privateState,
                         int32_t physicsType, bool dynamicPhysics, int32_t renderType,
                         uint32_t objectTypeIndex, const glm::dvec3& pos, const glm::dmat3& rotation,
                         const glm::dvec3& velocity, float scale) override;
  // Once per object: a stored object's pending store and lazy save are written first (unless it is
  // being removed), the path creator and the scripts ("gameObjectWillBeUnloaded") hear of it, the
  // base unloads it, and its id leaves the object sets of its faces.
  void objectWillBeUnloaded(GameObject* object) override;
  void objectWasLoaded(GameObject* object) override { GOM::objectWasLoaded(object); }
  // The base's removal. An object the scripts removed first leaves its mark: its anchor goes, a
  // stored object leaves its owner face's stored-object list, a transient one sets its bit of the
  // face's mask; also when it goes with its face before the flush.
  void removeObject(uint64_t objectID) override;
  // The type of a loaded object changes (physics type of the type when known, model reloaded
  // when asked, body retyped); it is stored and sent, the path creator hears.
  virtual void changeObjectType(uint64_t objectID, uint32_t objectTypeIndex);

  // --- PathObjectManager -----------------------------------------------------------------------------
  GameObject* getGameObjectIfNotRemoved(uint64_t objectID) override;
  void forEachLoadedObject(const std::function<void(GameObject*)>& visit) override;
  void setPathCreator(PathCreator* creator) override { pathCreator = creator; }

  // --- ServerTerrainObjectHooks ------------------------------------------------------------------
  // The walk of preventFutureTransientObjectsNearObject, started at the face.
  void makeFaceObjectsPermanent(TerrainFace* face) override;

  // --- Storage ---------------------------------------------------------------------------------------
  // counter * 32 + 21; the incremented counter is written at once.
  uint64_t reserveUniqueID();
  // Writes the object's record; a transient object is refused with
  // "%.6f:Trying to store transient object:%llx".
  void storeObject(ServerGameObject* object);
  // Turns a transient object into a stored one: its bit in the owner face's mask, its id in the
  // face's stored-object list, stored, written, announced as created at the next flush.
  void makeObjectStored(ServerGameObject* object);
  // From the object's current face up while the level is above 12, stopping at a face whose mask
  // is all ones: the mask becomes all ones and the face's own transient objects become stored.
  void preventFutureTransientObjectsNearObject(uint64_t objectID);
  // Queues a lazy write of the object's lazy private state (once while one is queued).
  void saveLazyPrivateStateForObjectWithID(uint64_t objectID);
  // Writes the lazy private states of one bucket and moves on to the next.
  void flushLazySaveBucket();

  // --- Script operations -------------------------------------------------------------------------------
  void setSharedState(uint64_t objectID, const LuaRef& value);
  void setPrivateState(uint64_t objectID, const LuaRef& value);
  void setLazyPrivateState(uint64_t objectID, const LuaRef& value);
  // Stores (a transient object becomes stored) and sends the object at the next flush; an object
  // without a shared state gets an empty table as one.
  void saveObject(uint64_t objectID);
  // Unloads the object now and removes it at the next flush; "%.6f:game object not found %llx"
  // for an id that is not loaded.
  void removeGameObject(uint64_t objectID);
  // Creation from a script table (see ServerGOMLua.cpp); 0 when nothing was created. An "addLevel"
  // below kMinAddLevel is a Lua argument error; one above subdivisions + 1 is logged and gives 0.
  uint64_t createGameObjectWithID(uint64_t objectID, const LuaRef& table);
  void setAlwaysSendForObjectWithID(uint64_t objectID, uint64_t clientID, bool alwaysSend);
  void sendNotificationForObject(uint64_t objectID, int32_t typeIndex, const LuaRef& value);
  void sendSnapObjectMatrix(uint64_t objectID, bool deferToNextTick);
  void setAnchorForObjectWithID(uint64_t objectID, bool includeNeighbours, int32_t anchorLevel,
                                int32_t subdivLevel);
  void setDualAnchorForObjectWithID(uint64_t objectID, bool includeNeighbours, int32_t anchorLevel,
                                    int32_t subdivLevel, int32_t anchorLevelB, int32_t subdivLevelB);
  void removeAnchorForObjectWithID(uint64_t objectID);

  // --- Per tick ---------------------------------------------------------------------------------------
  // Messages 10 and 9 to the clients that qualify, the queued stores, the queued removals with
  // their messages 4, then the snaps carried over. A delta function that fails for an object
  // (logged, with one "ERROR:" line) leaves that object's update without a delta; a script told
  // of a removal that fails does not keep the object. Whatever fails, the flush spends its queues.
  void flushChanges();
  // The shared states of the face's stored objects: loaded ones as they are now, the others from
  // their records (an id without a decodable record is left out).
  FaceObjectStatesData getObjectStatesForFace(uint64_t faceID);

  // --- Helpers -------------------------------------------------------------------------------------------
  ServerGameObject* getServerObject(uint64_t objectID) const;
  // The object's replicated state with its shared state serialised (empty when none).
  GameObjectSharedServerStateSaveData sharedStateRecord(ServerGameObject* object);
  // The same written into `record`, whose strings keep their capacity.
  void fillSharedStateRecord(ServerGameObject* object, GameObjectSharedServerStateSaveData& record);
  // Registers the script class "ServerGOM" in the state (reopened when registered before).
  static void registerLuaClass(lua_State* L);

  // --- Fields ------------------------------------------------------------------------------------------
  Server* server;
  PathCreator* pathCreator = nullptr;
  DatabaseEnvironment* worldDatabase;
  Database* gomDatabase;     // "GOM", owned by the environment
  Database* objectDatabase;  // "obj", owned by the environment
  uint64_t uniqueIDCounter = 1;
  std::set<uint64_t> updatedObjectIDs;
  std::set<uint64_t> createdObjectIDs;
  std::set<uint64_t> objectIDsToStore;
  std::set<uint64_t> objectIDsToRemove;
  std::array<std::set<uint64_t>, kLazySaveBucketCount> lazySaveBuckets;
  int32_t lazySaveInsertIndex = 0;
  int32_t lazySaveFlushIndex = 0;
  std::map<uint64_t, std::vector<ObjectNotification>> notificationsByObjectID;
  std::set<uint64_t> snapObjectIDs;
  std::set<uint64_t> nextTickSnapObjectIDs;
  std::unique_ptr<VXLuaRef> deltaCompressSharedStateFunction;

 protected:
  // The base's, and the path creator lets go of the object.
  void objectWillBeDeleted(GameObject* object) override;

 private:
  ServerTerrain* serverTerrain() const;
  // Writes the object's lazy private state now and clears its flag.
  void writeLazyPrivateState(ServerGameObject* object);
  // One stored object of a face, from its record (Loading the stored objects of a face).
  void loadStoredObject(TerrainFace* face, uint64_t objectID);
  // The walk of preventFutureTransientObjectsNearObject from a face.
  void preventFutureTransientObjectsFromFace(TerrainFace* face);
  // The counter when "gameObjectManager" cannot be read: above the largest id ending in 21.
  uint64_t counterFromStoredObjects();
  void runInfrequentCallbacks(double dt, double speed);
  // The end of every flush, also of one that failed: the removal and notification queues are
  // spent, the snaps queued for the next tick become this tick's and are its first updates.
  void finishFlush();
  // Moves the object's id from one face's stored-object list to another's (either may be null).
  void moveStoredObjectID(uint64_t objectID, TerrainFace* from, TerrainFace* to);

  // storeObject's record and its bytes, reused by every store: once their strings have grown, a
  // store allocates nothing of its own.
  GameObjectSaveData storeRecord;
  std::string storeBytes;
  bool storing = false;  // a store is under way: a nested one takes a record of its own
  void storeObjectWith(ServerGameObject* object, GameObjectSaveData& record, std::string& bytes);

  // The owner face of each object the scripts removed, as it was then: the face may be merged
  // away before the flush, and the object's pointer with it.
  std::map<uint64_t, FaceID> removedObjectOwners_;
  // Objects whose objectWillBeUnloaded is under way.
  std::set<uint64_t> unloadingObjectIDs_;
};
