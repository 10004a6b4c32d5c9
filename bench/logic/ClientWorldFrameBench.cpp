// The logic frame's client-world work with the world's objects held, on the whole client world's
// rig (ClientWorldRig.h: the real client terrain and object manager of the object tests' shared
// world, whose land grows transient objects) around a player in a grassland, topped up with stored static
// objects to 9,000 held, on the render benchmarks' Vulkan context. Each iteration presents a
// frame first (untimed), which acknowledges the upload of the frame before, as the main thread
// does; then both sides run one frame:
// - the raw side: the terrain's update and the manager's frame alone;
// - the engine side: the same followed by the upload step, as the logic frame runs it.
// Once everything around the player is loaded, a player standing still has nothing to upload: the
// engine side should cost what the raw side costs ("xUpdatesAlone" near 1). A walking player
// (0.25 m a frame, both sides walking) shows the cost of the frame once the world follows the
// player.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>

#include <glm/geometric.hpp>

#include "ClientTerrainRig.h"
#include "ClientWorldRig.h"
#include "GOMTestSupport.h"
#include "LogicBenchSupport.h"
#include "render/RenderBenchSupport.h"
#include "objects/GOM.h"
#include "server/ServerProtocol.h"
#include "terrain/EngineEnums.h"

namespace {

constexpr size_t kHeldObjects = 9000;
constexpr double kWalkMetre = 1.0 / 8388608.0;

struct HeldObjectsWorld {
  HeldObjectsWorld() {
    logic_bench::quietPlatformLog();
    VulkanContext& context = render_bench::context();
    // The player stands in a grassland of the shared world, at least 50 m above the sea.
    rig = std::make_unique<client_world_test::ClientWorldRig>(&context, client_terrain_test::defaultPlayerDirection());
    start = gom_test::directionWithBiomeTag(*rig->terrain, "grassland", 50.0 * kWalkMetre);
    if (start == glm::dvec3(0.0)) throw std::runtime_error("the shared world has no grassland");
    rig = std::make_unique<client_world_test::ClientWorldRig>(&context, start);
    // Until the terrain and its objects settle around the player.
    for (int frame = 0; frame < 400; ++frame) {
      render_bench::presentClearFrame(context);
      rig->frame(start);
      rig->takeRendererQueues();
    }
    // Topped up with stored static objects as the server sends them, owned by the level-13 face
    // under the player and loaded on the finest faces under them.
    cgom_test::TestClientGOM& gom = *rig->gom;
    TerrainFace* owner = rig->terrain->findFaceContainingPoint(start, nullptr, GOM::kObjectFaceLevel, true);
    if (!owner || owner->level != GOM::kObjectFaceLevel) throw std::runtime_error("no level-13 face under the player");
    const glm::dvec3 east = glm::normalize(glm::cross(glm::dvec3(0.0, 0.0, 1.0), start));
    const glm::dvec3 north = glm::cross(start, east);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> spread(-100.0, 100.0);
    GameObjectSharedServerStateSaveData state;
    state.objectTypeIndex = 4;
    state.renderType = RENDER_TYPE_STATIC;
    state.stored = true;
    for (uint64_t id = 0x7600000000ull; gom.objects.size() < kHeldObjects; ++id) {
      state.pos = rig->terrain->getLoadedTerrainPointAtPoint(
          glm::normalize(start + (east * spread(random) + north * spread(random)) * kWalkMetre));
      gom.loadServerObject(state, id, owner);
      if (!gom.getObject(id)) throw std::runtime_error("a bench object did not load");
    }
    for (int frame = 0; frame < 10; ++frame) present();
  }

  // The main thread's frame between two logic frames.
  void present() {
    render_bench::presentClearFrame(render_bench::context());
    rig->takeRendererQueues();
  }

  glm::dvec3 start{0.0};
  std::unique_ptr<client_world_test::ClientWorldRig> rig;
};

HeldObjectsWorld& heldObjectsWorld() {
  static HeldObjectsWorld world;
  return world;
}

// Argument 0: the player stands; 1: the player walks 0.25 m a frame.
void BM_ClientWorldFrameWithHeldObjectsBesideItsUpdates(benchmark::State& state) {
  HeldObjectsWorld& world = heldObjectsWorld();
  client_world_test::ClientWorldRig& rig = *world.rig;
  const bool walking = state.range(0) != 0;
  const glm::dvec3 east = glm::normalize(glm::cross(glm::dvec3(0.0, 0.0, 1.0), world.start));
  glm::dvec3 position = world.start;
  auto step = [&] {
    if (walking) position = glm::normalize(position + east * (0.25 * kWalkMetre));
  };
  state.counters["held"] = static_cast<double>(rig.gom->objects.size());
  // Beside the medians, the means: a walking player's frames that split and merge faces are few
  // and long.
  double rawTotal = 0.0;
  double engineTotal = 0.0;
  logic_bench::runTimedPairs(
      state, "xUpdatesAlone",
      [&] {
        world.present();
        step();
        const auto start = std::chrono::steady_clock::now();
        rig.updateOnly(position);
        const double seconds = logic_bench::secondsSince(start);
        rawTotal += seconds;
        return seconds;
      },
      [&] {
        world.present();
        step();
        const auto start = std::chrono::steady_clock::now();
        rig.frame(position);
        const double seconds = logic_bench::secondsSince(start);
        engineTotal += seconds;
        return seconds;
      });
  const double iterations = static_cast<double>(state.iterations());
  state.counters["rawMeanMs"] = rawTotal * 1000.0 / iterations;
  state.counters["engineMeanMs"] = engineTotal * 1000.0 / iterations;
}

BENCHMARK(BM_ClientWorldFrameWithHeldObjectsBesideItsUpdates)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

}  // namespace
