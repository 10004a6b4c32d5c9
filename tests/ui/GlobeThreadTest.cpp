// The globe preview thread on the shared window context: its results and their numbering, the
// determinism of the preview against a generator made on the test's thread, request handling while
// it computes, quitting while it waits for a transfer, and the pieces it builds faces and river
// lines from.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "PlanetTestSupport.h"
#include "foundation/Paths.h"
#include "ViewTestSupport.h"
#include "render/RenderTestSupport.h"
#include "scripting/LuaSerialization.h"
#include "scripting/VXLuaRef.h"
#include "scripting/bind/Bind.h"
#include "terrain/TerrainFaceVertLua.h"
#include "terrain/TerrainIDs.h"
#include "terrain/TerrainLuaEnvironmentSetups.h"
#include "ui/GlobeThread.h"

namespace {

constexpr int32_t kSeed = 4242;

// What a publish showed, copied on the globe thread.
struct Publish {
  int32_t requestNumber = 0;
  bool uploadMesh = false;
  std::vector<GlobeVertex> vertices;
  std::vector<uint32_t> texels;  // the texels of the faces only
  struct Corner {
    VertID id;
    int32_t level;
    glm::dvec3 normalized;
  };
  std::vector<Corner> corners;  // 3 per face
};

class GlobeThreadTest : public render_test::ValidatedTest {
 protected:
  void SetUp() override {
    ValidatedTest::SetUp();
    registerTerrainLuaEnvironmentSetups();
    ctx = render_test::sharedWindowContext().context;
  }
  void TearDown() override {
    thread.reset();
    settle();
    // The thread's streams and textures (hundreds of MiB) go through the deferred release, which
    // presented frames drive.
    for (int i = 0; i <= ctx->releaseWait(); ++i) render_test::presentClearFrame(*ctx);
    ValidatedTest::TearDown();
  }

  void start(int32_t seed, bool keepBytes) {
    thread = std::make_unique<GlobeThread>(
        ctx, &requests, &results, "", "", std::vector<std::string>{}, std::vector<std::string>{}, seed,
        [this, keepBytes](int32_t number, bool uploadMesh, const GlobeThread& globe) {
          Publish p;
          p.requestNumber = number;
          p.uploadMesh = uploadMesh;
          if (keepBytes) {
            p.vertices = globe.vertices();
            p.texels.assign(globe.texels().begin(),
                            globe.texels().begin() + GlobeThread::kFaceCount * GlobeThread::kTexelsPerFace);
            for (const GlobePreviewFace& face : globe.previewFaces()) {
              for (TerrainFaceVert* v : face.corners) p.corners.push_back({v->uniqueID, v->level, v->normalizedVert});
            }
          }
          std::lock_guard lock(mutex);
          publishes.push_back(std::move(p));
        });
  }

  // Runs the transfer step of frames until `count` results have arrived (or a minute passed).
  void pumpResults(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (received.size() < count && std::chrono::steady_clock::now() < deadline) {
      ctx->submitAsyncTransfers();
      GlobeThreadResult result;
      while (results.tryPop(result)) {
        for (const VMABuffer& buffer : result.buffersToDestroy) ctx->destroySingleBuffer(buffer);
        received.push_back(result);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GE(received.size(), count);
  }

  void settle() {
    vkWaitForFences(ctx->device, 1, &ctx->transferFence, VK_TRUE, UINT64_MAX);
    ctx->submitAsyncTransfers();
    vkWaitForFences(ctx->device, 1, &ctx->transferFence, VK_TRUE, UINT64_MAX);
    ctx->submitAsyncTransfers();
  }

  std::vector<Publish> takePublishes() {
    std::lock_guard lock(mutex);
    return publishes;
  }

  VulkanContext* ctx = nullptr;
  ThreadSafeQueue<GlobeThreadRequest> requests;
  ThreadSafeQueue<GlobeThreadResult> results;
  std::unique_ptr<GlobeThread> thread;
  std::mutex mutex;
  std::vector<Publish> publishes;
  std::vector<GlobeThreadResult> received;
};

// A sphere, then coarse, rivers, one refined part-way publish and the final one.
constexpr size_t kResultsOfFirstComputation = 5;

TEST_F(GlobeThreadTest, FirstResultsAreASphereThenADeterministicPlanet) {
  start(kSeed, true);
  pumpResults(kResultsOfFirstComputation);
  for (const GlobeThreadResult& result : received) EXPECT_EQ(result.requestNumber, 0);
  EXPECT_EQ(received[0].mesh.vertexCount, GlobeThread::kVertexCount);
  EXPECT_NE(received[0].mesh.buffer.buffer, VK_NULL_HANDLE);
  EXPECT_EQ(received[0].rivers.vertexCount, 0);
  EXPECT_GE(received[0].texture.slot, 0);
  EXPECT_GT(received[2].rivers.vertexCount, 0) << "the river publish uploads lines";

  // Restart with the same seed and values: the same bytes, the river generator kept.
  requests.push(GlobeThreadRequest{2, 1, 0, {}});
  pumpResults(kResultsOfFirstComputation + 4);
  EXPECT_EQ(received.back().requestNumber, 1);
  EXPECT_EQ(thread->riverGeneratorBuilds(), 1);
  // Every level-7 edge midpoint was generated once, though two faces show it: one per edge.
  EXPECT_EQ(thread->refinedMidpointGenerations(), GlobeThread::kFaceCount * 3 / 2);
  thread.reset();

  // The thread's own log: the base library's biome set-up was called once per computation.
  std::ifstream logFile(getSavePath("globeThreadLog.log"));
  const std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
  size_t biomeInits = 0;
  for (size_t at = log.find("calling qbBiomeInit with thread state:0x"); at != std::string::npos;
       at = log.find("calling qbBiomeInit with thread state:0x", at + 1)) {
    ++biomeInits;
  }
  EXPECT_EQ(biomeInits, 2u) << log.substr(0, 2000);

  const std::vector<Publish> seen = takePublishes();
  ASSERT_EQ(seen.size(), kResultsOfFirstComputation + 4);
  const Publish& sphere = seen[0];
  const uint32_t material0 = sphere.texels[0];
  for (int32_t face = 0; face < GlobeThread::kFaceCount; ++face) {
    for (int c = 0; c < 3; ++c) {
      ASSERT_EQ(sphere.texels[GlobeThread::kTexelsPerFace * face + c], material0) << "face " << face;
      ASSERT_FLOAT_EQ(sphere.vertices[3 * face + c].position[3], 0.0f);
    }
  }
  const Publish& first = seen[kResultsOfFirstComputation - 1];
  const Publish& second = seen.back();
  EXPECT_EQ(std::memcmp(first.vertices.data(), second.vertices.data(),
                        first.vertices.size() * sizeof(GlobeVertex)), 0);
  EXPECT_EQ(first.texels, second.texels);

  // Levels 0 to 5 show what a generator on this thread makes of the same planet.
  planet_test::World world(kSeed);
  int checked = 0;
  for (size_t k = 0; k < first.corners.size() && checked < 3000; k += 7) {
    const Publish::Corner& corner = first.corners[k];
    if (corner.level > 5) continue;
    TerrainFaceVert vert;
    vert.uniqueID = corner.id;
    vert.level = corner.level;
    vert.normalizedVert = corner.normalized;
    world.generator->generateVert(vert);
    world.generator->assignTerrainTypesForVert(vert, 0);
    const size_t face = k / 3, c = k % 3;
    ASSERT_EQ(first.texels[GlobeThread::kTexelsPerFace * face + c], static_cast<uint32_t>(vert.materialInfoA))
        << "vertex " << std::hex << corner.id;
    const double h = 5.0 * std::min(1.0, std::max(-0.0001, vert.altitude));
    ASSERT_FLOAT_EQ(first.vertices[k].position[3], static_cast<float>(h));
    ++checked;
  }
  EXPECT_GT(checked, 100);
}

TEST_F(GlobeThreadTest, RequestsWaitingTogetherGiveOneComputationWithTheLastNumber) {
  start(kSeed, false);
  pumpResults(1);  // the sphere: the first computation is running
  lua_State* L = ui_test::luaState();
  auto valuesWith = [L](double riverSlider, double other) {
    const std::string chunk = "return { scales = vec3(" + std::to_string(riverSlider) + ", 0.5, 0.5), other = " +
                              std::to_string(other) + " }";
    EXPECT_EQ(luaL_dostring(L, chunk.c_str()), 0);
    LuaRef values = LuaRef::fromStack(L, -1);
    lua_pop(L, 1);
    return serializeLuaValue(values);
  };
  requests.push(GlobeThreadRequest{0, 1, kSeed + 1, {}});
  requests.push(GlobeThreadRequest{3, 2, 0, valuesWith(0.5, 1.0)});
  requests.push(GlobeThreadRequest{7, 3, 0, {}});
  // Results until the final publish of request 3 (four of them).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  int lastCount = 0;
  while (lastCount < 4 && std::chrono::steady_clock::now() < deadline) {
    pumpResults(received.size() + 1);
    if (received.back().requestNumber == 3) ++lastCount;
  }
  EXPECT_EQ(lastCount, 4);
  int previous = 0;
  for (const GlobeThreadResult& result : received) {
    EXPECT_TRUE(result.requestNumber == 0 || result.requestNumber == 3) << result.requestNumber;
    EXPECT_GE(result.requestNumber, previous);
    previous = result.requestNumber;
  }
  // The new seed reached the thread: a new river generator.
  EXPECT_EQ(thread->riverGeneratorBuilds(), 2);

  // A value change that keeps the river scale keeps the generator; a scale change rebuilds it.
  struct Step {
    int32_t number;
    double riverSlider;
    int32_t builds;
  };
  for (const Step& step : {Step{4, 0.5, 2}, Step{5, 0.6, 3}}) {
    requests.push(GlobeThreadRequest{3, step.number, 0, valuesWith(step.riverSlider, step.number)});
    while (received.back().requestNumber != step.number && std::chrono::steady_clock::now() < deadline) {
      pumpResults(received.size() + 1);
    }
    EXPECT_EQ(thread->riverGeneratorBuilds(), step.builds) << "request " << step.number;
  }

  // Values the generators would refuse are not taken: the previous ones stay, the thread goes on.
  LuaRef refused = LuaRef::newTable(L);
  refused["scales"] = LuaRef::newTable(L);
  requests.push(GlobeThreadRequest{3, 6, 0, serializeLuaValue(refused)});
  while (received.back().requestNumber != 6 && std::chrono::steady_clock::now() < deadline) {
    pumpResults(received.size() + 1);
  }
  EXPECT_EQ(received.back().requestNumber, 6);
  EXPECT_EQ(thread->riverGeneratorBuilds(), 3) << "the river scale of the kept values";
}

TEST_F(GlobeThreadTest, QuitIsHonouredWhileWaitingForATransfer) {
  start(kSeed, false);
  // No frames run: the first publish waits for a transfer that never completes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (takePublishes().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(takePublishes().empty());
  thread.reset();  // joins: the wait was released and the quit taken
  EXPECT_EQ(takePublishes().size(), 1u);
}

// ---- Pieces on the test's thread -------------------------------------------------------------------

TEST(GlobePreviewPieces, WriteFaceShowsCornersAlwaysAndEdgesOnlyWhenRefined) {
  TerrainFaceVert a, b, c;
  a.normalizedVert = glm::dvec3(1, 0, 0);
  b.normalizedVert = glm::dvec3(0, 1, 0);
  c.normalizedVert = glm::dvec3(0, 0, -1);
  a.altitude = 2.0;     // clamped to 1: h = 5
  b.altitude = -1.0;    // clamped to -0.0001
  c.altitude = 0.01;
  a.materialInfoA = 11;
  b.materialInfoA = 22;
  c.materialInfoA = 33;
  struct Case {
    int32_t refined;
    std::array<uint32_t, 3> edgeTexels;
    float cornerU0;
  };
  const Case cases[] = {{0, {0xEEu, 0xEEu, 0xEEu}, 0.0625f}, {1, {44u, 55u, 66u}, 0.5625f}};
  for (const Case& tc : cases) {
    GlobePreviewFace face;
    face.corners[0] = &a;
    face.corners[1] = &b;
    face.corners[2] = &c;
    face.refined = tc.refined;
    face.edgeMaterial[0] = 44;
    face.edgeMaterial[1] = 55;
    face.edgeMaterial[2] = 66;
    const int32_t index = 300;  // texel 4800: column 704, row 1
    std::vector<GlobeVertex> vertices(3 * (index + 1));
    std::vector<uint32_t> texels(16 * (index + 1), 0xEEu);
    GlobeThread::writeFace(face, index, vertices.data(), texels.data());
    EXPECT_EQ(texels[16 * index + 0], 11u);
    EXPECT_EQ(texels[16 * index + 1], 22u);
    EXPECT_EQ(texels[16 * index + 2], 33u);
    for (int e = 0; e < 3; ++e) EXPECT_EQ(texels[16 * index + 3 + e], tc.edgeTexels[e]) << tc.refined;
    for (int t = 6; t < 16; ++t) EXPECT_EQ(texels[16 * index + t], 0xEEu);
    const GlobeVertex& v0 = vertices[3 * index];
    EXPECT_FLOAT_EQ(v0.position[0], 6.0f);
    EXPECT_FLOAT_EQ(v0.position[3], 5.0f);
    EXPECT_EQ(v0.normal[0], 127);
    EXPECT_FLOAT_EQ(vertices[3 * index + 1].position[3], -0.0005f);
    EXPECT_EQ(vertices[3 * index + 2].normal[2], -127);
    EXPECT_FLOAT_EQ(v0.texture[0], 704.0f / 4096.0f);
    EXPECT_FLOAT_EQ(v0.texture[1], 1.0f / 4096.0f);
    EXPECT_FLOAT_EQ(v0.texture[2], tc.cornerU0);
    EXPECT_FLOAT_EQ(vertices[3 * index + 1].texture[3], 0.9375f);
  }
}

TEST(GlobePreviewPieces, RiverLinesSkipSubmergedChildrenButVisitTheirChildren) {
  planet_test::World world(kSeed);
  const TerrainRiverGen& rivers = planet_test::riverGenForSeed(kSeed);
  std::vector<GlobeVertex> vertices;
  int32_t segments = 0;
  int32_t expected = 0, submerged = 0;
  std::vector<uint32_t> stack;
  std::unordered_set<uint32_t> roots;
  for (uint32_t root : rivers.riverStarts()) {
    if (!roots.insert(root).second) continue;
    GlobeThread::addRiverSegments(rivers, *world.generator, root, {&vertices, &segments});
    stack.push_back(root);
  }
  while (!stack.empty()) {
    const auto& node = rivers.faces()[stack.back()];
    stack.pop_back();
    for (int i = 0; i < node.riverChildCount; ++i) {
      const uint32_t child = node.riverChildren[i];
      if (world.generator->getRawDataAtNormalizedPoint(rivers.center(rivers.faces()[child])).height > -0.00001) {
        expected += 2;
      } else {
        ++submerged;
      }
      stack.push_back(child);
    }
  }
  EXPECT_GT(submerged, 0) << "the seed should have river ends below the sea";
  EXPECT_GT(expected, 0);
  EXPECT_EQ(segments, expected);
  for (int32_t i = 0; i < 2 * segments; ++i) {
    const float* p = vertices[i].position;
    ASSERT_NEAR(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]), 1.002, 1e-5);
    ASSERT_GE(p[3], 0.0f);
  }
  // Segments come in pairs that meet at the edge's middle point.
  for (int32_t s = 0; s + 1 < segments; s += 2) {
    for (int k = 0; k < 4; ++k) ASSERT_EQ(vertices[2 * s + 1].position[k], vertices[2 * s + 2].position[k]);
  }
}

}  // namespace

namespace {

TEST(GlobePreviewPieces, VertexInputCoversTheVertexOnOneOrTwoBindings) {
  struct Expected {
    uint32_t location, binding;
    VkFormat format;
    uint32_t offset;
  };
  const Expected expected[] = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},  {1, 0, VK_FORMAT_R8G8B8A8_SNORM, 16},
                               {2, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 20}, {3, 1, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
                               {4, 1, VK_FORMAT_R8G8B8A8_SNORM, 16},      {5, 1, VK_FORMAT_R32G32B32A32_SFLOAT, 20}};
  const auto plain = globeViewVertexAttributeDescriptions();
  const auto morph = globeViewMorphVertexAttributeDescriptions();
  ASSERT_EQ(plain.size(), 3u);
  ASSERT_EQ(morph.size(), 6u);
  for (size_t i = 0; i < morph.size(); ++i) {
    const VkVertexInputAttributeDescription& d = morph[i];
    EXPECT_EQ(d.location, expected[i].location);
    EXPECT_EQ(d.binding, expected[i].binding);
    EXPECT_EQ(d.format, expected[i].format);
    EXPECT_EQ(d.offset, expected[i].offset);
    if (i < 3) {
      EXPECT_EQ(std::memcmp(&plain[i], &d, sizeof(d)), 0);
    }
  }
}

}  // namespace

namespace {

// The vertex class as the globe thread's scripts see it: getSharedState reads the vertex's shared
// reference, nil without one.
TEST(GlobePreviewPieces, SharedStateOfAVertexIsItsReferencedValueOrNil) {
  lua_State* L = ui_test::luaState();
  auto c = registerTerrainFaceVertClass(vxbind::getGlobalNamespace(L));
  registerTerrainFaceVertGetSharedState(c).endClass();
  TerrainFaceVert with, without;
  ASSERT_EQ(luaL_dostring(L, "return { height = 12 }"), 0);
  with.sharedLuaState = new VXLuaRef(LuaRef::fromStack(L, -1));
  lua_pop(L, 1);
  vxbind::setGlobal(L, "vertWith", &with);
  vxbind::setGlobal(L, "vertWithout", &without);
  EXPECT_EQ(ui_test::eval("vertWith:getSharedState().height"), "12");
  EXPECT_EQ(ui_test::eval("vertWithout:getSharedState() == nil"), "true");
  ui_test::run("vertWith = nil vertWithout = nil");
  delete with.sharedLuaState;
  with.sharedLuaState = nullptr;
}

}  // namespace
