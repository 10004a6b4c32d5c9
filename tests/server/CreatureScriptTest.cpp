// The game's creature ("server/creature") on the path search of a real terrain: it picks a point,
// asks the path creator's search threads for a way there and walks the answer, node by node, at
// walking speed (after a rest where a loaded world had it), upright and facing the way it steps,
// saving its object at every node and having the clients snap it to each new place (they move an
// object only on a snap). The object manager is played by a recorder.
// Where a new player and the creature first stand ("server/gameplay", "server/serverTerrain").
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <glm/geometric.hpp>

#include "PathTestSupport.h"

namespace server_test {
namespace {

using pathunits::u;

glm::dvec3 readVec3(VXLuaEnvironment& environment, const std::string& expression) {
  glm::dvec3 v;
  for (int k = 0; k < 3; ++k) {
    v[k] = std::stod(eval(environment, "string.format('%.17g', (" + expression + ")." + "xyz"[k] + ")"));
  }
  return v;
}

TEST(CreatureScript, WalksAlongTheFoundPathAtWalkingSpeedAndSavesAtEachNode) {
  PathWorld world;
  const glm::dvec3 centre = landDirection(world.terrain());
  world.loadAround(centre);
  PathCreator& creator = world.makeCreator();
  creator.applyGraphChanges();
  creator.applyGraphChanges();
  const glm::dvec3 start = world.ground(centre);
  VXLuaEnvironment& environment = world.environment();
  run(environment,
      "local serverGOM = vxrequire('server/serverGOM')\n"
      "moves, rotations, saves, snaps = {}, {}, 0, {}\n"
      "serverGOM.bridge = {\n"
      "  setPos = function(_, id, pos) moves[#moves + 1] = pos end,\n"
      "  updateMatrix = function(_, id, pos, rotation) moves[#moves + 1] = pos rotations[#moves] = rotation end,\n"
      "  sendSnapObjectMatrix = function(_, id, later) snaps[#snaps + 1] = { id = id, later = later, after = #moves } end,\n"
      "  saveObject = function(_, id) saves = saves + 1 end,\n"
      "}\n"
      "serverGOM.loadedObjects = { ['35'] = { objectTypeIndex = 7, pos = " + luaVec3(start) + " } }\n"
      "creature = vxrequire('server/creature')\n"
      "creature.id, creature.range = '35', 12\n"
      "local turns, n = { 0.3, 0.6, 0.9, 0.15 }, 0\n"
      "creature.random = function() n = n % #turns + 1 return turns[n] end\n");

  // Loaded with its world, it first stands where it was saved for a few seconds: no move, no search.
  for (int i = 0; i < 230; ++i) run(environment, "creature:update(1 / 60)");
  EXPECT_EQ(eval(environment, "#moves"), "0");
  EXPECT_EQ(eval(environment, "tostring(creature.waiting)"), "false");

  // Server ticks: the creature's step, then the path creator's deliveries.
  int ticks = 0;
  for (; ticks < 6000 && std::stoi(eval(environment, "saves")) < 2; ++ticks) {
    run(environment, "creature:update(1 / 60)");
    creator.update();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_GE(std::stoi(eval(environment, "saves")), 1) << "no node reached in " << ticks << " ticks";
  const int moves = std::stoi(eval(environment, "#moves"));
  ASSERT_GT(moves, 30);
  glm::dvec3 previous = start;
  double longestStep = 0.0, lowest = 1e9, highest = -1e9;
  for (int i = 1; i <= moves; ++i) {
    const glm::dvec3 pos = readVec3(environment, "moves[" + std::to_string(i) + "]");
    longestStep = std::max(longestStep, glm::length(pos - previous));
    const double aboveGround = (glm::length(pos) - glm::length(world.ground(glm::normalize(pos)))) / u;
    lowest = std::min(lowest, aboveGround);
    highest = std::max(highest, aboveGround);
    previous = pos;
  }
  // 1.4 m/s in steps of 1/60 s; a node can be reached a little sooner, never farther.
  EXPECT_LE(longestStep, 1.4 / 60.0 * u * 1.0001);
  // On the ground all the way (path nodes lie on it; between them the walk takes the chord).
  EXPECT_GT(lowest, -1.0);
  EXPECT_LT(highest, 1.0);
  EXPECT_GT(glm::length(previous - start) / u, 1.0) << "it went somewhere";
  // Each move is snapped on the clients in the same tick, right after it.
  EXPECT_EQ(eval(environment, "#snaps"), std::to_string(moves));
  run(environment,
      "wrongSnaps = 0 for i, s in ipairs(snaps) do "
      "if s.id ~= '35' or s.later ~= false or s.after ~= i then wrongSnaps = wrongSnaps + 1 end end");
  EXPECT_EQ(eval(environment, "wrongSnaps"), "0");
  // Upright at each place (the model's y axis up), facing along the ground the way it stepped
  // there (its z axis).
  run(environment,
      "local vec3 = vxrequire('common/vxm').vec3\n"
      "wrongFacing = 0\n"
      "for i = 2, #moves do\n"
      "  local r, up, step = rotations[i], moves[i]:normalize(), moves[i] - moves[i - 1]\n"
      "  local forward = (step - up * step:dot(up)):normalize()\n"
      "  if not r or (vec3(r.m[3], r.m[4], r.m[5]) - up):length() > 1e-9\n"
      "     or (vec3(r.m[6], r.m[7], r.m[8]) - forward):length() > 1e-9 then wrongFacing = wrongFacing + 1 end\n"
      "end\n");
  EXPECT_EQ(eval(environment, "wrongFacing"), "0");
  // Where it stands is where it last moved.
  EXPECT_LT(glm::length(readVec3(environment, "creature.pos") - previous), 1e-12);
}

// A player new to the world starts with its eyes a person's height above the ground at the spawn
// point, or above the sea's surface where the spawn point lies at sea; the creature is made on
// the ground a few metres north of it, where that player looks.
TEST(GameSpawn, ANewPlayerStandsOnTheGroundOrTheSeaAndTheCreatureBesideIt) {
  PathWorld world;
  VXLuaEnvironment& environment = world.environment();
  run(environment,
      "created, stored = nil, {}\n"
      "vxrequire('server/serverGOM').bridge = {\n"
      "  createGameObject = function(_, object) created = object return '35' end,\n"
      "  saveObject = function() end,\n"
      "}\n"
      "vxrequire('server/serverWorld').bridge = { getDatabase = function(_, name)\n"
      "  stored[name] = stored[name] or {}\n"
      "  local values = stored[name]\n"
      "  return { dataForKey = function(_, key) return values[key] end,\n"
      "           setDataForKey = function(_, value, key) values[key] = value end }\n"
      "end }\n");
  for (const bool atSea : {false, true}) {
    SCOPED_TRACE(atSea ? "at sea" : "on land");
    const glm::dvec3 spawn = atSea ? deepSeaDirection(world.terrain()) : landDirection(world.terrain());
    run(environment, "vxrequire('server/server').getSpawnPos = function() return " + luaVec3(spawn) + " end");
    world.loadAround(spawn);
    const double groundRadius = glm::length(world.ground(spawn));
    ASSERT_EQ(groundRadius < 1.0, atSea);

    run(environment, "data = vxrequire('server/gameplay').initialDataForClient('abc')");
    const glm::dvec3 eyes = readVec3(environment, "data.pos");
    EXPECT_EQ(eval(environment, "data.playerHeightMeters"), "1.7");
    EXPECT_LT(glm::length(glm::normalize(eyes) - spawn), 1e-12);
    EXPECT_NEAR((glm::length(eyes) - std::max(groundRadius, 1.0)) / u, 1.7, 0.05);

    run(environment,
        "local creature = vxrequire('server/creature')\n"
        "creature.id, created, stored = nil, nil, {}\n"
        "creature:ensureSpawned(vxrequire('server/server'):getSpawnPos())\n");
    const glm::dvec3 made = readVec3(environment, "created.pos");
    EXPECT_NEAR(glm::distance(glm::normalize(made), spawn) / u, 6.0, 0.01);
    EXPECT_GT(glm::dot(made, glm::dvec3(0, 1, 0)), glm::dot(spawn, glm::dvec3(0, 1, 0)) * glm::length(made)) << "north";
    EXPECT_NEAR((glm::length(made) - std::max(glm::length(world.ground(made)), 1.0)) / u, 0.0, 0.05);
    // A moving, animated object: drawn from its own mesh, standing upright.
    EXPECT_EQ(eval(environment, "tostring(created.renderType)"), "2");
    const glm::dvec3 up = readVec3(environment, "vxrequire('common/vxm').vec3(created.rotation.m[3], created.rotation.m[4], created.rotation.m[5])");
    EXPECT_LT(glm::length(up - glm::normalize(made)), 1e-9);
    world.releaseRegion();
  }
}

}  // namespace
}  // namespace server_test
