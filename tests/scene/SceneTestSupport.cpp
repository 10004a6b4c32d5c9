/*
 * Builds what the scene tests share: a Lua environment per caller, the application-side arguments
 * and a factory-made world, a staged world load driven at fixed steps, and helpers that drain the
 * logic input queue, run out deferred GPU destruction and count threads. The world receives raw
 * pointers to WorldParts' members, so the parts must outlive any world made from them.
 * LoadingWorldTest keeps that order: it destroys the world before the validated base's TearDown
 * and waits for the device after each destruction. makeWorld must run before startLoadingAndStep,
 * load or the queue readers, since they all go through `world`.
 */
#include "SceneTestSupport.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <glm/gtc/matrix_transform.hpp>

#include "foundation/Paths.h"
#include "logic/Logic.h"
#include "scene/LogicInterface.h"
#include "scene/TerrainRenderer.h"
#include "scripting/LuaSerialization.h"

#include "render/CacheTestSupport.h"
#include "render/Textures.h"
#include "render/VulkanContext.h"
#include "render/VXCache.h"
#include "scripting/ScriptingTestSupport.h"

namespace scene_test {

std::unique_ptr<VXLuaEnvironment> makeEnvironment() {
  auto environment = std::make_unique<VXLuaEnvironment>(scripting_test::scriptsFolder(), "MainThread");
  // The tests' scripts write vectors and matrices as the game's scripts do.
  scripting_test::run(*environment, "vxm = vxrequire('common/vxm')");
  return environment;
}

WorldParts::WorldParts(bool withCache) : environment(makeEnvironment()) {
  screen.setWindowSize(1920.0f, 1080.0f);
  screen.setRenderSize(1920.0f, 1080.0f);
  if (withCache) {
    cache = render_test::sharedCache().cache.get();
    // The application gives its cache the ambient occlusion's noise; the shared one has none.
    if (!cache->randomDirectionTexture) {
      // Made once per process and never freed, so each later WorldParts over the shared cache
      // reuses it. The formula gives a fixed 4x4 RGBA byte pattern, not random values: i = 1 gives
      // (97 + 31) % 256 = 128.
      static PixelTexture* noise = [] {
        std::vector<uint8_t> pixels(4 * 4 * 4);
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i * 97 + 31) % 256);
        return new PixelTexture(render_test::sharedCache().cache->context, glm::ivec2(4, 4), pixels);
      }();
      cache->randomDirectionTexture = noise;
    }
  }
}

WorldParts::~WorldParts() = default;

ApplicationWorldArguments WorldParts::arguments() {
  ApplicationWorldArguments arguments;
  arguments.luaEnvironment = environment.get();
  arguments.randomGenerator = &generator;
  arguments.screenInfo = &screen;
  arguments.cache = cache;
  arguments.vrState = &vrState;
  arguments.playerID = playerID;
  return arguments;
}

std::unique_ptr<World> WorldParts::makeWorld() {
  // release hands ownership from the ApplicationWorld pointer to the World one, so only the
  // returned pointer deletes the object.
  std::unique_ptr<ApplicationWorld> made = makeWorldFactory(&host)(arguments());
  return std::unique_ptr<World>(static_cast<World*>(made.release()));
}

ClientWorldInfo validWorldInfo(const std::string& worldID) {
  ClientWorldInfo info;
  info.worldName = "Home";
  info.worldID = worldID;
  info.seed = "abc";
  info.typeMapIndex = 3;
  info.worldTime = 250.0;
  info.speedMultiplier = 2.0;
  info.speedIndex = 2;
  info.sunRotationSpeed = 0.01;
  info.yearSpeed = 0.002;
  info.globalTimeZone = 0;
  info.terrainLevelReduction = 1;
  info.worldGenOptions = "options";
  info.mods = {ModNameAndVersion{"trees", "1.2"}};
  return info;
}

void releaseDeferredGpuObjects(VulkanContext* context) {
  vkDeviceWaitIdle(context->device);
  // The `<=` runs releaseWait() + 1 rounds. For example, a releaseWait() of 2 processes the
  // deferred queue three times.
  for (int32_t i = 0; i <= context->releaseWait(); ++i) context->processDeferredDestruction();
}

int processThreadCount() {
  int count = 0;
  // Each entry under /proc/self/task is one thread of this process, so the calling thread is
  // counted too.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

int processThreadCountSettlingAt(int expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int count = processThreadCount();
  // Polls every 10 ms. Past the deadline the last count is returned unchanged, and the caller's
  // comparison decides.
  while (count != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = processThreadCount();
  }
  return count;
}

void LoadingWorldTest::SetUp() {
  ValidatedTest::SetUp();
  makeWorld();
}

void LoadingWorldTest::TearDown() {
  destroyWorld();
  ValidatedTest::TearDown();
}

void LoadingWorldTest::makeWorld() {
  // Lets a test call makeWorld again mid-test: the old world and its GPU objects are gone before
  // the new one is made.
  destroyWorld();
  world = parts.makeWorld();
  world->createLogicInterface(WorldLogicSettings{});
  audio = std::make_unique<VXAudio>(parts.environment.get(), nullptr, VXAudio::Output::VirtualClock);
  world->audio = audio.get();
  worldID = parts.generator.randomHashString();
  ClientWorldInfo info = validWorldInfo(worldID);
  // The client data puts the player at (0, 0, 1.5), and the time zone 1 replaces validWorldInfo's
  // 0.
  info.luaClientData = serializeLuaValue(scripting_test::evalRef(*parts.environment, "{pos = vxm.vec3(0, 0, 1.5)}"));
  info.globalTimeZone = 1;
  ASSERT_TRUE(world->applyWorldInfo(info));
  loadingEnvironment = makeEnvironment();
}

void LoadingWorldTest::startLoadingAndStep(int steps) {
  // Uses the separate loading environment and generator, not parts.environment, so the load runs
  // on its own environment.
  world->startLoading(loadingEnvironment.get(), &loadingGenerator, parts.cache);
  for (int step = 0; step < steps; ++step) world->update(kStep);
}

void LoadingWorldTest::load() {
  startLoadingAndStep(13);
  // An ASSERT in a helper returns only from load, so a caller continues unless it checks for a
  // fatal failure.
  ASSERT_TRUE(world->loaded());
}

void LoadingWorldTest::makeDisplayable() {
  // Sets both flags directly, so no terrain frame or logic thread is needed for the world to be
  // displayable.
  world->terrainRenderer->hasData = true;
  world->logicInterface->readyToDisplay = true;
  ASSERT_TRUE(world->isDisplayable());
}

void LoadingWorldTest::destroyWorld() {
  if (!world) return;
  world.reset();
  // The world is reset first so what it releases is queued before the device wait and the deferred
  // processing.
  if (parts.cache) releaseDeferredGpuObjects(parts.cache->context);
}

std::vector<uint8_t> LoadingWorldTest::takeInputs(bool& allEmpty) {
  std::vector<uint8_t> types;
  allEmpty = true;
  LogicThreadMessage message;
  // Drains until tryPop fails, freeing each payload after noting its type, so a second call sees
  // only newer posts.
  while (world->logicInterface->logic->inputQueue.tryPop(message)) {
    types.push_back(message.type);
    if (message.payload) allEmpty = false;
    freeLogicInputPayload(message);
  }
  return types;
}

std::vector<LogicFrameInput> LoadingWorldTest::takeFrameRecords() {
  std::vector<LogicFrameInput> records;
  LogicThreadMessage message;
  while (world->logicInterface->logic->inputQueue.tryPop(message)) {
    if (message.type == LOGIC_INPUT_UPDATE && message.payload) {
      // The record is copied out before freeLogicInputPayload frees it; other message types are
      // freed and dropped.
      records.push_back(*static_cast<const LogicFrameInput*>(message.payload));
    }
    freeLogicInputPayload(message);
  }
  return records;
}

std::string LoadingWorldTest::settingsPath() const {
  return getPlayerWorldPath(parts.playerID, worldID, "clientWorldSettingsdb");
}

glm::dvec3 sunDirectionFor(double declination, double rotation) {
  const glm::dmat3 aboutX(glm::rotate(glm::dmat4(1.0), declination, glm::dvec3(1.0, 0.0, 0.0)));
  const glm::dmat3 aboutY(glm::rotate(glm::dmat4(1.0), rotation, glm::dvec3(0.0, 1.0, 0.0)));
  // Row-vector order applies aboutX before aboutY. With both angles 0 the result stays (0, 0, 1).
  return glm::dvec3(0.0, 0.0, 1.0) * aboutX * aboutY;
}

}  // namespace scene_test
