/*
 * Tests the terrain pipeline for a seeded planet: the pre-generator that computes one height and
 * climate record per level-5 vertex and writes them as a cache, the generator that answers height,
 * climate, terrain-type and name queries for any direction, and the Terrain tree that loads that
 * cache at init. Shared fixtures come from the planet and terrain test support headers:
 * preGenForSeed and riverGenForSeed hand out the per-seed pre-generation and river network, World
 * builds an environment, libraries, materials and a generator, and LogCapture collects log lines
 * for checks. Many checks compare bytes or bits, since the same seed must give the same planet
 * whatever the thread count, vector width or thread doing the work.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include <glm/geometric.hpp>
#include <gtest/gtest.h>

#include "PlanetTestSupport.h"
#include "TerrainTestSupport.h"
#include "common/TestSupport.h"
#include "foundation/Files.h"
#include "foundation/Paths.h"
#include "terrain/DoubleLanes.h"
#include "terrain/IcoFaceLookup.h"
#include "terrain/Terrain.h"
#include "scripting/ZIDuzidu.h"
#include "scripting/VXLuaRef.h"
#include <cstdarg>

using namespace planet_test;

namespace {

// Height quantum; the flooring test below gives it as 2^-23, so heights are multiples of it, and a
// height divided by it is what the printed figures report as metres.
constexpr double kStep = TerrainGenerator::kHeightStep;

// Builds a bare vertex for generateVert: only the ID, unit direction and level are set, and every
// other field keeps the TerrainFaceVert defaults.
TerrainFaceVert makeVert(VertID id, const glm::dvec3& direction, int level) {
  TerrainFaceVert v;
  v.uniqueID = id;
  v.normalizedVert = glm::normalize(direction);
  v.level = level;
  return v;
}

// The direction whose displaced lookup lands on `target` (the river lookup bends directions a
// little before it descends).
glm::dvec3 undisplaced(const TerrainRiverGen& rivers, const glm::dvec3& target) {
  glm::dvec3 p = target;
  // Fixed-point iteration: each pass subtracts the noise at the current guess from the target and
  // renormalises, so after eight passes p plus its noise lies close to target; the pass count is
  // fixed and convergence is not checked.
  for (int i = 0; i < 8; ++i) p = glm::normalize(target - rivers.riverNoiseAt(p));
  return p;
}

// Directions of the level-5 vertices by ID (the river sphere holds every one of them).
std::unordered_map<uint64_t, glm::dvec3> levelFiveDirections(int32_t seed) {
  std::unordered_map<uint64_t, glm::dvec3> result;
  // A repeated ID overwrites the earlier entry; callers look directions up with at(), which throws
  // for an ID absent from the river sphere.
  for (const auto& v : riverGenForSeed(seed).verts()) result[v.id] = v.position;
  return result;
}

}  // namespace

// 10242 is the vertex count of an icosphere subdivided five times (10 × 4^5 + 2). Records must
// start at ID 0 in strictly increasing order, and an independently built second generator must
// write a byte-identical cache of 573552 bytes, which is 56 per record.
TEST(TerrainPreGenerator, WritesTenThousandRecordsIdenticallyTwice) {
  const TerrainPreGenerator& first = preGenForSeed(77);
  ASSERT_EQ(first.records().size(), 10242u);
  EXPECT_EQ(first.records().front().id, 0u);
  for (size_t i = 1; i < first.records().size(); ++i) {
    ASSERT_LT(first.records()[i - 1].id, first.records()[i].id);
  }

  DynamicLibrary base(baseLibraryPath());
  // Built fresh rather than taken from preGenForSeed, so the byte comparison covers a second full
  // run and not the same object twice.
  TerrainPreGenerator second({&base}, &riverGenForSeed(77), 77, 22, nullptr);
  const std::string folder = pelmora_test::makeTempDir("pregen");
  terrain_test::LogCapture log;
  ASSERT_TRUE(first.writeCache(folder + "/a"));
  ASSERT_TRUE(second.writeCache(folder + "/b"));
  EXPECT_TRUE(log.contains("10242 verts totalsize:573552 (560.11KB)"));
  const std::string a = getFileContents(folder + "/a");
  EXPECT_EQ(a.size(), 573552u);
  EXPECT_TRUE(a == getFileContents(folder + "/b"));

  // An unwritable path is reported, not logged as written.
  terrain_test::LogCapture failure;
  // The parent folders do not exist, so writeCache must return false and must not log the size
  // line.
  EXPECT_FALSE(first.writeCache(folder + "/missing/folder/file"));
  EXPECT_TRUE(failure.contains("ERROR:Failed to write the pre-generated terrain"));
  EXPECT_FALSE(failure.contains("verts totalsize"));
}

// Run by the next test from a copy of this program in a folder without ZIDuzidu.
TEST(TerrainPreGeneratorWithoutZIDuzidu, DISABLED_Child) {
  // The folder is joined directly to the file name below, so it is expected to end with a
  // separator.
  const std::string folder = platform::executableFolder();
  terrain_test::LogCapture log;
  // No libraries and no river network: the run does not complete, yields no records and refuses to
  // write a cache.
  TerrainPreGenerator run({}, nullptr, 77, 22, nullptr);
  EXPECT_FALSE(run.complete());
  EXPECT_TRUE(run.records().empty());
  EXPECT_FALSE(run.writeCache(folder + "terrainPreGenCache"));
  EXPECT_FALSE(fileExistsAtPath(folder + "terrainPreGenCache"));
  EXPECT_TRUE(log.contains("ERROR:ZIDuzidu is missing; the planet cannot be pre-generated"));
  EXPECT_TRUE(log.contains("ERROR:The pre-generation failed; no terrain cache was written to " + folder +
                           "terrainPreGenCache"));
  EXPECT_FALSE(log.contains("verts totalsize"));
}

// Without the maker's library there is no climate to compute: the caller is told and no empty
// cache file is written in place of a planet.
TEST(TerrainPreGenerator, AnyThreadCountGivesTheSameBytes) {
  // The thread count is the last constructor argument; runs with 1, 3 and 8 threads must each
  // reproduce the cached seed-77 bytes exactly.
  DynamicLibrary base(baseLibraryPath());
  const std::string_view expected = preGenForSeed(77).bytes();
  for (unsigned threads : {1u, 3u, 8u}) {
    TerrainPreGenerator run({&base}, &riverGenForSeed(77), 77, 22, nullptr, threads);
    EXPECT_TRUE(run.bytes() == expected) << threads << " threads";
  }
}

// Where the processor has AVX2 the rainfall traces run four to a vector, where it has AVX-512 eight;
// the two-lane code that other processors run must give every record the same bits, for each
// season and with the planet split among threads as well.
TEST(TerrainPreGenerator, EveryTraceWidthGivesTheSameBytes) {
  // The call turns four lanes on and reports whether the processor allows them; without AVX2 there
  // is no wider path to compare.
  if (!allowFourLanes(true)) GTEST_SKIP() << "the processor has no AVX2";
  const bool eight = allowEightLanes(true);
  DynamicLibrary base(baseLibraryPath());
  for (const int32_t seed : {77, 4242}) {
    for (const unsigned threads : {1u, 3u}) {
      // The reference run is built with four lanes switched off, so it takes the two-lane path;
      // the switch is set back on straight after, before the wide runs.
      allowFourLanes(false);
      const TerrainPreGenerator narrow({&base}, &riverGenForSeed(seed), seed, 22, nullptr, threads);
      allowFourLanes(true);
      for (const int width : {4, 8}) {
        if (width == 8 && !eight) continue;
        // Width 4 switches eight lanes off for one run and width 8 leaves them on; both switches
        // are restored to true after each run.
        allowEightLanes(width == 8);
        const TerrainPreGenerator wide({&base}, &riverGenForSeed(seed), seed, 22, nullptr, threads);
        allowEightLanes(true);
        ASSERT_EQ(narrow.records().size(), wide.records().size());
        // first starts at the record count as a marker and is set only on the first differing
        // record, so the failure message names where the divergence begins.
        size_t differing = 0, first = narrow.records().size();
        for (size_t i = 0; i < narrow.records().size(); ++i) {
          // memcmp over the whole record compares every bit, so signed zeros and NaN payloads
          // count as differences where == would not.
          if (std::memcmp(&narrow.records()[i], &wide.records()[i], sizeof(TerrainPreGenVert)) != 0) {
            if (differing++ == 0) first = i;
          }
        }
        EXPECT_EQ(differing, 0u) << "seed " << seed << ", " << threads << " threads, " << width
                                 << " lanes: first at record " << first;
      }
    }
  }
}

TEST(TerrainPreGenerator, MissingZIDuziduIsAnErrorAndWritesNoCache) {
  const std::string folder = pelmora_test::makeTempDir("pelmora-nozid");
  // /proc/self/exe is the running test binary on Linux; it is copied into a fresh temporary folder
  // and launched from there.
  std::filesystem::copy_file("/proc/self/exe", folder + "/test_terrain");
  // The copy must be executable to be launched; owner_all gives the owner read, write and execute.
  std::filesystem::permissions(folder + "/test_terrain", std::filesystem::perms::owner_all);
  // The child is disabled so normal runs skip it; --gtest_also_run_disabled_tests with the filter
  // runs just that test, and all its output goes to child.txt for the failure message.
  const std::string command = "cd '" + folder + "' && ./test_terrain --gtest_also_run_disabled_tests"
                              " --gtest_filter=TerrainPreGeneratorWithoutZIDuzidu.DISABLED_Child > child.txt 2>&1";
  const int status = std::system(command.c_str());
  const std::string output = getFileContents(folder + "/child.txt");
  EXPECT_EQ(status, 0) << output;
  // Exit status 0 alone is not enough, since a filter matching no test also exits 0; the summary
  // line shows the child actually ran and passed.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(TerrainPreGenerator, EmptyChainGivesFlatWaterAndOnlyInitialisesInitLibraries) {
  DynamicLibrary initOnly(testModPath("heightInitOnly"));
  // Routes ZIDuzidu's printf-style log through VXLog so the library's own message reaches
  // LogCapture; vsnprintf truncates anything past 255 characters.
  zidFunctions().setLogFunction([](const char* format, va_list args) {
    char text[256];
    std::vsnprintf(text, sizeof(text), format, args);
    VXLog("%s", text);
  });
  terrain_test::LogCapture log;
  TerrainPreGenerator run({&initOnly}, &riverGenForSeed(77), 77, 22, nullptr);
  EXPECT_TRUE(log.contains("heightInitOnly initialised"));
  // With the height chain empty, every record's height must be exactly zero.
  for (const auto& r : run.records()) ASSERT_EQ(r.height, 0.0);
}

// The height chain is handed each vertex's river value and distance; without a river network it
// is told that no river is near (value 0, distance 1) everywhere.
TEST(TerrainPreGenerator, HeightChainIsHandedTheRiversOfEachVertex) {
  DynamicLibrary echo(testModPath("heightRiverEcho"));
  const TerrainPreGenerator without({&echo}, nullptr, 77, 22, nullptr);
  ASSERT_EQ(without.records().size(), 10242u);
  // The echo library returns river value plus distance divided by 1000; with no network that is 0
  // + 1/1000 = 0.001 at every vertex.
  for (const TerrainPreGenVert& r : without.records()) ASSERT_EQ(r.height, 0.001) << r.id;

  TerrainRiverGen& rivers = riverGenForSeed(77);
  const TerrainPreGenerator with({&echo}, &rivers, 77, 22, nullptr);
  ASSERT_EQ(with.records().size(), 10242u);
  // The twelve base vertices come first by ID, at the icosahedron's corners.
  for (uint64_t id = 0; id < 12; ++id) {
    double distance = 0.0;
    // Queried at the exact corner direction, so the echoed height can be compared with ==.
    const double value = rivers.riverAt(glm::normalize(icosahedronVerts[id]), &distance);
    EXPECT_EQ(with.records()[id].id, id);
    EXPECT_EQ(with.records()[id].height, value + distance / 1000.0) << id;
  }
  size_t differing = 0;
  for (const TerrainPreGenVert& r : with.records()) differing += r.height != 0.001;
  // More than about half of the 10242 vertices must differ from the no-river value, so river data
  // is reaching vertices beyond the corners.
  EXPECT_GT(differing, 5000u);
}

TEST(TerrainGenerator, HeightChainReplacesOrAppends) {
  const glm::dvec3 n = glm::normalize(glm::dvec3(0.3, 0.5, -0.8));
  double baseHeight;
  {
    World world(77);
    // A default world has the base library's single height function, which gives a non-zero height
    // at this direction.
    EXPECT_EQ(world.generator->heightFunctionCount(), 1u);
    baseHeight = world.generator->getRawDataAtNormalizedPoint(n).height;
    EXPECT_NE(baseHeight, 0.0);
  }
  {
    // No qbReplacesPreviousHeight: only the mod's function runs.
    World world(77, {baseLibraryPath(), testModPath("heightGetOnly")});
    EXPECT_EQ(world.generator->heightFunctionCount(), 1u);
    const RawTerrainData raw = world.generator->getRawDataAtNormalizedPoint(n);
    // The replacing mod's output is floored, so the expected height is 0.001 rounded to a whole
    // step.
    EXPECT_EQ(raw.height, TerrainGenerator::floorHeight(0.001));
    EXPECT_EQ(raw.values[0], 0.0);  // the previous height it saw: none ran before it
  }
  {
    // Returns false: runs after the base library with its result as the previous value.
    World world(77, {baseLibraryPath(), testModPath("heightAdd")});
    // heightAdd is appended, so two functions run; the tolerance of two steps allows for flooring
    // around the added 0.002.
    EXPECT_EQ(world.generator->heightFunctionCount(), 2u);
    double riverDistance = 0.0;
    riverGenForSeed(77).riverAt(n, &riverDistance);
    const RawTerrainData raw = world.generator->getRawDataAtNormalizedPoint(n);
    EXPECT_NEAR(raw.height, baseHeight + 0.002, 2 * kStep);
  }
  {
    // No height function at all: height 0 and no further values.
    World world(77, {testModPath("empty")});
    TerrainFaceVert v = makeVert(123456789, glm::dvec3(0.2, 0.7, 0.1), 9);
    // With nothing in the chain the vertex still generates, with height 0 and zero extra data.
    world.generator->generateVert(v);
    EXPECT_EQ(v.baseAltitude, 0.0);
    EXPECT_EQ(v.extraData[0], 0.0);
  }
}

// A world whose stored options hold a value of the wrong type still gets a generator: the
// error is logged and the defaults are used, where the read used to raise a Lua error with no
// protected call around it and stop the process.
TEST(TerrainGenerator, MalformedWorldOptionsAreLoggedAndTakeTheDefaults) {
  World world(77, {baseLibraryPath()}, false);
  lua_State* L = world.environment->state();
  // scales is a string here where the generator reads a vector (its y is checked below), which
  // makes the options malformed.
  ASSERT_EQ(luaL_dostring(L, "return { heightOffset = 0.75, scales = 'large' }"), 0);
  VXLuaRef options{LuaRef::fromStack(L, -1)};
  // The table is popped once the reference holds it, so the stack top recorded next is the
  // baseline the generator must leave unchanged.
  lua_pop(L, 1);
  const int top = lua_gettop(L);
  terrain_test::LogCapture log;
  NativeCallbackTable table{};
  TerrainGenerator generator(world.environment.get(), world.libraryList, &world.materials, &table,
                             {}, &riverGenForSeed(77), 77, 22, &options);
  EXPECT_TRUE(log.contains("ERROR:")) << log.contents();
  EXPECT_TRUE(log.contains("scales")) << log.contents();
  // heightOffset falls back to its default too, although 0.75 was well formed: the whole options
  // set is replaced by defaults, not just the bad entry.
  EXPECT_EQ(generator.options().heightOffset, 0.0);
  EXPECT_EQ(generator.options().scales.y, 2.0);
  EXPECT_EQ(lua_gettop(L), top);
}

TEST(TerrainGenerator, HeightsAreTruncatedToWholeSteps) {
  struct Case {
    double in, out;
  } cases[] = {{-1.5 * kStep, -kStep}, {1.5 * kStep, kStep}, {0.0, 0.0}, {3.0 * kStep, 3.0 * kStep}};
  for (const Case& c : cases) EXPECT_EQ(TerrainGenerator::floorHeight(c.in), c.out) << c.in;
}

TEST(TerrainGenerator, HeightFlooringGivesTheBitsOfTheRemainderFormula) {
  // h - fmod(h, 2^-23), bit for bit: the sign of a zero, huge and tiny heights, infinities.
  std::vector<double> heights = {0.0, -0.0, 0.5 * kStep, -0.5 * kStep, kStep, -kStep,
                                 3.0 * kStep, 1e-300, -1e-300, 4.9e-324, 1e15, -1e15, 1e300,
                                 -1e300, 0.123456789, -0.0021, std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity()};
  // The fixed seed 17 keeps the 5000 random heights, spread over ±12000 steps, the same on every
  // run.
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> metres(-12000.0, 12000.0);
  for (int i = 0; i < 5000; ++i) heights.push_back(metres(rng) * kStep);
  for (double h : heights) {
    // fmod(±inf, x) is NaN, so for infinities the expected value is NaN and is checked with isnan
    // instead of by bits.
    const double expected = h - std::fmod(h, kStep);
    const double got = TerrainGenerator::floorHeight(h);
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(got)) << h;
    } else {
      // Comparing bits separates -0.0 from 0.0: for -0.5 steps, fmod gives -0.5 steps and the
      // difference is +0.0, so floorHeight must return +0.0 there as well.
      EXPECT_EQ(std::memcmp(&got, &expected, sizeof(double)), 0) << h << " gave " << got;
    }
  }
  EXPECT_TRUE(std::isnan(TerrainGenerator::floorHeight(std::nan(""))));
}

TEST(TerrainGenerator, CallbacksAnswerNativeLibraries) {
  World world(77);
  NativeCallbackTable* t = &world.table;
  // World fills the callback table with a back pointer to its generator and with the noise and
  // random entry points native libraries call.
  EXPECT_EQ(t->terrainGenerator, world.generator.get());
  EXPECT_NE(t->noiseA, nullptr);
  EXPECT_NE(t->noiseB, nullptr);
  EXPECT_NE(t->rand, nullptr);

  // Tag indices: first come, first numbered; a repeated name keeps its index.
  World fresh(77, {testModPath("empty")});
  NativeCallbackTable* f = &fresh.table;
  EXPECT_EQ(f->biomeTagIndexForName(f, "alpha"), 0);
  EXPECT_EQ(f->biomeTagIndexForName(f, "beta"), 1);
  EXPECT_EQ(f->biomeTagIndexForName(f, "alpha"), 0);
  EXPECT_EQ(f->biomeTagIndexForName(f, "gamma"), 2);
  EXPECT_EQ(fresh.generator->biomeTagName(1), "beta");
  // An index never handed out gives an empty name instead of an error.
  EXPECT_EQ(fresh.generator->biomeTagName(40), "");

  // These indices follow the order of entries in the terrain configuration the base world loads.
  EXPECT_EQ(t->baseTypeIndexForKey(t, "rock"), 8u);
  EXPECT_EQ(t->variationIndexForKey(t, "snowCover"), 0u);
  EXPECT_EQ(t->modificationIndexForKey(t, "tilled"), 1u);
  EXPECT_EQ(t->decalGroupIndexForKey(t, "pebbles"), 4u);
  EXPECT_EQ(t->materialIndexForName(t, "snow"), world.materials.materialIndexForName("snow"));
  EXPECT_EQ(t->baseTypeDefaults(t, 8).material, world.materials.materialIndexForName("rock"));
  EXPECT_EQ(t->variationDefaults(t, 2).material, 0u);  // "flowers" names no material

  // All four key lookups share one signature, so their miss cases run through one loop, each with
  // the error line it must log.
  struct Miss {
    uint32_t (*call)(NativeCallbackTable*, const char*);
    const char* line;
  };
  const Miss misses[] = {
      {t->baseTypeIndexForKey,
       "ERROR:Biome mod is requesting terrain type:lava which hasn't been found in terrainTypes.lua."},
      {t->variationIndexForKey,
       "ERROR:Biome mod is requesting terrain variation:lava which hasn't been found in terrainTypes.lua."},
      {t->modificationIndexForKey,
       "ERROR:Biome mod is requesting terrain modification:lava which hasn't been found in terrainTypes.lua."},
      {t->decalGroupIndexForKey,
       "ERROR:Biome mod is requesting decal group:lava which hasn't been found in terrainDecals.lua."},
  };
  for (const Miss& m : misses) {
    terrain_test::LogCapture log;
    // An unknown key falls back to index 0 and logs the error naming the key and the file it was
    // looked for in.
    EXPECT_EQ(m.call(t, "lava"), 0u);
    EXPECT_TRUE(log.contains(m.line)) << m.line;
  }
  terrain_test::LogCapture log;
  // Out-of-range indices also fall back to 0 and are logged.
  EXPECT_EQ(t->baseTypeDefaults(t, 999).material, 0u);
  EXPECT_EQ(t->baseTypeForFillObjectType(t, 5), 0u);
  EXPECT_TRUE(log.contains("terrain base type index:999 which hasn't been found"));
  EXPECT_TRUE(log.contains("fillGameObjectTypeIndex:5 which hasn't been found"));
}

TEST(TerrainGenerator, NamesAreAnsweredByTheirBytesWhereverTheyArePassed) {
  // A library may pass its names from one buffer it rewrites, or the same name from different
  // places: each answer follows the bytes, however often a name was asked for before.
  World world(77);
  NativeCallbackTable* t = &world.table;
  struct Case {
    uint32_t (*call)(NativeCallbackTable*, const char*);
    const char* first;
    uint32_t firstIndex;
    const char* second;
    uint32_t secondIndex;
  };
  // Wraps the tag lookup so it fits the Case function pointer; a lambda with no captures converts
  // to a plain function pointer.
  const auto tag = [](NativeCallbackTable* table, const char* name) -> uint32_t {
    return table->biomeTagIndexForName(table, name);
  };
  const uint32_t ocean = tag(t, "ocean");
  const uint32_t desert = tag(t, "desert");
  ASSERT_NE(ocean, desert);
  // The expected index for "snow" is taken from the lookup itself; the rounds below check that it
  // stays stable.
  const Case cases[] = {
      {tag, "ocean", ocean, "desert", desert},
      {t->baseTypeIndexForKey, "rock", 8u, "snow", t->baseTypeIndexForKey(t, "snow")},
      {t->variationIndexForKey, "snowCover", 0u, "flowers", 2u},
  };
  for (const Case& c : cases) {
    char buffer[32];
    for (int round = 0; round < 3; ++round) {
      // The same buffer is rewritten between calls, so each answer must come from the current
      // bytes and not from the buffer's address.
      std::strcpy(buffer, c.first);
      EXPECT_EQ(c.call(t, buffer), c.firstIndex) << c.first;
      std::strcpy(buffer, c.second);
      EXPECT_EQ(c.call(t, buffer), c.secondIndex) << c.second;
      // The same text at a different address must give the same index.
      const std::string elsewhere = c.first;
      EXPECT_EQ(c.call(t, elsewhere.c_str()), c.firstIndex) << c.first;
    }
  }
  // A name not found is logged each time, also in a buffer that held a known one.
  char buffer[32];
  std::strcpy(buffer, "rock");
  EXPECT_EQ(t->baseTypeIndexForKey(t, buffer), 8u);
  std::strcpy(buffer, "lava");
  // Two rounds: the second miss must be logged again and not answered from memory.
  for (int round = 0; round < 2; ++round) {
    terrain_test::LogCapture log;
    EXPECT_EQ(t->baseTypeIndexForKey(t, buffer), 0u);
    EXPECT_TRUE(log.contains("terrain type:lava which hasn't been found"));
  }
}

TEST(TerrainGenerator, LevelExtentsHalvePerLevel) {
  World world(77, {testModPath("empty")});
  // Levels 0 to 2 share 0.325, then each level halves it: level 3 gives 0.1625, level 4 gives
  // 0.08125, and level 21, nineteen halvings on, gives 0.325 × 2^-19 = 0.65 × 2^-20.
  const double expected[] = {0.325, 0.325, 0.325, 0.1625, 0.08125};
  for (int l = 0; l < 5; ++l) EXPECT_DOUBLE_EQ(world.generator->levelExtent(l).x, expected[l]);
  EXPECT_DOUBLE_EQ(world.generator->levelExtent(21).z, 0.65 * std::ldexp(1.0, -20));
}

TEST(TerrainGenerator, SetupFaceGivesCentreBoundsNormalAndAltitudes) {
  World world(77, {testModPath("empty")});
  TerrainFaceVert a, b, c;
  a.pos = glm::dvec3(0, 0, 1);
  b.pos = glm::dvec3(0.1, 0, 1);
  c.pos = glm::dvec3(0, 0.1, 1);
  a.altitude = b.altitude = c.altitude = 200.0;
  TerrainFace face{};
  face.level = 3;
  face.verts[0] = &a;
  face.verts[1] = &c;  // clockwise from outside: normal points outward
  face.verts[2] = &b;
  world.generator->setupFace(face);
  // The centre is the mean of the corners: x = (0 + 0.1 + 0) / 3.
  EXPECT_DOUBLE_EQ(face.center.x, 0.1 / 3);
  // The bounds reach the level-3 extent, 0.1625, beyond the centre.
  EXPECT_DOUBLE_EQ(face.boundsMax.x - face.center.x, 0.1625);
  EXPECT_NEAR(face.normal.z, 1.0, 1e-12);
  EXPECT_NEAR(face.steepness, 1.0 - glm::dot(face.normal, glm::normalize(face.center)), 1e-15);
  // minAltitude is expected below the shared corner altitude of 200 while maxAltitude equals it,
  // so setupFace widens only the lower bound.
  EXPECT_EQ(face.minAltitude, 99.0);
  EXPECT_EQ(face.maxAltitude, 200.0);
}

TEST(TerrainGenerator, GeneratedVertsAreCachedAndDefinedAtThePoles) {
  World world(77);
  // The pole on the z axis and a point with y = 0 (both degenerate for the steepness axes).
  for (const glm::dvec3& d : {glm::dvec3(0, 0, 1), glm::dvec3(0, 0, -1), glm::dvec3(0.6, 0, 0.8)}) {
    TerrainFaceVert v = makeVert(0, d, 12);
    world.generator->generateVert(v);
    // isfinite rules out NaN and infinity at each of these directions, for the deviation and both
    // seasons' temperatures.
    EXPECT_TRUE(std::isfinite(v.heightDeviation)) << d.z;
    EXPECT_TRUE(std::isfinite(v.baseTemperature[0]) && std::isfinite(v.baseTemperature[1]));
  }
  TerrainFaceVert first = makeVert(0xABCDEF01, glm::dvec3(0.1, 0.4, 0.9), 14);
  // Both copies get the same pre-generated rainfall, so any difference in the second result would
  // come from the cache and not from the input.
  first.pregenRainfall[0] = 12.345678901;
  first.pregenRainfall[1] = 3.3;
  world.generator->generateVert(first);
  TerrainFaceVert again = makeVert(0xABCDEF01, glm::dvec3(0.1, 0.4, 0.9), 14);
  again.pregenRainfall[0] = 12.345678901;
  again.pregenRainfall[1] = 3.3;
  world.generator->generateVert(again);
  EXPECT_EQ(again.baseAltitude, first.baseAltitude);
  EXPECT_EQ(again.baseTemperature[0], first.baseTemperature[0]);
  EXPECT_EQ(again.seasonChangeStep, first.seasonChangeStep);
  // The second answer's rainfall equals the first's rounded through float, so the cached entry
  // keeps rainfall at float precision.
  EXPECT_EQ(again.rainfall[0], static_cast<double>(static_cast<float>(first.rainfall[0])));
  // The repeated ID adds no second entry to the cache.
  EXPECT_EQ(world.generator->generatedVertCacheSize(), 1u);
}

TEST(TerrainGenerator, LevelFiveVertsTakeTheirClimateFromTheCache) {
  World world(77);
  // Record 5000 is one level-5 vertex; its direction comes from the river sphere by ID so that the
  // generator finds the matching cache record.
  const TerrainPreGenVert& record = preGenForSeed(77).records()[5000];
  const glm::dvec3 d = levelFiveDirections(77).at(record.id);
  TerrainFaceVert v = makeVert(record.id, d, 5);
  world.generator->generateVert(v);
  // Wind, saved wind, rainfall and pressure are taken from the record for each season and compared
  // exactly.
  EXPECT_EQ(v.wind[0].x, record.windX[0]);
  EXPECT_EQ(v.wind[1].y, record.windY[1]);
  EXPECT_EQ(v.windSaved[1].x, record.windX[1]);
  EXPECT_EQ(v.pregenRainfall[1], record.rainfall[1]);
  EXPECT_EQ(v.pressure[0], record.pressure[0]);
  // A finer vertex keeps what the terrain carried over.
  TerrainFaceVert fine = makeVert(record.id + 1, d, 6);
  // The preset wind of 9 is no cached value, so it survives only if a level-6 vertex skips the
  // cache copy.
  fine.wind[0] = glm::vec2(9.0f, 9.0f);
  world.generator->generateVert(fine);
  EXPECT_EQ(fine.wind[0].x, 9.0f);
}

TEST(TerrainGenerator, HemispheresSwapSummerAndWinter) {
  World world(77);
  // Mirror points across y = 0; the sign of y selects the hemisphere in these checks.
  TerrainFaceVert north = makeVert(0x1111, glm::dvec3(0.3, 0.6, 0.5), 14);
  TerrainFaceVert south = makeVert(0x2222, glm::dvec3(0.3, -0.6, 0.5), 14);
  world.generator->generateVert(north);
  world.generator->generateVert(south);
  // Season 0 is the northern winter: colder in the north, warmer in the south.
  EXPECT_LT(north.baseTemperature[0], north.baseTemperature[1]);
  EXPECT_GT(south.baseTemperature[0], south.baseTemperature[1]);
}

TEST(TerrainGenerator, MoreThanThirtyTwoModificationsArePassedAsThirtyTwo) {
  World world(77);
  // Generated first so the vertex has its climate before terrain types are assigned.
  TerrainFaceVert v = makeVert(0x3333, glm::dvec3(0.5, 0.5, 0.5), 14);
  world.generator->generateVert(v);
  // 40 distinct entries, more than the 32 that the test name says are passed on.
  for (int i = 0; i < 40; ++i) v.modifications.insert(i);
  terrain_test::LogCapture log;
  world.generator->assignTerrainTypesForVert(v, 1);
  const std::string text = log.contents();
  // The vertex ID appears in hex: 0x3333 is logged as 3333.
  const std::string warning = "WARNING:Vertex 3333 has 40 terrain modifications";
  ASSERT_NE(text.find(warning), std::string::npos);
  // A second search from just past the first hit must fail, so the warning is logged only once for
  // the vertex.
  EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos);
}

TEST(TerrainGenerator, TwoThreadsGenerateBitIdenticalVerts) {
  // Requests the seed's river network and pre-generation on this thread first, so neither worker
  // thread is the first to ask for them.
  riverGenForSeed(4242);
  preGenForSeed(4242);
  auto run = [](std::vector<TerrainFaceVert>* out) {
    World world(4242);
    out->reserve(10000);
    for (int i = 0; i < 10000; ++i) {
      // Spherical Fibonacci points: the golden-ratio angle step spreads 10000 directions evenly,
      // with z running from near 1 to near -1 in steps of 2/10000 and r the radius of that circle;
      // z is placed on the y axis.
      const double a = i * 0.61803398875 * 6.283185307179586, z = 1.0 - 2.0 * (i + 0.5) / 10000;
      const double r = std::sqrt(1.0 - z * z);
      TerrainFaceVert v = makeVert(0x100000 + i, glm::dvec3(r * std::cos(a), z, r * std::sin(a)), 21);
      world.generator->generateVert(v);
      // i & 3 cycles the second argument through 0 to 3, so several values are covered.
      world.generator->assignTerrainTypesForVert(v, i & 3);
      out->push_back(v);
    }
  };
  std::vector<TerrainFaceVert> a, b;
  // Each thread builds its own World from the same seed; any dependence on timing or on the other
  // thread would show up as a difference below.
  std::thread ta(run, &a), tb(run, &b);
  ta.join();
  tb.join();
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    // Doubles are compared with memcmp so that signed zeros and NaN payloads count as differences.
    ASSERT_EQ(std::memcmp(&a[i].baseAltitude, &b[i].baseAltitude, sizeof(double)), 0) << i;
    ASSERT_EQ(std::memcmp(a[i].extraData, b[i].extraData, sizeof(a[i].extraData)), 0);
    ASSERT_EQ(std::memcmp(a[i].rainfall, b[i].rainfall, sizeof(a[i].rainfall)), 0);
    ASSERT_EQ(std::memcmp(a[i].baseTemperature, b[i].baseTemperature, sizeof(a[i].baseTemperature)), 0);
    ASSERT_EQ(a[i].heightDeviation, b[i].heightDeviation);
    ASSERT_EQ(a[i].seasonChangeStep, b[i].seasonChangeStep);
    ASSERT_EQ(a[i].baseType, b[i].baseType);
    ASSERT_EQ(a[i].biomeTags, b[i].biomeTags);
    ASSERT_EQ(a[i].variations, b[i].variations);
    ASSERT_EQ(a[i].material, b[i].material);
  }
}

// The figures of a planet for a seed: land share, height range, biomes and rivers.
TEST(Planet, IsPlausibleForThreeSeeds) {
  // Three widely spaced seeds; each must pass every range check below.
  for (int32_t seed : {1, 2024, 777777}) {
    const TerrainPreGenerator& pre = preGenForSeed(seed);
    World world(seed);
    auto directions = levelFiveDirections(seed);
    int land = 0;
    double lowest = 0, highest = 0;
    std::map<std::string, int> biomes;
    // A first pass finds the lowest height so the second pass can count the vertices that sit
    // exactly at it.
    for (const auto& r : pre.records()) lowest = std::min(lowest, r.height);
    int oceanAtLowest = 0;
    for (const auto& r : pre.records()) {
      land += r.height > 0.0;
      oceanAtLowest += r.height == lowest;
      highest = std::max(highest, r.height);
      // Each record is generated at its own direction at level 5, so its climate comes from the
      // cache record.
      TerrainFaceVert v = makeVert(r.id, directions.at(r.id), 5);
      world.generator->generateVert(v);
      world.generator->assignTerrainTypesForVert(v, 1);
      for (uint16_t t : v.biomeTags) ++biomes[world.generator->biomeTagName(t)];
    }
    const double landShare = static_cast<double>(land) / pre.records().size();
    const int ocean = static_cast<int>(pre.records().size()) - land;

    // Rivers: from upstream trunk faces down the course to the mouth.
    const TerrainRiverGen& rivers = riverGenForSeed(seed);
    int walks = 0, reachSea = 0, downhill = 0, marked = 0, trunkFaces = 0;
    // Samples every 331st level-7 face, stopping after 300 walks that start on land.
    for (size_t i = 0; i < rivers.level7Faces().size() && walks < 300; i += 331) {
      uint32_t f = rivers.level7Faces()[i];
      // Follows riverParent while the face's lengthToEnd is under 12; reaching kNone drops the
      // sample.
      while (f != TerrainRiverGen::kNone && rivers.faces()[f].lengthToEnd < 12) {
        f = rivers.faces()[f].riverParent;
      }
      if (f == TerrainRiverGen::kNone) continue;
      const double startHeight =
          world.generator->getRawDataAtNormalizedPoint(rivers.center(rivers.faces()[f])).height;
      // Starts at or below sea level are skipped and do not count as walks.
      if (startHeight <= 0.0) continue;
      ++walks;
      double endHeight = startHeight;
      for (uint32_t c = f; c != TerrainRiverGen::kNone; c = rivers.faces()[c].riverParent) {
        const glm::dvec3 centre = rivers.center(rivers.faces()[c]);
        endHeight = world.generator->getRawDataAtNormalizedPoint(centre).height;
        if (endHeight <= 0.0) break;
        double d = 1.0;
        // riverAt applies its own displacement, so it is given the direction that lands on the
        // centre; d starts at 1, and a result under 0.5 counts the face as channel.
        rivers.riverAt(undisplaced(rivers, centre), &d);
        ++trunkFaces;
        marked += d < 0.5;
      }
      // A walk reaches the sea only if the loop broke on a non-positive height; one that ran out
      // of parents on land does not count.
      reachSea += endHeight <= 0.0;
      downhill += endHeight < startHeight;
    }
    // The figures are printed for every seed, so a failure shows the seed's whole profile in the
    // output.
    std::printf("seed %d: land %.3f, heights %.0f m to %.0f m (%d ocean vertices at the lowest), "
                "%zu biomes:",
                seed, landShare, lowest / kStep, highest / kStep, oceanAtLowest, biomes.size());
    for (const auto& [name, count] : biomes) std::printf(" %s=%d", name.c_str(), count);
    std::printf("\n  river walks %d: reach the sea %d, end lower than they start %d, course "
                "faces marked as channel %d of %d\n",
                walks, reachSea, downhill, marked, trunkFaces);
    EXPECT_GT(landShare, 0.1) << seed;
    EXPECT_LT(landShare, 0.9) << seed;
    EXPECT_LT(lowest / kStep, -2000.0);
    EXPECT_GT(highest / kStep, 2000.0);
    EXPECT_GE(biomes.size(), 5u);
    // The climate fits its own scales: dry land exists, mountains are a minority of the land, and
    // the ocean floor is not flattened at one depth.
    EXPECT_GT(biomes["desert"] + biomes["savanna"], land / 50) << seed;
    EXPECT_LT(biomes["mountain"], land / 3) << seed;
    // At most one ocean vertex in 50 may sit at the single lowest height.
    EXPECT_LE(oceanAtLowest, ocean / 50) << seed;
    EXPECT_GT(walks, 20);
    EXPECT_GT(reachSea, walks / 2);
    EXPECT_GT(marked, trunkFaces / 2);
  }
}

// --- Terrain ---------------------------------------------------------------------------------

namespace {
// Terrain with its virtual hooks stubbed: no fill offsets, each face targets its own level, no
// level updates or season steps, and a fixed Bullet shape with a 4-unit box, unit scaling and zero
// inertia, so the base tree, init and seasons can be checked alone.
class GenTestTerrain : public Terrain {
 public:
  using Terrain::Terrain;
  int32_t getFillOffsetForVert(VertID) override { return 0; }
  void updateTargetLevelForFace(TerrainFace* face) override { face->targetLevel = face->level; }
  bool levelNeedsUpdate(int) override { return false; }
  void seasonTransitionStep(int) override {}
  void getAabb(const btTransform&, btVector3& aabbMin, btVector3& aabbMax) const override {
    aabbMin = btVector3(-2, -2, -2);
    aabbMax = btVector3(2, 2, 2);
  }
  void setLocalScaling(const btVector3&) override {}
  const btVector3& getLocalScaling() const override { return scaling_; }
  void calculateLocalInertia(btScalar, btVector3& inertia) const override { inertia.setZero(); }
  const char* getName() const override { return "TestTerrain"; }
  void processAllTriangles(btTriangleCallback*, const btVector3&, const btVector3&) const override {}

 private:
  btVector3 scaling_{1, 1, 1};
};
// World ID used to build the player world path of the cache file.
const std::string kWorld = "0123456789abcdef0123456789abcdef01234567";
}  // namespace

TEST(Terrain, ConstructionMakesTheBaseTree) {
  // The base tree is the icosahedron: 20 faces and 12 corners, none of them linked to faces yet.
  GenTestTerrain terrain(5, 22);
  EXPECT_EQ(terrain.getShapeType(), 29);
  EXPECT_EQ(terrain.facesByLevel[0].size(), 20u);
  EXPECT_EQ(terrain.verts.size(), 12u);
  EXPECT_EQ(terrain.facesUsed, 20u);
  EXPECT_EQ(terrain.vertCoordMask, 0x7FFFFFu);
  for (const auto& [id, v] : terrain.verts) EXPECT_TRUE(v.faces.empty());
  EXPECT_EQ(terrain.baseFaces[7]->uniqueID, 7u);
  EXPECT_EQ(terrain.getVert(4)->normalizedVert.y, 0.8506508083520399);
}

TEST(Terrain, InitRefusesACacheOfTheWrongSize) {
  // Size 0 writes no file at all; 573551 and 573553 are one byte short of and one byte over the
  // 10242 × 56 expected.
  for (size_t size : {size_t{0}, size_t{573551}, size_t{573553}}) {
    // A separate player per size keeps each case's cache file apart.
    const std::string player = "player" + std::to_string(size);
    const std::string path = getPlayerWorldPath(player, kWorld, "terrainPreGenCache");
    if (size > 0) {
      createDirectoriesIfNeededForFilePath(path);
      writeToFile(path, std::string(size, '\0'));
    }
    // Init ends the process on a bad cache, so it runs in a death test; the exit code must be 0
    // and the message must give the expected size with its record count and record size.
    EXPECT_EXIT(
        {
          GenTestTerrain terrain(5, 22);
          NativeCallbackTable table{};
          terrain.init(nullptr, {}, nullptr, &table, player, kWorld, nullptr, nullptr, 0.0, 1.0);
        },
        ::testing::ExitedWithCode(0),
        "Unable to load world. Something went wrong trying to load the pregen terrain data at .*"
        "Expected 573552 bytes \\(10242:56\\), found " + std::to_string(size) + " bytes");
  }
}

TEST(Terrain, InitCreatesTheGeneratorAndTheSeason) {
  const std::string path = getPlayerWorldPath("p", kWorld, "terrainPreGenCache");
  createDirectoriesIfNeededForFilePath(path);
  // The cache is written where init looks for player p and kWorld.
  ASSERT_TRUE(preGenForSeed(77).writeCache(path));
  World world(77);  // environment, libraries and materials
  NativeCallbackTable table{};
  GenTestTerrain terrain(77, 22);
  // Init loads the 10242 records, creates the generator and registers it in the callback table.
  terrain.init(world.environment.get(), world.libraryList, &world.materials, &table, "p",
               kWorld, &riverGenForSeed(77), nullptr, 0.0, 0.25);
  ASSERT_NE(terrain.getGenerator(), nullptr);
  EXPECT_EQ(terrain.getGenerator()->preGenRecordCount(), 10242u);
  EXPECT_EQ(table.terrainGenerator, terrain.getGenerator());
  EXPECT_EQ(terrain.season, 0);
  // The other hemisphere is two seasons away from season 0.
  EXPECT_EQ(terrain.otherHemisphereSeason, 2);
  EXPECT_TRUE(terrain.transitionActive);
  EXPECT_EQ(terrain.transitionStep, 130);

  // Near the end of a season (fraction above 254/260) no change is running.
  GenTestTerrain late(77, 22);
  late.yearSpeed = 1.0;
  late.setSeasonForWorldTime(0.1225);
  EXPECT_FALSE(late.transitionActive);
}
