// The server terrain beside the work it is made of: a client crossing level-13 faces beside the
// same anchor moves driven directly; digs and fills in one bulk transaction beside regenerating
// those vertices and writing the same bytes with Database::setData; an idle tick with two still
// clients beside Terrain::update alone.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "BenchServerTerrain.h"
#include "foundation/Database.h"
#include "scripting/LuaSerialization.h"
#include "server/ServerClient.h"
#include "server/ServerTerrain.h"
#include "terrain/IcoFaceLookup.h"

namespace {

const glm::dvec3 kTerrainPlace = glm::normalize(glm::dvec3(0.3, 0.8, -0.5));
const glm::dvec3 kOtherPlace = glm::normalize(glm::dvec3(-0.4, 0.7, 0.2));
constexpr float kDt = 1.0f / 60.0f;

using server_bench::BenchTerrain;

// A client that is sent everything and keeps nothing.
class SilentClient : public ServerClient {
 public:
  explicit SilentClient(uint64_t id) : ServerClient("bench", std::to_string(id)) {}
  void sendData(const ServerData&) override {}
};

void addClient(ServerTerrain& terrain, SilentClient& client) {
  auto record = std::make_unique<TerrainClientRecord>();
  record->client = &client;
  for (uint64_t i = 0; i < 3; ++i) record->anchorIDs[i] = (client.clientID << 5) + 22 + i;
  client.terrainFinishedLoadingSent = true;
  terrain.clientRecords()[client.clientID] = std::move(record);
}

// A walk back and forth over 40 steps of 2e-4 radians: every step enters another level-13 face.
std::vector<glm::dvec3> walk() {
  const glm::dvec3 axis = glm::normalize(glm::cross(kTerrainPlace, glm::dvec3(0.0, 0.0, 1.0)));
  const glm::dmat3 step(glm::rotate(glm::dmat4(1.0), 2e-4, axis));
  std::vector<glm::dvec3> there{kTerrainPlace};
  for (int i = 1; i < 40; ++i) there.push_back(glm::normalize(step * there.back()));
  std::vector<glm::dvec3> path = there;
  for (int i = 38; i > 0; --i) path.push_back(there[static_cast<size_t>(i)]);
  return path;
}

// The three anchors a client at the direction has, placed as the tick places them.
void placeClientAnchors(ServerTerrain& terrain, const glm::dvec3& p, uint64_t firstID, FaceID faces[3]) {
  const int levels[3][2] = {{6, 9}, {11, 13}, {18, 21}};
  for (int slot = 0; slot < 3; ++slot) {
    const FaceID face = faceIDForDirectionAtLevel(p, levels[slot][0]);
    if (face == faces[slot]) continue;
    faces[slot] = face;
    TerrainAnchor anchor;
    anchor.faceID = face;
    anchor.type = 2;
    anchor.subdivisionLevel = static_cast<uint8_t>(levels[slot][1]);
    terrain.applyAnchor(firstID + static_cast<uint64_t>(slot), anchor);
  }
}

void BM_ClientCrossingFaces(benchmark::State& state) {
  BenchTerrain bench;
  SilentClient client(1001);
  addClient(*bench.terrain, client);
  const std::vector<glm::dvec3> path = walk();
  size_t i = 0;
  for (auto _ : state) {
    client.normalizedPos = path[i++ % path.size()];
    bench.terrain->update(kDt, 0.0, 1.0);
  }
}
BENCHMARK(BM_ClientCrossingFaces)->Unit(benchmark::kMillisecond);

void BM_SameAnchorMovesDrivenDirectly(benchmark::State& state) {
  BenchTerrain bench;
  const std::vector<glm::dvec3> path = walk();
  FaceID faces[3] = {0, 0, 0};
  size_t i = 0;
  for (auto _ : state) {
    placeClientAnchors(*bench.terrain, path[i++ % path.size()], (1001ULL << 5) + 22, faces);
    bench.terrain->Terrain::update(kDt, 0.0, 1.0);
    bench.terrain->purgeRemovedVerts();
  }
}
BENCHMARK(BM_SameAnchorMovesDrivenDirectly)->Unit(benchmark::kMillisecond);

// ---- Digs and fills ----------------------------------------------------------------------------

constexpr size_t kChangedVerts = 10000;

// A terrain loaded to the finest level over a wide region, and 10,000 of its vertices.
struct DigBench : BenchTerrain {
  DigBench() {
    terrain->addTemporaryAnchorForFaceID(faceIDForDirectionAtLevel(kTerrainPlace, 15), 21);
    terrain->update(kDt, 0.0, 1.0);
    for (auto& [id, vert] : terrain->verts) {
      if (vert.level == 21 && !vert.faces.empty()) verts.push_back(&vert);
      if (verts.size() == kChangedVerts) break;
    }
  }
  // One change of every vertex, in one bulk transaction: fills on even rounds, digs on odd ones.
  void changeAll(bool fill) {
    database->startBulkTransaction();
    for (TerrainFaceVert* vert : verts) {
      if (fill) terrain->fillVertex(vert->uniqueID, 3);
      else terrain->digVertex(vert->uniqueID);
    }
    database->finishBulkTransaction();
  }

  std::vector<TerrainFaceVert*> verts;
};

void BM_DigsAndFillsInOneBulkTransaction(benchmark::State& state) {
  DigBench bench;
  if (bench.verts.size() < kChangedVerts) state.SkipWithError("too few loaded vertices");
  bench.changeAll(true);
  bench.changeAll(false);
  bool fill = true;
  for (auto _ : state) {
    bench.changeAll(fill);
    fill = !fill;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * bench.verts.size()));
}
BENCHMARK(BM_DigsAndFillsInOneBulkTransaction)->Unit(benchmark::kMillisecond);

void BM_RegenerateAndWriteTheSameBytes(benchmark::State& state) {
  DigBench bench;
  if (bench.verts.size() < kChangedVerts) state.SkipWithError("too few loaded vertices");
  bench.changeAll(true);
  bench.changeAll(false);
  // The bytes the terrain writes for each change: its vertex's group, as it stands now.
  Database* table = bench.database->getDatabase("vert");
  std::vector<std::pair<std::string, std::string>> writes;
  for (TerrainFaceVert* vert : bench.verts) {
    const uint64_t key = vert->uniqueID & bench.terrain->vertGroupMask;
    writes.emplace_back(encodeTerrainRecord(bench.terrain->vertGroups.at(key)), serializeUniqueID(key));
  }
  for (auto _ : state) {
    bench.database->startBulkTransaction();
    for (size_t i = 0; i < bench.verts.size(); ++i) {
      bench.terrain->generateVertData(bench.verts[i]);
      table->setData(writes[i].first, writes[i].second);
    }
    bench.database->finishBulkTransaction();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * bench.verts.size()));
}
BENCHMARK(BM_RegenerateAndWriteTheSameBytes)->Unit(benchmark::kMillisecond);

// ---- Idle ticks ---------------------------------------------------------------------------------

void BM_IdleTickWithTwoStillClients(benchmark::State& state) {
  BenchTerrain bench;
  SilentClient first(1001);
  SilentClient second(1002);
  first.normalizedPos = kTerrainPlace;
  second.normalizedPos = kOtherPlace;
  addClient(*bench.terrain, first);
  addClient(*bench.terrain, second);
  for (int i = 0; i < 3; ++i) bench.terrain->update(kDt, 0.0, 1.0);
  for (auto _ : state) bench.terrain->update(kDt, 0.0, 1.0);
}
BENCHMARK(BM_IdleTickWithTwoStillClients)->Unit(benchmark::kMillisecond);

void BM_TerrainUpdateAlone(benchmark::State& state) {
  BenchTerrain bench;
  FaceID faces[2][3] = {{0, 0, 0}, {0, 0, 0}};
  placeClientAnchors(*bench.terrain, kTerrainPlace, (1001ULL << 5) + 22, faces[0]);
  placeClientAnchors(*bench.terrain, kOtherPlace, (1002ULL << 5) + 22, faces[1]);
  for (int i = 0; i < 3; ++i) bench.terrain->Terrain::update(kDt, 0.0, 1.0);
  for (auto _ : state) bench.terrain->Terrain::update(kDt, 0.0, 1.0);
}
BENCHMARK(BM_TerrainUpdateAlone)->Unit(benchmark::kMillisecond);

}  // namespace
