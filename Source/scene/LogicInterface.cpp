/*
 * Connects the main thread's scripts with the logic thread through the owned Logic. Scripts post
 * calls into its inputQueue (postCall), and update drains its outputQueue once per step,
 * dispatching by message type. Before loading, the messages feed the world's load flags and load
 * state; after loading, they run main-thread functions, call results, world time and animation
 * changes. Each payload is a raw pointer that its case takes into a unique_ptr or passes on, and
 * dropOutput frees any other. A main-thread function's answer returns to the logic thread as a
 * further input message carrying the original call.
 */
#include "scene/LogicInterface.h"

#include <cmath>

#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "logic/Logic.h"
#include "scene/World.h"
#include "scripting/LuaSerialization.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "scripting/VXLuaRef.h"
#include "scripting/bind/Bind.h"
#include "services/AnimationManager.h"

LogicInterface::LogicInterface(World* owner, VulkanContext* vulkanContext, const std::string& player,
                               bool allowLanConnections, const std::string& locale,
                               const std::string& serializedAppModValue,
                               const std::vector<std::string>& modSearchPaths, ClientWorldFactory clientWorlds)
    : world(owner), playerID(player) {
  // The world's clientID is read here, so the owner must have set it before making this object.
  logic = std::make_unique<Logic>(vulkanContext, playerID, world->clientID, allowLanConnections, locale,
                                  serializedAppModValue, modSearchPaths, std::move(clientWorlds));
}

// The registered script functions are released first, then the logic with its queues.
LogicInterface::~LogicInterface() {
  mainThreadFunctions.clear();
  logic.reset();
}

// ---- Scripts ----

void LogicInterface::registerLua(VXLuaEnvironment* luaEnvironment) {
  vxbind::getGlobalNamespace(luaEnvironment->state())
      .beginClass<LogicInterface>("LogicInterface")
      .addFunction("callServerFunction", &LogicInterface::callServerFunction)
      .addFunction("registerMainThreadFunction", &LogicInterface::registerMainThreadFunction)
      .addFunction("callLogicThreadFunction", &LogicInterface::callLogicThreadFunction)
      .endClass();
  luaEnvironment->getModule("mainThread/logicInterface")->callFunction("setBridge", this);
}

// Stack layout: 1 is the object, 2 the function name, 3 the argument, 4 the callback. Only a
// truthy callback or argument is kept.
void LogicInterface::postCall(lua_State* L, uint8_t inputType) {
  auto call = std::make_unique<PendingFunctionCall>();
  call->functionName = vxbind::Stack<std::string>::get(L, 2);
  if (lua_toboolean(L, 4)) call->callback = std::make_unique<VXLuaRef>(LuaRef::fromStack(L, 4));
  // False travels as no argument, as nil does.
  if (lua_toboolean(L, 3)) call->serializedArgument = serializeLuaValueAt(L, 3);
  // The call is released into the message, and from here the logic thread owns it and its
  // callback.
  logic->inputQueue.push(LogicThreadMessage{inputType, call.release()});
}

// Nothing is returned to the script: any answer arrives later through the callback, in
// applyFunctionResult.
int LogicInterface::callServerFunction(lua_State* L) {
  postCall(L, LOGIC_INPUT_CALL_SERVER_FUNCTION);
  return 0;
}

int LogicInterface::callLogicThreadFunction(lua_State* L) {
  postCall(L, LOGIC_INPUT_CALL_LOGIC_THREAD_FUNCTION);
  return 0;
}

int LogicInterface::registerMainThreadFunction(lua_State* L) {
  const std::string name = vxbind::Stack<std::string>::get(L, 2);
  if (!lua_toboolean(L, 3)) return 0;  // an earlier registration stays
  // A truthy value replaces any earlier function under the same name.
  mainThreadFunctions[name] = std::make_unique<VXLuaRef>(LuaRef::fromStack(L, 3));
  return 0;
}

// ---- Calls from the logic thread ----

void LogicInterface::runMainThreadFunction(std::unique_ptr<PendingFunctionCall> call) {
  auto found = mainThreadFunctions.find(call->functionName);
  if (found == mainThreadFunctions.end()) {
    VXLog("ERROR:Attempting to call unregistered main thread function named:%s", call->functionName.c_str());
    // The callback belongs to the logic thread's state: it is dropped, never released here.
    if (call->callback) call->callback->abandon();
    return;
  }
  lua_State* L = world->luaEnvironment->state();
  // The argument stays nil when nothing was serialized (nil or false at the caller) or when
  // reading fails.
  LuaRef argument(L);
  if (!call->serializedArgument.empty() && !deserializeLuaValue(argument, call->serializedArgument)) {
    VXLog("ERROR:The argument of main thread function %s could not be read; it is called with nil",
          call->functionName.c_str());
  }
  LuaRef result(L);
  try {
    result = VXLuaRefCall(*found->second, argument);
  } catch (const LuaException&) {
    // Logged by the call; the logic thread's callback cannot run on this thread.
    if (call->callback) call->callback->abandon();
    throw;
  }
  // Without a callback the result is simply discarded, and the call is freed with its unique_ptr.
  if (!call->callback) return;
  auto answer = std::make_unique<FunctionCallResult>();
  // A nil or false result leaves serializedResult empty, which applyFunctionResult turns into a
  // callback call with no argument.
  if (!result.isNilOrFalse()) answer->serializedResult = serializeLuaValue(result);
  // The call travels back in the answer so the logic thread gets its own callback with the result.
  answer->call = std::move(call);
  logic->inputQueue.push(LogicThreadMessage{LOGIC_INPUT_MAIN_THREAD_FUNCTION_RESULT, answer.release()});
}

// ---- The per-step drain ----

namespace {
// A message nobody handles: its payload is freed here. A call from the logic thread carries a
// callback of the logic thread's state, which is abandoned: never called or released here.
void dropOutput(LogicThreadMessage& message) {
  if (message.type == LOGIC_OUTPUT_CALL_MAIN_THREAD_FUNCTION && message.payload) {
    auto* call = static_cast<PendingFunctionCall*>(message.payload);
    if (call->callback) call->callback->abandon();
  }
  freeLogicOutputPayload(message);
}
}  // namespace

void LogicInterface::update() {
  if (world->loaded_) updateLoaded();
  else updateBeforeLoading();
}

void LogicInterface::takeDisconnection(LogicThreadMessage& message) {
  // The payload is freed here; a null payload gives reason 0.
  std::unique_ptr<uint8_t> reason(static_cast<uint8_t*>(message.payload));
  world->connectionLost_ = true;
  world->connectionLostReason_ = reason ? *reason : 0;
}

void LogicInterface::updateBeforeLoading() {
  // Only before loading does each drain also push an update message to the logic thread.
  logic->inputQueue.push(LogicThreadMessage{LOGIC_INPUT_UPDATE, nullptr});
  LogicThreadMessage message;
  // tryPop takes every message queued so far; the loop ends at the first empty pop.
  while (logic->outputQueue.tryPop(message)) {
    switch (message.type) {
      case LOGIC_OUTPUT_WORLD_INFO: {
        std::unique_ptr<ClientWorldInfo> info(static_cast<ClientWorldInfo*>(message.payload));
        // Server files are requested only for a remote world, and only when applyWorldInfo returns
        // true.
        if (world->applyWorldInfo(*info) && isRemote) requestServerFiles(world->luaEnvironment, info->worldID);
        break;
      }
      case LOGIC_OUTPUT_LOAD_STATE: {
        std::unique_ptr<LoadStateUpdate> state(static_cast<LoadStateUpdate*>(message.payload));
        // The state is freed whether or not the load-state module exists.
        if (world->loadStateModule) {
          world->loadStateModule->callFunction("setLoadState", "downloading", state->label, state->index,
                                               state->total);
        }
        break;
      }
      case LOGIC_OUTPUT_READY_TO_LOAD_WORLD:
        world->readyToLoadWorld_ = true;
        break;
      case LOGIC_OUTPUT_READY_TO_DISPLAY_WORLD:
        readyToDisplay = true;
        break;
      case LOGIC_OUTPUT_DISCONNECTED:
        takeDisconnection(message);
        break;
      case LOGIC_OUTPUT_JOIN_REFUSED:
        // The world takes ownership of the refusal, and the connection counts as lost.
        world->joinRefusal_.reset(static_cast<JoinRefusal*>(message.payload));
        world->connectionLost_ = true;
        break;
      default:
        VXLog("logic got input of type:%d too eary. Probably leaking.", static_cast<int>(message.type));
        dropOutput(message);
        break;
    }
  }
}

void LogicInterface::updateLoaded() {
  LogicThreadMessage message;
  while (logic->outputQueue.tryPop(message)) {
    switch (message.type) {
      case LOGIC_OUTPUT_READY_TO_DISPLAY_WORLD:
        readyToDisplay = true;
        break;
      case LOGIC_OUTPUT_WORLD_TIME: {
        std::unique_ptr<WorldTimeUpdate> update(static_cast<WorldTimeUpdate*>(message.payload));
        applyWorldTime(*update);
        break;
      }
      case LOGIC_OUTPUT_CALL_MAIN_THREAD_FUNCTION:
        // A LuaException rethrown by runMainThreadFunction leaves this loop. Messages still queued
        // wait for the next update, and the popped call is freed by its unique_ptr.
        runMainThreadFunction(std::unique_ptr<PendingFunctionCall>(static_cast<PendingFunctionCall*>(message.payload)));
        break;
      case LOGIC_OUTPUT_LOGIC_THREAD_FUNCTION_RESULT:
      case LOGIC_OUTPUT_SERVER_FUNCTION_RESULT:
        applyFunctionResult(std::unique_ptr<FunctionCallResult>(static_cast<FunctionCallResult*>(message.payload)));
        break;
      case LOGIC_OUTPUT_DISCONNECTED:
        takeDisconnection(message);
        break;
      case LOGIC_OUTPUT_ANIMATION_CHANGES: {
        std::unique_ptr<AnimationChangeBatch> batch(static_cast<AnimationChangeBatch*>(message.payload));
        applyAnimationChanges(*batch);
        break;
      }
      default:
        // Loading messages (and a refusal) no longer apply.
        dropOutput(message);
        break;
    }
  }
}

void LogicInterface::applyWorldTime(const WorldTimeUpdate& update) {
  // If either value is not finite, the whole update is ignored, so neither the speed nor the time
  // changes.
  if (!std::isfinite(update.worldTime) || !std::isfinite(update.speedMultiplier)) {
    VXLog("ERROR:World time update ignored: worldTime %f or speedMultiplier %f is not finite", update.worldTime,
          update.speedMultiplier);
    return;
  }
  bool changed = false;
  // Both values are finite here. A multiplier counts as changed only at a difference of 1e-15 or
  // more: 1.0 against 1.0 + 1e-16 is no change.
  if (update.speedIndex != world->speedMultiplierIndex ||
      !(std::fabs(update.speedMultiplier - world->speedMultiplier) < 1e-15)) {
    world->speedMultiplier = update.speedMultiplier;
    world->speedMultiplierIndex = update.speedIndex;
    changed = true;
  }
  // The local clock is replaced only when it is off by more than 0.5. With a local 100.2, an
  // update of 100.6 is ignored and one of 100.8 is taken.
  if (std::fabs(update.worldTime - world->worldTime) > 0.5) world->worldTime = update.worldTime;
  // The script hears only of speed changes, never of a time correction alone.
  if (changed && world->speedMultiplierChangedFunction) {
    // Kept alive through its own call: the script may replace or clear it while it runs.
    const std::shared_ptr<VXLuaRef> function = world->speedMultiplierChangedFunction;
    VXLuaRefCall(*function, world->speedMultiplier, world->speedMultiplierIndex);
  }
}

void LogicInterface::applyFunctionResult(std::unique_ptr<FunctionCallResult> result) {
  std::unique_ptr<PendingFunctionCall> call = std::move(result->call);
  // A result with no call or no callback runs nothing, and both are freed when they go out of
  // scope.
  if (call && call->callback) {
    if (result->serializedResult.empty()) {
      VXLuaRefCall(*call->callback);
    } else {
      LuaRef value(world->luaEnvironment->state());
      if (!deserializeLuaValue(value, result->serializedResult)) {
        VXLog("ERROR:The result of %s could not be read; its callback gets nil", call->functionName.c_str());
      }
      VXLuaRefCall(*call->callback, value);
    }
  }
}

void LogicInterface::applyAnimationChanges(const AnimationChangeBatch& batch) {
  // The buffer index flips for every batch, even when nothing below is applied.
  world->animationBufferIndex = world->animationBufferIndex == 0 ? 1 : 0;
  if (!world->animationManager || !batch.changes || !batch.changedObjects) return;
  // Only objects listed in changedObjects that also have an entry in changes are applied.
  for (uint64_t objectID : *batch.changedObjects) {
    auto entry = batch.changes->find(objectID);
    if (entry == batch.changes->end()) continue;
    world->animationManager->setAnimationIndexForObject(objectID, entry->second.groupIndex,
                                                        entry->second.animationIndex, entry->second.rate);
  }
}

// ---- A remote world's files ----

std::vector<ModNameAndVersion> modsFromModInfos(const LuaRef& infos) {
  std::vector<ModNameAndVersion> mods;
  if (!infos.isTable()) return mods;
  // The walk stops at the first index that is not a table. An entry without a string name is
  // skipped without ending it, and a missing version stays the default.
  for (int i = 1;; ++i) {
    LuaRef entry = infos[i];
    if (!entry.isTable()) break;
    LuaRef name = entry["name"];
    if (!name.isString()) continue;
    ModNameAndVersion mod;
    mod.name = name.cast<std::string>();
    LuaRef info = entry["info"];
    if (info.isTable()) {
      LuaRef version = info["version"];
      if (version.isString()) mod.version = version.cast<std::string>();
    }
    mods.push_back(std::move(mod));
  }
  return mods;
}

void LogicInterface::requestServerFiles(VXLuaEnvironment* luaEnvironment, const std::string& worldID) {
  const std::string modsFolder = getPlayerWorldPath(playerID, worldID, "mods");
  LuaRef infos = luaEnvironment->getModule("common/modUtility")->callFunction("getModInfos", modsFolder);
  auto mods = std::make_unique<std::vector<ModNameAndVersion>>(modsFromModInfos(infos));
  // The list's ownership passes to the message and so to the logic thread.
  logic->inputQueue.push(LogicThreadMessage{LOGIC_INPUT_DOWNLOAD_SERVER_FILES, mods.release()});
}
