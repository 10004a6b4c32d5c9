// The planet pinned to recorded bytes: for three seeds, the pre-generation cache and the tree split
// to level 7 everywhere and to level 21 around three points hash to digests recorded from a build
// known to make the planet right. Any change to what the generator, the pre-generation or the
// subdivision produce shows here, whatever thread count or platform path made it; a deliberate
// change of the planet records new digests (the failure message prints them).

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <glm/geometric.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "PlanetTestSupport.h"
#include "TestTerrains.h"

using namespace terrain_test;

namespace {

// SHA-256 fed value by value, each value by its own bytes (doubles by their bits).
class Digest {
 public:
  Digest() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(context_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void bytes(const void* data, size_t size) { EVP_DigestUpdate(context_, data, size); }
  template <class T>
  void add(const T& value) {
    static_assert(std::is_arithmetic_v<T>);
    bytes(&value, sizeof value);
  }
  template <class V>
  void addVec(const V& v) {
    for (int i = 0; i < V::length(); ++i) add(v[i]);
  }
  template <class Range>
  void addAll(const Range& values) {
    add(static_cast<uint64_t>(std::distance(values.begin(), values.end())));
    for (const auto& value : values) add(value);
  }

  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_, digest, &size);
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
      text += kHex[digest[i] >> 4];
      text += kHex[digest[i] & 15];
    }
    return text;
  }

 private:
  EVP_MD_CTX* context_;
};

uint64_t faceIDOf(const TerrainFace* face) { return face ? face->uniqueID : 0; }
uint64_t vertIDOf(const TerrainFaceVert* vert) { return vert ? vert->uniqueID : 0; }

// Every loaded face, level by level in ascending ID order: its place in the tree, its corners and
// what the subdivision computed for it. Pool slots and renderer bookkeeping are not the planet's.
std::string faceDigest(const Terrain& terrain) {
  Digest digest;
  for (const auto& level : terrain.facesByLevel) {
    std::vector<const TerrainFace*> faces;
    for (const auto& entry : level) faces.push_back(entry.second);
    std::sort(faces.begin(), faces.end(),
              [](const TerrainFace* a, const TerrainFace* b) { return a->uniqueID < b->uniqueID; });
    digest.add(static_cast<uint64_t>(faces.size()));
    for (const TerrainFace* face : faces) {
      digest.add(face->uniqueID);
      digest.add(face->level);
      digest.add(face->parentSubdivisionIndex);
      digest.add(faceIDOf(face->parent));
      for (const TerrainFace* child : face->children) digest.add(faceIDOf(child));
      for (const TerrainFaceVert* vert : face->verts) digest.add(vertIDOf(vert));
      digest.add(face->steepness);
      digest.addVec(face->center);
      digest.addVec(face->centerNormalized);
      digest.addVec(face->normal);
      digest.addVec(face->boundsMin);
      digest.addVec(face->boundsMax);
      digest.add(face->minAltitude);
      digest.add(face->maxAltitude);
    }
  }
  return digest.hex();
}

// Every vertex in ascending ID order with all it stores: links (by ID), position, heights,
// normals, climate, types and the generator's further values.
std::string vertDigest(const Terrain& terrain) {
  Digest digest;
  digest.add(static_cast<uint64_t>(terrain.verts.size()));
  for (const auto& entry : terrain.verts) {
    const TerrainFaceVert& v = entry.second;
    digest.add(entry.first);
    digest.add(v.uniqueID);
    digest.add(static_cast<uint64_t>(v.faces.size()));
    for (const auto& face : v.faces) {
      digest.add(face.first);
      digest.add(faceIDOf(face.second));
    }
    // Split edges by the neighbour's ID (the map itself is ordered by address).
    std::vector<std::pair<uint64_t, uint64_t>> midpoints;
    for (const auto& edge : v.edgeMidpoints) {
      midpoints.emplace_back(vertIDOf(edge.first), vertIDOf(edge.second));
    }
    std::sort(midpoints.begin(), midpoints.end());
    digest.add(static_cast<uint64_t>(midpoints.size()));
    for (const auto& [neighbour, midpoint] : midpoints) {
      digest.add(neighbour);
      digest.add(midpoint);
    }
    digest.add(vertIDOf(v.edgeParentA));
    digest.add(vertIDOf(v.edgeParentB));
    digest.add(v.level);
    digest.add(v.baseType);
    digest.addAll(v.variations);
    digest.addAll(v.modifications);
    digest.add(v.material);
    digest.add(v.materialInfoA);
    digest.add(v.materialInfoB);
    digest.add(v.seasonChangeStep);
    digest.add(v.typeValue);
    digest.addAll(v.biomeTags);
    digest.addVec(v.basePos);
    digest.addVec(v.normalizedVert);
    digest.addVec(v.normal);
    digest.addVec(v.pos);
    digest.add(v.typeFlag);
    digest.add(v.baseAltitude);
    digest.add(v.altitude);
    digest.add(v.heightDeviation);
    digest.addVec(v.edgeMidpointPos);
    digest.add(v.edgeMidpointAltitude);
    digest.addVec(v.edgeNormal);
    for (int i = 0; i < 2; ++i) {
      digest.addVec(v.wind[i]);
      digest.addVec(v.windSaved[i]);
      digest.add(v.pregenRainfall[i]);
      digest.add(v.rainfall[i]);
      digest.add(v.pressure[i]);
      digest.add(v.baseTemperature[i]);
    }
    digest.add(v.fillObjectType);
    digest.add(v.offset);
    for (double value : v.extraData) digest.add(value);
  }
  return digest.hex();
}

struct PinnedPlanet {
  int32_t seed;
  const char* cache;
  const char* faces;
  const char* verts;
};

// Recorded from the tree and cache as they were before the subdivision, the generator and the
// pre-generation were last made faster, and unchanged since; except the vertices' digests, recorded
// again when the generator took its temperatures' latitude from the engine's own arc cosine
// instead of libm's (which rounds some of them differently by processor).
const PinnedPlanet kPinned[] = {
    {77, "9a6f2f25e9dba93e31c2f96209c17e36331707c21e1a1d499c1419648aec7c8d",
     "83f791569587b604861d0c5a051ed08e9a715c03f289abd5ab0f5f33de7e71cb",
     "5bc11b9604de1ccc47acd8d1db2a4053bf8640103453efd09719b37d4014d9d5"},
    {2024, "8cc70ff0834b01ddfa730460681dadc7883a4dcc6b382a15d46fc0e175d8d03d",
     "a5cef6e7d2c536bd0985ef2c65275c020e9dad0eeebec0a5653910d9011edc6d",
     "5585dd48ac3e1c7d0bd66a390bebadacac7f80860ca427d29a5389428bbf5d02"},
    {4242, "3fb930fc2e5a474cfa7262b31dfc964275e749bd107e2d627f1949b141fb4b11",
     "f4c1063fe20fa329cf062ec59b720d005d9954390a0532a6e9e24597d469d674",
     "9bc98b173847106b3a87f3011c58b246ca767d587a815a5893e68ab47f49d1aa"},
};

void PrintTo(const PinnedPlanet& pinned, std::ostream* out) { *out << "seed " << pinned.seed; }

constexpr size_t kCacheBytes = 573552;  // 10242 records

// Level 21 within a chord of 1e-5 of three directions, level 7 everywhere else.
int anchorLevelFor(const TerrainFace& face) {
  static const std::array<glm::dvec3, 3> kPoints = {
      glm::normalize(glm::dvec3(-0.2, 0.7, -0.6)), glm::normalize(glm::dvec3(0.83, -0.31, 0.46)),
      glm::normalize(glm::dvec3(-0.62, -0.41, -0.67))};
  const double reach = 1e-5 + 0.7 / std::ldexp(1.0, face.level);
  for (const glm::dvec3& point : kPoints) {
    if (glm::length(face.centerNormalized - point) <= reach) return 21;
  }
  return 7;
}

class PlanetDigest : public ::testing::TestWithParam<PinnedPlanet> {};

TEST_P(PlanetDigest, CacheAndTreeKeepTheirRecordedBytes) {
  const PinnedPlanet& pinned = GetParam();
  TestTerrainWorld world(pinned.seed);

  const std::string_view cache = planet_test::preGenForSeed(pinned.seed).bytes();
  ASSERT_EQ(cache.size(), kCacheBytes);
  Digest cacheDigest;
  cacheDigest.bytes(cache.data(), cache.size());
  EXPECT_EQ(cacheDigest.hex(), pinned.cache) << "pre-generation cache, seed " << pinned.seed;

  TestServerTerrain terrain(pinned.seed);
  world.init(terrain, 0.0, 0.0);
  terrain.setAnchorLevels(anchorLevelFor);
  terrain.tick();
  const TreeCounts counts = countTree(terrain);
  ASSERT_EQ(counts.deepestLevel, 21);
  // Level 7 everywhere: 20 * 4^7 leaves, plus three times the finest region.
  ASSERT_GT(counts.leafFaces, 20u * 16384u);
  ASSERT_EQ(checkTree(terrain), "");
  EXPECT_EQ(faceDigest(terrain), pinned.faces) << "faces, seed " << pinned.seed;
  EXPECT_EQ(vertDigest(terrain), pinned.verts) << "vertices, seed " << pinned.seed;
}

INSTANTIATE_TEST_SUITE_P(ThreeSeeds, PlanetDigest, ::testing::ValuesIn(kPinned),
                         [](const ::testing::TestParamInfo<PinnedPlanet>& info) {
                           return "Seed" + std::to_string(info.param.seed);
                         });

}  // namespace
