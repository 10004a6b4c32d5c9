// The main-thread particle manager on lavapipe with validation: its render groups and drawables
// over real lighting targets, the scripts' requests, the exchange with the particle thread's state
// (driven step by step here), the uniform blocks, and a smoke puff drawn and read back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "common/LuaTestSupport.h"
#include "common/TestSupport.h"
#include "foundation/Paths.h"
#include "platform/NativeLibrary.h"
#include "render/CacheTestSupport.h"
#include "render/CameraUBO.h"
#include "render/ObjectVertices.h"
#include "render/RenderTestSupport.h"
#include "render/TextureReader.h"
#include "render/VulkanChoices.h"
#include "scripting/DynamicLibrary.h"
#include "services/ParticleManager.h"

namespace {

constexpr double kOneMetre = 1.0 / 8388608.0;
constexpr double kScale = 100000.0;

// The infinite reverse-depth projection of the renderers, 90 degrees, square: depth = near / distance.
glm::dmat4 reverseDepthProjection(double near) {
  glm::dmat4 p(0.0);
  p[0][0] = 1.0;
  p[1][1] = 1.0;
  p[2][3] = -1.0;
  p[3][2] = near;
  return p;
}

std::string testMod(const std::string& name) { return platform::executableFolder() + "testmods/" + name + ".so"; }

class TestParticleWorld : public ParticleWorld {
 public:
  int32_t seed() const override { return 77; }
  double worldTime() const override { return time; }
  double windStrength() const override { return 0.0; }
  double cloudCover() const override { return clouds; }
  glm::dvec3 sunDirection() const override { return sun; }
  bool ssaoEnabled() const override { return ssao; }
  bool highQualityWater() const override { return water; }
  int32_t mapMode() const override { return map; }
  double animationTime() const override { return 412.5; }
  glm::mat4 cubeProjection() const override { return glm::mat4(reverseDepthProjection(0.001)); }
  glm::dvec3 shadowEyePosition() const override { return {1.0 + 40.0 * kOneMetre, 0.0, 0.0}; }
  glm::dvec3 lightDirection() const override { return glm::normalize(glm::dvec3(1.0, 0.2, 0.1)); }
  glm::dvec3 lightUp() const override { return lightUpVector; }
  // Reverse-depth orthographic light projections (near 1, far 0), as the shadow passes draw.
  glm::mat4 cascadeProjection(int32_t cascade) const override {
    const float extent = 2.0f * float(cascade + 1);
    return glm::orthoRH_ZO(-extent, extent, -extent, extent, 90.0f, 0.5f);
  }
  glm::mat4 wideShadowProjection() const override { return glm::orthoRH_ZO(-30.0f, 30.0f, -30.0f, 30.0f, 200.0f, 0.5f); }
  glm::dmat4 mirrorMatrix() const override { return glm::scale(glm::dmat4(1.0), glm::dvec3(1.0, -1.0, 1.0)); }
  glm::dmat4 reflectionTransform() const override {
    return glm::translate(glm::dmat4(1.0), glm::dvec3(0.0, 0.0, -2.0 * kOneMetre));
  }
  glm::vec2 renderSize() const override { return {640.0f, 360.0f}; }

  double time = 12.0;
  double clouds = 0.5;
  glm::dvec3 sun{1.0, 0.0, 0.0};
  glm::dvec3 lightUpVector{0.0, 1.0, 0.0};  // along the y axis: the pole rule of the second light view
  bool ssao = true;
  bool water = false;
  int32_t map = 0;
};

// The lighting manager's resources, made of the real targets (small ones). The shadow layers are
// cleared by one pass (depth 0: no shadow anywhere), and the exposure image through one pass and
// blit, so it holds 0.
class TestParticleLighting : public ParticleLighting {
 public:
  explicit TestParticleLighting(VulkanContext* ctx)
      : environment(ctx, 64, 64), shadows(ctx, 64, 64), exposure(ctx, 1, 1), capture(ctx, 16, 16) {
    ctx->createPerImageBuffers(lights, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, kLightListBytes, "test lights");
    for (const VMABuffer& buffer : lights) std::memset(buffer.allocInfo.pMappedData, 0, kLightListBytes);
    render_test::recordFrame(*ctx, [&](FrameCommandBuffers& frame) {
      // The shadow layers are sampleable after their first pass: nothing casts a shadow.
      shadows.recordPasses(frame, [] {});
      VkClearValue clear{};
      clear.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
      beginTargetRenderPass(frame, exposure.renderPassInfo.renderPass, exposure.framebuffer, 1, 1, &clear, 1);
      VkCommandBuffer cmd = frame.current();
      frame.endRenderPass();
      ctx->transitionImageLayout(cmd, exposure.renderWithTextureImage, exposure.format,
                                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, 1);
      VkImageBlit blit{};
      blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      blit.srcOffsets[1] = {1, 1, 1};
      blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      blit.dstOffsets[1] = {1, 1, 1};
      vkCmdBlitImage(cmd, exposure.renderToTextureImage, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                     exposure.renderWithTextureImage, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_NEAREST);
      ctx->transitionImageLayout(cmd, exposure.renderWithTextureImage, exposure.format,
                                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 1, 1);
    });
    this->ctx = ctx;
  }
  ~TestParticleLighting() override {
    vkDeviceWaitIdle(ctx->device);
    ctx->destroyBufferList(lights);
  }
  // The water reflection target, made as the lighting manager makes it when high-quality water is on.
  void makeReflectionTarget() {
    reflection = std::make_unique<RenderTarget>(ctx, 32, 32, VK_FORMAT_R16G16B16A16_SFLOAT, true, 1, VK_FILTER_LINEAR,
                                                VK_FILTER_LINEAR);
  }

  const std::vector<VMABuffer>& lightListBuffers() const override { return lights; }
  glm::dvec3 lightOrigin() const override { return {1.0, 3.0 * kOneMetre, 0.0}; }
  const CubeMapRenderTarget& prefilteredEnvironmentMap() const override { return environment; }
  const ShadowMapArrayTarget& shadowMapArray() const override { return shadows; }
  const PingPongRenderTarget& exposureTarget() const override { return exposure; }
  const RenderPassInfo& cubeCaptureRenderPass() const override { return capture.renderPassInfo; }
  const RenderPassInfo* reflectionRenderPass() const override { return reflection ? &reflection->renderPassInfo : nullptr; }
  bool doubleBuffered() const override { return false; }

  VulkanContext* ctx = nullptr;
  std::vector<VMABuffer> lights;
  CubeMapRenderTarget environment;
  ShadowMapArrayTarget shadows;
  PingPongRenderTarget exposure;
  CubeCaptureTarget capture;
  std::unique_ptr<RenderTarget> reflection;
};

// The base library's smoke at E = (1, 0, 0), watched from 5 m away along +z.
const glm::dvec3 kEmitter(1.0, 0.0, 0.0);
const glm::dvec3 kCamera = kEmitter + glm::dvec3(0.0, 0.0, 5.0 * kOneMetre);
const glm::dvec3 kLook(0.0, 0.0, -1.0);
const glm::dvec3 kUp(1.0, 0.0, 0.0);

class ParticleManagerTest : public render_test::ValidatedTest {
 protected:
  void SetUp() override {
    ValidatedTest::SetUp();
    ctx = render_test::sharedWindowContext().context;
    shared = &render_test::sharedCache();
    lighting = std::make_unique<TestParticleLighting>(ctx);
    libraries = &shared->modManager->libraries();
  }
  void TearDown() override {
    manager.reset();
    vkDeviceWaitIdle(ctx->device);
    lighting.reset();
    if (!worldFolder.empty()) std::filesystem::remove_all(worldFolder);
    ValidatedTest::TearDown();
  }

  void build(VXCache* cache = nullptr) {
    ParticleManagerSetup setup;
    setup.world = &world;
    setup.lighting = lighting.get();
    setup.luaEnvironment = shared->environment.get();
    setup.cache = cache ? cache : shared->cache.get();
    setup.libraries = libraries;
    setup.playerPosition = kCamera;
    setup.worldFolder = worldFolder;
    setup.clockNanoseconds = [this] { return clock.load(); };
    manager = std::make_unique<ParticleManager>(setup);
  }
  // One fixed step as the world runs it, with the thread's step taken here; uploads complete.
  void fixedStep() {
    manager->exchangeWithParticleThread(kCamera, 5.0 * kOneMetre, 1.0);
    stepThread();
  }
  // A thread step on an input of its own, without the world's exchange.
  void threadStepOnly() {
    ParticleThreadInput input;
    input.cameraPosition = kCamera;
    input.height = 5.0 * kOneMetre;
    manager->inputQueue.push(std::move(input));
    stepThread();
  }
  void stepThread() {
    clock += 50'000'000;
    ASSERT_TRUE(manager->threadState->step());
    for (int i = 0; i < 2; ++i) {
      vkWaitForFences(ctx->device, 1, &ctx->transferFence, VK_TRUE, UINT64_MAX);
      ctx->submitAsyncTransfers();
    }
    vkWaitForFences(ctx->device, 1, &ctx->transferFence, VK_TRUE, UINT64_MAX);
  }
  // A puff of 2 m living 1 s; about one puff in all.
  uint32_t addSmoke() {
    const double position[3] = {kEmitter.x, kEmitter.y, kEmitter.z};
    const double rotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const double values[4] = {0.001, 1.0, 2.0, 0.0};
    return manager->addEmitter(0, position, rotation, values, false);
  }
  // Steps until group 0 has a puff to draw.
  void smokeUntilDrawn() {
    addSmoke();
    for (int i = 0; i < 4 && manager->renderGroups[0].drawData.indexCount == 0; ++i) fixedStep();
    ASSERT_GT(manager->renderGroups[0].drawData.indexCount, 0);
  }
  // A few steps more: the puff has faded in (its opacity rises over the first tenth of its life).
  void smokeFadedIn() {
    smokeUntilDrawn();
    for (int i = 0; i < 4; ++i) fixedStep();
    ASSERT_EQ(manager->renderGroups[0].drawData.indexCount, 6);
  }
  void writeCamera(uint32_t image) {
    const glm::mat4 projection(reverseDepthProjection(0.001));
    shared->cameraUBO->updateCameraUBO(image, projection, glm::mat4(1.0f), projection, glm::mat4(1.0f), glm::mat4(1.0f));
  }
  // Draws group 0 in `passType` into a target of the main pass's shape and reads it back.
  std::vector<float> drawMainShape(int32_t passType) {
    RenderTarget target(ctx, 64, 64, VK_FORMAT_R32G32B32A32_SFLOAT, true, 4, VK_FILTER_LINEAR, VK_FILTER_LINEAR);
    render_test::TextureReader reader(*ctx);
    return reader.drawAndRead(target, {0, 0, 0, 1}, [&](VkCommandBuffer) {
      writeCamera(ctx->frameCommandBuffers->currentImageIndex);
      manager->updateUniforms(kCamera, kLook, kUp, passType);
      manager->drawRenderGroup(0, *ctx->frameCommandBuffers, 0, passType);
    });
  }
  static const float* texel(const std::vector<float>& texels, int x, int y, int width = 64) {
    return &texels[(size_t(y) * width + x) * 4];
  }
  // The largest red value of one face of the test's 16 x 16 capture.
  float brightestRed(CubeCaptureTarget& capture, int face) {
    render_test::TextureReader reader(*ctx);
    const std::vector<float> texels =
        reader.readLevel(capture.textureImage, VK_FORMAT_R16G16B16A16_SFLOAT, 0, uint32_t(face), 16, 16);
    float most = 0.0f;
    for (size_t i = 0; i < texels.size(); i += 4) most = std::max(most, texels[i]);
    return most;
  }
  std::vector<float> block(VXDrawable* drawable, size_t floats) {
    const uint32_t image = ctx->frameCommandBuffers->currentImageIndex;
    const auto* data = static_cast<const float*>(drawable->dynamicUBOs["v0"][0][image].allocInfo.pMappedData);
    return std::vector<float>(data, data + floats);
  }

  VulkanContext* ctx = nullptr;
  render_test::SharedCache* shared = nullptr;
  TestParticleWorld world;
  std::unique_ptr<TestParticleLighting> lighting;
  const std::vector<std::unique_ptr<DynamicLibrary>>* libraries = nullptr;
  std::string worldFolder;
  std::atomic<int64_t> clock{1'000'000'000};  // read by the particle thread in the real-thread test
  std::unique_ptr<ParticleManager> manager;
};

// The float block `expected` (with int32 words where `ints` says) equals `actual` exactly.
void expectBlock(const std::vector<float>& actual, const std::vector<float>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    uint32_t a, e;
    std::memcpy(&a, &actual[i], 4);
    std::memcpy(&e, &expected[i], 4);
    EXPECT_EQ(a, e) << "word " << i << " (byte " << i * 4 << "): " << actual[i] << " vs " << expected[i];
  }
}
void putMat(std::vector<float>& out, size_t offset, const glm::dmat4& m) {
  const glm::mat4 f(m);
  std::memcpy(&out[offset / 4], glm::value_ptr(f), 64);
}
void putVec(std::vector<float>& out, size_t offset, const glm::dvec3& v, int count) {
  for (int i = 0; i < count; ++i) out[offset / 4 + size_t(i)] = i < 3 ? float(v[i]) : 1.0f;
}
void putInt(std::vector<float>& out, size_t offset, int32_t value) { std::memcpy(&out[offset / 4], &value, 4); }

TEST_F(ParticleManagerTest, BuildsTheBaseGroupWithItsDrawablesAndHandsScriptsTheBridge) {
  build();
  ASSERT_EQ(manager->renderGroups.size(), 1u);
  const ParticleRenderGroup& group = manager->renderGroups[0];
  EXPECT_EQ(manager->renderGroupTypes.types[0].name, "smokeParticles");
  EXPECT_EQ(group.stride, 28u);
  EXPECT_TRUE(group.cube);
  EXPECT_TRUE(group.early);
  EXPECT_EQ(group.drawData.indexCount, 0);
  ASSERT_TRUE(group.mainDrawable && group.mainDrawable->ready());
  ASSERT_TRUE(group.cubeDrawable && group.cubeDrawable->ready());
  EXPECT_EQ(group.reflectionDrawable, nullptr);
  EXPECT_FALSE(manager->reflectionDrawablesBuilt);
  // The smoke has no textures of its own: 15 bindings in the main view, the cube without the last.
  EXPECT_EQ(group.mainDrawable->bindings.size(), 15u);
  EXPECT_EQ(group.cubeDrawable->bindings.size(), 14u);
  EXPECT_EQ(group.mainDrawable->pipelineName, "smokeParticles");
  EXPECT_EQ(group.cubeDrawable->pipelineName, "smokeParticlesToCube");
  EXPECT_EQ(group.mainDrawable->bindings[0].stageFlags, uint32_t(VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT));
  EXPECT_EQ(group.mainDrawable->bindings[14].stageFlags, uint32_t(VK_SHADER_STAGE_VERTEX_BIT));

  lua_State* L = shared->environment->state();
  const std::string module = "vxrequire('mainThread/mainThreadParticleManagerInterface')";
  EXPECT_EQ(pelmora_test::eval(L, module + ".emitterTypes.smoke"), "0");
  pelmora_test::run(L, "vxm = vxrequire('common/vxm')\n"
                       "local m = " + module + "\n"
                       "firstId = m.bridge:addEmitter(m.emitterTypes.smoke, vxm.vec3(1, 2, 3),\n"
                       "  vxm.mat3(1, 0, 0, 0, 1, 0, 0, 0, 1), vxm.vec4(4, 5, 6, 7), true)\n"
                       "secondId = m.bridge:addEmitter(0, vxm.vec3(0, 0, 1), vxm.mat3(1, 0, 0, 0, 1, 0, 0, 0, 1),\n"
                       "  vxm.vec4(0, 0, 0, 0), false)\n"
                       "m.bridge:removeEmitter(9)\n"
                       "m.bridge:removeEmitter(9)\n");
  EXPECT_EQ(pelmora_test::eval(L, "firstId .. ',' .. secondId"), "0,1");
  ASSERT_EQ(manager->pendingAdds.size(), 2u);
  const ParticleEmitterAdd& add = manager->pendingAdds[0];
  EXPECT_EQ(add.emitterID, 0u);
  EXPECT_EQ(add.emitter.position[2], 3.0);
  EXPECT_EQ(add.emitter.values[3], 7.0);
  EXPECT_EQ(add.emitter.scriptBool, 1);
  EXPECT_EQ(add.emitter.globalTypeIndex, 0);

  // One exchange sends both adds and the removal once, and clears what was pending.
  manager->exchangeWithParticleThread(kCamera, 1.0, 2.0);
  std::vector<ParticleThreadInput> taken;
  ASSERT_TRUE(manager->inputQueue.tryTakeAll(taken));
  ASSERT_EQ(taken.size(), 1u);
  const ParticleThreadInput& sent = taken[0];
  EXPECT_EQ(sent.type, PARTICLE_THREAD_STEP);
  EXPECT_EQ(sent.adds.size(), 2u);
  EXPECT_EQ(sent.removals, (std::set<uint32_t>{9}));
  EXPECT_TRUE(sent.updates.empty());
  EXPECT_EQ(sent.cameraPosition, kCamera);
  EXPECT_EQ(sent.speedMultiplier, 2.0);
  EXPECT_EQ(sent.worldTime, 12.0);
  EXPECT_TRUE(manager->pendingAdds.empty() && manager->pendingRemovals.empty());
}

TEST_F(ParticleManagerTest, TheExchangeTakesOneOutputPerStepAndStopReleasesTheRest) {
  build();
  smokeUntilDrawn();
  const MeshBufferBinding& data = manager->renderGroups[0].drawData;
  EXPECT_EQ(data.indexCount, 6);
  EXPECT_EQ(data.record, kCamera) << "the first origin is the player's position";

  // Outputs queue up while the world does not exchange; each exchange takes the oldest only.
  threadStepOnly();
  threadStepOnly();
  int queued = 0;
  // The last fixed step's output and the two steps' are queued: one exchange takes one of them.
  manager->exchangeWithParticleThread(kCamera, 1.0, 1.0);
  ParticleThreadOutput left;
  while (manager->outputQueue.tryPop(left)) {
    ctx->destroyBufferList(left.releasedBuffers);
    ++queued;
  }
  EXPECT_EQ(queued, 2);

  // Stopping releases what is still queued and forgets the draw data.
  threadStepOnly();
  manager->stopThread();
  EXPECT_FALSE(manager->outputQueue.tryPop(left));
  EXPECT_EQ(manager->renderGroups[0].drawData.indexCount, 0) << "the thread's buffers are gone";
  manager->stopThread();  // again: nothing more
}

TEST_F(ParticleManagerTest, TheRealThreadRunsAndLogsIntoTheWorldFolder) {
  worldFolder = pelmora_test::makeTempDir("pelmora-particles") + "/";
  build();
  manager->threadState->setLogicBatchQueue(std::make_shared<ThreadSafeQueue<EmitterBatch>>());
  manager->startThread();
  addSmoke();
  for (int i = 0; i < 40 && manager->renderGroups[0].drawData.indexCount == 0; ++i) {
    manager->exchangeWithParticleThread(kCamera, 1.0, 1.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    clock += 20'000'000;
    ctx->submitAsyncTransfers();
  }
  manager->stopThread();
  EXPECT_FALSE(manager->threadState->failed);
  EXPECT_TRUE(std::filesystem::exists(worldFolder + "logs/particleLog.log"));
}

TEST_F(ParticleManagerTest, ReflectionDrawablesFollowHighQualityWater) {
  build();
  smokeUntilDrawn();
  const auto leavesClear = [&](const std::vector<float>& texels) {
    return render_test::allTexelsAre(texels, {0, 0, 0, 1});
  };
  manager->ensureReflectionDrawables();
  EXPECT_FALSE(manager->reflectionDrawablesBuilt);
  EXPECT_FALSE(manager->drawsIn(0, PARTICLE_PASS_REFLECTION));
  EXPECT_TRUE(leavesClear(drawMainShape(PARTICLE_PASS_REFLECTION)));

  // On: built once the lighting manager has its reflection pass.
  world.water = true;
  manager->ensureReflectionDrawables();
  EXPECT_FALSE(manager->reflectionDrawablesBuilt) << "no reflection pass yet";
  lighting->makeReflectionTarget();
  manager->ensureReflectionDrawables();
  ASSERT_TRUE(manager->reflectionDrawablesBuilt);
  VXDrawable* reflection = manager->renderGroups[0].reflectionDrawable.get();
  ASSERT_TRUE(reflection && reflection->ready());
  EXPECT_EQ(reflection->pipelineName, "smokeParticlesReflect");
  EXPECT_EQ(reflection->bindings.size(), 14u);
  EXPECT_TRUE(manager->drawsIn(0, PARTICLE_PASS_REFLECTION));

  // Off again: destroyed.
  world.water = false;
  manager->ensureReflectionDrawables();
  EXPECT_FALSE(manager->reflectionDrawablesBuilt);
  EXPECT_EQ(manager->renderGroups[0].reflectionDrawable, nullptr);
  EXPECT_FALSE(manager->drawsIn(0, PARTICLE_PASS_REFLECTION));
  // No pass beyond the three draws; nor an empty group.
  EXPECT_FALSE(manager->drawsIn(0, PARTICLE_PASS_DEPTH));
  manager->renderGroups[0].drawData.indexCount = 0;
  EXPECT_FALSE(manager->drawsIn(0, PARTICLE_PASS_MAIN));
}

TEST_F(ParticleManagerTest, AGroupWithoutTheCubeFlagDrawsInTheMainPassOnly) {
  std::vector<std::unique_ptr<DynamicLibrary>> own;
  own.push_back(std::make_unique<DynamicLibrary>(getResourcePath("mods/ZORidezud")));
  own.push_back(std::make_unique<DynamicLibrary>(testMod("particleNoUpdate")));
  libraries = &own;
  render_test::writeDescription("flatSmoke",
                                "return { vertPath = 'smokeParticles.vert.spv', fragPath = 'smokeParticles.frag.spv',"
                                " options = { blendMode = 'premultiplied', depth = 'testOnly' } }");
  build();
  ASSERT_EQ(manager->renderGroups.size(), 2u);
  const ParticleRenderGroup& flat = manager->renderGroups[1];
  EXPECT_EQ(manager->renderGroupTypes.types[1].name, "flatSmoke");
  EXPECT_FALSE(flat.cube);
  EXPECT_FALSE(flat.early);
  ASSERT_TRUE(flat.mainDrawable && flat.mainDrawable->ready());
  EXPECT_EQ(flat.cubeDrawable, nullptr);

  // Give the flat group the smoke's puff: it draws in pass 0 and nowhere else.
  smokeUntilDrawn();
  manager->renderGroups[1].drawData = manager->renderGroups[0].drawData;
  world.water = true;
  lighting->makeReflectionTarget();
  manager->ensureReflectionDrawables();
  EXPECT_EQ(manager->renderGroups[1].reflectionDrawable, nullptr);
  EXPECT_TRUE(manager->drawsIn(1, PARTICLE_PASS_MAIN));
  EXPECT_FALSE(manager->drawsIn(1, PARTICLE_PASS_CUBE));
  EXPECT_FALSE(manager->drawsIn(1, PARTICLE_PASS_REFLECTION));
  EXPECT_TRUE(manager->drawsIn(0, PARTICLE_PASS_REFLECTION));
}

TEST_F(ParticleManagerTest, TheUniformBlocksCarryTheWorldAndTheCameraRelativeToTheOrigin) {
  build();
  world.water = true;
  lighting->makeReflectionTarget();
  manager->ensureReflectionDrawables();
  const glm::dvec3 origin(0.6, 0.8, 0.0);
  manager->renderGroups[0].drawData.record = origin;
  manager->renderGroups[0].drawData.indexCount = 6;
  const glm::dvec3 camera = origin + glm::dvec3(3.0, -2.0, 1.5) * kOneMetre;
  const glm::dvec3 look = glm::normalize(glm::dvec3(-1.0, 0.2, 0.3));
  const glm::dvec3 up = glm::normalize(origin);

  // Expected values, computed here.
  const glm::dvec3 c = (camera - origin) * kScale;
  const glm::dvec3 eye = (world.shadowEyePosition() - origin) * kScale;
  const glm::dvec3 d = world.lightDirection();
  const glm::dvec3 u = world.lightUp();
  const glm::dmat4 viewA = glm::lookAt(eye, eye - d, u);
  // U lies on the y axis: the second view's up is normalise(U x (1, 0, 0)).
  const glm::dmat4 viewB = glm::lookAt(eye, eye - u, glm::normalize(glm::cross(u, glm::dvec3(1.0, 0.0, 0.0))));
  glm::dmat4 bias(1.0);
  bias[0][0] = 0.5;
  bias[1][1] = 0.5;
  bias[3][0] = 0.5;
  bias[3][1] = 0.5;
  const float clouds = float(std::pow(0.5, 0.4));

  auto mainBlock = [&](const glm::dmat4& view, int32_t pass) {
    std::vector<float> e(120, 0.0f);
    putMat(e, 0, view);
    putVec(e, 64, world.sun, 4);
    putVec(e, 80, origin * kScale, 4);
    e[24] = 640.0f;
    e[25] = 360.0f;
    e[26] = clouds;
    putVec(e, 112, (lighting->lightOrigin() - origin) * kScale, 4);
    putVec(e, 128, c, 4);
    for (int i = 0; i < 4; ++i) putMat(e, 144 + size_t(i) * 64, bias * glm::dmat4(world.cascadeProjection(i)) * viewA);
    putMat(e, 400, bias * glm::dmat4(world.wideShadowProjection()) * viewB);
    putInt(e, 464, pass);
    putInt(e, 468, 1);
    return e;
  };

  ASSERT_TRUE(ctx->beginFrame());
  manager->updateUniforms(camera, look, up, PARTICLE_PASS_MAIN);
  expectBlock(block(manager->renderGroups[0].mainDrawable.get(), 120), mainBlock(glm::lookAt(c, c + look, up), 0));

  manager->updateUniforms(camera, look, up, PARTICLE_PASS_REFLECTION);
  const glm::dvec3 m = glm::dvec3(world.reflectionTransform() * glm::dvec4(camera, 1.0));
  const glm::dmat4 mirrored =
      glm::translate(glm::lookAt(glm::dvec3(0.0), look, up) * world.mirrorMatrix(), (origin - m) * kScale);
  expectBlock(block(manager->renderGroups[0].reflectionDrawable.get(), 120), mainBlock(mirrored, 2));

  world.ssao = true;
  world.map = 2;  // a map view turns the SSAO flag off
  manager->updateUniforms(camera, look, up, PARTICLE_PASS_CUBE);
  std::vector<float> e(212, 0.0f);
  for (int face = 0; face < 6; ++face) {
    putMat(e, size_t(face) * 64,
           glm::lookAt(c, c + glm::dvec3(cubeFaceDirection(face)), glm::dvec3(cubeFaceUpVector(face))));
  }
  putMat(e, 384, glm::dmat4(world.cubeProjection()));
  for (int i = 0; i < 4; ++i) putMat(e, 448 + size_t(i) * 64, bias * glm::dmat4(world.cascadeProjection(i)) * viewA);
  putMat(e, 704, bias * glm::dmat4(world.wideShadowProjection()) * viewB);
  putVec(e, 768, c, 4);
  putVec(e, 784, world.sun, 3);
  e[199] = 412.5f;
  putVec(e, 800, origin * kScale, 4);
  e[204] = 640.0f;
  e[205] = 360.0f;
  e[206] = clouds;
  putInt(e, 832, 1);
  putInt(e, 836, 0);
  expectBlock(block(manager->renderGroups[0].cubeDrawable.get(), 212), e);
  ctx->frameCommandBuffers->beginOutputRenderPass();
  ctx->frameCommandBuffers->endRenderPass();
  ctx->submitFrame();
  ctx->presentFrame();
}

TEST_F(ParticleManagerTest, ASmokePuffIsDrawnLitByTheSunAndReadBack) {
  build();
  smokeFadedIn();
  const std::vector<float> sunlit = drawMainShape(PARTICLE_PASS_MAIN);
  const float* centre = texel(sunlit, 32, 32);
  EXPECT_GT(centre[0], 0.2f) << "a lit puff at the centre";
  EXPECT_NEAR(centre[0], centre[1], 0.1f);
  EXPECT_NEAR(centre[1], centre[2], 0.1f);
  for (const auto& [x, y] : {std::pair{1, 1}, std::pair{62, 1}, std::pair{1, 62}, std::pair{62, 62}}) {
    const float* corner = texel(sunlit, x, y);
    EXPECT_EQ(corner[0], 0.0f) << x << "," << y;
    EXPECT_EQ(corner[3], 1.0f);
  }

  // The sun below the horizon leaves the sky's ambient light only.
  world.sun = {-1.0, 0.0, 0.0};
  const std::vector<float> night = drawMainShape(PARTICLE_PASS_MAIN);
  EXPECT_GT(texel(night, 32, 32)[0], 0.0f);
  EXPECT_LT(texel(night, 32, 32)[0], centre[0] * 0.3f);

  // Not in the map view's passes: the world does not call then, and pass 3 draws nothing.
  EXPECT_TRUE(render_test::allTexelsAre(drawMainShape(PARTICLE_PASS_DEPTH), {0, 0, 0, 1}));
}

TEST_F(ParticleManagerTest, TheCubePassDrawsThePuffIntoTheFaceThatLooksAtIt) {
  build();
  smokeFadedIn();
  CubeCaptureTarget& capture = lighting->capture;
  render_test::recordFrame(*ctx, [&](FrameCommandBuffers& frame) {
    manager->updateUniforms(kCamera, kLook, kUp, PARTICLE_PASS_CUBE);
    capture.recordPasses(frame, [&] { manager->drawRenderGroup(0, frame, 0, PARTICLE_PASS_CUBE); });
  });
  // The puff lies along -z from the camera: face 5 sees it, face 4 (+z) does not.
  EXPECT_GT(brightestRed(capture, 5), 0.2f);
  EXPECT_EQ(brightestRed(capture, 4), 0.0f);
}

// A camera 0.6 m in front of the puff (a disc about 3.6 m across by now, facing +z) sees it
// across the edges of face 5 (-z) into faces 0 to 3, whose near planes cut it. It lands in those
// five faces, and face 4 (+z), which looks away, stays clear.
TEST_F(ParticleManagerTest, APuffAcrossTheCubesFaceEdgesLandsInTheFacesThatSeeItAndNoOther) {
  build();
  smokeFadedIn();
  const glm::dvec3 near = kEmitter + glm::dvec3(0.0, 0.0, 0.6) * kOneMetre;
  CubeCaptureTarget& capture = lighting->capture;
  render_test::recordFrame(*ctx, [&](FrameCommandBuffers& frame) {
    manager->updateUniforms(near, kLook, kUp, PARTICLE_PASS_CUBE);
    capture.recordPasses(frame, [&] { manager->drawRenderGroup(0, frame, 0, PARTICLE_PASS_CUBE); });
  });
  for (int face = 0; face < 6; ++face) {
    const float most = brightestRed(capture, face);
    if (face == 4) {
      EXPECT_EQ(most, 0.0f) << "face " << face;
    } else {
      EXPECT_GT(most, 0.002f) << "face " << face;
    }
  }
}

}  // namespace
