#pragma once
// The game object of the authoritative world: a GameObject that the server object manager
// (ServerGOM) creates, loads from the world database, stores and sends to the clients. Beyond the
// base it keeps the object's three script states, its terrain anchor settings, the clients that
// receive every update of it, and whether a lazy save of it is pending.
//
// The three states are references to the very Lua values the scripts passed (never copies): a
// script that changes a field of a table it gave as shared state changes what the next store
// writes and what the next creation message carries. A state set to nil is no state.
//
// | state        | sent to clients                                    | stored                        |
// | shared       | whole when created, as a script-made delta later   | with the object's record      |
// | private      | never                                              | with the object's record      |
// | lazy private | never                                              | "z" + id, only when asked     |
//
// What the path creator keeps per object (its registered faces and path nodes) lives in the
// path creator's own PathObject records, made and dropped by its object hooks.
//
// Threads: the internal-server thread only; every state use checks the thread that made it.

#include <cstdint>
#include <memory>
#include <set>

#include "objects/GameObject.h"
#include "scripting/VXLuaRef.h"

class ServerGOM;

class ServerGameObject : public GameObject {
 public:
  explicit ServerGameObject(ServerGOM* manager);
  // Releases the three states (the base goes after).
  ~ServerGameObject() override;

  // Nothing when the flag already has this value. Otherwise the base's change (out of the world,
  // flag, render type dynamic or static, back into the world), then the manager's "saveObject",
  // so that the change is stored and sent.
  void setDynamicPhysics(bool dynamic) override;
  // A new table in the manager's Lua state, keys set in this order: "uniqueID" (hex text),
  // "objectTypeIndex", "modelIndex", "rotation" (mat3), "scale", "renderType", "detailLevel",
  // "stored", "normalizedPos" (vec3), "dynamicPhysics", "pos" (vec3), then "sharedState",
  // "privateState" and "lazyPrivateState" when the object has them (the same Lua values).
  LuaRef pushLuaTable() override;
  // The server has nothing to do when an object moves.
  void transformDidChange() override {}

  // A state becomes a reference to `value`; nil gives no state.
  static void assignState(std::unique_ptr<VXLuaRef>& state, const LuaRef& value);

  ServerGOM* serverManager() const;

  // Face at anchorLevel under the object when the anchor was last set or moved; 0 until an anchor
  // is first set and kept when it is removed.
  uint64_t anchorFaceID = 0;
  // 0 none; 1 the face; 2 the face and its neighbours.
  uint8_t anchorType = 0;
  uint8_t anchorLevel = 0;
  uint8_t anchorSubdivLevel = 0;
  // The coarser anchor of a dual anchor; 0 and 0 for a single one.
  uint8_t lowestDetailAnchorLevel = 0;
  uint8_t lowestDetailAnchorSubdivLevel = 0;
  // 1 while the id waits in a lazy-save bucket.
  uint8_t lazySaveQueued = 0;
  std::set<uint64_t> alwaysSendClientIDs;
  std::unique_ptr<VXLuaRef> sharedState;
  std::unique_ptr<VXLuaRef> privateState;
  std::unique_ptr<VXLuaRef> lazyPrivateState;
};
