// Message bodies between server and clients: exact byte layouts, round trips, and bodies from
// outside that are cut short, state impossible counts or are damaged at random.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "foundation/LogCapture.h"
#include "WireBytes.h"
#include "server/ServerProtocol.h"

namespace {

using namespace wire_bytes;

// Writes x, y then z as 24 bytes.
std::string vecBytes(const glm::dvec3& v) { return raw(v.x) + raw(v.y) + raw(v.z); }

GameObjectSharedServerStateSaveData sampleState(uint32_t type, const std::string& shared) {
  GameObjectSharedServerStateSaveData state;
  state.objectTypeIndex = type;
  state.pos = {0.25, -0.5, 0.75};
  state.velocity = {1e-9, 2e-9, -3e-9};
  // glm::dmat3 takes its arguments column by column, and rotation[c] below reads column c. The
  // bytes therefore come out as 1 through 9 in order.
  state.rotation = glm::dmat3(1, 2, 3, 4, 5, 6, 7, 8, 9);  // columns (1,2,3), (4,5,6), (7,8,9)
  state.scale = 1.5;
  state.renderType = 2;
  state.physicsType = 6;
  state.dynamicPhysics = true;
  // sampleUpdate overrides stored to true for every update it builds.
  state.stored = false;
  state.sharedState = shared;
  return state;
}

// The fields of a state after its (possible) class version.
std::string sharedStateFields(const GameObjectSharedServerStateSaveData& s) {
  // The same 142 fixed bytes as a stored state, then an 8-byte length and the shared state. With
  // an empty shared state this is 150 bytes.
  std::string bytes = u32(s.objectTypeIndex) + vecBytes(s.pos) + vecBytes(s.velocity);
  for (int c = 0; c < 3; ++c) bytes += vecBytes(s.rotation[c]);
  return bytes + raw(s.scale) + u32(s.renderType) + u32(s.physicsType) + u8(s.dynamicPhysics) +
         u8(s.stored) + text(s.sharedState);
}

ObjectUpdateData sampleUpdate(uint32_t type, bool snap, std::vector<ObjectNotification> notifications,
                              const std::string& delta) {
  // Only the fixed fields are copied from the state. Its empty shared state is not carried over.
  const GameObjectSharedServerStateSaveData s = sampleState(type, "");
  ObjectUpdateData update;
  update.objectTypeIndex = s.objectTypeIndex;
  update.pos = s.pos;
  update.velocity = s.velocity;
  update.rotation = s.rotation;
  update.scale = s.scale;
  update.renderType = s.renderType;
  update.physicsType = s.physicsType;
  update.dynamicPhysics = s.dynamicPhysics;
  // Unlike sampleState, every sample update is marked stored.
  update.stored = true;
  update.snap = snap;
  update.notifications = std::move(notifications);
  update.sharedStateDelta = delta;
  return update;
}

// An update's fields up to its snap flag: the nine of a state without its shared state.
std::string updateHead(const ObjectUpdateData& u) {
  // The head is 143 bytes: the 142 fixed state bytes, with the snap flag in place of the shared
  // state.
  std::string bytes = u32(u.objectTypeIndex) + vecBytes(u.pos) + vecBytes(u.velocity);
  for (int c = 0; c < 3; ++c) bytes += vecBytes(u.rotation[c]);
  return bytes + raw(u.scale) + u32(u.renderType) + u32(u.physicsType) + u8(u.dynamicPhysics) +
         u8(u.stored) + u8(u.snap);
}

// A notification is its type index followed by its user data as length-prefixed text.
std::string notificationBytes(const ObjectNotification& n) { return raw(n.typeIndex) + text(n.userData); }

InitialWorldData sampleInitialWorldData() {
  InitialWorldData data;
  data.worldTime = 2880.5;
  data.speedMultiplier = 2.0;
  data.speedMultiplierIndex = 3;
  data.sunRotationSpeed = 0.0021816615649929;
  data.yearSpeed = 1.0 / 23040.0;
  data.terrainLevelReduction = 1;
  data.globalTimeZone = true;
  data.typeMapIndex = 4;
  data.worldName = "Ember";
  // A 40-byte id makes this text longer than the others.
  data.worldID = std::string(40, 'a');
  data.fileServerPort = "16168";
  data.seed = "b";
  // The explicit length keeps the embedded zero bytes, which a plain C string literal would stop
  // at.
  data.clientData = std::string("\x03\0\0\0\0\0\0\0xyz", 11);
  data.serializedWorldGenOptions = "opts";
  // The empty version string checks that empty text is written as a bare zero length.
  data.mods = {{"forest", "1.2"}, {"river", ""}, {"stone", "3"}};
  return data;
}

ClientModifiedVert sampleVert() {
  ClientModifiedVert vert;
  vert.offset = -3;
  // These are given in descending order. The layouts expect a count of 2, then 2 before 9, then
  // the fill type.
  vert.modifications = {9, 2};
  vert.fillType = 7;
  vert.sharedState = "s";
  return vert;
}

ClientModifiedFace sampleFace() {
  ClientModifiedFace face;
  // Both the top and the bottom bit are set, so a mask cut to fewer bits or written in the wrong
  // byte order would not match.
  face.transientRemovalMask = 0x8000000000000001ull;
  // These are given in descending order. The layouts expect 21 before 53.
  face.storedObjects = {53, 21};
  face.sharedState = "face";
  return face;
}

// Bodies with two entries each, in a different order than their keys.
struct SampleBodies {
  FaceObjectStatesData states;
  ObjectsCreatedData created;
  ClientModifiedFaceGroup faceGroup;
  ClientModifiedVertGroup vertGroup;
  ObjectUpdatesData updates;
  std::vector<ObjectNotification> removalNotifications;
};

SampleBodies sampleBodies() {
  SampleBodies s;
  s.states.faceID = 0x1234;
  // Entries are inserted out of key order. The layouts expect ascending keys: 53 before 85, and
  // 0x35 before 0x75.
  s.states.objects[85] = sampleState(5, "a");
  s.states.objects[53] = sampleState(6, "");
  s.created[117] = {0x77, sampleState(1, "")};
  s.created[53] = {0x66, sampleState(2, "q")};
  s.faceGroup.groupID = 0x3f;
  s.faceGroup.faces[0x400] = sampleFace();
  // A default face and vertex give zero masks, zero counts and empty text in the group layouts.
  s.faceGroup.faces[0x401] = ClientModifiedFace();
  s.vertGroup.groupID = 0x7f;
  s.vertGroup.verts[0x1000] = sampleVert();
  s.vertGroup.verts[0x2000] = ClientModifiedVert();
  s.updates[0x75] = sampleUpdate(3, false, {}, "");
  // This entry has two notifications, one with a negative type and empty user data, plus a delta.
  // The entry for 0x75 has neither.
  s.updates[0x35] = sampleUpdate(4, true, {{7, "ud"}, {-1, ""}}, "delta");
  s.removalNotifications = {{2, "gone"}, {-5, ""}};
  return s;
}

// ---- Exact layouts -----------------------------------------------------------------------------

TEST(ServerProtocolBytes, LayoutsAreTheWireFormat) {
  struct LayoutCase {
    const char* what;
    std::string encoded;
    std::string expected;
  };

  const SampleBodies s = sampleBodies();
  const FaceObjectStatesData& twoObjects = s.states;
  const ObjectsCreatedData& created = s.created;

  const InitialWorldData world = sampleInitialWorldData();

  // Each expected string is built field by field with the wire_bytes helpers, so any change in
  // order, width or versioning shows up as a byte mismatch. Face object states and objects created
  // put their version only before the first entry, and omit it with no entries. Initial world data
  // puts one version after the mod count. Joins carry a leading version. Function calls, updates,
  // removals, world time and vertex groups carry none.
  const LayoutCase cases[] = {
      {"function call request {7, ab, empty, wanted}", encodeFunctionCallRequest({7, "ab", "", true}),
       std::string("\x07\0\0\0", 4) + u64(2) + "ab" + u64(0) + u8(1)},
      {"function call response", encodeFunctionCallResponse({-2, "r"}), raw(int32_t{-2}) + text("r")},
      {"face object states without objects: face id and a zero count, no version",
       encodeFaceObjectStates({99, {}}), u64(99) + u64(0)},
      {"face object states with two objects: one version, before the first object's fields",
       encodeFaceObjectStates(twoObjects),
       u64(0x1234) + u64(2) + u64(53) + u32(1) + sharedStateFields(twoObjects.objects.at(53)) + u64(85) +
           sharedStateFields(twoObjects.objects.at(85))},
      {"objects created: both versions in the first entry",
       encodeObjectsCreated(created),
       u64(2) + u64(53) + u32(1) + u64(0x66) + u32(1) + sharedStateFields(created.at(53).state) + u64(117) +
           u64(0x77) + sharedStateFields(created.at(117).state)},
      {"initial world data: three mods, one version after the count",
       encodeInitialWorldData(world),
       raw(world.worldTime) + raw(world.speedMultiplier) + raw(int32_t{3}) + raw(world.sunRotationSpeed) +
           raw(world.yearSpeed) + raw(int32_t{1}) + u8(1) + raw(int32_t{4}) + text("Ember") +
           text(world.worldID) + text("16168") + text("b") + text(world.clientData) + text("opts") + u64(3) +
           u32(1) + text("forest") + text("1.2") + text("river") + text("") + text("stone") + text("3")},
      {"object updates: per entry the id and thirteen fields, no version",
       encodeObjectUpdates(s.updates),
       u64(2) + u64(0x35) + updateHead(s.updates.at(0x35)) + u64(2) + notificationBytes({7, "ud"}) +
           notificationBytes({-1, ""}) + text("delta") + text("") + u64(0x75) +
           updateHead(s.updates.at(0x75)) + u64(0) + text("") + text("")},
      {"object removed: id, count, notifications with an empty user data as a zero length",
       encodeObjectRemoved(0x55, s.removalNotifications),
       u64(0x55) + u64(2) + raw(int32_t{2}) + text("gone") + raw(int32_t{-5}) + u64(0)},
      {"world time", encodeWorldTimeData({12.5, 0.0, 2}), raw(12.5) + raw(0.0) + raw(int32_t{2})},
      {"modified vertex: vertex id, then the i16 height steps", encodeModifiedVert(0xabc, sampleVert()),
       u64(0xabc) + raw(int16_t{-3}) + u64(2) + u32(2) + u32(9) + u32(7) + text("s")},
      {"modified face: face id, mask, objects, state", encodeModifiedFace(0x400, sampleFace()),
       u64(0x400) + u64(0x8000000000000001ull) + u64(2) + u64(21) + u64(53) + text("face")},
      {"modified face group", encodeModifiedFaceGroup(s.faceGroup),
       u64(0x3f) + u64(2) + u64(0x400) + u64(0x8000000000000001ull) + u64(2) + u64(21) + u64(53) +
           text("face") + u64(0x401) + u64(0) + u64(0) + text("")},
      {"modified vertex group: no version on the wire", encodeModifiedVertGroup(s.vertGroup),
       u64(0x7f) + u64(2) + u64(0x1000) + raw(int16_t{-3}) + u64(2) + u32(2) + u32(9) + u32(7) + text("s") +
           u64(0x2000) + raw(int16_t{0}) + u64(0) + u32(0) + text("")},
      {"terrain finished loading: one byte", encodeTerrainFinishedLoading(1), u8(1)},
      {"request face objects: the face id", encodeRequestFaceObjects(0xfeed), u64(0xfeed)},
      {"join rejection: version, reason", encodeJoinRejection({"full"}), u32(1) + text("full")},
      {"join request: version, name, player, u16", encodeClientJoinRequest({"123456", "1234567", 0}),
       u32(1) + text("123456") + text("1234567") + std::string(2, '\0')},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.encoded, c.expected);
  }
  // The size adds up as a 4-byte id + 8 + 2 for the name + 8 for the empty argument length + 1
  // flag = 23.
  EXPECT_EQ(encodeFunctionCallRequest({7, "ab", "", true}).size(), 23u);
}

TEST(ServerProtocolBytes, ObjectBodiesHaveTheirFixedSizes) {
  ObjectsCreatedData twoCreated;
  // Default states have an empty shared state, so each state is 150 bytes.
  twoCreated[0x35] = {0x11, GameObjectSharedServerStateSaveData()};
  twoCreated[0x55] = {0x12, GameObjectSharedServerStateSaveData()};
  ObjectUpdatesData oneQuietUpdate;
  // With no notifications and an empty delta, the update is 167 bytes: the 143-byte head plus
  // three zero lengths of 8.
  oneQuietUpdate[0x35] = sampleUpdate(1, true, {}, "");
  struct SizeCase {
    const char* what;
    std::string body;
    size_t size;
  };
  // A state without shared state is 150 bytes; an update without notifications or delta 167.
  const SizeCase cases[] = {
      {"objects created, two objects with empty states: 8 + (8+4+8+4+150) + (8+8+150)",
       encodeObjectsCreated(twoCreated), 348},
      {"object updates, one entry without notifications or delta: 8 + 8 + 167",
       encodeObjectUpdates(oneQuietUpdate), 183},
      {"object removed without notifications: id and a zero count", encodeObjectRemoved(0x35, {}), 16},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.body.size(), c.size);
  }
}

TEST(ServerProtocolBytes, ObjectsCreatedCarriesBothVersionsInTheFirstEntryOnly) {
  ObjectsCreatedData created;
  // The larger id is inserted first, yet the encoding still begins with 0x35.
  created[0x55] = {0x12, GameObjectSharedServerStateSaveData()};
  created[0x35] = {0x11, GameObjectSharedServerStateSaveData()};
  const std::string body = encodeObjectsCreated(created);
  // The total is 8 count + 174 for the first entry + 166 for the second.
  ASSERT_EQ(body.size(), 348u);
  // First entry: id, creation version, owner face, state version, state.
  EXPECT_EQ(body.substr(8, 8), u64(0x35));
  // The creation version sits between the id and the owner face.
  EXPECT_EQ(body.substr(16, 4), u32(1));
  EXPECT_EQ(body.substr(20, 8), u64(0x11));
  EXPECT_EQ(body.substr(28, 4), u32(1));
  // Second entry: its id followed directly by its owner face, then the state's first field.
  EXPECT_EQ(body.substr(182, 8), u64(0x55));
  EXPECT_EQ(body.substr(190, 8), u64(0x12));
  // The second entry's state starts at 198 = 182 + 8 for its id + 8 for its owner, with no state
  // version in between.
  EXPECT_EQ(body.substr(198), sharedStateFields(GameObjectSharedServerStateSaveData()));
}

TEST(ServerProtocolBytes, AnUpdateWithoutNotificationsOrDeltaEndsInTwentyFourZeroBytes) {
  ObjectUpdatesData updates;
  updates[0x35] = sampleUpdate(1, true, {}, "");
  const std::string body = encodeObjectUpdates(updates);
  ASSERT_GE(body.size(), 25u);
  // These are three zero lengths: the notification count, the delta length and the trailing text
  // length.
  EXPECT_EQ(body.substr(body.size() - 24), std::string(24, '\0'));
  EXPECT_EQ(body[body.size() - 25], '\1') << "the snap flag comes right before the notifications";
}

// ---- Round trips and damaged bodies ------------------------------------------------------------

// One valid body and a decoder that reports whether bytes decode to the record it was made from.
struct BodyCase {
  const char* what;
  std::string body;
  std::function<bool(std::string_view, bool& equal)> decode;
};

template <class Record>
BodyCase bodyCase(const char* what, const Record& record, std::string (*encoder)(const Record&),
                  bool (*decoder)(std::string_view, Record&)) {
  // Captures the record and the decoder by value, so each case owns the record it compares
  // against. Equality relies on the record type's operator==.
  return {what, encoder(record), [record, decoder](std::string_view bytes, bool& equal) {
            Record read;
            bool ok = decoder(bytes, read);
            equal = ok && read == record;
            return ok;
          }};
}

std::vector<BodyCase> everyBody() {
  // All the map-based samples come from one sampleBodies call, so their keys are entered out of
  // order here too.
  const SampleBodies s = sampleBodies();
  std::vector<BodyCase> cases = {
      bodyCase("initial world data", sampleInitialWorldData(), &encodeInitialWorldData,
               &decodeInitialWorldData),
      bodyCase("join rejection", JoinRejection{"no room"}, &encodeJoinRejection, &decodeJoinRejection),
      bodyCase("world time", WorldTimeData{3.5, 0.25, 7}, &encodeWorldTimeData, &decodeWorldTimeData),
      bodyCase("modified face group", s.faceGroup, &encodeModifiedFaceGroup, &decodeModifiedFaceGroup),
      bodyCase("modified vertex group", s.vertGroup, &encodeModifiedVertGroup, &decodeModifiedVertGroup),
      bodyCase("objects created", s.created, &encodeObjectsCreated, &decodeObjectsCreated),
      bodyCase("object updates", s.updates, &encodeObjectUpdates, &decodeObjectUpdates),
      bodyCase("face object states", s.states, &encodeFaceObjectStates, &decodeFaceObjectStates),
      bodyCase("function call request", FunctionCallRequest{-7, "plant", "arg", true},
               &encodeFunctionCallRequest, &decodeFunctionCallRequest),
      bodyCase("function call response", FunctionCallResponse{9, "result"}, &encodeFunctionCallResponse,
               &decodeFunctionCallResponse),
      bodyCase("join request", ClientJoinRequest{"abcdef", "abcdefgh", 0}, &encodeClientJoinRequest,
               &decodeClientJoinRequest),
  };
  // Decoders that return the id separately get hand-written cases that compare both the id and the
  // record.
  cases.push_back({"modified face", encodeModifiedFace(0x400, sampleFace()), [](std::string_view b, bool& equal) {
                     uint64_t id = 0;
                     ClientModifiedFace face;
                     bool ok = decodeModifiedFace(b, id, face);
                     // sampleFace() builds a fresh face to compare against, since the lambda
                     // captures nothing.
                     equal = ok && id == 0x400 && face == sampleFace();
                     return ok;
                   }});
  cases.push_back({"modified vertex", encodeModifiedVert(0xabc, sampleVert()), [](std::string_view b, bool& equal) {
                     uint64_t id = 0;
                     ClientModifiedVert vert;
                     bool ok = decodeModifiedVert(b, id, vert);
                     equal = ok && id == 0xabc && vert == sampleVert();
                     return ok;
                   }});
  cases.push_back({"object removed", encodeObjectRemoved(0x55, s.removalNotifications),
                   [expected = s.removalNotifications](std::string_view b, bool& equal) {
                     uint64_t id = 0;
                     std::vector<ObjectNotification> notifications;
                     bool ok = decodeObjectRemoved(b, id, notifications);
                     equal = ok && id == 0x55 && notifications == expected;
                     return ok;
                   }});
  cases.push_back({"terrain finished loading", encodeTerrainFinishedLoading(1), [](std::string_view b, bool& equal) {
                     uint8_t flag = 0;
                     bool ok = decodeTerrainFinishedLoading(b, flag);
                     // Only the single flag value 1 is round-tripped.
                     equal = ok && flag == 1;
                     return ok;
                   }});
  cases.push_back({"request face objects", encodeRequestFaceObjects(0xfeed), [](std::string_view b, bool& equal) {
                     uint64_t id = 0;
                     bool ok = decodeRequestFaceObjects(b, id);
                     equal = ok && id == 0xfeed;
                     return ok;
                   }});
  return cases;
}

TEST(ServerProtocolDecode, EveryBodyDecodesToAnEqualRecordAndEveryTruncationIsRefused) {
  // One capture spans every decode. Lines are not counted per refusal; they only have to share one
  // prefix.
  foundation_test::LogCapture log;
  for (const BodyCase& c : everyBody()) {
    SCOPED_TRACE(c.what);
    bool equal = false;
    EXPECT_TRUE(c.decode(c.body, equal));
    EXPECT_TRUE(equal);
    for (size_t length = 0; length < c.body.size(); ++length) {
      // A copy of exactly `length` bytes, so that ASan sees any read past the body.
      std::vector<char> cut(c.body.begin(), c.body.begin() + static_cast<std::ptrdiff_t>(length));
      // Every proper prefix must be refused, the empty one included.
      EXPECT_FALSE(c.decode(std::string_view(cut.data(), cut.size()), equal)) << "length " << length;
    }
  }
  std::vector<std::string> lines = log.messages();
  // At least one line must be logged, so the prefix check below cannot pass with nothing to check.
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::all_of(lines.begin(), lines.end(), [](const std::string& line) {
    // These failures start with this text, without the ERROR: prefix that the stored-record
    // failures carry.
    return line.rfind("Failed to unserialize object - ", 0) == 0;
  })) << lines.front();
}

TEST(ServerProtocolDecode, ImpossibleCountsAndLengthsAreRefusedBeforeAllocating) {
  // 2^64 - 1 wraps any byte total built from it.
  const std::string huge = u64(~uint64_t{0});
  // 2^63 + 5 overflows 64 bits once it is multiplied by an element size of two bytes or more.
  const std::string nearTop = u64((uint64_t{1} << 63) + 5);
  struct ImpossibleCase {
    const char* what;
    std::function<bool()> decodes;
  };
  // Each helper wraps a decoder call so that every case fits one table. The bytes are captured by
  // value, so the closure outlives its argument.
  auto request = [](std::string bytes) {
    return [bytes] {
      FunctionCallRequest r;
      return decodeFunctionCallRequest(bytes, r);
    };
  };
  auto states = [](std::string bytes) {
    return [bytes] {
      FaceObjectStatesData s;
      return decodeFaceObjectStates(bytes, s);
    };
  };
  auto world = [](std::string bytes) {
    return [bytes] {
      InitialWorldData w;
      return decodeInitialWorldData(bytes, w);
    };
  };
  auto updates = [](std::string bytes) {
    return [bytes] {
      ObjectUpdatesData u;
      return decodeObjectUpdates(bytes, u);
    };
  };
  auto removed = [](std::string bytes) {
    return [bytes] {
      uint64_t id = 0;
      std::vector<ObjectNotification> n;
      return decodeObjectRemoved(bytes, id, n);
    };
  };
  // A 143-byte head with snap false, so each update case supplies only what follows the snap flag.
  const std::string quietHead = updateHead(sampleUpdate(1, false, {}, ""));
  auto vertGroup = [](std::string bytes) {
    return [bytes] {
      ClientModifiedVertGroup g;
      return decodeModifiedVertGroup(bytes, g);
    };
  };
  // A state without its (empty) shared state text.
  std::string stateHead = sharedStateFields(sampleState(1, ""));
  // Dropping the last eight bytes removes the zero shared-state length and leaves the 142 fixed
  // bytes.
  stateHead.resize(stateHead.size() - 8);
  // Initial world data up to its list of mods.
  std::string worldHead = encodeInitialWorldData(InitialWorldData());
  // The default body is trimmed by eight bytes, and each world case appends its own mod count
  // there.
  worldHead.resize(worldHead.size() - 8);
  // Each case states a count or length that the remaining bytes cannot satisfy. The huge values
  // overflow a byte total. The others overrun what follows: a 3-byte name with 2 bytes left, two
  // objects with one present, a 50-byte shared state with 1 byte left, 1000 mods with one pair, 40
  // notifications in 28 bytes, a 9-byte delta with 3 bytes, and 100 bytes of user data with 1.
  const ImpossibleCase cases[] = {
      {"function name of 2^64 - 1 bytes", request(u32(7) + huge + "ab")},
      {"function name longer than the body", request(u32(7) + u64(3) + "ab")},
      {"argument length near 2^63", request(u32(7) + text("ab") + nearTop + "x")},
      {"object count of 2^64 - 1", states(u64(1) + huge)},
      {"object count one more than present", states(u64(1) + u64(2) + u64(53) + u32(1) + sharedStateFields(sampleState(1, "")))},
      {"shared state past the end", states(u64(1) + u64(1) + u64(53) + u32(1) + stateHead + u64(50) + "x")},
      {"mod count near 2^64", world(worldHead + huge)},
      {"mod count the body cannot hold", world(worldHead + u64(1000) + u32(1) + text("a") + text("b"))},
      {"update count of 2^64 - 1", updates(huge)},
      {"notification count near 2^64", updates(u64(1) + u64(0x35) + quietHead + nearTop + u32(1))},
      {"notification count the body cannot hold",
       updates(u64(1) + u64(0x35) + quietHead + u64(40) + notificationBytes({1, ""}) + text("") + text(""))},
      {"delta longer than the body", updates(u64(1) + u64(0x35) + quietHead + u64(0) + u64(9) + "abc")},
      {"removal notification count of 2^64 - 1", removed(u64(0x35) + huge)},
      {"removal user data past the end", removed(u64(0x35) + u64(1) + u32(3) + u64(100) + "x")},
      {"modification count near 2^64", vertGroup(u64(1) + u64(1) + u64(5) + raw(int16_t{1}) + nearTop)},
  };
  for (const ImpossibleCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.decodes());
  }
}

TEST(ServerProtocolDecode, RandomlyDamagedBodiesDecodeOrAreRefused) {
  // Run under -DPELMORA_SANITIZE=address this shows that no damage reads outside the body.
  std::mt19937_64 random(20240611);
  for (const BodyCase& c : everyBody()) {
    SCOPED_TRACE(c.what);
    int refused = 0;
    for (int round = 0; round < 400; ++round) {
      std::vector<char> damaged(c.body.begin(), c.body.end());
      // Each round makes one to four changes.
      int changes = 1 + static_cast<int>(random() % 4);
      // Stops once a truncation empties the body, because a modulo by zero size is undefined.
      for (int i = 0; i < changes && !damaged.empty(); ++i) {
        size_t at = random() % damaged.size();
        switch (random() % 3) {
          case 0: damaged[at] = static_cast<char>(random()); break;
          case 1: damaged[at] = static_cast<char>(0xff); break;
          // Cuts the body at the chosen position, which can leave it empty.
          default: damaged.resize(at); break;
        }
      }
      bool equal = false;
      // A successful decode is acceptable here; only refusals are tallied.
      if (!c.decode(std::string_view(damaged.data(), damaged.size()), equal)) ++refused;
    }
    // Damage within text bytes still decodes; some damage must reach a length or count.
    EXPECT_GT(refused, 0);
  }
}

TEST(ServerProtocolTransport, RecordsCarryACopyOfTheBodyAndNoBlockWhenEmpty) {
  std::string body = "abc";
  // The message must hold its own copy of the body, so changing body afterwards still leaves
  // "abc".
  ServerData message = makeServerData(SERVER_DATA_TYPE_WORLD_TIME, body);
  body[0] = 'x';
  EXPECT_EQ(message.type, SERVER_DATA_TYPE_WORLD_TIME);
  EXPECT_EQ(serverDataBody(message), "abc");
  // Freeing must reset data to null and size to zero.
  freeServerData(message);
  EXPECT_EQ(message.data, nullptr);
  EXPECT_EQ(message.size, 0u);

  // An empty body allocates no block, yet serverDataBody still yields empty text from the null
  // pointer.
  ServerData empty = makeServerData(SERVER_DATA_TYPE_SERVER_SIGNAL, "");
  EXPECT_EQ(empty.data, nullptr);
  EXPECT_EQ(serverDataBody(empty), "");
}

}  // namespace
