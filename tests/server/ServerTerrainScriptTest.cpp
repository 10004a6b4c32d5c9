// The server terrain's face to the scripts: the class "ServerTerrain" reached through the module
// "server/serverTerrain", and the spawn search over heights laid out by a test library.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "ServerTerrainTestSupport.h"
#include "foundation/LogCapture.h"
#include "terrain/IcoFaceLookup.h"
#include "terrain/TerrainGenerator.h"

namespace server_test {
namespace {

const glm::dvec3 kScriptPlace = glm::normalize(glm::dvec3(0.3, 0.8, -0.5));

// The direction after `steps` steps of the spawn search's walk.
glm::dvec3 walked(const glm::dvec3& start, int steps) {
  const glm::dmat3 rotation(
      glm::rotate(glm::dmat4(1.0), 4.291534423828125e-05, glm::dvec3(0.0, 1.0, 0.0)));
  glm::dvec3 p = glm::normalize(start);
  for (int i = 0; i < steps; ++i) p = glm::normalize(rotation * p);
  return p;
}

TEST(ServerTerrainSpawn, TheFirstLongStretchOfHighLandAfterTheSeaIsChosen) {
  TerrainHarness harness(22, {planet_test::baseLibraryPath(), planet_test::testModPath("spawnHeights")});
  LogCapture log;
  struct SpawnCase {
    const char* what;
    glm::dvec3 start;
    int steps;  // of the result from the start
  };
  const SpawnCase cases[] = {
      // Land from step 1, broken at step 11 by land too low to spawn on.
      {"start under water", glm::dvec3(2.0, 0.0, 0.0), 12},
      // Land (and lower land, which is no sea) until the sea at step 31.
      {"start on land", glm::dvec3(std::sqrt(1.0 - 0.09), 0.3, 0.0), 32},
  };
  for (const SpawnCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(harness.terrain().findSpawnLocation(c.start), walked(c.start, c.steps));
    // Logged at the seventeenth point of the run.
    EXPECT_TRUE(log.contains("found spawn location after " + std::to_string(c.steps + 15) + " iterations"));
  }
}

TEST(ServerTerrainSpawn, ACircleWithoutCoastGivesTheDirectionAsItCame) {
  TerrainHarness harness(22, {planet_test::baseLibraryPath(), planet_test::testModPath("spawnHeights")});
  // All land (y 0.6); the direction is not even normalised.
  const glm::dvec3 start(1.6, 1.2, 0.0);
  EXPECT_EQ(harness.terrain().findSpawnLocation(start), start);
}

class ServerTerrainScripts : public testing::Test {
 protected:
  void SetUp() override {
    harness.tick();
    harness.terrain().addTemporaryAnchorForFaceID(faceIDForDirectionAtLevel(kScriptPlace, 19), 21);
    harness.tick();
    vert = harness.terrain().getClosestVertToPos(kScriptPlace);
    ASSERT_NE(vert, nullptr);
    run(harness.environment(), "terrain = vxrequire('server/serverTerrain').bridge\n"
                               "vertID = '" + uniqueIDToString(vert->uniqueID) + "'");
  }
  std::string lua(const std::string& expression) { return eval(harness.environment(), expression); }

  TerrainHarness harness;
  TerrainFaceVert* vert = nullptr;
};

TEST_F(ServerTerrainScripts, ScriptsChangeVerticesByIDAndAnnotateVerticesAndFaces) {
  run(harness.environment(),
      "terrain:fillVertex(vertID, 7)\n"
      "terrain:fillVertex(vertID, 4294967295)\n"
      "terrain:digVertex(vertID)\n"
      "terrain:changeVertexSurfaceFill(vertID, 9)\n"
      "terrain:addModificationForVertex(vertID, 12)\n"
      "local v = terrain:getVertWithID(vertID)\n"
      "terrain:saveSharedLuaStateForVertex(v, {height = 2})\n"
      "terrain:savePrivateLuaStateForVertex(v, 'mine')\n"
      "local face = terrain:getFaceWithID(terrain:getFaceIDForNormalizedPointAtLevel(v.normalizedVert, 21))\n"
      "terrain:saveSharedLuaStateForFace(face, 'shared')\n"
      "terrain:savePrivateLuaStateForFace(face, 'private')\n"
      "faceValues = terrain:getSharedLuaStateForFace(face) .. ',' .. terrain:getPrivateLuaStateForFace(face)");
  EXPECT_EQ(vert->offset, 1);
  EXPECT_EQ(vert->fillObjectType, 9);
  EXPECT_EQ(lua("terrain:hasModificationForVertex(vertID, 12)"), "true");
  EXPECT_EQ(lua("terrain:hasModificationForVertex(vertID, 13)"), "false");
  EXPECT_EQ(lua("terrain:getSharedLuaStateForVertex(terrain:getVertWithID(vertID)).height"), "2");
  EXPECT_EQ(lua("terrain:getPrivateLuaStateForVertex(terrain:getVertWithID(vertID))"), "mine");
  EXPECT_EQ(lua("faceValues"), "shared,private");
  const ServerModifiedVert& record = *harness.terrain().getModifiedVertIfLoaded(vert->uniqueID);
  // 4294967295 was dug away, then 9 replaced 7 on top.
  ASSERT_EQ(record.layers.size(), 1u);
  EXPECT_EQ(record.layers[0].fillType, 9u);
}

// A player's fill ("fillVertex" of "server/gameplay") is a layer of the fill type that the game's
// terrain types give the base type "dirt": the vertex is dirt from then on, and the biome function
// finds the base type of its fill type.
TEST_F(ServerTerrainScripts, APlayersFillMakesTheVertexDirt) {
  harness.terrain().getGenerator()->loadFillObjectTypes();  // as the server world does after init
  foundation_test::LogCapture log;
  EXPECT_EQ(lua("vxrequire('server/gameplay').fillVertex('abc', vertID)"), "true");
  harness.tick();
  EXPECT_EQ(vert->offset, 1);
  EXPECT_EQ(std::to_string(vert->baseType), lua("vxrequire('common/terrainTypes').baseTypes.dirt.index"));
  EXPECT_FALSE(log.contains("requesting surface type for fillGameObjectTypeIndex")) << log.contents();
}

TEST_F(ServerTerrainScripts, BadArgumentsAreScriptErrors) {
  struct ErrorCase {
    const char* call;
    const char* message;
  };
  const ErrorCase cases[] = {
      {"terrain:getSharedLuaStateForVertex(nil)", "attempting to perform get on nil userdata value"},
      {"terrain:saveSharedLuaStateForFace(nil, 1)", "attempting to perform get on nil userdata value"},
      {"terrain:getPrivateLuaStateForFace(terrain:getVertWithID(vertID))", "expected"},
      {"terrain:fillVertex(vertID, 'deep')", "number expected"},
      {"terrain.digVertex(nil, vertID)", "calling function on nil object"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.call);
    const std::string result =
        lua("select(2, pcall(function() " + std::string(c.call) + " end))");
    EXPECT_NE(result.find(c.message), std::string::npos) << result;
  }
  EXPECT_EQ(harness.terrain().getModifiedVertIfLoaded(vert->uniqueID), nullptr);
}

}  // namespace
}  // namespace server_test
