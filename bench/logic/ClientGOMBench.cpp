// The client object manager (ClientGOMTestSupport.h: the real manager on the shared test terrain,
// LuaJIT, the base native library, no Vulkan context) against the plain work it wraps:
// - addObjectToRenderer of 10,000 static objects of one model, beside a loop over the same objects
//   writing the same 64-byte instance records into a vector (aim: within 2x);
// - registering a dynamic object whose model has 10,000 faces (the morph-weight script call and
//   the baking), beside objectVerticesForFaces of the same faces (aim: within 1.5x);
// - a message 9 of 1,000 updates, decoded once, through applyObjectUpdate, beside 1,000 raw
//   lua_pcalls of the manager's serverUpdateFunction with the same arguments (aim: within 2x);
// - rasteriseObjects of the 10,000 records of loaded static objects into one snapshot buffer,
//   beside a loop over the same records in a vector filling the same cells (aim: within 1.2x).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/matrix.hpp>

#include "ClientGOMTestSupport.h"
#include "LogicBenchSupport.h"
#include "render/ObjectVertices.h"
#include "scripting/bind/Stack.h"
#include "server/ServerProtocol.h"
#include "terrain/EngineEnums.h"

namespace {

using cgom_test::ClientGOMWorld;
using logic_bench::secondsSince;

constexpr int kStaticObjects = 10000;
constexpr int kBakedFaces = 10000;
constexpr int kUpdates = 1000;
constexpr int kRasterRecords = 10000;
constexpr double kModelUnit = 1.0 / 8388608.0;

// One manager for the whole run, its terrain split to the finest level over an ocean point.
struct BenchWorld {
  BenchWorld() : world(std::make_unique<ClientGOMWorld>()) {
    direction = cgom_test::oceanDirection(*world->terrain);
    world->viewFrom(direction);
    leaf = world->leafAt(direction);
    ground = world->surfaceAt(direction);
    if (!leaf) throw std::runtime_error("the bench terrain has no leaf under the ocean point");
    const glm::dvec3 up = glm::normalize(ground);
    east = glm::normalize(glm::cross(glm::dvec3(0.0, 0.0, 1.0), up));
    north = glm::cross(up, east);
  }
  // A point `x` and `y` model units beside the ground of the ocean point.
  glm::dvec3 at(double x, double y) const { return ground + (east * x + north * y) * kModelUnit; }

  std::unique_ptr<ClientGOMWorld> world;
  glm::dvec3 direction{0.0};
  glm::dvec3 ground{0.0};
  glm::dvec3 east{0.0};
  glm::dvec3 north{0.0};
  TerrainFace* leaf = nullptr;
};

BenchWorld& benchWorld() {
  static BenchWorld world;
  return world;
}

glm::dmat3 rotationFor(int i) {
  return glm::dmat3(glm::rotate(glm::dmat4(1.0), 0.001 * i, glm::normalize(glm::dvec3(0.3, 1.0, 0.2))));
}

// Loads `count` static objects of `model` on the leaf, spread over about 230 raster cells each way
// around the ocean point, and adds them to the world (registered, offered to the raster). Empty
// when one fails.
std::vector<ClientGameObject*> loadStaticObjects(BenchWorld& bench, uint64_t firstID, int count, int32_t model) {
  cgom_test::TestClientGOM& gom = *bench.world->gom;
  std::mt19937 random(static_cast<uint32_t>(firstID));
  std::uniform_real_distribution<double> spread(-190.0, 190.0);
  std::vector<ClientGameObject*> objects;
  objects.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const uint64_t id = firstID + static_cast<uint64_t>(i);
    const glm::dvec3 pos = bench.at(spread(random), spread(random));
    if (!bench.world->load(id, bench.leaf, pos, RENDER_TYPE_STATIC, false, 4, rotationFor(i), 1.0f + 0.0001f * i)) {
      return {};
    }
    gom.setModelIndex(id, model);
    ClientGameObject* object = gom.getClientObject(id);
    if (!object || !object->inRenderer) return {};
    object->extraRenderData[0] = 0.25f * static_cast<float>(i % 4);
    objects.push_back(object);
  }
  return objects;
}

// --- Static registration ------------------------------------------------------------------------

void BM_StaticRegistrationBesideWritingTheRecords(benchmark::State& state) {
  logic_bench::quietPlatformLog();
  BenchWorld& bench = benchWorld();
  cgom_test::TestClientGOM& gom = *bench.world->gom;
  const int32_t model = gom.addTestModel(cgom_test::triangleModel(4, glm::vec3(1.0f, 0.5f, 0.0f)));

  const std::vector<ClientGameObject*> objects = loadStaticObjects(bench, 0x7100000000ull, kStaticObjects, model);
  if (objects.empty()) {
    state.SkipWithError("the bench objects did not load");
    return;
  }
  std::vector<ObjectInstanceRecord> plainRecords(objects.size());
  const glm::dvec3 origin = gom.origin;

  logic_bench::runTimedPairs(
      state, "xPlainRecords",
      [&] {
        auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < objects.size(); ++i) {
          const ClientGameObject& p = *objects[i];
          ObjectInstanceRecord& record = plainRecords[i];
          const glm::dvec3 relative = (p.pos - origin) * ClientGOM::kWorldToRender;
          record.position[0] = static_cast<float>(relative.x);
          record.position[1] = static_cast<float>(relative.y);
          record.position[2] = static_cast<float>(relative.z);
          record.scale = static_cast<float>(p.scale * ClientGOM::kModelToRender);
          const glm::dquat q = glm::quat_cast(glm::inverse(p.rotation));
          record.rotation[0] = static_cast<float>(q.x);
          record.rotation[1] = static_cast<float>(q.y);
          record.rotation[2] = static_cast<float>(q.z);
          record.rotation[3] = static_cast<float>(q.w);
          for (int k = 0; k < 3; ++k) record.subModelOffset[k] = 0.0f;
          record.subModelHeight = 0.0f;
          for (int k = 0; k < 4; ++k) record.extraRenderData[k] = p.extraRenderData[k];
        }
        const double seconds = secondsSince(start);
        benchmark::DoNotOptimize(plainRecords.data());
        return seconds;
      },
      [&] {
        for (ClientGameObject* object : objects) gom.removeObjectFromRenderer(object);
        auto start = std::chrono::steady_clock::now();
        for (ClientGameObject* object : objects) gom.addObjectToRenderer(object);
        return secondsSince(start);
      });

  // The engine's records are the plain ones, slot for slot.
  for (size_t i = 0; i < objects.size(); ++i) {
    const ClientGameObject* object = objects[i];
    const InstanceSet& set = gom.instanceSets[object->renderGroup][static_cast<uint32_t>(model)];
    if (std::memcmp(&set.records[static_cast<size_t>(object->instanceSlot)], &plainRecords[i],
                    sizeof(ObjectInstanceRecord)) != 0) {
      state.SkipWithError("an instance record differs from the plain one");
      break;
    }
  }
  for (ClientGameObject* object : objects) gom.removeObject(object->uniqueID);
}

// --- Dynamic baking -----------------------------------------------------------------------------

Model manyFacesModel() {
  Model model = cgom_test::triangleModel(kBakedFaces, glm::vec3(2.0f, 1.0f, 0.0f));
  std::mt19937 random(7);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (ModelFace& face : model.faces) {
    for (int c = 0; c < 3; ++c) {
      face.positions[c] = glm::vec3(unit(random), unit(random), unit(random)) * 4.0f;
      face.normals[c] = glm::normalize(glm::vec3(unit(random), 1.5f, unit(random)));
    }
  }
  model.completeFaces = model.faces;
  return model;
}

void BM_DynamicBakingBesideObjectVertices(benchmark::State& state) {
  logic_bench::quietPlatformLog();
  BenchWorld& bench = benchWorld();
  cgom_test::TestClientGOM& gom = *bench.world->gom;
  const int32_t modelIndex = gom.addTestModel(manyFacesModel());
  const Model& model = *gom.getModel(modelIndex);
  const uint64_t id = 0x7200000001ull;
  if (!bench.world->load(id, bench.leaf, bench.at(3.0, 3.0), RENDER_TYPE_DYNAMIC, true, 4, glm::dmat3(1.0), 1.5f)) {
    state.SkipWithError("the bench object did not load");
    return;
  }
  gom.setModelIndex(id, modelIndex);
  ClientGameObject* object = gom.getClientObject(id);
  if (!object || object->bakedVertices.size() != model.faces.size() * 3) {
    state.SkipWithError("the bench object was not baked");
    return;
  }

  std::vector<ObjectVertex> plain;
  logic_bench::runPairs(
      state, "xObjectVertices",
      [&] {
        plain = objectVerticesForFaces(model.faces);
        benchmark::DoNotOptimize(plain.data());
      },
      [&] {
        gom.removeObjectFromRenderer(object);
        gom.renderChangedObjectIDs.clear();
        gom.addObjectToRenderer(object);
        benchmark::DoNotOptimize(object->bakedVertices.data());
      });
  // The recorder of the module's calls lists every morph-weight call; the list goes between runs.
  bench.world->run("clientGOMTest.calls = {}");
  if (object->bakedVertices.size() != plain.size()) state.SkipWithError("the baked vertices are not the model's");
  gom.removeObject(id);
}

// --- Server updates -----------------------------------------------------------------------------

void BM_ServerUpdatesBesideRawScriptCalls(benchmark::State& state) {
  logic_bench::quietPlatformLog();
  BenchWorld& bench = benchWorld();
  cgom_test::TestClientGOM& gom = *bench.world->gom;
  if (!gom.serverUpdateFunction) {
    state.SkipWithError("the client object module set no serverUpdateFunction");
    return;
  }
  ObjectUpdatesData updates;
  for (int i = 0; i < kUpdates; ++i) {
    const uint64_t id = 0x7300000000ull + static_cast<uint64_t>(i) * 3;
    ClientGameObject* object = bench.world->load(id, bench.leaf, bench.at(i % 40, i / 40), RENDER_TYPE_STATIC);
    if (!object) {
      state.SkipWithError("a bench object did not load");
      return;
    }
    ObjectUpdateData& update = updates[id];
    update.objectTypeIndex = object->objectTypeIndex;
    update.stored = object->stored;
    update.dynamicPhysics = object->dynamicPhysics;
    update.pos = bench.at(i % 40 + 0.5, i / 40);
    update.rotation = rotationFor(i);
    update.velocity = glm::dvec3(0.0, 1e-9, 0.0);
    update.scale = 1.0;
  }
  // The message as the server sends it, decoded as the logic thread decodes it.
  ObjectUpdatesData decoded;
  if (!decodeObjectUpdates(encodeObjectUpdates(updates), decoded) || decoded.size() != updates.size()) {
    state.SkipWithError("the bench message does not decode");
    return;
  }

  lua_State* L = bench.world->environment().state();
  const int function = gom.serverUpdateFunction->registryRef();
  const LuaRef nil(L);
  logic_bench::runPairs(
      state, "xRawPcalls",
      [&] {
        for (const auto& [id, update] : decoded) {
          lua_rawgeti(L, LUA_REGISTRYINDEX, function);
          vxbind::pushArg(L, id);
          vxbind::pushArg(L, nil);
          vxbind::pushArg(L, nil);
          vxbind::pushArg(L, update.pos);
          vxbind::pushArg(L, update.rotation);
          vxbind::pushArg(L, update.scale);
          if (lua_pcall(L, 6, 1, 0) != 0) throw std::runtime_error(lua_tostring(L, -1));
          lua_pop(L, 1);
        }
      },
      [&] {
        for (const auto& [id, update] : decoded) gom.applyObjectUpdate(id, update);
      });
  // Every update reached its object and asked the server for nothing.
  for (const auto& [id, update] : decoded) {
    const ClientGameObject* object = gom.getClientObject(id);
    if (!object || object->serverPos != update.pos) {
      state.SkipWithError("an update was not applied");
      break;
    }
  }
  if (!bench.world->owner.sent.empty()) state.SkipWithError("an update asked the server for its face");
  for (const auto& [id, update] : decoded) gom.removeObject(id);
}

// --- The object raster --------------------------------------------------------------------------

void BM_RasterisingObjectsBesideAPlainCellLoop(benchmark::State& state) {
  logic_bench::quietPlatformLog();
  BenchWorld& bench = benchWorld();
  cgom_test::TestClientGOM& gom = *bench.world->gom;
  PhysicsSnapshot& snapshot = bench.world->snapshot;
  snapshot.rasterViewMatrix[0] = rasterViewMatrixFor(glm::normalize(bench.ground));
  const int32_t model = gom.addTestModel(cgom_test::triangleModel(1, glm::vec3(3.0f, 1.0f, 0.0f)));
  const std::vector<ClientGameObject*> objects = loadStaticObjects(bench, 0x7400000000ull, kRasterRecords, model);
  if (objects.empty()) {
    state.SkipWithError("the bench objects did not load");
    return;
  }

  // The plain loop walks the table's records in its order, from a vector.
  struct Plain {
    uint64_t id;
    glm::dvec3 direction;
    double radius;
  };
  std::vector<Plain> plain;
  plain.reserve(snapshot.liveObjects.size());
  for (const auto& [id, record] : snapshot.liveObjects) plain.push_back({id, record.direction, record.radius});
  gom.rasteriseObjects(0);  // the buffer takes its copy of the table once

  logic_bench::runPairs(
      state, "xPlainCells",
      [&] {
        snapshot.clearObjectCells(0);
        const glm::dmat4& view = snapshot.rasterViewMatrix[0];
        for (const Plain& p : plain) {
          const std::optional<RasterSquare> square = rasterObjectSquare(rasterCoordinates(view, p.direction), p.radius);
          if (!square) continue;
          for (int32_t col = square->colMin; col <= square->colMax; ++col) {
            for (int32_t row = square->rowMin; row <= square->rowMax; ++row) {
              snapshot.addObjectToCell(0, rasterCellIndex(col, row), p.id);
            }
          }
        }
      },
      [&] { gom.rasteriseObjects(0); });
  if (plain.size() < objects.size()) state.SkipWithError("the objects are not all in the table");
  for (ClientGameObject* object : objects) gom.removeObject(object->uniqueID);
}

BENCHMARK(BM_StaticRegistrationBesideWritingTheRecords)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_DynamicBakingBesideObjectVertices)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_ServerUpdatesBesideRawScriptCalls)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_RasterisingObjectsBesideAPlainCellLoop)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
