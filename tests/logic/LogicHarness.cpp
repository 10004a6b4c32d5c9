/*
 * Drives a real Logic from the test's thread the way the main thread does, and records every
 * output it sends back. The constructor builds a Lua state holding the `describe` helper and a
 * `received` table, then creates the Logic. `pump` drains the output queue. `handle` copies each
 * payload into a ReceivedOutput, runs main-thread functions and result callbacks, frees the
 * payload and appends the copy under the mutex. `pumpUntil` is the wait loop the other methods
 * build on. A test first obtains world info (createLocalWorld, loadPreparedWorld or
 * joinTestServer), then calls makeClientWorld, then runFrames.
 */
#include "LogicHarness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "PlanetTestSupport.h"
#include "common/TestSupport.h"
#include "foundation/Files.h"
#include "foundation/Paths.h"
#include "render/RenderTestSupport.h"
#include "render/VulkanContext.h"
#include "scripting/LuaSerialization.h"
#include "scripting/ModManager.h"
#include "scripting/RandomNumbers.h"
#include "scripting/VXLuaRef.h"
#include "server/ServerWorld.h"
#include "server/ServerTestSupport.h"
#include "server/ServerWorldTestSupport.h"

namespace logic_test {

// ---- The main end ----------------------------------------------------------------------------------

namespace {

// Renders a value the same way whatever the order of a table's keys.
const char* const kDescribe = R"(
  function describe(v)
    if type(v) ~= "table" then return tostring(v) end
    local keys = {}
    for k in pairs(v) do keys[#keys + 1] = k end
    table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
    local parts = {}
    for _, k in ipairs(keys) do parts[#parts + 1] = tostring(k) .. "=" .. describe(v[k]) end
    return "{" .. table.concat(parts, ",") .. "}"
  end
  received = {}
)";

// Prefixes "return " so the expression's value is the chunk's single result, e.g. "{a=1}" runs as
// "return {a=1}". A load or run error pops the message and throws it with a "Lua: " prefix, or "?"
// when the message is not a string.
LuaRef evaluate(lua_State* L, const std::string& expression) {
  const std::string chunk = "return " + expression;
  if (luaL_loadstring(L, chunk.c_str()) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
    std::string error = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
    lua_pop(L, 1);
    throw std::runtime_error("Lua: " + error);
  }
  return LuaRef::popFromStack(L);
}

}  // namespace

// The helper script must load before the Logic exists, because any output handled later may need
// `describe`. The Logic is built over the shared window's context and the recording world's
// factory.
TestMainEnd::TestMainEnd(MainEndOptions options_)
    : options(std::move(options_)), world(render_test::sharedWindowContext().context) {
  mainLua_ = std::make_unique<VXLuaEnvironment>(getResourcePath("scripts/"), "MainThread");
  if (!mainLua_->runString(kDescribe)) throw std::runtime_error("the main state's helpers do not load");
  logic_ = std::make_unique<Logic>(world.context, options.playerID, options.clientID, options.allowLanConnections,
                                   options.locale, options.modSettingsData, options.modSearchPaths,
                                   world.factory());
}

TestMainEnd::~TestMainEnd() { destroyLogic(); }

// Pumps once before the reset so messages already queued are handled and their payloads freed. The
// null check makes a second call, such as the one from the destructor, do nothing.
void TestMainEnd::destroyLogic() {
  if (!logic_) return;
  pump();
  logic_.reset();
}

// Drains until tryPop fails, then takes one filled physics snapshot per call while returnSnapshots
// is set.
void TestMainEnd::pump() {
  if (!logic_) return;
  LogicThreadMessage message;
  while (logic_->outputQueue.tryPop(message)) handle(message);
  if (returnSnapshots) queries.takeFilledSnapshot();
}

// Each round pumps, checks `done`, may post an empty update, and only then checks the deadline, so
// `done` is tested at least once even with seconds 0. Example: 0.5 seconds becomes 500 ms before
// scaledWait adjusts it. Rounds sleep 2 ms.
bool TestMainEnd::pumpUntil(const std::function<bool()>& done, double seconds, bool present) {
  const auto deadline = std::chrono::steady_clock::now() +
                        pelmora_test::scaledWait(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
  for (;;) {
    pump();
    if (done()) return true;
    // Empty updates stop once makeClientWorld sets clientWorldMade; from then on frames come from
    // runFrame or runFramesUntil.
    if (drainUpdates && !clientWorldMade && logic_) postEmptyUpdate();
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (present) render_test::presentClearFrame(*world.context);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool TestMainEnd::runFramesUntil(const std::function<bool()>& done, double seconds, bool present) {
  // `done` is tested before posting, so a frame goes out only on rounds that are not yet finished,
  // always at (1, 0, 0).
  return pumpUntil(
      [&] {
        if (done()) return true;
        postUpdate(frameAt({1, 0, 0}));
        return false;
      },
      seconds, present);
}

size_t TestMainEnd::count(uint8_t type) const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  // The comparison adds 1 for each matching output.
  for (const ReceivedOutput& output : outputs_) n += output.type == type;
  return n;
}

std::vector<ReceivedOutput> TestMainEnd::outputs() const {
  std::lock_guard lock(mutex_);
  return outputs_;
}

std::vector<uint8_t> TestMainEnd::outputTypes() const {
  std::lock_guard lock(mutex_);
  std::vector<uint8_t> types;
  for (const ReceivedOutput& output : outputs_) types.push_back(output.type);
  return types;
}

ReceivedOutput TestMainEnd::last(uint8_t type) const {
  std::lock_guard lock(mutex_);
  // Scans from the newest output. When none matches, it records a non-fatal gtest failure and
  // returns a default output whose type is 0.
  for (auto it = outputs_.rbegin(); it != outputs_.rend(); ++it) {
    if (it->type == type) return *it;
  }
  ADD_FAILURE() << "no output of type " << int(type);
  return ReceivedOutput{};
}

// Calls the Lua `describe`, which sorts keys by tostring, so {b=2,a=1} reads "{a=1,b=2}" and a
// scalar reads as tostring gives it.
std::string TestMainEnd::describe(const LuaRef& value) {
  lua_State* L = mainLua_->state();
  lua_getglobal(L, "describe");
  value.push();
  lua_call(L, 1, 1);
  std::string text = lua_tostring(L, -1);
  lua_pop(L, 1);
  return text;
}

// Types it does not know are recorded with only their code. Every payload goes through
// freeLogicOutputPayload before the copy is appended.
void TestMainEnd::handle(LogicThreadMessage& message) {
  ReceivedOutput output;
  output.type = message.type;
  lua_State* L = mainLua_->state();
  switch (message.type) {
    case LOGIC_OUTPUT_WORLD_INFO:
      output.worldInfo = *static_cast<ClientWorldInfo*>(message.payload);
      break;
    case LOGIC_OUTPUT_LOAD_STATE:
      output.loadState = *static_cast<LoadStateUpdate*>(message.payload);
      break;
    case LOGIC_OUTPUT_WORLD_TIME:
      output.worldTime = *static_cast<WorldTimeUpdate*>(message.payload);
      break;
    case LOGIC_OUTPUT_JOIN_REFUSED:
      output.refusal = *static_cast<JoinRefusal*>(message.payload);
      break;
    case LOGIC_OUTPUT_DISCONNECTED:
      output.disconnectCode = *static_cast<uint8_t*>(message.payload);
      break;
    case LOGIC_OUTPUT_ANIMATION_CHANGES: {
      auto* batch = static_cast<AnimationChangeBatch*>(message.payload);
      output.animationChanges = *batch->changes;
      output.changedAnimationObjects = *batch->changedObjects;
      // Toggles between 0 and 1 per batch; frameAt and runFrame send the toggled value with the
      // next update.
      if (applyAnimationBatches) animationBufferIndex = 1 - animationBufferIndex;
      break;
    }
    case LOGIC_OUTPUT_CALL_MAIN_THREAD_FUNCTION: {
      // Takes ownership and clears the payload, so the freeLogicOutputPayload call at the end no
      // longer sees the call record.
      std::unique_ptr<PendingFunctionCall> call(static_cast<PendingFunctionCall*>(message.payload));
      message.payload = nullptr;
      output.functionName = call->functionName;
      LuaRef argument(L);
      // An empty serialised argument leaves the argument nil, which describes as "nil".
      if (!call->serializedArgument.empty()) deserializeLuaValue(argument, call->serializedArgument);
      output.value = describe(argument);
      auto found = mainThreadFunctions_.find(call->functionName);
      LuaRef result(L);
      // A name that was never registered leaves the result nil.
      if (found != mainThreadFunctions_.end()) result = found->second->call(argument);
      // With a callback, the call record travels back to the logic thread inside the result. A nil
      // or false result is sent with an empty serialised result.
      if (call->callback) {
        auto* answer = new FunctionCallResult;
        answer->call = std::move(call);
        if (!result.isNilOrFalse()) answer->serializedResult = serializeLuaValue(result);
        logic_->inputQueue.push(LogicThreadMessage{LOGIC_INPUT_MAIN_THREAD_FUNCTION_RESULT, answer});
      } else {
        freePendingFunctionCall(std::move(call));
      }
      break;
    }
    case LOGIC_OUTPUT_LOGIC_THREAD_FUNCTION_RESULT:
    case LOGIC_OUTPUT_SERVER_FUNCTION_RESULT: {
      auto* result = static_cast<FunctionCallResult*>(message.payload);
      output.functionName = result->call->functionName;
      LuaRef value(L);
      if (!result->serializedResult.empty()) deserializeLuaValue(value, result->serializedResult);
      output.value = result->serializedResult.empty() ? "<none>" : describe(value);
      if (result->call->callback) {
        if (result->serializedResult.empty()) {
          result->call->callback->call();
        } else {
          result->call->callback->call(value);
        }
      }
      break;
    }
    default:
      break;
  }
  freeLogicOutputPayload(message);
  std::lock_guard lock(mutex_);
  outputs_.push_back(std::move(output));
}

void TestMainEnd::post(uint8_t type, void* payload) { logic_->inputQueue.push(LogicThreadMessage{type, payload}); }

void TestMainEnd::postUpdate(const LogicFrameInput& input) { post(LOGIC_INPUT_UPDATE, new LogicFrameInput(input)); }

// The position is normalised, so (2, 0, 0) gives (1, 0, 0). detailFactor is 3 × 0.83^((3 + 1.2) ×
// 0.7) = 3 × 0.83^2.94, about 1.73.
LogicFrameInput TestMainEnd::frameAt(const glm::dvec3& direction) const {
  LogicFrameInput input;
  input.playerPosition = glm::normalize(direction);
  input.viewDirection = glm::dvec3(0.0, 0.0, 1.0);
  input.heightAboveTerrain = 1e-6;
  input.renderDistance = 3.0;
  input.detailFactor = 3.0 * std::pow(0.83, (input.renderDistance + 1.2) * 0.7);
  input.animationBufferIndex = animationBufferIndex;
  return input;
}

void TestMainEnd::createLocalWorld(const std::string& name, const std::string& seedText) {
  // ASSERT_TRUE in a void function returns early on failure, with the logic log attached to the
  // message.
  logic_->createWorld(name, seedText, "", {}, {});
  ASSERT_TRUE(waitForOutput(LOGIC_OUTPUT_WORLD_INFO, 120.0)) << logicLog();
}

void TestMainEnd::loadPreparedWorld(const std::string& seedText, const std::vector<std::string>& mods) {
  std::string worldID;
  {
    // The harness lives in its own scope, so it is destroyed before the internal server loads the
    // world; only the world ID is kept.
    server_test::WorldHarness harness(options.playerID);
    ASSERT_TRUE(harness.create(seedText, "Prepared", mods));
    worldID = harness.worldID;
  }
  logic_->loadWorld(worldID, {});
  ASSERT_TRUE(waitForOutput(LOGIC_OUTPUT_WORLD_INFO, 120.0)) << logicLog();
}

// Keeps at most the first 64 characters of the command's output, which is where sha256sum prints
// the hex digest; returns "" when popen fails.
std::string sha256sum(const std::string& path) {
  FILE* pipe = popen(("sha256sum '" + path + "'").c_str(), "r");
  if (!pipe) return "";
  char text[65] = {};
  const size_t read = std::fread(text, 1, 64, pipe);
  pclose(pipe);
  return std::string(text, read);
}

void TestMainEnd::joinTestServer(EnetTestServer& server, const InitialWorldData& data) {
  logic_->connect("127.0.0.1", std::to_string(server.port()), {});
  // Waits for exactly one connection and at least one packet from the client before touching the
  // peer or sending data.
  ASSERT_TRUE(pumpUntil([&] { return server.connects() == 1 && !server.packets().empty(); }, 10.0));
  // The logic thread services the connection only between messages: while it initialises the
  // client world (seconds on a loaded machine) nothing answers the server's pings.
  server.run([](ENetHost*, ENetPeer* client) {
    // Sets the peer's timeout limit and maximum to 120000 ms each, so slow client world setup does
    // not drop the connection.
    if (client) enet_peer_timeout(client, 0, 120000, 120000);
  });
  server.sendToClient(packet(SERVER_DATA_TYPE_INITIAL_WORLD_DATA, encodeInitialWorldData(data)));
  ASSERT_TRUE(waitForOutput(LOGIC_OUTPUT_WORLD_INFO, 10.0)) << logicLog();
}

// Uses the newest world info. The pre-generation cache is rewritten only when the file's size
// differs from the size expected here.
void TestMainEnd::makeClientWorld() {
  ReceivedOutput info = last(LOGIC_OUTPUT_WORLD_INFO);
  ASSERT_TRUE(info.worldInfo.has_value());
  const ClientWorldInfo& world = *info.worldInfo;
  const std::string cachePath = getPlayerWorldPath(options.playerID, world.worldID, "terrainPreGenCache");
  if (fileSizeAtPath(cachePath) != 573552) {
    createDirectoriesIfNeededForFilePath(cachePath);
    const auto seed = static_cast<int32_t>(RandomNumberGenerator::seedFromText(world.seed));
    ASSERT_TRUE(planet_test::preGenForSeed(seed).writeCache(cachePath));
  }
  const glm::dvec3 position(1.0, 0.0, 0.0);
  // Set before createClientWorld, so later pumpUntil rounds no longer post empty updates.
  clientWorldMade = true;
  // Both this seed and the cache's seed come from seedFromText on the same text. The level count
  // is kLevelsWithoutReduction minus the world's reduction.
  logic_->createClientWorld(world.worldID, static_cast<int32_t>(RandomNumberGenerator::seedFromText(world.seed)),
                            ServerWorld::kLevelsWithoutReduction - world.terrainLevelReduction, nullptr, nullptr,
                            &queries, position, position, false, world.worldGenOptions, {});
  runFrames(1);
}

void TestMainEnd::runFrames(int frames, const glm::dvec3& direction, bool present) {
  for (int i = 0; i < frames; ++i) runFrame(frameAt(direction), present);
}

// Counts the journal's "terrain.update" entries before posting, then waits for that count to grow;
// that growth is how one finished frame is detected. The caller's animationBufferIndex is replaced
// by this end's.
void TestMainEnd::runFrame(const LogicFrameInput& input, bool present) {
  const size_t before = world.journal.count("terrain.update");
  LogicFrameInput sent = input;
  sent.animationBufferIndex = animationBufferIndex;
  postUpdate(sent);
  ASSERT_TRUE(pumpUntil([&] { return world.journal.count("terrain.update") > before; }, 120.0, present))
      << logicLog();
}

std::string TestMainEnd::worldFolder(const std::string& subPath) const {
  // With the Logic destroyed, the world ID passed is empty.
  return getPlayerWorldPath(options.playerID, logic_ ? logic_->worldID : std::string(), subPath);
}

// Starts from the save folder's log, then reads the world's log for each world info received. It
// goes through outputs(), so it takes the lock itself.
std::string TestMainEnd::logicLog() const {
  std::string text;
  pelmora_test::readWholeFile(getSavePath("logicLog.log"), text);
  std::string worldLog;
  for (const ReceivedOutput& output : outputs()) {
    if (!output.worldInfo) continue;
    pelmora_test::readWholeFile(
        getPlayerWorldPath(options.playerID, output.worldInfo->worldID, "logs/logicLog.log"), worldLog);
  }
  return text + worldLog;
}

void TestMainEnd::registerMainThreadFunction(const std::string& name, const std::string& functionCode) {
  // The text is evaluated as an expression, such as "function(x) return x end". Registering the
  // same name again replaces the earlier function.
  mainThreadFunctions_[name] = std::make_unique<VXLuaRef>(evaluate(mainLua_->state(), functionCode));
}

// Returns a raw new record that the caller owns. A nil argument leaves serializedArgument empty.
PendingFunctionCall* TestMainEnd::makeCall(const std::string& name, const std::string& argumentExpression,
                                          const std::string& callbackLabel) {
  lua_State* L = mainLua_->state();
  auto* call = new PendingFunctionCall;
  call->functionName = name;
  LuaRef argument = evaluate(L, argumentExpression);
  if (!argument.isNil()) call->serializedArgument = serializeLuaValue(argument);
  if (!callbackLabel.empty()) {
    call->callback = std::make_unique<VXLuaRef>(evaluate(
        L, "function(...) if select('#', ...) == 0 then received['" + callbackLabel +
               "'] = '<none>' else received['" + callbackLabel + "'] = describe((...)) end end"));
  }
  return call;
}

std::string TestMainEnd::received(const std::string& label) {
  // A label never set evaluates to nil, which describe renders as "nil".
  return describe(evaluate(mainLua_->state(), "received['" + label + "']"));
}

}  // namespace logic_test
