// The running world: the tick and its save cadence, the sun, time of day, speed and world time,
// the world-time timers, the wind, the closest player, and the script class "ServerWorld".
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <glm/geometric.hpp>
#include <glm/gtc/constants.hpp>

#include "ServerWorldTestSupport.h"
#include "foundation/Database.h"
#include "objects/Physics.h"
#include "server/PathCreator.h"
#include "server/ServerTerrain.h"
#include "server/ServerWorldRecords.h"

namespace server_test {
namespace {

const double kPiRadians = glm::pi<double>();

// The scripts of a test world: "server/serverWorld" counts its "update" calls, and the world
// is reachable as the global "world".
const char* const kCountingWorldModule = R"(
  local m = { updates = 0 }
  function m:setBridge(bridge) world = bridge end
  function m:update(dt, worldTime, speedMultiplier)
    self.updates = self.updates + 1
    self.lastUpdate = { dt, worldTime, speedMultiplier }
  end
  return m
)";

// Each test gets a freshly created "abc" world whose world script is the counting module, plus the
// clients it joins. The clients are owned here so their references stay valid for the whole test.
class ServerWorldTick : public ::testing::Test {
 protected:
  void SetUp() override {
    // The module must be replaced before create, because create makes the environment and loads
    // the world's scripts.
    h.replaceModule("server/serverWorld", kCountingWorldModule);
    ASSERT_TRUE(h.create("abc"));
  }
  ServerWorld& world() { return h.world(); }
  VXLuaEnvironment& lua() { return *h.environment; }
  RecordingClient& join(const std::string& playerID) {
    clients.push_back(std::make_unique<RecordingClient>(playerID));
    h.server->clientConnected(clients.back().get());
    // Whatever the server sends on connect is cleared, so a test sees only the messages its own
    // steps caused.
    clients.back()->sent.clear();
    return *clients.back();
  }
  int updates() { return std::stoi(eval(lua(), "vxrequire('server/serverWorld').updates")); }

  WorldHarness h;
  std::vector<std::unique_ptr<RecordingClient>> clients;
};

// Decodes every world-time message a client received, in order. A body that fails to decode is
// flagged by EXPECT_TRUE but is still pushed as a default value, so the count stays right.
std::vector<WorldTimeData> worldTimeMessages(const RecordingClient& client) {
  std::vector<WorldTimeData> messages;
  for (const SentMessage& message : client.sent) {
    if (message.type != SERVER_DATA_TYPE_WORLD_TIME) continue;
    WorldTimeData data;
    EXPECT_TRUE(decodeWorldTimeData(message.body, data));
    messages.push_back(data);
  }
  return messages;
}

// With 0.3 s ticks, secondsSinceSave reaches 0.3, 0.6, 0.9 and then 1.2 at tick 4, which saves and
// resets it to 0. Tick 8 saves again after the next four ticks.
TEST_F(ServerWorldTick, EachTickAdvancesTimeRunsTheTerrainAndSavesOnceASecondHasGathered) {
  RecordingClient& client = join("76561198000000051");
  const double start = world().worldTime;
  std::vector<int> saves;
  for (int tick = 1; tick <= 8; ++tick) {
    h.tick(0.3);
    if (world().secondsSinceSave == 0.0f) saves.push_back(tick);
  }
  EXPECT_EQ(saves, (std::vector<int>{4, 8}));
  EXPECT_DOUBLE_EQ(world().worldTime, start + 8 * 0.3);
  EXPECT_EQ(updates(), 8);
  // lastUpdate[1] is the dt that the world passed to the script's update.
  EXPECT_EQ(eval(lua(), "vxrequire('server/serverWorld').lastUpdate[1]"), "0.3");

  // The record of the last save holds the time of the eighth tick.
  ServerWorldSaveData record;
  ASSERT_TRUE(decodeServerWorldSaveData(world().serverWorldDatabase->dataForKey("worldData"), record));
  EXPECT_EQ(record.worldTime, world().worldTime);
  // The save must not leave the world database without an open bulk transaction.
  EXPECT_TRUE(world().worldDatabase->bulkTransactionIsOpen());

  // The terrain ran: the planet is split to level 5 and the client heard its terrain is loaded.
  EXPECT_NE(world().terrain->getFaceWithID(world().terrain->baseFaces[0]->children[0]->children[0]->uniqueID),
            nullptr);
  EXPECT_EQ(std::count_if(client.sent.begin(), client.sent.end(),
                          [](const SentMessage& m) {
                            return m.type == SERVER_DATA_TYPE_TERRAIN_FINISHED_LOADING;
                          }),
            1);
}

TEST_F(ServerWorldTick, TheSunAndTheTimeOfDayFollowTheWorldTime) {
  struct SunCase {
    double worldTime;
    glm::dvec3 sun;
  };
  // With yearSpeed 1/23040, time 720 is 1/32 of a year, so the seasonal angle is 0.41·sin(2π/32) =
  // 0.41·sin(π/16). Time 1440 gives sin(π/8). With sunRotationSpeed 2π/2880, the same times are a
  // quarter turn and a half turn of the sun.
  const double declination = 0.41 * std::sin(kPiRadians / 16.0);
  const SunCase suns[] = {
      {0.0, {0.0, 0.0, 1.0}},
      {720.0, {-std::cos(declination), std::sin(declination), 0.0}},
      {1440.0, {0.0, std::sin(0.41 * std::sin(kPiRadians / 8.0)), -std::cos(0.41 * std::sin(kPiRadians / 8.0))}},
  };
  for (const SunCase& c : suns) {
    SCOPED_TRACE(c.worldTime);
    world().worldTime = c.worldTime;
    world().updateSun();
    EXPECT_NEAR(world().sunDirection.x, c.sun.x, 1e-12);
    EXPECT_NEAR(world().sunDirection.y, c.sun.y, 1e-12);
    EXPECT_NEAR(world().sunDirection.z, c.sun.z, 1e-12);
    // getSunDot is the dot product with the sun direction, so the point (0,0,2) yields 2·sun.z.
    EXPECT_NEAR(world().getSunDot({0.0, 0.0, 2.0}), 2.0 * c.sun.z, 1e-12);
  }

  world().worldTime = 0.0;
  struct TimeOfDayCase {
    glm::dvec3 position;
    double local;  // with the local time zone; 0.75 everywhere with the global one
  };
  // Only the direction around the y axis counts. At time 0, +x is 0.75, +z is 0.5, −x is 0.25 and
  // −z is 0.0. The y of 0.3 and the length 2 change nothing.
  const TimeOfDayCase places[] = {
      {{1.0, 0.0, 0.0}, 0.75}, {{0.0, 0.3, 1.0}, 0.5}, {{-1.0, 0.0, 0.0}, 0.25}, {{0.0, 0.0, -2.0}, 0.0}};
  for (bool global : {false, true}) {
    world().globalTimeZone = global;
    for (const TimeOfDayCase& c : places) {
      EXPECT_NEAR(world().getTimeOfDayFraction(c.position), global ? 0.75 : c.local, 1e-12)
          << global << " " << c.position.x << "," << c.position.z;
    }
  }
  // A quarter day later it is midnight at longitude 0.
  world().globalTimeZone = false;
  world().worldTime = 720.0;
  // 720 is a quarter of the 2880-unit day, so +x moves from 0.75 to 1.0, which wraps to 0.
  EXPECT_NEAR(world().getTimeOfDayFraction({1.0, 0.0, 0.0}), 0.0, 1e-12);
}

TEST_F(ServerWorldTick, ASpeedOfAtMostOneTenThousandthPausesScriptsTimersAndNothingElse) {
  struct SpeedCase {
    double speed;
    bool paused;
  };
  // The three speeds bracket the pause threshold of 0.0001.
  for (const SpeedCase c : {SpeedCase{0.0, true}, SpeedCase{0.0001, true}, SpeedCase{0.00011, false}}) {
    SCOPED_TRACE(c.speed);
    world().setSpeedMultiplier(c.speed, 7);
    run(lua(), "fired = false\n"
               "world:addCallbackTimerForWorldTime(world.worldTime - 5, function() fired = true end)");
    const int updatesBefore = updates();
    const double timeBefore = world().worldTime;
    const glm::dvec3 sunBefore = world().sunDirection;
    // Saving first resets secondsSinceSave. It then counts real seconds whatever the speed: 0.6,
    // then 1.2, which saves and becomes 0, then 0.6.
    world().save();
    std::vector<float> sinceSave;
    for (int tick = 0; tick < 3; ++tick) {
      h.tick(0.6);
      sinceSave.push_back(world().secondsSinceSave);
    }
    EXPECT_EQ(updates() - updatesBefore, c.paused ? 0 : 3);
    EXPECT_EQ(eval(lua(), "tostring(fired)"), c.paused ? "false" : "true");
    // Even while scripts are paused, world time still moves by 3 × 0.6 × speed, for example
    // 0.00018 at a speed of 0.0001.
    EXPECT_DOUBLE_EQ(world().worldTime, timeBefore + 1.8 * c.speed);
    if (c.speed == 0.0) {
      EXPECT_EQ(world().sunDirection, sunBefore);
    }
    // Saves go on: the second tick passed one second.
    EXPECT_EQ(sinceSave, (std::vector<float>{0.6f, 0.0f, 0.6f}));
    run(lua(), "fired = nil");
    world().setSpeedMultiplier(1.0, 1);
    h.tick(0.001);  // a timer left over fires now
  }
}

TEST_F(ServerWorldTick, PathFindingTakesTheTicksChangesAfterTheTerrainAndOnlyWhileTheWorldRuns) {
  PathCreator& paths = *world().pathCreator;
  // The first tick splits the planet to level 5; the path step of that same tick has the new faces.
  h.tick();
  const auto& level5 = world().terrain->facesByLevel[5];
  ASSERT_FALSE(level5.empty());
  for (const auto& [id, face] : level5) {
    // Each level-5 face from the split must already be in the path graph that is current after the
    // same tick.
    ASSERT_TRUE(paths.graphs[static_cast<size_t>(paths.currentGraphIndex)]->faces.count(id));
  }
  h.tick();

  struct SpeedCase {
    double speed;
    bool paused;
  };
  // One vertex of a level-5 face is dug again in every case, so each dig is recorded as a change
  // to that vertex.
  TerrainFaceVert* vert = level5.begin()->second->verts[0];
  for (const SpeedCase c : {SpeedCase{0.0, true}, SpeedCase{0.0001, true}, SpeedCase{0.00011, false}}) {
    SCOPED_TRACE(c.speed);
    world().setSpeedMultiplier(c.speed, 7);
    world().terrain->digVertex(vert->uniqueID);
    const int32_t current = paths.currentGraphIndex;
    h.tick();
    // Running, the copy that was not current takes the change and is handed out from now on.
    EXPECT_EQ(paths.currentGraphIndex, c.paused ? current : 1 - current);
    // Only a running tick takes the change into the other copy and clears its pending entry. While
    // paused the entry stays, and the copy that was current still holds the vertex in both cases.
    EXPECT_EQ(paths.graphChanges[static_cast<size_t>(1 - current)].changedVerts.count(vert), c.paused ? 1u : 0u);
    EXPECT_TRUE(paths.graphChanges[static_cast<size_t>(current)].changedVerts.count(vert));
    world().setSpeedMultiplier(1.0, 1);
    h.tick();
    h.tick();
  }
}

TEST_F(ServerWorldTick, SpeedAndTimeChangesAreToldToEveryClientOnlyWhenSomethingChanged) {
  RecordingClient& first = join("76561198000000051");
  RecordingClient& second = join("76561198000000052");
  struct SpeedCall {
    double requested;
    int32_t index;
    double stored;
    bool sent;
  };
  // Read per row: a negative speed is stored as 0 and sent; the same call again sends nothing; 0
  // at index 3 changes nothing; 0.5 is sent; a new index alone is sent; NaN is stored as 0 and
  // sent.
  const SpeedCall calls[] = {
      {-2.0, 3, 0.0, true}, {-2.0, 3, 0.0, false}, {0.0, 3, 0.0, false}, {0.5, 3, 0.5, true},
      {0.5, 4, 0.5, true},  {std::nan(""), 4, 0.0, true},
  };
  size_t expectedMessages = 0;
  for (const SpeedCall& c : calls) {
    SCOPED_TRACE(std::to_string(c.requested) + " " + std::to_string(c.index));
    world().setSpeedMultiplier(c.requested, c.index);
    EXPECT_EQ(world().speedMultiplier, c.stored);
    EXPECT_EQ(world().speedMultiplierIndex, c.index);
    // The physics speed follows the stored multiplier, so a negative or NaN request leaves physics
    // at 0 too.
    EXPECT_EQ(world().physics->speed, c.stored);
    if (c.sent) ++expectedMessages;
    for (RecordingClient* client : {&first, &second}) {
      std::vector<WorldTimeData> messages = worldTimeMessages(*client);
      ASSERT_EQ(messages.size(), expectedMessages);
      if (c.sent) {
        EXPECT_EQ(messages.back(), (WorldTimeData{world().worldTime, c.stored, c.index}));
      }
    }
  }

  // The world time moves only forward, through the property as through the call.
  const double now = world().worldTime;
  LogCapture log;
  // Moving the time backwards and setting it to itself are both ignored: no log line and no
  // message to the clients.
  run(lua(), "world.worldTime = " + std::to_string(now - 10.0));
  run(lua(), "world.worldTime = world.worldTime");
  EXPECT_EQ(world().worldTime, now);
  EXPECT_FALSE(log.contains("setWorldTime"));
  EXPECT_EQ(worldTimeMessages(first).size(), expectedMessages);

  run(lua(), "world.worldTime = 9000.25");
  EXPECT_EQ(world().worldTime, 9000.25);
  // The log shows the time with one decimal, and 9000.25 may round either way.
  EXPECT_TRUE(log.contains("setWorldTime:9000.2\n") || log.contains("setWorldTime:9000.3\n")) << log.contents();
  EXPECT_EQ(eval(lua(), "world.worldTime"), "9000.25");
  const glm::dvec3 sun = world().sunDirection;
  world().updateSun();
  // Setting the world time has already updated the sun, so a further updateSun changes nothing.
  EXPECT_EQ(world().sunDirection, sun);
  EXPECT_EQ(worldTimeMessages(second).back().worldTime, 9000.25);
}

TEST_F(ServerWorldTick, TimersFireInTheOrderOfTheirSecondsThenTheirIds) {
  // Timers named by what they append to `fired`; world.worldTime is moved by hand between ticks.
  run(lua(), R"(
    fired = {}
    function timer(name) return function() fired[#fired + 1] = name end end
    base = math.floor(world.worldTime) + 10
    ids = {}
    ids.late = world:addCallbackTimerForWorldTime(base + 20.5, timer("late"))
    ids.b = world:addCallbackTimerForWorldTime(base + 0.7, timer("b"))
    ids.c = world:addCallbackTimerForWorldTime(base + 0.2, timer("c"))
    ids.past = world:addCallbackTimerForWorldTime(world.worldTime - 100, timer("past"))
    ids.negative = world:addCallbackTimerForWorldTime(-1, timer("negative"))
    ids.nan = world:addCallbackTimerForWorldTime(0 / 0, timer("nan"))
    ids.huge = world:addCallbackTimerForWorldTime(1e300, timer("huge"))
    ids.removed = world:addCallbackTimerForWorldTime(base + 0.5, timer("removed"))
    ids.d = world:addCallbackTimerForWorldTime(base + 0.9, timer("d"))
    ids.earlierSecond = world:addCallbackTimerForWorldTime(base - 0.5, timer("earlierSecond"))
    ids.e = world:addCallbackTimerForWorldTime(base + 5, timer("e"))
    world:removeCallbackTimer(ids.removed)
    world:removeCallbackTimer(ids.removed)
    world:removeCallbackTimer("not an id")
    world:removeCallbackTimer("ffff")
  )");
  // Ids are hexadecimal strings counting up from 0 per timer added. The removed id 7 is not
  // reused, and the eleventh timer gets "a".
  EXPECT_EQ(eval(lua(), "ids.late .. ids.b .. ids.c .. ids.past .. ids.negative .. ids.nan .. ids.huge"),
            "0123456");
  // Removing the same id twice, a string that is no id, or an unknown id must not raise an error;
  // otherwise the setup chunk would have failed.
  EXPECT_EQ(eval(lua(), "ids.removed .. ids.d .. ids.earlierSecond .. ids.e"), "789a");
  auto fired = [&] { return eval(lua(), "table.concat(fired, ' ')"); };
  auto jumpTo = [&](const std::string& time) {
    run(lua(), "world.worldTime = " + time);
    h.tick(0.001);
  };

  h.tick(0.001);
  // On the first tick only "past" fires. "negative", "nan" and "huge" stay registered and never
  // fire.
  EXPECT_EQ(fired(), "past");
  jumpTo("base + 0.8");
  // One second: id order (b before c, though c is earlier); the earlier second before it; d waits.
  EXPECT_EQ(fired(), "past earlierSecond b c");
  jumpTo("base + 1.5");
  EXPECT_EQ(fired(), "past earlierSecond b c d");
  // Jumping past both "e" (base + 5) and "late" (base + 20.5) fires them in the order of their
  // seconds.
  jumpTo("base + 30");
  EXPECT_EQ(fired(), "past earlierSecond b c d e late");
  // At 1e15 the "huge" timer at 1e300 is still not due, so nothing more fires, even after a
  // further tick.
  jumpTo("1e15");
  h.tick(0.001);
  EXPECT_EQ(fired(), "past earlierSecond b c d e late");
  EXPECT_EQ(world().timerBucketOfID.size(), 3u);  // negative, nan and huge never fire
}

TEST_F(ServerWorldTick, TimerFunctionsMayAddAndRemoveTimersAndAFailingOneHasFiredWithoutStoppingTheOthers) {
  run(lua(), R"(
    fired = {}
    local now = world.worldTime
    ids = {}
    ids.first = world:addCallbackTimerForWorldTime(now - 1, function()
      fired[#fired + 1] = "first"
      world:removeCallbackTimer(ids.second)   -- due in this tick, not called yet
      world:removeCallbackTimer(ids.first)    -- itself, while it runs
      world:addCallbackTimerForWorldTime(now - 1, function() fired[#fired + 1] = "added" end)
    end)
    ids.second = world:addCallbackTimerForWorldTime(now - 1, function() fired[#fired + 1] = "second" end)
    ids.failing = world:addCallbackTimerForWorldTime(now - 1, function()
      fired[#fired + 1] = "failing"
      error("timer broke")
    end)
    ids.after = world:addCallbackTimerForWorldTime(now - 1, function() fired[#fired + 1] = "after" end)
  )");
  LogCapture log;
  // "first" removes "second" before it runs and removes itself while running. The timer it adds is
  // already due, but it waits for the next tick.
  h.tick(0.001);
  EXPECT_TRUE(log.contains("timer broke")) << log.contents();
  // The failing timer fired once; the one after it fired in the same tick; the added one waited.
  EXPECT_EQ(eval(lua(), "table.concat(fired, ' ')"), "first failing after");
  h.tick(0.001);
  EXPECT_EQ(eval(lua(), "table.concat(fired, ' ')"), "first failing after added");
  h.tick(0.001);
  EXPECT_EQ(eval(lua(), "table.concat(fired, ' ')"), "first failing after added");
  // Once every timer has fired or been removed, both the id map and the buckets are empty: nothing
  // leaked from removing a timer while it ran.
  EXPECT_TRUE(world().timerBucketOfID.empty());
  EXPECT_TRUE(world().timerBuckets.empty());
}

// 2^20 + 0.75 + 0.25 is exactly 2^20 + 1 = 1048577, so "exact" fires in the first tick.
// "justAfter" fires in the next tick, at 2^20 + 1.25.
TEST_F(ServerWorldTick, ATimerDueExactlyAtTheTicksWorldTimeFiresInThatTick) {
  // Times that are exact in binary, so the tick's sum lands on the timer's time exactly.
  run(lua(), R"(
    fired = {}
    world.worldTime = 2^20 + 0.75
    world:addCallbackTimerForWorldTime(2^20 + 1, function() fired[#fired + 1] = "exact" end)
    world:addCallbackTimerForWorldTime(2^20 + 1 + 2^-30, function() fired[#fired + 1] = "justAfter" end)
  )");
  h.tick(0.25);
  EXPECT_EQ(world().worldTime, 1048577.0);
  EXPECT_EQ(eval(lua(), "table.concat(fired, ' ')"), "exact");
  h.tick(0.25);
  EXPECT_EQ(eval(lua(), "table.concat(fired, ' ')"), "exact justAfter");
}

// The world's own script, a timer that comes back every tick, an infrequent callback and the
// object manager's script all fail on every tick: each failure is logged and costs only its own
// call. The world goes on ticking, saving once a second and streaming to its client.
TEST_F(ServerWorldTick, ScriptsThatFailEveryTickStopNeitherTheOtherStepsNorTheSaves) {
  RecordingClient& client = join("76561198000000052");
  run(lua(), R"(
    local module = vxrequire('server/serverWorld')
    function module:update() error("world update broke") end
    timerCalls = 0
    local function again()
      timerCalls = timerCalls + 1
      world:addCallbackTimerForWorldTime(world.worldTime, again)
      error("timer broke")
    end
    world:addCallbackTimerForWorldTime(world.worldTime, again)
    laterTimerCalls = 0
    local function later()
      laterTimerCalls = laterTimerCalls + 1
      world:addCallbackTimerForWorldTime(world.worldTime, later)
    end
    world:addCallbackTimerForWorldTime(world.worldTime + 0.0001, later)
    vxrequire('server/serverGOM').update = function() error("object manager update broke") end
  )");
  LogCapture log;
  std::vector<int> saves;
  for (int tick = 1; tick <= 8; ++tick) {
    h.tick(0.3);
    if (world().secondsSinceSave == 0.0f) saves.push_back(tick);
  }
  EXPECT_EQ(saves, (std::vector<int>{4, 8}));
  const std::string logged = log.contents();
  // Each failure must be logged at least once per tick, which is 8 times over the 8 ticks.
  for (const std::string failure : {"world update broke", "timer broke", "object manager update broke"}) {
    size_t count = 0;
    for (size_t at = logged.find(failure); at != std::string::npos; at = logged.find(failure, at + 1)) ++count;
    EXPECT_GE(count, 8u) << failure;
  }
  // Every tick fired both timers: the failing one did not keep the next from firing.
  EXPECT_EQ(eval(lua(), "timerCalls .. ' ' .. laterTimerCalls"), "8 8");
  ServerWorldSaveData record;
  ASSERT_TRUE(decodeServerWorldSaveData(world().serverWorldDatabase->dataForKey("worldData"), record));
  EXPECT_EQ(record.worldTime, world().worldTime);
  // The terrain went on: the client heard its terrain is loaded.
  EXPECT_EQ(std::count_if(client.sent.begin(), client.sent.end(),
                          [](const SentMessage& m) { return m.type == SERVER_DATA_TYPE_TERRAIN_FINISHED_LOADING; }),
            1);
}

TEST_F(ServerWorldTick, TheWindIsAUnitVectorAlongTheSurfaceEverywhere) {
  const glm::dvec3 positions[] = {{1.0, 0.0, 0.0}, {0.3, -0.5, 0.8}, {0.0, 0.0, -2.0},
                                  {0.0, 1.0, 0.0}, {0.0, -3.0, 0.0}, {1e-9, 1.0, 0.0}};
  for (const glm::dvec3& p : positions) {
    // The trace key mixes the coordinates so each position can be told apart in a failure message.
    SCOPED_TRACE(p.x + 10 * p.y + 100 * p.z);
    const glm::dvec3 wind = world().getWindDirection(p);
    EXPECT_NEAR(glm::length(wind), 1.0, 1e-12);
    // The tolerance grows with |p| because positions of length 2 and 3 are included. The poles
    // (0,±y,0) and a point next to one are included as well.
    EXPECT_NEAR(glm::dot(wind, p), 0.0, 1e-12 * glm::length(p));
  }
  // The same mix of east and north everywhere, turning slowly with time.
  const glm::dvec3 atEquator = world().getWindDirection({1.0, 0.0, 0.0});  // east is +z, north +y
  const glm::dvec3 elsewhere = world().getWindDirection({0.0, 0.0, 1.0});  // east is -x, north +y
  // At (1,0,0) east is +z; at (0,0,1) east is −x. An equal mix of east and north means the same y,
  // and x there equals −z here.
  EXPECT_NEAR(atEquator.y, elsewhere.y, 1e-12);
  EXPECT_NEAR(-atEquator.z, elsewhere.x, 1e-12);
  world().worldTime += 100.0;
  const glm::dvec3 later = world().getWindDirection({1.0, 0.0, 0.0});
  EXPECT_NE(later, atEquator);
  // The wind turns with world time, but 100 units move it by less than about 8 degrees.
  EXPECT_GT(glm::dot(later, atEquator), 0.99);
  // Through the script class, as a vector.
  EXPECT_EQ(eval(lua(), "string.format('%.12f', "
                        "world:getWindDirection(vxrequire('common/vxm').vec3(1, 0, 0)).y)"),
            fmt::format("{:.12f}", later.y));
}

TEST_F(ServerWorldTick, TheClosestPlayerIsMeasuredToNormalisedClientPositions) {
  // 99 is returned when no client is connected, and also when the nearest client is farther than
  // that: (20,0,0) is 19² = 361 from (1,0,0).
  EXPECT_EQ(world().distance2FromClosestPlayer({1.0, 0.0, 0.0}), 99.0);
  RecordingClient& a = join("76561198000000051");
  RecordingClient& b = join("76561198000000052");
  h.server->updateClientData(a.clientID, {2.0, 0.0, 0.0}, {0.0, 0.0, 1.0}, 0);
  h.server->updateClientData(b.clientID, {0.0, 1.5, 0.0}, {0.0, 0.0, 1.0}, 0);
  // Client positions are normalised but the query is not: a at (2,0,0) becomes (1,0,0), and
  // (0.9,0.1,0) is 0.1² + 0.1² = 0.02 from it. b becomes (0,1,0), which is 0.5² = 0.25 from
  // (0,1,0.5).
  EXPECT_DOUBLE_EQ(world().distance2FromClosestPlayer({0.9, 0.1, 0.0}), 0.02);
  EXPECT_DOUBLE_EQ(world().distance2FromClosestPlayer({0.0, 1.0, 0.5}), 0.25);
  EXPECT_EQ(world().distance2FromClosestPlayer({20.0, 0.0, 0.0}), 99.0);
  EXPECT_EQ(eval(lua(), "world:distance2FromClosestPlayer(vxrequire('common/vxm').vec3(0, 1, 0.5))"), "0.25");
}

TEST_F(ServerWorldTick, TheScriptClassReadsAndChangesTheWorld) {
  run(lua(), "vxm = vxrequire('common/vxm')");
  EXPECT_EQ(eval(lua(), "world.worldName"), "World");
  EXPECT_EQ(eval(lua(), "world.hostPlayerID"), "1100001025e4c01");
  EXPECT_EQ(eval(lua(), "world.speedMultiplier .. ' ' .. world.speedMultiplierIndex"), "1 1");
  // 2π/2880 gives one full turn of the sun every 2880 units of world time, and 1/23040 gives one
  // year every 23040 units.
  EXPECT_EQ(eval(lua(), "world.sunRotationSpeed == 2 * math.pi / 2880"), "true");
  EXPECT_EQ(eval(lua(), "world.yearSpeed == 1 / 23040"), "true");
  EXPECT_EQ(eval(lua(), "type(world.physics.rayTest)"), "function");
  EXPECT_EQ(eval(lua(), "world:getWorldSaveDirPath()"), h.worldFolder());
  EXPECT_EQ(eval(lua(), "world:getWorldSaveDirPath('logs')"), h.worldFolder("logs"));
  EXPECT_EQ(eval(lua(), "string.format('%.17g', world:getSunDot(vxm.vec3(0, 2, 0)))"),
            fmt::format("{:.17g}", 2.0 * world().sunDirection.y));
  EXPECT_EQ(eval(lua(), "world:getTimeOfDayFraction(vxm.vec3(1, 0, 0)) == " +
                            fmt::format("{:.17g}", world().getTimeOfDayFraction({1.0, 0.0, 0.0}))),
            "true");

  // Tables of the world database by their plain names; creating one keeps the bulk transaction.
  run(lua(), "scripted = world:getDatabase('scripted'); scripted:setDataForKey({ trees = 3 }, 'forest')");
  EXPECT_EQ(eval(lua(), "world:getDatabase('scripted'):dataForKey('forest').trees"), "3");
  EXPECT_TRUE(world().worldDatabase->bulkTransactionIsOpen());
  EXPECT_EQ(world().worldDatabase->getDatabase("scripted")->allData().size(), 1u);

  run(lua(), "world:setSpeedMultiplier(2, 5)");
  EXPECT_EQ(world().speedMultiplier, 2.0);
  EXPECT_EQ(world().speedMultiplierIndex, 5);

  // The creation time lands in the stored record straight away, with no separate save call.
  run(lua(), "world:setCreationWorldTime(12.5)");
  ServerWorldSaveData record;
  ASSERT_TRUE(decodeServerWorldSaveData(world().serverWorldDatabase->dataForKey("worldData"), record));
  EXPECT_EQ(record.creationWorldTime, 12.5);

  // Read-only properties refuse writes.
  lua_State* L = lua().state();
  // Each write must raise an error that says "no writable variable". The error message is popped
  // so the Lua stack stays balanced for the next property.
  for (const char* property : {"speedMultiplier", "worldName", "hostPlayerID", "physics", "yearSpeed"}) {
    const std::string code = std::string("world.") + property + " = 1";
    ASSERT_NE(luaL_dostring(L, code.c_str()), 0) << property;
    EXPECT_NE(std::string(lua_tostring(L, -1)).find("no writable variable"), std::string::npos);
    lua_pop(L, 1);
  }
}

}  // namespace
}  // namespace server_test
