// The server terrain's stored records: their exact bytes, bounded decoding, the record caches over
// a real "worlddb", the upgrade of old face groups and the stored anchors read at construction.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <glm/geometric.hpp>

#include "WireBytes.h"
#include "common/TestSupport.h"
#include "foundation/Database.h"
#include "foundation/LogCapture.h"
#include "scripting/LuaSerialization.h"
#include "server/RecordCodec.h"
#include "server/ServerTerrain.h"
#include "terrain/IcoFaceLookup.h"

namespace {

using namespace wire_bytes;

// A fixed unit direction from which the tests derive faces at different levels, so each test works
// on faces over one known spot.
const glm::dvec3 kStoredPlace = glm::normalize(glm::dvec3(0.3, 0.8, -0.5));

// A terrain over a fresh "worlddb" without init: storage needs no generator.
class TerrainStorageTest : public testing::Test {
 protected:
  void SetUp() override { open(); }
  // Also called mid-test to stand for a restart. The terrain is destroyed before the database it
  // points into, then both are rebuilt over the same folder, so only what reached the tables
  // survives.
  void open() {
    terrain.reset();
    database.reset();
    database = std::make_unique<DatabaseEnvironment>(folder + "/worlddb", 32, 4);
    // The last argument is the terrain's level count: the anchor test below calls level 23 out of
    // range for it and checks level flags 0 to 21.
    terrain = std::make_unique<ServerTerrain>(nullptr, database.get(), 77u, 22);
  }
  Database& table(const char* name) { return *database->getDatabase(name); }
  // Returns every key and value of a table, so a test can compare a whole table's contents at
  // once.
  std::map<std::string, std::string> stored(const char* name) { return table(name).allData(); }

  // Declared first, so it is destroyed last and still captures lines logged while the terrain and
  // database are torn down.
  foundation_test::LogCapture log;
  std::string folder = pelmora_test::makeTempDir("server-terrain-storage");
  std::unique_ptr<DatabaseEnvironment> database;
  std::unique_ptr<ServerTerrain> terrain;
};

// The "tri" key of a face group's record.
std::string groupRecordKey(uint64_t group) { return serializeUniqueID(faceGroupRecordKey(group)); }

// True when any captured line begins with the given prefix; rfind from position 0 can only match
// at the start.
bool logged(const foundation_test::LogCapture& log, const std::string& start) {
  for (const std::string& line : log.messages()) {
    if (line.rfind(start, 0) == 0) return true;
  }
  return false;
}

// Each expected string spells out a record field by field with the wire_bytes helpers. A text
// field is an 8-byte length followed by its characters, so an empty text takes 8 bytes.
TEST(ServerTerrainRecordBytes, LayoutsAreTheStoredFormat) {
  TerrainAnchor anchor;
  anchor.faceID = 0x1234;
  anchor.type = 2;
  anchor.subdivisionLevel = 9;
  anchor.heldFaces = {1, 2, 3};  // not stored

  ServerModifiedFaceGroup faceGroup;
  faceGroup.groupKey = 0x41;
  faceGroup.faces[0x1A1].transientRemovalMask = 5;
  faceGroup.storedObjectsFlag = 1;

  ServerModifiedVertGroup vertGroup;
  vertGroup.groupKey = 0x7F;
  vertGroup.verts[0x955].digCount = 2;
  vertGroup.verts[0x955].modifications = {3};

  // Two vertices with two layers each: each record class carries its version once, first time.
  ServerModifiedVertGroup layered;
  layered.groupKey = 1;
  for (uint64_t id : {10u, 11u}) {
    layered.verts[id].layers = {{4, {}}, {6, {8}}};
    layered.verts[id].privateState = "p";
  }

  // A stored-object list is written as its version, its count, then each id.
  ServerModifiedFaceStoredObjects objects{{7, 9}};

  struct LayoutCase {
    const char* what;
    std::string bytes;
    std::string expected;
  };
  // A version 2 face group is its key and face count, then per face its ID, the face version,
  // mask, object count and two texts, and last the stored-objects flag byte.
  const LayoutCase cases[] = {
      {"anchor", encodeTerrainRecord(anchor), u32(1) + u64(0x1234) + u8(2) + u8(9)},
      {"face group", encodeTerrainRecord(faceGroup),
       u32(2) + u64(0x41) + u64(1) + u64(0x1A1) + u32(1) + u64(5) + u64(0) + text("") + text("") +
           u8(1)},
      {"vert group", encodeTerrainRecord(vertGroup),
       u32(1) + u64(0x7F) + u64(1) + u64(0x955) + u32(1) + u16(2) + u64(0) + u64(1) + u32(3) +
           text("") + text("")},
      {"layered vert group", encodeTerrainRecord(layered),
       u32(1) + u64(1) + u64(2) +
           // first vertex: its version, then the first layer with the layer version
           u64(10) + u32(1) + u16(0) + u64(2) + u32(1) + u32(4) + u64(0) + u32(6) + u64(1) + u32(8) +
           u64(0) + text("p") + text("") +
           // second vertex: no versions left to write
           u64(11) + u16(0) + u64(2) + u32(4) + u64(0) + u32(6) + u64(1) + u32(8) + u64(0) +
           text("p") + text("")},
      {"stored objects", encodeTerrainRecord(objects), u32(1) + u64(2) + u64(7) + u64(9)},
  };
  // A mismatch names its case.
  for (const LayoutCase& c : cases) {
    EXPECT_EQ(c.bytes, c.expected) << c.what;
  }
  // Worked sizes: anchor 4+8+1+1 = 14; face group 4+8+8+8+4+8+8+8+8+1 = 65; vert group
  // 4+8+8+8+4+2+8+8+4+8+8 = 70.
  EXPECT_EQ(cases[0].bytes.size(), 14u);
  EXPECT_EQ(cases[1].bytes.size(), 65u);
  EXPECT_EQ(cases[2].bytes.size(), 70u);

  // Each reads back as written (an anchor without its held faces).
  TerrainAnchor anchorBack;
  // The table name and key are what a failed decode names in its error line, as the damaged-record
  // test below shows.
  ASSERT_TRUE(decodeTerrainRecord(cases[0].bytes, anchorBack, "anchors", 1));
  EXPECT_EQ(anchorBack.faceID, 0x1234u);
  EXPECT_EQ(anchorBack.type, 2);
  EXPECT_EQ(anchorBack.subdivisionLevel, 9);
  // Held faces are not part of the record, so they come back empty.
  EXPECT_TRUE(anchorBack.heldFaces.empty());
  ServerModifiedFaceGroup faceBack;
  ASSERT_TRUE(decodeTerrainRecord(cases[1].bytes, faceBack, "tri", 1));
  EXPECT_EQ(faceBack, faceGroup);
  ServerModifiedVertGroup layeredBack;
  ASSERT_TRUE(decodeTerrainRecord(cases[3].bytes, layeredBack, "vert", 1));
  EXPECT_EQ(layeredBack, layered);
}

TEST(ServerTerrainRecordBytes, AVersionOneGroupHasNoFlagAndReadsWithFlagZero) {
  // A version 1 group has the same face layout but no trailing flag byte, and its face still lists
  // object ids 0x35 and 0x55 inside the group.
  const std::string v1 = u32(1) + u64(0x41) + u64(1) + u64(0x1A1) + u32(1) + u64(5) + u64(2) +
                         u64(0x35) + u64(0x55) + text("a") + text("b");
  ServerModifiedFaceGroup group;
  // Preset to a non-zero value to prove that decoding sets the flag rather than leaving it.
  group.storedObjectsFlag = 7;
  ASSERT_TRUE(decodeTerrainRecord(v1, group, "tri", 0x41));
  EXPECT_EQ(group.storedObjectsFlag, 0);
  EXPECT_EQ(group.faces.at(0x1A1).objectIDs, (std::set<uint64_t>{0x35, 0x55}));
  // Of the face's two texts, the second is the shared state.
  EXPECT_EQ(group.faces.at(0x1A1).sharedState, "b");
}

TEST(ServerTerrainRecordDecode, DamagedValuesAreRefusedWithAnErrorLineNamingTheRecord) {
  foundation_test::LogCapture log;
  struct DamagedCase {
    const char* what;
    std::string bytes;
  };
  // A version 2 group can be damaged in three ways here: it ends right after a face ID, it claims
  // 2^64-1 faces, or a face's text claims 2^60 bytes.
  const DamagedCase cases[] = {
      {"cut short", u32(2) + u64(0x41) + u64(1) + u64(0x1A1)},
      {"impossible face count", u32(2) + u64(0x41) + u64(~0ULL) + u64(0)},
      {"impossible text length", u32(2) + u64(0x41) + u64(1) + u64(1) + u32(1) + u64(0) + u64(0) +
                                     u64(1ULL << 60)},
  };
  for (const DamagedCase& c : cases) {
    ServerModifiedFaceGroup group;
    // The key 0xab12 shows up in the error line as hex.
    EXPECT_FALSE(decodeTerrainRecord(c.bytes, group, "tri", 0xab12)) << c.what;
  }
  size_t errors = 0;
  for (const std::string& line : log.messages()) {
    if (line.rfind("ERROR:Failed to read tri record ab12 - ", 0) == 0) ++errors;
  }
  // Each refused record logs exactly one error line with this prefix, so the count equals the
  // number of cases.
  EXPECT_EQ(errors, std::size(cases));
}

// A vertex's fill layers are read one at a time against the bytes left: a record stating more
// layers than it holds fails without storage for the stated count, through the record caches too.
TEST(ServerTerrainRecordDecode, AVertexStatingMoreLayersThanItHoldsIsRefusedWithoutStorageForThem) {
  struct LayerCase {
    const char* what;
    uint64_t statedLayers;
    std::string tail;
  };
  // Every byte 0xff: the first layer's modification count already exceeds what is left.
  const std::string fullTail(4096, '\xff');
  // Zero bytes: each 12-byte run reads as an empty layer until the bytes run out.
  const std::string zeroTail(1 << 20, '\0');
  const LayerCase cases[] = {
      {"2^40 layers", 1ULL << 40, fullTail},
      {"as many layers as bytes, none whole", fullTail.size(), fullTail},
      {"as many layers as bytes, some whole", zeroTail.size(), zeroTail},
  };
  for (const LayerCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A vertex record is its version, a dig count of 0 and the stated layer count, followed by the
    // tail as the layer bytes.
    const std::string vertBytes = u32(1) + u16(0) + u64(c.statedLayers) + c.tail;
    ServerModifiedVert vert;
    std::string error;
    EXPECT_FALSE(decodeRecordFields(vertBytes, error, vert));
    // A layer takes at least 12 bytes: never more room than the bytes could fill (with the
    // vector's doubling).
    EXPECT_LE(vert.layers.capacity(), 2 * (c.tail.size() / 12) + 1);

    foundation_test::LogCapture log;
    const std::string folder = pelmora_test::makeTempDir("server-terrain-layers");
    DatabaseEnvironment database(folder + "/worlddb", 32, 4);
    // Any vertex ID works here. The record goes under its group key, which is the ID masked with
    // vertGroupMask.
    const VertID vertID = 0x40 + (123ULL << 7);
    {
      // Scoped so the terrain is destroyed before the database it uses.
      ServerTerrain terrain(nullptr, &database, 77u, 22);
      // A version 1 group record that holds only this vertex, followed by the bad vertex bytes.
      database.getDatabase("vert")->setData(u32(1) + u64(vertID & terrain.vertGroupMask) + u64(1) + u64(vertID) +
                                                vertBytes,
                                            serializeUniqueID(vertID & terrain.vertGroupMask));
      // The cache treats the undecodable group as absent and hands back a default vertex instead
      // of failing.
      EXPECT_EQ(terrain.getOrCreateModifiedVert(vertID), ServerModifiedVert{});
    }
    // The failure still shows up as an error line for the vert table.
    EXPECT_TRUE(logged(log, "ERROR:Failed to read vert record "));
  }
}

// Which kind of record a key of the layout before face groups had their own keys holds.
TEST(ServerTerrainRecordDecode, OldTriKeysAreToldApartByTheirLevelAndAtBaseFacesByTheirBytes) {
  const uint64_t baseFace = 3;
  // The low 5 bits of a face ID hold the base face and bits 5 to 9 the level, as the masks 0x1F
  // and 0x3E0 in the anchor test show. This is base face 3 at level 5, with another bit set above
  // the level field.
  const FaceID level5 = (baseFace | (5u << 5)) | (2ULL << 12);
  ServerModifiedFaceGroup group;
  group.groupKey = baseFace;
  // The group's only face is the level-13 face of base face 3 with no other bits set, the base
  // face's corner.
  group.faces[baseFace | (13u << 5)].transientRemovalMask = 5;
  group.storedObjectsFlag = 1;
  // A copy under key 4: its bytes are a valid group, but it names a key other than the one it is
  // stored at.
  ServerModifiedFaceGroup otherGroup = group;
  otherGroup.groupKey = baseFace + 1;
  const std::string list = encodeTerrainRecord(ServerModifiedFaceStoredObjects{{0x35, 0x55}});
  struct KeyCase {
    const char* what;
    uint64_t key;
    std::string bytes;
    OldTriRecord expected;
  };
  // A key with a level above 0 is a stored-object list whatever its bytes, and a key at level 0
  // with higher bits set is a group key. Only a bare base-face key needs its bytes: a list, even
  // an empty one, or a group naming that same key. Anything else is Unknown.
  const KeyCase cases[] = {
      {"a face of level 5", level5, "anything", OldTriRecord::StoredObjects},
      {"a group key beyond the base faces", baseFace | (1ULL << 14), "anything", OldTriRecord::FaceGroup},
      {"a base face's list", baseFace, list, OldTriRecord::StoredObjects},
      {"a base face's empty list", baseFace, encodeTerrainRecord(ServerModifiedFaceStoredObjects{}),
       OldTriRecord::StoredObjects},
      {"the group of the base face's corner", baseFace, encodeTerrainRecord(group), OldTriRecord::FaceGroup},
      {"a group naming another key", baseFace, encodeTerrainRecord(otherGroup), OldTriRecord::Unknown},
      {"bytes of neither kind", baseFace, u32(1) + u64(9), OldTriRecord::Unknown},
  };
  for (const KeyCase& c : cases) {
    EXPECT_EQ(classifyOldTriRecord(c.key, c.bytes), c.expected) << c.what;
  }
}

// Base face k's stored-object list and the group of its level-13 corner face k/0/.../0 once had
// one key; each now keeps its own record.
TEST_F(TerrainStorageTest, ABaseFacesStoredObjectsAndItsCornerFacesGroupKeepTheirOwnRecords) {
  const FaceID base = faceIDForDirectionAtLevel(kStoredPlace, 0);
  // The corner's group key is the base face's own ID, the case where the older layout kept both
  // records under one key.
  const FaceID corner = base | (13u << 5);
  ASSERT_EQ(faceGroupKey(corner), base);

  terrain->getOrCreateStoredObjects(base).objectIDs = {0x35};
  ASSERT_TRUE(terrain->saveStoredObjects(base, false));
  terrain->getOrCreateModifiedFace(corner).transientRemovalMask = 7;
  ASSERT_TRUE(terrain->saveModifiedFace(corner, false));
  terrain->getOrCreateStoredObjects(corner).objectIDs = {0x55};
  ASSERT_TRUE(terrain->saveStoredObjects(corner, false));

  // Reopen so that every value below comes from the stored records.
  open();
  ASSERT_NE(terrain->getStoredObjectsIfStored(base), nullptr);
  EXPECT_EQ(terrain->getStoredObjectsIfStored(base)->objectIDs, std::set<uint64_t>{0x35});
  EXPECT_EQ(terrain->getStoredObjectsIfStored(corner)->objectIDs, std::set<uint64_t>{0x55});
  EXPECT_EQ(terrain->getOrCreateModifiedFace(corner).transientRemovalMask, 7u);
  // The base face has an entry in the group it shares with its corner, beside the corner's entry.
  EXPECT_TRUE(terrain->faceGroups.at(base).faces.count(base));
  // Three tri records: the two lists under the faces' own keys and the one group under its group
  // record key.
  EXPECT_EQ(stored("tri").size(), 3u);
}

// A world written before: face groups under their bare group keys, one of them at a base face's
// key. Opening moves the groups to their own keys once, and every record reads back.
TEST_F(TerrainStorageTest, AWorldWrittenBeforeFaceGroupsHadTheirOwnKeysIsMovedOnceAndReadsBack) {
  const FaceID base = faceIDForDirectionAtLevel(kStoredPlace, 0);
  const FaceID corner = base | (13u << 5);
  // There are 20 base faces, so this wraps to another base face.
  const FaceID otherBase = (base + 1) % 20;
  const FaceID deep = faceIDForDirectionAtLevel(kStoredPlace, 15);
  ServerModifiedFaceGroup cornerGroup;
  cornerGroup.groupKey = base;
  cornerGroup.faces[corner].transientRemovalMask = 5;
  cornerGroup.storedObjectsFlag = 1;
  ServerModifiedFaceGroup deepGroup;
  deepGroup.groupKey = faceGroupKey(deep);
  deepGroup.faces[deep].transientRemovalMask = 3;
  deepGroup.storedObjectsFlag = 1;
  // Drop the terrain, then remove the layout marker so the next opening treats the tri table as
  // the old layout.
  terrain.reset();
  database->getDatabase("serverWorld")->removeDataForKey(ServerTerrain::kTriKeyLayoutKey);
  // In the old layout both groups sit under their bare group keys, the corner's at the base face's
  // own key, beside two stored-object lists under face keys.
  std::map<std::string, std::string> oldLayout = {
      {serializeUniqueID(base), encodeTerrainRecord(cornerGroup)},
      {serializeUniqueID(faceGroupKey(deep)), encodeTerrainRecord(deepGroup)},
      {serializeUniqueID(otherBase), encodeTerrainRecord(ServerModifiedFaceStoredObjects{{0x75}})},
      {serializeUniqueID(deep), encodeTerrainRecord(ServerModifiedFaceStoredObjects{{0x95}})},
  };
  // Written straight into the table while no terrain is open.
  for (const auto& [key, value] : oldLayout) table("tri").setData(value, key);

  open();
  // Only the two group records move; the lists already sit under their own keys.
  EXPECT_TRUE(logged(log, "Moved 2 face groups of the tri table to their own keys"));
  const std::map<std::string, std::string> moved = {
      {groupRecordKey(base), oldLayout.at(serializeUniqueID(base))},
      {groupRecordKey(faceGroupKey(deep)), oldLayout.at(serializeUniqueID(faceGroupKey(deep)))},
      {serializeUniqueID(otherBase), oldLayout.at(serializeUniqueID(otherBase))},
      {serializeUniqueID(deep), oldLayout.at(serializeUniqueID(deep))},
  };
  // The whole table must match: the bare group keys are gone and the record bytes are unchanged.
  EXPECT_EQ(stored("tri"), moved);
  EXPECT_EQ(terrain->getOrCreateModifiedFace(corner).transientRemovalMask, 5u);
  EXPECT_EQ(terrain->getOrCreateModifiedFace(deep).transientRemovalMask, 3u);
  EXPECT_EQ(terrain->getStoredObjectsIfStored(otherBase)->objectIDs, std::set<uint64_t>{0x75});
  EXPECT_EQ(terrain->getStoredObjectsIfStored(deep)->objectIDs, std::set<uint64_t>{0x95});
  // The base face whose key held its corner's group has no list of its own.
  EXPECT_EQ(terrain->getStoredObjectsIfStored(base), nullptr);

  // The base face's list and the corner's group now live side by side, and a second opening moves
  // nothing.
  terrain->getOrCreateStoredObjects(base).objectIDs = {0xb5};
  ASSERT_TRUE(terrain->saveStoredObjects(base, false));
  open();
  EXPECT_EQ(terrain->getStoredObjectsIfStored(base)->objectIDs, std::set<uint64_t>{0xb5});
  EXPECT_EQ(terrain->getOrCreateModifiedFace(corner).transientRemovalMask, 5u);
  size_t moves = 0;
  // The log spans both openings, so exactly one move line means the second opening found nothing
  // to move.
  for (const std::string& line : log.messages()) moves += line.find("face groups of the tri table") != std::string::npos;
  EXPECT_EQ(moves, 1u);
}

TEST_F(TerrainStorageTest, AVersionOneGroupIsUpgradedAsSoonAsItIsRead) {
  // Levels 15 and 14 of one direction share a group, so one record can carry both faces.
  const FaceID face = faceIDForDirectionAtLevel(kStoredPlace, 15);
  const FaceID other = faceIDForDirectionAtLevel(kStoredPlace, 14);
  const uint64_t group = faceGroupKey(face);
  ASSERT_EQ(faceGroupKey(other), group);
  // Faces are listed in ascending ID order. The first carries the face version, mask 3 and ids
  // 0x35 and 0x55. The second has no version of its own, mask 0, no ids and shared state "s".
  const std::string v1 = u32(1) + u64(group) + u64(2) +  //
                         u64(std::min(face, other)) + u32(1) + u64(3) + u64(2) + u64(0x35) +
                         u64(0x55) + text("") + text("") +  //
                         u64(std::max(face, other)) + u64(0) + u64(0) + text("") + text("s");
  // Stored under the group record key, with no stored-objects record for either face.
  table("tri").setData(v1, groupRecordKey(group));

  // The first read of the group triggers the upgrade.
  ServerModifiedFace& entry = terrain->getOrCreateModifiedFace(std::min(face, other));
  EXPECT_TRUE(entry.objectIDs.empty());
  EXPECT_EQ(entry.transientRemovalMask, 3u);

  // The ids moved into the face's own record, nobody's face was marked dirty, and the group was
  // written again as version 2 with the flag set.
  auto rows = stored("tri");
  // There are two rows now: the rewritten group and the new list under the face's own key.
  ASSERT_EQ(rows.size(), 2u);
  ServerModifiedFaceStoredObjects objects;
  ASSERT_TRUE(decodeTerrainRecord(rows.at(serializeUniqueID(std::min(face, other))), objects, "tri", 0));
  EXPECT_EQ(objects.objectIDs, (std::set<uint64_t>{0x35, 0x55}));
  const std::string& rewritten = rows.at(groupRecordKey(group));
  // The first 4 bytes are the version, now 2.
  EXPECT_EQ(rewritten.substr(0, 4), u32(2));
  ServerModifiedFaceGroup back;
  ASSERT_TRUE(decodeTerrainRecord(rewritten, back, "tri", group));
  EXPECT_EQ(back.storedObjectsFlag, 1);
  EXPECT_TRUE(back.faces.at(std::min(face, other)).objectIDs.empty());
  EXPECT_EQ(back.faces.at(std::max(face, other)).sharedState, "s");
  EXPECT_TRUE(terrain->dirtyFaces.empty());
  // The stored-objects cache holds the same ids as the new record.
  EXPECT_EQ(terrain->getStoredObjectsIfStored(std::min(face, other))->objectIDs, objects.objectIDs);
}

TEST_F(TerrainStorageTest, StoredObjectLookupsCacheOnlyWhatExistsOrIsAskedFor) {
  const FaceID stored = faceIDForDirectionAtLevel(kStoredPlace, 16);
  // The opposite direction gives a face with nothing stored.
  const FaceID absent = faceIDForDirectionAtLevel(-kStoredPlace, 16);
  table("tri").setData(encodeTerrainRecord(ServerModifiedFaceStoredObjects{{0x75}}),
                       serializeUniqueID(stored));

  // A lookup that finds nothing returns null and leaves no cache entry.
  EXPECT_EQ(terrain->getStoredObjectsIfStored(absent), nullptr);
  EXPECT_FALSE(terrain->storedObjects.count(absent));
  // Asking to create does cache an empty entry.
  EXPECT_TRUE(terrain->getOrCreateStoredObjects(absent).objectIDs.empty());
  EXPECT_TRUE(terrain->storedObjects.count(absent));

  ServerModifiedFaceStoredObjects* found = terrain->getStoredObjectsIfStored(stored);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->objectIDs, std::set<uint64_t>{0x75});
  // Both lookups return the same cached object, checked by address.
  EXPECT_EQ(&terrain->getOrCreateStoredObjects(stored), found);
}

TEST_F(TerrainStorageTest, AFaceWithoutAStoredGroupGetsAGroupUnderItsOwnKey) {
  const FaceID face = faceIDForDirectionAtLevel(kStoredPlace, 17);
  const uint64_t group = faceGroupKey(face);
  terrain->getOrCreateModifiedFace(face).transientRemovalMask = 9;
  EXPECT_TRUE(stored("tri").empty());  // nothing is written until saved
  // With false, the group is written without marking the face dirty.
  ASSERT_TRUE(terrain->saveModifiedFace(face, false));
  EXPECT_TRUE(terrain->dirtyFaces.empty());

  auto rows = stored("tri");
  ASSERT_EQ(rows.size(), 1u);
  ServerModifiedFaceGroup back;
  // The new group is stored under the group record key and names its own group key.
  ASSERT_TRUE(decodeTerrainRecord(rows.at(groupRecordKey(group)), back, "tri", group));
  EXPECT_EQ(back.groupKey, group);
  EXPECT_EQ(back.faces.at(face).transientRemovalMask, 9u);

  // With true, the same save also puts the face in dirtyFaces.
  ASSERT_TRUE(terrain->saveModifiedFace(face, true));
  EXPECT_EQ(terrain->dirtyFaces, std::set<FaceID>{face});
}

TEST_F(TerrainStorageTest, SavingStoredObjectsGivesTheFaceAnEntryInItsGroup) {
  const FaceID face = faceIDForDirectionAtLevel(kStoredPlace, 18);
  const uint64_t group = faceGroupKey(face);

  // An empty record is written alone.
  terrain->getOrCreateStoredObjects(face);
  ASSERT_TRUE(terrain->saveStoredObjects(face, false));
  EXPECT_EQ(stored("tri").size(), 1u);
  // Saving an empty list creates no modified face entry.
  EXPECT_EQ(terrain->getModifiedFaceIfLoaded(face), nullptr);

  terrain->getOrCreateStoredObjects(face).objectIDs = {0x95};
  // A non-empty list saved with true creates a default face entry in the group, writes the group
  // and marks the face dirty.
  ASSERT_TRUE(terrain->saveStoredObjects(face, true));
  EXPECT_EQ(terrain->dirtyFaces, std::set<FaceID>{face});
  ASSERT_NE(terrain->getModifiedFaceIfLoaded(face), nullptr);
  EXPECT_EQ(terrain->getModifiedFaceIfLoaded(face)->transientRemovalMask, 0u);
  ServerModifiedFaceGroup back;
  ASSERT_TRUE(decodeTerrainRecord(stored("tri").at(groupRecordKey(group)), back, "tri", group));
  EXPECT_TRUE(back.faces.count(face));

  // Read back by a restarted terrain.
  open();
  EXPECT_EQ(terrain->getStoredObjectsIfStored(face)->objectIDs, std::set<uint64_t>{0x95});
}

TEST_F(TerrainStorageTest, GroupsChangedInABulkTransactionAreWrittenOnceAsItCommits) {
  const FaceID face = faceIDForDirectionAtLevel(kStoredPlace, 17);
  // An arbitrary vertex ID, used through its group key (ID & vertGroupMask).
  const VertID vert = 0x40 + (123ULL << 7);
  const std::string faceKey = groupRecordKey(faceGroupKey(face));
  const std::string vertKey = serializeUniqueID(vert & terrain->vertGroupMask);

  // Inside a bulk transaction, saves and fills change only memory, so neither table has the group
  // keys until the commit.
  ASSERT_TRUE(database->startBulkTransaction());
  for (int i = 0; i < 3; ++i) {
    terrain->getOrCreateModifiedFace(face).transientRemovalMask = static_cast<uint64_t>(i);
    ASSERT_TRUE(terrain->saveModifiedFace(face, true));
    terrain->fillVertex(vert, static_cast<uint32_t>(i));
  }
  EXPECT_FALSE(table("tri").hasKey(faceKey));
  EXPECT_FALSE(table("vert").hasKey(vertKey));
  ASSERT_TRUE(database->finishBulkTransaction());
  // After the commit each table holds exactly the encoding of the final in-memory group, the last
  // of three changes.
  EXPECT_EQ(table("tri").dataForKey(faceKey), encodeTerrainRecord(terrain->faceGroups.at(faceGroupKey(face))));
  EXPECT_EQ(table("vert").dataForKey(vertKey),
            encodeTerrainRecord(terrain->vertGroups.at(vert & terrain->vertGroupMask)));

  // A terrain that goes while the transaction is open leaves its groups in it.
  ASSERT_TRUE(database->startBulkTransaction());
  // One more change inside a newly opened transaction.
  terrain->digVertex(vert);
  const std::string expected = encodeTerrainRecord(terrain->vertGroups.at(vert & terrain->vertGroupMask));
  // Reopening destroys the terrain while the transaction is still open. The stored bytes still
  // match what was encoded before, so the group reached the transaction.
  open();
  EXPECT_EQ(table("vert").dataForKey(vertKey), expected);
  EXPECT_EQ(terrain->getOrCreateModifiedVert(vert).layers.size(), 2u);
}

TEST_F(TerrainStorageTest, AGroupThatDoesNotDecodeCountsAsAbsent) {
  const FaceID face = faceIDForDirectionAtLevel(kStoredPlace, 13);
  const uint64_t group = faceGroupKey(face);
  // A version 2 group that claims 1000 faces but holds no face bytes.
  table("tri").setData(u32(2) + u64(group) + u64(1000), groupRecordKey(group));
  // The broken record is treated as absent and a default entry is handed back.
  ServerModifiedFace& entry = terrain->getOrCreateModifiedFace(face);
  EXPECT_EQ(entry, ServerModifiedFace{});
  // An empty group is cached in memory under the same key.
  EXPECT_EQ(terrain->faceGroups.at(group).groupKey, group);
  EXPECT_TRUE(logged(log, "ERROR:Failed to read tri record "));
}

TEST_F(TerrainStorageTest, StoredAnchorsAreQueuedAtConstructionAndBadOnesSkipped) {
  TerrainAnchor good;
  good.faceID = faceIDForDirectionAtLevel(kStoredPlace, 13);
  good.type = 2;
  good.subdivisionLevel = 15;
  TerrainAnchor deepFace = good;
  deepFace.faceID = (good.faceID & ~0x3E0ULL) | (23ULL << 5);  // level 23 on a 22-level terrain
  TerrainAnchor noBaseFace = good;
  // Base face field 21, beyond the 20 base faces.
  noBaseFace.faceID = (good.faceID & ~0x1FULL) | 21;

  Database& anchors = table("anchors");
  // A normal anchor under an 8-byte key.
  anchors.setData(encodeTerrainRecord(good), serializeUniqueID(0x35));
  anchors.setData(encodeTerrainRecord(good), serializeUniqueID(0x55) + "tail");  // first 8 bytes
  // A 5-byte key is too short to hold an anchor ID, so it is skipped.
  anchors.setData(encodeTerrainRecord(good), "short");
  // A record cut short after the face ID, which fails to decode.
  anchors.setData(u32(1) + u64(5), serializeUniqueID(0x75));
  anchors.setData(encodeTerrainRecord(deepFace), serializeUniqueID(0x95));
  anchors.setData(encodeTerrainRecord(noBaseFace), serializeUniqueID(0xb5));
  open();

  // Only 0x35 and 0x55 are queued. Every other record is skipped with an error line that names it,
  // with ids in hex.
  ASSERT_EQ(terrain->queuedAnchors.size(), 2u);
  for (uint64_t id : {0x35u, 0x55u}) {
    const TerrainAnchor& queued = terrain->queuedAnchors.at(id);
    EXPECT_EQ(queued.faceID, good.faceID);
    EXPECT_EQ(queued.type, 2);
    EXPECT_EQ(queued.subdivisionLevel, 15);
    EXPECT_TRUE(queued.heldFaces.empty());
  }
  EXPECT_TRUE(logged(log, "ERROR:Skipping a stored anchor under a key of 5 bytes"));
  EXPECT_TRUE(logged(log, "ERROR:Failed to read anchors record 75 - "));
  EXPECT_TRUE(logged(log, "ERROR:Skipping stored anchor 95: "));
  EXPECT_TRUE(logged(log, "ERROR:Skipping stored anchor b5: "));
  // Every level waits for the first update.
  for (int level = 0; level < 22; ++level) EXPECT_TRUE(terrain->levelDirty[level]) << level;
}

}  // namespace
