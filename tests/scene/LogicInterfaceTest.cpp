// The main thread's end of the logic thread: a real Logic whose thread is not started; the tests
// play the logic thread by pushing onto its output queue and reading its input queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "SceneTestSupport.h"
#include "foundation/LogCapture.h"
#include "foundation/Paths.h"
#include "logic/Logic.h"
#include "scene/LogicInterface.h"
#include "scripting/LuaSerialization.h"
#include "scripting/ScriptingTestSupport.h"
#include "scripting/VXLuaRef.h"
#include "services/AnimationManager.h"

namespace {

using scripting_test::eval;
using scripting_test::evalRef;
using scripting_test::run;

// What the main thread posted, read and freed.
struct Posted {
  // Stays -1 for any input that is not a server or logic-thread call.
  uint8_t type = 0;
  bool hasPayload = false;
  int32_t callID = -1;
  std::string name;
  std::string argument;  // serialised
  bool hasCallback = false;
  std::string result;    // of a main-thread function's answer
  std::vector<ModNameAndVersion> mods;
};

// The world comes from `WorldParts`, with a logic interface built on default settings. `link` is
// borrowed from `world->logicInterface` and is valid for as long as `world` lives.
class LogicInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world = parts.makeWorld();
    world->createLogicInterface(WorldLogicSettings{});
    link = world->logicInterface.get();
  }
  // Plays the logic thread: the message goes onto the output queue that `link->update()` drains,
  // and `link` takes over `payload`.
  void output(uint8_t type, void* payload = nullptr) {
    link->logic->outputQueue.push(LogicThreadMessage{type, payload});
  }
  // Drains every queued input in order. Each payload is copied into a `Posted` before
  // `freeLogicInputPayload` deletes it, so nothing the tests check points into freed memory.
  std::vector<Posted> takeInputs() {
    std::vector<Posted> posted;
    LogicThreadMessage message;
    while (link->logic->inputQueue.tryPop(message)) {
      Posted p;
      p.type = message.type;
      p.hasPayload = message.payload != nullptr;
      // Both call kinds carry a `PendingFunctionCall`; only the message type tells server calls
      // from logic-thread calls.
      if (message.type == LOGIC_INPUT_CALL_SERVER_FUNCTION || message.type == LOGIC_INPUT_CALL_LOGIC_THREAD_FUNCTION) {
        auto* call = static_cast<PendingFunctionCall*>(message.payload);
        p.callID = call->callID;
        p.name = call->functionName;
        p.argument = call->serializedArgument;
        p.hasCallback = call->callback != nullptr;
      } else if (message.type == LOGIC_INPUT_MAIN_THREAD_FUNCTION_RESULT) {
        auto* result = static_cast<FunctionCallResult*>(message.payload);
        p.name = result->call->functionName;
        p.hasCallback = result->call->callback != nullptr;
        p.result = result->serializedResult;
        // The logic thread's callback goes back with the record; here the test plays that thread.
        if (result->call->callback) result->call->callback->abandon();
      } else if (message.type == LOGIC_INPUT_DOWNLOAD_SERVER_FILES) {
        // The list is copied by value because the payload is freed two lines below.
        p.mods = *static_cast<std::vector<ModNameAndVersion>*>(message.payload);
      }
      freeLogicInputPayload(message);
      posted.push_back(std::move(p));
    }
    return posted;
  }
  // A call the logic thread makes of a main-thread function; `callback` is Lua text or "".
  PendingFunctionCall* logicCall(const std::string& name, const std::string& argument, const std::string& callback) {
    auto* call = new PendingFunctionCall;
    call->functionName = name;
    // An empty `argument` leaves `serializedArgument` empty, which is how a call with no argument
    // looks on the wire.
    if (!argument.empty()) call->serializedArgument = serializeLuaValue(evalRef(env(), argument));
    if (!callback.empty()) call->callback = std::make_unique<VXLuaRef>(evalRef(env(), callback));
    return call;
  }
  VXLuaEnvironment& env() { return *parts.environment; }

  scene_test::WorldParts parts{true};
  std::unique_ptr<World> world;
  LogicInterface* link = nullptr;
};

// Before loading, each `world->update` posts exactly one input: an update without a payload, so 3
// steps give 3 inputs.
TEST_F(LogicInterfaceTest, BeforeLoadingEveryStepPostsOneEmptyUpdateAndAfterItNone) {
  for (int i = 0; i < 3; ++i) world->update(1.0 / 60.0);
  auto posted = takeInputs();
  ASSERT_EQ(posted.size(), 3u);
  for (const Posted& p : posted) {
    EXPECT_EQ(p.type, LOGIC_INPUT_UPDATE);
    EXPECT_FALSE(p.hasPayload);
  }
  output(LOGIC_OUTPUT_READY_TO_LOAD_WORLD);
  output(LOGIC_OUTPUT_READY_TO_DISPLAY_WORLD);
  link->update();
  // Handling the two ready messages leaves exactly one input on the queue.
  EXPECT_EQ(takeInputs().size(), 1u);
  EXPECT_TRUE(world->readyToLoadWorld());
  EXPECT_TRUE(link->readyToDisplay);
  // `readyToDisplay` alone is not enough; the world must also be loaded before it counts as
  // displayable.
  EXPECT_FALSE(world->isDisplayable());  // not loaded yet

  world->loaded_ = true;
  link->update();
  link->update();
  // Once loaded, `link->update()` posts nothing, however often it is called.
  EXPECT_TRUE(takeInputs().empty());
  EXPECT_TRUE(world->isDisplayable());
}

// Until `loaded_` is set, world-time, main-thread-call and animation messages are each logged with
// their type and dropped. Neither `f` nor its callback runs: `f` would add 1 to `ran`, and the
// callback would add 10.
TEST_F(LogicInterfaceTest, MessagesTooEarlyAreLoggedAndFreedAndTheirCallbacksNeverRun) {
  foundation_test::LogCapture log;
  run(env(), "_G.ran = 0");
  link->mainThreadFunctions["f"] = std::make_unique<VXLuaRef>(evalRef(env(), "function() ran = ran + 1 end"));
  output(LOGIC_OUTPUT_WORLD_TIME, new WorldTimeUpdate{500.0, 4.0, 3});
  output(LOGIC_OUTPUT_CALL_MAIN_THREAD_FUNCTION, logicCall("f", "", "function() ran = ran + 10 end"));
  output(LOGIC_OUTPUT_ANIMATION_CHANGES, new AnimationChangeBatch{});
  link->update();
  EXPECT_TRUE(log.contains("logic got input of type:4 too eary. Probably leaking.")) << log.contents();
  EXPECT_TRUE(log.contains("logic got input of type:5 too eary. Probably leaking."));
  EXPECT_TRUE(log.contains("logic got input of type:9 too eary. Probably leaking."));
  EXPECT_EQ(world->worldTime, 0.0);
  // 1 is the index the world starts with; the dropped update would have made it 3.
  EXPECT_EQ(world->speedMultiplierIndex, 1);
  EXPECT_EQ(world->animationBufferIndex, 0);
  EXPECT_EQ(eval(env(), "ran"), "0");
}

// Load state, refusal and disconnection are handled before the world is loaded. The listener gets
// a state word and a details list, so {"mods", 2, 5} arrives as "downloading" with details mods,
// 2, 5.
TEST_F(LogicInterfaceTest, LoadingProgressDisconnectionAndRefusalReachTheWorld) {
  run(env(), "vxrequire('mainThread/loadState').listener = function(state, details)\n"
             "  _G.seen = state .. ':' .. table.concat(details, ',') end");
  output(LOGIC_OUTPUT_LOAD_STATE, new LoadStateUpdate{"mods", 2, 5});
  link->update();
  EXPECT_EQ(eval(env(), "seen"), "downloading:mods,2,5");

  auto* refusal = new JoinRefusal;
  refusal->reason = "approve the mods first";
  refusal->modsAwaitingApproval.push_back(ModAwaitingApproval{"trees", "2", std::string(64, 'a')});
  output(LOGIC_OUTPUT_JOIN_REFUSED, refusal);
  link->update();
  ASSERT_NE(world->joinRefusal(), nullptr);
  EXPECT_EQ(world->joinRefusal()->reason, "approve the mods first");
  EXPECT_EQ(world->joinRefusal()->modsAwaitingApproval.at(0).name, "trees");
  // Storing a refusal also marks the connection as lost.
  EXPECT_TRUE(world->connectionLost());

  output(LOGIC_OUTPUT_DISCONNECTED, new uint8_t(1));
  link->update();
  EXPECT_EQ(world->connectionLostReason(), 1);

  // Once loaded, a refusal no longer applies: it is freed, nothing kept.
  world->joinRefusal_.reset();
  // After loading, both the refusal and the world info are dropped, so `joinRefusal` stays null
  // and `worldID` stays empty.
  world->loaded_ = true;
  output(LOGIC_OUTPUT_JOIN_REFUSED, new JoinRefusal);
  output(LOGIC_OUTPUT_WORLD_INFO, new ClientWorldInfo);
  link->update();
  EXPECT_EQ(world->joinRefusal(), nullptr);
  EXPECT_EQ(world->worldID(), "");
}

// A time is taken only when it is more than 0.4 s and at least 0.6 s off the world's own time. A
// speed change is reported whenever the multiplier differs, even if the index does not.
TEST_F(LogicInterfaceTest, WorldTimeCorrectsDriftAndReportsSpeedChanges) {
  world->loaded_ = true;
  world->worldTime = 100.0;
  run(env(), "_G.changes = {}");
  world->speedMultiplierChangedFunction = std::make_unique<VXLuaRef>(
      evalRef(env(), "function(multiplier, index) changes[#changes + 1] = multiplier .. '/' .. index end"));

  struct Case {
    const char* what;
    WorldTimeUpdate update;
    double worldTime;
    double speedMultiplier;
    int32_t speedIndex;
    const char* changes;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {"0.4 s off: left alone", {100.4, 1.0, 1}, 100.0, 1.0, 1, ""},
      {"0.6 s off: taken, no callback", {100.6, 1.0 + 1e-16, 1}, 100.6, 1.0, 1, ""},
      {"another speed: taken and reported", {100.7, 4.0, 3}, 100.6, 4.0, 3, "4/3"},
      {"the same index, another multiplier", {100.6, 2.0, 3}, 100.6, 2.0, 3, "4/3,2/3"},
      {"not finite: ignored", {nan, 8.0, 5}, 100.6, 2.0, 3, "4/3,2/3"},
  };
  foundation_test::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, because `link` frees every payload it handles.
    output(LOGIC_OUTPUT_WORLD_TIME, new WorldTimeUpdate(c.update));
    link->update();
    EXPECT_EQ(world->worldTime, c.worldTime);
    EXPECT_EQ(world->speedMultiplier, c.speedMultiplier);
    EXPECT_EQ(world->speedMultiplierIndex, c.speedIndex);
    EXPECT_EQ(eval(env(), "table.concat(changes, ',')"), c.changes);
  }
  EXPECT_TRUE(log.contains("ERROR:World time update ignored")) << log.contents();
}

// A nil argument serialises to an empty string. The callback records its argument count from
// `select('#')`, which tells no value apart from a nil one: a result of {y = 7} gives "1:7" and an
// empty result gives "0:nil".
TEST_F(LogicInterfaceTest, ScriptCallsArePostedWithTheirArgumentsAndCallbacksComeBack) {
  world->loaded_ = true;
  link->registerLua(&env());
  run(env(), "_G.li = vxrequire('mainThread/logicInterface').bridge\n"
             "_G.answers = {}\n"
             "li:callServerFunction('f', false, nil)\n"
             "li:callLogicThreadFunction('g', {x = 1}, function(...) answers[#answers + 1] = select('#', ...) .. ':' .. tostring((...) and (...).y) end)");
  auto posted = takeInputs();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].type, LOGIC_INPUT_CALL_SERVER_FUNCTION);
  // The first call posted gets 0 as its call ID.
  EXPECT_EQ(posted[0].callID, 0);
  EXPECT_EQ(posted[0].name, "f");
  EXPECT_EQ(posted[0].argument, "");
  EXPECT_FALSE(posted[0].hasCallback);
  EXPECT_EQ(posted[1].type, LOGIC_INPUT_CALL_LOGIC_THREAD_FUNCTION);
  EXPECT_EQ(posted[1].name, "g");
  EXPECT_NE(posted[1].argument, "");
  EXPECT_TRUE(posted[1].hasCallback);

  // The logic thread hands each call back inside its result: with a value, and with none.
  for (const char* result : {"{y = 7}", ""}) {
    // A new record is built because `takeInputs` freed the posted ones; the result owns this
    // record through `answer->call`.
    auto* call = new PendingFunctionCall;
    call->functionName = "g";
    call->callback = std::make_unique<VXLuaRef>(evalRef(env(), "function(...) answers[#answers + 1] = select('#', ...) .. ':' .. tostring((...) and (...).y) end"));
    auto* answer = new FunctionCallResult;
    answer->call.reset(call);
    // With `result` empty, `serializedResult` stays empty and the callback runs with no arguments.
    if (*result) answer->serializedResult = serializeLuaValue(evalRef(env(), result));
    output(LOGIC_OUTPUT_LOGIC_THREAD_FUNCTION_RESULT, answer);
  }
  // Both results are handled in one update, in queue order, which fixes the order of `answers`.
  link->update();
  EXPECT_EQ(eval(env(), "table.concat(answers, ',')"), "1:7,0:nil");
}

// Registering nil under 'double' does not remove the earlier function, since the call still
// answers 42. A second registration of 'nothing' replaces the first, which is why `second` is set.
// A function returning false answers with an empty result.
TEST_F(LogicInterfaceTest, MainThreadFunctionsRunForTheLogicThreadAndAnswerWhenAsked) {
  world->loaded_ = true;
  link->registerLua(&env());
  run(env(), "_G.li = vxrequire('mainThread/logicInterface').bridge\n"
             "li:registerMainThreadFunction('double', function(v) return {n = v.n * 2} end)\n"
             "li:registerMainThreadFunction('double', nil)\n"
             "li:registerMainThreadFunction('nothing', function(v) return false end)\n"
             "li:registerMainThreadFunction('nothing', function(v) _G.second = true; return false end)");
  output(LOGIC_OUTPUT_CALL_MAIN_THREAD_FUNCTION, logicCall("double", "{n = 21}", "function() end"));
  output(LOGIC_OUTPUT_CALL_MAIN_THREAD_FUNCTION, logicCall("nothing", "", "function() end"));
  // No callback is given here, so the call runs but posts no answer.
  output(LOGIC_OUTPUT_CALL_MAIN_THREAD_FUNCTION, logicCall("double", "{n = 1}", ""));
  foundation_test::LogCapture log;
  // An unregistered name is logged as an error, gets no answer, and its callback never runs.
  output(LOGIC_OUTPUT_CALL_MAIN_THREAD_FUNCTION, logicCall("missing", "", "function() _G.calledBack = true end"));
  link->update();

  auto posted = takeInputs();
  ASSERT_EQ(posted.size(), 2u);  // only the calls that carry a callback are answered
  EXPECT_EQ(posted[0].type, LOGIC_INPUT_MAIN_THREAD_FUNCTION_RESULT);
  EXPECT_EQ(posted[0].name, "double");
  EXPECT_TRUE(posted[0].hasCallback);
  LuaRef value(env().state());
  ASSERT_TRUE(deserializeLuaValue(value, posted[0].result));
  EXPECT_EQ(LuaRef(value["n"]).cast<double>(), 42.0);
  EXPECT_EQ(posted[1].name, "nothing");
  EXPECT_EQ(posted[1].result, "");
  EXPECT_EQ(eval(env(), "second"), "true");
  EXPECT_TRUE(log.contains("ERROR:Attempting to call unregistered main thread function named:missing")) << log.contents();
  EXPECT_EQ(eval(env(), "calledBack"), "nil");
}

// Only the ids in `changed` reach the manager, in ascending id order: 0x5 comes before 0x30 even
// though 0x30 is listed first, and 0x7 is skipped. The first field of each change shows up as the
// group in the log line.
TEST_F(LogicInterfaceTest, AnimationBatchesFlipTheBufferIndexAndReachTheAnimationManagerInIdOrder) {
  world->loaded_ = true;
  // A manager without groups names each request it is given in its log line.
  world->animationManager = std::make_unique<AnimationManager>(&env(), parts.cache);
  const std::map<uint64_t, AnimationChange> changes{{0x30, {1, 2, 1.0}}, {0x5, {2, 1, 0.5}}, {0x7, {3, 1, 1.0}}};
  const std::set<uint64_t> changed{0x30, 0x5};
  foundation_test::LogCapture log;
  // The batch only points at `changes` and `changed`, so both must outlive the update that reads
  // them.
  output(LOGIC_OUTPUT_ANIMATION_CHANGES, new AnimationChangeBatch{&changes, &changed});
  link->update();
  EXPECT_EQ(world->animationBufferIndex, 1);
  std::vector<std::string> requests;
  for (const std::string& line : log.messages()) {
    if (line.find("setAnimationIndexForObject") != std::string::npos) requests.push_back(line);
  }
  EXPECT_EQ(requests, (std::vector<std::string>{
                          "ERROR: setAnimationIndexForObject: no animation group 2 (of 0) for object 5",
                          "ERROR: setAnimationIndexForObject: no animation group 1 (of 0) for object 30"}));
  output(LOGIC_OUTPUT_ANIMATION_CHANGES, new AnimationChangeBatch{});
  output(LOGIC_OUTPUT_ANIMATION_CHANGES, new AnimationChangeBatch{});
  link->update();
  // Every batch flips the index, empty ones included: 1 becomes 0 and then 1 again.
  EXPECT_EQ(world->animationBufferIndex, 1);
}

// World info is taken here without `loaded_` being set. The mods are listed by folder name, not by
// the name in modInfo.txt, so the list reads "a" with version 1.0 and "b", which has no
// modInfo.txt, with an empty version.
TEST_F(LogicInterfaceTest, ARemoteWorldAsksForTheFilesItLacksListingItsInstalledMods) {
  link->isRemote = true;
  ClientWorldInfo* info = new ClientWorldInfo;
  // A random world ID gives a mods folder that no other test has written to.
  info->worldID = parts.generator.randomHashString();
  info->seed = "abc";
  info->terrainLevelReduction = 1;
  const std::string mods = getPlayerWorldPath(parts.playerID, info->worldID, "mods");
  std::filesystem::create_directories(mods + "/a");
  std::filesystem::create_directories(mods + "/b");
  std::ofstream(mods + "/a/modInfo.txt") << "name = A\nversion = 1.0\n";
  output(LOGIC_OUTPUT_WORLD_INFO, info);
  link->update();
  auto posted = takeInputs();
  ASSERT_EQ(posted.size(), 2u);
  // The update comes first, and the download request follows it in the same pass.
  EXPECT_EQ(posted[0].type, LOGIC_INPUT_UPDATE);
  EXPECT_EQ(posted[1].type, LOGIC_INPUT_DOWNLOAD_SERVER_FILES);
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& mod : posted[1].mods) listed.emplace_back(mod.name, mod.version);
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{{"a", "1.0"}, {"b", ""}}));
}

// An entry needs a string name. A version is kept only when `info` is a table whose `version` is a
// string, so 3 gives "". Input that is nil or text gives an empty list, and the first non-table
// entry, 'stop', ends the list, so 'e' is never read.
TEST(ModInfos, OnlyEntriesWithANameAreListedAndTheListEndsAtTheFirstNonTable) {
  auto environment = scene_test::makeEnvironment();
  struct Case {
    const char* infos;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {"nil", {}},
      {"'text'", {}},
      {"{{name = 'a', info = {version = '1.0'}}, {name = 'b'}, {name = 'c', info = {version = 3}}}",
       {{"a", "1.0"}, {"b", ""}, {"c", ""}}},
      {"{{info = {}}, {name = 'd', info = 'x'}, 'stop', {name = 'e'}}", {{"d", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.infos);
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto& mod : modsFromModInfos(evalRef(*environment, c.infos))) listed.emplace_back(mod.name, mod.version);
    EXPECT_EQ(listed, c.expected);
  }
}

}  // namespace
