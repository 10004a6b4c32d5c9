// The script class "Logic" as the logic thread's scripts see it, and the time of day it computes.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "LogicHarness.h"
#include "render/RenderTestSupport.h"

namespace logic_test {
namespace {

class LogicLuaTest : public render_test::ValidatedTest {};

TEST_F(LogicLuaTest, TheClassServesTheScriptsAndRefusesWhatIsNotItsArguments) {
  MainEndOptions options;
  // 255 is chosen so the script's journal line must show the identifier in hex, "ff", as the first
  // expectation checks.
  options.clientID = 255;
  TestMainEnd main(options);
  // The script runs when the client world is made, and every result it journals is read back by
  // prefix. try wraps a call in pcall and journals the label, the success flag and the message, so
  // each refusal becomes a string to match. Object identifiers are hex strings: "a1" becomes 0xa1
  // in the animation batch.
  main.world.logicScript = R"(
    local bridge = vxrequire("logicThread/logic").bridge
    local function try(label, f) local ok, message = pcall(f) journal(label .. " " .. tostring(ok) .. " " .. tostring(message)) end
    journal("clientID " .. bridge.clientID)
    journal("speeds " .. bridge.sunRotationSpeed .. " " .. bridge.yearSpeed .. " " .. bridge.worldTime)
    bridge:loadTerrain()
    bridge:setAnimationIndexForObject("a1", 1, 2, 0.5)
    bridge:setAnimationIndexForObject("a1", 3, 4, 2.0)
    bridge:setAnimationIndexForObject("b2", 5, 6, 1.0)
    try("nil receiver", function() bridge.loadTerrain(nil) end)
    try("name", function() bridge:registerLogicThreadLocalFunction({}, function() end) end)
    try("integer", function() bridge:setAnimationIndexForObject("a1", "x", 1, 1) end)
    try("read-only", function() bridge.worldTime = 5 end)
    journal("time " .. string.format("%.17g", bridge:getTimeOfDayFraction(vxrequire("common/vxm").vec3(0, 0, 1))))
  )";
  // The speeds 0.25 and 0.125 and the world time 10 that the script reports must match what
  // remoteWorldData supplies.
  InitialWorldData data = remoteWorldData();
  EnetTestServer server;
  main.joinTestServer(server, data);
  main.makeClientWorld();

  // Returns the first journal line with the prefix, or an empty string, so a missing line fails
  // its expectation instead of reading front() of an empty vector.
  auto entry = [&](const std::string& prefix) {
    const std::vector<std::string> found = main.world.journal.withPrefix(prefix);
    return found.empty() ? std::string() : found.front();
  };
  EXPECT_EQ(entry("clientID"), "clientID ff");
  EXPECT_EQ(entry("speeds"), "speeds 0.25 0.125 10");
  EXPECT_TRUE(main.logic().terrainLoadRequested);
  // Streaming the whole entry prints the script's message when a match fails.
  EXPECT_NE(entry("nil receiver").find("nil receiver false"), std::string::npos) << entry("nil receiver");
  EXPECT_NE(entry("nil receiver").find("calling function on nil object"), std::string::npos);
  EXPECT_NE(entry("name").find("string expected, got table"), std::string::npos) << entry("name");
  EXPECT_NE(entry("integer").find("number expected, got string"), std::string::npos) << entry("integer");
  EXPECT_NE(entry("read-only").find("no writable variable 'worldTime'"), std::string::npos) << entry("read-only");
  // atan2(1, 0) is a quarter turn: (2.5 - pi/2 + 3 pi/2) / (2 pi) of a day.
  const double expected = std::fmod(0.25 * 10.0 - std::atan2(1.0, 0.0) + 4.71238898038469, 6.283185307179586) /
                          6.283185307179586;
  // Exact equality works because "%.17g" writes enough digits for the double to parse back
  // unchanged, and substr(5) skips "time ". Worked: 2.5 + pi = 5.6416, and 5.6416 / 6.2832 ≈
  // 0.8979.
  EXPECT_EQ(std::stod(entry("time").substr(5)), expected);

  // Two changes of one object before the hand-over: one entry, the second values.
  ASSERT_TRUE(main.waitForOutput(LOGIC_OUTPUT_ANIMATION_CHANGES));
  const ReceivedOutput batch = main.last(LOGIC_OUTPUT_ANIMATION_CHANGES);
  ASSERT_EQ(batch.animationChanges.size(), 2u);
  // The entry for "a1" holds the second call's group 3, animation 4 and rate 2.0, not the first
  // call's 1, 2 and 0.5.
  const AnimationChange& change = batch.animationChanges.at(0xa1);
  EXPECT_EQ(change.groupIndex, 3);
  EXPECT_EQ(change.animationIndex, 4);
  EXPECT_EQ(change.rate, 2.0);
  // Three calls touched two objects, and each object appears once.
  EXPECT_EQ(batch.changedAnimationObjects, (std::set<uint64_t>{0xa1, 0xb2}));
}

// The time of day, from the logic object's fields.
// The logic scripts' update listeners: a callable table runs every frame and its errors are
// credited to the script that added it; nil is refused with an "ERROR:" line naming that script,
// which goes on; when the world ends, the failures since the last count are told in a total.
TEST_F(LogicLuaTest, UpdateListenersTakeAnyCallableRefuseNilAndTellTheirTotalWhenTheWorldEnds) {
  TestMainEnd main;
  // The listener is a table with a __call metamethod that journals and then raises on every call.
  // The nil listener is refused, but the script still reaches "went on".
  main.world.logicScript = R"(
    local logic = vxrequire("logicThread/logic")
    logic:addUpdateListener(setmetatable({}, {__call = function(self, dt)
      journal("called")
      error("broken on purpose")
    end}))
    logic:addUpdateListener(nil)
    journal("went on")
  )";
  EnetTestServer server;
  main.joinTestServer(server, remoteWorldData());
  main.makeClientWorld();
  // Fifteen frames give at least fifteen failures, more than the ten that trigger the periodic
  // count line.
  main.runFrames(15);
  EXPECT_EQ(main.world.journal.count("went on"), 1u);
  // Ending the world writes the total, so the calls are counted only after it, when no more can
  // happen.
  main.destroyLogic();
  const size_t calls = main.world.journal.count("called");
  EXPECT_GE(calls, 15u);

  const std::string log = main.logicLog();
  std::vector<std::string> lines;
  // Splits the log on newlines; a last line with no newline ends at the log's size.
  for (size_t start = 0, end; start < log.size(); start = end + 1) {
    end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    // Keeps the text after the first ':', which drops the log's own prefix.
    if (line.find("update listener") != std::string::npos) lines.push_back(line.substr(line.find(':') + 1));
  }
  // Lua names a chunk loaded from a string [string "..."], so an error credited to the test's
  // script starts this way.
  const std::string script = "ERROR: [string \"";  // the test's script, run from a string
  // The four lines are the nil refusal, the first failure, the count after ten failures, and the
  // final total.
  ASSERT_EQ(lines.size(), 4u) << log;
  EXPECT_EQ(lines[0].rfind(script, 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("an update listener must be a function or have a __call metamethod; nil at [string"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1].rfind(script, 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("update listener failed: "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("broken on purpose"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("update listener failed 10 times, last: "), std::string::npos) << lines[2];
  // Every call failed, so the total must equal the number of journaled calls.
  EXPECT_NE(lines[3].find("update listener failed " + std::to_string(calls) + " times in all, last: "),
            std::string::npos)
      << lines[3];
  EXPECT_NE(lines[3].find("broken on purpose"), std::string::npos) << lines[3];
}

TEST_F(LogicLuaTest, TheTimeOfDayFollowsTheSunAndTheLongitudeUnlessTheWorldKeepsOneZone) {
  TestMainEnd main;
  // The fields are set directly on the harness's Logic, so no world or connection is needed.
  Logic& logic = main.logic();
  const double turn = 6.283185307179586;
  struct Case {
    const char* name;
    double sunRotationSpeed, worldTime;
    bool globalTimeZone;
    glm::dvec3 position;
    double expected;
  };
  // Worked: speed 1, time 0 and longitude 0 give (0 - 0 + 3pi/2) / 2pi = 0.75. Longitude pi/2 from
  // (0, 0, 1) gives (3pi/2 - pi/2) / 2pi = 0.5. A sun angle of one full turn gives 7pi/2, which
  // fmod brings back to 3pi/2, so 0.75. In the last case, -10 + 4.712 = -5.288 stays negative
  // under fmod, so the result is about -0.84.
  const std::vector<Case> cases = {
      {"midnight at longitude 0", 1.0, 0.0, false, {1, 0, 0}, 0.75},
      {"a quarter turn of longitude", 1.0, 0.0, false, {0, 0, 1}, 0.5},
      {"one zone: the position does not count", 1.0, 0.0, true, {0, 0, 1}, 0.75},
      {"on the polar axis the longitude is 0", 1.0, 0.0, false, {0, 1, 0}, 0.75},
      {"a sun angle of one turn", 1.0, turn, false, {1, 0, 0}, 0.75},
      {"fmod keeps the sign", 1.0, -10.0, false, {1, 0, 0}, std::fmod(-10.0 + 4.71238898038469, turn) / turn},
  };
  for (const Case& c : cases) {
    logic.sunRotationSpeed = c.sunRotationSpeed;
    logic.worldTime = c.worldTime;
    logic.globalTimeZone = c.globalTimeZone;
    // The tolerance absorbs rounding in the pi constants.
    EXPECT_NEAR(logic.getTimeOfDayFraction(c.position), c.expected, 1e-12) << c.name;
  }
  logic.globalTimeZone = true;
  logic.worldTime = 3.0;
  // sunRotationSpeed is still 1 from the last case. With one zone, two positions at different
  // longitudes must give the same fraction.
  EXPECT_EQ(logic.getTimeOfDayFraction({1, 0, 0}), logic.getTimeOfDayFraction({-1, 0, 0.5}));
  logic.worldTime = -100.0;
  // Worked: -100 + 4.712 = -95.29, and fmod by 6.283 leaves -1.04, so the fraction is about -0.17,
  // below zero.
  EXPECT_LT(logic.getTimeOfDayFraction({1, 0, 0}), 0.0);
}

}  // namespace
}  // namespace logic_test
