#pragma once
// The messages between the main thread and the logic thread.
//
// Both directions are a ThreadSafeQueue<LogicThreadMessage>: the main thread is the only producer
// of the input queue and the only consumer of the output queue, the logic thread the other way
// round. A message is a type code and a pointer to a heap payload whose type the code fixes (null
// where a code carries none). Pushing hands the payload over: the sender no longer touches it and
// the receiver frees it after handling, unless a code says otherwise. A payload that nobody will
// handle (a message dropped, or left on a queue when the logic object goes) is freed by the one
// function of its queue, freeLogicInputPayload or freeLogicOutputPayload, which know every code.
//
// Script callbacks travel inside PendingFunctionCall records as VXLuaRef references of the Lua
// state that made them. A callback is called and released only on its own thread; freeing a
// record on any other thread abandons the callback (VXLuaRef::abandon) instead of releasing it.
//
// ModNameAndVersion, ServerData and ClientToServerMessage, the records of the internal server's
// queues, are those of server/ServerProtocol.h.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "scripting/VXLuaRef.h"
#include "server/ServerProtocol.h"

class ClientObjectManagerInterface;
class ClientPhysics;
class ClientTerrainInterface;
class ParticleManagerInterface;
class PhysicsSnapshot;

// Main thread to logic thread.
enum LogicInputType : uint8_t {
  LOGIC_INPUT_UPDATE = 0,
  LOGIC_INPUT_DOWNLOAD_SERVER_FILES = 1,
  LOGIC_INPUT_INITIALIZE = 2,
  LOGIC_INPUT_CALL_SERVER_FUNCTION = 3,
  LOGIC_INPUT_CALL_LOGIC_THREAD_FUNCTION = 4,
  LOGIC_INPUT_MAIN_THREAD_FUNCTION_RESULT = 5,
  LOGIC_INPUT_ALLOW_LAN_CONNECTIONS = 6,
  LOGIC_INPUT_DISALLOW_LAN_CONNECTIONS = 7,
  LOGIC_INPUT_SHUTDOWN = 8,  // always the last message
};

// Logic thread to main thread.
enum LogicOutputType : uint8_t {
  LOGIC_OUTPUT_WORLD_INFO = 0,
  LOGIC_OUTPUT_LOAD_STATE = 1,
  LOGIC_OUTPUT_READY_TO_LOAD_WORLD = 2,
  LOGIC_OUTPUT_READY_TO_DISPLAY_WORLD = 3,
  LOGIC_OUTPUT_WORLD_TIME = 4,
  LOGIC_OUTPUT_CALL_MAIN_THREAD_FUNCTION = 5,
  LOGIC_OUTPUT_LOGIC_THREAD_FUNCTION_RESULT = 6,
  // Payload: one byte made with `new uint8_t`, the network connection's disconnect code (1); the
  // receiver deletes it.
  LOGIC_OUTPUT_DISCONNECTED = 7,
  LOGIC_OUTPUT_SERVER_FUNCTION_RESULT = 8,
  LOGIC_OUTPUT_ANIMATION_CHANGES = 9,
  LOGIC_OUTPUT_SERVER_SIGNAL = 10,
  // Payload: JoinRefusal. The world cannot be joined; the main end takes it before the world
  // loads, as it takes LOGIC_OUTPUT_DISCONNECTED.
  LOGIC_OUTPUT_JOIN_REFUSED = 11,
};

struct LogicThreadMessage {
  uint8_t type = 0;
  void* payload = nullptr;
};

// ---- Payloads -----------------------------------------------------------------------------------

// LOGIC_INPUT_UPDATE: one step of the main thread's world.
struct LogicFrameInput {
  glm::dvec3 playerPosition{0.0};  // world units
  glm::dvec3 viewDirection{0.0};   // the negated third axis of the player's rotation
  double heightAboveTerrain = 0.0;
  double detailFactor = 0.0;         // 3 * 0.83^((renderDistance + 1.2) * 0.7)
  double renderDistance = 3.0;       // within [0.1, 15]
  double decalRenderDistance = 0.0;  // 5 * d^1.2 + 4 for a decal distance setting d above 1, else 0
  double worldTime = 0.0;
  double speedMultiplier = 1.0;
  int32_t speedIndex = 1;
  int32_t mapMode = 0;               // 0: the normal view
  int32_t animationBufferIndex = 0;  // the animation buffer the main thread expects filled next
  int32_t animatedObjectsCount = 5;  // the budget of animated objects
};

// LOGIC_INPUT_INITIALIZE: the client world the main thread made (Logic::createClientWorld) and what
// it was made for. None of it is the logic object's until the logic thread takes it over as it
// handles the message; a record freed unhandled deletes the uninitialised world (the terrain, then
// the manager, then the physics world) on the thread that frees it.
struct ClientWorldStart {
  ClientWorldStart();
  ~ClientWorldStart();
  ClientWorldStart(const ClientWorldStart&) = delete;
  ClientWorldStart& operator=(const ClientWorldStart&) = delete;

  std::string worldID;
  int32_t seed = 0;
  int32_t maxSubdivisionLevel = 0;
  std::string serializedWorldGenOptions;  // a serialised Lua value; empty for none
  std::map<std::string, uint32_t> particleEmitterTypes;
  PhysicsSnapshot* physicsQueries = nullptr;  // borrowed for the life of the client world
  glm::dvec3 playerPosition{0.0};
  // Linked to each other, uninitialised.
  std::unique_ptr<ClientPhysics> physics;
  std::unique_ptr<ClientObjectManagerInterface> objects;
  std::unique_ptr<ClientTerrainInterface> terrain;
  std::unique_ptr<ParticleManagerInterface> particles;
};

// One call of a named script function on another thread or on the server.
struct PendingFunctionCall {
  // 0 when made; the logic thread numbers only the server calls that carry a callback.
  int32_t callID = 0;
  std::string functionName;
  // The argument serialised by the calling thread; empty for none.
  std::string serializedArgument;
  // The callback in the calling thread's Lua state, or none. Used and released on that thread only.
  std::unique_ptr<VXLuaRef> callback;
};

struct FunctionCallResult {
  std::unique_ptr<PendingFunctionCall> call;  // the call record as it was posted
  std::string serializedResult;               // empty for no result
};

// LOGIC_OUTPUT_WORLD_INFO: what the main thread learns of the world from its initial data.
struct ClientWorldInfo {
  std::string worldName;
  std::string worldID;
  std::string seed;           // the seed text
  std::string luaClientData;  // a serialised Lua value for the main thread's scripts
  int32_t typeMapIndex = 0;
  double worldTime = 0.0;
  double speedMultiplier = 1.0;
  int32_t speedIndex = 1;
  double sunRotationSpeed = 0.0;
  double yearSpeed = 0.0;
  uint8_t globalTimeZone = 0;
  int32_t terrainLevelReduction = 0;
  std::string worldGenOptions;  // a serialised Lua value
  std::vector<ModNameAndVersion> mods;
};

// LOGIC_OUTPUT_LOAD_STATE
struct LoadStateUpdate {
  std::string label;
  int32_t index = 0;  // 0-based step
  int32_t total = 0;
};

// LOGIC_OUTPUT_WORLD_TIME
struct WorldTimeUpdate {
  double worldTime = 0.0;
  double speedMultiplier = 1.0;
  int32_t speedIndex = 1;
};

// A script's animation change of one object; the indices are 1-based as the script gave them.
struct AnimationChange {
  int32_t groupIndex = 0;
  int32_t animationIndex = 0;
  double rate = 1.0;
};

// LOGIC_OUTPUT_ANIMATION_CHANGES. The receiver owns this record only: the map and the set are one
// of the logic object's two animation buffers, which the main thread reads (never changes) until it
// flips its animation buffer index; the logic thread leaves that buffer alone until an update
// carries the flipped index.
struct AnimationChangeBatch {
  const std::map<uint64_t, AnimationChange>* changes = nullptr;
  const std::set<uint64_t>* changedObjects = nullptr;
};

// A mod of the world that came from the server and waits for the player's approval.
struct ModAwaitingApproval {
  std::string name;
  std::string version;
  std::string sha256;  // of the downloaded archive, 64 lower-case hexadecimal digits
};

// LOGIC_OUTPUT_JOIN_REFUSED: why the world cannot be joined, and the server's mods that would run
// only once the player approves them (empty for other reasons).
struct JoinRefusal {
  std::string reason;
  std::vector<ModAwaitingApproval> modsAwaitingApproval;
};

// ---- Freeing -------------------------------------------------------------------------------------

// Frees the payload of an input message by its code and clears the pointer; codes without a
// payload, or unknown ones, free nothing. A callback of a call record is released when the calling
// thread owns it and abandoned otherwise.
void freeLogicInputPayload(LogicThreadMessage& message);
// The same for the output queue.
void freeLogicOutputPayload(LogicThreadMessage& message);
// Frees a call record; its callback as above.
void freePendingFunctionCall(std::unique_ptr<PendingFunctionCall> call);
