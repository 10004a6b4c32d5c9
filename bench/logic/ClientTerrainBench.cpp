// The client terrain's mesh work against the raw work it wraps, on a terrain of the object tests'
// shared world built around a player on the ground with a fine detail factor (about 10,000 finest
// faces), on the render benchmarks' Vulkan context:
// - the full rewrite of 10,000 finest faces, beside a plain loop packing the same 48-byte vertices
//   from doubles prepared beforehand (aim: within 1.5x);
// - the virtual detail pass over 800 coarse faces, each getting its first level of detail, beside
//   TerrainGenerator::generateVert of the same 2,400 edge midpoints on a generator of the same
//   world (aim: within 1.3x). Midpoints are generated once per generator and then come from its
//   cache, so each pair of runs takes 800 faces neither side has seen: the benchmark runs a fixed
//   number of iterations over the faces the terrain holds;
// - the decals of 1,000 finest faces (removed and built again with their vertices), beside a plain
//   loop making the same MurmurHash3 calls and vector arithmetic into a local array (aim: within
//   2x);
// - the raster step over 20,000 live faces (a grid of triangles covering the raster), beside a
//   plain loop making the same vertex transforms and cell tests into local arrays (aim: within
//   1.5x).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include <glm/geometric.hpp>

#include "ClientTerrainRig.h"
#include "foundation/Hash.h"
#include "terrain/TriangleMath.h"
#include "LogicBenchSupport.h"
#include "render/RenderBenchSupport.h"
#include "terrain/TerrainGenerator.h"

namespace {

using logic_bench::runTimedPairs;

// The number of finest faces each rewrite run covers; the constructor trims the finest list to
// this size and throws when the terrain has fewer.
constexpr size_t kRewrittenFaces = 10000;
// Each detail set holds ClientTerrain::kDetailPassLimit faces, so each runVirtualDetailPass call
// is given exactly one set.
constexpr size_t kDetailFaces = ClientTerrain::kDetailPassLimit;
// A fixed count of iterations for the detail benchmark, since each of its raw and engine calls
// uses up one of the limited fresh sets.
constexpr int kDetailIterations = 6;

// Built once for the whole binary: a rig on the render benchmarks' context, updated with a detail
// factor of 0.65, then the first 10,000 finest faces sorted by pool index and the coarse faces
// still without detail, cut into sets. detailSets and nextDetailSet carry over between runs: each
// detail run starts at nextDetailSet and moves it past the sets it used.
struct BenchTerrain {
  BenchTerrain() {
    logic_bench::quietPlatformLog();
    rig = std::make_unique<client_terrain_test::ClientTerrainRig>(&render_bench::context());
    rig->update({.detailFactor = 0.65});
    ClientTerrain& terrain = *rig->terrain;
    finest = rig->slotFaces(terrain.levels - 1);
    if (finest.size() < kRewrittenFaces) throw std::runtime_error("the bench terrain has too few finest faces");
    finest.resize(kRewrittenFaces);
    // Sorted by poolIndex after trimming, so the engine's rewrite and the plain loop both walk
    // these faces in pool order.
    std::sort(finest.begin(), finest.end(), [](const TerrainFace* a, const TerrainFace* b) { return a->poolIndex < b->poolIndex; });
    // The coarse faces waiting for their first level of detail, in sets of 800.
    std::vector<TerrainFace*> waiting;
    // Starts four levels above the finest and walks down to firstUpdateLevel, keeping faces whose
    // meshState is still 0.
    for (int level = terrain.levels - 5; level >= terrain.firstUpdateLevel; --level) {
      for (TerrainFace* face : rig->slotFaces(level)) {
        if (face->meshState == 0) waiting.push_back(face);
      }
    }
    // Only whole sets are kept: 2,000 waiting faces give sets starting at 0 and 800, and the last
    // 400 faces are dropped.
    for (size_t first = 0; first + kDetailFaces <= waiting.size(); first += kDetailFaces) {
      detailSets.emplace_back(waiting.begin() + long(first), waiting.begin() + long(first + kDetailFaces));
    }
  }
  std::unique_ptr<client_terrain_test::ClientTerrainRig> rig;
  std::vector<TerrainFace*> finest;
  std::vector<std::vector<TerrainFace*>> detailSets;
  size_t nextDetailSet = 0;
};

// A function-local static, built on the first call and shared by every benchmark of this file.
BenchTerrain& benchTerrain() {
  static BenchTerrain terrain;
  return terrain;
}

// What the rewrite packs, prepared as doubles.
struct PreparedFace {
  // Per corner, the position, altitude and normal chosen below from the vertex's own or
  // edge-midpoint values.
  glm::dvec3 pos[3];
  double altitude[3];
  glm::dvec3 normal[3];
  glm::dvec3 edge;
  // Each corner's material values; the plain loop copies all three into every vertex of the face.
  int32_t colourA[3], colourB[3];
};

// Prepares each face's values as doubles outside the timed lambdas, then lets runPairs time the
// plain packing against ClientTerrain::rewriteFaces on the same faces.
void BM_FinestFaceRewrite(benchmark::State& state) {
  BenchTerrain& bench = benchTerrain();
  ClientTerrain& terrain = *bench.rig->terrain;
  std::vector<PreparedFace> prepared(bench.finest.size());
  for (size_t i = 0; i < bench.finest.size(); ++i) {
    const TerrainFace* face = bench.finest[i];
    PreparedFace& p = prepared[i];
    for (int c = 0; c < 3; ++c) {
      const TerrainFaceVert& v = *face->verts[c];
      // A corner shared by more than four faces uses its own position, altitude and normal;
      // otherwise its edge-midpoint values are taken.
      const bool own = v.faces.size() > 4;
      p.pos[c] = own ? v.pos : v.edgeMidpointPos;
      p.altitude[c] = own ? v.altitude : v.edgeMidpointAltitude;
      p.normal[c] = own ? v.normal : v.edgeNormal;
      p.colourA[c] = v.materialInfoA;
      p.colourB[c] = v.materialInfoB;
    }
    p.edge = glm::normalize(p.pos[2] - p.pos[0]);
  }
  // Three vertices per face: 10,000 faces fill 30,000 slots, each written in place every run.
  std::vector<FinestTerrainVertex> packed(3 * prepared.size());
  const glm::dvec3 origin = terrain.origin;

  auto raw = [&] {
    for (size_t i = 0; i < prepared.size(); ++i) {
      const PreparedFace& p = prepared[i];
      // Packed once per face and shared by its three vertices.
      const uint32_t edge = packSignedBytes(glm::normalize(p.pos[2] - p.pos[0]));
      for (int c = 0; c < 3; ++c) {
        FinestTerrainVertex& v = packed[3 * i + size_t(c)];
        // The origin is subtracted in doubles before the narrowing to float, so the float keeps
        // precision near the origin.
        const glm::vec3 position((p.pos[c] - origin) * kTerrainRenderScale);
        v.x = position.x;
        v.y = position.y;
        v.z = position.z;
        v.w = float(p.altitude[c] * kTerrainRenderScale);
        v.normal = packSignedBytes(p.normal[c]);
        v.edge = edge;
        // Every vertex carries all three corners' colours of both kinds, not only its own
        // corner's.
        v.colour0 = uint32_t(p.colourA[0]);
        v.colour1 = uint32_t(p.colourA[1]);
        v.colour2 = uint32_t(p.colourA[2]);
        v.colourB0 = uint32_t(p.colourB[0]);
        v.colourB1 = uint32_t(p.colourB[1]);
        v.colourB2 = uint32_t(p.colourB[2]);
      }
    }
    benchmark::DoNotOptimize(packed.data());
  };
  auto engine = [&] {
    terrain.rewriteFaces(bench.finest);
    benchmark::DoNotOptimize(terrain.finestVertices.data());
  };
  logic_bench::runPairs(state, "rewriteRatio", raw, engine);
}
BENCHMARK(BM_FinestFaceRewrite)->Unit(benchmark::kMillisecond);

// Each raw or engine call takes the next set on its own counter, both counters starting at
// nextDetailSet, so the two calls of a pair work on the same 800 faces; a call throws once the
// sets run out.
void BM_VirtualDetailPass(benchmark::State& state) {
  BenchTerrain& bench = benchTerrain();
  ClientTerrain& terrain = *bench.rig->terrain;
  TerrainGenerator& generator = *client_terrain_test::world().world.generator;
  size_t rawSet = bench.nextDetailSet;
  size_t engineSet = bench.nextDetailSet;
  auto nextSet = [&](size_t& set) -> const std::vector<TerrainFace*>& {
    if (set >= bench.detailSets.size()) throw std::runtime_error("the bench terrain ran out of fresh faces");
    return bench.detailSets[set++];
  };

  auto raw = [&] {
    const std::vector<TerrainFace*>& faces = nextSet(rawSet);
    // Three midpoints per face, one for each edge from corner e to corner e + 1, e.g. edge 2 joins
    // corner 2 and corner 0.
    std::vector<TerrainFaceVert> midpoints(3 * faces.size());
    for (size_t i = 0; i < faces.size(); ++i) {
      const TerrainFace* face = faces[i];
      for (int e = 0; e < 3; ++e) {
        const TerrainFaceVert& a = *face->verts[e];
        const TerrainFaceVert& b = *face->verts[(e + 1) % 3];
        TerrainFaceVert& m = midpoints[3 * i + size_t(e)];
        m.uniqueID = midpointVertID(a.uniqueID, b.uniqueID, uint32_t(faceIDBaseFace(face->uniqueID)),
                                    terrain.levels, uint32_t(terrain.vertCoordMask));
        m.normalizedVert = glm::normalize(a.normalizedVert + b.normalizedVert);
        m.level = terrain.levels + 1;
        // The climate fields of both slots are averaged from the edge's two ends.
        for (int s = 0; s < 2; ++s) {
          m.wind[s] = (a.wind[s] + b.wind[s]) * 0.5f;
          m.pregenRainfall[s] = (a.pregenRainfall[s] + b.pregenRainfall[s]) * 0.5;
          m.pressure[s] = (a.pressure[s] + b.pressure[s]) * 0.5;
        }
      }
    }
    // Building the midpoints is left out of the timing; only generateVert is measured.
    const auto start = std::chrono::steady_clock::now();
    for (TerrainFaceVert& m : midpoints) generator.generateVert(m);
    return logic_bench::secondsSince(start);
  };
  auto engine = [&] {
    const std::vector<TerrainFace*>& faces = nextSet(engineSet);
    // Every pending list is emptied first, so the pass sees only this set, each face filed under
    // its own level.
    for (auto& pending : terrain.pendingDetailFaceIDs) pending.clear();
    for (TerrainFace* face : faces) terrain.pendingDetailFaceIDs[face->level].insert(face->uniqueID);
    const auto start = std::chrono::steady_clock::now();
    terrain.runVirtualDetailPass();
    const double seconds = logic_bench::secondsSince(start);
    // After the pass every face of the set must have meshState 1, or the run throws.
    for (TerrainFace* face : faces) {
      if (face->meshState != 1) throw std::runtime_error("a face of the pass did not get its detail");
    }
    return seconds;
  };
  runTimedPairs(state, "detailPassRatio", raw, engine);
  // The later of the two counters is kept, so the next run starts on faces neither side has used.
  bench.nextDetailSet = std::max(rawSet, engineSet);
}
BENCHMARK(BM_VirtualDetailPass)->Unit(benchmark::kMillisecond)->Iterations(kDetailIterations);

// ---- Decals ------------------------------------------------------------------------------------------

constexpr size_t kDecalFaces = 1000;

// One decal type; its min of 3 and max of 9 set the per-corner decal count below.
DecalInstanceType benchDecalType() {
  DecalInstanceType type;
  type.textureLocation = glm::dvec4(0.0, 0.0, 0.25, 0.25);
  type.matA = 1;
  type.matB = 2;
  type.size = glm::dvec2(0.4, 0.3);
  type.sizeVariationMin = 0.7f;
  type.sizeVariationMax = 1.3f;
  type.min = 3;
  type.max = 9;
  return type;
}

// Maps the 32-bit MurmurHash3 of the id's eight bytes under seed onto [0, 1] by dividing by 2^32 −
// 1: a hash of 0 gives 0 and 4294967295 gives 1.
double unitHash(uint64_t id, uint32_t seed) {
  uint32_t h = 0;
  murmurHash3_x86_32(&id, 8, seed, &h);
  return h / 4294967295.0;
}

void BM_DecalBuild(benchmark::State& state) {
  BenchTerrain& bench = benchTerrain();
  ClientTerrain& terrain = *bench.rig->terrain;
  const DecalInstanceType type = benchDecalType();
  // Group 1 holds the single bench type and every base type points at it; decals are switched on
  // and the near distance set before either side runs.
  terrain.decalGroups = {{1, {type}}};
  std::fill(terrain.decalGroupIndexByBaseType.begin(), terrain.decalGroupIndexByBaseType.end(), 1);
  terrain.decalsDisabled = false;
  terrain.decalNearDistanceSquared = 4.0;
  const std::vector<TerrainFace*> faces(bench.finest.begin(), bench.finest.begin() + long(kDecalFaces));
  // Sized as four vertices times six decals per face.
  std::vector<DecalVertex> local(4 * 6 * kDecalFaces);
  const glm::dvec3 origin = terrain.origin;
  const uint32_t seed = terrain.seed;
  constexpr double kMetre = 1.0 / 8388608.0;

  auto raw = [&] {
    size_t next = 0;
    for (const TerrainFace* face : faces) {
      const uint64_t id = face->uniqueID;
      for (uint32_t j = 0; j < 3; ++j) {
        const TerrainFaceVert& v = *face->verts[j];
        const uint32_t r = murmurHash3Bucket(id, seed + 1258u + j, uint32_t(type.max - type.min));
        // With min 3 the count is (3 + r) / 3 in integers: r = 0 gives one decal at this corner, r
        // = 4 gives 7 / 3 = 2.
        const uint32_t count = (uint32_t(type.min) + r) / 3;
        for (uint32_t k = 0; k < count; ++k) {
          // b numbers the decal across the whole face, and g spaces its seeds 100 apart, so each
          // decal's hashes use their own seeds.
          const uint32_t b = 3 * j + k;
          const uint32_t g = 100 * b;
          uint32_t pick = 0;
          murmurHash3_x86_32(&id, 8, seed + g + 59, &pick);
          // The low bit of pick chooses the next or the previous corner as the other end of the
          // edge mixed in below.
          const TerrainFaceVert& o = *face->verts[(pick & 1) ? (j + 1) % 3 : (j + 2) % 3];
          // The decal's direction is a hash-weighted blend of the corner's direction, the face
          // centre's and that edge's midpoint, normalised back to unit length.
          const glm::dvec3 d = glm::normalize(unitHash(id, seed + g + 60) * v.normalizedVert +
                                              unitHash(id, seed + g + 61) * face->centerNormalized +
                                              unitHash(id, seed + g + 62) * ((v.normalizedVert + o.normalizedVert) / 2.0));
          const std::array<double, 3> w = barycentricWeightsForPointInTriangle(
              d, face->verts[0]->normalizedVert, face->verts[1]->normalizedVert, face->verts[2]->normalizedVert);
          // Barycentric weights of that direction among the face's corner directions place the
          // foot on the face, as the same blend of corner positions.
          const glm::dvec3 foot = w[0] * face->verts[0]->pos + w[1] * face->verts[1]->pos + w[2] * face->verts[2]->pos;
          // Three hashes stretched from [0, 1] to [−1, 1] through float give a random vector;
          // crossing it with the face normal gives a facing f in the face's plane, and side is
          // perpendicular to both.
          const glm::dvec3 r3(2.0 * float(unitHash(id, seed + 100 * b + 45)) - 1.0,
                              2.0 * float(unitHash(id, seed + 100 * b + 46)) - 1.0,
                              2.0 * float(unitHash(id, seed + 100 * b + 47)) - 1.0);
          const glm::dvec3 f = glm::normalize(glm::cross(face->normal, r3));
          const glm::dvec3 side = glm::normalize(glm::cross(f, face->normal));
          // A hash picks the scale between the variation bounds, e.g. a hash of 0.5 gives 0.7 +
          // 0.6 × 0.5 = 1.0.
          const double scale = type.sizeVariationMin +
                               (type.sizeVariationMax - type.sizeVariationMin) * unitHash(id, seed + g + 63);
          const glm::dvec3 half = scale * type.size.x * 0.5 * kMetre * side;
          const glm::dvec3 up = scale * type.size.y * kMetre * face->normal;
          // The quad stands on the foot: half the width either way along side and the full height
          // up the face normal, both scaled by kMetre.
          const glm::dvec3 corners[4] = {foot - half, foot + half, foot + half + up, foot - half + up};
          const glm::vec3 footRender((foot - origin) * kTerrainRenderScale);
          // The normal is interpolated from the corners' normals with the same weights as the
          // foot.
          const glm::dvec3 normal = glm::normalize(w[0] * face->verts[0]->normal + w[1] * face->verts[1]->normal +
                                                   w[2] * face->verts[2]->normal);
          for (int c = 0; c < 4; ++c) {
            // The modulo keeps every write inside local whatever the counts come to.
            DecalVertex& out = local[next++ % local.size()];
            const glm::vec3 p((corners[c] - origin) * kTerrainRenderScale);
            out.x = p.x;
            out.y = p.y;
            out.z = p.z;
            out.footX = footRender.x;
            out.footY = footRender.y;
            out.footZ = footRender.z;
            out.normal = packSignedBytes(normal);
            out.facing = packSignedBytes(-f);
            out.vertexColour = uint32_t(v.materialInfoA);
          }
        }
      }
    }
    benchmark::DoNotOptimize(local.data());
  };
  // Each face's decals are removed before they are built again, so every run does the full build.
  auto engine = [&] {
    for (TerrainFace* face : faces) {
      terrain.removeDecals(face);
      terrain.buildDecals(face, true);
    }
    benchmark::DoNotOptimize(terrain.decalVertices.data());
  };
  logic_bench::runPairs(state, "decalRatio", raw, engine);
  // The bench faces' decals are removed at the end, so the shared terrain keeps none of them.
  for (TerrainFace* face : faces) terrain.removeDecals(face);
}
BENCHMARK(BM_DecalBuild)->Unit(benchmark::kMillisecond);

// ---- The raster step ----------------------------------------------------------------------------------

// 100 x 100 squares of 2.5 cells over the raster, two triangles each: 20,000 faces whose corners'
// directions are (x', 0, z'), rasterised under an identity view.
void fillRasterGrid(PhysicsSnapshot& snapshot, std::vector<std::array<VertID, 3>>& triangles) {
  // The live faces and vertices are cleared before filling, so earlier contents do not mix with
  // the grid.
  snapshot.liveFaces.clear();
  snapshot.liveVerts.clear();
  snapshot.rasterViewMatrix[0] = glm::dmat4(1.0);
  constexpr int kSide = 100;
  // IDs run row by row from 1: vertID(0, 0) is 1, vertID(1, 0) is 102, and vertID(100, 100) is
  // 10,201.
  auto vertID = [](int i, int j) { return VertID(i * (kSide + 1) + j + 1); };
  for (int i = 0; i <= kSide; ++i) {
    for (int j = 0; j <= kSide; ++j) {
      SnapshotVert& v = snapshot.liveVerts[vertID(i, j)];
      v.vertID = vertID(i, j);
      // Corners step 2.5 from −125 to 125 on x and z, with y at 0.
      v.direction = glm::dvec3(-125.0 + 2.5 * i, 0.0, -125.0 + 2.5 * j);
    }
  }
  FaceID next = 1;
  for (int i = 0; i < kSide; ++i) {
    for (int j = 0; j < kSide; ++j) {
      // Corners ordered so that the inside is on the non-negative side of every edge.
      const std::array<VertID, 3> lower{vertID(i, j), vertID(i + 1, j), vertID(i, j + 1)};
      const std::array<VertID, 3> upper{vertID(i + 1, j), vertID(i + 1, j + 1), vertID(i, j + 1)};
      // Each square yields two faces with IDs in the order their corners are pushed to triangles,
      // 1 to 20,000, so the raw loop's index f is face f + 1.
      for (const auto& corners : {lower, upper}) {
        SnapshotFace face;
        face.level = 21;
        for (int c = 0; c < 3; ++c) {
          SnapshotVert& v = snapshot.liveVerts.at(corners[size_t(c)]);
          // Each corner records every face that uses it.
          v.faces.insert(next);
          face.verts[size_t(c)] = &v;
        }
        snapshot.liveFaces[next++] = face;
        triangles.push_back(corners);
      }
    }
  }
}

// Rasterises the grid in a local snapshot that the terrain points at for this run only; the
// terrain's own pointer is restored at the end.
void BM_Rasterise(benchmark::State& state) {
  BenchTerrain& bench = benchTerrain();
  PhysicsSnapshot snapshot;
  std::vector<std::array<VertID, 3>> triangles;
  fillRasterGrid(snapshot, triangles);
  ClientTerrain& terrain = *bench.rig->terrain;
  PhysicsSnapshot* own = terrain.physicsSnapshot;
  terrain.physicsSnapshot = &snapshot;

  std::vector<glm::dvec3> directions;
  std::map<VertID, size_t> vertIndex;
  // Each vertex gets an index into directions in liveVerts' iteration order, and corners uses
  // those indices, so the raw loop works on plain arrays.
  for (const auto& [id, v] : snapshot.liveVerts) {
    vertIndex[id] = directions.size();
    directions.push_back(v.direction);
  }
  std::vector<std::array<size_t, 3>> corners;
  for (const auto& t : triangles) corners.push_back({vertIndex[t[0]], vertIndex[t[1]], vertIndex[t[2]]});
  std::vector<glm::dvec2> positions(directions.size());
  // One count and kRasterCellFaceSlots face IDs per raster cell.
  std::vector<uint8_t> counts(kRasterCellCount);
  std::vector<FaceID> ids(size_t(kRasterCellCount) * kRasterCellFaceSlots);
  const glm::dmat4 view = snapshot.rasterViewMatrix[0];

  auto raw = [&] {
    for (size_t i = 0; i < directions.size(); ++i) positions[i] = rasterCoordinates(view, directions[i]);
    std::fill(counts.begin(), counts.end(), 0);
    for (size_t f = 0; f < corners.size(); ++f) {
      const glm::dvec2 c[3] = {positions[corners[f][0]], positions[corners[f][1]], positions[corners[f][2]]};
      // The bounding box of the three projected corners, floored to whole cells and clamped to
      // −127 through 127.
      const int colMin = std::max(-127, int(std::floor(std::min({c[0].x, c[1].x, c[2].x}))));
      const int colMax = std::min(127, int(std::floor(std::max({c[0].x, c[1].x, c[2].x}))));
      const int rowMin = std::max(-127, int(std::floor(std::min({c[0].y, c[1].y, c[2].y}))));
      const int rowMax = std::min(127, int(std::floor(std::max({c[0].y, c[1].y, c[2].y}))));
      for (int col = colMin; col <= colMax; ++col) {
        for (int row = rowMin; row <= rowMax; ++row) {
          bool outside = false;
          // A cell is skipped when some edge has all four cell corners strictly on its negative
          // side; e.g. for edge a = (0, 0), b = (1, 0) the test reduces to z < 0, so cell row −2,
          // with corners at z = −2 and −1, is ruled out.
          for (int k = 0; k < 3 && !outside; ++k) {
            const glm::dvec2 a = c[k], b = c[(k + 1) % 3];
            outside = true;
            for (double x : {double(col), col + 1.0}) {
              for (double z : {double(row), row + 1.0}) {
                if (!((b.x - a.x) * (z - a.y) - (b.y - a.y) * (x - a.x) < 0.0)) outside = false;
              }
            }
          }
          if (outside) continue;
          const int cell = rasterCellIndex(col, row);
          // A cell already holding kRasterCellFaceSlots faces takes no more.
          if (counts[size_t(cell)] < kRasterCellFaceSlots) ids[size_t(cell) * 8 + counts[size_t(cell)]++] = FaceID(f + 1);
        }
      }
    }
    benchmark::DoNotOptimize(ids.data());
  };
  auto engine = [&] {
    terrain.rasterise(0);
    benchmark::DoNotOptimize(snapshot.readFaces[0].size());
  };
  logic_bench::runPairs(state, "rasteriseRatio", raw, engine);
  // Restored before the local snapshot goes out of scope, since the terrain would otherwise keep
  // pointing at it.
  terrain.physicsSnapshot = own;
}
BENCHMARK(BM_Rasterise)->Unit(benchmark::kMillisecond);

}  // namespace
