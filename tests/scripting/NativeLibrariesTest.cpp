#include <cmath>
// The game's base library and the test libraries as the engine's callers see them: which names
// each exports, and that every function of the base library answers sanely for its caller's
// arguments.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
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

}  // namespace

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

TEST_F(NativeLibrariesTest, BaseLibraryOffersNoParticleTypesYet) {
  DynamicLibrary base(getResourcePath("mods/ZORidezud"));
  ASSERT_NE(base.moduleHandle, nullptr);
  EXPECT_EQ(symbol<qbGetEmitterTypesCountFn>(base, "qbGetEmitterTypesCount")(), 0);
  EXPECT_NE(symbol<qbGetEmitterTypesFn>(base, "qbGetEmitterTypes")(), nullptr);
  EXPECT_EQ(symbol<qbGetRenderGroupTypesCountFn>(base, "qbGetRenderGroupTypesCount")(), 0);
  EXPECT_NE(symbol<qbGetRenderGroupTypesFn>(base, "qbGetRenderGroupTypes")(), nullptr);

  qbParticleThreadState state{};
  ParticleEmitterAdd add{};
  EXPECT_EQ(symbol<qbEmitterWasAddedFn>(base, "qbEmitterWasAdded")(&state, &add.emitter, 0), 1);
  ParticleEmitterUpdate update{};
  symbol<qbEmitterWasUpdatedFn>(base, "qbEmitterWasUpdated")(&state, &update.update, &add.emitter, 0);
  add.emitter.finished = 0;
  symbol<qbUpdateEmitterFn>(base, "qbUpdateEmitter")(&state, &add.emitter, 0, 0.016);
  EXPECT_EQ(add.emitter.finished, 1);
  qbParticleState particle{};
  float vertices[64] = {};
  const double origin[3] = {0, 0, 0};
  EXPECT_EQ(symbol<qbUpdateParticleFn>(base, "qbUpdateParticle")(&state, &add.emitter, &particle,
                                                                  0, 0.016, origin, vertices),
            0);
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
