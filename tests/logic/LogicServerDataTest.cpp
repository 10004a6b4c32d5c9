// The server's messages on the client, sent by a test server over a real network connection with
// the protocol's own encoders: what is kept until the world is ready, the dispatch to the client
// world, bodies that do not decode, and the readiness to display.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "LogicHarness.h"
#include "LogicTestSupport.h"
#include "foundation/Files.h"
#include "foundation/Paths.h"
#include "render/RenderTestSupport.h"

namespace logic_test {
namespace {

bool hasPart(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each search restarts one past the last match, so overlapping matches are each counted.
size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The journal's entries of the client world's message handlers, in order.
std::vector<std::string> applied(const Journal& journal) {
  std::vector<std::string> entries;
  for (const std::string& entry : journal.entries()) {
    if (entry.find(".apply") != std::string::npos || entry.find("removeObject") != std::string::npos) {
      entries.push_back(entry);
    }
  }
  return entries;
}

ClientModifiedFace faceWithObjects(std::set<uint64_t> objects) {
  ClientModifiedFace face;
  face.storedObjects = std::move(objects);
  return face;
}

ClientModifiedVert vertWithOffset(int16_t offset) {
  ClientModifiedVert vert;
  vert.offset = offset;
  return vert;
}

// The fixed position gives every created object the same state, so the journal lines vary only by
// identifier and type.
GameObjectSharedServerStateSaveData objectState(uint32_t type) {
  GameObjectSharedServerStateSaveData state;
  state.objectTypeIndex = type;
  state.pos = glm::dvec3(0.0, 1.0, 0.0);
  return state;
}

ObjectUpdateData objectUpdate(uint32_t type) {
  ObjectUpdateData update;
  update.objectTypeIndex = type;
  return update;
}

// A valid body of every message type from 3 to 14.
std::vector<std::pair<uint8_t, std::string>> oneBodyOfEachType() {
  // The faces are given as 300 and then 100, and the vertices as 30, 10 and 20. The expected
  // journal lists them in ascending order: 64, 12c, then a, 14, 1e, all in hex.
  ClientModifiedFaceGroup faceGroup{0x21, {{300, faceWithObjects({5})}, {100, faceWithObjects({})}}};
  ClientModifiedVertGroup vertGroup{5, {{30, vertWithOffset(3)}, {10, vertWithOffset(1)}, {20, vertWithOffset(2)}}};
  // The identifiers 12 and 11 appear in the journal as "b c", in ascending order.
  ObjectsCreatedData created{{12, {77, objectState(4)}}, {11, {77, objectState(4)}}};
  FaceObjectStatesData states{77, {{5, objectState(2)}, {6, objectState(2)}}};
  // The order of this list is the order in which the server sends the messages.
  return {
      {SERVER_DATA_TYPE_WORLD_TIME, encodeWorldTimeData({123.5, 2.0, 3})},
      {SERVER_DATA_TYPE_OBJECT_REMOVED, encodeObjectRemoved(7, {{1, ""}, {2, ""}})},
      {SERVER_DATA_TYPE_MODIFIED_FACE_GROUP, encodeModifiedFaceGroup(faceGroup)},
      {SERVER_DATA_TYPE_MODIFIED_FACE, encodeModifiedFace(400, faceWithObjects({8, 9}))},
      {SERVER_DATA_TYPE_MODIFIED_VERT_GROUP, encodeModifiedVertGroup(vertGroup)},
      {SERVER_DATA_TYPE_MODIFIED_VERT, encodeModifiedVert(40, vertWithOffset(4))},
      {SERVER_DATA_TYPE_OBJECT_UPDATES, encodeObjectUpdates({{3, objectUpdate(3)}, {1, objectUpdate(1)}, {2, objectUpdate(2)}})},
      {SERVER_DATA_TYPE_OBJECTS_CREATED, encodeObjectsCreated(created)},
      {SERVER_DATA_TYPE_TERRAIN_FINISHED_LOADING, encodeTerrainFinishedLoading(0)},
      {SERVER_DATA_TYPE_FACE_OBJECT_STATES, encodeFaceObjectStates(states)},
      {SERVER_DATA_TYPE_SERVER_CLIENT_FUNCTION_CALL_REQUEST, encodeFunctionCallRequest({0, "nowhere", "", false})},
      {SERVER_DATA_TYPE_SERVER_FUNCTION_CALL_RESPONSE, encodeFunctionCallResponse({42, ""})},
  };
}

class ServerDataTest : public render_test::ValidatedTest {
 protected:
  // Only joins; each test makes the client world itself, because some check what happens before it
  // exists.
  void join() { main.joinTestServer(server, remoteWorldData()); }
  void send(uint8_t type, const std::string& body = "") { server.sendToClient(packet(type, body)); }
  // A server signal marks the end of what was sent: once it is out, everything before was handled.
  void flush() {
    // Counts the signals before sending, so the wait below ends only on this flush's own signal.
    const size_t signals = main.count(LOGIC_OUTPUT_SERVER_SIGNAL);
    send(SERVER_DATA_TYPE_SERVER_SIGNAL);
    // A failed ASSERT here returns only from flush, although the failure is still recorded.
    ASSERT_TRUE(main.runFramesUntil([&] { return main.count(LOGIC_OUTPUT_SERVER_SIGNAL) > signals; }, 20.0));
  }

  EnetTestServer server;
  TestMainEnd main;
};

TEST_F(ServerDataTest, MessagesBeforeTheInitialisationAreHandledInOrderRightAfterItBeforeTheFirstFrame) {
  join();
  // Two world times sit on either side of a face and a signal, to check that the order holds
  // across message types.
  send(SERVER_DATA_TYPE_WORLD_TIME, encodeWorldTimeData({1.0, 1.0, 1}));
  send(SERVER_DATA_TYPE_MODIFIED_FACE, encodeModifiedFace(400, faceWithObjects({})));
  send(SERVER_DATA_TYPE_SERVER_SIGNAL);
  send(SERVER_DATA_TYPE_WORLD_TIME, encodeWorldTimeData({2.0, 1.0, 1}));
  // The logic thread services the connection at each update it is sent.
  ASSERT_TRUE(main.pumpUntil([&] { return server.waitUntilDelivered(0.0); }, 10.0));
  // One more poll takes whatever the connection still holds; nothing of it is handled yet.
  main.postEmptyUpdate();
  main.pump();
  // With no client world yet, the received messages are held and not one world time is posted.
  EXPECT_EQ(main.count(LOGIC_OUTPUT_WORLD_TIME), 0u);

  main.makeClientWorld();
  ASSERT_TRUE(main.pumpUntil([&] { return main.count(LOGIC_OUTPUT_WORLD_TIME) == 2; }));
  std::vector<uint8_t> handled;
  for (const ReceivedOutput& output : main.outputs()) {
    if (output.type == LOGIC_OUTPUT_WORLD_TIME || output.type == LOGIC_OUTPUT_SERVER_SIGNAL) handled.push_back(output.type);
  }
  // The signal between the two world times keeps its place, so held messages are replayed in
  // arrival order.
  EXPECT_EQ(handled, (std::vector<uint8_t>{LOGIC_OUTPUT_WORLD_TIME, LOGIC_OUTPUT_SERVER_SIGNAL, LOGIC_OUTPUT_WORLD_TIME}));
  EXPECT_EQ(main.last(LOGIC_OUTPUT_WORLD_TIME).worldTime->worldTime, 2.0);
  // All of it came before the first frame.
  const std::vector<std::string> entries = main.world.journal.entries();
  // 400 appears in the journal as 190, in hex.
  auto face = std::find(entries.begin(), entries.end(), "terrain.applyModifiedFace 190 objects=0");
  // If no frame has run, frame is end() and the face entry is still before it.
  auto frame = std::find_if(entries.begin(), entries.end(),
                            [](const std::string& entry) { return entry.rfind("terrain.update", 0) == 0; });
  ASSERT_NE(face, entries.end());
  EXPECT_LT(face, frame);
}

TEST_F(ServerDataTest, EachMessageReachesItsHandlerInArrivalOrder) {
  join();
  main.makeClientWorld();
  for (const auto& [type, body] : oneBodyOfEachType()) send(type, body);
  // A removal with no notes is expected to produce only "objects.removeObject 8", with no
  // notifications line.
  send(SERVER_DATA_TYPE_OBJECT_REMOVED, encodeObjectRemoved(8, {}));
  // Ignored: 0, an unknown type; the join rejection is the network client's own.
  send(0, "ignored");
  // 16 is outside the handled types, so it must change nothing.
  send(16, "ignored");
  send(SERVER_DATA_TYPE_JOIN_REJECTION, encodeJoinRejection({"no"}));
  flush();

  EXPECT_EQ(applied(main.world.journal), (std::vector<std::string>{
                                             "objects.applyRemovalNotifications 7 notes=2",
                                             "objects.removeObject 7",
                                             "terrain.applyModifiedFaceGroup 21 faces=2",
                                             "terrain.applyModifiedFace 64 objects=0",
                                             "terrain.applyModifiedFace 12c objects=1",
                                             "terrain.applyModifiedFace 190 objects=2",
                                             "terrain.applyModifiedVert a offset=1 stored=1",
                                             "terrain.applyModifiedVert 14 offset=2 stored=1",
                                             "terrain.applyModifiedVert 1e offset=3 stored=1",
                                             "terrain.applyModifiedVert 28 offset=4 stored=0",
                                             "objects.applyObjectUpdate 1 type=1",
                                             "objects.applyObjectUpdate 2 type=2",
                                             "objects.applyObjectUpdate 3 type=3",
                                             "objects.applyCreatedObjects b c",
                                             "objects.applyFaceObjectStates 4d objects=2",
                                             "objects.removeObject 8",
                                         }));
  ASSERT_EQ(main.count(LOGIC_OUTPUT_WORLD_TIME), 1u);
  const WorldTimeUpdate time = *main.last(LOGIC_OUTPUT_WORLD_TIME).worldTime;
  EXPECT_EQ(time.worldTime, 123.5);
  EXPECT_EQ(time.speedMultiplier, 2.0);
  EXPECT_EQ(time.speedIndex, 3);
  // The terrain-finished message with argument 0 makes the world ready to display exactly once.
  EXPECT_EQ(main.count(LOGIC_OUTPUT_READY_TO_DISPLAY_WORLD), 1u);
  // Response 42 matches no pending call, so no result is posted.
  EXPECT_EQ(main.count(LOGIC_OUTPUT_SERVER_FUNCTION_RESULT), 0u);
  EXPECT_TRUE(hasPart(main.logicLog(),
                       "ERROR:Server attempting to call unregistered function on client logic thread named:nowhere"));
  EXPECT_TRUE(hasPart(main.logicLog(), "Rejected from joining server."));
}

TEST_F(ServerDataTest, ATruncatedBodyOfEachTypeIsLoggedAndChangesNothing) {
  join();
  main.makeClientWorld();
  const size_t logged = occurrences(main.logicLog(), "Failed to unserialize object - ");
  // The pair is copied, not referenced, so the body can be shortened without touching the list.
  for (auto [type, body] : oneBodyOfEachType()) {
    body.pop_back();
    send(type, body);
  }
  flush();
  EXPECT_TRUE(applied(main.world.journal).empty());
  EXPECT_EQ(main.count(LOGIC_OUTPUT_WORLD_TIME), 0u);
  EXPECT_EQ(main.count(LOGIC_OUTPUT_READY_TO_DISPLAY_WORLD), 0u);
  EXPECT_FALSE(main.logic().terrainFinishedLoading);
  // Each truncated body adds exactly one log line, counted from the lines already there.
  EXPECT_EQ(occurrences(main.logicLog(), "Failed to unserialize object - "), logged + oneBodyOfEachType().size());
}

// The readiness to display: which message completes it, for each way the server can announce it.
TEST_F(ServerDataTest, TheWorldIsReadyToDisplayOnceTheTerrainAndTheRequestedObjectsAreThere) {
  struct Case {
    const char* name;
    int32_t requestedObjects;
    std::vector<std::pair<uint8_t, std::string>> before;  // sent before the message that completes it
    std::pair<uint8_t, std::string> completing;
  };
  // The cases show what the argument means: with 0 the world is ready at once; with 1 it waits for
  // a modified face, or takes a vertex received earlier.
  const std::string finishedWithoutData = encodeTerrainFinishedLoading(0);
  const std::string finishedWithData = encodeTerrainFinishedLoading(1);
  const std::string face = encodeModifiedFace(400, faceWithObjects({}));
  const std::string vert = encodeModifiedVert(40, vertWithOffset(1));
  const std::string states = encodeFaceObjectStates({77, {}});
  // In the last case two objects are requested, and each face-object-states message completes one
  // of them. So the second message completes readiness, even though the terrain and a face came
  // first.
  const std::vector<Case> cases = {
      {"no data sent", 0, {}, {SERVER_DATA_TYPE_TERRAIN_FINISHED_LOADING, finishedWithoutData}},
      {"a modified face", 0, {{SERVER_DATA_TYPE_TERRAIN_FINISHED_LOADING, finishedWithData}},
       {SERVER_DATA_TYPE_MODIFIED_FACE, face}},
      {"a modified vertex first", 0, {{SERVER_DATA_TYPE_MODIFIED_VERT, vert}},
       {SERVER_DATA_TYPE_TERRAIN_FINISHED_LOADING, finishedWithData}},
      {"the last requested objects", 2,
       {{SERVER_DATA_TYPE_TERRAIN_FINISHED_LOADING, finishedWithData},
        {SERVER_DATA_TYPE_MODIFIED_FACE, face},
        {SERVER_DATA_TYPE_FACE_OBJECT_STATES, states}},
       {SERVER_DATA_TYPE_FACE_OBJECT_STATES, states}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server and main end for each case start every count at zero.
    EnetTestServer caseServer;
    TestMainEnd caseMain;
    caseMain.world.requestedStoredObjects = c.requestedObjects;
    caseMain.joinTestServer(caseServer, remoteWorldData());
    caseMain.makeClientWorld();
    auto sendAndSettle = [&](uint8_t type, const std::string& body) {
      const size_t signals = caseMain.count(LOGIC_OUTPUT_SERVER_SIGNAL);
      caseServer.sendToClient(packet(type, body));
      caseServer.sendToClient(packet(SERVER_DATA_TYPE_SERVER_SIGNAL, ""));
      // A failed ASSERT returns from this lambda only, so the case carries on with later
      // expectations.
      ASSERT_TRUE(
          caseMain.runFramesUntil([&] { return caseMain.count(LOGIC_OUTPUT_SERVER_SIGNAL) > signals; }, 20.0));
    };
    for (const auto& [type, body] : c.before) {
      sendAndSettle(type, body);
      EXPECT_EQ(caseMain.count(LOGIC_OUTPUT_READY_TO_DISPLAY_WORLD), 0u) << int(type);
    }
    sendAndSettle(c.completing.first, c.completing.second);
    EXPECT_EQ(caseMain.count(LOGIC_OUTPUT_READY_TO_DISPLAY_WORLD), 1u);
    // Once only, whatever arrives later.
    sendAndSettle(SERVER_DATA_TYPE_TERRAIN_FINISHED_LOADING, finishedWithoutData);
    sendAndSettle(SERVER_DATA_TYPE_FACE_OBJECT_STATES, states);
    EXPECT_EQ(caseMain.count(LOGIC_OUTPUT_READY_TO_DISPLAY_WORLD), 1u);
    const std::string log = caseMain.logicLog();
    EXPECT_TRUE(hasPart(log, "notifyOfWorldReady() a"));
    EXPECT_TRUE(hasPart(log, "notifyOfWorldReady() b"));
    EXPECT_TRUE(hasPart(log, "clientTerrain->hasReceivedModifiedFaceOrVertGroups:"));
    EXPECT_EQ(occurrences(log, ":LOGIC_OUTPUT_READY_TO_DISPLAY_WORLD"), 1u);
  }
}

TEST_F(ServerDataTest, AnInitialWorldDataWithAWorldIdentifierThatIsNoFolderNameIsRefused) {
  // Connects by hand instead of joining, so the initial world data can be sent with a bad
  // identifier.
  main.logic().connect("127.0.0.1", std::to_string(server.port()), {});
  // Waits until the server has the connection and a first packet from the client, so the reply
  // reaches an open session.
  ASSERT_TRUE(main.pumpUntil([&] { return server.connects() == 1 && !server.packets().empty(); }, 10.0));
  InitialWorldData data = remoteWorldData("8080");
  data.worldID = "../../../somewhere";
  server.sendToClient(packet(SERVER_DATA_TYPE_INITIAL_WORLD_DATA, encodeInitialWorldData(data)));
  ASSERT_TRUE(main.waitForOutput(LOGIC_OUTPUT_JOIN_REFUSED, 10.0));
  EXPECT_EQ(main.count(LOGIC_OUTPUT_WORLD_INFO), 0u);
  // The refused identifier is never stored.
  EXPECT_EQ(main.logic().worldID, "");
  EXPECT_TRUE(hasPart(main.logicLog(), "ERROR:The server's world identifier"));
  // Nothing was made where the identifier points.
  EXPECT_FALSE(fileExistsAtPath(getSavePath("somewhere")));
}

// A server that sends its initial world data again, before the world is ready and after, with
// another world and other clocks: only the first counts.
TEST_F(ServerDataTest, TheInitialWorldDataIsTakenOnceAndARepeatChangesNothing) {
  const InitialWorldData first = remoteWorldData();
  main.joinTestServer(server, first);
  // Every clock and map field differs from the first data, so any overwrite would show in the
  // expectations below.
  auto another = [] {
    InitialWorldData data = remoteWorldData("8080");
    data.worldTime = 5000.0;
    data.sunRotationSpeed = 3.0;
    data.yearSpeed = 2.0;
    data.globalTimeZone = true;
    data.typeMapIndex = 7;
    return data;
  };
  const InitialWorldData beforeReady = another();
  const InitialWorldData afterReady = another();
  send(SERVER_DATA_TYPE_INITIAL_WORLD_DATA, encodeInitialWorldData(beforeReady));
  // Waiting for delivery before making the world makes the first repeat arrive before the world is
  // ready and the second after it.
  ASSERT_TRUE(main.pumpUntil([&] { return server.waitUntilDelivered(0.0); }, 10.0));
  main.makeClientWorld();
  send(SERVER_DATA_TYPE_INITIAL_WORLD_DATA, encodeInitialWorldData(afterReady));
  flush();

  EXPECT_EQ(main.count(LOGIC_OUTPUT_WORLD_INFO), 1u);
  EXPECT_EQ(main.count(LOGIC_OUTPUT_JOIN_REFUSED), 0u);
  EXPECT_EQ(main.logic().worldID, first.worldID);
  EXPECT_EQ(main.logic().sunRotationSpeed, first.sunRotationSpeed);
  EXPECT_EQ(main.logic().yearSpeed, first.yearSpeed);
  EXPECT_EQ(main.logic().globalTimeZone, first.globalTimeZone);
  EXPECT_EQ(main.logic().typeMapIndex, first.typeMapIndex);
  EXPECT_EQ(main.logic().fileDownloader, nullptr);
  // One error is logged for each repeat.
  EXPECT_EQ(occurrences(main.logicLog(), "ERROR:The server sent its initial world data again"), 2u);
  for (const InitialWorldData* repeat : {&beforeReady, &afterReady}) {
    EXPECT_FALSE(fileExistsAtPath(getPlayerWorldPath(main.options.playerID, repeat->worldID, "")));
  }
}

TEST_F(ServerDataTest, ARemoteWorldPostsItsWorldInfoAloneAndMovesTheLog) {
  InitialWorldData data = remoteWorldData("8080");
  data.mods = {{"a", "1"}, {"b", ""}};
  main.joinTestServer(server, data);
  // The condition is never true, so this just services the connection for 0.3.
  main.pumpUntil([] { return false; }, 0.3);
  // A remote world posts its world info but no ready-to-load output.
  EXPECT_EQ(main.count(LOGIC_OUTPUT_READY_TO_LOAD_WORLD), 0u);
  const ClientWorldInfo info = *main.last(LOGIC_OUTPUT_WORLD_INFO).worldInfo;
  EXPECT_EQ(info.worldID, data.worldID);
  EXPECT_EQ(info.mods, data.mods);
  EXPECT_EQ(info.typeMapIndex, 3);
  EXPECT_EQ(info.sunRotationSpeed, 0.25);
  // The logic log ends up under the player's folder for this world.
  EXPECT_TRUE(fileExistsAtPath(getPlayerWorldPath(main.options.playerID, data.worldID, "logs/logicLog.log")));
}

}  // namespace
}  // namespace logic_test
