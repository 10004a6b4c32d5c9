// The logic object over the real internal server and world: starting, the message loop and its
// bursts, the initialisation of the client world, the logic frame, uploads, animation hand-overs
// and the end of the thread.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "LogicHarness.h"
#include "LogicTestSupport.h"
#include "PlanetTestSupport.h"
#include "common/TestSupport.h"
#include "foundation/Files.h"
#include "foundation/Paths.h"
#include "foundation/Timer.h"
#include "objects/Physics.h"
#include "render/RenderTestSupport.h"
#include "scripting/LuaSerialization.h"
#include "scripting/RandomNumbers.h"
#include "server/InternalServerController.h"
#include "server/ServerWorld.h"
#include "server/ServerWorldTestSupport.h"
#include "terrain/TerrainGenerator.h"

namespace logic_test {
namespace {

using namespace std::chrono_literals;

bool textContains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Holds the logic thread inside a frame until released: set `armed`, and the next terrain update
// waits there.
class FrameGate {
 public:
  // Runs after the hook the test set before, if any.
  void hook(TestClientWorld& world) {
    world.afterTerrainUpdate = [this, earlier = world.afterTerrainUpdate](RecordingClientTerrain& terrain) {
      if (earlier) earlier(terrain);
      std::unique_lock lock(mutex_);
      if (!armed_) return;
      armed_ = false;
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !held_; });
    };
  }
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  bool waitUntilHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, pelmora_test::scaledWait(60s), [this] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool held_ = false;
};

class LogicLoopTest : public render_test::ValidatedTest {};

// ---- Starting -------------------------------------------------------------------------------------

TEST_F(LogicLoopTest, ANewLocalWorldPostsWorldInfoThenReadyToLoadAndMovesTheLogIntoTheWorld) {
  TestMainEnd main;
  main.createLocalWorld("a", "b");
  ASSERT_TRUE(main.waitForOutput(LOGIC_OUTPUT_READY_TO_LOAD_WORLD));
  const std::vector<uint8_t> types = main.outputTypes();
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[0], LOGIC_OUTPUT_WORLD_INFO);
  EXPECT_EQ(types[1], LOGIC_OUTPUT_READY_TO_LOAD_WORLD);

  const ClientWorldInfo info = *main.last(LOGIC_OUTPUT_WORLD_INFO).worldInfo;
  EXPECT_EQ(info.worldName, "a");
  EXPECT_EQ(info.seed, "b");
  EXPECT_TRUE(isWorldIdentifier(info.worldID)) << info.worldID;

  // The thread's log began in the save folder and goes on in the world's "logs" folder.
  EXPECT_TRUE(fileExistsAtPath(getSavePath("logicLog.log")));
  const std::string worldLog = getPlayerWorldPath(main.options.playerID, info.worldID, "logs/logicLog.log");
  EXPECT_TRUE(main.pumpUntil([&] { return fileExistsAtPath(worldLog); }, 10.0));
}

TEST_F(LogicLoopTest, TheInternalServerKnowsThePlayerByTheFirstSixCharactersOfTheIdentifier) {
  struct Case {
    std::string playerID;
    std::string clientName;
  };
  for (const Case& c : {Case{"abc", "abc"}, Case{"76561198000000001", "765611"}}) {
    MainEndOptions options;
    options.playerID = c.playerID;
    TestMainEnd main(options);
    // A world that does not exist: the server refuses it at once, the name is given all the same.
    main.logic().loadWorld(std::string(40, 'e'), {});
    ASSERT_NE(main.logic().internalServer, nullptr);
    EXPECT_EQ(main.logic().internalServer->name, c.clientName) << c.playerID;
    EXPECT_EQ(main.logic().internalServer->idString, c.playerID);
  }
}

TEST_F(LogicLoopTest, AWorldIdentifierThatIsNotFortyLowerCaseHexDigitsStartsNothing) {
  for (const std::string& worldID : {std::string(""), std::string("../../../etc"), std::string(40, 'A'),
                                     std::string(39, 'a')}) {
    TestMainEnd main;
    main.logic().loadWorld(worldID, {});
    EXPECT_EQ(main.logic().internalServer, nullptr) << worldID;
    EXPECT_FALSE(main.logic().logicThread.joinable());
    ASSERT_TRUE(main.waitForOutput(LOGIC_OUTPUT_JOIN_REFUSED, 5.0)) << worldID;
    EXPECT_FALSE(main.last(LOGIC_OUTPUT_JOIN_REFUSED).refusal->reason.empty());
    EXPECT_EQ(main.count(LOGIC_OUTPUT_WORLD_INFO), 0u);
  }
}

// ---- Initialisation -------------------------------------------------------------------------------

// The biome recorder's count of qbBiomeInit calls, with the context and slot 1 of the last call; 0
// while the library is not loaded.
int biomeInitCalls(const std::string& libraryPath, const void** context = nullptr, const void** slot1 = nullptr) {
  void* handle = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return 0;
  using RecordFn = int (*)(const void**, const void**, const void**);
  int calls = 0;
  if (auto record = reinterpret_cast<RecordFn>(dlsym(handle, "testBiomeInitRecord"))) {
    const void* unused[3];
    calls = record(context ? context : &unused[0], &unused[1], slot1 ? slot1 : &unused[2]);
  }
  dlclose(handle);
  return calls;
}

TEST_F(LogicLoopTest, InitialisationBuildsTheClientWorldInOrderThenRunsEachLibrarysBiomeInitOnce) {
  // A world mod whose native library records its qbBiomeInit calls (the server's world loads it too).
  const std::string modFolder = getSavePath("mods/recorder");
  server_test::writeModFolder(modFolder, "1", "nativeLibrary = lib/recorder\n");
  const std::string libraryPath = modFolder + "/lib/recorder.so";
  createDirectoriesIfNeededForFilePath(libraryPath);
  ASSERT_EQ(symlink(planet_test::testModPath("biomeInitRecorder").c_str(), libraryPath.c_str()), 0);

  TestMainEnd main;
  main.loadPreparedWorld("b", {"recorder"});
  const int callsBefore = biomeInitCalls(libraryPath);
  main.makeClientWorld();

  Logic& logic = main.logic();
  RecordingClientTerrain* terrain = main.world.terrain;
  RecordingClientObjects* objects = main.world.objects;
  ASSERT_NE(terrain, nullptr);
  ASSERT_NE(objects, nullptr);
  EXPECT_TRUE(logic.ready);

  // Physics, terrain, manager, in that order, the physics world linked to the terrain; the manager
  // in slot 1 of the native context.
  const std::vector<std::string> order = main.world.journal.entries();
  auto at = [&](const std::string& prefix) {
    for (size_t i = 0; i < order.size(); ++i) {
      if (order[i].compare(0, prefix.size(), prefix) == 0) return static_cast<int>(i);
    }
    return -1;
  };
  ASSERT_GE(at("terrain.init"), 0);
  EXPECT_LT(at("terrain.init"), at("objects.init"));
  EXPECT_EQ(order[at("terrain.init")], "terrain.init " + logic.worldID);
  EXPECT_EQ(order[at("objects.init")], "objects.init " + main.options.playerID + " " + logic.worldID);
  EXPECT_NE(logic.clientPhysics->dynamicsWorld, nullptr);
  EXPECT_EQ(logic.clientPhysics->terrain, static_cast<Terrain*>(terrain));
  EXPECT_EQ(logic.clientPhysics->gom, static_cast<GOM*>(objects));
  EXPECT_EQ(objects->physics, logic.clientPhysics.get());
  EXPECT_EQ(objects->terrain, static_cast<Terrain*>(terrain));
  EXPECT_EQ(terrain->gameObjectManager, static_cast<TerrainObjectManagerHooks*>(objects));
  EXPECT_EQ(logic.nativeModContext.objectManager, static_cast<void*>(static_cast<GOM*>(objects)));
  EXPECT_EQ(logic.nativeModContext.terrainGenerator, static_cast<void*>(terrain->getGenerator()));

  const void* context = nullptr;
  const void* slot1 = nullptr;
  EXPECT_EQ(biomeInitCalls(libraryPath, &context, &slot1), callsBefore + 1);
  EXPECT_EQ(context, &logic.nativeModContext);
  EXPECT_EQ(slot1, static_cast<void*>(static_cast<GOM*>(objects)));
}

TEST_F(LogicLoopTest, AFailedInitialisationRefusesTheJoinAndTheThreadStillAnswersShutdown) {
  TestMainEnd main;
  main.world.failTerrainInit = true;
  main.loadPreparedWorld();
  ReceivedOutput info = main.last(LOGIC_OUTPUT_WORLD_INFO);
  main.logic().createClientWorld(info.worldInfo->worldID, 5, 22, nullptr, nullptr, nullptr, {1, 0, 0}, {1, 0, 0},
                                 false, "", {});
  ASSERT_TRUE(main.waitForOutput(LOGIC_OUTPUT_JOIN_REFUSED)) << main.logicLog();
  EXPECT_TRUE(textContains(main.last(LOGIC_OUTPUT_JOIN_REFUSED).refusal->reason, "the test terrain refuses to start"));
  EXPECT_TRUE(textContains(main.logicLog(), "ERROR:The client world could not be initialised"));

  // Not ready: updates only poll, no frame runs.
  main.postUpdate(main.frameAt({1, 0, 0}));
  main.postEmptyUpdate();
  main.destroyLogic();
  EXPECT_EQ(main.world.journal.count("terrain.update"), 0u);
  EXPECT_EQ(main.world.journal.count("terrain.deleted"), 1u);
}

// The Lua state of the logic thread is made ahead of the client world: as soon as the world is
// ready to load, while the main thread loads. The initialisation keeps it when it was made for the
// world the main thread asks for, and makes it again for any other.
struct ClientWorldRequest {
  std::string worldID;
  int32_t seed = 0;
  int32_t maxLevel = 0;
  std::string options;
};

// What the main thread asks for the world it was told of (as TestMainEnd::makeClientWorld does).
ClientWorldRequest requestForAnnouncedWorld(const TestMainEnd& main) {
  const ClientWorldInfo world = *main.last(LOGIC_OUTPUT_WORLD_INFO).worldInfo;
  return {world.worldID, static_cast<int32_t>(RandomNumberGenerator::seedFromText(world.seed)),
          ServerWorld::kLevelsWithoutReduction - world.terrainLevelReduction, world.worldGenOptions};
}

class EarlyLuaTest : public LogicLoopTest {
 protected:
  // A fresh logic object at a prepared world, up to its Lua state made ahead: nothing of the client
  // world exists yet. Every Lua state the logic thread makes is recorded in the client world's
  // journal (so its place among the world's calls shows) and remembered.
  void prepareWorld() {
    main.reset();
    main = std::make_unique<TestMainEnd>();
    lastMade = nullptr;
    main->logic().environmentPrepared = [this](VXLuaEnvironment& environment) {
      main->world.journal.record("lua.prepared");
      lastMade = &environment;
    };
    main->loadPreparedWorld();
    ASSERT_TRUE(main->waitForOutput(LOGIC_OUTPUT_READY_TO_LOAD_WORLD)) << main->logicLog();
    ASSERT_TRUE(main->pumpUntil([&] { return main->world.journal.count("lua.prepared") == 1; })) << main->logicLog();
    EXPECT_EQ(main->world.journal.entries(), std::vector<std::string>{"lua.prepared"});
  }
  void makeClientWorld(const ClientWorldRequest& request) {
    // Another world's client terrain reads the pre-generation cache in that world's folder.
    const std::string cache = getPlayerWorldPath(main->options.playerID, request.worldID, "terrainPreGenCache");
    if (!fileExistsAtPath(cache)) {
      createDirectoriesIfNeededForFilePath(cache);
      const std::string announced = getPlayerWorldPath(main->options.playerID, requestForAnnouncedWorld(*main).worldID,
                                                       "terrainPreGenCache");
      std::filesystem::copy_file(announced, cache);
    }
    const glm::dvec3 position(1.0, 0.0, 0.0);
    main->clientWorldMade = true;
    main->logic().createClientWorld(request.worldID, request.seed, request.maxLevel, nullptr, nullptr,
                                    &main->queries, position, position, false, request.options, {});
    main->runFrames(1);
  }
  // The Lua states made before the client terrain's initialisation.
  std::vector<std::string> statesBeforeTerrainInit() {
    std::vector<std::string> before;
    for (const std::string& entry : main->world.journal.entries()) {
      if (entry.rfind("terrain.init", 0) == 0) return before;
      if (entry == "lua.prepared") before.push_back(entry);
    }
    ADD_FAILURE() << "the client terrain was not initialised";
    return before;
  }

  std::unique_ptr<TestMainEnd> main;
  std::atomic<VXLuaEnvironment*> lastMade{nullptr};
};

TEST_F(EarlyLuaTest, TheStateMadeWhenTheWorldIsReadyToLoadIsTheOneTheClientWorldIsInitialisedIn) {
  prepareWorld();
  VXLuaEnvironment* early = lastMade;
  makeClientWorld(requestForAnnouncedWorld(*main));

  Logic& logic = main->logic();
  ASSERT_TRUE(logic.ready) << main->logicLog();
  EXPECT_EQ(statesBeforeTerrainInit(), std::vector<std::string>{"lua.prepared"});
  EXPECT_EQ(main->world.journal.count("lua.prepared"), 1u);
  EXPECT_EQ(logic.luaEnvironment.get(), early);
  EXPECT_FALSE(textContains(main->logicLog(), "made for another world"));
}

TEST_F(EarlyLuaTest, AClientWorldForAnotherWorldMakesTheStateAgainForThatWorld) {
  struct Case {
    const char* name;
    std::function<void(ClientWorldRequest&, VXLuaEnvironment&)> change;
  };
  const Case cases[] = {
      {"another world identifier", [](ClientWorldRequest& r, VXLuaEnvironment&) { r.worldID = std::string(40, 'c'); }},
      {"another seed", [](ClientWorldRequest& r, VXLuaEnvironment&) { r.seed += 1; }},
      {"another detail", [](ClientWorldRequest& r, VXLuaEnvironment&) { r.maxLevel -= 1; }},
      {"other generation options",
       [](ClientWorldRequest& r, VXLuaEnvironment& lua) {
         ASSERT_TRUE(lua.runString("testWorldGenOptions = {scales = vxrequire('common/vxm').vec3(0.25, 2.0, 1.0)}"));
         r.options = serializeLuaValue(LuaRef::getGlobal(lua.state(), "testWorldGenOptions"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prepareWorld();
    ClientWorldRequest request = requestForAnnouncedWorld(*main);
    c.change(request, main->mainLua());
    makeClientWorld(request);

    Logic& logic = main->logic();
    ASSERT_TRUE(logic.ready) << main->logicLog();
    // Made again, for the world asked for, before its terrain was initialised in it.
    EXPECT_EQ(statesBeforeTerrainInit(), (std::vector<std::string>{"lua.prepared", "lua.prepared"}));
    EXPECT_EQ(logic.luaEnvironment.get(), lastMade.load());
    EXPECT_TRUE(
        textContains(main->logicLog(), "The logic thread's Lua state was made for another world; it is made again"));
    ASSERT_TRUE(logic.preparedWorld.has_value());
    EXPECT_TRUE(*logic.preparedWorld ==
                (Logic::PreparedWorld{request.worldID, request.seed, request.maxLevel, request.options}));
    EXPECT_EQ(main->world.journal.withPrefix("terrain.init"),
              std::vector<std::string>{"terrain.init " + request.worldID});
  }
}

// ---- The loop -----------------------------------------------------------------------------------------

class ReadyWorldTest : public LogicLoopTest {
 protected:
  void startWorld() {
    gate.hook(main.world);
    main.loadPreparedWorld();
    main.makeClientWorld();
  }
  TestMainEnd main;
  FrameGate gate;
};

TEST_F(ReadyWorldTest, ABurstRunsOneFrameForItsNewestUpdateAndUpdatesWithoutPayloadOnlyPoll) {
  startWorld();
  const size_t framesBefore = main.world.journal.count("terrain.update");

  // The logic thread is held inside a frame while three updates queue up behind it.
  gate.arm();
  main.postUpdate(main.frameAt({1, 0, 0}));
  ASSERT_TRUE(gate.waitUntilHeld());
  main.postUpdate(main.frameAt({0, 0, 1}));
  main.postEmptyUpdate();
  main.postUpdate(main.frameAt({0, 1, 0}));
  gate.release();
  ASSERT_TRUE(main.pumpUntil([&] { return main.world.journal.count("terrain.update") == framesBefore + 2; }));

  // Five updates without payload, then one with: one more frame in all.
  for (int i = 0; i < 5; ++i) main.postEmptyUpdate();
  main.runFrames(1, {0, 0, -1});
  const std::vector<std::string> frames = main.world.journal.withPrefix("terrain.update");
  ASSERT_EQ(frames.size(), framesBefore + 3);
  // The held frame, then one frame for the newest payload of the burst (the first was freed unread).
  EXPECT_TRUE(textContains(frames[framesBefore], "pos=1,0,0")) << frames[framesBefore];
  EXPECT_TRUE(textContains(frames[framesBefore + 1], "pos=0,1,0")) << frames[framesBefore + 1];
  EXPECT_TRUE(textContains(frames[framesBefore + 2], "pos=0,0,-1")) << frames[framesBefore + 2];
}

TEST_F(ReadyWorldTest, ABurstEndsAtShutdownAndLaterMessagesAreOnlyFreed) {
  startWorld();
  const size_t framesBefore = main.world.journal.count("terrain.update");
  gate.arm();
  main.postUpdate(main.frameAt({1, 0, 0}));
  ASSERT_TRUE(gate.waitUntilHeld());
  main.postUpdate(main.frameAt({0, 1, 0}));
  main.post(LOGIC_INPUT_SHUTDOWN);
  main.postUpdate(main.frameAt({0, 0, 1}));
  main.post(LOGIC_INPUT_CALL_LOGIC_THREAD_FUNCTION, main.makeCall("anything", "1", "late"));
  gate.release();
  main.logic().logicThread.join();

  EXPECT_EQ(main.world.journal.count("terrain.update"), framesBefore + 1);
  EXPECT_EQ(main.world.journal.count("terrain.deleted"), 1u);
  EXPECT_EQ(main.logic().luaEnvironment, nullptr);
  EXPECT_EQ(main.logic().internalServer, nullptr);
  // The destructor frees the update and the call left on the queue; the call's callback is the
  // main thread's, released here.
  main.destroyLogic();
  EXPECT_EQ(main.received("late"), "nil");
}

TEST_F(LogicLoopTest, CallsBeforeTheWorldIsReadyAreLoggedAndFreed) {
  TestMainEnd main;
  main.loadPreparedWorld();
  auto* result = new FunctionCallResult;
  result->call.reset(main.makeCall("anything", "nil", "five"));
  main.post(LOGIC_INPUT_CALL_SERVER_FUNCTION, main.makeCall("serverSide", "{1, 2}", "three"));
  main.post(LOGIC_INPUT_CALL_LOGIC_THREAD_FUNCTION, main.makeCall("logicSide", "'x'", "four"));
  main.post(LOGIC_INPUT_MAIN_THREAD_FUNCTION_RESULT, result);
  for (int code : {3, 4, 5}) {
    const std::string line =
        "ERROR:Logic thread got request of type " + std::to_string(code) + " before I'm ready. Probably leaking.";
    EXPECT_TRUE(main.pumpUntil([&] { return textContains(main.logicLog(), line); }, 10.0)) << line;
  }
  // No callback ran; the thread goes on and initialises when asked.
  EXPECT_EQ(main.received("four"), "nil");
  main.makeClientWorld();
  EXPECT_TRUE(main.logic().ready);
}

// ---- The frame ------------------------------------------------------------------------------------------

TEST_F(LogicLoopTest, TheFrameClampsDtAndHandsTheScriptsTheFrameAndGoesOnAfterAScriptError) {
  TestMainEnd main;
  std::atomic<int64_t> clock{0};
  main.logic().frameTimer = std::make_unique<Timer>([&clock] { return clock.load(); });
  main.world.logicScript = R"(
    local logic = vxrequire("logicThread/logic")
    logic.update = function(self, dt, speed, pos, dir, mapMode, renderDistance)
      if mapMode == 7 then error("the update script broke") end
      journal(string.format("update dt=%.17g speed=%.17g pos=%.17g,%.17g,%.17g dir=%.17g,%.17g,%.17g map=%s distance=%.17g",
        dt, speed, pos.x, pos.y, pos.z, dir.x, dir.y, dir.z, tostring(mapMode), renderDistance))
    end
    vxrequire("common/timer"):addUpdateTimer(function(dt) journal(string.format("timer dt=%.17g", dt)) end)
  )";
  main.loadPreparedWorld();
  main.makeClientWorld();

  auto frameWith = [&](int64_t step, int32_t mapMode) {
    clock += step;
    LogicFrameInput input = main.frameAt({0, 0, 1});
    input.speedMultiplier = 2.5;
    input.mapMode = mapMode;
    input.renderDistance = 7.25;
    input.viewDirection = {0.5, 0.25, -1.0};
    main.runFrame(input);
  };
  frameWith(2'000'000'000, 3);  // a pause of two seconds counts as one
  frameWith(250'000'000, 7);    // the update script raises
  frameWith(-1'000'000'000, 3);  // a clock that went back counts as no time
  frameWith(500'000'000, 3);

  const std::vector<std::string> updates = main.world.journal.withPrefix("update ");
  const std::vector<std::string> timers = main.world.journal.withPrefix("timer ");
  ASSERT_GE(updates.size(), 3u);
  EXPECT_EQ(updates[updates.size() - 3],
            "update dt=1 speed=2.5 pos=0,0,1 dir=0.5,0.25,-1 map=3 distance=7.25");
  EXPECT_EQ(updates[updates.size() - 2], "update dt=0 speed=2.5 pos=0,0,1 dir=0.5,0.25,-1 map=3 distance=7.25");
  EXPECT_EQ(updates.back(), "update dt=0.5 speed=2.5 pos=0,0,1 dir=0.5,0.25,-1 map=3 distance=7.25");
  ASSERT_GE(timers.size(), 4u);
  EXPECT_EQ(timers[timers.size() - 4], "timer dt=1");
  EXPECT_EQ(timers[timers.size() - 3], "timer dt=0.25");
  EXPECT_TRUE(textContains(main.logicLog(), "the update script broke"));
  // The terrain heard the clamped step too, every frame.
  const std::vector<std::string> frames = main.world.journal.withPrefix("terrain.update");
  EXPECT_TRUE(textContains(frames[frames.size() - 4], "terrain.update dt=1 ")) << frames[frames.size() - 4];
  EXPECT_TRUE(textContains(frames[frames.size() - 3], "map=7")) << frames[frames.size() - 3];
}

TEST_F(ReadyWorldTest, AFrameThatThrowsIsLoggedAndTheNextFrameRuns) {
  std::atomic<bool> failNext{false};
  main.world.afterObjectsFrame = [&](RecordingClientObjects&) {
    if (failNext.exchange(false)) throw std::runtime_error("the object manager broke");
  };
  startWorld();
  failNext = true;
  main.runFrames(1);
  main.runFrames(2);
  EXPECT_TRUE(textContains(main.logicLog(), "ERROR:A logic frame failed: the object manager broke"));
  EXPECT_GE(main.world.journal.count("objects.updateFrame"), 3u);
}

TEST_F(ReadyWorldTest, UploadsAreRecordedOnlyWithWorkOneAtATimeTerrainFirst) {
  std::atomic<int> terrainWork{0};
  std::atomic<bool> objectWork{false};
  main.world.afterTerrainUpdate = [&](RecordingClientTerrain& terrain) {
    if (terrainWork > 0) {
      --terrainWork;
      terrain.levelMeshDirty[terrain.levels - 1] = 1;
    }
  };
  main.world.afterObjectsFrame = [&](RecordingClientObjects& objects) {
    if (objectWork.exchange(false)) objects.pendingUploads = true;
  };
  startWorld();

  // Nothing to upload: nothing recorded.
  main.runFrames(3);
  EXPECT_EQ(main.world.journal.count("terrain.recordUploads"), 0u);
  EXPECT_EQ(main.world.journal.count("objects.recordRenderUploads"), 0u);

  // Work in the terrain and the manager: one buffer, the terrain's uploads first.
  terrainWork = 1;
  objectWork = true;
  main.runFrames(1, {1, 0, 0}, false);
  ASSERT_TRUE(main.pumpUntil([&] { return main.world.journal.count("objects.recordRenderUploads") == 1; }));
  std::vector<std::string> entries = main.world.journal.entries();
  auto terrainAt = std::find(entries.begin(), entries.end(), "terrain.recordUploads 1");
  auto objectsAt = std::find(entries.begin(), entries.end(), "objects.recordRenderUploads");
  ASSERT_NE(terrainAt, entries.end());
  EXPECT_LT(terrainAt, objectsAt);

  // While no frame is presented the upload stays in flight: more work records nothing.
  terrainWork = 100;
  main.runFrames(3, {1, 0, 0}, false);
  EXPECT_EQ(main.world.journal.count("terrain.recordUploads"), 1u);
  EXPECT_TRUE(textContains(main.world.journal.withPrefix("terrain.update").back(), "inFlight=1"));

  // Presented frames acknowledge it; the work that waited meanwhile (the terrain kept its flag) is
  // recorded at once.
  terrainWork = 0;
  auto frameAndCheck = [&](const std::function<bool()>& done) { return main.runFramesUntil(done, 60.0, true); };
  ASSERT_TRUE(frameAndCheck([&] { return main.world.journal.count("terrain.recordUploads") == 2; }));
  // Once that one is acknowledged as well, nothing is in flight and the buffer holds its fill.
  ASSERT_TRUE(frameAndCheck([&] {
    const std::vector<std::string> all = main.world.journal.entries();
    auto recorded = std::find(all.begin(), all.end(), "terrain.recordUploads 2");
    return std::any_of(recorded, all.end(), [](const std::string& entry) {
      return entry.rfind("terrain.update", 0) == 0 && textContains(entry, "inFlight=0");
    });
  }));
  RecordingClientTerrain* terrain = main.world.terrain;
  ASSERT_NE(terrain, nullptr);
  uint32_t firstWord = 0;
  std::memcpy(&firstWord, terrain->uploadBuffer.allocInfo.pMappedData, sizeof firstWord);
  EXPECT_EQ(firstWord, 2u);
  EXPECT_EQ(main.world.journal.count("terrain.recordUploads"), 2u);
}

// The terrain's slots are triple-buffered: while the renderer has not taken every frame the terrain
// published, it may still be about to sample the slot the next upload would write, so the terrain's
// work waits (the manager's does not) and is recorded once the renderer has caught up.
TEST_F(ReadyWorldTest, TheTerrainsUploadsWaitWhileTheRendererIsBehindItsFrames) {
  std::atomic<bool> terrainWork{false}, objectWork{false};
  main.world.afterTerrainUpdate = [&](RecordingClientTerrain& terrain) {
    if (terrainWork.exchange(false)) terrain.levelMeshDirty[terrain.levels - 1] = 1;
  };
  main.world.afterObjectsFrame = [&](RecordingClientObjects& objects) {
    if (objectWork.exchange(false)) objects.pendingUploads = true;
  };
  startWorld();
  RecordingClientTerrain* terrain = main.world.terrain;
  ASSERT_NE(terrain, nullptr);
  terrain->rendererBehind = true;

  terrainWork = true;
  objectWork = true;
  ASSERT_TRUE(main.runFramesUntil([&] { return main.world.journal.count("objects.recordRenderUploads") == 1; },
                                  60.0, true));
  main.runFrames(3);
  EXPECT_EQ(main.world.journal.count("terrain.recordUploads"), 0u);

  terrain->rendererBehind = false;
  ASSERT_TRUE(main.runFramesUntil([&] { return main.world.journal.count("terrain.recordUploads") == 1; }, 60.0,
                                  true));
}

TEST_F(ReadyWorldTest, AnimationChangesAreHandedOverByTheBufferIndexOfTheUpdates) {
  Logic& logic = main.logic();
  // Before the thread starts: buffer 1 (the one the scripts write first) holds a change of object
  // 9; buffer 0 holds what an earlier hand-over left: object 5 changed, object 6 to be erased.
  logic.animationChanges[1][9] = AnimationChange{2, 3, 0.5};
  logic.changedAnimationObjects[1] = {9};
  logic.animationChanges[0][5] = AnimationChange{1, 1, 1.0};
  logic.animationChanges[0][6] = AnimationChange{1, 2, 1.0};
  logic.changedAnimationObjects[0] = {5};
  logic.animationEraseSets[0] = {6};
  main.applyAnimationBatches = false;  // the main end keeps index 0
  startWorld();
  main.runFrames(3);

  ASSERT_EQ(main.count(LOGIC_OUTPUT_ANIMATION_CHANGES), 1u);
  const ReceivedOutput batch = main.last(LOGIC_OUTPUT_ANIMATION_CHANGES);
  ASSERT_EQ(batch.animationChanges.size(), 1u);
  EXPECT_EQ(batch.animationChanges.at(9).groupIndex, 2);
  EXPECT_EQ(batch.animationChanges.at(9).animationIndex, 3);
  EXPECT_EQ(batch.animationChanges.at(9).rate, 0.5);
  EXPECT_EQ(batch.changedAnimationObjects, std::set<uint64_t>{9});
  EXPECT_EQ(logic.animationBufferIndex, 0);
  EXPECT_TRUE(logic.changedAnimationObjects[0].empty());
  EXPECT_TRUE(logic.animationEraseSets[0].empty());
  EXPECT_EQ(logic.animationChanges[0].count(5), 1u);
  EXPECT_EQ(logic.animationChanges[0].count(6), 0u);

  // Once the main end flips to 1, buffer 0 has no change: nothing is posted.
  main.animationBufferIndex = 1;
  main.runFrames(2);
  EXPECT_EQ(main.count(LOGIC_OUTPUT_ANIMATION_CHANGES), 1u);
}

TEST_F(ReadyWorldTest, TheSnapshotIsRebuiltWhenDueAndABufferIsFreeAndOnceForWhatHappenedMeanwhile) {
  std::atomic<bool> nearLevelsChange{false};
  main.world.afterTerrainUpdate = [&](RecordingClientTerrain& terrain) {
    if (nearLevelsChange.exchange(false)) terrain.nearLevelsChanged = 1;
  };
  startWorld();
  auto rebuilds = [&] { return main.world.journal.withPrefix("terrain.rasterise"); };
  constexpr double step = 1.0 / 2097152.0;  // 2^-21 planet radii

  // The first frame at (1, 0, 0) filled buffer 1: the terrain, then the objects; the main end took it.
  ASSERT_EQ(rebuilds(), std::vector<std::string>{"terrain.rasterise 1"});
  const std::vector<std::string> entries = main.world.journal.entries();
  auto terrainAt = std::find(entries.begin(), entries.end(), "terrain.rasterise 1");
  ASSERT_NE(terrainAt + 1, entries.end());
  EXPECT_EQ(*(terrainAt + 1), "objects.rasteriseObjects 1");
  EXPECT_EQ(main.queries.readIndex, 1);
  const glm::dmat4& view = main.queries.rasterViewMatrix[1];
  const double s = 5033164.8;
  EXPECT_EQ(view[0], glm::dvec4(0, s, 0, 0));
  EXPECT_EQ(view[1], glm::dvec4(0, 0, s, 0));
  EXPECT_EQ(view[2], glm::dvec4(s, 0, 0, 0));
  EXPECT_EQ(view[3], glm::dvec4(0, 0, 0, 1));

  // Moves of 4 x 2^-21 stay within the rebuild distance, 6 x 2^-21 does not.
  main.runFrames(2, {1, 4 * step, 0});
  EXPECT_EQ(rebuilds().size(), 1u);
  main.runFrames(1, {1, 6 * step, 0});
  ASSERT_EQ(rebuilds().size(), 2u);
  EXPECT_EQ(rebuilds().back(), "terrain.rasterise 0");

  // The main end keeps both buffers: a change of the near levels waits, and so do two moves; once a
  // buffer comes back, one rebuild covers all of it.
  main.returnSnapshots = false;
  nearLevelsChange = true;
  main.runFrames(1, {1, 6 * step, 0});  // fills buffer 1, which the main end does not take
  ASSERT_EQ(rebuilds().size(), 3u);
  nearLevelsChange = true;
  main.runFrames(1, {1, 6 * step, 0});
  main.runFrames(1, {1, 20 * step, 0});
  main.runFrames(1, {1, 40 * step, 0});
  EXPECT_EQ(rebuilds().size(), 3u);
  main.queries.takeFilledSnapshot();
  main.runFrames(2, {1, 40 * step, 0});
  ASSERT_EQ(rebuilds().size(), 4u);
  EXPECT_EQ(rebuilds().back(), "terrain.rasterise 0");

  // At the pole the matrix holds numbers only.
  main.returnSnapshots = true;
  main.runFrames(3, {0, 1, 0});
  ASSERT_EQ(rebuilds().size(), 5u);
  const glm::dmat4& polar = main.queries.rasterViewMatrix[main.queries.readIndex];
  for (int column = 0; column < 4; ++column) {
    for (int row = 0; row < 4; ++row) EXPECT_TRUE(std::isfinite(polar[column][row])) << column << "," << row;
  }
}

// ---- The end -------------------------------------------------------------------------------------------

TEST_F(LogicLoopTest, ALogicObjectDestroyedBeforeItsWorldIsReadyFreesWhatExists) {
  {
    // The thread runs and has the world's data; no client world yet.
    TestMainEnd main;
    main.loadPreparedWorld();
    main.postEmptyUpdate();
    main.destroyLogic();
    EXPECT_TRUE(main.world.journal.entries().empty());
  }
  {
    // A client world made but never initialised (no thread ever ran): the destructor deletes it.
    TestMainEnd main;
    main.logic().loadWorld("not a world", {});
    main.logic().createClientWorld(std::string(40, 'a'), 5, 22, nullptr, nullptr, nullptr, {0, 1, 0}, {0, 1, 0},
                                   false, "", {{"smoke", 0}});
    main.destroyLogic();
    EXPECT_EQ(main.world.journal.count("terrain.deleted"), 1u);
  }
  {
    // A factory that fails leaves no client world, posts nothing and lets the error through.
    TestMainEnd main;
    main.world.failFactory = true;
    EXPECT_THROW(main.logic().createClientWorld(std::string(40, 'a'), 5, 22, nullptr, nullptr, nullptr, {0, 1, 0},
                                                {0, 1, 0}, false, "", {}),
                 std::runtime_error);
    EXPECT_EQ(main.logic().clientTerrain, nullptr);
    EXPECT_EQ(main.logic().clientGOM, nullptr);
    EXPECT_TRUE(main.logic().inputQueue.empty());
  }
}

// The main thread may make the client world while the logic thread still works on the world it was
// told of (its identifier, the Lua state made ahead): what the main thread gives travels in the
// initialisation message and touches nothing of the logic object on the main thread.
TEST_F(LogicLoopTest, TheClientWorldAndItsValuesReachTheLogicSideOnlyInTheInitialisation) {
  TestMainEnd main;
  Logic& logic = main.logic();
  const std::string id(40, 'c');
  const auto emitterBatches = logic.createClientWorld(id, 17, 21, nullptr, nullptr, &main.queries, {0, 0, 3},
                                                      {0, 0, 1}, false, "{ seaLevel = 2 }", {{"smoke", 4}});

  EXPECT_EQ(logic.worldID, "");
  EXPECT_EQ(logic.seed, 0);
  EXPECT_EQ(logic.maxSubdivisionLevel, 0);
  EXPECT_EQ(logic.serializedWorldGenOptions, "");
  EXPECT_TRUE(logic.particleEmitterTypes.empty());
  EXPECT_EQ(logic.physicsQueries, nullptr);
  EXPECT_EQ(logic.playerDirection, glm::dvec3(0.0, 1.0, 0.0));
  EXPECT_EQ(logic.clientPhysics, nullptr);
  EXPECT_EQ(logic.clientGOM, nullptr);
  EXPECT_EQ(logic.clientTerrain, nullptr);
  EXPECT_EQ(logic.particleInterface, nullptr);

  LogicThreadMessage message;
  ASSERT_TRUE(logic.inputQueue.tryPop(message));
  EXPECT_FALSE(logic.inputQueue.tryPop(message)) << "one message";
  ASSERT_EQ(message.type, LOGIC_INPUT_INITIALIZE);
  ASSERT_NE(message.payload, nullptr);
  const auto& start = *static_cast<const ClientWorldStart*>(message.payload);
  EXPECT_EQ(start.worldID, id);
  EXPECT_EQ(start.seed, 17);
  EXPECT_EQ(start.maxSubdivisionLevel, 21);
  EXPECT_EQ(start.serializedWorldGenOptions, "{ seaLevel = 2 }");
  EXPECT_EQ(start.particleEmitterTypes, (std::map<std::string, uint32_t>{{"smoke", 4}}));
  EXPECT_EQ(start.physicsQueries, &main.queries);
  EXPECT_EQ(start.playerPosition, glm::dvec3(0.0, 0.0, 3.0));
  ASSERT_NE(start.terrain, nullptr);
  ASSERT_NE(start.objects, nullptr);
  ASSERT_NE(start.physics, nullptr);
  ASSERT_NE(start.particles, nullptr);
  EXPECT_EQ(start.terrain.get(), static_cast<ClientTerrainInterface*>(main.world.terrain));
  EXPECT_EQ(start.objects.get(), static_cast<ClientObjectManagerInterface*>(main.world.objects));
  EXPECT_EQ(start.physics->gom, static_cast<GOM*>(main.world.objects));
  EXPECT_EQ(start.particles->batchQueue, emitterBatches);

  // Unhandled, the record deletes the world it carries.
  freeLogicInputPayload(message);
  EXPECT_EQ(main.world.journal.count("terrain.deleted"), 1u);
}

// Handed over, the values are the logic side's: the emitter types given with the client world are
// the ones the logic thread's scripts see.
TEST_F(LogicLoopTest, TheEmitterTypesGivenWithTheClientWorldReachTheLogicThreadsScripts) {
  TestMainEnd main;
  main.world.logicScript = R"(
    local particles = vxrequire("logicThread/particleManagerInterface")
    vxrequire("logicThread/logic").bridge:registerLogicThreadLocalFunction("smokeType", function()
      return particles.emitterTypes.smoke
    end)
  )";
  main.loadPreparedWorld();
  const ClientWorldInfo info = *main.last(LOGIC_OUTPUT_WORLD_INFO).worldInfo;
  main.clientWorldMade = true;
  main.logic().createClientWorld(info.worldID, static_cast<int32_t>(RandomNumberGenerator::seedFromText(info.seed)),
                                 ServerWorld::kLevelsWithoutReduction - info.terrainLevelReduction, nullptr, nullptr,
                                 &main.queries, {1, 0, 0}, {1, 0, 0}, false, info.worldGenOptions, {{"smoke", 4}});
  main.runFrames(1);

  main.post(LOGIC_INPUT_CALL_LOGIC_THREAD_FUNCTION, main.makeCall("smokeType", "nil", "smoke"));
  ASSERT_TRUE(main.pumpUntil([&] { return main.received("smoke") != "nil"; })) << main.logicLog();
  EXPECT_EQ(main.received("smoke"), "4");
}

TEST_F(LogicLoopTest, LeavingASilentRemoteServerWaitsOnceForItsAnswer) {
  EnetTestServer server;
  TestMainEnd main;
  main.logic().connect("127.0.0.1", std::to_string(server.port()), {});
  // Updates make the logic thread service the connection.
  ASSERT_TRUE(main.pumpUntil(
      [&] {
        main.postEmptyUpdate();
        return server.connects() == 1;
      },
      10.0));
  server.setSilent(true);
  const auto start = std::chrono::steady_clock::now();
  main.destroyLogic();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 2.9);
  EXPECT_LT(seconds, 3.0 + pelmora_test::scaledWait(3000ms).count() / 1000.0);
}

}  // namespace
}  // namespace logic_test
