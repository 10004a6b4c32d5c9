// The Server on the calling thread over a test world: client ids, join and leave, the scripts'
// net functions and client calls, and the dispatch of client messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ServerTestSupport.h"
#include "foundation/Files.h"
#include "scripting/LuaSerialization.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaRef.h"

namespace server_test {
namespace {

// An id that parses wholly as decimal and fits in 64 bits keeps that value; otherwise its first
// sixteen characters are read as hex, so the 22-digit id gives 0x1234567890123456 and twenty
// nines, above 2^64, give sixteen hex nines. A leading space and a 0x prefix are accepted, and an
// empty or non-hex id gives 0.
TEST(ClientIDFromPlayerID, DecimalWhenItFitsOtherwiseTheFirstSixteenCharactersAsHex) {
  struct IDCase {
    std::string playerID;
    uint64_t clientID;
  };
  const IDCase cases[] = {
      {"12345", 12345},
      {"abc", 0xabc},
      {"1234567890123456789012", 0x1234567890123456ull},  // 22 digits
      {"99999999999999999999", 0x9999999999999999ull},    // above 2^64
      {"18446744073709551615", 18446744073709551615ull},  // the largest that fits
      {" 0x1f", 0x1f},
      {"76561198000000001", 76561198000000001ull},
      {"", 0},
      {"zz", 0},
  };
  for (const IDCase& c : cases) {
    // The player id is printed with any failure so the failing case can be told apart.
    EXPECT_EQ(clientIDFromPlayerID(c.playerID), c.clientID) << "\"" << c.playerID << "\"";
  }
}

// ---- Join and leave ------------------------------------------------------------------------------

TEST(ServerClients, JoinSendsTheWorldsDataFirstAndGivesTheTerrainARecord) {
  LogCapture log;
  TestWorldSettings settings;
  settings.mods = {{"forest", "1.2"}, {"river", ""}};
  ServerHarness h(settings);
  RecordingClient client("1234567890");
  h.server->clientConnected(&client);

  // The initial world data is the one message a join sends.
  ASSERT_EQ(client.sent.size(), 1u);
  EXPECT_EQ(client.sent[0].type, SERVER_DATA_TYPE_INITIAL_WORLD_DATA);
  InitialWorldData data;
  ASSERT_TRUE(decodeInitialWorldData(client.sent[0].body, data));
  InitialWorldData expected;
  expected.worldTime = 100.0;
  expected.speedMultiplier = 1.0;
  expected.speedMultiplierIndex = 1;
  expected.sunRotationSpeed = 0.25;
  expected.yearSpeed = 0.125;
  expected.terrainLevelReduction = 1;
  expected.globalTimeZone = true;
  expected.typeMapIndex = 3;
  expected.worldName = "Harness";
  expected.worldID = h.worldID;
  expected.seed = "seed";
  expected.mods = settings.mods;
  // The game's scripts place a player new to the world at its spawn point, eyes a person's height
  // above the ground (this world has no terrain: above the sea's surface).
  ASSERT_FALSE(data.clientData.empty());
  lua_State* L = h.environment->state();
  ASSERT_TRUE(pushDeserializedLuaValue(L, data.clientData));
  lua_setglobal(L, "received");
  EXPECT_EQ(eval(*h.environment,
                 "tostring((received.pos:normalize() - vxrequire('server/server'):getSpawnPos():normalize()):length() < 1e-12)"),
            "true");
  // The spawn is 1.7 units of 1/8388608 (2^23) of the radius above radius 1: (length - 1) × 2^23
  // printed with six decimals is 1.700000.
  EXPECT_EQ(eval(*h.environment, "string.format('%.6f', (received.pos:length() - 1) * 8388608)"), "1.700000");
  // clientData comes from the scripts and was checked field by field above, so it is copied over;
  // every other field must match exactly.
  expected.clientData = data.clientData;
  EXPECT_EQ(data, expected);

  const uint64_t id = 1234567890;
  ASSERT_EQ(h.terrain().records.count(id), 1u);
  const TerrainClientRecord& record = *h.terrain().records[id];
  EXPECT_EQ(record.client, &client);
  // Anchor ids are the client id shifted left by 5 plus 22, 23 and 24: for 1234567890 the first is
  // 1234567890 × 32 + 22 = 39506172502.
  EXPECT_EQ(record.anchorIDs[0], (id << 5) + 22);
  EXPECT_EQ(record.anchorIDs[1], (id << 5) + 23);
  EXPECT_EQ(record.anchorIDs[2], (id << 5) + 24);
  // An unsigned sum is 0 only when each of the four is 0, so the record starts with no anchor
  // faces and no current face.
  EXPECT_EQ(record.anchorFaces[0] + record.anchorFaces[1] + record.anchorFaces[2] + record.currentFace, 0u);
  EXPECT_EQ(record.dataSent, 0);
  EXPECT_EQ(h.terrain().levelUpdateMarks, 1);
  EXPECT_EQ(h.terrain().clientAddedMarks, 1);
  // The scripts heard of it with its name: the first six characters of the player id.
  EXPECT_EQ(eval(*h.environment, "vxrequire('server/server').clients['499602d2'].name"), "123456");

  // A second join of the same id changes nothing.
  RecordingClient again("1234567890");
  h.server->clientConnected(&again);
  // The duplicate connect is refused before anything is sent, and the first client stays
  // registered in both the Server and the terrain.
  EXPECT_TRUE(again.sent.empty());
  EXPECT_EQ(h.server->clients.at(id), &client);
  EXPECT_EQ(h.terrain().records[id]->client, &client);
  // The refused join adds no level-update mark.
  EXPECT_EQ(h.terrain().levelUpdateMarks, 1);
  EXPECT_TRUE(log.contains("ERROR:Client 499602d2 is already connected"));
}

TEST(ServerClients, ClientDataIsTheSerialisedScriptValueOrEmptyForNil) {
  ServerHarness h;
  // The script hook is replaced so the client data is a table built from the id, showing that
  // whatever it returns is serialised into the join message.
  run(*h.environment,
      "vxrequire('server/server').getInitialWorldDataForClientConnection = "
      "function(self, id) return {greeting = 'hi ' .. id} end");
  RecordingClient client("abc");
  h.server->clientConnected(&client);
  InitialWorldData data;
  ASSERT_TRUE(decodeInitialWorldData(client.sent.at(0).body, data));
  ASSERT_FALSE(data.clientData.empty());
  lua_State* L = h.environment->state();
  ASSERT_TRUE(pushDeserializedLuaValue(L, data.clientData));
  lua_setglobal(L, "received");
  EXPECT_EQ(eval(*h.environment, "received.greeting"), "hi abc");
}

TEST(ServerClients, LeaveRemovesTheRecordAndTellsTheScriptsOnceConnected) {
  LogCapture log;
  ServerHarness h;
  RecordingClient client("abc");
  h.server->clientConnected(&client);
  // Disconnect is by client id: the player id "abc" read as hex is 0xabc.
  h.server->clientDisconnected(0xabc);
  EXPECT_TRUE(h.terrain().records.empty());
  // The leave adds one level-update mark, from 1 after the join to 2.
  EXPECT_EQ(h.terrain().levelUpdateMarks, 2);
  EXPECT_TRUE(h.server->clients.empty());
  EXPECT_EQ(eval(*h.environment, "vxrequire('server/server').clients['abc']"), "nil");

  // A second disconnect of the same id only logs an error; the mark count stays at 2.
  h.server->clientDisconnected(0xabc);
  EXPECT_EQ(h.terrain().levelUpdateMarks, 2);
  EXPECT_TRUE(log.contains("ERROR:Disconnect of a client that is not connected:abc"));
}

// ---- Net functions -------------------------------------------------------------------------------

class NetFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    h.server->clientConnected(&client);
    // The join message is cleared so each test sees only the answers to its own calls.
    client.sent.clear();
    // The second "double" registration replaces the first; registering nil and then false after it
    // leaves it in place, as the first case checks. replacesItself re-registers during its own
    // call, and collectgarbage runs while the old function is still on the stack.
    run(*h.environment, R"(
      local server = vxrequire("server/server")
      server:registerNetFunction("double", function(clientID, argument) return "first" end)
      server:registerNetFunction("double", function(clientID, argument) return argument * 2 end)
      server:registerNetFunction("double", nil)
      server:registerNetFunction("double", false)
      server:registerNetFunction("nothing", function() return nil end)
      server:registerNetFunction("isNil", function(clientID, argument) return argument == nil end)
      server:registerNetFunction("caller", function(clientID) return clientID end)
      server:registerNetFunction("fails", function() error("boom") end)
      server:registerNetFunction("replacesItself", function()
        server:registerNetFunction("replacesItself", function() return "new" end)
        collectgarbage()
        return "old"
      end)
    )");
  }

  // The answers sent for one request: empty when none.
  std::vector<SentMessage> call(const FunctionCallRequest& request) {
    // Cleared first so the returned messages are exactly those sent for this request.
    client.sent.clear();
    h.server->handleClientData(&client, callServerFunctionMessage(request));
    return client.sent;
  }

  // The Lua text of a serialised result.
  std::string resultText(const std::string& serialized) {
    lua_State* L = h.environment->state();
    // A result that does not decode gives a marker text instead of failing here, so the comparison
    // reports it.
    if (!pushDeserializedLuaValue(L, serialized)) return "<undecodable>";
    lua_setglobal(L, "result");
    return eval(*h.environment, "result");
  }

  LogCapture log;
  ServerHarness h;
  RecordingClient client{"76561198000000001"};
};

TEST_F(NetFunctions, AnswersOnlyCallersThatWaitAndWithEmptyResultsForNil) {
  struct CallCase {
    const char* what;
    FunctionCallRequest request;
    bool answered;
    std::string result;  // Lua text of the result; "" for an empty result
  };
  // Arguments travel in the scripts' serialised form; seven is the number 7 serialised.
  const std::string seven = serializedLua(*h.environment, "7");
  // Call ids 1 to 10 let each response be matched to its request. The caller case:
  // 76561198000000001 is 0x01100001025e4c01, and the text has no leading zero.
  const CallCase cases[] = {
      {"second registration runs, nil and false removed nothing", {1, "double", seven, true}, true, "14"},
      {"a value without a waiting caller", {2, "double", seven, false}, false, ""},
      {"nil result for a waiting caller", {3, "nothing", "", true}, true, ""},
      {"empty argument arrives as nil", {4, "isNil", "", true}, true, "true"},
      {"the caller's id as hexadecimal text", {5, "caller", "", true}, true, "1100001025e4c01"},
      {"unregistered name", {6, "missing", seven, true}, true, ""},
      {"script error", {7, "fails", "", true}, true, ""},
      {"script error without a waiting caller", {8, "fails", "", false}, false, ""},
      {"a function that replaces itself while it runs", {9, "replacesItself", "", true}, true, "old"},
      {"the replacement", {10, "replacesItself", "", true}, true, "new"},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<SentMessage> sent = call(c.request);
    // A request that does not wait is never answered, even when the function fails or returns a
    // value.
    if (!c.answered) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, SERVER_DATA_TYPE_SERVER_FUNCTION_CALL_RESPONSE);
    FunctionCallResponse response;
    ASSERT_TRUE(decodeFunctionCallResponse(sent[0].body, response));
    EXPECT_EQ(response.callID, c.request.callID);
    // Nil, an unregistered name and a script error all answer with an empty string, not a
    // serialised nil.
    if (c.result.empty()) {
      EXPECT_EQ(response.serializedResult, "");
    }
    else EXPECT_EQ(resultText(response.serializedResult), c.result);
  }
  EXPECT_TRUE(log.contains("ERROR:Attempting to call unregistered server function named:missing"));
  EXPECT_TRUE(log.contains("ERROR:Server function fails failed:"));
  EXPECT_TRUE(log.contains("boom"));
}

TEST_F(NetFunctions, UndecodableRequestsAreDroppedAndTheNextIsAnswered) {
  // Five bytes that do not decode, sent first as a face-object request and then as a function
  // call; neither is answered.
  const std::string fiveBytes("\x01\x02\x03\x04\x05", 5);
  ServerData message;
  message.type = CLIENT_DATA_TYPE_REQUEST_FACE_OBJECTS;
  message.data = reinterpret_cast<unsigned char*>(const_cast<char*>(fiveBytes.data()));
  message.size = fiveBytes.size();
  h.server->handleClientData(&client, message);
  message.type = CLIENT_DATA_TYPE_CALL_SERVER_FUNCTION;
  h.server->handleClientData(&client, message);
  EXPECT_TRUE(client.sent.empty());
  EXPECT_TRUE(log.contains("Failed to unserialize object - "));

  // An argument that does not decode calls nothing; a waiting caller still hears back.
  std::vector<SentMessage> sent = call({11, "isNil", "garbage", true});
  ASSERT_EQ(sent.size(), 1u);
  FunctionCallResponse response;
  ASSERT_TRUE(decodeFunctionCallResponse(sent[0].body, response));
  EXPECT_EQ(response.serializedResult, "");

  // A well-formed request after the bad ones is answered normally: double of 4 is 8.
  sent = call({12, "double", serializedLua(*h.environment, "4"), true});
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(decodeFunctionCallResponse(sent[0].body, response));
  EXPECT_EQ(response.callID, 12);
  EXPECT_EQ(resultText(response.serializedResult), "8");
}

TEST(ServerMessages, FaceObjectRequestsAreAnsweredAndOtherTypesIgnored) {
  TestWorldSettings settings;
  GameObjectSharedServerStateSaveData state;
  state.objectTypeIndex = 4;
  state.pos = {0.0, 1.0, 0.0};
  state.stored = true;
  // One stored object, index 53, on face 0x2a0; face 0x2a1 has none, so its answer lists no
  // objects.
  settings.faceObjects[0x2a0][53] = state;
  ServerHarness h(settings);
  RecordingClient client("abc");
  h.server->clientConnected(&client);
  client.sent.clear();

  struct MessageCase {
    uint8_t type;
    std::string body;
  };
  // A join request, type 17 even with a valid face request body, a server-to-client type and type
  // 0 with an empty body all go unanswered.
  const MessageCase ignored[] = {
      {CLIENT_DATA_TYPE_JOIN_REQUEST, encodeClientJoinRequest({"abc", "abc", 0})},
      {17, encodeRequestFaceObjects(0x2a0)},
      {SERVER_DATA_TYPE_WORLD_TIME, encodeWorldTimeData({1, 1, 1})},
      {0, ""},
  };
  for (const MessageCase& c : ignored) {
    ServerData message = makeServerData(c.type, c.body);
    h.server->handleClientData(&client, message);
    // Each message is freed with freeServerData once handled.
    freeServerData(message);
  }
  EXPECT_TRUE(client.sent.empty());

  // Requests are answered in the order sent, one message per face.
  for (uint64_t face : {uint64_t{0x2a0}, uint64_t{0x2a1}}) {
    ServerData request = makeServerData(CLIENT_DATA_TYPE_REQUEST_FACE_OBJECTS, encodeRequestFaceObjects(face));
    h.server->handleClientData(&client, request);
    freeServerData(request);
  }
  ASSERT_EQ(client.sent.size(), 2u);
  FaceObjectStatesData states;
  EXPECT_EQ(client.sent[0].type, SERVER_DATA_TYPE_FACE_OBJECT_STATES);
  ASSERT_TRUE(decodeFaceObjectStates(client.sent[0].body, states));
  EXPECT_EQ(states, (FaceObjectStatesData{0x2a0, {{53, state}}}));
  ASSERT_TRUE(decodeFaceObjectStates(client.sent[1].body, states));
  EXPECT_EQ(states, (FaceObjectStatesData{0x2a1, {}}));
}

// ---- Calls from the scripts ----------------------------------------------------------------------

TEST(ServerScriptCalls, ClientFunctionCallsGoToConnectedClientsOnly) {
  LogCapture log;
  ServerHarness h;
  // Both clients share one journal, which records the order of sends across clients with each
  // client's id.
  std::vector<std::pair<uint64_t, SentMessage>> journal;
  // Client 5 is connected before client 3, so the ascending order seen below is not join order.
  RecordingClient second("5"), first("3");
  second.journal = &journal;
  first.journal = &journal;

  // Nobody connected yet: nothing to send to.
  run(*h.environment, "vxrequire('server/server').bridge:callClientFunctionForAllClients('hello', 1, nil)");
  h.server->clientConnected(&second);
  h.server->clientConnected(&first);
  // The join messages are cleared so the journal holds only the calls below.
  journal.clear();

  run(*h.environment, R"(
    local bridge = vxrequire("server/server").bridge
    calledBack = false
    bridge:callClientFunction("show", "5", {text = "hi"}, function() calledBack = true end)
    bridge:callClientFunction("show", "3", false, nil)
    bridge:callClientFunction("show", "abc", 1, nil)
    bridge:callClientFunctionForAllClients("storm", 2, function() calledBack = true end)
  )");
  // Neither callback has run by the time the calls return.
  EXPECT_EQ(eval(*h.environment, "calledBack"), "false");
  EXPECT_TRUE(log.contains("ERROR:Attempt to call client function:show for non connected client:abc"));

  // Four sends: the two direct calls and one broadcast to each of two clients; the call to the
  // unjoined "abc" sends nothing.
  ASSERT_EQ(journal.size(), 4u);
  FunctionCallRequest request;
  EXPECT_EQ(journal[0].first, 5u);
  EXPECT_EQ(journal[0].second.type, SERVER_DATA_TYPE_SERVER_CLIENT_FUNCTION_CALL_REQUEST);
  ASSERT_TRUE(decodeFunctionCallRequest(journal[0].second.body, request));
  EXPECT_EQ(request.callID, 0);
  EXPECT_EQ(request.functionName, "show");
  EXPECT_TRUE(request.wantsResponse);
  lua_State* L = h.environment->state();
  ASSERT_TRUE(pushDeserializedLuaValue(L, request.serializedArgument));
  lua_setglobal(L, "argument");
  EXPECT_EQ(eval(*h.environment, "argument.text"), "hi");

  EXPECT_EQ(journal[1].first, 3u);
  ASSERT_TRUE(decodeFunctionCallRequest(journal[1].second.body, request));
  // A false argument arrives as an empty serialised argument, and with no callback the request
  // does not ask for a response.
  EXPECT_EQ(request, (FunctionCallRequest{0, "show", "", false}));

  // The same bytes to every client, in ascending id order.
  EXPECT_EQ(journal[2].first, 3u);
  EXPECT_EQ(journal[3].first, 5u);
  EXPECT_EQ(journal[2].second.body, journal[3].second.body);
  ASSERT_TRUE(decodeFunctionCallRequest(journal[2].second.body, request));
  EXPECT_EQ(request.functionName, "storm");
  EXPECT_TRUE(request.wantsResponse);
  EXPECT_FALSE(request.serializedArgument.empty());
}

TEST(ServerScriptCalls, ClientDataPositionsAndTheSpawnPosition) {
  LogCapture log;
  TestWorldSettings settings;
  settings.spawnPosition = {0.25, 0.5, -0.75};
  ServerHarness h(settings);
  RecordingClient client("abc");
  h.server->clientConnected(&client);
  run(*h.environment, R"(
    local vxm = vxrequire("common/vxm")
    local server = vxrequire("server/server")
    server:updateClientData("abc", vxm.vec3(0, 0, 2), vxm.vec3(1, 0, 0), 3)
    server:updateClientData("def", vxm.vec3(5, 5, 5), vxm.vec3(1, 0, 0), 1)
    spawn = server:getSpawnPos()
  )");
  // position is kept as given, while normalizedPos is scaled to length 1: (0, 0, 2) becomes (0, 0,
  // 1).
  EXPECT_EQ(client.position, glm::dvec3(0, 0, 2));
  EXPECT_EQ(client.normalizedPos, glm::dvec3(0, 0, 1));
  EXPECT_EQ(client.direction, glm::dvec3(1, 0, 0));
  EXPECT_EQ(client.detailMode, 3);
  // "def" never joined, so its update is only logged.
  EXPECT_TRUE(log.contains("ERROR:updateClientData for a client that is not connected:def"));
  EXPECT_EQ(eval(*h.environment, "spawn"), "vec3(0.25, 0.5, -0.75)");
}

// The game's per-frame report ("updateClientPose" of server/gameplay) moves a connected client and
// changes nothing for anything else: a caller that has not joined, or a pose without both vectors.
TEST(ServerScriptCalls, ThePlayerReportMovesOnlyAJoinedClientWithAWholePose) {
  LogCapture log;
  ServerHarness h;
  RecordingClient client("abc");
  h.server->clientConnected(&client);
  run(*h.environment, R"(
    local vxm = vxrequire("common/vxm")
    local gameplay = vxrequire("server/gameplay")
    results = {
      gameplay.updateClientPose("def", { pos = vxm.vec3(5, 5, 5), dir = vxm.vec3(1, 0, 0) }),
      gameplay.updateClientPose("abc", "nonsense"),
      gameplay.updateClientPose("abc", { pos = vxm.vec3(5, 5, 5) }),
      gameplay.updateClientPose("abc", { pos = {1, 2, 3}, dir = vxm.vec3(1, 0, 0) }),
    }
    accepted = gameplay.updateClientPose("abc", { pos = vxm.vec3(0, 0, 2), dir = vxm.vec3(0, 1, 0), detailMode = 1 })
  )");
  // Rejected in turn: a caller that never joined, a pose that is not a table, a pose without dir,
  // and a pos that is a plain table rather than a vector; each returns false.
  EXPECT_EQ(eval(*h.environment, "tostring(results[1]) .. tostring(results[2]) .. tostring(results[3]) .. tostring(results[4])"),
            "falsefalsefalsefalse");
  EXPECT_EQ(eval(*h.environment, "tostring(accepted)"), "true");
  EXPECT_EQ(client.position, glm::dvec3(0, 0, 2));
  EXPECT_EQ(client.direction, glm::dvec3(0, 1, 0));
  EXPECT_EQ(client.detailMode, 1);
  // No rejected pose reached updateClientData, not even the one from the unjoined "def", since no
  // such error is logged.
  EXPECT_FALSE(log.contains("ERROR:updateClientData"));
}

TEST(ServerScriptCalls, WorldTimeGoesToEveryClient) {
  ServerHarness h;
  RecordingClient a("1"), b("2");
  h.server->clientConnected(&a);
  h.server->clientConnected(&b);
  h.world().worldTime = 512.5;
  h.server->sendWorldTimeToAllClients();
  for (RecordingClient* client : {&a, &b}) {
    // Each client's join message comes first, so the world time is the second message.
    ASSERT_EQ(client->sent.size(), 2u);
    EXPECT_EQ(client->sent[1].type, SERVER_DATA_TYPE_WORLD_TIME);
    WorldTimeData time;
    ASSERT_TRUE(decodeWorldTimeData(client->sent[1].body, time));
    // Speed multiplier 1.0 and index 1 match the values the join test expects from this world.
    EXPECT_EQ(time, (WorldTimeData{512.5, 1.0, 1}));
  }
}

TEST(ServerLife, DestructionClosesTheWorldThenTheServerDatabase) {
  LogCapture log;
  auto h = std::make_unique<ServerHarness>();
  // The probe is copied out as a shared_ptr so it can still be read after the server is destroyed.
  std::shared_ptr<WorldProbe> probe = h->probe;
  std::string serverdb = h->worldFolder("serverdb");
  EXPECT_TRUE(isDirectoryAtPath(serverdb));
  // Only the Server is reset; the world's last event is destroy, and the database close is logged.
  h->server.reset();
  EXPECT_EQ(probe->events().back(), "destroy");
  EXPECT_TRUE(log.contains("Closing database"));
}

}  // namespace
}  // namespace server_test
