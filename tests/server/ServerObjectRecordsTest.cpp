// The object manager's records in the world database: exact bytes, keys, later class versions,
// and stored values that are cut short or damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "foundation/LogCapture.h"
#include "WireBytes.h"
#include "server/ServerObjectRecords.h"

namespace {

using namespace wire_bytes;

// Writes x, y then z as 24 bytes, the same order the encoder uses for the position and the
// velocity.
std::string dvec3Bytes(const glm::dvec3& v) { return raw(v.x) + raw(v.y) + raw(v.z); }

// The fields of a state after its class version.
std::string stateFields(const GameObjectSharedServerStateSaveData& s) {
  // Builds the state fields in stored order: a u32 type index, then position, velocity and three
  // rotation columns as 24-byte vectors. The fixed fields come to 142 bytes, and an empty shared
  // state adds only its 8-byte zero length, for 150 in all.
  std::string bytes = u32(s.objectTypeIndex) + dvec3Bytes(s.pos) + dvec3Bytes(s.velocity);
  // glm indexes a matrix by column, so rotation[c] writes the matrix column by column.
  for (int c = 0; c < 3; ++c) bytes += dvec3Bytes(s.rotation[c]);
  return bytes + raw(s.scale) + u32(s.renderType) + u32(s.physicsType) + u8(s.dynamicPhysics) +
         u8(s.stored) + text(s.sharedState);
}

// A stored object with a dual anchor, two always-send clients and both script states.
GameObjectSaveData anchoredObject() {
  GameObjectSaveData record;
  // The face id and each anchor field hold a distinct non-zero value, so a swapped or dropped
  // field would change the encoded bytes.
  record.anchorFaceID = 0x3FFFFFFC1Full;
  record.anchorType = 2;
  record.anchorLevel = 20;
  record.subdivLevel = 21;
  record.anchorLevelB = 14;
  record.subdivLevelB = 16;
  // These ids are given in descending order. The layout case expects a u64 count of 2, then 7
  // before the larger id.
  record.alwaysSendClientIDs = {0x76561198, 7};
  GameObjectSharedServerStateSaveData& s = record.sharedServerState;
  s.objectTypeIndex = 12;
  s.pos = {0.6, -0.8, 0.0};
  s.velocity = {0.0, 0.0, 1e-7};
  s.rotation = glm::dmat3(0, 1, 0, -1, 0, 0, 0, 0, 1);
  s.scale = 0.1;
  s.renderType = 1;
  s.physicsType = 6;
  s.dynamicPhysics = false;
  s.stored = true;
  s.sharedState = "shared";
  record.privateState = "private";
  return record;
}

TEST(ServerObjectRecordsBytes, RecordsAreTheStoredLayout) {
  GameObjectSaveData neverAnchored;
  // Only stored is set. With no anchor, the record opens with a zero face id, five zero anchor
  // bytes and a zero client count.
  neverAnchored.sharedServerState.stored = true;
  const GameObjectSaveData anchored = anchoredObject();
  struct LayoutCase {
    const char* what;
    std::string encoded;
    std::string expected;
  };
  const LayoutCase cases[] = {
      {"counter: version, u64", encodeServerGOMSaveData({3}), u32(1) + u64(3)},
      {"lazy private state: version, text", encodeGameObjectLazyPrivateSaveData({"lazy"}),
       u32(1) + text("lazy")},
      {"lazy private state without one: a zero length", encodeGameObjectLazyPrivateSaveData({}),
       u32(1) + u64(0)},
      {"never anchored: zero face, five zero bytes, zero count, both versions",
       encodeGameObjectSaveData(neverAnchored),
       u32(1) + u64(0) + std::string(5, '\0') + u64(0) + u32(1) +
           stateFields(neverAnchored.sharedServerState) + u64(0)},
      {"dual anchor, clients in ascending order, the state between its version and the private state",
       encodeGameObjectSaveData(anchored),
       u32(1) + u64(0x3FFFFFFC1Full) + u8(2) + u8(20) + u8(21) + u8(14) + u8(16) + u64(2) + u64(7) +
           u64(0x76561198) + u32(1) + stateFields(anchored.sharedServerState) + text("private")},
  };
  for (const LayoutCase& c : cases) {
    // Labels any failure with the case's description.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.encoded, c.expected);
  }
  // The size adds up as 4 version + 8 face + 5 anchor bytes + 8 count + 4 state version + 150
  // state + 8 for an empty private state = 187.
  EXPECT_EQ(encodeGameObjectSaveData(neverAnchored).size(), 187u);
}

TEST(ServerObjectRecordsKeys, ObjectKeysAreTheIdBytesAndLazyKeysAddAZ) {
  struct KeyCase {
    uint64_t id;
    std::string idBytes;
  };
  // A key is the id's eight bytes with the lowest byte first. The cases cover a small id, an id
  // whose bytes all differ, and all ones.
  const KeyCase cases[] = {
      {0x35, std::string("\x35\0\0\0\0\0\0\0", 8)},
      {0x0123456789abcdefull, std::string("\xef\xcd\xab\x89\x67\x45\x23\x01", 8)},
      {~uint64_t{0}, std::string(8, '\xff')},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(gameObjectSaveDataKey(c.id), c.idBytes);
    // The lazy key is the same eight bytes behind a single 'z', so it is nine bytes for every id.
    EXPECT_EQ(gameObjectLazyPrivateSaveDataKey(c.id), "z" + c.idBytes);
    EXPECT_EQ(gameObjectLazyPrivateSaveDataKey(c.id).size(), 9u);
  }
}

// One valid stored value, and a decoder that reports whether bytes give back the record.
struct RecordCase {
  const char* what;
  std::string bytes;
  // Returns whether decoding succeeded. It sets equal only when decoding succeeded and the fields
  // match, so a test can check refusal apart from equality.
  std::function<bool(std::string_view, bool& equal)> decode;
};

std::vector<RecordCase> everyRecord() {
  const GameObjectSaveData anchored = anchoredObject();
  return {
      {"counter", encodeServerGOMSaveData({0x1234567890}),
       [](std::string_view b, bool& equal) {
         ServerGOMSaveData r;
         bool ok = decodeServerGOMSaveData(b, r);
         equal = ok && r.uniqueIDCounter == 0x1234567890;
         return ok;
       }},
      {"stored object", encodeGameObjectSaveData(anchored),
       [anchored](std::string_view b, bool& equal) {
         GameObjectSaveData r;
         // The id is what a failure message names as the key (see FailuresNameTheTableAndKey). Its
         // value does not affect the decoded fields.
         bool ok = decodeGameObjectSaveData(b, r, 0x35);
         equal = ok && r == anchored;
         return ok;
       }},
      {"lazy private state", encodeGameObjectLazyPrivateSaveData({"lazy state"}),
       [](std::string_view b, bool& equal) {
         GameObjectLazyPrivateSaveData r;
         bool ok = decodeGameObjectLazyPrivateSaveData(b, r, 0x35);
         equal = ok && r.lazyPrivateState == "lazy state";
         return ok;
       }},
  };
}

TEST(ServerObjectRecordsDecode, RecordsDecodeToEqualRecordsAndEveryTruncationIsRefused) {
  for (const RecordCase& c : everyRecord()) {
    SCOPED_TRACE(c.what);
    bool equal = false;
    EXPECT_TRUE(c.decode(c.bytes, equal));
    EXPECT_TRUE(equal);
    // Every proper prefix must be refused, from the empty one up to one byte short.
    for (size_t length = 0; length < c.bytes.size(); ++length) {
      // The prefix is copied into a vector of exactly length bytes, so any read past the prefix
      // leaves the allocation instead of reaching the rest of the original string.
      std::vector<char> cut(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(length));
      foundation_test::LogCapture log;
      EXPECT_FALSE(c.decode(std::string_view(cut.data(), cut.size()), equal)) << "length " << length;
      std::vector<std::string> lines = log.messages();
      // Each refusal must log exactly one line. A fresh capture for each length keeps the counts
      // separate.
      ASSERT_EQ(lines.size(), 1u) << "length " << length;
      EXPECT_EQ(lines[0].rfind("ERROR:Failed to read ", 0), 0u) << lines[0];
    }
  }
}

TEST(ServerObjectRecordsDecode, FailuresNameTheTableAndKey) {
  struct NamingCase {
    const char* what;
    std::function<bool()> decodes;
    std::string prefix;
  };
  // A valid version followed by only two bytes. Each decoder fails on the first eight-byte value
  // it reads after the version.
  const std::string cut = u32(1) + "\x01\x02";
  const NamingCase cases[] = {
      {"counter", [cut] { ServerGOMSaveData r; return decodeServerGOMSaveData(cut, r); },
       "ERROR:Failed to read GOM record gameObjectManager - "},
      {"stored object", [cut] { GameObjectSaveData r; return decodeGameObjectSaveData(cut, r, 0x1f5); },
       "ERROR:Failed to read obj record 1f5 - "},
      {"lazy private state",
       [cut] { GameObjectLazyPrivateSaveData r; return decodeGameObjectLazyPrivateSaveData(cut, r, 0x1f5); },
       "ERROR:Failed to read obj record z1f5 - "},
  };
  for (const NamingCase& c : cases) {
    SCOPED_TRACE(c.what);
    foundation_test::LogCapture log;
    EXPECT_FALSE(c.decodes());
    std::vector<std::string> lines = log.messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(c.prefix, 0), 0u) << lines[0];
  }
}

TEST(ServerObjectRecordsDecode, ALaterClassVersionReadsTheSameFields) {
  const GameObjectSaveData anchored = anchoredObject();
  std::string stored = encodeGameObjectSaveData(anchored);
  // Both the record's version and its state's version (after the always-send ids) say 2.
  const size_t stateVersionAt = 4 + 8 + 5 + 8 + 2 * 8;
  // Confirms the offset first, so the replace below cannot overwrite some other field.
  ASSERT_EQ(stored.substr(stateVersionAt, 4), u32(1));
  stored.replace(0, 4, u32(2));
  stored.replace(stateVersionAt, 4, u32(2));
  GameObjectSaveData read;
  ASSERT_TRUE(decodeGameObjectSaveData(stored, read, 0x35));
  EXPECT_EQ(read, anchored);

  ServerGOMSaveData counter;
  // A version of 7 still reads the u64 that follows it.
  ASSERT_TRUE(decodeServerGOMSaveData(u32(7) + u64(99), counter));
  EXPECT_EQ(counter.uniqueIDCounter, 99u);

  GameObjectLazyPrivateSaveData lazy;
  ASSERT_TRUE(decodeGameObjectLazyPrivateSaveData(u32(2) + text("later"), lazy, 0x35));
  EXPECT_EQ(lazy.lazyPrivateState, "later");
}

TEST(ServerObjectRecordsDecode, ImpossibleCountsAreRefusedBeforeAllocating) {
  // A never-anchored prefix: version, zero face id and five zero anchor bytes. Each case appends
  // its own client count.
  const std::string head = u32(1) + u64(0) + std::string(5, '\0');
  struct ImpossibleCase {
    const char* what;
    std::string bytes;
  };
  const ImpossibleCase cases[] = {
      {"always-send count of 2^64 - 1", head + u64(~uint64_t{0}) + u64(1)},
      {"always-send count the record cannot hold", head + u64(1000) + u64(1) + u64(2)},
      {"shared state longer than the record",
       head + u64(0) + u32(1) + stateFields(GameObjectSharedServerStateSaveData()).substr(0, 142) +
           u64(uint64_t{1} << 62) + "x"},
  };
  // One capture around the loop absorbs the error lines. Their text is checked in the other tests.
  foundation_test::LogCapture log;
  for (const ImpossibleCase& c : cases) {
    SCOPED_TRACE(c.what);
    GameObjectSaveData r;
    EXPECT_FALSE(decodeGameObjectSaveData(c.bytes, r, 0x35));
  }
  GameObjectLazyPrivateSaveData lazy;
  EXPECT_FALSE(decodeGameObjectLazyPrivateSaveData(u32(1) + u64(~uint64_t{0}) + "abc", lazy, 0x35));
}

TEST(ServerObjectRecordsDecode, RandomlyDamagedRecordsDecodeOrAreRefused) {
  // Under -DPELMORA_SANITIZE=address this shows that no damage reads outside the value.
  foundation_test::LogCapture log;
  // The fixed seed makes the same damage happen on every run.
  std::mt19937_64 random(913);
  for (const RecordCase& c : everyRecord()) {
    SCOPED_TRACE(c.what);
    int refused = 0;
    for (int round = 0; round < 400; ++round) {
      std::vector<char> damaged(c.bytes.begin(), c.bytes.end());
      // Each round makes one to four changes.
      int changes = 1 + static_cast<int>(random() % 4);
      // The empty check stops the changes once a truncation leaves nothing, because a random value
      // modulo a zero size is undefined.
      for (int i = 0; i < changes && !damaged.empty(); ++i) {
        size_t at = random() % damaged.size();
        switch (random() % 3) {
          case 0: damaged[at] = static_cast<char>(random()); break;
          case 1: damaged[at] = static_cast<char>(0xff); break;
          // Keeps only the bytes before the chosen position, which can empty the vector.
          default: damaged.resize(at); break;
        }
      }
      bool equal = false;
      if (!c.decode(std::string_view(damaged.data(), damaged.size()), equal)) ++refused;
    }
    // Damage inside text bytes can still decode, so not every round must fail. Across 400 rounds,
    // at least one must be refused.
    EXPECT_GT(refused, 0);
  }
}

}  // namespace
