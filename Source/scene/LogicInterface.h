#pragma once
// The main thread's end of the client logic thread for one world.
//
// The world makes it right after its own construction (World::createLogicInterface), before the
// logic thread is started, and owns it. It owns the Logic object and turns what the logic thread
// posts into effects on the main thread (world information, loading progress, readiness, world
// time, calls and results of script functions, a lost connection or a refused join, animation
// changes). The main thread's scripts reach the logic thread and the server through the Lua class
// "LogicInterface" (registerLua): "callServerFunction", "registerMainThreadFunction",
// "callLogicThreadFunction".
//
// update() runs at the start of every fixed step. Until the world is loaded it posts one empty
// LOGIC_INPUT_UPDATE per step (the logic thread has no clock of its own) and takes only the
// loading messages; once loaded it posts nothing (the world's step posts the frame record) and
// takes the running messages. Messages that do not belong to the mode are dropped with their
// payloads freed; a callback of the logic thread inside one is abandoned, never released or
// called here.
//
// Threads: main thread only. The logic thread touches only the two queues of the Logic object and
// the payloads it hands over. Main-thread callbacks are VXLuaRef references of the main thread's
// state; a call record that comes from the logic thread carries a logic-thread callback, which the
// main thread only tests for presence and hands back untouched.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "logic/ClientWorldInterface.h"

class Logic;
class VulkanContext;
class VXLuaEnvironment;
class VXLuaRef;
class World;

class LogicInterface {
 public:
  // Makes the Logic object (its thread not started) with the world's numeric client identifier.
  LogicInterface(World* world, VulkanContext* vulkanContext, const std::string& playerID, bool allowLanConnections,
                 const std::string& locale, const std::string& serializedAppModValue,
                 const std::vector<std::string>& modSearchPaths, ClientWorldFactory clientWorlds = {});
  // Releases the main-thread functions, then destroys the Logic object (which posts
  // LOGIC_INPUT_SHUTDOWN, joins the logic thread and frees what is still queued).
  ~LogicInterface();
  LogicInterface(const LogicInterface&) = delete;
  LogicInterface& operator=(const LogicInterface&) = delete;

  // Registers the class "LogicInterface" and calls "setBridge"(this) of "mainThread/logicInterface".
  void registerLua(VXLuaEnvironment* luaEnvironment);
  // One fixed step (see the header comment).
  void update();
  // Asks the logic thread to fetch the remote world's files, listing the mods already installed in
  // the world's "mods" folder ("getModInfos" of "common/modUtility").
  void requestServerFiles(VXLuaEnvironment* luaEnvironment, const std::string& worldID);
  // Runs a main-thread function the logic thread called; answers when the call has a callback.
  void runMainThreadFunction(std::unique_ptr<PendingFunctionCall> call);

  // The scripts' functions (Lua names alike), against the stack: self at 1, then the arguments.
  int callServerFunction(lua_State* L);
  int registerMainThreadFunction(lua_State* L);
  int callLogicThreadFunction(lua_State* L);

  bool readyToDisplay = false;
  World* world;
  std::unique_ptr<Logic> logic;
  bool isRemote = false;
  std::string playerID;
  std::map<std::string, std::unique_ptr<VXLuaRef>> mainThreadFunctions;

 private:
  void updateBeforeLoading();
  void updateLoaded();
  // LOGIC_OUTPUT_DISCONNECTED in either mode: the world's lost connection and its reason.
  void takeDisconnection(LogicThreadMessage& message);
  void postCall(lua_State* L, uint8_t inputType);
  void applyWorldTime(const WorldTimeUpdate& update);
  void applyFunctionResult(std::unique_ptr<FunctionCallResult> result);
  void applyAnimationChanges(const AnimationChangeBatch& batch);
};

// The mods that "getModInfos" describes, in its order: {name, version} for each entry whose
// "name" is a string (version "" unless "info"."version" is a string); the reading stops at the
// first entry that is not a table. A result that is not a table gives none.
std::vector<ModNameAndVersion> modsFromModInfos(const LuaRef& infos);
