// The terrain's script classes as the server's and the client's scripts see them: an initialised
// terrain in a real Lua environment, reached as the global "terrain".
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include <glm/geometric.hpp>

#include "SharedTestWorld.h"
#include "TerrainTestSupport.h"
#include "TestTerrains.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaRef.h"
#include "scripting/bind/Bind.h"
#include "terrain/IcoFaceLookup.h"
#include "terrain/Terrain.h"
#include "terrain/TerrainGenerator.h"

namespace {

using terrain_test::contains;
using terrain_test::makeSharedWorldTerrain;
using terrain_test::sharedWorld;
using terrain_test::TestServerTerrain;

// Each test gets its own terrain from makeSharedWorldTerrain, but the Lua state belongs to the
// shared world and outlives the test. So globals set by one test can still be seen by later ones
// unless TearDown removes them.
class TerrainLuaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    terrain = makeSharedWorldTerrain();
    L = sharedWorld().world.environment->state();
    // The global is pushed as a Terrain pointer, the type the script classes are bound for, rather
    // than as the test subclass pointer.
    vxbind::setGlobal(L, "terrain", static_cast<Terrain*>(terrain.get()));
    // Loads the vector module so tests can build vec3 values and compare them with == against
    // bound vectors.
    run("vxm = vxrequire('common/vxm') vec3 = vxm.vec3");
  }
  // Clears every global that points at this test's terrain or at a stack vertex or face, then
  // collects garbage. This runs before the fixture's unique_ptr frees the terrain, so no script
  // value keeps pointing at a destroyed object in the shared state.
  void TearDown() override { run("terrain = nil v = nil f = nil collectgarbage()"); }

  void run(const std::string& code) { terrain_test::run(L, code); }
  // tostring of the expression's value, or "error: <message>".
  std::string eval(const std::string& expression) { return terrain_test::eval(L, expression); }
  std::string errorOf(const std::string& statement) { return terrain_test::errorOf(L, statement); }
  double number(const std::string& expression) { return terrain_test::number(L, expression); }

  // Captures log output for the fixture's lifetime; tests such as VertexLookups and FaceLookups
  // read logged messages back through it.
  terrain_test::LogCapture log;
  std::unique_ptr<TestServerTerrain> terrain;
  lua_State* L = nullptr;
};

// ---- TerrainFaceVert ----

TEST_F(TerrainLuaTest, VertexPropertiesAreReadOnly) {
  // The vertex lives on the stack and exists only for this test; TearDown sets v back to nil.
  TerrainFaceVert vert;
  vert.uniqueID = 0x2a;
  vert.pos = glm::dvec3(1.5, -2.25, 3.0);
  vert.normalizedVert = glm::dvec3(0, 1, 0);
  vert.altitude = 0.25;
  vert.offset = -3;
  vert.material = 12;
  vert.baseType = 5;
  vert.extraData[2] = 7.5;
  vxbind::setGlobal(L, "v", &vert);

  // 0x2a is read back as the string "2a", so unique IDs reach scripts as hex strings rather than
  // numbers.
  EXPECT_EQ(eval("v.uniqueID"), "2a");
  EXPECT_EQ(eval("v.pos == vec3(1.5, -2.25, 3.0)"), "true");
  EXPECT_EQ(eval("v.normalizedVert == vec3(0, 1, 0)"), "true");
  EXPECT_EQ(eval("v.altitude"), "0.25");
  EXPECT_EQ(eval("v.offset"), "-3");
  EXPECT_EQ(eval("v.material"), "12");
  EXPECT_EQ(eval("v.baseType"), "5");
  EXPECT_EQ(eval("v:getExtraData(2)"), "7.5");

  // Each assignment must fail, including one to basePos, which this test never set. The checks
  // after the loop confirm that the C++ fields kept their values.
  for (const char* statement : {"v.pos = vec3(0, 0, 0)", "v.uniqueID = 'ff'", "v.offset = 2",
                                "v.material = 1", "v.basePos = vec3(1, 1, 1)"}) {
    EXPECT_TRUE(contains(errorOf(statement), "no writable variable")) << statement;
  }
  EXPECT_EQ(vert.pos, glm::dvec3(1.5, -2.25, 3.0));
  EXPECT_EQ(vert.offset, -3);
  EXPECT_EQ(vert.material, 12);
}

// Empty variation and modification sets and a null shared state each read as nil. Filled sets read
// as tables whose keys are the members.
TEST_F(TerrainLuaTest, VertexSetsAndSharedState) {
  TerrainFaceVert vert;
  vxbind::setGlobal(L, "v", &vert);
  EXPECT_EQ(eval("v:getVariations()"), "nil");
  EXPECT_EQ(eval("v:getModifications()"), "nil");
  EXPECT_EQ(eval("v:getSharedState()"), "nil");

  vert.variations = {3, 9};
  vert.modifications = {4};
  run("shared = {answer = 42}");
  // The test allocates this reference and deletes it at the end, then nulls the pointer before
  // vert goes out of scope.
  vert.sharedLuaState = new VXLuaRef(LuaRef::getGlobal(L, "shared"));
  // {3, 9} reads as a table with keys 3 and 9 and no key 4, so the sets are keyed by value, not by
  // position.
  EXPECT_EQ(eval("v:getVariations()[3] and v:getVariations()[9] and v:getVariations()[4] == nil"),
            "true");
  EXPECT_EQ(eval("v:getModifications()[4]"), "true");
  EXPECT_EQ(eval("v:getSharedState() == shared"), "true");
  EXPECT_EQ(eval("v:getSharedState().answer"), "42");
  delete vert.sharedLuaState;
  vert.sharedLuaState = nullptr;
}

// Indices from scripts are checked: an argument error, never a read outside a record.
TEST_F(TerrainLuaTest, IndicesOutsideTheirRangesAreArgumentErrors) {
  TerrainFaceVert vert;
  vxbind::setGlobal(L, "v", &vert);
  vxbind::setGlobal(L, "f", terrain->baseFaces[3]);
  // Each pair is a statement and a fragment of its expected error. Out-of-range indices are listed
  // on both sides: for example, getExtraData(4) fails as "bad argument #1" while -1 gives the
  // range message, so both paths are checked.
  const terrain_test::FailingStatement cases[] = {
      {"v:getExtraData(4)", "bad argument #1"},
      {"v:getExtraData(-1)", "extra data index must be 0 to 3"},
      {"f:getVert(3)", "bad argument #1"},
      {"f:getVert(-1)", "corner index must be 0 to 2"},
      {"terrain:setSubdivisionFunction(22, function() end)", "level must be 0 to 21"},
      {"terrain:setSubdivisionFunction(-1, nil)", "bad argument #1"},
      {"terrain:setSubdivisionFunction(3, 7)", "function or nil expected, got number"},
      {"terrain:getNormalizedCenterForFaceID('14')", "names no face"},   // base index 20
      {"terrain:getNormalizedCenterForFaceID('2e0')", "names no face"},  // level 23
      {"terrain:getNeighborFace(nil, 0)", "attempting to perform get on nil userdata value"},
      {"terrain:terrainFaceIsFlat(nil)", "attempting to perform get on nil userdata value"},
      {"terrain:closeVertIDWithinRadiusOfTypes({1, 'x'}, vec3(0, 1, 0), 0.1)",
       "number expected for type 2, got string"},
      {"terrain:getVertIDsOfTypesWithinRadius(5, vec3(0, 1, 0), 0.1, 0)", "table expected"},
      {"terrain:getFacesInArea(vec3(0, 1, 0), vec3(1, 0, 0), {0, 0, 1}, vec3(0, 1, 0))",
       "vec3 expected"},
      {"local get = terrain.getFaceWithID get(nil, '0')", "calling function on nil object"},
  };
  terrain_test::expectFailures(L, cases);
  // After all the failures, an index at the top of the range still works: corner 2 of base face 3
  // returns that corner's ID.
  EXPECT_EQ(eval("f:getVert(2).uniqueID"),
            uniqueIDToString(terrain->baseFaces[3]->verts[2]->uniqueID));
}

// ---- TerrainFace ----

TEST_F(TerrainLuaTest, FaceProperties) {
  // tick loads level 5 everywhere, so the level-5 face under any direction can be found by its ID.
  terrain->tick();
  TerrainFace* face = terrain->getFaceWithID(faceIDForDirectionAtLevel(glm::dvec3(0.2, 0.7, -0.3), 5));
  ASSERT_NE(face, nullptr);
  vxbind::setGlobal(L, "f", face);
  EXPECT_EQ(eval("f.level"), "5");
  EXPECT_EQ(eval("f.uniqueID"), uniqueIDToString(face->uniqueID));
  EXPECT_EQ(eval("f.parentSubdivisionIndex"), std::to_string(face->parentSubdivisionIndex));
  EXPECT_EQ(eval("f.parent.uniqueID"), uniqueIDToString(face->parent->uniqueID));
  EXPECT_EQ(number("f.steepness"), face->steepness);
  EXPECT_EQ(number("f.minAltitude"), face->minAltitude);
  EXPECT_EQ(number("f.maxAltitude"), face->maxAltitude);
  EXPECT_EQ(number("f.centerNormalized.y"), face->centerNormalized.y);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(eval("f:getVert(" + std::to_string(i) + ").uniqueID"),
              uniqueIDToString(face->verts[i]->uniqueID));
  }
  // A base face has no parent, so f.parent is nil; face fields are read-only like vertex fields.
  vxbind::setGlobal(L, "f", terrain->baseFaces[7]);
  EXPECT_EQ(eval("f.parent"), "nil");
  EXPECT_TRUE(contains(errorOf("f.level = 3"), "no writable variable"));
}

// A face counts as flat when maxAltitude - minAltitude is below 2^-24. A span of exactly 2^-24 is
// not flat, while the largest double below it, 2^-25, and a zero span are flat.
TEST_F(TerrainLuaTest, TerrainFaceIsFlatBelowOneStepOf2ToTheMinus24) {
  // The face is value-initialised; only the two altitudes change between cases.
  TerrainFace face{};
  vxbind::setGlobal(L, "f", &face);
  struct Case {
    double minAltitude, maxAltitude;
    bool flat;
  } cases[] = {
      {0.0, std::ldexp(1.0, -24), false},
      {0.001, 0.001 + std::ldexp(1.0, -24), false},
      {0.0, std::ldexp(1.0, -25), true},
      {0.0, std::nextafter(std::ldexp(1.0, -24), 0.0), true},
      {-0.2, -0.2, true},
      {0.0, 0.5, false},
  };
  for (const auto& c : cases) {
    face.minAltitude = c.minAltitude;
    face.maxAltitude = c.maxAltitude;
    EXPECT_EQ(eval("terrain:terrainFaceIsFlat(f)"), c.flat ? "true" : "false")
        << c.minAltitude << " " << c.maxAltitude;
  }
}

// ---- Terrain ----

TEST_F(TerrainLuaTest, PrintDebugInfoLogsTheFaceCountOfEveryLevel) {
  // Without a tick only the 20 base faces exist, so the log shows 20 for level 0 and 0 for levels
  // 1 to 21. No line is logged for level 22.
  run("terrain:printDebugInfo()");
  const std::string text = log.contents();
  EXPECT_TRUE(contains(text, "Triangle count at level:0 is:20")) << text;
  for (int level = 1; level < 22; ++level) {
    EXPECT_TRUE(contains(text, "Triangle count at level:" + std::to_string(level) + " is:0\n"))
        << level;
  }
  EXPECT_FALSE(contains(text, "level:22"));
}

TEST_F(TerrainLuaTest, FaceLookups) {
  terrain->tick();
  const glm::dvec3 point(0.3, -0.5, 0.8);
  // A maximum level of 99 sets no practical cap, so the search ends at the loaded level-5 leaf.
  TerrainFace* under = terrain->findFaceContainingPoint(point, nullptr, 99, false);
  run("p = vec3(0.3, -0.5, 0.8)");
  EXPECT_EQ(eval("terrain:getFaceForPoint(p).uniqueID"), uniqueIDToString(under->uniqueID));
  EXPECT_EQ(eval("terrain:getFaceWithID('" + uniqueIDToString(under->uniqueID) + "').level"), "5");
  // The level-6 child of a loaded level-5 face is not loaded, so looking up its ID gives nil
  // instead of an error.
  EXPECT_EQ(eval("terrain:getFaceWithID('" + uniqueIDToString(childFaceID(under->uniqueID, 5, 1)) +
                 "')"),
            "nil");
  // With a start face, nil and a maximum level.
  EXPECT_EQ(eval("terrain:getFaceForPointWithStartFace(p, nil, nil).uniqueID"),
            uniqueIDToString(under->uniqueID));
  EXPECT_EQ(eval("terrain:getFaceForPointWithStartFace(p, '" + uniqueIDToString(under->uniqueID) +
                 "', 2).uniqueID"),
            uniqueIDToString(under->uniqueID));
  // A maximum level of 2 stops the descent at level 2 even though level 5 is loaded.
  EXPECT_EQ(eval("terrain:getFaceForPointWithStartFace(p, nil, 2).level"), "2");
  // A start face given as an ID string still yields the face at the requested maximum level.
  EXPECT_EQ(eval("terrain:getFaceForPointWithStartFace(p, 'ffff0', 3).level"), "3");

  // Level clamped to the finest level.
  const glm::dvec3 n = glm::normalize(point);
  // A requested level of 30 gives the same ID as level 21.
  EXPECT_EQ(eval("terrain:getFaceIDForNormalizedPointAtLevel(p, 30)"),
            uniqueIDToString(faceIDForDirectionAtLevel(n, 21)));
  EXPECT_EQ(eval("terrain:getFaceIDForNormalizedPointAtLevel(p, 4)"),
            uniqueIDToString(faceIDForDirectionAtLevel(n, 4)));

  // Neighbours: base faces both ways; edge 3 logs and gives nil.
  vxbind::setGlobal(L, "f", terrain->baseFaces[0]);
  // Crossing edge 1 twice from base face 0 still reaches a face, so neighbour lookups work between
  // base faces in both directions.
  EXPECT_EQ(eval("terrain:getNeighborFace(terrain:getNeighborFace(f, 1), 1) == nil"), "false");
  EXPECT_EQ(eval("terrain:getNeighborFace(f, 3)"), "nil");
  EXPECT_TRUE(log.contains("oops, terrainFace not found in getNeighborFace."));

  // Radius 0 finds no faces, even with maximum level 99.
  EXPECT_EQ(eval("#terrain:retrieveTrianglesWithinRadius(p, 0, 99)"), "0");
  // On the unit sphere a radius of 3 exceeds the diameter of 2, so with maximum level 0 all 20
  // base faces are returned.
  EXPECT_EQ(eval("#terrain:retrieveTrianglesWithinRadius(p, 3, 0)"), "20");
  // The C++ result is the reference; comparing both its first and its last entry shows the binding
  // keeps the order.
  const std::vector<TerrainFace*> near = terrain->getFacesWithinRadius(point, 0.1, 99);
  ASSERT_GT(near.size(), 3u);
  run("near = terrain:retrieveTrianglesWithinRadius(p, 0.1, 99)");
  EXPECT_EQ(eval("#near"), std::to_string(near.size()));
  // Lua arrays start at 1, so near[1] is the C++ near[0].
  EXPECT_EQ(eval("near[1].uniqueID"), uniqueIDToString(near[0]->uniqueID));
  EXPECT_EQ(eval("near[#near].uniqueID"), uniqueIDToString(near.back()->uniqueID));

  std::vector<TerrainFace*> area = terrain->getFacesInArea(
      point, point + glm::dvec3(0.1, 0, 0), point + glm::dvec3(0.1, 0.1, 0),
      point + glm::dvec3(0, 0.1, 0));
  EXPECT_EQ(eval("#terrain:getFacesInArea(p, p + vec3(0.1, 0, 0), p + vec3(0.1, 0.1, 0), "
                 "p + vec3(0, 0.1, 0))"),
            std::to_string(area.size()));
}

TEST_F(TerrainLuaTest, VertexLookups) {
  // Level 5 everywhere, level 7 (with terrain types) around the direction.
  const glm::dvec3 direction = glm::normalize(glm::dvec3(0.1, 0.1, 1));
  // Refines to level 7 within 0.05 of the direction; the rest of the terrain is left at level 5.
  terrain_test::subdivideAroundPoint(*terrain, direction, 7, 0.05);
  // 'abc123' names no vertex. Each lookup below gives nil or an empty table, and
  // getFacesSharingVert also logs the ID.
  EXPECT_EQ(eval("#terrain:getFacesSharingVert('abc123')"), "0");
  EXPECT_TRUE(log.contains("No vert found with id:abc123 in getFacesSharingVert"));
  EXPECT_EQ(eval("terrain:getVertWithID('abc123')"), "nil");
  EXPECT_EQ(eval("terrain:getNeighborVertsForVert('abc123')"), "nil");
  EXPECT_EQ(eval("terrain:getBiomeTagsForVertWithID('abc123')"), "nil");
  EXPECT_EQ(eval("terrain:getVertsForMultiSelectAroundID('abc123')"), "nil");
  EXPECT_EQ(eval("terrain:getVertIDsWithinRadiusOfVertID('abc123', vec3(0, 1, 0), 1)"), "nil");

  // Base vertex 4: five faces.
  run("faces = terrain:getFacesSharingVert('4')");
  // Base vertex 4 is an icosahedron corner, shared by five faces, and it has five neighbour
  // vertices.
  EXPECT_EQ(eval("#faces"), "5");
  const std::vector<TerrainFace*> faces = terrain->getFacesSharingVert(4);
  EXPECT_EQ(eval("faces[1].uniqueID"), uniqueIDToString(faces[0]->uniqueID));
  EXPECT_EQ(eval("faces[5].uniqueID"), uniqueIDToString(faces[4]->uniqueID));
  EXPECT_EQ(eval("terrain:getVertWithID('4').uniqueID"), "4");
  EXPECT_EQ(eval("#terrain:getNeighborVertsForVert('4')"), "5");
  EXPECT_EQ(eval("terrain:getNeighborVertsForVert('4')[1].uniqueID ~= '4'"), "true");

  TerrainFace* face = terrain->findFaceContainingPoint(direction, nullptr, 99, true);
  // The direction lies inside the refined region, so the leaf under it is at level 7.
  ASSERT_EQ(face->level, 7);

  // Biome tags by name.
  TerrainFaceVert* vert = face->verts[0];
  ASSERT_FALSE(vert->biomeTags.empty());
  for (uint16_t tag : vert->biomeTags) {
    // Biome tags are keyed by the generator's tag names, each mapped to true.
    const std::string name = terrain->getGenerator()->biomeTagName(tag);
    EXPECT_EQ(eval("terrain:getBiomeTagsForVertWithID('" + uniqueIDToString(vert->uniqueID) +
                   "')['" + name + "']"),
              "true");
  }

  // Closest vertex.
  const glm::dvec3 nearCorner1 = 0.9 * face->verts[1]->normalizedVert + 0.1 * face->centerNormalized;
  // 0.9 of corner 1's direction plus 0.1 of the face centre lies nearest corner 1, so that
  // corner's ID is expected.
  vxbind::setGlobal(L, "q", nearCorner1);
  EXPECT_EQ(eval("terrain:getClosestVertIDToPos(q)"), uniqueIDToString(face->verts[1]->uniqueID));

  // Vertices with coarse faces: empty multi-select tables.
  EXPECT_EQ(eval("next(terrain:getVertsForMultiSelectAroundID('4'))"), "nil");
  EXPECT_EQ(eval("next(terrain:getVertsForMultiSelectAroundPosition(q))"), "nil");
  // A radius of 0 around base vertex 4 gives nil, not an empty table.
  EXPECT_EQ(eval("terrain:getVertIDsWithinRadiusOfVertID('4', vec3(0, 1, 0), 0)"), "nil");

  // Base types near the point.
  const int32_t type = face->verts[1]->baseType;
  // Passed as a double because script numbers are doubles.
  vxbind::setGlobal(L, "t", static_cast<double>(type));
  run("found = terrain:getVertIDsOfTypesWithinRadius({t}, q, 0.02, 0)");
  EXPECT_NE(eval("found"), "nil");
  run("for _, id in ipairs(found) do assert(terrain:getVertWithID(id).baseType == t) end");
  // With a last argument of 1 the result holds exactly one ID, while 0 returned a list checked
  // only for type.
  EXPECT_EQ(eval("#terrain:getVertIDsOfTypesWithinRadius({t}, q, 0.02, 1)"), "1");
  EXPECT_EQ(eval("terrain:getVertWithID(terrain:closeVertIDWithinRadiusOfTypes({t}, q, 0.02))"
                 ".baseType == t"),
            "true");
  // An empty type list and a type present nowhere both give nil.
  EXPECT_EQ(eval("terrain:closeVertIDWithinRadiusOfTypes({}, q, 0.02)"), "nil");
  EXPECT_EQ(eval("terrain:getVertIDsOfTypesWithinRadius({-12345}, q, 0.02, 0)"), "nil");
}

TEST_F(TerrainLuaTest, MultiSelectEntriesInTheFinestLevel) {
  const glm::dvec3 centre = glm::normalize(glm::dvec3(-0.2, 0.5, 0.8));
  // Refines only within 1.2e-5 of the centre down to level 21, so that the leaf under it is at the
  // finest level.
  terrain_test::subdivideAroundPoint(*terrain, centre, 21, 1.2e-5);
  TerrainFace* face = terrain->findFaceContainingPoint(centre, nullptr, 99, true);
  ASSERT_EQ(face->level, 21);
  TerrainFaceVert* start = face->verts[0];
  const std::string id = uniqueIDToString(start->uniqueID);
  run("selected = terrain:getVertsForMultiSelectAroundID('" + id + "')");
  // The C++ selection sets the expected count; more than one entry shows that neighbours of the
  // start vertex are included.
  const size_t expected = terrain->getVertsForMultiSelectAroundVert(start).size();
  ASSERT_GT(expected, 1u);
  // The selection is keyed by ID strings rather than being an array, so it is counted with pairs
  // instead of #.
  EXPECT_EQ(eval("(function() local n = 0 for _ in pairs(selected) do n = n + 1 end return n end)()"),
            std::to_string(expected));
  run("e = selected['" + id + "']");
  EXPECT_EQ(eval("e.normalizedVert == terrain:getVertWithID('" + id + "').normalizedVert"), "true");
  // offsetAltitude carries the vertex's altitude field.
  EXPECT_EQ(number("e.offsetAltitude"), start->altitude);
  EXPECT_EQ(eval("e.materialIndex"), std::to_string(start->material));
  EXPECT_EQ(eval("e.baseType"), std::to_string(start->baseType));
  EXPECT_EQ(number("e.normal.z"), start->normal.z);
  // The three per-face arrays each hold one entry per face of the vertex.
  EXPECT_EQ(eval("#e.faceCenters"), std::to_string(start->faces.size()));
  EXPECT_EQ(eval("#e.faceNormals"), std::to_string(start->faces.size()));
  EXPECT_EQ(eval("#e.faceAltitudes"), std::to_string(start->faces.size()));
  // The first face of the vertex's faces map matches entry 1 of each array, so the arrays follow
  // the map's iteration order.
  const TerrainFace* first = start->faces.begin()->second;
  EXPECT_EQ(number("e.faceCenters[1].x"), first->centerNormalized.x);
  EXPECT_EQ(number("e.faceNormals[1].y"), first->normal.y);
  // A face's altitude is the length of its centre minus 1, the unit sphere's radius.
  EXPECT_EQ(number("e.faceAltitudes[1]"), glm::length(first->center) - 1.0);

  vxbind::setGlobal(L, "q", start->normalizedVert);
  EXPECT_EQ(eval("terrain:getClosestVertIDToPos(q)"), id);
  run("byPosition = terrain:getVertsForMultiSelectAroundPosition(q)");
  EXPECT_EQ(eval("byPosition['" + id + "'] ~= nil"), "true");

  vxbind::setGlobal(L, "r", start->pos);
  // Radius 2e-6 around the start vertex; entry 1 of the result is the start vertex itself.
  run("within = terrain:getVertIDsWithinRadiusOfVertID('" + id + "', r, 2e-6)");
  EXPECT_EQ(eval("within[1]"), id);
  EXPECT_EQ(eval("#within"),
            std::to_string(terrain->getVertsWithinRadiusOfVert(start, start->pos, 2e-6).size()));
}

TEST_F(TerrainLuaTest, GeneratorValuesAtADirection) {
  const glm::dvec3 n = glm::normalize(glm::dvec3(0.6, 0.2, -0.4));
  vxbind::setGlobal(L, "n", n);
  const RawTerrainData raw = terrain->getGenerator()->getRawDataAtNormalizedPoint(n);
  // The raw data reaches scripts as a 4-vector: x is the height and w is values[2].
  EXPECT_EQ(number("terrain:getRawTerrainDataAtNormalizedPoint(n).x"), raw.height);
  EXPECT_EQ(number("terrain:getRawTerrainDataAtNormalizedPoint(n).w"), raw.values[2]);
  const auto temperatures = terrain->getGenerator()->getBaseTemperaturesForPoint(n);
  EXPECT_EQ(number("terrain:getBaseTemperaturesForPoint(n).x"), temperatures[0]);
  EXPECT_EQ(number("terrain:getBaseTemperaturesForPoint(n).y"), temperatures[1]);
}

// The bindings of the point, height, climate and face-centre operations hand on their results.
TEST_F(TerrainLuaTest, PointFunctionsGiveTheTerrainsResults) {
  const glm::dvec3 direction = glm::normalize(glm::dvec3(-0.3, 0.4, 0.85));
  // Loads level 8 around the direction, so the level-8 face ID is loaded and the level-12 ID is
  // not.
  terrain_test::subdivideAroundPoint(*terrain, direction, 8, 0.05);
  // The point lies off the unit sphere at length 1.5, so the point functions are called with a
  // non-unit input.
  const glm::dvec3 point = 1.5 * direction;
  vxbind::setGlobal(L, "p", point);
  vxbind::setGlobal(L, "n", direction);
  // Exact equality per component checks that the bindings hand on the terrain's values unchanged.
  auto sameVector = [&](const std::string& expression, const glm::dvec3& expected) {
    EXPECT_EQ(number(expression + ".x"), expected.x) << expression;
    EXPECT_EQ(number(expression + ".y"), expected.y) << expression;
    EXPECT_EQ(number(expression + ".z"), expected.z) << expression;
  };
  sameVector("terrain:getLoadedTerrainPointAtPoint(p)", terrain->getLoadedTerrainPointAtPoint(point));
  sameVector("terrain:getHighestDetailTerrainPointAtPoint(p)",
             terrain->getHighestDetailTerrainPointAtPoint(point));
  sameVector("terrain:getTerrainNormalAtPoint(p)", terrain->getTerrainNormalAtPoint(point));

  const FaceID loaded = faceIDForDirectionAtLevel(direction, 8);
  const FaceID unloaded = faceIDForDirectionAtLevel(direction, 12);
  ASSERT_NE(terrain->getFaceWithID(loaded), nullptr);
  ASSERT_EQ(terrain->getFaceWithID(unloaded), nullptr);
  // Face centres come back for the unloaded level-12 ID as well, matching the C++ call.
  for (FaceID id : {loaded, unloaded}) {
    sameVector("terrain:getNormalizedCenterForFaceID('" + uniqueIDToString(id) + "')",
               terrain->getNormalizedCenterForFaceID(id));
  }

  const std::array<double, 2> rainfall = terrain->getRainfallForNormalizedPoint(direction);
  // The two rainfall values arrive as a 1-based table.
  EXPECT_EQ(number("terrain:getRainfallForNormalizedPoint(n)[1]"), rainfall[0]);
  EXPECT_EQ(number("terrain:getRainfallForNormalizedPoint(n)[2]"), rainfall[1]);

  const std::vector<std::string> tags = terrain->getBiomeTagsForNormalizedPoint(direction);
  ASSERT_FALSE(tags.empty());
  // Biome tags come back as a set: every value is true, and the number of keys equals the C++
  // list's size.
  run("tags = terrain:getBiomeTagsForNormalizedPoint(n) count = 0 "
      "for _, v in pairs(tags) do assert(v == true) count = count + 1 end");
  EXPECT_EQ(eval("count"), std::to_string(tags.size()));
  for (const std::string& tag : tags) EXPECT_EQ(eval("tags['" + tag + "']"), "true") << tag;
}

TEST_F(TerrainLuaTest, SubdivisionFunctionSeesEveryNewFaceOfItsLevel) {
  // The function for level 5 runs once for each level-5 face the tick creates: 20 × 4^5 = 20480.
  run("seen = {} terrain:setSubdivisionFunction(5, function(face) seen[#seen + 1] = face.level end)");
  terrain->tick();
  EXPECT_EQ(eval("#seen"), "20480");
  EXPECT_EQ(eval("seen[1]"), "5");
  // nil removes it.
  run("terrain:setSubdivisionFunction(5, nil)");
  // Passing nil empties the level's slot on the C++ side.
  EXPECT_EQ(terrain->subdivisionFunctions[5], nullptr);
}

TEST_F(TerrainLuaTest, RegisteringAgainReopensTheClasses) {
  run("classBefore = Terrain faceClassBefore = TerrainFace");
  // Registering a second time keeps the existing class tables, and objects already bound keep
  // their methods.
  Terrain::registerLuaClasses(L);
  EXPECT_EQ(eval("Terrain == classBefore and TerrainFace == faceClassBefore"), "true");
  EXPECT_EQ(eval("terrain:getFaceWithID('3').level"), "0");
  EXPECT_EQ(eval("terrain:getFaceWithID('3'):getVert(0).uniqueID"),
            uniqueIDToString(terrain->baseFaces[3]->verts[0]->uniqueID));
}

}  // namespace
