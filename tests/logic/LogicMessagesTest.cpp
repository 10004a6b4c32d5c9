// Freeing the payloads of the logic thread's queues by their codes, and callbacks that belong to
// another thread's Lua state.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "foundation/Paths.h"
#include "logic/LogicMessages.h"
#include "scripting/VXLuaEnvironment.h"

namespace logic_test {
namespace {

std::unique_ptr<VXLuaRef> callbackIn(VXLuaEnvironment& environment) {
  lua_State* L = environment.state();
  luaL_loadstring(L, "return function() end");
  lua_call(L, 0, 1);
  return std::make_unique<VXLuaRef>(LuaRef::popFromStack(L));
}

PendingFunctionCall* callWith(std::unique_ptr<VXLuaRef> callback) {
  auto* call = new PendingFunctionCall;
  call->functionName = "f";
  call->serializedArgument = "bytes";
  call->callback = std::move(callback);
  return call;
}

// Every code with a payload is freed and its pointer cleared (the sanitizer build checks that
// nothing leaks); codes without one are left alone.
TEST(LogicMessages, EveryPayloadIsFreedByItsCode) {
  VXLuaEnvironment environment(getResourcePath("scripts/"), "MainThread");
  std::vector<LogicThreadMessage> inputs = {
      {LOGIC_INPUT_UPDATE, new LogicFrameInput},
      {LOGIC_INPUT_DOWNLOAD_SERVER_FILES, new std::vector<ModNameAndVersion>{{"a", "1"}}},
      {LOGIC_INPUT_CALL_SERVER_FUNCTION, callWith(callbackIn(environment))},
      {LOGIC_INPUT_CALL_LOGIC_THREAD_FUNCTION, callWith(nullptr)},
      {LOGIC_INPUT_MAIN_THREAD_FUNCTION_RESULT, new FunctionCallResult{std::unique_ptr<PendingFunctionCall>(
                                                                           callWith(callbackIn(environment))),
                                                                       "result"}},
      {LOGIC_INPUT_SHUTDOWN, nullptr},
  };
  for (LogicThreadMessage& message : inputs) {
    freeLogicInputPayload(message);
    EXPECT_EQ(message.payload, nullptr) << int(message.type);
  }

  std::map<uint64_t, AnimationChange> changes{{1, {1, 1, 1.0}}};
  std::set<uint64_t> changed{1};
  std::vector<LogicThreadMessage> outputs = {
      {LOGIC_OUTPUT_WORLD_INFO, new ClientWorldInfo},
      {LOGIC_OUTPUT_LOAD_STATE, new LoadStateUpdate},
      {LOGIC_OUTPUT_READY_TO_LOAD_WORLD, nullptr},
      {LOGIC_OUTPUT_WORLD_TIME, new WorldTimeUpdate},
      {LOGIC_OUTPUT_CALL_MAIN_THREAD_FUNCTION, callWith(callbackIn(environment))},
      {LOGIC_OUTPUT_LOGIC_THREAD_FUNCTION_RESULT,
       new FunctionCallResult{std::unique_ptr<PendingFunctionCall>(callWith(nullptr)), ""}},
      {LOGIC_OUTPUT_DISCONNECTED, new uint8_t(1)},
      {LOGIC_OUTPUT_SERVER_FUNCTION_RESULT,
       new FunctionCallResult{std::unique_ptr<PendingFunctionCall>(callWith(callbackIn(environment))), "x"}},
      {LOGIC_OUTPUT_ANIMATION_CHANGES, new AnimationChangeBatch{&changes, &changed}},
      {LOGIC_OUTPUT_SERVER_SIGNAL, nullptr},
      {LOGIC_OUTPUT_JOIN_REFUSED, new JoinRefusal{"why", {{"m", "1", std::string(64, 'a')}}}},
  };
  for (LogicThreadMessage& message : outputs) {
    freeLogicOutputPayload(message);
    EXPECT_EQ(message.payload, nullptr) << int(message.type);
  }
  // The batch freed only its record: the buffers it pointed at are the logic object's.
  EXPECT_EQ(changes.size(), 1u);
  EXPECT_EQ(changed.size(), 1u);
}

// Releasing a reference on a thread that does not own it stops the process; a call record freed on
// another thread abandons its callback instead, which stays in its state's registry untouched.
TEST(LogicMessages, ACallbackFreedOnAnotherThreadIsAbandonedNotReleased) {
  VXLuaEnvironment environment(getResourcePath("scripts/"), "MainThread");
  lua_State* L = environment.state();
  std::unique_ptr<VXLuaRef> callback = callbackIn(environment);
  const int slot = callback->registryRef();
  LogicThreadMessage message{LOGIC_INPUT_CALL_LOGIC_THREAD_FUNCTION, callWith(std::move(callback))};
  std::thread([&message] { freeLogicInputPayload(message); }).join();
  EXPECT_EQ(message.payload, nullptr);
  lua_rawgeti(L, LUA_REGISTRYINDEX, slot);
  EXPECT_TRUE(lua_isfunction(L, -1));
  lua_pop(L, 1);

  // On its own thread the callback is released: its slot is free again.
  std::unique_ptr<VXLuaRef> own = callbackIn(environment);
  const int ownSlot = own->registryRef();
  freePendingFunctionCall(std::unique_ptr<PendingFunctionCall>(callWith(std::move(own))));
  lua_rawgeti(L, LUA_REGISTRYINDEX, ownSlot);
  EXPECT_FALSE(lua_isfunction(L, -1));
  lua_pop(L, 1);
}

}  // namespace
}  // namespace logic_test
