// The client terrain's script side: the class "ClientTerrain" as the module
// "logicThread/clientTerrain" receives it, its callback properties and functions with their
// argument errors, a module without "setBridge", and the decal groups read from a module.
#include <string>

#include "ClientTerrainTestSupport.h"
#include "scripting/ScriptingTestSupport.h"
#include "scripting/VXLuaModule.h"

namespace client_terrain_test {
namespace {

// Runs Lua statements against the terrain that the module "logicThread/clientTerrain" keeps as its
// bridge.
class ClientTerrainLuaTest : public ClientTerrainTest {
 protected:
  VXLuaEnvironment& lua() { return *world().world.environment; }
  // The error text of the Lua statements, or "" when they ran.
  std::string errorOf(const std::string& statements) {
    // The statements run inside pcall with a local terrain bound to the module's bridge. On error,
    // select(2, ...) yields the message. On success pcall returns only true, so select gives nil
    // and "or ''" turns it into "".
    return scripting_test::eval(lua(), "select(2, pcall(function() local terrain = "
                                       "vxrequire('logicThread/clientTerrain').bridge " +
                                           statements + " end)) or ''");
  }
};

TEST_F(ClientTerrainLuaTest, TheModuleReceivesTheTerrainWithItsMembersAndTheBaseClasses) {
  ClientTerrainRig& rig = makeRig();
  ClientTerrain& terrain = *rig.terrain;
  rig.update();

  // The game module's setBridge keeps the terrain and sets both callbacks.
  EXPECT_EQ(scripting_test::eval(lua(), "tostring(vxrequire('logicThread/clientTerrain').bridge ~= nil)"), "true");
  // Both callbacks are set by the game module's setBridge during the rig's update.
  EXPECT_NE(terrain.modifiedFaceFunction, nullptr);
  EXPECT_NE(terrain.modifiedVertFunction, nullptr);

  // Callback properties: a function reads back as itself, nil clears.
  EXPECT_EQ(errorOf(R"(
    local f = function() end
    terrain.modifiedFaceRecievedFromServerFunction = f
    assert(terrain.modifiedFaceRecievedFromServerFunction == f)
    terrain.modifiedFaceRecievedFromServerFunction = nil
    assert(terrain.modifiedFaceRecievedFromServerFunction == nil)
    terrain.modifiedVertRecievedFromServerFunction = false
    assert(terrain.modifiedVertRecievedFromServerFunction == nil)
  )"),
            "");
  // Setting nil or false from Lua cleared both C++ callback pointers.
  EXPECT_EQ(terrain.modifiedFaceFunction, nullptr);
  EXPECT_EQ(terrain.modifiedVertFunction, nullptr);

  // Functions.
  EXPECT_EQ(errorOf("terrain:setDecalQuantityMultiplier(2.5)"), "");
  EXPECT_EQ(terrain.decalQuantityMultiplier, 2.5);
  // Setting the multiplier also requests a decal refresh.
  EXPECT_TRUE(terrain.decalRefreshRequested);
  EXPECT_EQ(errorOf("terrain:setPlayerInfo(vxrequire('common/vxm').vec3(0.6, 0.8, 0.0) * 1.00001, 0.00001)"), "");
  // The direction is stored normalised: 0.6 * 1.00001 divided by the length 1.00001 gives 0.6,
  // within EXPECT_DOUBLE_EQ's tolerance.
  EXPECT_DOUBLE_EQ(terrain.playerDirection.x, 0.6);
  EXPECT_EQ(errorOf("assert(terrain:getObjectInfluencedMaxPlayerCameraHeightAboveTerrain(vxrequire('common/vxm').vec3(0, 1, 0)) == 0)"), "");
  // A finest-level face is published as a Lua global so the statements below can pass it to
  // terrain functions.
  TerrainFace* face = rig.slotFaces(terrain.levels - 1).front();
  vxbind::Stack<TerrainFace*>::push(lua().state(), face);
  lua_setglobal(lua().state(), "clientTerrainTestFace");
  // A function of the base class through the derived one.
  EXPECT_EQ(errorOf("assert(terrain:getFaceWithID(clientTerrainTestFace.uniqueID).uniqueID == clientTerrainTestFace.uniqueID)"), "");
  EXPECT_EQ(errorOf("assert(terrain:getSharedLuaStateForFace(clientTerrainTestFace) == nil)"), "");
  EXPECT_EQ(errorOf("terrain:setDecalsHiddenForVert(clientTerrainTestFace:getVert(0), true)"), "");
  // The vert's unique ID is queued in pendingHideVertIDs.
  EXPECT_TRUE(terrain.pendingHideVertIDs.count(face->verts[0]->uniqueID));
  // Clears the global before the rig is torn down.
  scripting_test::run(lua(), "clientTerrainTestFace = nil");
}

TEST_F(ClientTerrainLuaTest, BadArgumentsRaiseLuaErrors) {
  ClientTerrainRig& rig = makeRig();
  rig.update();
  struct Case {
    const char* statements;
    const char* error;
  };
  // Each expected text need only occur somewhere within the error message, because the check uses
  // find.
  const Case cases[] = {
      {"local f = terrain.setDecalQuantityMultiplier; f(nil, 1)", "calling function on nil object"},
      {"terrain:setDecalQuantityMultiplier(0/0)", "finite number of at least 0 expected"},
      {"terrain:setDecalQuantityMultiplier(math.huge)", "finite number of at least 0 expected"},
      {"terrain:setDecalQuantityMultiplier(-1)", "finite number of at least 0 expected"},
      {"terrain:setDecalQuantityMultiplier('many')", "number expected, got string"},
      {"terrain:setPlayerInfo(1, 0)", "vec3 expected, got number"},
      {"terrain:getObjectInfluencedMaxPlayerCameraHeightAboveTerrain({1, 2, 3})", "vec3 expected, got table"},
      {"terrain:getSharedLuaStateForFace(nil)", "attempting to perform get on nil userdata value"},
      {"terrain:setDecalsHiddenForVert(terrain, true)", "TerrainFaceVert expected, got ClientTerrain"},
  };
  for (const Case& c : cases) {
    const std::string error = errorOf(c.statements);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.statements << " -> " << error;
  }
  // The multiplier is still 1.0, so none of the rejected calls changed it.
  EXPECT_EQ(rig.terrain->decalQuantityMultiplier, 1.0);
}

TEST_F(ClientTerrainLuaTest, AModuleWithoutSetBridgeIsLoggedAndDecalGroupsAreReadFromTheirModule) {
  ClientTerrainRig& rig = makeRig();
  ClientTerrain& terrain = *rig.terrain;
  // Test modules are written to a fresh folder that is added to the Lua search path.
  const std::string folder = scripting_test::makeModuleFolder();
  scripting_test::addSearchFolder(lua(), folder);
  scripting_test::writeModule(folder, "clientTerrainNoBridge", "return {}");
  scripting_test::writeModule(folder, "clientTerrainRecorder", R"(
    local m = {calls = 0}
    function m:setBridge(terrain) self.calls = self.calls + 1; self.bridge = terrain end
    return m
  )");
  scripting_test::writeModule(folder, "clientTerrainDecalGroups", R"(
    local vxm = vxrequire("common/vxm")
    local function kind(min, max) return {textureLocation = vxm.vec4(0, 0.5, 0.25, 1), matA = 3, matB = 4,
      size = vxm.vec2(0.5, 0.25), sizeVariationMin = 0.75, sizeVariationMax = 1.25, min = min, max = max} end
    return {groupTypesArray = {
      {index = 1, instances = {}},
      {index = 4, instances = {kind(1, 2), kind(3, 4)}},
      {index = 4, instances = {kind(5, 6), nil, kind(7, 8)}},
      nil,
      {index = 9, instances = {kind(9, 9)}},
    }}
  )");
  scripting_test::writeModule(folder, "clientTerrainBadDecalGroups", R"(
    return {groupTypesArray = {{index = 2, instances = {{textureLocation = 5}}}}}
  )");

  // Log lines are counted before and after, so earlier messages with the same text do not matter.
  const std::string missing = "Engine couldn't find expected function:setBridge in module:clientTerrainNoBridge";
  const int logged = render_test::mainLogCount(missing);
  terrain.handToModule("clientTerrainNoBridge");
  EXPECT_EQ(render_test::mainLogCount(missing), logged + 1);
  terrain.handToModule("clientTerrainRecorder");
  // handToModule called setBridge exactly once with the terrain.
  EXPECT_EQ(scripting_test::eval(lua(), "vxrequire('clientTerrainRecorder').calls"), "1");
  EXPECT_EQ(scripting_test::eval(
                lua(), "vxrequire('clientTerrainRecorder').bridge:getObjectInfluencedMaxPlayerCameraHeightAboveTerrain(vxrequire('common/vxm').vec3(0, 1, 0))"),
            "0");

  terrain.decalGroups.clear();
  terrain.loadDecalGroups(lua().getModule("clientTerrainDecalGroups"));
  // The counts show how entries are merged: both index-4 entries go into one group as kind(1,2),
  // kind(3,4), kind(5,6). Neither kind(7,8) after its nil nor the index-9 group after the array's
  // nil is read.
  ASSERT_EQ(terrain.decalGroups.size(), 2u);
  EXPECT_TRUE(terrain.decalGroups.at(1).empty());
  const std::vector<DecalInstanceType>& four = terrain.decalGroups.at(4);
  ASSERT_EQ(four.size(), 3u);
  EXPECT_EQ(four[2].min, 5);
  EXPECT_EQ(four[1].max, 4);
  EXPECT_EQ(four[0].textureLocation, glm::dvec4(0, 0.5, 0.25, 1));
  EXPECT_EQ(four[0].size, glm::dvec2(0.5, 0.25));
  EXPECT_EQ(four[0].matA, 3);
  EXPECT_EQ(four[0].matB, 4);
  EXPECT_EQ(four[0].sizeVariationMin, 0.75f);
  EXPECT_EQ(four[0].sizeVariationMax, 1.25f);

  // A number given where a vec4 is expected must throw LuaException, not be read as a vec4.
  try {
    terrain.loadDecalGroups(lua().getModule("clientTerrainBadDecalGroups"));
    ADD_FAILURE() << "a number read as a vec4";
  } catch (const LuaException& e) {
    EXPECT_NE(std::string(e.what()).find("vec4 expected, got number"), std::string::npos) << e.what();
  }

  // The game's own groups: every base type's group has kinds the engine can read.
  terrain.decalGroups.clear();
  terrain.loadDecalGroups(lua().getModule("common/terrainDecal"));
  EXPECT_GT(terrain.decalGroups.size(), 3u);
  int32_t withGroup = 0;
  // Counts base types that map to a nonzero group index.
  for (int32_t group : terrain.decalGroupIndexByBaseType) withGroup += group != 0;
  EXPECT_GT(withGroup, 2);
}

}  // namespace
}  // namespace client_terrain_test
