/*
 * Runs the main-thread side of particles: the Vulkan drawables and uniform blocks of each render
 * group, the script bridge that adds and removes emitters, and the two queues shared with the
 * particle thread. The constructor builds the groups, their main and cube drawables and the thread
 * state, while ensureReflectionDrawables adds reflection drawables later. In each frame,
 * exchangeWithParticleThread sends the pending emitter changes (or a bare frame) and takes back at
 * most one output holding new draw data per group and buffers to destroy. updateUniforms then
 * fills each drawable's block relative to the group's recorded origin, and drawRenderGroup records
 * the draw. stopThread stops the thread, drains its outputs and drops the draw data, and the
 * destructor calls it.
 */
#include "services/ParticleManager.h"

#include <cmath>
#include <cstring>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "logic/ParticleManagerInterface.h"
#include "render/CameraUBO.h"
#include "render/CubeFaceDraws.h"
#include "render/ObjectVertices.h"
#include "render/VXAtmosphere.h"
#include "render/VXCache.h"
#include "render/VulkanChoices.h"
#include "scripting/DynamicLibrary.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "scripting/bind/Bind.h"

namespace {

// Every position written to the blocks is offset from a group origin and multiplied by this; the
// origin itself is multiplied too.
constexpr double k = kParticlePositionScale;

// A little-endian block filled field by field.
template <size_t N>
struct Block {
  // Zero-initialised, so bytes between fields stay 0.
  std::array<uint8_t, N> bytes{};
  // There is no bounds check: offset + size must fit within N.
  void put(size_t offset, const void* data, size_t size) { std::memcpy(bytes.data() + offset, data, size); }
  // Narrowed to float first; 64 bytes is a float mat4 in glm's column-major order.
  void mat(size_t offset, const glm::dmat4& m) {
    const glm::mat4 f(m);
    put(offset, glm::value_ptr(f), 64);
  }
  void mat(size_t offset, const glm::mat4& m) { put(offset, glm::value_ptr(m), 64); }
  void vec4(size_t offset, const glm::dvec3& v, float w) {
    const float f[4] = {float(v.x), float(v.y), float(v.z), w};
    put(offset, f, 16);
  }
  // Writes only 12 bytes, so a following 4-byte field can share the 16-byte slot, as sunDirection
  // at 784 and animationTime at 796 do.
  void vec3(size_t offset, const glm::dvec3& v) {
    const float f[3] = {float(v.x), float(v.y), float(v.z)};
    put(offset, f, 12);
  }
  void f32(size_t offset, double value) {
    const float f = float(value);
    put(offset, &f, 4);
  }
  void i32(size_t offset, int32_t value) { put(offset, &value, 4); }
};

// What both block layouts share: the four cascade matrices and the wide one, for origin O.
struct ShadowMatrices {
  glm::dmat4 cascades[4];
  glm::dmat4 wide;
};

// Both views look from the shadow eye placed relative to origin. The four cascades use viewA along
// the light direction and the wide projection uses viewB, and every matrix is premultiplied by
// shadowBiasMatrix.
ShadowMatrices shadowMatrices(const ParticleWorld& world, const glm::dvec3& origin) {
  const glm::dvec3 eye = (world.shadowEyePosition() - origin) * k;
  const glm::dvec3 direction = world.lightDirection();
  const glm::dvec3 up = world.lightUp();
  const glm::dmat4 viewA = glm::lookAt(eye, eye - direction, up);
  // The second view looks down the light's up vector; its own up is the one pole rule.
  const glm::dmat4 viewB = glm::lookAt(eye, eye - up, perpendicularUnitVector(up));
  ShadowMatrices result;
  for (int i = 0; i < 4; ++i) result.cascades[i] = shadowBiasMatrix * glm::dmat4(world.cascadeProjection(i)) * viewA;
  result.wide = shadowBiasMatrix * glm::dmat4(world.wideShadowProjection()) * viewB;
  return result;
}

// Returns 1 only when SSAO is on and mapMode is 0.
int32_t ssaoFlag(const ParticleWorld& world) { return world.ssaoEnabled() && world.mapMode() == 0 ? 1 : 0; }

// Recovers the ParticleManager bound as the receiver of the script call.
ParticleManager* managerAt(lua_State* L) {
  return static_cast<ParticleManager*>(vxbind::getSelf(L, vxbind::classInfo<ParticleManager>()));
}

// (type index, position, rotation, values, boolean) -> id
int addEmitterFromScript(lua_State* L) {
  ParticleManager* self = managerAt(L);
  // Argument 1 is the manager itself, so the type index is argument 2 and the remaining arguments
  // start at 3.
  const auto typeIndex = static_cast<int32_t>(vxbind::Stack<int64_t>::get(L, 2));
  const ParticleEmitterScriptArguments a = readParticleEmitterScriptArguments(L, 3);
  // Pushes the new id as the single result.
  lua_pushinteger(L, self->addEmitter(typeIndex, a.position, a.rotation, a.values, a.flag));
  return 1;
}

int removeEmitterFromScript(lua_State* L) {
  ParticleManager* self = managerAt(L);
  // The id in argument 2 is narrowed to uint32_t, and nothing is returned to the script.
  self->removeEmitter(static_cast<uint32_t>(vxbind::Stack<int64_t>::get(L, 2)));
  return 0;
}

}  // namespace

// The order matters: drawables need renderGroupTypes and each group's layout, and the script
// bridge needs threadState's table of emitter types.
ParticleManager::ParticleManager(const ParticleManagerSetup& setup)
    : world(setup.world),
      lighting(setup.lighting),
      cache(setup.cache),
      context(setup.cache->context),
      luaEnvironment(setup.luaEnvironment) {
  // A static empty list, so libraries always binds to something; the thread keeps a pointer to
  // whichever list is chosen, so that list must outlive the thread.
  static const std::vector<std::unique_ptr<DynamicLibrary>> kNoLibraries;
  const auto& libraries = setup.libraries ? *setup.libraries : kNoLibraries;

  // 1. and 2.: the queues are members; the script class.
  vxbind::getGlobalNamespace(luaEnvironment->state())
      .beginClass<ParticleManager>("ParticleManager")
      .addFunction("addEmitter", &addEmitterFromScript)
      .addFunction("removeEmitter", &removeEmitterFromScript)
      .endClass();

  // 3. The render groups.
  renderGroupTypes = registerParticleRenderGroupTypes(libraries);

  // 4. and 5. Per group its layout, flags and the main and cube drawables.
  renderGroups.resize(renderGroupTypes.types.size());
  for (uint32_t g = 0; g < renderGroups.size(); ++g) {
    ParticleRenderGroup& group = renderGroups[g];
    const ParticleRenderGroupType& type = renderGroupTypes.types[g];
    group.layout = particleVertexLayout(type.attributeKinds);
    group.stride = group.layout.stride;
    // Reset to an empty binding; drawsIn skips the group while its indexCount is not positive.
    group.drawData = MeshBufferBinding();
    group.cube = type.drawInReflections;
    group.early = type.drawInFirstParticleSlot;
    group.mainDrawable = buildDrawable(g, PARTICLE_PASS_MAIN);
    // Only groups drawn in reflections get a cube drawable; their reflection drawables wait for
    // ensureReflectionDrawables.
    if (group.cube) group.cubeDrawable = buildDrawable(g, PARTICLE_PASS_CUBE);
  }

  // 6. The thread's state.
  ParticleThreadSetup threadSetup;
  threadSetup.vulkanContext = context;
  threadSetup.libraries = &libraries;
  threadSetup.inputQueue = &inputQueue;
  threadSetup.outputQueue = &outputQueue;
  threadSetup.origin = setup.playerPosition;
  // The origin and the camera both start at the player position.
  threadSetup.cameraPosition = setup.playerPosition;
  threadSetup.seed = world->seed();
  threadSetup.worldTime = world->worldTime();
  threadSetup.renderGroups = renderGroupTypes;
  // worldFolder is appended to directly, so it must end with a separator; when it is empty, no log
  // path is set.
  if (!setup.worldFolder.empty()) threadSetup.logPath = setup.worldFolder + "logs/particleLog.log";
  threadSetup.clockNanoseconds = setup.clockNanoseconds;
  threadState = std::make_unique<ParticleThreadState>(threadSetup);

  // 7. The scripts' bridge with the emitter type table.
  registerLua(threadState->types.indexForName);
}

// Stopping first drains the output queue, so released buffers are destroyed while context is still
// set.
ParticleManager::~ParticleManager() { stopThread(); }

// Builds a table from emitter name to index and hands it, with this manager, to the script
// module's setBridge.
void ParticleManager::registerLua(const std::map<std::string, uint32_t>& emitterTypes) {
  lua_State* L = luaEnvironment->state();
  LuaRef types = LuaRef::newTable(L);
  // A std::map iterates in name order, and indices are stored as 64-bit integers.
  for (const auto& [name, index] : emitterTypes) types[name] = static_cast<int64_t>(index);
  luaEnvironment->getModule("mainThread/mainThreadParticleManagerInterface")->callFunction("setBridge", this, types);
}

// Starts from the main pass settings and overrides them per pass. The cube pass draws into the
// lighting manager's capture pass with the smaller cube block and is never double-buffered, while
// the reflection pass follows the lighting manager's buffering. The shader name is the group's
// name plus a suffix for the pass.
std::unique_ptr<VXDrawable> ParticleManager::buildDrawable(uint32_t g, int32_t passType) {
  const ParticleRenderGroupType& type = renderGroupTypes.types[g];
  const ParticleVertexLayout& layout = renderGroups[g].layout;
  const RenderPassInfo* pass = &context->mainRenderPassInfo;
  std::string shader = type.name;
  // The main pass is double-buffered while VR is active.
  bool doubleBuffered = cache->vrActive;
  uint64_t blockSize = kParticleBlockSize;
  if (passType == PARTICLE_PASS_CUBE) {
    pass = &lighting->cubeCaptureRenderPass();
    shader += "ToCube";
    doubleBuffered = false;
    blockSize = kParticleCubeBlockSize;
  } else if (passType == PARTICLE_PASS_REFLECTION) {
    // ensureReflectionDrawables checks that this pointer is non-null before asking for a
    // reflection drawable.
    pass = lighting->reflectionRenderPass();
    shader += "Reflect";
    doubleBuffered = lighting->doubleBuffered();
  }
  auto drawable = std::make_unique<VXDrawable>(cache, *pass, shader, 1,
                                               std::vector<VkVertexInputBindingDescription>{layout.binding},
                                               layout.attributes, 0, doubleBuffered);
  const uint32_t vertex = VK_SHADER_STAGE_VERTEX_BIT;
  const uint32_t fragment = VK_SHADER_STAGE_FRAGMENT_BIT;
  drawable->addDynamicUBO_(blockSize, "v0", vertex | fragment);
  drawable->addCameraUBO(*cache->cameraUBO);
  drawable->addPerImageUBO(lighting->lightListBuffers(), ParticleLighting::kLightListBytes, vertex);
  // Mipmapped textures for the main view; the small cube and reflection views go without.
  const bool mipmaps = passType == PARTICLE_PASS_MAIN;
  if (!type.texture0.empty()) {
    ImageTexture* texture = cache->getTexture(type.texture0, false, false, mipmaps);
    drawable->addTexture(texture->view, texture->sampler, "t0");
  }
  if (!type.texture1.empty()) {
    ImageTexture* texture = cache->getTexture(type.texture1, false, false, mipmaps);
    drawable->addTexture(texture->view, texture->sampler, "t1");
  }
  const VXAtmosphere& atmosphere = *cache->atmosphere;
  drawable->addTexture(atmosphere.transmittance->view, atmosphere.transmittance->sampler, "t2");
  const CubeMapRenderTarget& environment = lighting->prefilteredEnvironmentMap();
  drawable->addPerImageTexture(environment.perImageViews, environment.sampler, fragment);
  drawable->addTexture(cache->brdfTable->view, cache->brdfTable->sampler, "t3");
  const ShadowMapArrayTarget& shadows = lighting->shadowMapArray();
  // Adds one per-image texture per cascade layer, read with the compare sampler in the fragment
  // stage.
  for (int layer = 0; layer < SHADOW_CASCADE_LAYERS; ++layer) {
    drawable->addPerImageTexture(shadows.perImageLayerViews[size_t(layer)], shadows.compareSampler, fragment);
  }
  const PingPongRenderTarget& exposure = lighting->exposureTarget();
  drawable->addPerImageTexture(exposure.perImageViews, exposure.sampler, fragment);
  drawable->addTexture(atmosphere.inscatter->view, atmosphere.inscatter->sampler, "t0");
  drawable->addUBO(atmosphere.uniformB, kAtmosphereBlockBSize, fragment);
  if (passType == PARTICLE_PASS_MAIN) {
    // Only the main pass also reads the last layer in the vertex stage, with the plain sampler.
    drawable->addPerImageTexture(shadows.perImageLayerViews[SHADOW_CASCADE_LAYERS - 1], shadows.sampler, vertex);
  }
  drawable->finalize();
  return drawable;
}

void ParticleManager::startThread() { threadState->start(); }

void ParticleManager::stopThread() {
  // Guarded so that the destructor does nothing after an explicit stop.
  if (threadStopped) return;
  threadStopped = true;
  threadState->stop();
  ParticleThreadOutput output;
  // Drains every pending output so that all released buffers are destroyed; the draw data in those
  // outputs is discarded.
  while (outputQueue.tryPop(output)) {
    if (!output.releasedBuffers.empty()) context->destroyBufferList(output.releasedBuffers);
  }
  for (ParticleRenderGroup& group : renderGroups) group.drawData = MeshBufferBinding();
}

// Builds reflection drawables for cube groups when high-quality water turns on and releases them
// when it turns off; each call does work only on a change.
void ParticleManager::ensureReflectionDrawables() {
  const bool wanted = world->highQualityWater();
  if (wanted && !reflectionDrawablesBuilt) {
    if (!lighting->reflectionRenderPass()) return;  // the lighting manager makes its targets first
    for (uint32_t g = 0; g < renderGroups.size(); ++g) {
      if (renderGroups[g].cube) renderGroups[g].reflectionDrawable = buildDrawable(g, PARTICLE_PASS_REFLECTION);
    }
    reflectionDrawablesBuilt = true;
  } else if (!wanted && reflectionDrawablesBuilt) {
    for (ParticleRenderGroup& group : renderGroups) group.reflectionDrawable.reset();
    reflectionDrawablesBuilt = false;
  }
}

// The main pass needs only draw data; the cube and reflection passes also need the group's cube
// flag, and the reflection pass also needs its built drawable.
bool ParticleManager::drawsIn(uint32_t g, int32_t passType) const {
  if (g >= renderGroups.size()) return false;
  const ParticleRenderGroup& group = renderGroups[g];
  if (group.drawData.indexCount <= 0) return false;
  if (passType < PARTICLE_PASS_MAIN || passType > PARTICLE_PASS_REFLECTION) return false;
  if (passType != PARTICLE_PASS_MAIN && !group.cube) return false;
  if (passType == PARTICLE_PASS_REFLECTION && !group.reflectionDrawable) return false;
  return true;
}

VXDrawable* ParticleManager::drawableFor(uint32_t g, int32_t passType) const {
  if (g >= renderGroups.size()) return nullptr;
  const ParticleRenderGroup& group = renderGroups[g];
  switch (passType) {
    case PARTICLE_PASS_MAIN: return group.mainDrawable.get();
    case PARTICLE_PASS_CUBE: return group.cubeDrawable.get();
    case PARTICLE_PASS_REFLECTION: return group.reflectionDrawable.get();
    default: return nullptr;
  }
}

// Fills this image's slot of the v0 block of each drawable drawn in the pass. Positions are taken
// relative to the origin recorded with the group's draw data and scaled by k, so each group can
// have its own origin.
void ParticleManager::updateUniforms(const glm::dvec3& cameraPosition, const glm::dvec3& lookDirection,
                                     const glm::dvec3& up, int32_t passType) {
  const uint32_t image = context->frameCommandBuffers->currentImageIndex;
  for (uint32_t g = 0; g < renderGroups.size(); ++g) {
    if (!drawsIn(g, passType)) continue;
    VXDrawable* drawable = drawableFor(g, passType);
    if (!drawable || !drawable->ready()) continue;
    const glm::dvec3 origin = renderGroups[g].drawData.record;
    const glm::dvec3 camera = (cameraPosition - origin) * k;
    const ShadowMatrices shadows = shadowMatrices(*world, origin);
    const glm::vec2 size = world->renderSize();
    // Cloud cover raised to 0.4; e.g. 0.5 becomes about 0.76.
    const double clouds = std::pow(world->cloudCover(), 0.4);
    // Writes go straight to the mapped memory of the current image only, so the blocks of other
    // images are left as they were.
    void* mapped = drawable->dynamicUBOs["v0"][0][image].allocInfo.pMappedData;

    if (passType == PARTICLE_PASS_CUBE) {
      Block<kParticleCubeBlockSize> block;
      // Six face views at 64-byte steps fill offsets 0 to 383.
      for (int face = 0; face < 6; ++face) {
        const glm::dvec3 direction(cubeFaceDirection(face));
        const glm::dvec3 faceUp(cubeFaceUpVector(face));
        block.mat(size_t(face) * 64, glm::lookAt(camera, camera + direction, faceUp));
      }
      // The rest of the cube layout: projection 384, cascades 448 to 703, wide matrix 704, camera
      // 768, sun 784 with time 796, origin 800, size 816 and 820, clouds 824, pass 832, SSAO 836.
      block.mat(384, world->cubeProjection());
      for (int i = 0; i < 4; ++i) block.mat(448 + size_t(i) * 64, shadows.cascades[i]);
      block.mat(704, shadows.wide);
      block.vec4(768, camera, 1.0f);
      block.vec3(784, world->sunDirection());
      block.f32(796, world->animationTime());
      block.vec4(800, origin * k, 1.0f);
      block.f32(816, size.x);
      block.f32(820, size.y);
      block.f32(824, clouds);
      block.i32(832, PARTICLE_PASS_CUBE);
      block.i32(836, ssaoFlag(*world));
      std::memcpy(mapped, block.bytes.data(), block.bytes.size());
      // Skips the main and reflection layout below.
      continue;
    }

    glm::dmat4 view;
    if (passType == PARTICLE_PASS_MAIN) {
      view = glm::lookAt(camera, camera + lookDirection, up);
    } else {
      // The reflection view mirrors the camera with reflectionTransform and builds its rotation at
      // the zero point. mirrorMatrix then flips it, and it is translated by the origin's offset
      // from the mirrored camera.
      const glm::dvec3 mirrored = glm::dvec3(world->reflectionTransform() * glm::dvec4(cameraPosition, 1.0));
      view = glm::translate(glm::lookAt(glm::dvec3(0.0), lookDirection, up) * world->mirrorMatrix(),
                            (origin - mirrored) * k);
    }
    // Main and reflection layout: view 0, sun 64, origin 80, size 96 and 100, clouds 104, light
    // origin 112, camera 128, cascades 144 to 399, wide matrix 400, pass 464, SSAO 468.
    Block<kParticleBlockSize> block;
    block.mat(0, view);
    block.vec4(64, world->sunDirection(), 1.0f);
    block.vec4(80, origin * k, 1.0f);
    block.f32(96, size.x);
    block.f32(100, size.y);
    block.f32(104, clouds);
    block.vec4(112, (lighting->lightOrigin() - origin) * k, 1.0f);
    block.vec4(128, camera, 1.0f);
    for (int i = 0; i < 4; ++i) block.mat(144 + size_t(i) * 64, shadows.cascades[i]);
    block.mat(400, shadows.wide);
    block.i32(464, passType);
    block.i32(468, ssaoFlag(*world));
    std::memcpy(mapped, block.bytes.data(), block.bytes.size());
  }
}

// Records one indexed draw over the group's whole 32-bit index buffer with descriptor set 0 for
// bufferIndex. It does nothing when the group has no data, the drawable is not ready or the set is
// missing.
void ParticleManager::drawRenderGroup(uint32_t g, FrameCommandBuffers& frame, int32_t bufferIndex,
                                      int32_t passType) {
  if (!drawsIn(g, passType)) return;
  VXDrawable* drawable = drawableFor(g, passType);
  if (!drawable || !drawable->ready()) return;
  VkDescriptorSet set = drawable->getDescriptorSet(0, bufferIndex);
  if (set == VK_NULL_HANDLE) return;
  const MeshBufferBinding& data = renderGroups[g].drawData;
  VkCommandBuffer cmd = frame.current();
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, drawable->pipeline->handle());
  const VkDeviceSize offset = 0;
  vkCmdBindVertexBuffers(cmd, 0, 1, &data.vertexBuffer.buffer, &offset);
  vkCmdBindIndexBuffer(cmd, data.indexBuffer.buffer, 0, VK_INDEX_TYPE_UINT32);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, drawable->pipeline->pipelineLayout, 0, 1, &set, 0,
                          nullptr);
  // The group's cube pipeline takes the face drawn (4 bytes of vertex push constants at 0).
  if (passType == PARTICLE_PASS_CUBE && drawable->pipeline->options.pushConstantsVertSize >= int32_t(sizeof(int32_t))) {
    // Pushes face 0.
    pushCubeFace(frame, drawable->pipeline->pipelineLayout, 0);
  }
  vkCmdDrawIndexed(cmd, uint32_t(data.indexCount), 1, 0, 0, 0);
}

void ParticleManager::exchangeWithParticleThread(const glm::dvec3& cameraPosition, double height,
                                                 double speedMultiplier) {
  // Sends exactly one input per call: a bare frame when no emitter changes are pending, else a
  // full step that carries them.
  if (pendingAdds.empty() && pendingUpdates.empty() && pendingRemovals.empty()) {
    inputQueue.pushFrame(ParticleFrame{cameraPosition, height, speedMultiplier, world->worldTime(), world->windStrength()});
  } else {
    ParticleThreadInput input;
    input.type = PARTICLE_THREAD_STEP;
    input.cameraPosition = cameraPosition;
    input.height = height;
    input.speedMultiplier = speedMultiplier;
    input.worldTime = world->worldTime();
    input.windStrength = world->windStrength();
    input.adds = std::move(pendingAdds);
    input.updates = std::move(pendingUpdates);
    input.removals = std::move(pendingRemovals);
    // Cleared after the moves, so the containers are empty whatever state the moves left them in.
    pendingAdds.clear();
    pendingUpdates.clear();
    pendingRemovals.clear();
    inputQueue.push(std::move(input));
  }

  if (outputQueue.empty()) return;  // most steps: the thread posts at most once per take
  ParticleThreadOutput output;
  if (!outputQueue.tryPop(output)) return;
  // Buffers the thread has released are destroyed here, on the main thread.
  if (!output.releasedBuffers.empty()) context->destroyBufferList(output.releasedBuffers);
  for (const auto& [g, binding] : output.drawData) {
    // Indices out of range are ignored, and groups absent from the output keep their previous draw
    // data.
    if (g < renderGroups.size()) renderGroups[g].drawData = binding;
  }
}

uint32_t ParticleManager::addEmitter(int32_t globalTypeIndex, const double* position3, const double* rotation9,
                                     const double* values4, bool scriptBool) {
  // Ids come from a counter and are returned at once; the add reaches the thread only at the next
  // exchangeWithParticleThread.
  const uint32_t id = nextEmitterId++;
  pendingAdds.push_back(makeParticleEmitterAdd(id, globalTypeIndex, position3, rotation9, values4, scriptBool));
  return id;
}

// A set, so removing the same id twice before an exchange queues one removal.
void ParticleManager::removeEmitter(uint32_t emitterID) { pendingRemovals.insert(emitterID); }
