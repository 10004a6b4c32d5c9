// The internal server on its own thread: the world it opens, the first message, one tick per burst
// of messages, the time step rule, opening to the local network, stopping, and failures. Every
// test runs twice: over the small test world, and over the engine's own world.
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "ServerTestSupport.h"
#include "common/TestSupport.h"
#include "foundation/Files.h"
#include "foundation/Hash.h"
#include "foundation/Paths.h"
#include "scripting/LuaSerialization.h"
#include "scripting/VXLuaEnvironment.h"
#include "server/InternalServerController.h"

namespace server_test {
namespace {

using namespace std::chrono_literals;

const char* const kPlayerID = "76561198000000042";

enum class WorldKind { Test, Engine };

std::string worldKindName(const ::testing::TestParamInfo<WorldKind>& info) {
  return info.param == WorldKind::Test ? "TestWorld" : "EngineWorld";
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A controller for the local player over a test world whose scripts register "ping" (answers
// "<caller>:pong") and "fails" (raises an error), with a steady clock the test moves by hand.
class ControllerHarness {
 public:
  explicit ControllerHarness(WorldKind kind, bool allowLAN = false, std::string playerID = kPlayerID,
                             TestWorldSettings settings = {})
      : playerID_(std::move(playerID)), kind_(kind), probe(std::make_shared<WorldProbe>()) {
    std::string folder = scripting_test::makeModuleFolder();
    scripting_test::writeModule(folder, "servertest/netFunctions", R"(
      local server = vxrequire("server/server")
      server:registerNetFunction("ping", function(clientID) return clientID .. ":pong" end)
      server:registerNetFunction("fails", function() error("net function broke") end)
      return {}
    )");
    settings.moduleFolder = folder;
    settings.modulePath = "servertest/netFunctions";
    controller = std::make_unique<InternalServerController>(clientNameForPlayerID(playerID_), playerID_,
                                                            std::vector<std::string>{},
                                                            std::vector<std::string>{}, allowLAN,
                                                            kind == WorldKind::Test
                                                                ? testWorldFactory(probe, settings)
                                                                : probedServerWorldFactory(probe, settings));
    controller->steadyClockNanoseconds = [this] { return clock.load(); };
  }
  ~ControllerHarness() { controller.reset(); }

  // A new world; by default each kind of world gets its own calendar second, so its own folder.
  void newWorld(const std::string& name = "a", const std::string& seed = "b", int64_t second = -1) {
    if (second < 0) second = kind_ == WorldKind::Test ? 1700000000 : 1700000001;
    controller->worldName = name;
    controller->seed = seed;
    controller->calendarSeconds = [second] { return second; };
  }
  std::string newWorldID() const {
    return sha1Hex(controller->worldName + controller->seed + std::to_string(controller->calendarSeconds()));
  }

  void push(uint8_t kind, const std::string& body = "", uint8_t type = CLIENT_DATA_TYPE_CALL_SERVER_FUNCTION) {
    ClientToServerMessage message;
    message.kind = kind;
    if (kind == SERVER_INPUT_CLIENT_DATA || !body.empty()) message.clientData = makeServerData(type, body);
    controller->inputQueue.push(message);
  }
  void call(int32_t callID, const std::string& name, bool wantsResponse = true) {
    push(SERVER_INPUT_CLIENT_DATA, encodeFunctionCallRequest({callID, name, "", wantsResponse}));
  }

  // The next record the server sent (its block freed), or type 0 after the timeout.
  SentMessage nextOutput(std::chrono::milliseconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + pelmora_test::scaledWait(timeout);
    ServerData message;
    while (!controller->outputQueue.tryPop(message)) {
      if (std::chrono::steady_clock::now() > end) return {0, ""};
      std::this_thread::sleep_for(1ms);
    }
    SentMessage sent{message.type, std::string(serverDataBody(message))};
    freeServerData(message);
    return sent;
  }
  // The next record, checked to be of `type`, decoded. What the engine's terrain streams on its
  // own (messages 5 to 8 and 11) is passed over.
  template <class Record>
  Record nextRecord(uint8_t type, bool (*decode)(std::string_view, Record&)) {
    SentMessage sent = nextOutput();
    while ((sent.type >= SERVER_DATA_TYPE_MODIFIED_FACE_GROUP && sent.type <= SERVER_DATA_TYPE_MODIFIED_VERT) ||
           sent.type == SERVER_DATA_TYPE_TERRAIN_FINISHED_LOADING) {
      sent = nextOutput();
    }
    EXPECT_EQ(sent.type, type);
    Record record;
    EXPECT_TRUE(decode(sent.body, record));
    return record;
  }
  FunctionCallResponse nextResponse() {
    return nextRecord(SERVER_DATA_TYPE_SERVER_FUNCTION_CALL_RESPONSE, &decodeFunctionCallResponse);
  }
  InitialWorldData initialWorldData() {
    return nextRecord(SERVER_DATA_TYPE_INITIAL_WORLD_DATA, &decodeInitialWorldData);
  }

  std::string threadLog(const std::string& worldID) const {
    return pelmora_test::fileContents(getPlayerWorldPath(playerID_, worldID, "logs/internalServerLog.log"));
  }

  std::string playerID_;
  WorldKind kind_;
  std::atomic<int64_t> clock{0};
  std::shared_ptr<WorldProbe> probe;
  std::unique_ptr<InternalServerController> controller;
};

class InternalServer : public ::testing::TestWithParam<WorldKind> {};

INSTANTIATE_TEST_SUITE_P(Worlds, InternalServer, ::testing::Values(WorldKind::Test, WorldKind::Engine),
                         worldKindName);

TEST_P(InternalServer, NewAndExistingWorldsSendTheInitialWorldDataFirst) {
  const int64_t second = GetParam() == WorldKind::Test ? 1700000000 : 1700000001;
  const std::string worldID = sha1Hex("ab" + std::to_string(second));
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing world" : "new world");
    ControllerHarness h(GetParam());
    if (existing) {
      h.controller->worldID = worldID;
    } else {
      h.newWorld("a", "b", second);
      EXPECT_EQ(h.newWorldID(), worldID);
    }
    ASSERT_TRUE(h.controller->startThread());
    InitialWorldData data = h.initialWorldData();
    EXPECT_EQ(data.worldID, worldID);
    EXPECT_EQ(data.worldName, "a");
    EXPECT_EQ(data.fileServerPort, "");
    h.controller->stopThread();
    EXPECT_EQ(h.probe->events().front(), (existing ? "load " : "create ") + worldID + " a b");
    std::string log = h.threadLog(worldID);
    EXPECT_NE(log.find("logs/internalServerLog.log 0.4.2.5"), std::string::npos) << log;
    EXPECT_NE(log.find("Client connected:765611"), std::string::npos) << log;
    EXPECT_NE(log.find("InternalServerController::cleanupThread"), std::string::npos);
    EXPECT_TRUE(isDirectoryAtPath(getPlayerWorldPath(kPlayerID, worldID, "http/public")));
    EXPECT_TRUE(isDirectoryAtPath(getPlayerWorldPath(kPlayerID, worldID, "serverdb")));
    // The thread makes it for an existing world; the engine's world makes it for every world.
    EXPECT_EQ(isDirectoryAtPath(getPlayerWorldPath(kPlayerID, worldID, "mods")),
              existing || GetParam() == WorldKind::Engine);
  }
}

TEST_P(InternalServer, OneTickPerBurstOfMessagesAndNoneWithoutMessages) {
  ControllerHarness h(GetParam());
  h.newWorld("bursts", "b");
  // Three messages waiting before the thread starts are one burst: kinds above 3 are ignored but
  // still belong to it.
  h.call(1, "ping");
  h.push(9);
  h.push(200, "a block the thread must free");
  ASSERT_TRUE(h.controller->startThread());
  h.initialWorldData();
  FunctionCallResponse response = h.nextResponse();
  EXPECT_EQ(response.callID, 1);
  ASSERT_TRUE(h.probe->waitForTicks(1));

  // One at a time, each after the previous burst's tick: one tick each.
  for (int32_t i = 2; i <= 4; ++i) {
    h.call(i, "ping");
    EXPECT_EQ(h.nextResponse().callID, i);
    ASSERT_TRUE(h.probe->waitForTicks(static_cast<size_t>(i)));
  }
  // Nothing sent: nothing happens, and world time stands still.
  double worldTime = h.probe->worldTime();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h.probe->tickCount(), 4u);
  EXPECT_EQ(h.probe->worldTime(), worldTime);
  h.controller->stopThread();
  EXPECT_EQ(h.probe->tickCount(), 4u);
}

TEST_P(InternalServer, TimeStepsAreLimitedAndLongRunsOfSlowTicksWarnEverySixth) {
  ControllerHarness h(GetParam());
  h.newWorld("steps", "b");
  const std::string worldID = h.newWorldID();
  ASSERT_TRUE(h.controller->startThread());
  h.initialWorldData();

  size_t ticks = 0;
  auto tickAfter = [&](int64_t nanoseconds) {
    h.clock += nanoseconds;
    h.push(9);
    EXPECT_TRUE(h.probe->waitForTicks(++ticks));
    return countOf(h.threadLog(worldID), "WARNING:Server is falling behind!");
  };
  EXPECT_EQ(tickAfter(10'000), 0u);  // 10 µs
  for (int slow = 1; slow <= 5; ++slow) EXPECT_EQ(tickAfter(2'000'000'000), 0u) << slow;
  EXPECT_EQ(tickAfter(2'000'000'000), 1u);  // the sixth
  EXPECT_EQ(tickAfter(2'000'000'000), 1u);  // a seventh
  EXPECT_EQ(tickAfter(500'000'000), 1u);    // a normal tick starts the count again
  for (int slow = 1; slow <= 5; ++slow) EXPECT_EQ(tickAfter(2'000'000'000), 1u) << slow;
  EXPECT_EQ(tickAfter(2'000'000'000), 2u);
  h.controller->stopThread();

  std::vector<double> expected = {0.0001, 1, 1, 1, 1, 1, 1, 1, 0.5, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(h.probe->dts(), expected);
  double worldTime = h.probe->startTime();
  for (double dt : expected) worldTime += dt;
  EXPECT_DOUBLE_EQ(h.probe->worldTime(), worldTime);
}

TEST_P(InternalServer, NothingAfterTheStopIsHandled) {
  ControllerHarness h(GetParam());
  h.newWorld("stop", "b");
  h.call(1, "ping");
  h.push(SERVER_INPUT_STOP);
  h.call(2, "ping");
  ASSERT_TRUE(h.controller->startThread());
  h.initialWorldData();
  EXPECT_EQ(h.nextResponse().callID, 1);
  h.controller->serverThread.join();
  ServerData left;
  EXPECT_FALSE(h.controller->outputQueue.tryPop(left));
  EXPECT_EQ(h.probe->tickCount(), 0u);
  EXPECT_EQ(h.probe->events().back(), "destroy");
}

TEST_P(InternalServer, FailingScriptsAndTicksAreLoggedAndTheThreadKeepsServing) {
  ControllerHarness h(GetParam());
  h.newWorld("failures", "b");
  const std::string worldID = h.newWorldID();
  ASSERT_TRUE(h.controller->startThread());
  h.initialWorldData();

  h.call(1, "fails");
  EXPECT_EQ(h.nextResponse(), (FunctionCallResponse{1, ""}));
  ASSERT_TRUE(h.probe->waitForTicks(1));

  h.probe->setTickFailure("the world broke");
  h.call(2, "ping");
  FunctionCallResponse response = h.nextResponse();
  EXPECT_EQ(response.callID, 2);
  // Wait for the failed tick's line, then let ticks work again.
  for (int i = 0; i < 1000 && h.threadLog(worldID).find("ERROR:Server tick failed: the world broke") ==
                                  std::string::npos;
       ++i) {
    std::this_thread::sleep_for(2ms);
  }
  h.probe->setTickFailure("");
  h.call(3, "ping");
  EXPECT_EQ(h.nextResponse().callID, 3);
  EXPECT_TRUE(h.probe->waitForTicks(2));
  h.controller->stopThread();

  std::string log = h.threadLog(worldID);
  EXPECT_NE(log.find("ERROR:Server function fails failed:"), std::string::npos) << log;
  EXPECT_NE(log.find("net function broke"), std::string::npos);
  EXPECT_NE(log.find("ERROR:Server tick failed: the world broke"), std::string::npos);

  // The answer carries the caller's id, serialised as the scripts serialise a string.
  VXLuaEnvironment environment(getResourcePath("scripts/"), "Logic");
  EXPECT_EQ(response.serializedResult, serializedLua(environment, "'1100001025e4c2a:pong'"));
}

TEST_P(InternalServer, LocalNetworkHostingFollowsTheAllowAndDisallowMessages) {
  ControllerHarness h(GetParam(), /*allowLAN=*/true);
  h.newWorld("lan", "b");
  const std::string worldID = h.newWorldID();
  ASSERT_TRUE(h.controller->startThread());
  InitialWorldData data = h.initialWorldData();
  std::string log = h.threadLog(worldID);
  EXPECT_EQ(countOf(log, "Starting LAN server"), 1u);
  // The default port, unless another program holds it.
  if (log.find("ERROR:Failed to start http server on port:16168") == std::string::npos) {
    EXPECT_EQ(data.fileServerPort, "16168");
  } else {
    EXPECT_EQ(data.fileServerPort, "");
  }

  size_t ticks = 0;
  auto after = [&](uint8_t kind) {
    h.push(kind);
    EXPECT_TRUE(h.probe->waitForTicks(++ticks));
    std::string text = h.threadLog(worldID);
    return std::make_pair(countOf(text, "Starting LAN server"), countOf(text, "Stopping LAN server"));
  };
  using Counts = std::pair<size_t, size_t>;
  EXPECT_EQ(after(SERVER_INPUT_ALLOW_LAN_CONNECTIONS), Counts(1, 0));
  EXPECT_EQ(after(SERVER_INPUT_DISALLOW_LAN_CONNECTIONS), Counts(1, 1));
  EXPECT_EQ(after(SERVER_INPUT_DISALLOW_LAN_CONNECTIONS), Counts(1, 1));
  EXPECT_EQ(after(SERVER_INPUT_ALLOW_LAN_CONNECTIONS), Counts(2, 1));
  h.controller->stopThread();
  EXPECT_EQ(countOf(h.threadLog(worldID), "ERROR:Multiplayer is not supported."), 2u);
}

TEST_P(InternalServer, RefusedIdentifiersCreateNothingAndOnlyWaitForTheStop) {
  struct RefusedCase {
    const char* what;
    std::string playerID;
    std::string worldID;  // empty: a new world
    std::string mustNotExist;
  };
  const RefusedCase cases[] = {
      {"player id leaving the players folder", "../escaped", "", "escaped"},
      {"player id with a separator", "a/b", "", "players/a"},
      {"world id of upper-case digits", kPlayerID, std::string(40, 'A'),
       std::string("players/") + kPlayerID + "/worlds/" + std::string(40, 'A')},
      {"world id leaving the worlds folder", kPlayerID, "../../outside",
       std::string("players/") + kPlayerID + "/../outside"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.what);
    ControllerHarness h(GetParam(), false, c.playerID);
    if (c.worldID.empty()) h.newWorld("refused", "b");
    else h.controller->worldID = c.worldID;
    h.call(1, "ping");
    ASSERT_TRUE(h.controller->startThread());
    EXPECT_EQ(h.nextOutput(100ms).type, 0);
    std::string reason;
    EXPECT_TRUE(h.controller->startRefusal(reason));
    EXPECT_NE(reason.find("identifier is not valid"), std::string::npos) << reason;
    h.controller->stopThread();
    EXPECT_FALSE(fileExistsAtPath(getSavePath(c.mustNotExist)));
    EXPECT_TRUE(h.probe->events().empty());
  }
}

TEST_P(InternalServer, AWorldThatCannotBeOpenedSendsNothing) {
  ControllerHarness h(GetParam());
  const std::string worldID =
      sha1Hex(GetParam() == WorldKind::Test ? "no world was ever made here" : "no engine world was ever made here");
  h.controller->worldID = worldID;
  ASSERT_TRUE(h.controller->startThread());
  EXPECT_EQ(h.nextOutput(200ms).type, 0);
  h.controller->stopThread();
  std::string log = h.threadLog(worldID);
  // The test world throws; the engine's world refuses a folder without a world database.
  const std::string refusal = GetParam() == WorldKind::Test
                                  ? "ERROR:The server could not open world " + worldID + ": no world in"
                                  : "ERROR:The server could not open world " + worldID + "\n";
  EXPECT_NE(log.find(refusal), std::string::npos) << log;
  if (GetParam() == WorldKind::Engine) {
    EXPECT_NE(log.find("ERROR:No world database at"), std::string::npos) << log;
    EXPECT_FALSE(fileExistsAtPath(getPlayerWorldPath(kPlayerID, worldID, "worlddb")));
  }
  EXPECT_NE(log.find("InternalServerController::cleanupThread"), std::string::npos);
  // The client side learns that the world will not come, and where to read why.
  std::string reason;
  EXPECT_TRUE(h.controller->startRefusal(reason));
  EXPECT_NE(reason.find("The world could not be opened"), std::string::npos) << reason;
  EXPECT_NE(reason.find(getPlayerWorldPath(kPlayerID, worldID, "logs/internalServerLog.log")), std::string::npos)
      << reason;
}

// A mod of the world that cannot be had when the server opens it (it went after the menu's
// check) does not end the program: the server refuses the world with the player's sentence, sends
// nothing and waits for the stop. A new world leaves no folder behind, in the list or beside it; a
// saved world keeps its mods as they were.
TEST(InternalServerMods, AWorldWhoseModCannotBeHadIsRefusedWithTheReason) {
  const std::string hills = getSavePath("mods/hills");
  std::filesystem::remove_all(hills);
  createDirectoriesIfNeededForDirPath(hills);
  ASSERT_TRUE(writeToFile(hills + "/modInfo.txt", "name = Hills\n"));
  ControllerHarness made(WorldKind::Engine);
  made.newWorld("modded", "b", 1700000002);
  made.controller->enabledMods = {"hills"};
  const std::string worldID = made.newWorldID();
  ASSERT_TRUE(made.controller->startThread());
  EXPECT_EQ(made.initialWorldData().worldID, worldID);
  made.controller->stopThread();
  made.controller.reset();

  std::filesystem::remove_all(hills);
  const std::string worldMods = getPlayerWorldPath(kPlayerID, worldID, "mods");
  const std::vector<std::string> modsBefore = getDirectoryContents(worldMods);
  for (bool newWorld : {true, false}) {
    SCOPED_TRACE(newWorld ? "a new world" : "the saved world");
    ControllerHarness h(WorldKind::Engine);
    std::string newWorldID;
    if (newWorld) {
      h.newWorld("gone", "b", 1700000003);
      h.controller->enabledMods = {"hills"};
      newWorldID = h.newWorldID();
    } else {
      h.controller->worldID = worldID;
    }
    ASSERT_TRUE(h.controller->startThread());
    std::string reason;
    EXPECT_TRUE(pelmora_test::waitUntil([&] { return h.controller->startRefusal(reason); }, 20s));
    EXPECT_NE(reason.find("This world uses the mod \"hills\", which was not found. Put the mod's folder at " + hills +
                          " to open the world"),
              std::string::npos)
        << reason;
    EXPECT_EQ(h.nextOutput(100ms).type, 0);
    h.controller->stopThread();
    if (newWorld) {
      EXPECT_FALSE(fileExistsAtPath(getPlayerNewWorldPath(kPlayerID, newWorldID, "")));
      EXPECT_FALSE(fileExistsAtPath(getPlayerWorldPath(kPlayerID, newWorldID, "")));
    } else {
      EXPECT_EQ(getDirectoryContents(worldMods), modsBefore);
      const std::string log = h.threadLog(worldID);
      EXPECT_NE(log.find("ERROR: Failed to find mod:hills."), std::string::npos) << log;
      EXPECT_NE(log.find("ERROR:The server could not open world " + worldID + ": This world uses the mod"),
                std::string::npos)
          << log;
    }
  }
}

}  // namespace
}  // namespace server_test
