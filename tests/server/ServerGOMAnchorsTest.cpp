// The server object manager's anchors (single and dual, their checks and log lines, following a
// moving object) and its hooks: settling, unloading once, and the path creator's calls.
#include <gtest/gtest.h>

#include <algorithm>

#include <glm/geometric.hpp>

#include "ServerGOMTestSupport.h"
#include "foundation/Database.h"
#include "objects/Physics.h"
#include "server/PathCreator.h"
#include "scripting/LuaSerialization.h"
#include "terrain/EngineEnums.h"
#include "terrain/IcoFaceLookup.h"

namespace server_test {
namespace {

// Drives the server object manager through its Lua calls on a GOMWorld, then checks object fields,
// the terrain's active anchors and anchors to release, stored records, log lines, client updates
// and script hooks. Each test starts with one object created at kObjectSpot, whose quoted hex id
// is pasted into Lua snippets. A dual anchor's lower-detail anchor is kept in activeAnchors under
// the object's id with the top bit set, which kLowerDetailBit supplies.
constexpr uint64_t kLowerDetailBit = 1ULL << 63;

class ServerGOMAnchors : public ::testing::Test {
 protected:
  void SetUp() override {
    id = w.create(kObjectSpot);
    // The single quotes make the id a string literal inside the Lua source.
    hex = "'" + uniqueIDToString(id) + "'";
  }
  ServerGameObject& object() { return *w.object(id); }
  bool terrainHasAnchor(uint64_t anchorID) {
    // An anchor counts only while it is active and not queued for release, since removal first
    // queues it in anchorsToRelease.
    return w.terrain().activeAnchors.count(anchorID) && !w.terrain().anchorsToRelease.count(anchorID);
  }

  GOMWorld w;
  uint64_t id = 0;
  std::string hex;
};

// Levels above the finest are clamped with warnings. A later call whose subdivision level is below
// its anchor level is refused with an error and changes nothing, not even a store. An id that is
// not loaded only warns.
TEST_F(ServerGOMAnchors, LevelsBeyondTheFinestAreWarnedAndClampedAndASmallerSubdivisionIsRefused) {
  const int finest = w.gom().subdivisions - 1;
  {
    LogCapture log;
    w.run("gom:setAnchorForObjectWithID(" + hex + ", false, 30, 30)");
    EXPECT_TRUE(log.contains("WARNING:Attempt to set anchor anchorLevel >  subdivisions - 1")) << log.contents();
    EXPECT_TRUE(log.contains("WARNING:Attempt to set anchor subdivLevel >  subdivisions - 1")) << log.contents();
  }
  // Both levels of 30 are clamped to subdivisions - 1. The false argument gives anchorType 1, as
  // true gives 2 in the next test.
  EXPECT_EQ(object().anchorLevel, finest);
  EXPECT_EQ(object().anchorSubdivLevel, finest);
  EXPECT_EQ(object().anchorType, 1);
  EXPECT_EQ(object().anchorFaceID, faceIDForDirectionAtLevel(object().normalizedPos, finest));
  ASSERT_TRUE(terrainHasAnchor(id));
  EXPECT_EQ(w.terrain().activeAnchors.at(id).subdivisionLevel, finest);

  LogCapture log;
  // Flushing first empties objectIDsToStore, so the empty check below shows the refused call
  // queued no store.
  w.gom().flushChanges();
  w.run("gom:setAnchorForObjectWithID(" + hex + ", true, 18, 17)");
  EXPECT_TRUE(log.contains("ERROR:Attempt to set anchor subdivLevel < anchorLevel")) << log.contents();
  EXPECT_EQ(object().anchorType, 1);
  EXPECT_EQ(object().anchorLevel, finest);
  EXPECT_TRUE(w.gom().objectIDsToStore.empty());

  w.run("gom:setAnchorForObjectWithID('ffff5', true, 18, 19)");
  EXPECT_TRUE(log.contains("WARNING:Attempting to add anchor for object not loaded.")) << log.contents();
}

// Setting the same anchor twice gives one store and one terrain anchor. Removal sets the type to 0
// but keeps anchorFaceID and anchorLevel, queues the terrain anchor for release and drops the key
// from the anchors database. A second removal queues nothing.
TEST_F(ServerGOMAnchors, TheSameAnchorTwiceIsOneAnchorAndOneStoreAndRemovalKeepsTheFace) {
  w.run("gom:setAnchorForObjectWithID(" + hex + ", true, 16, 19)");
  EXPECT_EQ(w.gom().objectIDsToStore, std::set<uint64_t>{id});
  w.gom().flushChanges();
  GameObjectSaveData record;
  ASSERT_TRUE(w.storedRecord(id, record));
  EXPECT_EQ(record.anchorType, 2);
  EXPECT_EQ(record.anchorLevel, 16);
  EXPECT_EQ(record.subdivLevel, 19);
  EXPECT_EQ(record.anchorFaceID, faceIDForDirectionAtLevel(kObjectSpot, 16));
  // Counted so the repeated call can be shown to add no anchor.
  const size_t anchors = w.terrain().activeAnchors.size();

  w.run("gom:setAnchorForObjectWithID(" + hex + ", true, 16, 19)");
  EXPECT_TRUE(w.gom().objectIDsToStore.empty());
  EXPECT_EQ(w.terrain().activeAnchors.size(), anchors);

  w.run("gom:removeAnchorForObjectWithID(" + hex + ")");
  EXPECT_EQ(object().anchorType, 0);
  EXPECT_EQ(object().anchorFaceID, faceIDForDirectionAtLevel(kObjectSpot, 16));
  EXPECT_TRUE(w.terrain().anchorsToRelease.count(id));
  // The anchors database is keyed by the serialized id.
  EXPECT_FALSE(w.gom().gomDatabase->owningEnvironment()->getDatabase("anchors")->hasKey(serializeUniqueID(id)));
  w.gom().flushChanges();
  ASSERT_TRUE(w.storedRecord(id, record));
  EXPECT_EQ(record.anchorType, 0);
  EXPECT_EQ(record.anchorLevel, 16);

  // Removing again does nothing.
  w.run("gom:removeAnchorForObjectWithID(" + hex + ")");
  EXPECT_TRUE(w.gom().objectIDsToStore.empty());
}

// Both level pairs set the same fields whichever order they come in: the higher-detail pair (17,
// 20) fills anchorLevel and anchorSubdivLevel, the other fills the lowest-detail fields. Each
// refusal logs its error and leaves the fields as first set.
TEST_F(ServerGOMAnchors, ADualAnchorIsTheSameWhicheverPairComesFirstAndAPointlessOneIsRefused) {
  struct Fields {
    uint64_t face;
    int type, level, subdiv, levelB, subdivB;
    // The defaulted == compares all six fields, so one EXPECT_EQ covers them.
    bool operator==(const Fields&) const = default;
  };
  auto fields = [&] {
    ServerGameObject& o = object();
    return Fields{o.anchorFaceID, o.anchorType, o.anchorLevel, o.anchorSubdivLevel, o.lowestDetailAnchorLevel,
                  o.lowestDetailAnchorSubdivLevel};
  };
  w.run("gom:setDualAnchorForObjectWithID(" + hex + ", false, 17, 20, 9, 12)");
  const Fields first = fields();
  EXPECT_EQ(first, (Fields{faceIDForDirectionAtLevel(kObjectSpot, 17), 1, 17, 20, 9, 12}));
  EXPECT_TRUE(terrainHasAnchor(id));
  EXPECT_TRUE(terrainHasAnchor(id | kLowerDetailBit));
  EXPECT_EQ(w.terrain().activeAnchors.at(id | kLowerDetailBit).faceID, faceIDForDirectionAtLevel(kObjectSpot, 9));

  // Removed first so the reversed call sets a fresh anchor, instead of meeting an identical one
  // and doing nothing.
  w.run("gom:removeAnchorForObjectWithID(" + hex + ")");
  w.run("gom:setDualAnchorForObjectWithID(" + hex + ", false, 9, 12, 17, 20)");
  EXPECT_EQ(fields(), first);

  struct Refusal {
    const char* args;
    const char* line;
  };
  // For example, in 17, 18, 10, 18 the lower pair's subdivision 18 is not below the higher pair's
  // 18, so the call is refused as pointless.
  const std::vector<Refusal> refusals = {
      {"true, 17, 18, 10, 18", "ERROR:Attempt to set anchor lowestDetailAnchorSubdivLevel >= "
                               "highestDetailAnchorSubdivLevel. This would be pointless."},
      {"true, 30, 30, 10, 12", "ERROR:Attempt to set anchor highestDetailAnchorLevel >  subdivisions - 1"},
      {"true, 17, 30, 10, 12", "ERROR:Attempt to set anchor subdivLevel >  subdivisions - 1"},
      {"true, 17, 16, 10, 12", "ERROR:Attempt to set anchor subdivLevel < anchorLevel"},
      {"true, 17, 18, 10, 9", "ERROR:Attempt to set anchor subdivLevelB < anchorLevelB"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.args);
    LogCapture log;
    w.run("gom:setDualAnchorForObjectWithID(" + hex + ", " + refusal.args + ")");
    EXPECT_TRUE(log.contains(refusal.line)) << log.contents();
    EXPECT_EQ(fields(), first);
  }
}

// An anchor at level 15 stays put while its object moves within its level-15 face. Once the object
// crosses into another face of that level, the terrain anchor, the object's owner face and that
// face's stored object set all follow.
TEST_F(ServerGOMAnchors, AnAnchorFollowsItsObjectAcrossAFaceOfItsLevelOnly) {
  w.run("gom:setAnchorForObjectWithID(" + hex + ", false, 15, 17)");
  const FaceID before = object().anchorFaceID;

  // A small step that stays in the level-15 face leaves the anchor where it is.
  const glm::dvec3 near = kObjectSpot + glm::dvec3(1e-9, 0.0, 0.0);
  // Confirms that the 1e-9 step stays inside the face before the move is made.
  ASSERT_EQ(faceIDForDirectionAtLevel(near, 15), before);
  w.run("gom:setPos(" + hex + ", " + luaVec3(near) + ")");
  EXPECT_EQ(object().pos, near);
  EXPECT_EQ(object().anchorFaceID, before);

  // A step across faces of level 15 moves it, and the object's stored face.
  const glm::dvec3 away = kObjectSpot + glm::dvec3(2e-4, -1e-4, 0.0);
  const FaceID after = faceIDForDirectionAtLevel(away, 15);
  ASSERT_NE(after, before);
  const FaceID ownerBefore = object().ownerFace->uniqueID;
  w.run("gom:setPos(" + hex + ", " + luaVec3(away) + ")");
  EXPECT_EQ(object().pos, away);
  EXPECT_EQ(object().anchorFaceID, after);
  EXPECT_EQ(w.terrain().activeAnchors.at(id).faceID, after);
  const FaceID ownerAfter = object().ownerFace->uniqueID;
  EXPECT_NE(ownerAfter, ownerBefore);
  // getOrCreateStoredObjects may create an empty set for a face, which still reads as not holding
  // the id.
  EXPECT_TRUE(w.terrain().getOrCreateStoredObjects(ownerAfter).objectIDs.count(id));
  EXPECT_FALSE(w.terrain().getOrCreateStoredObjects(ownerBefore).objectIDs.count(id));
}

// dynamicObjectSettled on a dynamic object turns dynamicPhysics off and makes it render as static.
// The script hook is called once with false, the joined client gets one update and the record is
// stored static. On an object that is not dynamic the call does nothing.
TEST_F(ServerGOMAnchors, ASettledDynamicObjectIsStoredAndSentAsStatic) {
  RecordingClient& client = w.join("1001", kObjectSpot);
  const uint64_t dynamic = w.create(kObjectSpot, "dynamicPhysics = true, renderType = 2");
  const std::string dynamicHex = "'" + uniqueIDToString(dynamic) + "'";
  w.run("settled = {}; gom.objectDynamicPhysicsChangedFunction = function(id, dynamic) settled[#settled + 1] = "
        "tostring(id) .. ':' .. tostring(dynamic) end");
  w.gom().flushChanges();
  // Flushed and cleared so the only update counted is the one the settling causes.
  client.sent.clear();

  w.gom().dynamicObjectSettled(dynamic);
  w.gom().dynamicObjectSettled(id);  // not dynamic: nothing
  w.gom().flushChanges();
  EXPECT_EQ(w.eval("table.concat(settled, ',')"), uniqueIDToString(dynamic) + ":false");
  const std::vector<ObjectUpdatesData> updates = updateMessages(client);
  ASSERT_EQ(updates.size(), 1u);
  ASSERT_EQ(updates[0].size(), 1u);
  EXPECT_FALSE(updates[0].at(dynamic).dynamicPhysics);
  EXPECT_EQ(updates[0].at(dynamic).renderType, static_cast<uint32_t>(RENDER_TYPE_STATIC));
  GameObjectSaveData record;
  ASSERT_TRUE(w.storedRecord(dynamic, record));
  EXPECT_FALSE(record.sharedServerState.dynamicPhysics);
  EXPECT_EQ(record.sharedServerState.renderType, static_cast<uint32_t>(RENDER_TYPE_STATIC));
}

TEST_F(ServerGOMAnchors, ARemovedObjectIsReportedUnloadedOnceAndLeavesItsFaceAndAnchor) {
  // The script removes the object again while it hears of its unloading.
  w.run("unloads = 0; local m = vxrequire('server/serverGOM'); local previous = m.gameObjectWillBeUnloaded; "
        "m.gameObjectWillBeUnloaded = function(self, objectID) if objectID == " + hex + " then unloads = unloads + 1; "
        "gom:removeGameObject(objectID) end; previous(self, objectID) end");
  w.run("gom:setAnchorForObjectWithID(" + hex + ", false, 16, 18)");
  const FaceID ownerID = object().ownerFace->uniqueID;
  TerrainFace* current = object().currentFace;
  // Two removals in one snippet, on top of the hook's own: the unload must still be reported once.
  w.run("gom:removeGameObject(" + hex + "); gom:removeGameObject(" + hex + ")");
  // Still held, marked isUnloading, until flushChanges deletes it.
  ASSERT_NE(w.object(id), nullptr);
  EXPECT_TRUE(object().isUnloading);
  EXPECT_EQ(w.eval("unloads"), "1");
  // Unloaded at once: out of its faces' object sets, so a merge of them no longer meets it.
  EXPECT_FALSE(current->objectIDs->count(id));
  w.gom().flushChanges();
  EXPECT_EQ(w.object(id), nullptr);
  EXPECT_EQ(w.eval("unloads"), "1");
  EXPECT_FALSE(w.terrain().getOrCreateStoredObjects(ownerID).objectIDs.count(id));
  EXPECT_TRUE(w.terrain().anchorsToRelease.count(id));
  EXPECT_EQ(w.eval("vxrequire('server/serverGOM').loadedObjects[" + hex + "] == nil"), "true");

  // Unloaded with its faces, and removed by the script that hears of it: still once.
  const uint64_t other = w.create(kObjectSpot + glm::dvec3(3e-4, 0.0, 0.0));
  const std::string otherHex = "'" + uniqueIDToString(other) + "'";
  w.run("otherUnloads = 0; local m = vxrequire('server/serverGOM'); local previous = m.gameObjectWillBeUnloaded; "
        "m.gameObjectWillBeUnloaded = function(self, objectID) if objectID == " + otherHex + " then "
        "otherUnloads = otherUnloads + 1; gom:removeGameObject(objectID) end; previous(self, objectID) end");
  TerrainFace* owner = w.object(other)->ownerFace;
  // Faces are removed from the object's current face up to its owner, children before parents, and
  // the object unloads with them.
  for (TerrainFace* face = w.object(other)->currentFace; face != owner; face = face->parent) w.gom().faceWillBeRemoved(face);
  w.gom().faceWillBeRemoved(owner);
  w.gom().flushChanges();
  EXPECT_EQ(w.object(other), nullptr);
  EXPECT_EQ(w.eval("otherUnloads"), "1");
}

// Building a PathCreator sets the manager's pathCreator, and destroying it clears it. While
// attached, the creator can list the loaded objects. An object that is removed but not yet flushed
// is hidden from getGameObjectIfNotRemoved, yet the manager still holds it.
TEST_F(ServerGOMAnchors, ThePathCreatorAttachesSeesLoadedObjectsAndNotQueuedRemovals) {
  ServerWorld& world = w.world();
  std::vector<uint64_t> visited;
  {
    PathCreator creator(&w.lua(), world.getWorldSaveDirPath("logs"), &w.terrain(), &w.gom(), world.physics.get());
    EXPECT_EQ(w.gom().pathCreator, &creator);
    w.gom().forEachLoadedObject([&](GameObject* o) { visited.push_back(o->uniqueID); });
    EXPECT_NE(std::find(visited.begin(), visited.end(), id), visited.end());
    EXPECT_EQ(w.gom().getGameObjectIfNotRemoved(id), w.object(id));
    // Creation, type change and removal tell the path creator while it is attached.
    const uint64_t other = w.create(kObjectSpot * (1.0 + 1e-7));
    w.run("gom:changeObjectType('" + uniqueIDToString(other) + "', 5)");
    w.run("gom:removeGameObject(" + hex + ")");
    EXPECT_EQ(w.gom().getGameObjectIfNotRemoved(id), nullptr);
    EXPECT_NE(w.object(id), nullptr);
    // Flushed inside the scope, while the creator is still attached.
    w.gom().flushChanges();
  }
  EXPECT_EQ(w.gom().pathCreator, nullptr);
  EXPECT_EQ(w.object(id), nullptr);
}

}  // namespace
}  // namespace server_test
