// The server's messages and the cross-thread calls on a ready Logic (BenchLogic.h) against the raw
// work they wrap:
// - message 9 with 1,000 object updates through Logic::handleServerData into the recording object
//   manager (journal off, calls counted), beside decodeObjectUpdates of the same bytes (aim: within
//   1.2x). The logic thread stands held inside a frame meanwhile, so the bench thread may stand in
//   for it;
// - a main-to-logic call of a script function with a callback and a table result, round trip:
//   the call record posted, the function run on the logic thread, the result posted back, decoded
//   and handed to the callback on the bench thread; beside a lua_pcall of the same function plus
//   serialising and deserialising its argument and result and two hand-overs through a
//   ThreadSafeQueue on one thread (aim: within 2x).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "BenchLogic.h"
#include "LogicBenchSupport.h"
#include "foundation/Paths.h"
#include "scripting/LuaSerialization.h"
#include "scripting/VXLuaEnvironment.h"

namespace {

using logic_bench::BenchLogic;

constexpr int kObjectCount = 1000;

std::string objectUpdatesBody() {
  ObjectUpdatesData updates;
  for (int i = 0; i < kObjectCount; ++i) {
    ObjectUpdateData& update = updates[0x100000000ull + static_cast<uint64_t>(i) * 7];
    update.objectTypeIndex = static_cast<uint32_t>(i % 40);
    update.pos = glm::dvec3(1.0, i * 1e-7, 0.5);
    update.velocity = glm::dvec3(0.0, 1e-8, 0.0);
    update.notifications.push_back({i % 3, ""});
  }
  return encodeObjectUpdates(updates);
}

void BM_ObjectUpdatesThroughTheDispatchBesideTheirDecoding(benchmark::State& state) {
  logic_bench::quietPlatformLog();
  BenchLogic& engine = logic_bench::benchLogic();
  engine.setHoldingFrames(true);
  const std::string body = objectUpdatesBody();
  const ServerData message{SERVER_DATA_TYPE_OBJECT_UPDATES,
                           reinterpret_cast<unsigned char*>(const_cast<char*>(body.data())), body.size()};
  const uint64_t callsBefore = engine.world.messageCalls;
  logic_bench::runPairs(
      state, "xRawDecode",
      [&] {
        ObjectUpdatesData updates;
        if (!decodeObjectUpdates(body, updates)) throw std::runtime_error("the bench body does not decode");
        benchmark::DoNotOptimize(updates);
      },
      [&] { engine.logic->handleServerData(message); });
  if ((engine.world.messageCalls - callsBefore) % kObjectCount != 0) state.SkipWithError("updates were lost");
}
BENCHMARK(BM_ObjectUpdatesThroughTheDispatchBesideTheirDecoding)->Unit(benchmark::kMicrosecond)->Iterations(300);

const char* const kBenchFunction = R"(
  return function(argument)
    return {count = argument.count + 1, name = argument.name, list = {1, 2, 3}, nested = {x = 0.5}}
  end
)";

LuaRef luaValue(VXLuaEnvironment& environment, const std::string& chunk) {
  lua_State* L = environment.state();
  if (luaL_loadstring(L, chunk.c_str()) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
    throw std::runtime_error(lua_tostring(L, -1));
  }
  return LuaRef::popFromStack(L);
}

void BM_MainToLogicCallRoundTripBesideItsRawWork(benchmark::State& state) {
  logic_bench::quietPlatformLog();
  BenchLogic& engine = logic_bench::benchLogic();
  engine.setHoldingFrames(false);
  VXLuaEnvironment mainLua(getResourcePath("scripts/"), "MainThread");
  VXLuaEnvironment rawLua(getResourcePath("scripts/"), "Logic");
  const LuaRef argument = luaValue(mainLua, "return {count = 1, name = 'bench'}");
  const LuaRef callback = luaValue(mainLua, "return function(result) lastCount = result.count end");
  VXLuaRef rawFunction(luaValue(rawLua, kBenchFunction));
  const LuaRef rawCallback = luaValue(rawLua, "return function(result) lastCount = result.count end");
  ThreadSafeQueue<std::string*> queue;

  logic_bench::runPairs(
      state, "xRawCallAndValues",
      [&] {
        // There: the argument crosses, the function runs, the result crosses back.
        auto* argumentBytes = new std::string(serializeLuaValue(argument));
        queue.push(argumentBytes);
        std::string* taken = nullptr;
        queue.pop(taken);
        LuaRef received(rawLua.state());
        deserializeLuaValue(received, *taken);
        delete taken;
        LuaRef result = VXLuaRefCall(rawFunction, received);
        auto* resultBytes = new std::string(serializeLuaValue(result));
        queue.push(resultBytes);
        queue.pop(taken);
        LuaRef answer(rawLua.state());
        deserializeLuaValue(answer, *taken);
        delete taken;
        rawCallback.push();
        answer.push();
        lua_pcall(rawLua.state(), 1, 0, 0);
      },
      [&] {
        auto* call = new PendingFunctionCall;
        call->functionName = "bench";
        call->serializedArgument = serializeLuaValue(argument);
        call->callback = std::make_unique<VXLuaRef>(callback);
        engine.logic->inputQueue.push(LogicThreadMessage{LOGIC_INPUT_CALL_LOGIC_THREAD_FUNCTION, call});
        LogicThreadMessage message;
        engine.logic->outputQueue.pop(message);
        if (message.type != LOGIC_OUTPUT_LOGIC_THREAD_FUNCTION_RESULT) {
          throw std::runtime_error("the call did not come back");
        }
        auto* result = static_cast<FunctionCallResult*>(message.payload);
        LuaRef answer(mainLua.state());
        deserializeLuaValue(answer, result->serializedResult);
        VXLuaRefCall(*result->call->callback, answer);
        freeLogicOutputPayload(message);
      });
}
BENCHMARK(BM_MainToLogicCallRoundTripBesideItsRawWork)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
