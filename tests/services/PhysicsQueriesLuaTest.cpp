// The physics queries as scripts call them on a test class "World": argument checks and the
// shapes of the result tables.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <glm/gtc/quaternion.hpp>

#include "QueryTestFixture.h"
#include "common/LuaTestSupport.h"
#include "scripting/LuaVectors.h"
#include "scripting/VXLuaRef.h"
#include "services/PhysicsQueriesLua.h"

namespace {

using namespace services_test;

// The world scene's part: an object of the script class that leads to its queries.
struct ScriptWorld {
  // Left null in the argument-error test to reach "the world has no physics queries".
  PhysicsQueries* queries = nullptr;
};
// Passed as a template argument so the bound functions reach the queries through the script
// object.
PhysicsQueries* queriesOf(ScriptWorld& world) { return world.queries; }

class PhysicsQueriesLuaTest : public QueryTest {
 protected:
  // The class is bound before the globals pointing at it are set. The crate with id 0xabc, type 4
  // and scale 1.25 is added before fill(), and its values come back in the hit tables the tests
  // check.
  PhysicsQueriesLuaTest() : L(shelf.environment().state()) {
    addPhysicsQueryFunctions<ScriptWorld, &queriesOf>(vxbind::getGlobalNamespace(L).beginClass<ScriptWorld>("World"))
        .endClass();
    scriptWorld.queries = &queries;
    vxbind::setGlobal(L, "world", &scriptWorld);
    vxbind::setGlobal(L, "R", upright());
    flatGround();
    SnapshotObject& crate = writer.addObject(0xabc, 4, at(1.5, 0), 0.9 * kToWorld, shelf.indexOf("crate"), 1.25,
                                             glm::quat_cast(upright()));
    crate.centre = at(1.5, 0.5);
    fill();
    vxbind::setGlobal(L, "crateIndex", shelf.indexOf("crate"));
    vxbind::setGlobal(L, "platformIndex", shelf.indexOf("buildPlatform"));
  }
  void point(const char* name, const glm::dvec3& value) { vxbind::setGlobal(L, name, value); }
  // On a load or runtime error it records a test failure, restores the stack to its earlier height
  // and returns a reference built on L alone, so a test continues after a bad snippet.
  LuaRef run(const std::string& code) {
    // The saved height marks where the snippet's results begin for takeResult and where to unwind
    // to on error.
    const int top = lua_gettop(L);
    if (luaL_loadstring(L, code.c_str()) != 0) {
      ADD_FAILURE() << lua_tostring(L, -1);
      lua_settop(L, top);
      return LuaRef(L);
    }
    try {
      pcallWithTraceback(L, 0);
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what() << "\nin: " << code;
      lua_settop(L, top);
      return LuaRef(L);
    }
    return LuaRef::takeResult(L, top);
  }
  // Collects every key of a table as text, so integer keys of an array part appear as "1", "2" and
  // so on. It leaves the Lua stack as it found it.
  static std::set<std::string> keysOf(const LuaRef& table) {
    std::set<std::string> keys;
    lua_State* state = table.state();
    table.push();
    lua_pushnil(state);
    while (lua_next(state, -2) != 0) {
      // Drops the value so the key stays on top for the next lua_next call.
      lua_pop(state, 1);
      // lua_tostring converts a number in place, which would confuse lua_next, so a copy of the
      // key is converted instead.
      lua_pushvalue(state, -1);
      keys.insert(lua_tostring(state, -1));
      lua_pop(state, 1);
    }
    lua_pop(state, 1);
    return keys;
  }

  lua_State* L;
  ScriptWorld scriptWorld;
};

// A result table holds only the keys of what was hit. The far point is off the terrain, so only
// hasHit remains. The downward ray A to B hits the ground, the level ray C to D hits the crate,
// and a ray of zero length gives an empty table.
TEST_F(PhysicsQueriesLuaTest, TerrainAltitudeAndRayResultsCarryOnlyTheKeysOfTheirHits) {
  point("A", at(0.3, 2.0));
  point("B", at(0.3, -2.0));
  point("C", at(0.3, 1.0));
  point("D", at(5.0, 1.0));
  point("far", frame.point(400, 0, 0));
  EXPECT_EQ(keysOf(run("return world:getMainThreadTerrainAltitude(A)")),
            (std::set<std::string>{"hasHit", "terrainAltitude", "normal"}));
  EXPECT_EQ(keysOf(run("return world:getMainThreadTerrainAltitude(far)")), std::set<std::string>{"hasHit"});
  EXPECT_EQ(pelmora_test::eval(L, "world:getMainThreadTerrainAltitude(far).hasHit"), "false");

  EXPECT_EQ(keysOf(run("return world:rayTest(A, B, nil, nil, false)")),
            (std::set<std::string>{"hasHitTerrain", "terrainCollisionPoint", "triID", "vertID", "minLevel",
                                   "baseType", "terrainIsCloserThanObject"}));
  EXPECT_EQ(keysOf(run("return world:rayTest(C, D, nil, nil, false)")),
            (std::set<std::string>{"hasHitObject", "objectCollisionPoint", "objectCollisionNormal", "objectID"}));
  // The identifier 0xabc reaches scripts as the hex text "abc".
  EXPECT_EQ(pelmora_test::eval(L, "world:rayTest(C, D).objectID"), "abc");
  EXPECT_TRUE(keysOf(run("return world:rayTest(C, C, nil, nil, true)")).empty());
}

TEST_F(PhysicsQueriesLuaTest, ObjectHitsDescribeTheObjectsOfTheSnapshot) {
  point("P", at(1.5, 0.5));
  vxbind::setGlobal(L, "half", glm::dvec3(0.3));
  // The box of half-extent 0.3 is centred on the crate's centre, so it must overlap the crate.
  const LuaRef result = run("return world:boxTest(P, R, half, false, nil, nil)");
  EXPECT_EQ(keysOf(result), (std::set<std::string>{"hasHitObject", "objectHits"}));
  const LuaRef entry = LuaRef(result["objectHits"])[1];
  EXPECT_EQ(keysOf(entry), (std::set<std::string>{"uniqueID", "objectTypeIndex", "pos", "rotation", "scale"}));
  EXPECT_EQ(LuaRef(entry["uniqueID"]).cast<std::string>(), "abc");
  EXPECT_EQ(LuaRef(entry["objectTypeIndex"]).cast<int>(), 4);
  EXPECT_DOUBLE_EQ(LuaRef(entry["scale"]).cast<double>(), 1.25);
  EXPECT_EQ(luaRefToVec3(entry["pos"]), at(1.5, 0));
  const glm::dmat3 rotation = luaRefToMat3(entry["rotation"]);
  // Compared with a tolerance because the rotation passes through a quaternion and back.
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 3; ++r) EXPECT_NEAR(rotation[c][r], upright()[c][r], 1e-12);
  }
  EXPECT_EQ(pelmora_test::eval(L, "world:objectIsLoaded('abc')"), "true");
  EXPECT_EQ(pelmora_test::eval(L, "world:objectIsLoaded('abd')"), "false");
}

TEST_F(PhysicsQueriesLuaTest, AMultiModelHitOfAnObjectNoLongerInTheSnapshotCarriesOnlyItsIdentifier) {
  point("P", at(0.0, 0.0));
  point("Q", at(1.0, 0.3));
  run("world:startMultiModelTest(P, 1, crateIndex, nil, false, false, nil)");
  // While the crate is live, a hit carries all five descriptive keys.
  EXPECT_EQ(keysOf(run("return world:multiModelTest(Q, R, 'static').objectHits[1]")).size(), 5u);
  // Clearing liveObjects before refilling removes the crate from the snapshot, so a later hit can
  // give only its uniqueID.
  queries.liveObjects.clear();
  fill();
  EXPECT_EQ(keysOf(run("return world:multiModelTest(Q, R, 'static').objectHits[1]")),
            std::set<std::string>{"uniqueID"});

  // Any other fill of the test world in between: nil.
  vxbind::setGlobal(L, "half", glm::dvec3(0.3));
  // Any other query between startMultiModelTest and multiModelTest makes the next multiModelTest
  // return nil and log the error once. Starting again restores the sequence.
  run("world:boxTest(P, R, half, false)");
  EXPECT_EQ(pelmora_test::eval(L, "world:multiModelTest(Q, R, 'static')"), "nil");
  EXPECT_EQ(logged("ERROR:multiModelTest called after a different test has been set up. Multi tests must be done "
                   "in sequence without any other ray/model/box tests in between."),
            1u);
  run("world:startMultiModelTest(P, 1, crateIndex, nil, false, false, nil)");
  EXPECT_EQ(pelmora_test::eval(L, "type(world:multiModelTest(Q, R, 'static'))"), "table");
  // An unknown group name gives an empty table, which next turns into nil.
  EXPECT_EQ(pelmora_test::eval(L, "next(world:modelTest(P, R, 1, crateIndex, 'noSuchGroup', nil, true, false))"),
            "nil");
}

TEST_F(PhysicsQueriesLuaTest, PhysicsSetsTakeTheElementsUpToTheFirstNil) {
  // The nil ends the list, so 7 is never read. Passing nil or an empty table removes the set
  // instead.
  run("world:setObjectTypesForMainThreadPhysicsSet(1, {5, nil, 7})");
  EXPECT_EQ(queries.physicsSets.at(1), std::set<uint32_t>{5});
  run("world:setObjectTypesForMainThreadPhysicsSet(2, {4, 9})");
  EXPECT_EQ(queries.physicsSets.at(2), (std::set<uint32_t>{4, 9}));
  run("world:setObjectTypesForMainThreadPhysicsSet(2, nil)");
  EXPECT_FALSE(queries.physicsSets.count(2));
  run("world:setObjectTypesForMainThreadPhysicsSet(3, {})");
  EXPECT_FALSE(queries.physicsSets.count(3));
}

TEST_F(PhysicsQueriesLuaTest, WrongArgumentsRaiseArgumentErrors) {
  point("P", at(0.0, 0.5));
  struct Case {
    const char* statement;
    const char* message;
  };
  const Case cases[] = {
      {"world:setObjectTypesForMainThreadPhysicsSet(1, {5, 1.5})", "integer expected for object type 2, got 1.5"},
      {"world:setObjectTypesForMainThreadPhysicsSet(1, {'x'})", "integer expected for object type 1, got string"},
      {"world:setObjectTypesForMainThreadPhysicsSet(1.5, {})", "integer expected for the physics set index"},
      {"world:setObjectTypesForMainThreadPhysicsSet(1, 7)", "table expected, got number"},
      {"world:rayTest(P, P, nil, 2.5, false)", "integer expected for the physics set index"},
      {"world:doSlopeCheckForBuildModel(P, R, 1, 'crate', nil)", "integer expected for the model index, got string"},
      {"world:getVertsAffectedByBuildModel(P, R, 1, 2.5, 0)", "integer expected for the model index"},
      {"world:getMainThreadTerrainAltitude({1, 2, 3})", "vec3 expected, got table"},
      {"world:boxTest(P, P, P, false)", "mat3 expected"},
      {"world.rayTest(nil, P, P)", "calling function on nil object"},
  };
  for (const Case& c : cases) {
    const std::string error = pelmora_test::errorOf(L, c.statement);
    EXPECT_NE(error.find(c.message), std::string::npos) << c.statement << " -> " << error;
  }
  // A world whose queries pointer is null must raise an error and not crash.
  ScriptWorld empty;
  vxbind::setGlobal(L, "emptyWorld", &empty);
  EXPECT_NE(pelmora_test::errorOf(L, "emptyWorld:objectIsLoaded('1')").find("the world has no physics queries"),
            std::string::npos);
}

TEST_F(PhysicsQueriesLuaTest, TerrainListsUseIdentifierTextAndNilOutsideTheRaster) {
  point("P", at(0.3, 0.0, 0.2));
  point("far", frame.point(400, 0, 0));
  vxbind::setGlobal(L, "radius", 0.9 * kToWorld);
  const LuaRef triangles = run("return world:retrieveTrianglesWithinRadius(P, radius)");
  ASSERT_TRUE(triangles.isTable());
  ASSERT_GE(triangles.length(), 1);
  const LuaRef first = triangles[1];
  EXPECT_EQ(keysOf(first), (std::set<std::string>{"uniqueID", "verts"}));
  const LuaRef verts = first["verts"];
  ASSERT_EQ(verts.length(), 3);
  const LuaRef corner = verts[1];
  EXPECT_EQ(keysOf(corner), (std::set<std::string>{"uniqueID", "pos"}));
  // Vertex identifiers are hex text, so the text is parsed in base 16 to look the vertex up.
  const VertID vertID = std::stoull(LuaRef(corner["uniqueID"]).cast<std::string>(), nullptr, 16);
  EXPECT_EQ(luaRefToVec3(corner["pos"]), queries.liveVerts.at(vertID).position);
  // Outside the terrain raster the triangle and vertex lists are nil, not empty tables.
  EXPECT_EQ(pelmora_test::eval(L, "world:retrieveTrianglesWithinRadius(far, radius)"), "nil");

  EXPECT_EQ(pelmora_test::eval(L, "#world:getVertsAffectedByBuildModel(P, R, 1, platformIndex, -1) > 0"), "true");
  EXPECT_EQ(pelmora_test::eval(L, "type(world:getVertsAffectedByBuildModel(P, R, 1, platformIndex, -1)[1])"),
            "string");
  EXPECT_EQ(pelmora_test::eval(L, "world:getVertsAffectedByBuildModel(far, R, 1, platformIndex, -1)"), "nil");
  EXPECT_EQ(pelmora_test::eval(L, "world:doSlopeCheckForBuildModel(P, R, 1, platformIndex, nil)"), "true");
  EXPECT_EQ(pelmora_test::eval(L, "world:doSlopeCheckForBuildModel(far, R, 1, platformIndex)"), "false");
}

}  // namespace
