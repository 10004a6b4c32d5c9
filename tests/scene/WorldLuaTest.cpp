// The world as the main-thread scripts see it: the hand-over to "mainThread/world", the rules of
// its properties, its own functions, argument errors, and the functions that lead to the physics
// queries, the lighting manager and the object renderer.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <glm/gtc/quaternion.hpp>

#include "SceneTestSupport.h"
#include "SnapshotTestSupport.h"
#include "common/LuaTestSupport.h"
#include "foundation/LogCapture.h"
#include "foundation/Paths.h"
#include "logic/Logic.h"
#include "render/CacheTestSupport.h"
#include "render/RenderTestSupport.h"
#include "render/VXCache.h"
#include "scene/GameObjectRenderer.h"
#include "scene/LightingManager.h"
#include "scene/LogicInterface.h"
#include "scripting/LuaVectors.h"
#include "scripting/ScriptingTestSupport.h"
#include "scripting/VXLuaRef.h"
#include "services/AnimationManager.h"
#include "services/PhysicsQueries.h"

namespace {

using foundation_test::LogCapture;
using scripting_test::evalRef;

// Set directly on the world in SetUp, then compared with both the scripts' worldID and the save
// paths the world builds, so every test here sees the same identifier.
const char* const kWorldID = "0123456789abcdef0123456789abcdef01234567";

// A world whose script class is registered; the scripts reach it as the global `world`, taken
// from what "mainThread/world" was handed.
class WorldLuaTest : public ::testing::Test {
 protected:
  // Only WorldLuaLogicTest passes true, before it builds a logic interface; the plain fixture
  // builds its parts without a cache.
  explicit WorldLuaTest(bool withCache = false) : parts(withCache) {}
  // worldID_ and worldName are set before registerLua because registration hands the world to
  // "mainThread/world" and, as the registration test shows, falls back on worldName for the
  // welcome it sends; the global `world` is then the bridge that module was given.
  void SetUp() override {
    world = parts.makeWorld();
    world->worldID_ = kWorldID;
    world->worldName = "Pelmora Bay";
    world->registerLua();
    run("world = vxrequire('mainThread/world').bridge");
  }
  // All the helpers run against the world's own Lua state, the one registerLua gave the bridge to.
  lua_State* L() { return parts.environment->state(); }
  void run(const std::string& code) { pelmora_test::run(L(), code); }
  std::string eval(const std::string& expression) { return pelmora_test::eval(L(), expression); }
  double number(const std::string& expression) { return pelmora_test::number(L(), expression); }
  std::string errorOf(const std::string& statement) { return pelmora_test::errorOf(L(), statement); }

  // Declared before world, so the language destroys world first, while the parts it was made from
  // still exist.
  scene_test::WorldParts parts;
  std::unique_ptr<World> world;
};

TEST_F(WorldLuaTest, PropertiesWithARuleStoreWhatTheRuleGives) {
  // Read before any write: the level the world starts with.
  EXPECT_EQ(eval("world.decalRenderDistance"), "3");

  // Each case writes through the script property, then checks both the number read back through
  // the script and the double member behind it, reached by a pointer-to-member, because the rule
  // makes the stored value differ from the value read.
  struct Case {
    const char* write;
    const char* read;
    double readValue;
    double World::*member;
    double memberValue;
  };
  // Worked through: brightness stores the write over 100 and reads back x100 truncated (33 -> 0.33
  // -> 33, 29 -> 0.29 -> 28); renderDistance writes of 0.05 and 40 land on 0.1 and 15, and a write
  // of 2 also sets renderDistanceFactor to 3 x 0.83^2.24; decalRenderDistance 4 is stored as 5 x
  // 4^1.2 + 4 and 1 as 0, yet both read back as written.
  const Case cases[] = {
      // 0.29 x 100 lies just below 29: the reading truncates.
      {"world.brightness = 33", "world.brightness", 33, &World::brightness, 0.33},
      {"world.brightness = 29", "world.brightness", 28, &World::brightness, 0.29},
      {"world.brightness = 0", "world.brightness", 0, &World::brightness, 0.0},
      {"world.renderDistance = 0.05", "world.renderDistance", 0.1, &World::renderDistance, 0.1},
      {"world.renderDistance = 40", "world.renderDistance", 15, &World::renderDistance, 15.0},
      {"world.renderDistance = 2", "world.renderDistance", 2,
       &World::renderDistanceFactor, 3.0 * std::pow(0.83, (2.0 + 1.2) * 0.7)},
      {"world.decalRenderDistance = 4", "world.decalRenderDistance", 4, &World::decalRenderDistance,
       5.0 * std::pow(4.0, 1.2) + 4.0},
      {"world.decalRenderDistance = 1", "world.decalRenderDistance", 1, &World::decalRenderDistance, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    run(c.write);
    EXPECT_DOUBLE_EQ(number(c.read), c.readValue);
    // The member is checked in the same pass, so a case fails if the rule reaches the script
    // reading but not the stored field, or the other way round.
    EXPECT_DOUBLE_EQ((*world).*c.member, c.memberValue);
  }

  struct CountCase {
    int written;
    int stored;
  };
  // The cases show the count held to 1..10: 0 and -3 become 1, 11 becomes 10, and 7 is kept; the
  // script reading gives the stored value, not the written one.
  for (const CountCase c : {CountCase{0, 1}, CountCase{11, 10}, CountCase{7, 7}, CountCase{-3, 1}}) {
    run("world.animatedObjectsCount = " + std::to_string(c.written));
    EXPECT_EQ(world->animatedObjectsCount, c.stored) << c.written;
    EXPECT_EQ(number("world.animatedObjectsCount"), c.stored);
  }
}

TEST_F(WorldLuaTest, PlainPropertiesReachTheirMembers) {
  // None of these properties has a rule, so each written value must reach its member unchanged.
  run("world.renderOceans = true; world.dataDisplay = 4; world.cloudCover = 0.75; world.windStrength = 0.3\n"
      "world.ssaoEnabled = true; world.highQualityWater = true\n"
      "world.pointerActive = false; world.teleportActive = true; world.pointerLengthMeters = 12.5\n"
      "world.pointerIntersection = false; world.teleportIntersection = true\n"
      "world.teleportPos = vxm.vec3(1, 2, 3)");
  EXPECT_TRUE(world->renderOceans);
  EXPECT_EQ(world->dataDisplay, 4);
  EXPECT_EQ(world->cloudCover, 0.75);
  EXPECT_EQ(world->windStrength, 0.3);
  EXPECT_TRUE(world->ssaoEnabled);
  EXPECT_TRUE(world->highQualityWater);
  EXPECT_FALSE(world->pointerActive);
  EXPECT_TRUE(world->teleportActive);
  EXPECT_EQ(world->pointerLengthMeters, 12.5);
  EXPECT_FALSE(world->pointerIntersection);
  EXPECT_TRUE(world->teleportIntersection);
  // The vxm.vec3 arrives as a glm::dvec3 member, and reading it back gives a script vector whose
  // components can be indexed.
  EXPECT_EQ(world->teleportPos, glm::dvec3(1.0, 2.0, 3.0));
  EXPECT_EQ(eval("world.teleportPos.y"), "2");

  // These are set from C++ because the scripts cannot write them; clientID reads back as a hex
  // string, so 0xabc123 gives "abc123".
  world->clientID = 0xabc123ull;
  world->worldTime = 812.25;
  world->speedMultiplier = 4.0;
  world->speedMultiplierIndex = 3;
  world->globalTimeZone = true;
  EXPECT_EQ(eval("world.clientID"), "abc123");
  EXPECT_EQ(eval("world.worldID"), kWorldID);
  EXPECT_EQ(eval("world.worldName"), "Pelmora Bay");
  EXPECT_EQ(number("world.worldTime"), 812.25);
  EXPECT_EQ(number("world.speedMultiplier"), 4.0);
  EXPECT_EQ(number("world.speedMultiplierIndex"), 3.0);
  EXPECT_EQ(eval("world.globalTimeZone"), "true");
  // Neither value is set in this test: they are the world's own starting speeds.
  EXPECT_EQ(number("world.sunRotationSpeed"), 0.004);
  EXPECT_EQ(number("world.yearSpeed"), 0.001);
  EXPECT_EQ(eval("world.clientWorldSettingsDatabase"), "nil");  // opened in the first stage of the load

  // Every read-only name must refuse a write with a "no writable variable" error naming it.
  for (const char* name : {"sunRotation", "globalTimeZone", "yearSpeed", "sunRotationSpeed", "worldID", "worldName",
                           "clientWorldSettingsDatabase", "clientID", "worldTime", "speedMultiplier",
                           "speedMultiplierIndex"}) {
    EXPECT_NE(errorOf(std::string("world.") + name + " = 1").find(std::string("no writable variable '") + name),
              std::string::npos)
        << name;
  }
  // The refused writes left the members as they were: worldTime still holds what C++ set.
  EXPECT_EQ(world->worldTime, 812.25);
}

TEST_F(WorldLuaTest, TimeOfDayFollowsTheLongitudeUnlessTheTimeZoneIsGlobal) {
  struct Case {
    double worldTime;
    bool globalTimeZone;
    const char* position;
    double fraction;
  };
  // sunRotationSpeed 0.004: world time 62.5 pi turns the day by a quarter of pi.
  const double eighth = 62.5 * M_PI;
  // Worked: 0.004 x 62.5 pi = 0.25 pi, an eighth of 2 pi, so 0.75 becomes 0.875; with the global
  // zone, the (-1, 0, 0) position that gives 0.25 at time 0 is ignored and the fraction is still
  // 0.875.
  const Case cases[] = {
      {0.0, false, "vxm.vec3(1, 0, 0)", 0.75},
      {0.0, false, "vxm.vec3(0, 0, 1)", 0.5},   // a quarter of the planet east: earlier in the day
      {0.0, false, "vxm.vec3(-1, 0, 0)", 0.25},
      {0.0, true, "vxm.vec3(0, 0, 1)", 0.75},   // one time zone: the position is ignored
      {0.0, false, "vxm.vec3(0/0, 0, 0)", 0.75},  // no longitude: none subtracted
      {eighth, false, "vxm.vec3(1, 0, 0)", 0.875},
      {eighth, true, "vxm.vec3(-1, 0, 0)", 0.875},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.position) + (c.globalTimeZone ? " global" : ""));
    world->worldTime = c.worldTime;
    world->globalTimeZone = c.globalTimeZone;
    // The result comes through trigonometry, so it is compared within 1e-12 rather than exactly.
    EXPECT_NEAR(number("world:getTimeOfDayFraction(" + std::string(c.position) + ")"), c.fraction, 1e-12);
  }
}

TEST_F(WorldLuaTest, MapModeTakesNilAsZero) {
  struct Case {
    const char* call;
    int32_t mode;
  };
  // A missing argument is treated like nil, and a negative mode is stored as written, with no
  // clamp.
  for (const Case& c : {Case{"world:setMapMode(2)", 2}, Case{"world:setMapMode(nil)", 0},
                        Case{"world:setMapMode(-1)", -1}, Case{"world:setMapMode()", 0}}) {
    run(c.call);
    EXPECT_EQ(world->mapMode, c.mode) << c.call;
  }
}

TEST_F(WorldLuaTest, WorldSavePathsStayInsideTheWorldFolder) {
  struct Case {
    const char* subPath;
    bool accepted;
  };
  // "..." is accepted because it is not a ".." component, while a backslash counts as a separator
  // just like a slash; a refused path gives an empty string and logs an error.
  const Case cases[] = {
      {"", true},          {"notes.txt", true},   {"maps/overview.png", true}, {"...", true},
      {"../x", false},     {"a/../../x", false},  {"a\\..\\x", false},         {"..", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subPath);
    LogCapture log;
    // The path goes in as a global rather than being spliced into the Lua source, so the
    // backslashes reach the function as written, with no Lua escape processing.
    lua_pushstring(L(), c.subPath);
    lua_setglobal(L(), "subPath");
    const std::string path = eval("world:getWorldSavePath(subPath)");
    if (c.accepted) {
      EXPECT_EQ(path, getPlayerWorldPath(parts.playerID, kWorldID, c.subPath));
      EXPECT_FALSE(log.contains("ERROR:"));
    } else {
      EXPECT_EQ(path, "");
      EXPECT_TRUE(log.contains("ERROR:getWorldSavePath refused")) << log.contents();
    }
  }
}

TEST_F(WorldLuaTest, ArgumentsOfTheWrongTypeRaiseArgumentErrors) {
  struct Case {
    const char* statement;
    const char* error;
  };
  const Case cases[] = {
      {"world:getTimeOfDayFraction(5)", "to 'getTimeOfDayFraction' (vec3 expected, got number)"},
      {"world:getTimeOfDayFraction({1, 0, 0})", "vec3 expected, got table"},
      {"world:getRayDirectionForScreenFraction('middle')", "vec2 expected, got string"},
      {"world:getPointerRayStartForPlayerAtPosition(nil)", "vec3 expected, got nil"},
      {"world:getWorldSavePath({})", "string expected, got table"},
      {"world:setMapMode('map')", "number expected, got string"},
      {"world:getDynamicObjectInfo({})", "bad argument #1 to 'getDynamicObjectInfo'"},
      {"world.brightness = 'bright'", "number expected, got string"},
      {"world.teleportPos = 3", "vec3 expected, got number"},
      {"world:setCloseBoundingRadiusDistanceForBonedObjects('far')", "number expected, got string"},
      {"world.getTimeOfDayFraction(nil, vxm.vec3(1, 0, 0))", "calling function on nil object"},
  };
  for (const Case& c : cases) {
    // The error is fetched a second time only to print it when the check fails.
    EXPECT_NE(errorOf(c.statement).find(c.error), std::string::npos) << c.statement << " gave " << errorOf(c.statement);
  }
  // A world without its later components says so instead of failing.
  for (const char* call : {"world:exportDebugImage()", "world:logDebug()", "world:objectIsLoaded('1')",
                           "world:setDisableTransparantBuildObjectRender(true)",
                           "world:setCloseBoundingRadiusDistanceForBonedObjects(1)"}) {
    EXPECT_NE(errorOf(call).find("the world has no "), std::string::npos) << call << " gave " << errorOf(call);
  }
  // Unlike the calls above, getDynamicObjectInfo with a string answers nil on this world instead
  // of raising an error.
  EXPECT_EQ(eval("world:getDynamicObjectInfo('2a')"), "nil");
}

TEST_F(WorldLuaTest, SpeedCallbackIsKeptUntilClearedByFalseOrNil) {
  EXPECT_EQ(eval("world.speedMultiplierChangedFunction"), "nil");
  run("callback = function() end; world.speedMultiplierChangedFunction = callback");
  ASSERT_NE(world->speedMultiplierChangedFunction, nullptr);
  // rawequal shows that the property gives back the same function object that was stored, not a
  // wrapper.
  EXPECT_EQ(eval("rawequal(world.speedMultiplierChangedFunction, callback)"), "true");
  // The callback is set again before each clearing value, so both false and nil are tried starting
  // from a stored function.
  for (const char* cleared : {"false", "nil"}) {
    run("world.speedMultiplierChangedFunction = callback");
    run(std::string("world.speedMultiplierChangedFunction = ") + cleared);
    EXPECT_EQ(world->speedMultiplierChangedFunction, nullptr) << cleared;
    EXPECT_EQ(eval("world.speedMultiplierChangedFunction"), "nil") << cleared;
  }
}

// The hand-over at the end of the load, with the scripts' module as the game ships it or with one
// of its functions missing.
TEST(WorldLuaRegistrationTest, TheWorldModuleGetsTheWorldItsDataAndTheVRFlagThenTheWelcomeReachesTheLoadScreen) {
  struct Case {
    const char* what;
    const char* initialData;  // Lua expression, or null for none
    bool vrActive;
    const char* removedFunction;  // of "mainThread/world", or null
    const char* welcome;          // what setLoadState got after "gotWelcomeMessage"
    const char* logged;
  };
  // The welcome comes from initialData's welcomeMessage when there is one, otherwise from
  // worldName; the two cases with a function removed expect the logged message and a welcome of ""
  // or "nil".
  const Case cases[] = {
      {"the server's greeting", "{welcomeMessage = 'Welcome ashore'}", false, nullptr, "Welcome ashore", nullptr},
      {"no greeting: the world's name", "{}", true, nullptr, "Pelmora Bay", nullptr},
      {"no initial data", nullptr, false, nullptr, "Pelmora Bay", nullptr},
      {"no setBridge: logged, the load screen still told", "{welcomeMessage = 'hi'}", false, "setBridge", "",
       "Engine couldn't find expected function:setBridge"},
      {"no getWelcomeMessage", "{welcomeMessage = 'hi'}", false, "getWelcomeMessage", "nil",
       "Engine couldn't find expected function:getWelcomeMessage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh parts and a fresh Lua state for each case, so a removed module function or an earlier
    // listener cannot carry over.
    scene_test::WorldParts parts;
    lua_State* L = parts.environment->state();
    // The VR flag is set before the world is made, and the module is expected to report it after
    // registration.
    parts.vrState.active = c.vrActive;
    std::unique_ptr<World> world = parts.makeWorld();
    world->worldName = "Pelmora Bay";
    if (c.initialData) world->initialWorldDataRef = std::make_unique<VXLuaRef>(evalRef(*parts.environment, c.initialData));
    if (c.removedFunction) {
      pelmora_test::run(L, std::string("vxrequire('mainThread/world').") + c.removedFunction + " = nil");
    }
    // The listener keeps only the last state and its first detail, turned into a string, which is
    // what the welcome checks compare.
    pelmora_test::run(L, "vxrequire('mainThread/loadState').listener = function(state, details)\n"
                         "  seenState = state; seenWelcome = tostring(details[1]) end");
    // The capture starts before registerLua so that it catches the missing-function message that
    // registration logs.
    LogCapture log;
    world->registerLua();

    // In every case, registration leaves no initial-data reference on the world, including when
    // none was given.
    EXPECT_EQ(world->initialWorldDataRef, nullptr);
    EXPECT_EQ(pelmora_test::eval(L, "seenState"), "gotWelcomeMessage");
    EXPECT_EQ(pelmora_test::eval(L, "seenWelcome"), c.welcome);
    if (c.logged) {
      EXPECT_TRUE(log.contains(c.logged)) << log.contents();
    }
    // For the case without setBridge, the checks on the module's bridge and fields are skipped;
    // only the load-screen and log checks above apply.
    if (c.removedFunction && std::string(c.removedFunction) == "setBridge") continue;
    const std::string bridge = "vxrequire('mainThread/world').bridge";
    EXPECT_EQ(pelmora_test::eval(L, bridge + ".worldName"), "Pelmora Bay");
    EXPECT_EQ(pelmora_test::eval(L, "vxrequire('mainThread/world').vrActive"), c.vrActive ? "true" : "false");
    EXPECT_EQ(pelmora_test::eval(L, "type(vxrequire('mainThread/world').initialData)"),
              c.initialData ? "table" : "nil");
    // The object the scripts hold is this world.
    world->worldTime = 77.0;
    EXPECT_EQ(pelmora_test::eval(L, bridge + ".worldTime"), "77");
  }
}

// A speed callback that replaces itself while it runs: the logic interface holds the running one
// until it returns, the new one answers the next change.
class WorldLuaLogicTest : public WorldLuaTest {
 protected:
  WorldLuaLogicTest() : WorldLuaTest(true) {}
  void SetUp() override {
    WorldLuaTest::SetUp();
    // The loaded flag is set by hand after the logic interface is made, and the staged load is
    // never run.
    world->createLogicInterface(WorldLogicSettings{});
    world->loaded_ = true;
  }
  // Pushes a world-time message straight onto the logic's output queue, then has the logic
  // interface take it on this thread, which is where the script callback runs.
  void speedChange(double multiplier, int32_t index) {
    world->logicInterface->logic->outputQueue.push(
        LogicThreadMessage{LOGIC_OUTPUT_WORLD_TIME, new WorldTimeUpdate{world->worldTime, multiplier, index}});
    world->logicInterface->update();
  }
};

TEST_F(WorldLuaLogicTest, ASpeedCallbackReplacedDuringItsOwnCallFinishesAndTheNewOneAnswersNext) {
  // The first callback installs a second one while it is running, and collectgarbage forces a
  // collection after the world stops referring to the running function.
  run("calls = {}\n"
      "world.speedMultiplierChangedFunction = function(multiplier, index)\n"
      "  calls[#calls + 1] = 'first ' .. multiplier .. '/' .. index\n"
      "  world.speedMultiplierChangedFunction = function(m, i) calls[#calls + 1] = 'second ' .. m .. '/' .. i end\n"
      "  collectgarbage()\n"
      "  calls[#calls + 1] = 'first done'\n"
      "end");
  speedChange(4.0, 3);
  // "first done" shows that the replaced function ran to its end; the new one was not called for
  // this same change.
  EXPECT_EQ(eval("table.concat(calls, ',')"), "first 4/3,first done");
  speedChange(2.0, 2);
  EXPECT_EQ(eval("table.concat(calls, ',')"), "first 4/3,first done,second 2/2");
  // Cleared from inside its own call: nothing is called afterwards.
  run("world.speedMultiplierChangedFunction = function() calls[#calls + 1] = 'last'; "
      "world.speedMultiplierChangedFunction = false end");
  // The callback runs once and clears itself; the change to 8.0 then reaches no callback, so
  // "last" appears only once.
  speedChange(1.0, 1);
  speedChange(8.0, 4);
  EXPECT_EQ(eval("table.concat(calls, ',')"), "first 4/3,first done,second 2/2,last");
  EXPECT_EQ(world->speedMultiplierChangedFunction, nullptr);
}

// The physics functions lead to the world's physics queries, "setObjectTypesForMainThreadPhysicsSet"
// among them though it is registered apart from the others.
TEST_F(WorldLuaTest, PhysicsFunctionsReachTheWorldsQueries) {
  services_test::ModelShelf shelf;
  services_test::TestWorldSource worldSource;
  services_test::TestRendererSource rendererSource;
  services_test::TestAnimationSource animationSource{shelf};
  // PhysicsQueries keeps pointers to these local sources, which is why it is dropped at the end of
  // this body.
  world->physicsQueries = std::make_unique<PhysicsQueries>(shelf.lookup(), parts.environment.get(), &worldSource,
                                                           &rendererSource, &animationSource);
  const glm::dvec3 player(0.0, 1.0, 0.0);
  services_test::SnapshotWriter writer(*world->physicsQueries);
  // One object of type 4 is placed at the player, and fill builds the snapshot around that
  // position, so the object counts as loaded.
  writer.addObject(0xabc, 4, player, 0.5 * services_test::kToWorld);
  writer.fill(player);

  // Object IDs are passed as hex strings: 'abc' names the added object, and 'abd' names none.
  EXPECT_EQ(eval("world:objectIsLoaded('abc')"), "true");
  EXPECT_EQ(eval("world:objectIsLoaded('abd')"), "false");
  run("world:setObjectTypesForMainThreadPhysicsSet(2, {4, 9})");
  // The types are stored as a set under the set index given as the first argument.
  EXPECT_EQ(world->physicsQueries->physicsSets.at(2), (std::set<uint32_t>{4, 9}));
  run("world:setCloseBoundingRadiusDistanceForBonedObjects(0.25)");
  EXPECT_EQ(world->physicsQueries->animatedExactRange, 0.25);
  // A ray of no length hits nothing: an empty table, no keys at all.
  EXPECT_EQ(eval("next(world:rayTest(vxm.vec3(0, 1, 0), vxm.vec3(0, 1, 0), nil, nil, false))"), "nil");
  // Dropped here because the sources it points to end with this body, while the world lives on in
  // the fixture until teardown.
  world->physicsQueries.reset();
}

// The lighting manager and the object renderer, made as the staged load makes them.
class WorldLuaRendererTest : public render_test::ValidatedTest {
 protected:
  void SetUp() override {
    ValidatedTest::SetUp();
    cache = render_test::sharedCache().cache.get();
    parts = std::make_unique<scene_test::WorldParts>(true);
    world = parts->makeWorld();
    world->worldSeed = 1234;
    // The lighting manager is made first because the object renderer takes a pointer to it and to
    // the animation manager; registerLua comes after all of them, so the script calls reach these
    // components.
    world->lightingManager = std::make_unique<LightingManager>(cache->context, world.get(), glm::dvec3(0.0, 1.0, 0.0),
                                                               cache->atmosphere.get(), cache->randomDirectionTexture);
    world->animationManager = std::make_unique<AnimationManager>(cache->luaEnvironment, cache);
    world->gameObjectRenderer = std::make_unique<GameObjectRenderer>(
        world.get(), world->luaEnvironment, glm::dvec3(0.0, 1.0, 0.0), world->lightingManager.get(),
        cache->atmosphere.get(), world->animationManager.get());
    world->registerLua();
    pelmora_test::run(L(), "world = vxrequire('mainThread/world').bridge");
  }
  void TearDown() override {
    // Waits until the Vulkan device is idle before the world and its renderers go, so no submitted
    // GPU work still uses their objects; the world goes before the parts it was made from.
    vkDeviceWaitIdle(cache->context->device);
    world.reset();
    parts.reset();
    ValidatedTest::TearDown();
  }
  lua_State* L() { return parts->environment->state(); }

  VXCache* cache = nullptr;
  std::unique_ptr<scene_test::WorldParts> parts;
  std::unique_ptr<World> world;
};

TEST_F(WorldLuaRendererTest, DynamicObjectInfoIsTheSettledTransformOrNil) {
  // The record is keyed by 0x2a, while the scripts ask for it with the hex string '2a'.
  ObjectRenderRecord& record = world->gameObjectRenderer->dynamicRecords[0x2a];
  record.renderPos = glm::dvec3(0.25, 1.0, -0.5);
  record.renderRotation = glm::angleAxis(0.5, glm::normalize(glm::dvec3(1.0, 2.0, 0.5)));

  pelmora_test::run(L(), "info = world:getDynamicObjectInfo('2a')");
  EXPECT_EQ(pelmora_test::eval(L(), "info.found"), "true");
  EXPECT_EQ(luaRefToVec3(evalRef(*parts->environment, "info.pos")), record.renderPos);
  const glm::dmat3 rotation = luaRefToMat3(evalRef(*parts->environment, "info.rotation"));
  const glm::dmat3 expected = glm::mat3_cast(record.renderRotation);
  // The script's rotation must match glm's matrix for the record's quaternion in every element.
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 3; ++r) EXPECT_DOUBLE_EQ(rotation[c][r], expected[c][r]) << c << "," << r;
  }
  // The record is the scripts' own copy.
  pelmora_test::run(L(), "info.found = false; info.pos = vxm.vec3(9, 9, 9)");
  EXPECT_EQ(pelmora_test::eval(L(), "info.pos.x"), "9");
  EXPECT_EQ(record.renderPos, glm::dvec3(0.25, 1.0, -0.5));

  // A key with no record, the string '0', and a number instead of a hex string all give nil.
  for (const char* unknown : {"'2b'", "'0'", "43"}) {
    EXPECT_EQ(pelmora_test::eval(L(), std::string("world:getDynamicObjectInfo(") + unknown + ")"), "nil") << unknown;
  }
}

TEST_F(WorldLuaRendererTest, SwitchesAndRequestsReachTheRenderers) {
  GameObjectRenderer& renderer = *world->gameObjectRenderer;
  pelmora_test::run(L(), "world:setDisableTransparantBuildObjectRender(true)");
  EXPECT_TRUE(renderer.transparentBuildObjectsDisabled);
  pelmora_test::run(L(), "world:setDisableTransparantBuildObjectRender(false)");
  EXPECT_FALSE(renderer.transparentBuildObjectsDisabled);

  EXPECT_FALSE(world->lightingManager->debugImageExportRequested);
  pelmora_test::run(L(), "world:exportDebugImage()");
  EXPECT_TRUE(world->lightingManager->debugImageExportRequested);

  // "logDebug" lists the instanced groups by their total vertex count.
  const auto crate = static_cast<int32_t>(
      pelmora_test::number(cache->luaEnvironment->state(), "vxrequire('common/model'):modelIndexForName('crate')"));
  // Worked: 36 vertices x 3 instances gives the 108 total that the log line must show.
  renderer.modelVertexCounts[crate] = 36;
  renderer.instanceCategories[0][crate].instanceCount = 3;
  LogCapture log;
  pelmora_test::run(L(), "world:logDebug()");
  EXPECT_TRUE(log.contains("3 instances of crate.glb, total verts:108")) << log.contents();
  // Takes out the entry this test added, so the renderer is left with what it had before the test.
  renderer.instanceCategories[0].erase(crate);
}

}  // namespace
