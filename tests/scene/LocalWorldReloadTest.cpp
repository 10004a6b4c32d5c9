// A local world left and loaded again, as a player does through the menu: each time the world is
// made, loaded through the engine's own internal server, drawn by the application's frame until it
// is displayable and a little longer, then destroyed. The device memory the renderer's allocator
// holds must come back each time: what a world leaves behind adds up until a later load cannot
// make its targets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "LitWorldSupport.h"
#include "SceneTestSupport.h"
#include "foundation/Paths.h"
#include "logic/Logic.h"
#include "render/FrameHarness.h"
#include "render/VXCache.h"
#include "render/memory/MemoryAllocator.h"
#include "scene/LogicInterface.h"
#include "scene/TerrainRenderer.h"
#include "scripting/ScriptingTestSupport.h"

namespace {

using ReloadClock = std::chrono::steady_clock;

struct HeapLevel {
  VkDeviceSize liveBytes = 0;    // bytes of live allocations
  VkDeviceSize deviceBytes = 0;  // device memory the allocator holds
};

HeapLevel heapLevel(VulkanContext& context) {
  VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
  vmaGetBudget(context.vmaAllocator, budgets);
  HeapLevel level;
  for (uint32_t h = 0; h < VK_MAX_MEMORY_HEAPS; ++h) {
    level.liveBytes += budgets[h].allocationBytes;
    level.deviceBytes += budgets[h].blockBytes;
  }
  return level;
}

constexpr VkDeviceSize kReloadMiB = 1024 * 1024;

class LocalWorldReload : public ::testing::Test {
 protected:
  // The world is drawn small, as the coast scene draws it: the targets of its own (shadows,
  // reflections, the sky's) keep their sizes, and lavapipe draws each frame far sooner.
  static constexpr uint32_t kReloadWidth = 320;
  static constexpr uint32_t kReloadHeight = 180;

  LocalWorldReload() : context(*render_test::sharedWindowContext().context) {
    previousWidth = uint32_t(context.mainRenderTarget->width);
    previousHeight = uint32_t(context.mainRenderTarget->height);
    vkDeviceWaitIdle(context.device);
    context.recreateMainRenderTarget(kReloadWidth, kReloadHeight);
    parts.screen.setWindowSize(float(kReloadWidth), float(kReloadHeight));
    parts.screen.setRenderSize(float(kReloadWidth), float(kReloadHeight));
    harness = std::make_unique<render_test::FrameHarness>(context, *parts.cache);
  }

  // Makes the world (new the first time, the saved one after), drives it to displayable and draws
  // `extraFrames` more; returns the highest level seen while it lived. Fails the test on the way.
  HeapLevel playOnce(bool isNew, int extraFrames) {
    HeapLevel peak;
    auto note = [&] {
      HeapLevel now = heapLevel(context);
      peak.liveBytes = std::max(peak.liveBytes, now.liveBytes);
      peak.deviceBytes = std::max(peak.deviceBytes, now.deviceBytes);
    };
    world = parts.makeWorld();
    if (isNew) {
      world->startNewWorld(NewWorldRequest{"Again", "pelmora", "", {}}, WorldLogicSettings{});
    } else {
      world->startSavedWorld(worldID, WorldLogicSettings{});
    }
    const auto joinDeadline = ReloadClock::now() + std::chrono::seconds(240);
    while (!world->readyToLoadWorld() && !world->connectionLost() && ReloadClock::now() < joinDeadline) {
      world->update(scene_test::kStep);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(world->readyToLoadWorld()) << "connection lost: " << world->connectionLost();
    if (!world->readyToLoadWorld()) return peak;
    if (isNew) worldID = world->worldID();
    EXPECT_EQ(world->worldID(), worldID);

    loadingEnvironment = scene_test::makeEnvironment();
    world->startLoading(loadingEnvironment.get(), &loadingGenerator, parts.cache);
    for (int step = 0; step < 12; ++step) world->update(scene_test::kStep);
    EXPECT_NE(world->localPlayer, nullptr);
    if (!world->localPlayer) return peak;
    scripting_test::run(*loadingEnvironment, "vxrequire('mainThread/localPlayer').bridge.update = function() end");
    world->update(scene_test::kStep);
    EXPECT_TRUE(world->loaded());

    layer = std::make_unique<scene_test::WorldLayer>(world.get());
    harness->layer = layer.get();
    harness->cameraProjection = glm::mat4(world->projectionMatrix);
    int frames = 0;
    const auto displayDeadline = ReloadClock::now() + std::chrono::seconds(240);
    while (!world->isDisplayable() && !world->connectionLost() && ReloadClock::now() < displayDeadline) {
      world->update(scene_test::kStep);
      if (world->logicInterface->readyToDisplay && !world->terrainRenderer->frameQueue.empty()) {
        harness->runFrame({0.0f, 0.0f, 0.0f, 1.0f});
        note();
        ++frames;
      } else {
        context.submitAsyncTransfers();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    EXPECT_TRUE(world->isDisplayable()) << "connection lost: " << world->connectionLost();
    std::printf("displayable after %d frames\n", frames);
    std::fflush(stdout);
    for (int frame = 0; frame < extraFrames && world->isDisplayable(); ++frame) {
      world->update(scene_test::kStep);
      harness->runFrame({0.0f, 0.0f, 0.0f, 1.0f});
      note();
    }
    return peak;
  }

  // As the application leaves a world for the menu (Controller::destroyWorld): the frames in flight
  // finish, the world goes, and what it put off for later presents is released at once. The next
  // world may be made before the menu presents a single frame.
  void leave() {
    harness->layer = nullptr;
    layer.reset();
    vkDeviceWaitIdle(context.device);
    world.reset();
    context.releaseDeferredNow();
    loadingEnvironment.reset();
  }

  // The level once the memory thread has destroyed the buffers handed to it (it does so a moment
  // after the release): the same level twice, 200 ms apart.
  HeapLevel settledLevel() {
    HeapLevel last = heapLevel(context);
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const HeapLevel now = heapLevel(context);
      if (now.liveBytes == last.liveBytes && now.deviceBytes == last.deviceBytes) break;
      last = now;
    }
    return last;
  }

  void TearDown() override {
    if (world) leave();
    harness.reset();
    vkDeviceWaitIdle(context.device);
    context.recreateMainRenderTarget(previousWidth, previousHeight);
    if (!worldID.empty()) std::filesystem::remove_all(getPlayerWorldPath(parts.playerID, worldID, ""));
  }

  VulkanContext& context;
  scene_test::WorldParts parts{true};
  uint32_t previousWidth = 0, previousHeight = 0;
  std::unique_ptr<render_test::FrameHarness> harness;
  std::unique_ptr<VXLuaEnvironment> loadingEnvironment;
  RandomNumberGenerator loadingGenerator{17};
  std::unique_ptr<scene_test::WorldLayer> layer;
  std::unique_ptr<World> world;
  std::string worldID;
};

// The first world may leave the cache's long-lived resources (models and textures of its objects,
// a few MiB), which the next loads find there; otherwise the live bytes come back to where they
// were before the first world, with no frame presented in between, and a world loaded again needs
// no more device memory than the first one did.
TEST_F(LocalWorldReload, EveryLoadGivesItsDeviceMemoryBack) {
  harness->runFrame({0.0f, 0.0f, 0.0f, 1.0f});
  scene_test::releaseDeferredGpuObjects(&context);
  const HeapLevel before = settledLevel();

  constexpr int kLoads = 3;
  HeapLevel after[kLoads];
  HeapLevel peaks[kLoads];
  for (int load = 0; load < kLoads; ++load) {
    peaks[load] = playOnce(load == 0, 3);
    if (HasFailure()) return;
    leave();
    after[load] = settledLevel();
    std::printf("load %d: peak %llu MiB live, %llu MiB held; after %llu MiB live, %llu MiB held (before %llu, %llu)\n",
                load + 1, (unsigned long long)(peaks[load].liveBytes / kReloadMiB),
                (unsigned long long)(peaks[load].deviceBytes / kReloadMiB),
                (unsigned long long)(after[load].liveBytes / kReloadMiB),
                (unsigned long long)(after[load].deviceBytes / kReloadMiB),
                (unsigned long long)(before.liveBytes / kReloadMiB),
                (unsigned long long)(before.deviceBytes / kReloadMiB));
    std::fflush(stdout);
  }
  // The world drew its frames with memory of its own.
  EXPECT_GT(peaks[0].liveBytes, before.liveBytes + 64 * kReloadMiB);
  EXPECT_LT(after[0].liveBytes, before.liveBytes + 16 * kReloadMiB);
  for (int load = 1; load < kLoads; ++load) {
    SCOPED_TRACE("load " + std::to_string(load + 1));
    EXPECT_LE(after[load].liveBytes, after[0].liveBytes);
    EXPECT_LE(after[load].deviceBytes, after[0].deviceBytes);
    EXPECT_LE(peaks[load].deviceBytes, peaks[0].deviceBytes + 16 * kReloadMiB);
  }
}

}  // namespace
