// The game's creature ("server/creature") on the path search of a real terrain: it picks a point,
// asks the path creator's search threads for a way there and walks the answer, node by node, at
// walking speed (after a rest where a loaded world had it), upright and facing the way it steps,
// saving its object at every node and having the clients snap it to each new place (they move an
// object only on a snap). The object manager is played by a recorder.
// Where a new player and the creature first stand ("server/gameplay", "server/serverTerrain").
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <glm/geometric.hpp>

#include "PathTestSupport.h"
#include "ServerGOMTestSupport.h"
#include "scripting/VXLuaRef.h"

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
      "  setAnchorForObjectWithID = function(_, id, neighbours, level, subdivLevel)\n"
      "    anchors[#anchors + 1] = string.format('%s %s %d %d', id, tostring(neighbours), level, subdivLevel) end,\n"
      "}\n"
      "anchors = {}\n"
      "serverGOM.loadedObjects = { ['35'] = { objectTypeIndex = 7, pos = " + luaVec3(start) + " } }\n"
      "creature = vxrequire('server/creature')\n"
      "creature.id, creature.range = '35', 12\n"
      "local turns, n = { 0.3, 0.6, 0.9, 0.15 }, 0\n"
      "creature.random = function() n = n % #turns + 1 return turns[n] end\n");

  // Loaded with its world, it first stands where it was saved for a few seconds: no move, no search.
  for (int i = 0; i < 230; ++i) run(environment, "creature:update(1 / 60)");
  EXPECT_EQ(eval(environment, "#moves"), "0");
  EXPECT_EQ(eval(environment, "tostring(creature.waiting)"), "false");
  // A walker saved before it had an anchor gets one when it is loaded: the face three levels above
  // the finest with its neighbours, down to the finest level (what a player has around them).
  const int finest = world.terrain().levels - 1;
  EXPECT_EQ(eval(environment, "table.concat(anchors, ', ')"),
            "35 true " + std::to_string(finest - 3) + " " + std::to_string(finest));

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

// A walker whose searches take it nowhere (no way at all, or a way that ends where it stands)
// rests twice as long after each, up to about a minute, rather than asking again every few seconds;
// one way that takes it somewhere makes the next rest short again. Where the finest ground under it
// is missing it asks for no way at all (one could not start) and sets its anchor again, as seldom.
TEST(CreatureScript, SearchesThatTakeItNowhereComeEverLessOften) {
  enum class Answer { kNoWay, kWayToWhereItStands, kGroundMissing };
  for (const Answer answer : {Answer::kNoWay, Answer::kWayToWhereItStands, Answer::kGroundMissing}) {
    SCOPED_TRACE(static_cast<int>(answer));
    PathWorld world;
    const glm::dvec3 centre = landDirection(world.terrain());
    world.loadAround(centre);
    const glm::dvec3 start = world.ground(centre);
    if (answer == Answer::kGroundMissing) world.releaseRegion();
    VXLuaEnvironment& environment = world.environment();
    run(environment,
        "local serverGOM = vxrequire('server/serverGOM')\n"
        "clock, anchors, requests = 0, {}, {}\n"
        "serverGOM.bridge = {\n"
        "  setAnchorForObjectWithID = function() anchors[#anchors + 1] = clock end,\n"
        "  updateMatrix = function() end, setPos = function() end, sendSnapObjectMatrix = function() end,\n"
        "  saveObject = function() end,\n"
        "}\n"
        "serverGOM.loadedObjects = { ['35'] = { objectTypeIndex = 7, pos = " + luaVec3(start) + " } }\n"
        "creature = vxrequire('server/creature')\n"
        "creature.id = '35'\n"
        "local function node(pos) return { pos = pos } end\n"
        "failing = function(from, to)\n"
        "  if " + std::string(answer == Answer::kNoWay ? "true" : "false") + " then return { valid = false, nodeCount = 0 } end\n"
        "  return { valid = true, nodeCount = 1, getNode = function() return node(from) end }\n"
        "end\n"
        // Once asked for: a way to a point two metres off.
        "succeeding = function(from, to)\n"
        "  answer = failing\n"
        "  local away = from + (to - from) * (2 / ((to - from):length() * 8388608))\n"
        "  return { valid = true, nodeCount = 1, getNode = function() return node(away) end }\n"
        "end\n"
        "answer = failing\n"
        "vxrequire('server/pathCreator').bridge = { getPath = function(_, id, goalID, from, to, proximity, distance, callback)\n"
        "  requests[#requests + 1] = clock\n"
        "  callback(answer(from, to))\n"
        "end }\n");
    const auto advance = [&](double seconds) {
      for (int i = 0; i < static_cast<int>(seconds * 10.0 + 0.5); ++i) run(environment, "clock = clock + 0.1 creature:update(0.1)");
    };
    const auto gaps = [&](const std::string& list) {
      std::vector<double> result;
      const int count = std::stoi(eval(environment, "#" + list));
      for (int i = 2; i <= count; ++i) {
        result.push_back(std::stod(eval(environment, list + "[" + std::to_string(i) + "] - " + list + "[" +
                                                         std::to_string(i - 1) + "]")));
      }
      return result;
    };

    advance(400.0);
    std::vector<double> spacing = gaps(answer == Answer::kGroundMissing ? "anchors" : "requests");
    if (answer == Answer::kGroundMissing) {
      EXPECT_EQ(eval(environment, "#requests"), "0") << "a way asked for where none can start";
      // The first anchor is the one it sets when it is loaded, before its rest.
      if (!spacing.empty()) spacing.erase(spacing.begin());
    }
    // Doubling from a few seconds to about a minute, then every minute or so: never in a loop,
    // never given up.
    ASSERT_GE(spacing.size(), 6u);
    EXPECT_LE(spacing.size(), 12u);
    EXPECT_LT(spacing.front(), 5.0);
    for (size_t i = 1; i < spacing.size(); ++i) EXPECT_GE(spacing[i], spacing[i - 1] - 0.15) << i;
    EXPECT_GT(spacing.back(), 55.0);
    EXPECT_LT(spacing.back(), 70.0);
    if (answer == Answer::kGroundMissing) continue;

    // A way that takes it two metres: it walks there, rests a few seconds and asks again, and
    // after the next fruitless search it rests only a few seconds again.
    run(environment, "answer = succeeding");
    const size_t before = spacing.size() + 1;
    advance(90.0);
    const std::vector<double> after = gaps("requests");
    ASSERT_GE(after.size(), before + 2);
    EXPECT_LT(after[before], 8.0) << "walked two metres, rested and asked again";
    EXPECT_LT(after[before + 1], 5.0) << "the streak began anew";
  }
}

// It keeps about its home: a point picked within its home range stands; from a place where the
// point picked lies beyond that range, it heads back towards home (give or take 45 degrees).
TEST(CreatureScript, APointBeyondItsHomeRangeTurnsItTowardsHome) {
  PathWorld world;
  VXLuaEnvironment& environment = world.environment();
  run(environment,
      "local vec3 = vxrequire('common/vxm').vec3\n"
      "creature = vxrequire('server/creature')\n"
      "home = vec3(0.6, 0.64, 0.48)\n"
      "creature.home = home\n"
      "function metres(a, b) return creature.metresApart(a, b) end\n");
  struct HomeCase {
    double eastOfHome;  // metres
    const char* draws;  // the random numbers: angle, distance, then the turn back
    bool headsHome;
  };
  const HomeCase cases[] = {
      {5.0, "0.0, 0.5", false},        // 30 m east: 35 m from home
      {35.0, "0.5, 0.5", false},       // 30 m west: 5 m from home
      {35.0, "0.0, 0.5, 0.5", true},   // 30 m east would be 65 m from home: straight back
      {35.0, "0.0, 1.0, 0.0", true},   // 40 m, turned 45 degrees off
      {35.0, "0.0, 1.0, 1.0", true},
      {60.0, "0.25, 0.0, 0.5", true},  // already beyond: 10 m back
  };
  for (const HomeCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.eastOfHome) + " " + c.draws);
    run(environment, "local draws, n = { " + std::string(c.draws) + " }, 0\n"
                     "creature.random = function() n = n + 1 return draws[n] end\n"
                     "creature.pos = creature.pickGoal(home, 0, " + std::to_string(c.eastOfHome) + ")\n"
                     "goal = creature:chooseGoal()\n"
                     "drawn = n\n");
    const double before = std::stod(eval(environment, "metres(creature.pos, home)"));
    const double after = std::stod(eval(environment, "metres(goal, home)"));
    EXPECT_EQ(eval(environment, "drawn"), c.headsHome ? "3" : "2");
    if (c.headsHome) EXPECT_LT(after, before);
    // From within its range it stays within it.
    if (before <= 40.0) EXPECT_LE(after, 40.0);
  }
}

// A player new to the world starts with its eyes a person's height above the ground at the spawn
// point, or above the sea's surface where the spawn point lies at sea; the creature is made on
// the ground a few metres north of it, where that player looks.
TEST(GameSpawn, ANewPlayerStandsOnTheGroundOrTheSeaAndTheCreatureBesideIt) {
  PathWorld world;
  VXLuaEnvironment& environment = world.environment();
  run(environment,
      "created, stored, anchored = nil, {}, nil\n"
      "vxrequire('server/serverGOM').bridge = {\n"
      "  createGameObject = function(_, object) created = object return '35' end,\n"
      "  saveObject = function() end,\n"
      "  setAnchorForObjectWithID = function(_, id, neighbours, level, subdivLevel)\n"
      "    anchored = string.format('%s %s %d %d', id, tostring(neighbours), level, subdivLevel) end,\n"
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
        "creature.id, created, stored, anchored = nil, nil, {}, nil\n"
        "creature:ensureSpawned(vxrequire('server/server'):getSpawnPos())\n");
    const glm::dvec3 made = readVec3(environment, "created.pos");
    EXPECT_NEAR(glm::distance(glm::normalize(made), spawn) / u, 6.0, 0.01);
    EXPECT_GT(glm::dot(made, glm::dvec3(0, 1, 0)), glm::dot(spawn, glm::dvec3(0, 1, 0)) * glm::length(made)) << "north";
    EXPECT_NEAR((glm::length(made) - std::max(glm::length(world.ground(made)), 1.0)) / u, 0.0, 0.05);
    // A moving, animated object: drawn from its own mesh, standing upright.
    EXPECT_EQ(eval(environment, "tostring(created.renderType)"), "2");
    const glm::dvec3 up = readVec3(environment, "vxrequire('common/vxm').vec3(created.rotation.m[3], created.rotation.m[4], created.rotation.m[5])");
    EXPECT_LT(glm::length(up - glm::normalize(made)), 1e-9);
    // It keeps the ground around it loaded from the start, and its home is the spawn point.
    const int finest = world.terrain().levels - 1;
    EXPECT_EQ(eval(environment, "anchored"),
              "35 true " + std::to_string(finest - 3) + " " + std::to_string(finest));
    EXPECT_LT(glm::length(readVec3(environment, "vxrequire('server/creature').home") - spawn), 1e-12);
    world.releaseRegion();
  }
}


// The walker of a real world (the game's scripts, the server terrain, object manager and path
// search) with one player who stands at the spawn point and then runs 300 m away: the walker goes
// on finding ways and walking with nobody near, keeps about its home, and never asks for a way from
// ground that is not loaded. Saved and loaded with the player still away, its anchor is in force
// again and it walks on.
TEST(CreatureWorld, WalksOnWithThePlayerFarAwayAndAfterALoad) {
  LogCapture log;
  GOMWorld w;
  const glm::dvec3 spawn = glm::normalize(w.h.server->getSpawnPos());
  const glm::dvec3 east = glm::normalize(glm::cross(glm::dvec3(0.0, 1.0, 0.0), spawn));
  const glm::dvec3 faraway = glm::normalize(spawn + east * (300.0 * u));
  // The player stands at the direction with the finest ground around them (detail mode 0).
  const auto stand = [&](const glm::dvec3& direction) {
    if (w.clients.empty()) w.join("76561198000000001", direction * 1.0001);
    w.h.server->updateClientData(w.clients.back()->clientID, direction * 1.0001, glm::dvec3(0.0, 0.0, 1.0), 0);
  };
  struct Stroll {
    double metres = 0.0;
    double farthestFromSpawn = 0.0;
    int secondsUnloaded = 0;
  };
  uint64_t walkerID = 0;
  // World ticks of a tenth of a second; where the walker stands is looked at once a second.
  const auto strollFor = [&](int seconds) {
    Stroll stroll;
    std::optional<glm::dvec3> last;
    for (int second = 0; second < seconds; ++second) {
      for (int tick = 0; tick < 10; ++tick) {
        w.h.tick(0.1);
        std::this_thread::sleep_for(std::chrono::microseconds(300));  // the search threads' turn
      }
      const ServerGameObject* walker = w.object(walkerID);
      if (!walker) {
        ++stroll.secondsUnloaded;
        continue;
      }
      const glm::dvec3 at = glm::normalize(walker->pos);
      if (last) stroll.metres += glm::distance(at, *last) / u;
      last = at;
      stroll.farthestFromSpawn = std::max(stroll.farthestFromSpawn, glm::distance(at, spawn) / u);
    }
    return stroll;
  };
  const auto failedStarts = [&] {
    int count = 0;
    for (const std::string& line : log.messages()) {
      if (line.find("start face not loaded") != std::string::npos ||
          line.find("invalid start for getPath") != std::string::npos) {
        ++count;
      }
    }
    return count;
  };

  stand(spawn);
  w.tick();
  walkerID = std::stoull(w.eval("vxrequire('server/creature').id or '0'"), nullptr, 16);
  ASSERT_NE(walkerID, 0u) << "no walker made when the player's terrain had loaded";
  const Stroll near = strollFor(60);
  EXPECT_EQ(near.secondsUnloaded, 0);
  EXPECT_GT(near.metres, 20.0) << "it walks with the player beside it";

  stand(faraway);
  const Stroll leaving = strollFor(60);
  const Stroll away = strollFor(60);
  EXPECT_EQ(leaving.secondsUnloaded + away.secondsUnloaded, 0) << "its ground went with the player";
  EXPECT_GT(away.metres, 20.0) << "it stopped once the player had gone";
  EXPECT_LT(std::max({near.farthestFromSpawn, leaving.farthestFromSpawn, away.farthestFromSpawn}), 60.0);
  EXPECT_EQ(failedStarts(), 0);

  // Loaded again with the player still away, only its own anchor holds its ground.
  w.reopen();
  stand(faraway);
  w.tick();
  EXPECT_TRUE(w.terrain().activeAnchors.count(walkerID));
  const Stroll reloaded = strollFor(60);
  EXPECT_EQ(reloaded.secondsUnloaded, 0);
  EXPECT_GT(reloaded.metres, 20.0) << "it did not walk after the load";
  EXPECT_LT(reloaded.farthestFromSpawn, 60.0);
  EXPECT_EQ(failedStarts(), 0);
}

}  // namespace
}  // namespace server_test
