// The physics world's queries as scripts make them, through "common/physics": rays, boxes and
// model colliders with physics sets, and the terrain vertices a building clears.

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "PhysicsTestSupport.h"
#include "foundation/LogCapture.h"
#include "scripting/LuaVectors.h"
#include "scripting/VXLuaRef.h"
#include "scripting/bind/Bind.h"
#include "terrain/TerrainFace.h"

namespace {

using namespace physics_test;

// Half extents of 0.5 make a unit box, so a ray along one axis enters it 0.5 before its centre.
// The expected hit points below rely on this.
const glm::dvec3 kHalfUnit(0.5, 0.5, 0.5);
// The exact log line that setErrors counts. A query adds one when it uses a set that is undefined,
// including one given an empty list or nil.
const char* kSetError =
    "ERROR: invalid physics object type set index in rayTest. Set one up first or pass nil.";

// Each test gets a new physics world built on the fixture's clock and recording object manager.
// The surfaceFrame orientation is published to Lua as R, so scripts pass the same orientation the
// C++ placements use. log is declared first, so it captures messages from building the world.
// clock and gom are declared before physics, which is made from them.
class PhysicsQueriesTest : public testing::Test {
 protected:
  PhysicsQueriesTest()
      : physics(makePhysics(clock, gom)), frame(surfaceFrame()), L(environment().state()) {
    vxbind::setGlobal(L, "R", frame);
  }

  // Runs `code` after `local physics = vxrequire("common/physics")` and returns its result.
  LuaRef query(const std::string& code) {
    return runLua("local physics = vxrequire('common/physics') " + code);
  }
  void setPoint(const char* name, const glm::dvec3& point) { vxbind::setGlobal(L, name, point); }
  // Iterates with lua_next. Each step pushes a key and a value; the value is popped so the key
  // stays for the next step. The final pop removes the table itself.
  static std::set<std::string> keysOf(const LuaRef& table) {
    std::set<std::string> keys;
    table.push();
    lua_State* state = table.state();
    lua_pushnil(state);
    while (lua_next(state, -2) != 0) {
      lua_pop(state, 1);
      keys.insert(lua_tostring(state, -1));
    }
    lua_pop(state, 1);
    return keys;
  }
  static std::vector<std::string> idsOf(const LuaRef& hits) {
    std::vector<std::string> ids;
    // Lua arrays are 1-based, so ids are read from 1 up to the table's length.
    for (int i = 1; i <= hits.length(); ++i) ids.push_back(LuaRef(hits[i]).cast<std::string>());
    return ids;
  }
  size_t setErrors() const {
    const std::vector<std::string> lines = log.messages();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), std::string(kSetError)));
  }

  foundation_test::LogCapture log;
  TestClock clock;
  RecordingGOM gom;
  std::unique_ptr<ServerPhysics> physics;
  glm::dmat3 frame;
  lua_State* L;
};

TEST_F(PhysicsQueriesTest, InitHandsTheWorldToTheScripts) {
  const LuaRef bridge = query("return physics.bridge");
  EXPECT_EQ(bridge.cast<Physics*>(), physics.get());
}

TEST_F(PhysicsQueriesTest, RayReportsOnlyTheTerrainWhenItIsTheNearestHit) {
  // A crate just under the ground, right behind where the ray meets the terrain.
  physics->addModelColliders(0x51, 1, 1.0, onSurface(-2.0), frame, *gom.getModel(modelIndex("crate")));
  setPoint("A", onSurface(3.0));
  setPoint("B", onSurface(-6.0));
  const LuaRef hit = query("return physics:rayTest(A, B, nil, nil)");
  EXPECT_EQ(keysOf(hit), (std::set<std::string>{"hasHitTerrain", "triID", "terrainCollisionPoint"}));
  EXPECT_TRUE(LuaRef(hit["hasHitTerrain"]).cast<bool>());

  // The point lies where the ray meets the ground, on the triangle of the face named.
  const glm::dvec3 point = luaRefToVec3(hit["terrainCollisionPoint"]);
  // Distances are multiplied by kPhysicsScale so the tolerances are in physics units.
  EXPECT_LT(glm::length(point - onSurface(0.0)) * kPhysicsScale, 1e-3);
  const TerrainFace* face = regionTerrain().getFaceWithID(
      std::stoull(LuaRef(hit["triID"]).cast<std::string>(), nullptr, 16));
  ASSERT_NE(face, nullptr);
  const glm::dvec3 a = face->verts[0]->pos, b = face->verts[1]->pos, c = face->verts[2]->pos;
  // The hit point must lie in the face's plane and on the inner side of each edge. That means the
  // cross product of the edge with the point's offset points along the normal. A cross product
  // multiplies two lengths, so the scale is applied twice.
  const glm::dvec3 normal = glm::normalize(glm::cross(b - a, c - a));
  EXPECT_LT(std::fabs(glm::dot(point - a, normal)) * kPhysicsScale, 1e-6);
  for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, c}, std::pair{c, a}}) {
    EXPECT_GE(glm::dot(glm::cross(to - from, point - from), normal) * kPhysicsScale * kPhysicsScale,
              -1e-6);
  }
}

TEST_F(PhysicsQueriesTest, RaySkipsTheIgnoredObjectAndIdZeroByDefault) {
  struct Case {
    uint64_t nearID, farID;
    const char* ignore;
    std::string expected;
  };
  // With nil as the ignore argument, id 0 is skipped, so a near box with id 0 lets the far box 7
  // through. Naming '7' replaces that default, so the near box 0 is hit. An ignore string that
  // matches no object, such as 'abc', changes nothing.
  for (const Case& c : std::vector<Case>{{0x0, 0x7, "nil", "7"},
                                         {0x0, 0x7, "'7'", "0"},
                                         {0x5, 0x7, "nil", "5"},
                                         {0x5, 0x7, "'5'", "7"},
                                         {0x5, 0x7, "'abc'", "5"}}) {
    SCOPED_TRACE(std::string("ignoring ") + c.ignore);
    physics->addStaticBox(c.nearID, 1, kHalfUnit, placeAbove(5.0), frame);
    physics->addStaticBox(c.farID, 2, kHalfUnit, placeAbove(5.0, 4.0), frame);
    setPoint("A", placeAbove(5.0, -10.0));
    setPoint("B", placeAbove(5.0, 10.0));
    const LuaRef hit = query(std::string("return physics:rayTest(A, B, nil, ") + c.ignore + ")");
    EXPECT_EQ(keysOf(hit), (std::set<std::string>{"objectID", "hasHitObject", "objectCollisionPoint"}));
    EXPECT_EQ(LuaRef(hit["objectID"]).cast<std::string>(), c.expected);
    // The near box is centred at 0 and the far box at 4 along the ray, each with half width 0.5. A
    // ray starting at -10 enters them at -0.5 and 3.5.
    const double east = c.expected == uniqueIDToString(c.nearID) ? -0.5 : 3.5;
    expectNear(luaRefToVec3(hit["objectCollisionPoint"]), placeAbove(5.0, east), 1e-6 * kToWorld);
    // Both boxes are removed so the next case can add the same ids to an empty world.
    physics->removeObject(c.nearID);
    physics->removeObject(c.farID);
  }
}

TEST_F(PhysicsQueriesTest, PhysicsSetsFilterObjectsAndUndefinedOnesAreReported) {
  physics->addStaticBox(0x11, 1, kHalfUnit, placeAbove(5.0), frame);
  physics->addStaticBox(0x12, 2, kHalfUnit, placeAbove(5.0, 4.0), frame);
  setPoint("A", placeAbove(5.0, -10.0));
  setPoint("B", placeAbove(5.0, 10.0));
  auto firstHit = [&](const std::string& set) {
    return LuaRef(query("return physics:rayTest(A, B, " + set + ", nil)")["objectID"]).tostring();
  };

  // Set 3 is undefined, so the ray is unfiltered, hits box 11 first and logs one set error.
  EXPECT_EQ(firstHit("3"), "11");  // undefined: unfiltered
  EXPECT_EQ(setErrors(), 1u);
  query("physics:setObjectTypesForPhysicsSet(3, {2, 9})");
  // With types {2, 9}, box 11 (type 1) is skipped and box 12 is hit. A defined set logs no error.
  EXPECT_EQ(firstHit("3"), "12");
  EXPECT_EQ(setErrors(), 1u);
  query("physics:setObjectTypesForPhysicsSet(3, {})");
  // An empty list leaves the set undefined again: the ray is unfiltered and a second error is
  // logged.
  EXPECT_EQ(firstHit("3"), "11");
  EXPECT_EQ(setErrors(), 2u);
  query("physics:setObjectTypesForPhysicsSet(3, {2}) physics:setObjectTypesForPhysicsSet(3, nil)");
  // Passing nil also leaves the set undefined, even though it held {2} just before.
  EXPECT_EQ(firstHit("3"), "11");
  EXPECT_EQ(setErrors(), 3u);
  // Entries after the first nil are not read.
  query("physics:setObjectTypesForPhysicsSet(3, {1, nil, 2})");
  EXPECT_EQ(physics->physicsSets.at(3), (PhysicsObjectTypeSet{1}));

  // Start and end at one point: nothing, not even a set check.
  EXPECT_TRUE(keysOf(query("return physics:rayTest(A, A, 99, nil)")).empty());
  EXPECT_EQ(setErrors(), 3u);
}

TEST_F(PhysicsQueriesTest, PhysicsSetEntriesMustBeIntegers) {
  query("physics:setObjectTypesForPhysicsSet(4, {3})");
  // Each list holds an entry that is not an integer, which raises a Lua argument error; the catch
  // checks the error's text.
  for (const char* entries : {"{1, 2.5}", "{'3'}", "{true}"}) {
    SCOPED_TRACE(entries);
    try {
      query(std::string("physics:setObjectTypesForPhysicsSet(4, ") + entries + ")");
      ADD_FAILURE() << "no error";
    } catch (const LuaException& error) {
      EXPECT_THAT(error.text(), testing::HasSubstr("bad argument"));
      EXPECT_THAT(error.text(), testing::HasSubstr("integer expected"));
    }
    // A refused list leaves the set as it was.
    EXPECT_EQ(physics->physicsSets.at(4), (PhysicsObjectTypeSet{3}));
  }
}

// The crate's colliders and its sub-model colliders are both added under id 9, and box 8 sits
// further along. The query box centred at 20.6 reaches all three. Hits are listed per body, so id
// 9 appears twice before 8.
TEST_F(PhysicsQueriesTest, BoxTestListsObjectsPerBodyInOrderOfDistanceAndTheTerrain) {
  const Model& crate = *gom.getModel(modelIndex("crate"));
  physics->addModelColliders(9, 3, 1.0, placeAbove(10.0, 20.0), frame, crate);
  physics->addSubModelColliders(9, 1.0, placeAbove(10.0, 21.2), frame, crate);
  physics->addStaticBox(8, 3, kHalfUnit, placeAbove(10.5, 22.5), frame);
  setPoint("C", placeAbove(10.5, 20.6));
  setPoint("H", glm::dvec3(1.5, 0.3, 0.3));
  const LuaRef hits = query("return physics:boxTest(C, R, H, false, nil)");
  EXPECT_EQ(keysOf(hits), (std::set<std::string>{"hasHitObject", "objectHits"}));
  EXPECT_EQ(idsOf(hits["objectHits"]), (std::vector<std::string>{"9", "9", "8"}));

  // The same with a set that holds another type.
  query("physics:setObjectTypesForPhysicsSet(6, {4})");
  // No object has type 4, so set 6 filters every one out and the result has no keys, not even
  // hasHitObject.
  EXPECT_TRUE(keysOf(query("return physics:boxTest(C, R, H, false, 6)")).empty());

  // The terrain is never filtered.
  setPoint("G", onSurface(0.0, -20.0));
  setPoint("H", glm::dvec3(1.0));
  // A box of half extent 1 at the surface, 20 away, meets the ground despite set 6, and only
  // hasHitTerrain is set.
  const LuaRef ground = query("return physics:boxTest(G, R, H, false, 6)");
  EXPECT_EQ(keysOf(ground), (std::set<std::string>{"hasHitTerrain"}));
}

TEST_F(PhysicsQueriesTest, BoxHalfExtentsArePhysicsUnits) {
  physics->addStaticBox(0x21, 1, kHalfUnit, placeAbove(5.0), frame);
  setPoint("C", placeAbove(5.0, 2.0));
  // The same numbers are given once as they are and once multiplied by kToWorld. Only the
  // unmultiplied vector reaches box 0x21 from 2 units away, which shows that half extents are read
  // in physics units.
  vxbind::setGlobal(L, "inPhysicsUnits", glm::dvec3(1.6, 0.3, 0.3));
  vxbind::setGlobal(L, "inWorldUnits", glm::dvec3(1.6, 0.3, 0.3) * kToWorld);
  EXPECT_EQ(idsOf(query("return physics:boxTest(C, R, inPhysicsUnits, false, nil)")["objectHits"]),
            std::vector<std::string>{"21"});
  EXPECT_TRUE(keysOf(query("return physics:boxTest(C, R, inWorldUnits, false, nil)")).empty());

  // Meshes of world objects are not supported: the colliders answer.
  const LuaRef withMesh = query("return physics:boxTest(C, R, inPhysicsUnits, true, nil)");
  EXPECT_EQ(idsOf(withMesh["objectHits"]), std::vector<std::string>{"21"});
  const std::vector<std::string> lines = log.messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       std::string("WARNING: useMeshForWorldObjects unimplemented in Physics:boxTest")),
            1);
}

// modelTest places the boxes of the model's named group at P. The platform's terrainClear boxes
// reach box 0x31 under P, but not box 0x32, 30 away.
TEST_F(PhysicsQueriesTest, ModelTestUsesTheNamedColliderBoxes) {
  physics->addStaticBox(0x31, 1, kHalfUnit, placeAbove(5.0), frame);
  physics->addStaticBox(0x32, 1, kHalfUnit, placeAbove(5.0, 30.0), frame);
  const int32_t platform = modelIndex("buildPlatform");
  auto empty = std::make_unique<Model>();
  // operator[] creates an empty terrainClear group, so model -5 has the group but no boxes to
  // test.
  empty->boxGroups["terrainClear"];
  gom.models[-5] = std::move(empty);
  setPoint("P", placeAbove(5.0));
  const std::string head = "return physics:modelTest(P, R, 0, ";
  EXPECT_EQ(idsOf(query(head + std::to_string(platform) + ", 'terrainClear', false, nil)")["objectHits"]),
            std::vector<std::string>{"31"});
  EXPECT_TRUE(keysOf(query(head + std::to_string(platform) + ", 'noSuchGroup', false, nil)")).empty());
  EXPECT_TRUE(keysOf(query(head + "-5, 'terrainClear', false, nil)")).empty());
  // Filtered by a set like the other tests.
  query("physics:setObjectTypesForPhysicsSet(2, {7})");
  // Set 2 holds only type 7 and both boxes are type 1, so nothing is reported. The true flag also
  // logs the mesh warning counted below.
  EXPECT_TRUE(keysOf(query(head + std::to_string(platform) + ", 'terrainClear', true, 2)")).empty());
  const std::vector<std::string> lines = log.messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       std::string("WARNING: useMeshForWorldObjects unimplemented in Physics:modelTest")),
            1);
}

TEST_F(PhysicsQueriesTest, BuildModelClearsTheVerticesAboveTheThresholdUnderItsBoxes) {
  const int32_t platform = modelIndex("buildPlatform");
  const double scale = 10.0;
  const glm::dvec3 pos = onSurface(0.0);
  setPoint("P", pos);
  // Each call sets the Lua global threshold and returns the vertices as C++ pointers in the order
  // Lua listed them, so the lists can be compared directly.
  auto vertsAbove = [&](double threshold) {
    vxbind::setGlobal(L, "threshold", threshold);
    const LuaRef verts = query("return physics:getVertsAffectedByBuildModel(P, R, " + std::to_string(scale) +
                               ", " + std::to_string(platform) + ", threshold)");
    std::vector<TerrainFaceVert*> result;
    for (int i = 1; i <= verts.length(); ++i) result.push_back(LuaRef(verts[i]).cast<TerrainFaceVert*>());
    return result;
  };
  // A threshold of -1 serves as the full list, which must hold at least three vertices.
  const std::vector<TerrainFaceVert*> all = vertsAbove(-1.0);
  ASSERT_GE(all.size(), 3u);
  // Every vertex lies within the boxes' reach (11 units half width at this scale, plus a face).
  const ColliderBox& box = gom.getModel(platform)->boxGroups.at("terrainClear").front();
  // The reach is the diagonal of the first terrainClear box's half extents times the scale, plus 6
  // of slack for the width of a face.
  const double reach = std::hypot(box.halfExtents.x, box.halfExtents.z) * scale + 6.0;
  for (const TerrainFaceVert* vert : all) {
    EXPECT_LT(glm::length(vert->pos - pos) * kPhysicsScale, reach);
  }
  // A threshold keeps exactly the higher ones, in the same order.
  std::vector<double> altitudes;
  for (const TerrainFaceVert* vert : all) altitudes.push_back(vert->altitude);
  std::sort(altitudes.begin(), altitudes.end());
  // altitudes[size / 2] is the middle value, or the upper one of the two middle values for an even
  // count: with 4 altitudes, it is index 2. Keeping only altitudes strictly above it leaves out
  // the median itself, so the filtered list must be shorter.
  const double median = altitudes[altitudes.size() / 2];
  std::vector<TerrainFaceVert*> higher;
  for (TerrainFaceVert* vert : all) {
    if (vert->altitude > median) higher.push_back(vert);
  }
  // The query must return exactly the vertices above the median, in the same order as in the full
  // list.
  EXPECT_EQ(vertsAbove(median), higher);
  EXPECT_LT(higher.size(), all.size());

  // No list: an empty table; an empty list: nil.
  auto empty = std::make_unique<Model>();
  empty->boxGroups["terrainClear"];
  gom.models[-6] = std::move(empty);
  // The crate has no terrainClear group and gives an empty table. Model -6 has the group but no
  // boxes and gives nil.
  const LuaRef none = query("return physics:getVertsAffectedByBuildModel(P, R, 1, " +
                            std::to_string(modelIndex("crate")) + ", -1)");
  EXPECT_TRUE(none.isTable());
  EXPECT_EQ(none.length(), 0);
  EXPECT_TRUE(query("return physics:getVertsAffectedByBuildModel(P, R, 1, -6, -1)").isNil());
}

}  // namespace
