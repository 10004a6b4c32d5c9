#pragma once
// The logic thread's end of the particle system: logic-thread scripts add, update and remove
// particle emitters through the script class "ParticleManager" (the same name as the main thread's
// class); the requests of one logic frame are collected in `pending` and handed to the particle
// thread at the end of the frame as one EmitterBatch through `batchQueue`.
//
// Life: the logic object makes it on the main thread with the client world (createClientWorld); the
// logic thread registers the script class at its initialisation (registerLua) and flushes once per
// frame; the logic thread's clean-up deletes it. The world gives the particle thread the
// `batchQueue` pointer (createClientWorld returns it); because the queue is shared
// (std::shared_ptr), the particle thread's copy stays valid even when this interface is deleted
// before the particle thread has stopped.
//
// Threads: everything but the queue belongs to the logic thread. The queue has one producer (the
// logic thread) and one consumer (the particle thread), guarded by its own mutex.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "NativeInterface.h"
#include "foundation/ThreadSafeQueue.h"

class VXLuaEnvironment;
struct lua_State;

// What a script gives an emitter after its type or id: position (vec3), rotation (mat3), values
// (vec4) and a flag, from stack slots first to first + 3. A vector of the wrong type raises a Lua
// argument error. Shared by the logic thread's and the main thread's "ParticleManager".
struct ParticleEmitterScriptArguments {
  double position[3];
  double rotation[9];
  double values[4];
  bool flag;
};
ParticleEmitterScriptArguments readParticleEmitterScriptArguments(lua_State* L, int first);

// One logic frame's emitter requests, in call order.
struct EmitterBatch {
  std::vector<ParticleEmitterAdd> adds;
  std::vector<ParticleEmitterUpdate> updates;
  std::set<uint32_t> removals;

  bool empty() const { return adds.empty() && updates.empty() && removals.empty(); }
};

// The request records that both the logic thread's and the main thread's script classes make;
// every byte not named is zero.
ParticleEmitterAdd makeParticleEmitterAdd(uint32_t emitterID, int32_t globalTypeIndex,
                                          const double* position3, const double* rotation9,
                                          const double* values4, bool scriptBool);
ParticleEmitterUpdate makeParticleEmitterUpdate(uint32_t emitterID, const double* position3,
                                                const double* rotation9, const double* values4,
                                                bool scriptBool);

class ParticleManagerInterface {
 public:
  ParticleManagerInterface();

  // Logic thread, at the initialisation: registers "ParticleManager" (addEmitter, updateEmitter,
  // removeEmitter) and calls "setBridge" of "logicThread/particleManagerInterface" with this
  // interface and a table of emitter type name -> index.
  void registerLua(VXLuaEnvironment* environment,
                   const std::map<std::string, uint32_t>& emitterTypes);

  // The script methods' work (logic thread).
  uint32_t addEmitter(int32_t globalTypeIndex, const double* position3, const double* rotation9,
                      const double* values4, bool scriptBool);
  void updateEmitter(uint32_t emitterID, const double* position3, const double* rotation9,
                     const double* values4, bool scriptBool);
  void removeEmitter(uint32_t emitterID);

  // Logic thread, once per frame: pushes `pending` as one batch when it holds any request, and
  // empties it; does nothing otherwise.
  void flushToParticleThread();

  std::shared_ptr<ThreadSafeQueue<EmitterBatch>> batchQueue;
  EmitterBatch pending;
  uint32_t nextEmitterId = 0;
};
