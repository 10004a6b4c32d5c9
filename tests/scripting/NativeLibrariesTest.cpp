#include <cmath>
// The game's base library and the test libraries as the engine's callers see them: which names
// each exports, and that every function of the base library answers sanely for its caller's
// arguments.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "NativeInterface.h"
#include "foundation/Paths.h"
#include "scripting/DynamicLibrary.h"
#include "scripting/NativeTestSupport.h"
#include "scripting/ZIDuzidu.h"

namespace {

// The 14 names and the two height-chain names that do not count for validity.
std::vector<std::string> allNativeNames() {
  std::vector<std::string> names(std::begin(kQBModFunctionNames), std::end(kQBModFunctionNames));
  names.push_back("qbHeightInit");
  names.push_back("qbReplacesPreviousHeight");
  return names;
}

std::set<std::string> exportedNames(DynamicLibrary& library) {
  std::set<std::string> found;
  for (const std::string& name : allNativeNames()) {
    void* address = nullptr;
    if (library.getSymbol(name, address)) found.insert(name);
  }
  return found;
}

template <typename F>
F symbol(DynamicLibrary& library, const char* name) {
  F function = nullptr;
  EXPECT_TRUE(library.getSymbol(name, function)) << name;
  return function;
}

std::vector<std::string> hookedLines;
void recordingHook(const char* format, va_list args) {
  char buffer[8192];
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  hookedLines.push_back(buffer);
}

// A callback table whose tag lookup hands out indices by name, as the terrain generator does.
std::map<std::string, uint16_t> tagIndices;
uint16_t tagIndexForName(NativeCallbackTable*, const char* name) {
  auto [it, added] = tagIndices.emplace(name, static_cast<uint16_t>(tagIndices.size()));
  return it->second;
}

class NativeLibrariesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(zidFunctions().complete()); }
  void TearDown() override { zidFunctions().setLogFunction(nullptr); }
};

TEST(NativeInterface, ListsTheFourteenNamesInOrder) {
  ASSERT_EQ(QB_MOD_FUNCTION_NAME_COUNT, 14);
  EXPECT_STREQ(kQBModFunctionNames[0], "qbGetEmitterTypesCount");
  EXPECT_STREQ(kQBModFunctionNames[8], "qbBiomeInit");
  EXPECT_STREQ(kQBModFunctionNames[11], "qbBiomeGetTransientGameObjectTypesForFaceSubdivision");
  EXPECT_STREQ(kQBModFunctionNames[13], "qbRainfallGet");
  std::set<std::string> unique(std::begin(kQBModFunctionNames), std::end(kQBModFunctionNames));
  EXPECT_EQ(unique.size(), 14u);
}

TEST_F(NativeLibrariesTest, EachLibraryExportsExactlyItsNames) {
  std::set<std::string> fourteen(std::begin(kQBModFunctionNames), std::end(kQBModFunctionNames));
  std::set<std::string> baseNames = fourteen;
  baseNames.insert("qbHeightInit");
  struct Case {
    std::string path;
    std::set<std::string> names;
  };
  const Case cases[] = {
      {getResourcePath("mods/ZORidezud"), baseNames},
      {native_test::testModPath("heightGetOnly"), {"qbHeightGet"}},
      {native_test::testModPath("heightInitOnly"), {"qbHeightInit"}},
      {native_test::testModPath("replacesOnly"), {"qbReplacesPreviousHeight"}},
      {native_test::testModPath("heightAdd"), {"qbHeightGet", "qbReplacesPreviousHeight"}},
      {native_test::testModPath("empty"), {}},
      {native_test::testModPath("longLog"), {"qbBiomeInit"}},
      {native_test::testModPath("transientZero"), {"qbBiomeGetTransientGameObjectTypesForFaceSubdivision"}},
      {native_test::testModPath("transientFill"), {"qbBiomeGetTransientGameObjectTypesForFaceSubdivision"}},
      {native_test::testModPath("transientOverflow"), {"qbBiomeGetTransientGameObjectTypesForFaceSubdivision"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    DynamicLibrary library(c.path);
    ASSERT_NE(library.moduleHandle, nullptr);
    EXPECT_EQ(exportedNames(library), c.names);
    // Nothing but the qb names leaves a library.
    void* address = nullptr;
    EXPECT_FALSE(library.getSymbol("notAQbFunction", address));
    EXPECT_FALSE(library.getSymbol("kBaseBiomeTag", address));
  }
}

TEST_F(NativeLibrariesTest, BaseLibraryTerrainFunctionsAnswerForTheirCallersArguments) {
  DynamicLibrary base(getResourcePath("mods/ZORidezud"));
  ASSERT_NE(base.moduleHandle, nullptr);
  const ZIDuziduFunctions& zid = zidFunctions();
  qbNoise* noiseA = zid.noiseNew(43, 0.625);
  qbNoise* noiseB = zid.noiseNew(633, 0.625);
  const double n[3] = {0.0, 0.6, 0.8};
  const double p[3] = {1.2, 1.8, 2.0};

  symbol<qbHeightInitFn>(base, "qbHeightInit")(noiseA, noiseB, nullptr);

  // The base library starts the chain: the previous result does not matter, the answer is a
  // pure function of the point, the noise and the river values.
  double previous[4] = {0.5, 0.5, 0.5, 0.5};
  double zeros[4] = {0.0, 0.0, 0.0, 0.0};
  double out[4] = {9, 9, 9, 9};
  double again[4] = {7, 7, 7, 7};
  auto height = symbol<qbHeightGetFn>(base, "qbHeightGet");
  EXPECT_EQ(height(out, previous, noiseA, noiseB, n, p, nullptr, 0.1, 0.2), out);
  height(again, zeros, noiseA, noiseB, n, p, nullptr, 0.1, 0.2);
  EXPECT_EQ(std::vector<double>(out, out + 4), std::vector<double>(again, again + 4));
  EXPECT_TRUE(std::isfinite(out[0]));
  EXPECT_LT(std::fabs(out[0]), 10000.0 / 8388608.0);  // within 10 km of sea level

  // Rainfall never turns negative and scales with the pre-generated inputs.
  double rain0 = 0.3, rain1 = 0.4;
  symbol<qbRainfallGetFn>(base, "qbRainfallGet")(noiseA, n, p, nullptr, 0, 0.3, 0.4, 0, &rain0, &rain1);
  EXPECT_GT(rain0, 0.0);
  EXPECT_NEAR(rain1 / rain0, 0.4 / 0.3, 1e-12);

  NativeCallbackTable table{};
  table.biomeTagIndexForName = &tagIndexForName;
  table.noiseA = noiseA;
  table.noiseB = noiseB;
  auto tags = symbol<qbBiomeGetTagsForPointFn>(base, "qbBiomeGetTagsForPoint");
  uint16_t tagBuffer[QB_BIOME_TAG_BUFFER_SIZE] = {};
  int32_t tagCount = 0;
  // 500 m up, mild and wet (rainfall on the pre-generation's scale): temperate forest only.
  const double h500 = 500.0 / 8388608.0;
  tags(&table, tagBuffer, &tagCount, n, p, h500, 0, 0, 20, 5, 400, 300);
  ASSERT_EQ(tagCount, 1);
  EXPECT_EQ(tagIndices.at("temperateForest"), tagBuffer[0]);
  // Dry, hot and wet land on that scale (the land's median rainfall is near 200, warm land gets
  // from about 150 up, hot land from about 500).
  const struct {
    double summerT, winterT, rain;
    const char* biome;
  } climates[] = {
      {30, 14, 120, "desert"}, {34, 20, 450, "savanna"}, {34, 20, 800, "tropicalForest"},
      {18, 4, 150, "grassland"},
  };
  for (const auto& c : climates) {
    tagCount = 0;
    tags(&table, tagBuffer, &tagCount, n, p, h500, 0, 0, c.summerT, c.winterT, c.rain, c.rain);
    ASSERT_EQ(tagCount, 1) << c.biome;
    EXPECT_EQ(tagIndices.at(c.biome), tagBuffer[0]) << c.biome;
  }
  // A full buffer is left alone, and a table without the tag lookup adds nothing.
  tagCount = QB_BIOME_TAG_BUFFER_SIZE;
  tags(&table, tagBuffer, &tagCount, n, p, h500, 0, 0, 20, 5, 400, 300);
  EXPECT_EQ(tagCount, QB_BIOME_TAG_BUFFER_SIZE);
  NativeCallbackTable emptyTable{};
  tagCount = 0;
  tags(&emptyTable, tagBuffer, &tagCount, n, p, h500, 0, 0, 20, 5, 400, 300);
  EXPECT_EQ(tagCount, 0);

  // Without the type lookups the surface function keeps the chain's previous result.
  SurfaceTypeResult start{};
  start.baseType = 3;
  start.variationCount = 1;
  start.materialIndex = 7;
  uint32_t variations[QB_VARIATION_BUFFER_SIZE] = {};
  SurfaceTypeResult surface = symbol<qbBiomeGetSurfaceTypeForPointFn>(
      base, "qbBiomeGetSurfaceTypeForPoint")(&table, start, tagBuffer, 1, nullptr, 0, -1, 0,
                                             variations, n, p, 0, 0, 0, 1);
  EXPECT_EQ(std::memcmp(&surface, &start, sizeof(surface)), 0);

  int32_t typeBuffer[QB_TRANSIENT_TYPE_BUFFER_SIZE] = {};
  auto transient = symbol<qbBiomeGetTransientGameObjectTypesForFaceSubdivisionFn>(
      base, "qbBiomeGetTransientGameObjectTypesForFaceSubdivision");
  EXPECT_EQ(transient(&table, 0, typeBuffer, tagBuffer, 1, n, p, 0x1234, 13, 0, 0, 0), 0);
  EXPECT_EQ(transient(&table, 7, typeBuffer, tagBuffer, 1, n, p, 0x1234, 13, 0, 0, 0), 7);

  symbol<qbBiomeInitFn>(base, "qbBiomeInit")(&table);
  zid.noiseDelete(noiseA);
  zid.noiseDelete(noiseB);
}

// The spawners the object manager hands over, as the base library reads them.
ObjectSpawnerList spawnerList;
const ObjectSpawnerList* spawnersForTest(NativeCallbackTable*) { return &spawnerList; }

TEST_F(NativeLibrariesTest, BaseLibraryPlacesTheObjectsOfTheSpawnersThatFitTheFace) {
  DynamicLibrary base(getResourcePath("mods/ZORidezud"));
  auto transient = symbol<qbBiomeGetTransientGameObjectTypesForFaceSubdivisionFn>(
      base, "qbBiomeGetTransientGameObjectTypesForFaceSubdivision");
  NativeCallbackTable table{};
  table.biomeTagIndexForName = &tagIndexForName;
  table.objectSpawnersForNative = &spawnersForTest;
  const uint16_t grassland = tagIndexForName(&table, "grassland");
  const uint16_t mountain = tagIndexForName(&table, "mountain");
  const uint16_t faceTags[] = {tagIndexForName(&table, "river"), grassland};
  const uint16_t bothTags[] = {grassland, mountain};

  auto spawner = [](uint32_t type, uint16_t level, double frequency, const uint16_t* tags,
                    uint16_t tagCount, double minAltitude = -1e-7, double maxAltitude = 1.0) {
    ObjectSpawner s{};
    s.objectTypeIndex = type;
    s.level = level;
    s.requiredTags = tags;
    s.requiredTagCount = tagCount;
    s.frequency = frequency;
    s.minAltitude = minAltitude;
    s.maxAltitude = maxAltitude;
    return s;
  };
  const ObjectSpawner spawners[] = {
      spawner(5, 20, 2.0, nullptr, 0),               // everywhere: always 2
      spawner(6, 20, 1.0, &grassland, 1),            // its tag is there
      spawner(7, 19, 1.0, nullptr, 0),               // another level
      spawner(8, 20, 1.0, bothTags, 2),              // a tag is missing
      spawner(9, 20, 1.0, nullptr, 0, 1e-5, 2e-5),   // too low
      spawner(10, 20, 0.25, nullptr, 0),             // one face in four
  };
  spawnerList = {6, 0, spawners};
  const double height = 5e-6;
  const double n[3] = {0.0, 0.6, 0.8};
  int32_t buffer[64];
  auto run = [&](uint64_t faceID, int32_t count) {
    std::fill(std::begin(buffer), std::end(buffer), -1);
    const int32_t result = transient(&table, count, buffer, faceTags, 2, n, n, faceID, 20, height, 0, 0);
    return std::vector<int32_t>(buffer + count, buffer + std::max(result, count));
  };

  int withFraction = 0;
  for (uint64_t faceID = 1000; faceID < 3000; ++faceID) {
    const std::vector<int32_t> types = run(faceID, 3);
    EXPECT_EQ(std::vector<int32_t>(buffer, buffer + 3), std::vector<int32_t>(3, -1));  // kept
    const bool extra = types.size() == 4;
    ASSERT_TRUE(types.size() == 3 || extra);
    EXPECT_EQ(std::vector<int32_t>(types.begin(), types.begin() + 3), (std::vector<int32_t>{5, 5, 6}));
    if (extra) {
      EXPECT_EQ(types[3], 10);
      ++withFraction;
    }
    EXPECT_EQ(run(faceID, 3), types);  // the face decides, not chance
  }
  EXPECT_NEAR(withFraction, 500, 100);

  // Many objects stop at the buffer's end: entry 49 is the last written.
  const ObjectSpawner dense[] = {spawner(11, 20, 999.9, nullptr, 0)};
  spawnerList = {1, 0, dense};
  std::fill(std::begin(buffer), std::end(buffer), -1);
  EXPECT_EQ(transient(&table, 10, buffer, faceTags, 2, n, n, 77, 20, height, 0, 0), 50);
  EXPECT_EQ(buffer[49], 11);
  EXPECT_EQ(buffer[50], -1);
  EXPECT_EQ(transient(&table, 50, buffer, faceTags, 2, n, n, 77, 20, height, 0, 0), 50);
}

TEST_F(NativeLibrariesTest, BaseLibrarySmokeEmitterAndItsRenderGroup) {
  DynamicLibrary base(getResourcePath("mods/ZORidezud"));
  ASSERT_NE(base.moduleHandle, nullptr);
  ASSERT_EQ(symbol<qbGetEmitterTypesCountFn>(base, "qbGetEmitterTypesCount")(), 1);
  EXPECT_STREQ(symbol<qbGetEmitterTypesFn>(base, "qbGetEmitterTypes")()[0].name, "smoke");
  ASSERT_EQ(symbol<qbGetRenderGroupTypesCountFn>(base, "qbGetRenderGroupTypesCount")(), 1);
  const qbRenderGroupType& group = symbol<qbGetRenderGroupTypesFn>(base, "qbGetRenderGroupTypes")()[0];
  EXPECT_STREQ(group.name, "smokeParticles");
  EXPECT_EQ(group.vertexAttributeCount, 2);
  EXPECT_NE(group.drawInReflections, 0);

  // A recorder of the particles the library adds.
  struct Added {
    std::vector<qbParticleState> states;
    std::vector<uint32_t> groups;
  } added;
  qbParticleThreadState state{};
  state.context = &added;
  state.addParticle = [](void* context, qbEmitter*, uint32_t group, const qbParticleState* particle) {
    static_cast<Added*>(context)->states.push_back(*particle);
    static_cast<Added*>(context)->groups.push_back(group);
  };
  auto& zid = zidFunctions();
  ASSERT_TRUE(zid.complete());
  state.rand = zid.randNew(7);
  const double surface = 1.0;
  state.cameraPosition[0] = surface + 10.0 / 8388608.0;

  ParticleEmitterAdd add{};
  add.emitter.position[0] = surface;
  add.emitter.values[0] = 0.0;  // no puffs
  auto wasAdded = symbol<qbEmitterWasAddedFn>(base, "qbEmitterWasAdded");
  auto updateEmitter = symbol<qbUpdateEmitterFn>(base, "qbUpdateEmitter");
  EXPECT_EQ(wasAdded(&state, &add.emitter, 0), 0);
  updateEmitter(&state, &add.emitter, 0, 1.0);
  EXPECT_TRUE(added.states.empty());

  add.emitter.values[0] = 10.0;  // ten per second, living two seconds, half a metre wide
  add.emitter.values[1] = 2.0;
  add.emitter.values[2] = 0.5;
  EXPECT_EQ(wasAdded(&state, &add.emitter, 0), 0);
  ASSERT_EQ(added.states.size(), 1u);  // the first puff at once
  updateEmitter(&state, &add.emitter, 0, 1.0);
  EXPECT_GE(added.states.size(), 11u);
  EXPECT_LE(added.states.size(), 12u);
  EXPECT_EQ(added.groups[0], 0u);

  ParticleEmitterUpdate update{};
  update.update.position[1] = 5.0;
  update.update.values[0] = 3.0;
  symbol<qbEmitterWasUpdatedFn>(base, "qbEmitterWasUpdated")(&state, &update.update, &add.emitter, 0);
  EXPECT_EQ(add.emitter.position[1], 5.0);
  EXPECT_EQ(add.emitter.values[0], 3.0);

  // A puff writes four vertices of seven floats around its position, relative to the origin.
  auto updateParticle = symbol<qbUpdateParticleFn>(base, "qbUpdateParticle");
  qbParticleState puff = added.states[0];
  float vertices[28] = {};
  const double origin[3] = {surface, 0, 0};
  ASSERT_EQ(updateParticle(&state, &add.emitter, &puff, 0, 0.5, origin, vertices), 1);
  for (int corner = 0; corner < 4; ++corner) {
    const float* v = vertices + corner * 7;
    EXPECT_LT(std::abs(v[0]), 3.0 / 8388608.0) << corner;
    EXPECT_GT(v[5], 0.0f) << corner;  // visible
    EXPECT_LE(v[5], 1.0f) << corner;
  }
  EXPECT_NE(vertices[1], vertices[8]);  // the corners differ
  // Past its lifetime the puff is not kept.
  EXPECT_EQ(updateParticle(&state, &add.emitter, &puff, 0, 2.0, origin, vertices), 0);
  zid.randDelete(state.rand);
}

TEST_F(NativeLibrariesTest, NativeLogLinesReachTheHookWhole) {
  DynamicLibrary longLog(native_test::testModPath("longLog"));
  DynamicLibrary initOnly(native_test::testModPath("heightInitOnly"));
  ASSERT_NE(longLog.moduleHandle, nullptr);
  ASSERT_NE(initOnly.moduleHandle, nullptr);
  hookedLines.clear();
  zidFunctions().setLogFunction(&recordingHook);

  symbol<qbBiomeInitFn>(longLog, "qbBiomeInit")(nullptr);
  qbNoise* noise = zidFunctions().noiseNew(1, 0.625);
  symbol<qbHeightInitFn>(initOnly, "qbHeightInit")(noise, noise, nullptr);
  zidFunctions().noiseDelete(noise);

  ASSERT_EQ(hookedLines.size(), 2u);
  ASSERT_EQ(hookedLines[0].size(), 2000u);
  EXPECT_EQ(hookedLines[0].substr(0, 12), "012345678901");
  EXPECT_EQ(hookedLines[0].back(), '9');
  EXPECT_EQ(hookedLines[1].rfind("heightInitOnly initialised, noise:", 0), 0u);
}

}  // namespace
