/*
 * Builds the fixed-layout add and update records that the particle thread consumes and collects
 * them into the frame's EmitterBatch; the three script wrappers read a script's arguments and
 * forward them to the member methods, and flushToParticleThread moves the whole batch into the
 * shared queue. Emitter ids come from a per-interface counter and go back to the script at once,
 * before the particle thread has seen the add. registerLua must run before any script uses the
 * class, and it hands the emitter type table to the Lua bridge module.
 */
#include "logic/ParticleManagerInterface.h"

#include <cstring>

#include "scripting/LuaVectors.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "scripting/bind/Bind.h"

ParticleEmitterAdd makeParticleEmitterAdd(uint32_t emitterID, int32_t globalTypeIndex,
                                          const double* position3, const double* rotation9,
                                          const double* values4, bool scriptBool) {
  ParticleEmitterAdd add;
  // Zeroing the whole record first also clears padding and every field not assigned below.
  std::memset(&add, 0, sizeof(add));
  add.emitterID = emitterID;
  // Copies as many bytes as the record's field holds, so each source array must be at least that
  // large; the script path passes exactly 3, 9 and 4 doubles.
  std::memcpy(add.emitter.position, position3, sizeof(add.emitter.position));
  std::memcpy(add.emitter.rotation, rotation9, sizeof(add.emitter.rotation));
  std::memcpy(add.emitter.values, values4, sizeof(add.emitter.values));
  // Stored as 0 or 1.
  add.emitter.scriptBool = scriptBool ? 1 : 0;
  add.emitter.globalTypeIndex = globalTypeIndex;
  return add;
}

ParticleEmitterUpdate makeParticleEmitterUpdate(uint32_t emitterID, const double* position3,
                                                const double* rotation9, const double* values4,
                                                bool scriptBool) {
  ParticleEmitterUpdate update;
  std::memset(&update, 0, sizeof(update));
  update.emitterID = emitterID;
  std::memcpy(update.update.position, position3, sizeof(update.update.position));
  std::memcpy(update.update.rotation, rotation9, sizeof(update.update.rotation));
  std::memcpy(update.update.values, values4, sizeof(update.update.values));
  update.update.scriptBool = scriptBool ? 1 : 0;
  return update;
}

ParticleManagerInterface::ParticleManagerInterface()
    : batchQueue(std::make_shared<ThreadSafeQueue<EmitterBatch>>()) {}

uint32_t ParticleManagerInterface::addEmitter(int32_t globalTypeIndex, const double* position3,
                                              const double* rotation9, const double* values4,
                                              bool scriptBool) {
  // Ids start at 0 and wrap around after 2^32 adds.
  uint32_t id = nextEmitterId++;
  pending.adds.push_back(
      makeParticleEmitterAdd(id, globalTypeIndex, position3, rotation9, values4, scriptBool));
  return id;
}

void ParticleManagerInterface::updateEmitter(uint32_t emitterID, const double* position3,
                                             const double* rotation9, const double* values4,
                                             bool scriptBool) {
  pending.updates.push_back(
      makeParticleEmitterUpdate(emitterID, position3, rotation9, values4, scriptBool));
}

// A set: removing one id twice in a frame leaves one entry, and removals come out sorted by id
// rather than in call order.
void ParticleManagerInterface::removeEmitter(uint32_t emitterID) { pending.removals.insert(emitterID); }

void ParticleManagerInterface::flushToParticleThread() {
  // No batch is pushed for a frame without requests, so the particle thread never receives an
  // empty one.
  if (pending.empty()) return;
  batchQueue->push(std::move(pending));
  // A moved-from vector's contents are unspecified; assigning a fresh batch makes `pending`
  // certainly empty for the next frame.
  pending = EmitterBatch();
}

ParticleEmitterScriptArguments readParticleEmitterScriptArguments(lua_State* L, int first) {
  ParticleEmitterScriptArguments a{};
  luaReadDoubles(L, first, a.position, 3, "vec3");
  luaReadDoubles(L, first + 1, a.rotation, 9, "mat3");
  luaReadDoubles(L, first + 2, a.values, 4, "vec4");
  // lua_toboolean counts a missing argument or nil as false, and any value other than nil or false
  // as true.
  a.flag = lua_toboolean(L, first + 3) != 0;
  return a;
}

namespace {

// Each wrapper reads its own arguments from stack slot 2 on, past the object the method was called
// on.
ParticleManagerInterface* interfaceAt(lua_State* L) {
  return static_cast<ParticleManagerInterface*>(
      vxbind::getSelf(L, vxbind::classInfo<ParticleManagerInterface>()));
}

// (type index, position, rotation, values, boolean) -> id
int addEmitterFromScript(lua_State* L) {
  ParticleManagerInterface* self = interfaceAt(L);
  // The Lua integer is cut to 32 bits: 2^32 + 3 gives type index 3.
  const auto typeIndex = static_cast<int32_t>(vxbind::Stack<int64_t>::get(L, 2));
  const ParticleEmitterScriptArguments a = readParticleEmitterScriptArguments(L, 3);
  lua_pushinteger(L, self->addEmitter(typeIndex, a.position, a.rotation, a.values, a.flag));
  return 1;
}

// (id, position, rotation, values, boolean)
int updateEmitterFromScript(lua_State* L) {
  ParticleManagerInterface* self = interfaceAt(L);
  // Cut to 32 bits as well, so -1 names emitter 4294967295.
  const auto id = static_cast<uint32_t>(vxbind::Stack<int64_t>::get(L, 2));
  const ParticleEmitterScriptArguments a = readParticleEmitterScriptArguments(L, 3);
  self->updateEmitter(id, a.position, a.rotation, a.values, a.flag);
  return 0;
}

int removeEmitterFromScript(lua_State* L) {
  ParticleManagerInterface* self = interfaceAt(L);
  self->removeEmitter(static_cast<uint32_t>(vxbind::Stack<int64_t>::get(L, 2)));
  return 0;
}

}  // namespace

void ParticleManagerInterface::registerLua(VXLuaEnvironment* environment,
                                           const std::map<std::string, uint32_t>& emitterTypes) {
  lua_State* L = environment->state();
  vxbind::getGlobalNamespace(L)
      .beginClass<ParticleManagerInterface>("ParticleManager")
      .addFunction("addEmitter", &addEmitterFromScript)
      .addFunction("updateEmitter", &updateEmitterFromScript)
      .addFunction("removeEmitter", &removeEmitterFromScript)
      .endClass();
  LuaRef types = LuaRef::newTable(L);
  // Indices become Lua integers; keys are filled in the map's name order.
  for (const auto& [name, index] : emitterTypes) types[name] = static_cast<int64_t>(index);
  // The class is registered above first, so `this` reaches the bridge as a "ParticleManager"
  // object with its three methods.
  environment->getModule("logicThread/particleManagerInterface")->callFunction("setBridge", this, types);
}
