// Script functions called between the main thread, the logic thread and the server: the main end's
// calls into the logic thread, the logic scripts' calls out, the server's calls in and the
// forwarding of the main thread's server calls, over the real internal server and over a test
// server that shows what travels.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "LogicHarness.h"
#include "LogicTestSupport.h"
#include "render/RenderTestSupport.h"
#include "scripting/LuaSerialization.h"
#include "server/InternalServerController.h"
#include "scripting/ScriptingTestSupport.h"
#include "server/TestServerWorld.h"

namespace logic_test {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The game's logic-thread scripts report the player every frame; those calls are not under test.
bool isPlayerReport(const std::string& bytes, FunctionCallRequest& request) {
  // Any packet whose first byte is not the call-server-function type is not a report. The bytes
  // after that type byte must decode, or the test fails here instead of skipping the packet.
  if (bytes.empty() || static_cast<uint8_t>(bytes[0]) != CLIENT_DATA_TYPE_CALL_SERVER_FUNCTION) return false;
  EXPECT_TRUE(decodeFunctionCallRequest(std::string_view(bytes).substr(1), request));
  // The decoded request is left in the caller's object either way, so callers can keep the calls
  // that are not reports without decoding them again.
  return request.functionName == "updateClientPose";
}

// The function-call requests the test server received, in order, without the player reports.
std::vector<FunctionCallRequest> requestsTo(EnetTestServer& server) {
  std::vector<FunctionCallRequest> requests;
  for (const std::string& bytes : server.packets()) {
    FunctionCallRequest request;
    // This check is needed even though isPlayerReport also rejects these packets. That function
    // returns false for them, so without the check a join request would be pushed as an empty
    // request.
    if (bytes.empty() || static_cast<uint8_t>(bytes[0]) != CLIENT_DATA_TYPE_CALL_SERVER_FUNCTION) continue;
    if (!isPlayerReport(bytes, request)) requests.push_back(request);
  }
  return requests;
}

// Every packet the test server received but the player reports.
size_t packetsBesidesPlayerReports(EnetTestServer& server) {
  // Unlike requestsTo, this counts packets of every type, join request included. Only the player
  // reports are left out.
  size_t count = 0;
  for (const std::string& bytes : server.packets()) {
    FunctionCallRequest request;
    if (!isPlayerReport(bytes, request)) ++count;
  }
  return count;
}

// Each test gets a fresh TestMainEnd in main, so registrations, received results and output counts
// start empty.
class CallsTest : public render_test::ValidatedTest {
 protected:
  TestMainEnd main;
};

TEST_F(CallsTest, MainThreadCallsOfLogicFunctionsAnswerWithTheirResults) {
  // The script is assigned before loadPreparedWorld so that the world it loads carries these
  // registrations. "kept" is registered three times to show that nil and false do not replace a
  // function.
  main.world.logicScript = R"(
    local bridge = vxrequire("logicThread/logic").bridge
    bridge:registerLogicThreadLocalFunction("echo", function(value) return value end)
    bridge:registerLogicThreadLocalFunction("no", function() return false end)
    bridge:registerLogicThreadLocalFunction("table", function() return {a = 1, b = {2}} end)
    bridge:registerLogicThreadLocalFunction("kept", function() return "first" end)
    bridge:registerLogicThreadLocalFunction("kept", nil)
    bridge:registerLogicThreadLocalFunction("kept", false)
    bridge:registerLogicThreadLocalFunction("broken", function() error("the logic function broke") end)
    bridge:registerLogicThreadLocalFunction("count", function() journal("count ran") end)
  )";
  main.loadPreparedWorld();
  main.makeClientWorld();

  // The third argument of makeCall names the key under which received() records the answer.
  // "count" has no key, so it asks for no answer.
  main.post(LOGIC_INPUT_CALL_LOGIC_THREAD_FUNCTION, main.makeCall("echo", "'x'", "echo"));
  main.post(LOGIC_INPUT_CALL_LOGIC_THREAD_FUNCTION, main.makeCall("no", "nil", "no"));
  main.post(LOGIC_INPUT_CALL_LOGIC_THREAD_FUNCTION, main.makeCall("table", "nil", "table"));
  main.post(LOGIC_INPUT_CALL_LOGIC_THREAD_FUNCTION, main.makeCall("kept", "nil", "kept"));
  main.post(LOGIC_INPUT_CALL_LOGIC_THREAD_FUNCTION, main.makeCall("missing", "1", "missing"));
  main.post(LOGIC_INPUT_CALL_LOGIC_THREAD_FUNCTION, main.makeCall("broken", "1", "broken"));
  main.post(LOGIC_INPUT_CALL_LOGIC_THREAD_FUNCTION, main.makeCall("count", "nil"));
  // The thread serves on after the script error.
  main.post(LOGIC_INPUT_CALL_LOGIC_THREAD_FUNCTION, main.makeCall("echo", "{k = 'v'}", "after"));
  // All the calls are handled in the order posted, so waiting for the last call's answer covers
  // all the earlier ones.
  ASSERT_TRUE(main.pumpUntil([&] { return main.received("after") != "nil"; })) << main.logicLog();

  EXPECT_EQ(main.received("echo"), "x");
  EXPECT_EQ(main.received("no"), "<none>");     // false travels as no result
  // The nested table's array part is printed with its index, so {2} shows as {1=2}.
  EXPECT_EQ(main.received("table"), "{a=1,b={1=2}}");
  EXPECT_EQ(main.received("kept"), "first");    // nil and false kept the first registration
  EXPECT_EQ(main.received("missing"), "nil");   // never called
  EXPECT_EQ(main.received("broken"), "nil");
  EXPECT_EQ(main.received("after"), "{k=v}");
  EXPECT_EQ(main.world.journal.count("count ran"), 1u);
  // The five results are echo, no, table, kept and after. The missing and broken calls send
  // nothing back, and count asked for no answer.
  EXPECT_EQ(main.count(LOGIC_OUTPUT_LOGIC_THREAD_FUNCTION_RESULT), 5u);
  const std::string log = main.logicLog();
  EXPECT_TRUE(contains(log, "ERROR:Main thread attempting to call unregistered logic thread function named:missing"));
  EXPECT_TRUE(contains(log, "Exception calling lua function LogicCalls.cpp:"));
  EXPECT_TRUE(contains(log, "the logic function broke"));
}

TEST_F(CallsTest, LogicScriptsCallTheMainThreadAndTheServerAndTheServerCallsThem) {
  // The server module answers "ping" and calls back the client that sent "relay".
  const std::string folder = scripting_test::makeModuleFolder();
  // This module runs inside the internal server. Its relay handler calls back only the client that
  // called it, and it also calls a client function that the logic script never registers.
  scripting_test::writeModule(folder, "logictest/netFunctions", R"(
    local server = vxrequire("server/server")
    server:registerNetFunction("ping", function(clientID, argument) return clientID .. ":pong:" .. tostring(argument) end)
    server:registerNetFunction("relay", function(clientID, argument)
      server:callClientFunction("heard", clientID, argument)
      server:callClientFunction("nothere", clientID, 1)
    end)
    return {}
  )");
  server_test::TestWorldSettings settings;
  settings.moduleFolder = folder;
  settings.modulePath = "logictest/netFunctions";
  // The server-world factory is replaced before the world loads, so the internal server is built
  // with the module above.
  main.logic().serverWorlds =
      server_test::probedServerWorldFactory(std::make_shared<server_test::WorldProbe>(), settings);
  // The asked flag makes the update listener issue its three calls on the first frame only.
  main.world.logicScript = R"(
    local logic = vxrequire("logicThread/logic")
    local bridge = logic.bridge
    bridge:registerLogicThreadNetFunction("heard", function(value) journal("heard " .. value.word) end)
    local asked = false
    logic:addUpdateListener(function()
      if asked then return end
      asked = true
      bridge:callMainThreadFunction("mainEcho", {k = "v"}, function(answer) journal("main answered " .. tostring(answer)) end)
      bridge:callMainThreadFunction("mainNote", 5)
      bridge:callServerFunction("relay", {word = "hello"}, function() journal("never") end)
    end)
  )";
  main.registerMainThreadFunction("mainEcho", "function(value) return 'got ' .. value.k end");
  // mainNote is called without a callback, yet main.count below still sees it as one of the two
  // main-thread calls.
  main.registerMainThreadFunction("mainNote", "function(value) received.note = value end");
  main.loadPreparedWorld();
  main.makeClientWorld();
  ASSERT_TRUE(main.runFramesUntil(
      [&] { return main.world.journal.count("heard hello") == 1 && main.world.journal.count("main answered") == 1; },
      30.0))
      << main.logicLog();
  EXPECT_EQ(main.world.journal.withPrefix("main answered"), std::vector<std::string>{"main answered got v"});
  EXPECT_EQ(main.received("note"), "5");
  EXPECT_EQ(main.count(LOGIC_OUTPUT_CALL_MAIN_THREAD_FUNCTION), 2u);
  EXPECT_EQ(main.world.journal.count("never"), 0u);
  // callServerFunction from the logic scripts drops its callback with this log line, which is why
  // "never" is not journaled.
  EXPECT_TRUE(contains(main.logicLog(), "callbacks not yet implemented in callServerFunction"));
  // The server's call of the unregistered "nothere" reaches the client later than "heard", so the
  // test waits for its error separately.
  EXPECT_TRUE(main.pumpUntil([&] {
    return contains(main.logicLog(),
                    "ERROR:Server attempting to call unregistered function on client logic thread named:nothere");
  }));

  // The main thread's own server call with a callback goes through the internal server and back.
  main.post(LOGIC_INPUT_CALL_SERVER_FUNCTION, main.makeCall("ping", "'x'", "ping"));
  ASSERT_TRUE(main.runFramesUntil([&] { return main.received("ping") != "nil"; }, 30.0));
  // The ping handler prefixes its answer with the caller's client ID, which here is the internal
  // server's own client.
  EXPECT_EQ(main.received("ping"), uniqueIDToString(main.logic().internalServer->clientID) + ":pong:x");
}

class RemoteCallsTest : public CallsTest {
 protected:
  // The client world is made only after the join, so the calls posted by the tests go to the test
  // server instead of the internal one.
  void join() {
    main.joinTestServer(server, remoteWorldData());
    main.makeClientWorld();
  }
  EnetTestServer server;
};

// Only calls with a callback take an ID from the counter. a gets 0, b gets no ID (0, no response
// wanted), c gets 1 and d gets 2.
TEST_F(RemoteCallsTest, ServerCallsWithCallbacksAreNumberedAndEachAnswerIsDeliveredOnce) {
  join();
  main.post(LOGIC_INPUT_CALL_SERVER_FUNCTION, main.makeCall("a", "1", "a"));
  main.post(LOGIC_INPUT_CALL_SERVER_FUNCTION, main.makeCall("b", "2"));
  main.post(LOGIC_INPUT_CALL_SERVER_FUNCTION, main.makeCall("c", "{3}", "c"));
  main.post(LOGIC_INPUT_CALL_SERVER_FUNCTION, main.makeCall("d", "nil", "d"));
  // Each frame's poll sends what is queued.
  ASSERT_TRUE(main.runFramesUntil([&] { return requestsTo(server).size() == 4; })) << main.logicLog();
  const std::vector<FunctionCallRequest> requests = requestsTo(server);
  EXPECT_EQ(requests[0].functionName, "a");
  EXPECT_EQ(requests[0].callID, 0);
  EXPECT_TRUE(requests[0].wantsResponse);
  EXPECT_EQ(requests[1].callID, 0);  // no callback: no id
  EXPECT_FALSE(requests[1].wantsResponse);
  EXPECT_EQ(requests[2].callID, 1);
  EXPECT_EQ(requests[3].callID, 2);
  // A nil argument travels as an empty string rather than as a serialized value.
  EXPECT_TRUE(requests[3].serializedArgument.empty());

  // Answers: c with a table, c again (dropped), a without a result.
  const std::string table = serializeLuaValue(scripting_test::evalRef(main.mainLua(), "{x = 7}"));
  server.sendToClient(packet(SERVER_DATA_TYPE_SERVER_FUNCTION_CALL_RESPONSE, encodeFunctionCallResponse({1, table})));
  // The first answer for ID 1 removes c's pending call, so this repeat finds nothing waiting and
  // produces no result.
  server.sendToClient(packet(SERVER_DATA_TYPE_SERVER_FUNCTION_CALL_RESPONSE, encodeFunctionCallResponse({1, table})));
  server.sendToClient(packet(SERVER_DATA_TYPE_SERVER_FUNCTION_CALL_RESPONSE, encodeFunctionCallResponse({0, ""})));
  ASSERT_TRUE(main.runFramesUntil([&] { return main.received("a") != "nil"; }));
  // The signal serves as a marker. Once its output is seen, the packets sent before it have been
  // handled.
  server.sendToClient(packet(SERVER_DATA_TYPE_SERVER_SIGNAL, ""));
  ASSERT_TRUE(main.runFramesUntil([&] { return main.count(LOGIC_OUTPUT_SERVER_SIGNAL) == 1; }));
  EXPECT_EQ(main.received("c"), "{x=7}");
  EXPECT_EQ(main.received("a"), "<none>");
  EXPECT_EQ(main.received("d"), "nil");
  // Only c and a get answers; d's call stays pending and its key stays "nil".
  EXPECT_EQ(main.count(LOGIC_OUTPUT_SERVER_FUNCTION_RESULT), 2u);
}

// After INT32_MAX the counter wraps to 0. Since 0 is still pending for "old", the next free ID is
// 1.
TEST_F(RemoteCallsTest, CallIdsWrapToZeroAndPassOverCallsStillWaiting) {
  // Before the thread starts: the next id is the largest, and id 0 still waits for its answer.
  main.logic().nextServerCallID = INT32_MAX;
  main.logic().pendingServerCalls[0].reset(main.makeCall("old", "nil", "old"));
  join();
  main.post(LOGIC_INPUT_CALL_SERVER_FUNCTION, main.makeCall("a", "nil", "a"));
  main.post(LOGIC_INPUT_CALL_SERVER_FUNCTION, main.makeCall("b", "nil", "b"));
  ASSERT_TRUE(main.runFramesUntil([&] { return requestsTo(server).size() == 2; }));
  const std::vector<FunctionCallRequest> requests = requestsTo(server);
  EXPECT_EQ(requests[0].callID, INT32_MAX);
  EXPECT_EQ(requests[1].callID, 1);
}

TEST_F(RemoteCallsTest, TheLogicScriptsServerCallsAskForNoAnswerAndServerRequestsGetNone) {
  main.world.logicScript = R"(
    local bridge = vxrequire("logicThread/logic").bridge
    bridge:registerLogicThreadNetFunction("asked", function(value) journal("asked " .. tostring(value)) return 1 end)
    bridge:callServerFunction("fromLogic", false, function() end)
    bridge:callServerFunction("plain", nil)
  )";
  join();
  // The calls are made while the script loads, with no frame needed, so the test waits on the
  // server side.
  ASSERT_TRUE(server.waitFor([&] { return requestsTo(server).size() == 2; }));
  const std::vector<FunctionCallRequest> requests = requestsTo(server);
  EXPECT_EQ(requests[0].functionName, "fromLogic");
  EXPECT_EQ(requests[0].callID, 0);
  EXPECT_FALSE(requests[0].wantsResponse);
  // false serializes to a non-empty argument; only nil is sent empty.
  EXPECT_FALSE(requests[0].serializedArgument.empty());  // false is a value; only nil is none
  EXPECT_TRUE(requests[1].serializedArgument.empty());
  EXPECT_TRUE(contains(main.logicLog(), "callbacks not yet implemented in callServerFunction"));

  const std::string word = serializeLuaValue(scripting_test::evalRef(main.mainLua(), "'hi'"));
  // This server request carries ID 9 and asks for a response. The handler returns 1, but the logic
  // thread only logs that responses are unimplemented.
  server.sendToClient(packet(SERVER_DATA_TYPE_SERVER_CLIENT_FUNCTION_CALL_REQUEST,
                             encodeFunctionCallRequest({9, "asked", word, true})));
  server.sendToClient(packet(SERVER_DATA_TYPE_SERVER_SIGNAL, ""));
  ASSERT_TRUE(main.runFramesUntil([&] { return main.count(LOGIC_OUTPUT_SERVER_SIGNAL) == 1; }));
  EXPECT_EQ(main.world.journal.withPrefix("asked"), std::vector<std::string>{"asked hi"});
  EXPECT_TRUE(contains(main.logicLog(), "Unimplemented response in Logic SERVER_DATA_TYPE_SERVER_CLIENT_FUNCTION_CALL_REQUEST"));
  // Nothing goes back: the only packets are the join request and the two calls.
  EXPECT_EQ(packetsBesidesPlayerReports(server), 3u);
}

}  // namespace
}  // namespace logic_test
