// Pipelines from script descriptions: the cache by (name, variant), the description's options and
// its faults, the fixed-function state drawn and read back, descriptor layouts and writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "render/CacheTestSupport.h"
#include "render/RenderTestSupport.h"
#include "render/TextureReader.h"
#include "scripting/ModManager.h"
#include "scripting/VXLuaEnvironment.h"

namespace {

using render_test::mainLogCount;
using render_test::writeDescription;

// The push constants of the solid-colour test shaders.
struct SolidDraw {
  // No default, so SolidDraw{s} sets only the colour and keeps the full area and the 0.5 depth
  // below; the reverse-depth test overrides all three fields.
  std::array<float, 4> color;
  // Every test here passes -1, -1, 1, 1, and the checks through allTexelsAre expect the draw to
  // cover every texel of the target.
  std::array<float, 4> area{-1, -1, 1, 1};
  // Only the first component is varied: 0.8 draws near and 0.2 draws far under reverse depth.
  std::array<float, 4> depth{0.5f, 0, 0, 0};
};
// Three vec4s of floats make 48 bytes. This must match pushConstantsVertSize and
// pushConstantsFragSize in solidDescription, and the size drawSolid pushes, or the push would
// overrun the declared ranges.
static_assert(sizeof(SolidDraw) == 48);

// Builds a Lua chunk that returns the description table. The options text is spliced after the two
// push-constant sizes inside the options table, so it must be empty or a valid field list such as
// "blendMode = 'additive'".
std::string solidDescription(const std::string& options) {
  return "return { vertPath = 'tests/solidColor.vert.spv', fragPath = 'tests/solidColor.frag.spv', "
         "options = { pushConstantsVertSize = 48, pushConstantsFragSize = 48, " +
         options + " } }";
}

// Each test takes the context and pipeline cache from render_test's shared objects rather than
// building its own. Every description is therefore written under a name of its own, since a name
// cached by one test is still cached for the next.
class GraphicsPipelineTest : public render_test::ValidatedTest {
 protected:
  void SetUp() override {
    // The base class's SetUp runs first, before the shared objects are fetched.
    ValidatedTest::SetUp();
    ctx = render_test::sharedWindowContext().context;
    cache = render_test::sharedCache().cache.get();
  }
  // Forwards to getPipeline with empty vertex binding and attribute lists, so no pipeline here
  // reads a vertex buffer; variant and descriptor bindings default to 0 and none.
  GraphicsPipeline* get(const std::string& name, const RenderPassInfo& pass, int32_t variant = 0,
                        const std::vector<DescriptorBindingInfo>& bindings = {}) {
    return cache->getPipeline(name, pass, {}, {}, bindings, variant);
  }
  // Binds the pipeline, pushes the whole 48-byte SolidDraw to both stages at offset 0, and draws
  // six vertices (two triangles) as one instance with no vertex buffer bound.
  static void drawSolid(VkCommandBuffer cmd, GraphicsPipeline* pipeline, const SolidDraw& draw) {
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline->handle());
    vkCmdPushConstants(cmd, pipeline->pipelineLayout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                       sizeof draw, &draw);
    vkCmdDraw(cmd, 6, 1, 0, 0);
  }
  // True when the name has any entry in the cache's map, whichever variants that entry holds.
  bool cached(const std::string& name) const { return cache->pipelines.count(name) > 0; }

  // Neither pointer is owned by the fixture; both come from the shared objects in SetUp.
  VulkanContext* ctx = nullptr;
  VXCache* cache = nullptr;
};

// The cache key is only the name and the variant: a different render pass, sample count or binding
// list still returns the object made first.
TEST_F(GraphicsPipelineTest, OneObjectPerNameAndVariantWhateverElseDiffers) {
  writeDescription("tests/sameObject", solidDescription(""));
  RenderTarget a(ctx, 8, 8, VK_FORMAT_R8G8B8A8_UNORM, false, 1, VK_FILTER_LINEAR, VK_FILTER_LINEAR);
  // Differs from a in size, in the boolean flag and in sample count (4 against 1).
  RenderTarget b(ctx, 16, 4, VK_FORMAT_R8G8B8A8_UNORM, true, 4, VK_FILTER_LINEAR, VK_FILTER_LINEAR);
  GraphicsPipeline* first = get("tests/sameObject", a.renderPassInfo);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->usable());
  const std::vector<DescriptorBindingInfo> other{{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_SHADER_STAGE_VERTEX_BIT, 1}};
  // Variant 0 of the same name already exists, so b's pass and the extra uniform binding are
  // ignored and the first object comes back.
  EXPECT_EQ(get("tests/sameObject", b.renderPassInfo, 0, other), first);
  // Variant 1 is a new key, so a second object is built from the same description.
  GraphicsPipeline* second = get("tests/sameObject", b.renderPassInfo, 1);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_TRUE(second->usable());
  // The name's entry now holds the two variants, 0 and 1.
  EXPECT_EQ(cache->pipelines["tests/sameObject"].size(), 2u);
}

// The value of a Lua expression in the cache's environment.
LuaRef luaValue(const std::string& expression) {
  // Runs "return <expression>" in the cache's Lua state. A non-zero result means the chunk failed
  // to compile or run; otherwise the returned value is taken off the stack.
  lua_State* L = render_test::sharedCache().environment->state();
  EXPECT_EQ(luaL_dostring(L, ("return " + expression).c_str()), 0) << expression;
  return LuaRef::popFromStack(L);
}

// Compares the eight fields one by one. lineWidth is compared exactly, which holds because 1.0 and
// 2.5 are exact in float.
bool sameOptions(const PipelineOptions& a, const PipelineOptions& b) {
  return a.blendMode == b.blendMode && a.depth == b.depth && a.cull == b.cull && a.topology == b.topology &&
         a.pushConstantsVertSize == b.pushConstantsVertSize && a.pushConstantsFragSize == b.pushConstantsFragSize &&
         a.alphaToCoverage == b.alphaToCoverage && a.lineWidth == b.lineWidth;
}

// Field order in each aggregate is blend, depth, cull, topology, vertex push size, fragment push
// size, alpha-to-coverage, line width. The rows show the defaults: no blending, depth off, no
// culling, triangles, no push constants, no alpha-to-coverage, width 1. A number 1 reads as true
// for alphaToCoverage.
TEST_F(GraphicsPipelineTest, OptionsAreReadByTheirExactWords) {
  struct Case {
    const char* options;
    PipelineOptions expected;
  } cases[] = {
      {"nil", PipelineOptions{}},
      {"{}", PipelineOptions{}},
      {"{ depth = 'testAndMaskEqual' }",
       PipelineOptions{BLEND_NONE, DEPTH_TEST_AND_MASK_EQUAL, CULL_DISABLED, TOPOLOGY_TRIANGLES, 0, 0, false, 1.0f}},
      // Words are compared exactly, case included: these leave every default.
      {"{ blendMode = 'Premultiplied', cull = 'Back', depth = 'testandmask', topology = 'triangle' }", PipelineOptions{}},
      {"{ blendMode = 'subtractive', depth = 'maskOnly', cull = 'front', topology = 'lines', "
       "pushConstantsVertSize = 64, pushConstantsFragSize = 16, alphaToCoverage = 1, lineWidth = 2.5 }",
       PipelineOptions{BLEND_SUBTRACTIVE, DEPTH_MASK_ONLY, CULL_FRONT, TOPOLOGY_LINES, 64, 16, true, 2.5f}},
      {"{ topology = 'fan', cull = 'back', blendMode = 'treatAlphaAsColorChannel', alphaToCoverage = false }",
       PipelineOptions{BLEND_TREAT_ALPHA_AS_COLOR_CHANNEL, DEPTH_DISABLED, CULL_BACK, TOPOLOGY_FAN, 0, 0, false, 1.0f}},
      {"{ blendMode = 'premultiplied', depth = 'testOnly', topology = 'points' }",
       PipelineOptions{BLEND_PREMULTIPLIED, DEPTH_TEST_ONLY, CULL_DISABLED, TOPOLOGY_POINTS, 0, 0, false, 1.0f}},
  };
  // Every case is read under the same name, which only labels the description.
  for (const Case& c : cases) {
    EXPECT_TRUE(sameOptions(readPipelineOptions("tests/options", luaValue(c.options)), c.expected)) << c.options;
  }
}

// pipelineFixedState is checked on its own, without building a pipeline, so a render pass info
// with a null handle is enough.
TEST_F(GraphicsPipelineTest, OptionsBecomeTheFixedFunctionState) {
  RenderPassInfo single{VK_NULL_HANDLE, 1, 8, 8};
  PipelineOptions depthEqual;
  depthEqual.depth = DEPTH_TEST_AND_MASK_EQUAL;
  PipelineFixedState s = pipelineFixedState(depthEqual, single);
  EXPECT_TRUE(s.depthStencil.depthTestEnable);
  // testAndMaskEqual both tests and writes depth, with EQUAL in place of the usual comparison.
  EXPECT_TRUE(s.depthStencil.depthWriteEnable);
  EXPECT_EQ(s.depthStencil.depthCompareOp, VK_COMPARE_OP_EQUAL);
  EXPECT_FALSE(s.blendAttachment.blendEnable);
  EXPECT_EQ(s.rasterization.cullMode, VkCullModeFlags(VK_CULL_MODE_NONE));
  EXPECT_EQ(s.inputAssembly.topology, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
  // Both sizes at zero give no push-constant range at all.
  EXPECT_TRUE(s.pushConstantRanges.empty());
  EXPECT_EQ(s.rasterization.lineWidth, 1.0f);

  struct DepthCase {
    int32_t mode;
    bool test, write;
  } depths[] = {{DEPTH_DISABLED, false, false}, {DEPTH_TEST_ONLY, true, false}, {DEPTH_MASK_ONLY, false, true},
                {DEPTH_TEST_AND_MASK, true, true}};
  // All four other depth modes keep the reverse-depth comparison, whether or not testing is
  // enabled.
  for (const DepthCase& d : depths) {
    PipelineOptions o;
    o.depth = d.mode;
    PipelineFixedState f = pipelineFixedState(o, single);
    EXPECT_EQ(bool(f.depthStencil.depthTestEnable), d.test) << d.mode;
    EXPECT_EQ(bool(f.depthStencil.depthWriteEnable), d.write) << d.mode;
    EXPECT_EQ(f.depthStencil.depthCompareOp, VK_COMPARE_OP_GREATER_OR_EQUAL) << "reverse depth: nearer is greater";
  }

  // Each non-zero size gives its own range starting at offset 0: vertex first, then fragment, both
  // 64 bytes here.
  PipelineOptions pushes;
  pushes.pushConstantsVertSize = 64;
  pushes.pushConstantsFragSize = 64;
  std::vector<VkPushConstantRange> ranges = pipelineFixedState(pushes, single).pushConstantRanges;
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].stageFlags, VkShaderStageFlags(VK_SHADER_STAGE_VERTEX_BIT));
  EXPECT_EQ(ranges[1].stageFlags, VkShaderStageFlags(VK_SHADER_STAGE_FRAGMENT_BIT));
  for (const VkPushConstantRange& r : ranges) EXPECT_EQ(std::make_pair(r.offset, r.size), std::make_pair(0u, 64u));

  // Alpha-to-coverage is enabled only when the pass has more than one sample. With 4 samples it is
  // on and the rasterizer gets VK_SAMPLE_COUNT_4_BIT; with 1 sample it stays off despite the
  // option.
  PipelineOptions coverage;
  coverage.alphaToCoverage = true;
  RenderPassInfo multi = single;
  multi.samples = 4;
  EXPECT_FALSE(pipelineFixedState(coverage, single).multisample.alphaToCoverageEnable);
  EXPECT_TRUE(pipelineFixedState(coverage, multi).multisample.alphaToCoverageEnable);
  EXPECT_EQ(pipelineFixedState(coverage, multi).multisample.rasterizationSamples, VK_SAMPLE_COUNT_4_BIT);

  // A description's options reach the pipeline it builds.
  RenderTarget target(ctx, 8, 8, VK_FORMAT_R8G8B8A8_UNORM, true, 1, VK_FILTER_LINEAR, VK_FILTER_LINEAR);
  // The plain shaders take no push constants, so only the depth option differs from the defaults.
  writeDescription("tests/depthEqualAlone", "return { vertPath = 'tests/plain.vert.spv', "
                                            "fragPath = 'tests/plain.frag.spv', options = { depth = 'testAndMaskEqual' } }");
  GraphicsPipeline* built = get("tests/depthEqualAlone", target.renderPassInfo);
  ASSERT_TRUE(built && built->usable());
  // The built pipeline keeps the options exactly as read from its description.
  EXPECT_TRUE(sameOptions(built->options, depthEqual));
}

// A description missing a shader path yields null, logs once per request and is not cached. The
// next request therefore reads the description again, as the log count going from 1 to 2 shows.
TEST_F(GraphicsPipelineTest, MissingShaderPathCachesNothingAndIsReadAgain) {
  RenderTarget target(ctx, 8, 8, VK_FORMAT_R8G8B8A8_UNORM, false, 1, VK_FILTER_LINEAR, VK_FILTER_LINEAR);
  struct Case {
    const char* name;
    const char* description;
    const char* line;
  } cases[] = {
      {"tests/noFrag", "return { vertPath = 'tests/plain.vert.spv' }",
       "ERROR: no fragPath found in pipeline lua file:tests/noFrag."},
      {"tests/noVert", "return { fragPath = 'tests/plain.frag.spv' }",
       "ERROR: no vertPath found in pipeline lua file:tests/noVert."},
  };
  for (const Case& c : cases) {
    writeDescription(c.name, c.description);
    EXPECT_EQ(get(c.name, target.renderPassInfo), nullptr) << c.name;
    // Each name is used only by this test, so the exact counts 1 and then 2 hold.
    EXPECT_EQ(mainLogCount(c.line), 1) << c.name;
    EXPECT_FALSE(cached(c.name)) << c.name;
    EXPECT_EQ(get(c.name, target.renderPassInfo), nullptr) << c.name;
    // After the loop, the loaded description table is patched under its package.loaded key. The
    // next read sees fragPath there, so the same name now builds.
    EXPECT_EQ(mainLogCount(c.line), 2) << "the description is read again: " << c.name;
  }
  // Once the loaded description has its path, the next request builds the pipeline.
  ASSERT_TRUE(render_test::sharedCache().environment->runString(
      "package.loaded['mainThread/shaders/tests/noFrag'].fragPath = 'tests/plain.frag.spv'"));
  GraphicsPipeline* built = get("tests/noFrag", target.renderPassInfo);
  ASSERT_NE(built, nullptr);
  EXPECT_TRUE(cached("tests/noFrag"));
}

// A value of the wrong type is logged and treated as absent. A missing shader path then still
// blocks the build, while bad options leave their defaults and the pipeline is built and cached.
TEST_F(GraphicsPipelineTest, ValuesOfTheWrongTypeAreLoggedAndCountAsAbsent) {
  RenderTarget target(ctx, 8, 8, VK_FORMAT_R8G8B8A8_UNORM, false, 1, VK_FILTER_LINEAR, VK_FILTER_LINEAR);
  struct Case {
    const char* name;
    const char* description;
    std::vector<std::string> lines;
    bool built;
  } cases[] = {
      {"tests/numberPath", "return { vertPath = 5, fragPath = 'tests/plain.frag.spv' }",
       {"ERROR: pipeline lua file:tests/numberPath has a number for \"vertPath\" where a string belongs",
        "ERROR: no vertPath found in pipeline lua file:tests/numberPath."},
       false},
      {"tests/tablePath", "return { vertPath = 'tests/plain.vert.spv', fragPath = {} }",
       {"ERROR: pipeline lua file:tests/tablePath has a table for \"fragPath\" where a string belongs",
        "ERROR: no fragPath found in pipeline lua file:tests/tablePath."},
       false},
      {"tests/badOptions",
       "return { vertPath = 'tests/plain.vert.spv', fragPath = 'tests/plain.frag.spv', options = { "
       "blendMode = 3, pushConstantsVertSize = '48', pushConstantsFragSize = 2.5, lineWidth = 'wide' } }",
       {"ERROR: pipeline lua file:tests/badOptions has a number for \"blendMode\" where a string belongs",
        "ERROR: pipeline lua file:tests/badOptions has a string for \"pushConstantsVertSize\" where a number belongs",
        "ERROR: pipeline lua file:tests/badOptions has 2.5 for \"pushConstantsFragSize\", which is no byte count",
        "ERROR: pipeline lua file:tests/badOptions has a string for \"lineWidth\" where a finite number belongs"},
       true},
      {"tests/optionsWord",
       "return { vertPath = 'tests/plain.vert.spv', fragPath = 'tests/plain.frag.spv', options = 'fast' }",
       {"ERROR: pipeline lua file:tests/optionsWord has a string for \"options\" where a table belongs"},
       true},
  };
  // For badOptions, blendMode 3, the string '48', the non-integer 2.5 and 'wide' are all rejected.
  // A string for options discards the whole table, so both built cases compare equal to
  // PipelineOptions{}.
  for (const Case& c : cases) {
    writeDescription(c.name, c.description);
    GraphicsPipeline* p = get(c.name, target.renderPassInfo);
    EXPECT_EQ(p != nullptr, c.built) << c.name;
    EXPECT_EQ(cached(c.name), c.built) << c.name;
    for (const std::string& line : c.lines) EXPECT_EQ(mainLogCount(line), 1) << line;
    if (p) {
      EXPECT_TRUE(sameOptions(p->options, PipelineOptions{})) << c.name;
    }
  }
}

// Unlike a missing path, an unreadable shader still yields a cached object: it is unusable, with
// no pipeline or pipeline layout, but its descriptor set layout exists.
TEST_F(GraphicsPipelineTest, EmptyShaderFileLogsItsPathAndTheFailedPipelineStaysCached) {
  RenderTarget target(ctx, 8, 8, VK_FORMAT_R8G8B8A8_UNORM, false, 1, VK_FILTER_LINEAR, VK_FILTER_LINEAR);
  // "tests/empty.frag.spv" resolves through the mod manager's override to an empty file.
  writeDescription("tests/emptyFragment",
                   "return { vertPath = 'tests/plain.vert.spv', fragPath = 'tests/empty.frag.spv' }");
  // The logged path is the resolved one the shared cache reports, not the name written in the
  // description.
  const std::string line =
      "Failed to load contents of shader file at path:" + render_test::sharedCache().emptyShaderPath;
  // The main log is the process's: another test of the same run may have logged the line before.
  const int before = mainLogCount(line);
  // The first request logs the failure once, so the count rises by exactly one.
  GraphicsPipeline* failed = get("tests/emptyFragment", target.renderPassInfo);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(mainLogCount(line), before + 1);
  EXPECT_FALSE(failed->usable());
  EXPECT_EQ(failed->handle(), VK_NULL_HANDLE);
  EXPECT_EQ(failed->pipelineLayout, VK_NULL_HANDLE);
  EXPECT_NE(failed->descriptorSetLayout, VK_NULL_HANDLE);
  // The second request returns the cached failure without loading again, so the count stays at
  // before + 1.
  EXPECT_EQ(get("tests/emptyFragment", target.renderPassInfo), failed);
  EXPECT_EQ(mainLogCount(line), before + 1);
}

// Each blend word is drawn over a known clear colour, and the first texel is compared with the
// formula its factors give. For premultiplied red, 0.8 * 0.25 + 0.2 * 0.75 = 0.35.
TEST_F(GraphicsPipelineTest, EachBlendWordGivesThePixelItsFactorsPredict) {
  // A 32-bit float target keeps results outside 0 to 1 unclamped. Subtractive red is 0.2 - 0.8 =
  // -0.6, and the 1e-5 tolerance leaves no room for 8-bit rounding.
  RenderTarget target(ctx, 4, 4, VK_FORMAT_R32G32B32A32_SFLOAT, false, 1, VK_FILTER_LINEAR, VK_FILTER_LINEAR);
  const std::array<float, 4> d{0.2f, 0.4f, 0.6f, 0.5f};    // the clear colour underneath
  const std::array<float, 4> s{0.8f, 0.6f, 0.3f, 0.25f};  // the colour drawn
  auto rgb = [](auto f) { return std::array<float, 3>{f(0), f(1), f(2)}; };
  struct Case {
    const char* word;
    std::array<float, 3> color;
    float alpha;
  } cases[] = {
      {"premultiplied", rgb([&](int i) { return s[i] * s[3] + d[i] * (1 - s[3]); }), s[3] + d[3] * (1 - s[3])},
      {"additive", rgb([&](int i) { return s[i] * s[3] + d[i]; }), s[3]},
      {"treatAlphaAsColorChannel", rgb([&](int i) { return s[i] + d[i]; }), s[3]},
      {"nonPremultiplied", rgb([&](int i) { return s[i] + d[i] * (1 - s[3]); }), s[3] + d[3] * (1 - s[3])},
      {"subtractive", rgb([&](int i) { return d[i] - s[i]; }), s[3] + d[3] * (1 - s[3])},
      {"Premultiplied", rgb([&](int i) { return s[i]; }), s[3]},  // not a word: no blending
  };
  // drawAndRead clears the target to the given colour, records the lambda's draws and returns the
  // texels as floats, four per texel; only the first texel is checked here.
  render_test::TextureReader reader(*ctx);
  for (const Case& c : cases) {
    // The cache is keyed by name, so each word needs its own description name.
    const std::string name = std::string("tests/blend_") + c.word;
    writeDescription(name, solidDescription(std::string("blendMode = '") + c.word + "'"));
    GraphicsPipeline* p = get(name, target.renderPassInfo);
    ASSERT_TRUE(p && p->usable()) << c.word;
    std::vector<float> texels =
        reader.drawAndRead(target, d, [&](VkCommandBuffer cmd) { drawSolid(cmd, p, SolidDraw{s}); });
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(texels[i], c.color[i], 1e-5f) << c.word << " channel " << i;
    EXPECT_NEAR(texels[3], c.alpha, 1e-5f) << c.word;
  }
}

// With reverse depth the greater value is nearer. Red at 0.8 beats green at 0.2 in either draw
// order.
TEST_F(GraphicsPipelineTest, ReverseDepthLetsTheNearerDrawWinAndEqualMatchesOnlyItsDepth) {
  RenderTarget target(ctx, 4, 4, VK_FORMAT_R8G8B8A8_UNORM, true, 1, VK_FILTER_LINEAR, VK_FILTER_LINEAR);
  writeDescription("tests/depthTestAndMask", solidDescription("depth = 'testAndMask'"));
  writeDescription("tests/depthEqual", solidDescription("depth = 'testAndMaskEqual'"));
  GraphicsPipeline* depth = get("tests/depthTestAndMask", target.renderPassInfo);
  GraphicsPipeline* equal = get("tests/depthEqual", target.renderPassInfo);
  ASSERT_TRUE(depth && depth->usable() && equal && equal->usable());
  const SolidDraw nearRed{{1, 0, 0, 1}, {-1, -1, 1, 1}, {0.8f, 0, 0, 0}};
  const SolidDraw farGreen{{0, 1, 0, 1}, {-1, -1, 1, 1}, {0.2f, 0, 0, 0}};
  render_test::TextureReader reader(*ctx);
  struct Case {
    const char* name;
    std::function<void(VkCommandBuffer)> draw;
    std::array<float, 4> expected;
  } cases[] = {
      {"near first", [&](VkCommandBuffer cmd) { drawSolid(cmd, depth, nearRed); drawSolid(cmd, depth, farGreen); },
       {1, 0, 0, 1}},
      {"far first", [&](VkCommandBuffer cmd) { drawSolid(cmd, depth, farGreen); drawSolid(cmd, depth, nearRed); },
       {1, 0, 0, 1}},
      {"equal depth", [&](VkCommandBuffer cmd) {
         // Green writes depth 0.2 first, which the equal pipeline then compares against. Blue at
         // 0.2 passes and replaces green; white at 0.9 fails EQUAL, so blue remains.
         drawSolid(cmd, depth, farGreen);
         drawSolid(cmd, equal, SolidDraw{{0, 0, 1, 1}, {-1, -1, 1, 1}, {0.2f, 0, 0, 0}});
         drawSolid(cmd, equal, SolidDraw{{1, 1, 1, 1}, {-1, -1, 1, 1}, {0.9f, 0, 0, 0}});
       },
       {0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    std::vector<float> texels = reader.drawAndRead(target, {0, 0, 0, 1}, c.draw);
    EXPECT_TRUE(render_test::allTexelsAre(texels, c.expected)) << c.name;
  }
}

// Binding numbers advance by each binding's descriptor count. The first uniform is binding 0, the
// three-image array takes 1 to 3, and the last uniform lands at 1 + 3 = 4, as the later direct
// write at 4 shows.
TEST_F(GraphicsPipelineTest, DescriptorCountsNumberTheBindingsAndArraysAreWrittenElementByElement) {
  RenderTarget target(ctx, 4, 4, VK_FORMAT_R8G8B8A8_UNORM, false, 1, VK_FILTER_LINEAR, VK_FILTER_LINEAR);
  writeDescription("tests/bindingCounts", "return { vertPath = 'tests/solidColor.vert.spv', "
                                          "fragPath = 'tests/bindingCounts.frag.spv', "
                                          "options = { pushConstantsVertSize = 48 } }");
  const std::vector<DescriptorBindingInfo> bindings{
      {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_SHADER_STAGE_FRAGMENT_BIT, 1},
      {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_SHADER_STAGE_FRAGMENT_BIT, 3},
      {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_SHADER_STAGE_FRAGMENT_BIT, 1}};
  GraphicsPipeline* p = get("tests/bindingCounts", target.renderPassInfo, 0, bindings);
  ASSERT_TRUE(p && p->usable());

  // Three textures, each with its own channel; blocks a = (1, 0.5), b = (1) and later (0.2).
  std::vector<std::unique_ptr<PixelTexture>> textures;
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> pixel{0, 0, 0, 255};
    // Texture i carries 200 - 50i in channel i: 200 in red, 150 in green, 100 in blue.
    pixel[size_t(i)] = uint8_t(200 - 50 * i);
    textures.push_back(std::make_unique<PixelTexture>(ctx, glm::ivec2(1, 1), pixel));
  }
  std::vector<VMABuffer> blocks;
  // The test needs three 16-byte uniform buffers and writes them through their mapped pointers, so
  // it asserts at least three were made.
  ctx->createPerImageBuffers(blocks, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, 16, "test blocks");
  ASSERT_GE(blocks.size(), 3u);
  const float values[3][4] = {{1, 0.5f, 0, 0}, {1, 0, 0, 0}, {0.2f, 0, 0, 0}};
  for (int i = 0; i < 3; ++i) std::memcpy(blocks[size_t(i)].allocInfo.pMappedData, values[i], 16);

  // Records are given in binding order. The image record lists all three views under one sampler,
  // textures[0]'s.
  DescriptorWriteRecord a{false, blocks[0].buffer, 16, {}, VK_NULL_HANDLE};
  DescriptorWriteRecord images{true, VK_NULL_HANDLE, 0, {}, textures[0]->sampler};
  for (auto& t : textures) images.imageViews.push_back(t->view);
  DescriptorWriteRecord b{false, blocks[1].buffer, 16, {}, VK_NULL_HANDLE};
  // The pool is sized for one set, and one list of records is written into the one set allocated.
  VkDescriptorPool pool = p->createDescriptorPool(1);
  ASSERT_NE(pool, VK_NULL_HANDLE);
  std::vector<VkDescriptorSet> sets = p->allocateDescriptorSets(pool, {{a, images, b}}, 1);
  ASSERT_EQ(sets.size(), 1u);
  ASSERT_NE(sets[0], VK_NULL_HANDLE);

  render_test::TextureReader reader(*ctx);
  auto draw = [&](VkCommandBuffer cmd) {
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p->pipelineLayout, 0, 1, &sets[0], 0, nullptr);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p->handle());
    // This description declares only a vertex push size, so the 48 bytes go to the vertex stage
    // alone.
    SolidDraw full{{0, 0, 0, 0}};
    vkCmdPushConstants(cmd, p->pipelineLayout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof full, &full);
    vkCmdDraw(cmd, 6, 1, 0, 0);
  };
  std::vector<float> texels = reader.drawAndRead(target, {0, 0, 0, 1}, draw);
  // Expected: red 200/255; green 150/255 times block a's 0.5; blue 100/255 times block b's 1.
  EXPECT_TRUE(render_test::allTexelsAre(texels, {200 / 255.0f, 150 / 255.0f * 0.5f, 100 / 255.0f, 1})) << "set written in order";

  // One record written at binding 4 directly.
  p->writeDescriptor(sets[0], DescriptorWriteRecord{false, blocks[2].buffer, 16, {}, VK_NULL_HANDLE}, 4);
  texels = reader.drawAndRead(target, {0, 0, 0, 1}, draw);
  EXPECT_TRUE(render_test::allTexelsAre(texels, {200 / 255.0f, 150 / 255.0f * 0.5f, 100 / 255.0f * 0.2f, 1}));

  // The device must be idle before the pool and buffers the draws read are released.
  vkDeviceWaitIdle(ctx->device);
  ctx->destroyDescriptorPoolDeferred(pool);
  ctx->destroyBufferList(blocks);
}

// ---- Pipeline objects made on the builder's thread ----

int threadCount() {
  // Counts the entries under /proc/self/task, one per thread of the process; this only works on
  // Linux.
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Polls every 10 ms up to 300 times, about three seconds, until the count matches. It returns the
// last count so a failing check shows the real number.
int threadCountSettlingAt(int expected) {
  int count = threadCount();
  for (int wait = 0; wait < 300 && count != expected; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = threadCount();
  }
  return count;
}

// With deferPipelineObjects on, get returns at once with usable layouts while the pipeline object
// waits on the builder's thread. The flag is turned off again so that later requests build
// synchronously.
TEST_F(GraphicsPipelineTest, AQueuedPipelineIsMadeOnceWhoeverAsksAndDrawsLikeAnyOther) {
  RenderTarget target(ctx, 4, 4, VK_FORMAT_R8G8B8A8_UNORM, false, 1, VK_FILTER_LINEAR, VK_FILTER_LINEAR);
  // Measured before anything is queued, so the builder's thread is not counted.
  const int threadsBefore = threadCount();
  std::vector<std::string> names;
  std::vector<GraphicsPipeline*> queued;
  cache->deferPipelineObjects = true;
  for (int i = 0; i < 8; ++i) {
    names.push_back("tests/queued" + std::to_string(i));
    writeDescription(names.back(), solidDescription(""));
    queued.push_back(get(names.back(), target.renderPassInfo));
    ASSERT_TRUE(queued.back() && queued.back()->layoutsUsable());
  }
  cache->deferPipelineObjects = false;
  // Asked for again while queued or being made: the same object, nothing queued twice.
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(get(names[i], target.renderPassInfo), queued[i]);

  // Four threads ask for every object (from the last queued, which the builder reaches last) while
  // the builder's thread works through the queue: each object is made once, so all see one handle.
  std::vector<std::vector<VkPipeline>> seen(4);
  std::vector<std::thread> askers;
  for (auto& handles : seen) {
    // Each thread calls handle() from the last queued to the first while the builder still works.
    // For each pipeline all four must see the same non-null handle, so a request for an unmade
    // object must not create a second one.
    askers.emplace_back([&queued, &handles] {
      for (auto p = queued.rbegin(); p != queued.rend(); ++p) handles.push_back((*p)->handle());
    });
  }
  for (std::thread& asker : askers) asker.join();
  for (size_t i = 0; i < queued.size(); ++i) {
    const VkPipeline made = queued[i]->handle();
    ASSERT_NE(made, VK_NULL_HANDLE) << names[i];
    // The askers walked in reverse, so pipeline i is at index size - 1 - i in each list.
    for (const auto& handles : seen) EXPECT_EQ(handles[queued.size() - 1 - i], made) << names[i];
  }
  // The thread ends with its queue.
  EXPECT_EQ(threadCountSettlingAt(threadsBefore), threadsBefore);

  render_test::TextureReader reader(*ctx);
  const std::array<float, 4> red{1, 0, 0, 1};
  std::vector<float> texels = reader.drawAndRead(
      target, {0, 0, 0, 0}, [&](VkCommandBuffer cmd) { drawSolid(cmd, queued.front(), SolidDraw{red}); });
  // A pipeline made on the builder's thread draws the full-target red like any other.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(texels[size_t(i)], red[size_t(i)], 1e-5f);
}

// The builder is private to this test. Stopping it right after queuing 24 pipelines empties the
// queue and ends its thread without working through the rest.
TEST_F(GraphicsPipelineTest, ABuilderStoppedWithPipelinesQueuedLeavesThemUnmadeAndItsThreadEnded) {
  RenderTarget target(ctx, 4, 4, VK_FORMAT_R8G8B8A8_UNORM, false, 1, VK_FILTER_LINEAR, VK_FILTER_LINEAR);
  const std::string vert = cache->modManager->getResourcePath("spv/tests/solidColor.vert.spv");
  const std::string frag = cache->modManager->getResourcePath("spv/tests/solidColor.frag.spv");
  PipelineOptions options;
  options.pushConstantsVertSize = options.pushConstantsFragSize = 48;
  const int threadsBefore = threadCount();
  auto builder = std::make_unique<PipelineBuilder>();
  std::vector<std::unique_ptr<GraphicsPipeline>> pipelines;
  for (int i = 0; i < 24; ++i) {
    pipelines.push_back(std::make_unique<GraphicsPipeline>(ctx, "tests/stopped", target.renderPassInfo, vert, frag,
                                                           std::vector<VkVertexInputBindingDescription>{},
                                                           std::vector<VkVertexInputAttributeDescription>{},
                                                           std::vector<DescriptorBindingInfo>{}, options,
                                                           builder.get()));
  }
  // queuedCount is 0 because the queue was dropped, not because every entry was made.
  builder->stop();
  EXPECT_EQ(builder->queuedCount(), 0u);
  EXPECT_EQ(threadCountSettlingAt(threadsBefore), threadsBefore);
  // Far fewer were made than were queued: the queue was dropped, not worked through.
  size_t unmade = 0;
  // At least one pipeline must be left unmade for the next check to run.
  for (const auto& p : pipelines) unmade += p->objectMade() ? 0 : 1;
  EXPECT_GT(unmade, 0u);
  // One left unmade is still made where it is needed; the rest go unmade with their owner.
  for (const auto& p : pipelines) {
    if (!p->objectMade()) {
      // usable() reports true even for a pipeline the stopped builder never made.
      EXPECT_TRUE(p->usable());
      break;
    }
  }
  // The pipelines are destroyed before the builder they were queued with.
  pipelines.clear();
  builder.reset();
  EXPECT_EQ(threadCount(), threadsBefore);
}


// These pipelines are queued with the context's own builder. Destroying the target that owns their
// render pass must first make every one of them.
TEST_F(GraphicsPipelineTest, ARenderPassGoesOnlyAfterThePipelinesQueuedWithItAreMade) {
  auto target =
      std::make_unique<RenderTarget>(ctx, 4, 4, VK_FORMAT_R8G8B8A8_UNORM, false, 1, VK_FILTER_LINEAR, VK_FILTER_LINEAR);
  const std::string vert = cache->modManager->getResourcePath("spv/tests/solidColor.vert.spv");
  const std::string frag = cache->modManager->getResourcePath("spv/tests/solidColor.frag.spv");
  PipelineOptions options;
  options.pushConstantsVertSize = options.pushConstantsFragSize = 48;
  std::vector<std::unique_ptr<GraphicsPipeline>> pipelines;
  for (int i = 0; i < 24; ++i) {
    pipelines.push_back(std::make_unique<GraphicsPipeline>(ctx, "tests/passGoes", target->renderPassInfo, vert, frag,
                                                           std::vector<VkVertexInputBindingDescription>{},
                                                           std::vector<VkVertexInputAttributeDescription>{},
                                                           std::vector<DescriptorBindingInfo>{}, options,
                                                           &ctx->pipelineBuilder));
  }
  // The target (a window resize, a setting, a world left while its pipelines are still queued)
  // takes its render pass with it: every pipeline described with it is made first.
  target.reset();
  // The reset drained the shared queue, and every pipeline now has its object and a non-null
  // handle.
  EXPECT_EQ(ctx->pipelineBuilder.queuedCount(), 0u);
  for (const auto& p : pipelines) {
    EXPECT_TRUE(p->objectMade());
    EXPECT_NE(p->handle(), VK_NULL_HANDLE);
  }
  // The pipelines are freed here, after the render pass they were described with is already gone.
  pipelines.clear();
}

}  // namespace

