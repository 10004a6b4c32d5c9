// Anchors of the server terrain: what they hold and subdivide, moving and releasing them, the
// anchor kinds (stored with their lower-detail twins, temporary, applied from the database) and
// the merge back to level 5 without any.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <glm/geometric.hpp>

#include "ServerTerrainTestSupport.h"
#include "foundation/Database.h"
#include "scripting/LuaSerialization.h"
#include "terrain/IcoFaceLookup.h"
#include "terrain/TestTerrains.h"

namespace server_test {
namespace {

// A fixed unit direction for the anchors; its negation, -kPlace, is used wherever a test needs a
// second spot on the far side of the planet whose faces cannot overlap the first.
const glm::dvec3 kPlace = glm::normalize(glm::dvec3(0.3, 0.8, -0.5));

// Collects the IDs of the faces at the face's own level that contain any of its three corners,
// which includes the face itself. A face that is not loaded records a test failure and gives an
// empty set, so callers go on with an empty comparison instead of crashing.
std::set<FaceID> facesTouching(ServerTerrain& terrain, FaceID id) {
  const TerrainFace* face = terrain.getFaceWithID(id);
  EXPECT_NE(face, nullptr);
  if (!face) return {};
  return faceIDsContainingPoints(face->verts[0]->normalizedVert, face->verts[1]->normalizedVert,
                                 face->verts[2]->normalizedVert, face->level);
}

// Calls `visit` for the face and each descendant down to `level`; false when one is missing.
bool forSubtreeTo(const TerrainFace* face, int level, const std::function<void(const TerrainFace*)>& visit) {
  // The face is visited before the level check, so a face already at `level` is visited too. The
  // walk stops at the first unsplit face above `level`, so on false `visit` may have seen only
  // part of the subtree.
  visit(face);
  if (face->level >= level) return true;
  if (!face->isSplit()) return false;
  for (const TerrainFace* child : face->children) {
    if (!forSubtreeTo(child, level, visit)) return false;
  }
  return true;
}

// A face's anchors set is keyed by the anchor's address, so the anchor passed here must be the one
// stored in activeAnchors and not a copy.
bool holdsAnchor(const TerrainFace* face, const TerrainAnchor& anchor) {
  return face->anchors->count(reinterpret_cast<uintptr_t>(&anchor)) != 0;
}

// Builds an anchor with only face, type and level set; every other field keeps its default.
TerrainAnchor anchorOn(FaceID face, uint8_t type, uint8_t level) {
  TerrainAnchor anchor;
  anchor.faceID = face;
  anchor.type = type;
  anchor.subdivisionLevel = level;
  return anchor;
}

class ServerTerrainAnchors : public testing::Test {
 protected:
  // One tick before each test, so the level-5 tree already exists when the test body starts.
  void SetUp() override { harness.tick(); }
  ServerTerrain& terrain() { return harness.terrain(); }
  // Also false when the face is not loaded, so a merged-away face and a missing face read the
  // same.
  bool isSplit(FaceID id) {
    const TerrainFace* face = terrain().getFaceWithID(id);
    return face && face->isSplit();
  }

  TerrainHarness harness;
};

TEST_F(ServerTerrainAnchors, ATypeTwoAnchorHoldsItsFaceAndEveryFaceTouchingItDownToItsLevel) {
  const FaceID face = faceIDForDirectionAtLevel(kPlace, 9);
  ASSERT_TRUE(terrain().applyAnchor(0x35, anchorOn(face, 2, 12)));
  // A reference into the map, because holdsAnchor compares addresses.
  const TerrainAnchor& anchor = terrain().activeAnchors.at(0x35);

  const std::set<FaceID> expected = facesTouching(terrain(), face);
  // Guards against a degenerate neighbourhood that would make the comparisons below trivially
  // true.
  EXPECT_GE(expected.size(), 10u);
  EXPECT_EQ(anchor.heldFaces, expected);
  for (FaceID id : expected) {
    const TerrainFace* held = terrain().getFaceWithID(id);
    ASSERT_NE(held, nullptr);
    // Each held face and every descendant down to level 12 must list the anchor and have both
    // anchorLevel and targetLevel at 12; false means the subtree stops short.
    EXPECT_TRUE(forSubtreeTo(held, 12, [&](const TerrainFace* f) {
      EXPECT_TRUE(holdsAnchor(f, anchor)) << std::hex << f->uniqueID;
      EXPECT_EQ(f->anchorLevel, 12);
      EXPECT_EQ(f->targetLevel, 12);
    })) << std::hex << id;
    // Every ancestor up to the root also lists the anchor.
    for (const TerrainFace* up = held->parent; up; up = up->parent) EXPECT_TRUE(holdsAnchor(up, anchor));
  }
  EXPECT_EQ(terrain_test::checkTree(terrain()), "");

  // A type-1 anchor holds its face alone.
  const FaceID far = faceIDForDirectionAtLevel(-kPlace, 9);
  // The opposite direction, so this anchor's face is not one that anchor 0x35 already holds.
  ASSERT_TRUE(terrain().applyAnchor(0x55, anchorOn(far, 1, 11)));
  EXPECT_EQ(terrain().activeAnchors.at(0x55).heldFaces, std::set<FaceID>{far});
}

TEST_F(ServerTerrainAnchors, AMovedAnchorLeavesTheFacesItKeepsUntouchedAndReleasesTheOthers) {
  const FaceID first = faceIDForDirectionAtLevel(kPlace, 9);
  ASSERT_TRUE(terrain().applyAnchor(0x35, anchorOn(first, 2, 11)));
  const std::set<FaceID> before = terrain().activeAnchors.at(0x35).heldFaces;
  FaceID next = 0;
  // Picks a held neighbour of `first` (the last one in set order), so the old and new placements
  // share some faces.
  for (FaceID id : before) {
    if (id != first) next = id;
  }
  ASSERT_NE(next, 0u);

  // The children of every face it keeps, before and after the move.
  const std::set<FaceID> after = facesTouching(terrain(), next);
  // For each face held before and after the move, its subtree pointers down to level 11, in visit
  // order.
  std::map<FaceID, std::vector<const TerrainFace*>> kept;
  for (FaceID id : before) {
    if (!after.count(id)) continue;
    forSubtreeTo(terrain().getFaceWithID(id), 11, [&](const TerrainFace* f) { kept[id].push_back(f); });
  }
  ASSERT_FALSE(kept.empty());
  // Clears the log so that only creations caused by the move are checked below.
  harness.log.events.clear();

  ASSERT_TRUE(terrain().applyAnchor(0x35, anchorOn(next, 2, 11)));
  EXPECT_EQ(terrain().activeAnchors.at(0x35).heldFaces, after);
  for (const auto& [id, faces] : kept) {
    std::vector<const TerrainFace*> now;
    forSubtreeTo(terrain().getFaceWithID(id), 11, [&](const TerrainFace* f) { now.push_back(f); });
    // Identical pointers show that the kept faces were neither merged nor split again by the move.
    EXPECT_EQ(now, faces) << std::hex << id;
  }
  // No face created during the move carries the ID of a kept face.
  for (uint64_t created : harness.log.ids("gom.faceWasCreated")) {
    for (const auto& [id, faces] : kept) {
      for (const TerrainFace* f : faces) EXPECT_NE(created, f->uniqueID);
    }
  }

  // The next tick merges what only the old placement held; the new placement stays.
  harness.tick();
  for (FaceID id : before) {
    if (!after.count(id)) {
      EXPECT_FALSE(isSplit(id)) << std::hex << id;
    }
  }
  for (FaceID id : after) {
    const TerrainFace* face = terrain().getFaceWithID(id);
    ASSERT_NE(face, nullptr);
    // The new placement is still fully split down to level 11 after the merge.
    EXPECT_TRUE(forSubtreeTo(face, 11, [](const TerrainFace*) {}));
  }
  EXPECT_EQ(terrain_test::checkTree(terrain()), "");
}

TEST_F(ServerTerrainAnchors, WithoutAnchorsThePlanetMergesBackToLevelFive) {
  terrain_test::TreeCounts start = terrain_test::countTree(terrain());
  // 20480 is 20·4^5, the leaf count of 20 root faces each split four ways down to level 5.
  EXPECT_EQ(start.leafFaces, 20480u);
  EXPECT_EQ(start.deepestLevel, 5);

  terrain().addAnchor(0x35, faceIDForDirectionAtLevel(kPlace, 10), 2, 13, 0, 0);
  // A temporary anchor on the far side, so the tick below splits two separate regions.
  terrain().addTemporaryAnchorForFaceID(faceIDForDirectionAtLevel(-kPlace, 8), 12);
  harness.tick();
  // Deeper than 12 shows that the level-13 anchor has taken effect.
  EXPECT_GT(terrain_test::countTree(terrain()).deepestLevel, 12);

  terrain().removeAnchor(0x35);
  // 61 seconds is past the 60-second life of the temporary anchor, so this one tick drops both
  // anchors and merges both regions.
  harness.tick(61.0f);
  EXPECT_TRUE(terrain().activeAnchors.empty());
  const terrain_test::TreeCounts end = terrain_test::countTree(terrain());
  EXPECT_EQ(end.leafFaces, 20480u);
  EXPECT_EQ(end.deepestLevel, 5);
  // 27300 is 20·(1+4+16+64+256+1024), every face from level 0 to level 5.
  EXPECT_EQ(end.loadedFaces, 27300u);
  EXPECT_EQ(terrain_test::checkTree(terrain()), "");
}

TEST_F(ServerTerrainAnchors, TemporaryAnchorsAreNumberedOnePerFaceAndLastSixtySeconds) {
  const FaceID a = faceIDForDirectionAtLevel(kPlace, 9);
  const FaceID b = faceIDForDirectionAtLevel(-kPlace, 9);
  terrain().addTemporaryAnchorForFaceID(a, 11);
  // Ignored, so the temporary anchor on `a` keeps level 11, as checked below.
  terrain().addTemporaryAnchorForFaceID(a, 12);  // the face has one already
  terrain().addTemporaryAnchorForFaceID(b, 11);
  ASSERT_EQ(terrain().temporaryAnchors.size(), 2u);
  // IDs go 57, then 89, 32 apart; after both expire the next one is 121, so numbering goes on
  // rather than reusing an ID.
  EXPECT_EQ(terrain().temporaryAnchors[0].anchorID, 57u);
  EXPECT_EQ(terrain().temporaryAnchors[1].anchorID, 89u);
  EXPECT_EQ(terrain().activeAnchors.at(57).subdivisionLevel, 11);
  // The split is in place before any tick.
  EXPECT_TRUE(isSplit(a));

  harness.tick(30.0f);
  harness.tick(30.0f);  // exactly 60: still there
  EXPECT_EQ(terrain().activeAnchors.count(57), 1u);
  EXPECT_TRUE(isSplit(a));
  // Just past 60 seconds, so the anchor expires and its faces merge in this same tick.
  harness.tick(0.01f);
  EXPECT_TRUE(terrain().temporaryAnchors.empty());
  EXPECT_TRUE(terrain().activeAnchors.empty());
  EXPECT_FALSE(isSplit(a));

  terrain().addTemporaryAnchorForFaceID(a, 11);
  EXPECT_EQ(terrain().temporaryAnchors.at(0).anchorID, 121u);
  EXPECT_TRUE(terrain().anchorsDatabase->allData().empty());  // never stored
}

TEST_F(ServerTerrainAnchors, ARemovalFollowedByAnAdditionInOneTickLeavesTheAnchorInForceAndStored) {
  const FaceID face = faceIDForDirectionAtLevel(kPlace, 10);
  terrain().addAnchor(0x35, face, 2, 12, 0, 0);
  harness.tick();
  terrain().removeAnchor(0x35);
  // Removal deletes the stored record at once, while the active anchor waits for the tick.
  EXPECT_FALSE(terrain().anchorsDatabase->hasKey(serializeUniqueID(0x35)));
  // Adding again before that tick cancels the pending release and stores the record once more.
  terrain().addAnchor(0x35, face, 2, 12, 0, 0);
  harness.tick();
  harness.tick();

  ASSERT_EQ(terrain().activeAnchors.count(0x35), 1u);
  // Still split down to 12 after two ticks.
  EXPECT_TRUE(forSubtreeTo(terrain().getFaceWithID(face), 12, [](const TerrainFace*) {}));
  TerrainAnchor stored;
  ASSERT_TRUE(decodeTerrainRecord(terrain().anchorsDatabase->dataForKey(serializeUniqueID(0x35)), stored,
                                  "anchors", 0x35));
  EXPECT_EQ(stored.faceID, face);

  // A removal alone goes at the next tick.
  terrain().removeAnchor(0x35);
  // Removal takes the anchor out of force only at the next tick.
  EXPECT_EQ(terrain().activeAnchors.count(0x35), 1u);
  harness.tick();
  EXPECT_EQ(terrain().activeAnchors.count(0x35), 0u);
  EXPECT_FALSE(isSplit(face));
}

TEST_F(ServerTerrainAnchors, ALowerDetailAnchorIsStoredUnderTheHighBitOnTheAncestorAtTheLowerLevel) {
  const FaceID face = faceIDForDirectionAtLevel(kPlace, 14);
  // The twin's ID is the anchor's ID with bit 63 set: 0x55 becomes 0x8000000000000055.
  const uint64_t dualID = 0x55 | (1ULL << 63);
  // A type-1 anchor at level 16 on a level-14 face, with a twin on the level-10 ancestor that
  // splits to level 12.
  terrain().addAnchor(0x55, face, 1, 16, 10, 12);

  TerrainAnchor dual;
  ASSERT_TRUE(decodeTerrainRecord(terrain().anchorsDatabase->dataForKey(serializeUniqueID(dualID)), dual,
                                  "anchors", dualID));
  EXPECT_EQ(dual.faceID, faceIDForDirectionAtLevel(kPlace, 10));
  EXPECT_EQ(dual.type, 1);
  EXPECT_EQ(dual.subdivisionLevel, 12);
  // Both anchors are type 1, so each holds only its own face.
  EXPECT_EQ(terrain().activeAnchors.at(dualID).heldFaces, std::set<FaceID>{dual.faceID});
  EXPECT_EQ(terrain().activeAnchors.at(0x55).heldFaces, std::set<FaceID>{face});

  terrain().removeAnchor(0x55);
  // Removing the anchor deletes both stored records at once; the active entries go at the next
  // tick.
  EXPECT_TRUE(terrain().anchorsDatabase->allData().empty());
  harness.tick();
  EXPECT_TRUE(terrain().activeAnchors.empty());
}

TEST_F(ServerTerrainAnchors, StoredAnchorsAreAppliedByTheFirstTickAfterARestart) {
  const FaceID face = faceIDForDirectionAtLevel(kPlace, 11);
  terrain().addAnchor(0x35, face, 2, 13, 9, 10);
  // After the restart both stored records, the anchor and its twin, are queued and not yet
  // applied, so the level-11 face is not loaded.
  harness.restart();
  EXPECT_EQ(terrain().queuedAnchors.size(), 2u);
  EXPECT_EQ(terrain().getFaceWithID(face), nullptr);

  // The first tick applies the whole queue.
  harness.tick();
  EXPECT_TRUE(terrain().queuedAnchors.empty());
  EXPECT_EQ(terrain().activeAnchors.at(0x35).heldFaces, facesTouching(terrain(), face));
  EXPECT_TRUE(forSubtreeTo(terrain().getFaceWithID(face), 13, [](const TerrainFace*) {}));
  EXPECT_EQ(terrain().activeAnchors.count(0x35 | (1ULL << 63)), 1u);
}

TEST_F(ServerTerrainAnchors, AnAnchorOnNoFaceOfTheTerrainIsRefused) {
  scripting_test::LogCapture log;
  const FaceID face = faceIDForDirectionAtLevel(kPlace, 9);
  // Each ID keeps `face` but replaces one bit field: the low five bits with 20, or bits 5 to 9
  // with 22. Both lead to a refusal below.
  const FaceID badFaces[] = {(face & ~0x1FULL) | 20, (face & ~0x3E0ULL) | (22ULL << 5)};
  for (FaceID bad : badFaces) {
    EXPECT_FALSE(terrain().applyAnchor(0x35, anchorOn(bad, 2, 10)));
    const std::string call = "(pcall(function() vxrequire('server/serverTerrain').bridge:"
                             "addTemporaryAnchorForFaceID('" + uniqueIDToString(bad) + "', 10) end))";
    // The script bridge raises an error for the same IDs, so pcall's first result is false.
    EXPECT_EQ(eval(harness.environment(), call), "false");
  }
  EXPECT_TRUE(terrain().activeAnchors.empty());
  EXPECT_TRUE(terrain().temporaryAnchors.empty());
  // The log names the anchor by its hex ID without a prefix.
  EXPECT_TRUE(log.contains("ERROR:Anchor 35 refused: "));

  // A script's temporary anchor uses the low 8 bits of its level.
  run(harness.environment(), "vxrequire('server/serverTerrain').bridge:addTemporaryAnchorForFaceID('" +
                                 uniqueIDToString(face) + "', 256 + 11)");
  // 57 again, because no other temporary anchor was made in this harness.
  EXPECT_EQ(terrain().activeAnchors.at(57).subdivisionLevel, 11);
}

TEST_F(ServerTerrainAnchors, ALevelBeyondTheFinestStopsAtTheFinestFaces) {
  const FaceID face = faceIDForDirectionAtLevel(kPlace, 19);
  // Requests level 40 on a level-19 face.
  terrain().addTemporaryAnchorForFaceID(face, 40);
  const TerrainFace* held = terrain().getFaceWithID(face);
  ASSERT_NE(held, nullptr);
  // No level-21 face is split, so the splitting stops at level 21 whatever level was asked for.
  EXPECT_TRUE(forSubtreeTo(held, 21, [](const TerrainFace* f) { EXPECT_FALSE(f->level == 21 && f->isSplit()); }));
  harness.tick();
  EXPECT_EQ(terrain_test::checkTree(terrain()), "");
}

}  // namespace
}  // namespace server_test
