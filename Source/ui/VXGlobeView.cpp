/*
 * Shows a planet preview that a background GlobeThread builds, driven by Lua through the seed,
 * custom-value and world-mod setters. Setters turn changes into numbered requests on requestQueue,
 * and prepareFrame pops at most one result per frame from resultQueue, taking its mesh, river and
 * texture snapshots. update runs the fade-out, swap and fade-in transition, the one-second morph
 * from previousMesh to currentMesh, the spin and the intro sweep of the sun. updateTransforms
 * fills the uniform blocks and render draws the stars, the globe and then the rivers. The thread
 * starts lazily in ensureDrawable once the view has a size and a seed, and results are consumed
 * only while globeDrawable exists.
 */
#include "ui/VXGlobeView.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <fmt/printf.h>
#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/mat4x4.hpp>

#include "foundation/Log.h"
#include "render/CameraUBO.h"
#include "render/DynamicResources.h"
#include "render/GraphicsPipeline.h"
#include "render/ScreenInfo.h"
#include "render/StarTable.h"
#include "render/Textures.h"
#include "render/VXAtmosphere.h"
#include "render/VXCache.h"
#include "scripting/LuaSerialization.h"
#include "scripting/ModManager.h"
#include "scripting/VXLuaRef.h"
#include "scripting/bind/Bind.h"
#include "ui/GlobeViewGeometry.h"

namespace {

constexpr const char* kVertexBlock = "v0";
constexpr const char* kFragmentBlock = "f0";
constexpr double kTwoPi = 6.283185307179586;

// One binding per vertex buffer, each with stride sizeof(GlobeVertex) and per-vertex rate: count 2
// for the globe (current and previous mesh, for the morph) and 1 for the rivers.
std::vector<VkVertexInputBindingDescription> globeBindings(int count) {
  std::vector<VkVertexInputBindingDescription> bindings;
  for (int i = 0; i < count; ++i) {
    bindings.push_back({uint32_t(i), uint32_t(sizeof(GlobeVertex)), VK_VERTEX_INPUT_RATE_VERTEX});
  }
  return bindings;
}

// Binds the drawable's pipeline, the buffers from binding 0 on and its set, and draws.
void drawWithBuffers(FrameCommandBuffers& frame, VXDrawable& drawable, int32_t family,
                     std::initializer_list<VkBuffer> buffers, uint32_t vertexCount) {
  // Skips the draw silently when the pipeline is not ready, there are no vertices, any buffer is
  // null or there is no set for this family.
  if (!drawable.ready() || vertexCount == 0) return;
  for (VkBuffer b : buffers) {
    if (b == VK_NULL_HANDLE) return;
  }
  VkDescriptorSet set = drawable.getDescriptorSet(0, family);
  if (!set) return;
  VkCommandBuffer cmd = frame.current();
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, drawable.pipeline->handle());
  // Two zero offsets are enough, because the buffer lists passed in this file hold one or two
  // buffers.
  const VkDeviceSize offsets[2] = {0, 0};
  vkCmdBindVertexBuffers(cmd, 0, uint32_t(buffers.size()), buffers.begin(), offsets);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, drawable.pipeline->pipelineLayout, 0, 1, &set, 0,
                          nullptr);
  vkCmdDraw(cmd, vertexCount, 1, 0, 0);
}

}  // namespace

VXGlobeView::VXGlobeView(lua_State* L, ScreenInfo* screen) : VXView(L, screen) {
  masksEvents = true;
  // The star vertices come from starTable and are uploaded once, with blocking single-time
  // commands, into a device-local buffer owned by the view.
  starTexture = cache->getTexture("img/star.png", false, false, true);
  const std::array<glm::vec4, kStarCount>& stars = starTable();
  VulkanContext& context = *cache->context;
  VkCommandBuffer cmd = context.beginSingleTimeCommands();
  context.createDeviceLocalBuffer(cmd, starBuffer, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, sizeof(stars), stars.data(),
                                  "VXGlobeView");
  context.endSingleTimeCommands(cmd);
}

VXGlobeView::~VXGlobeView() {
  // Ending the thread first drains resultQueue, so buffers named in results not yet popped are
  // destroyed before the drawables go.
  endThread();
  customValues.reset();
  releaseDrawable();
  // The star buffer lives as long as the view: every stars drawable reads it.
  if (starBuffer.buffer != VK_NULL_HANDLE) cache->context->destroySingleBuffer(starBuffer);
  starBuffer = VMABuffer{};
}

std::string VXGlobeView::description() {
  return fmt::sprintf("VXGlobeView %p (%.2f,%.2f)\nsubviews:\n", static_cast<const void*>(this), size.x, size.y) +
         describeSubviews();
}

// ---- Scripts ---------------------------------------------------------------------------------------

void VXGlobeView::setSeedString(const std::string& seedText) {
  // Repeating the same text sends nothing. Otherwise the derived seed reaches a running thread as
  // a type 0 request, and a thread started later receives it through its constructor in
  // ensureDrawable.
  if (seedText == seedString) return;
  seedString = seedText;
  // seedSet is one of the two conditions ensureDrawable waits for before it starts the thread.
  seedSet = true;
  seed = globeSeedForString(seedString);
  if (globeThread) {
    GlobeThreadRequest request;
    request.type = 0;
    request.value = seed;
    sendRequest(std::move(request));
  }
}

void VXGlobeView::setCustomValue(const vxbind::LuaRef& key, const vxbind::LuaRef& value) {
  // A nil key is refused, because it could not index the table.
  if (key.isNil()) throw std::runtime_error("GlobeView:setCustomValue: the key must not be nil");
  lua_State* L = luaState;
  // The custom-value table is made on first use and held as a reference until destruction.
  if (!customValues) {
    lua_newtable(L);
    customValues = std::make_unique<VXLuaRef>(vxbind::LuaRef::fromStack(L, -1));
    lua_pop(L, 1);
  }
  // Stack: table, key, copy of key. rawget at -3 replaces the copy with the old value, which is
  // popped into previous. The new value is then pushed, rawset at -3 stores table[key] = value,
  // and the table is popped.
  customValues->push(L);
  key.push(L);
  lua_pushvalue(L, -1);
  lua_rawget(L, -3);
  vxbind::LuaRef previous = vxbind::LuaRef::popFromStack(L);
  value.push(L);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  // The table must stay sendable: a value the thread could not be given (a function, say) would
  // make every later change fail with it. Such a value is refused here and the key keeps what it
  // held, so that a thread made later and every later change still get the table.
  std::string payload;
  std::string failure;
  try {
    // The whole table is serialised, not only the changed key, so payload always carries the full
    // set of values.
    if (!serializeLuaValueInto(*customValues, payload)) failure = "the values could not be serialised";
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!failure.empty()) {
    customValues->push(L);
    key.push(L);
    // Restoring a nil previous removes the key again, so a refused first value leaves no entry.
    previous.push(L);
    lua_rawset(L, -3);
    lua_pop(L, 1);
    throw std::runtime_error("GlobeView:setCustomValue: the value for the key " + key.tostring() +
                             " is refused: " + failure);
  }
  if (globeThread) {
    GlobeThreadRequest request;
    // Type 3 carries the serialised table. Without a thread the change stays only in the table.
    request.type = 3;
    request.payload = std::move(payload);
    sendRequest(std::move(request));
  }
}

void VXGlobeView::setEnabledWorldMods(const vxbind::LuaRef& mods) {
  // Nil mods become the empty blob, so nil after nil, or nil at the start, counts as no change.
  const std::string blob = mods.isNil() ? std::string() : serializeLuaValue(mods);
  if (blob == enabledWorldModsBlob) return;
  enabledWorldModsBlob = blob;
  // A new blob allows another thread start after a failed one.
  threadStartFailed = false;
  // Dropping the drawables makes ensureDrawable run its full path again. With the thread ended,
  // that starts a new thread with the new blob.
  releaseDrawable();
  if (globeThread) {
    endThread();
    // Numbering starts again for the new thread's requests.
    requestCounter = 0;
  }
  // Nothing of the ended thread's streams is drawn again: the new thread's first result is shown
  // as a first result.
  clearOutput();
}

// ---- Requests and results ----------------------------------------------------------------------------

void VXGlobeView::sendRequest(GlobeThreadRequest request) {
  // During a fade-out only the latest request is held, and it is sent when the fade reaches the
  // bottom. During a fade-in a request goes out at once and starts a new fade-out.
  if (transitionActive && !fadingIn) {
    VXLog("queuedInput");
    // A held seed survives a later custom-value request: both reach the thread.
    if (hasQueuedRequest && queuedRequest.type == 0 && request.type != 0) {
      queuedSeed = queuedRequest.value;
    } else if (request.type == 0) {
      queuedSeed.reset();
    }
    queuedRequest = std::move(request);
    hasQueuedRequest = true;
    return;
  }
  transitionActive = true;
  fadingIn = false;
  // A result held from before this request must not be swapped in at the bottom of the new fade.
  pendingSwap = false;
  if (queuedSeed) {
    GlobeThreadRequest seedRequest;
    seedRequest.type = 0;
    seedRequest.value = *queuedSeed;
    queuedSeed.reset();
    // prepareFrame takes later results only when their number equals requestCounter. So the result
    // of this seed request is logged and dropped once the request after it has been numbered.
    seedRequest.requestNumber = ++requestCounter;
    VXLog("requesting:%d", seedRequest.requestNumber);
    requestQueue->push(std::move(seedRequest));
  }
  request.requestNumber = ++requestCounter;
  VXLog("requesting:%d", request.requestNumber);
  requestQueue->push(std::move(request));
}

void VXGlobeView::endThread() {
  // The thread goes first, then results still queued have their listed buffers destroyed, then
  // both queues are freed.
  globeThread.reset();
  if (resultQueue) {
    GlobeThreadResult result;
    while (resultQueue->tryPop(result)) {
      for (const VMABuffer& buffer : result.buffersToDestroy) cache->context->destroySingleBuffer(buffer);
    }
  }
  requestQueue.reset();
  resultQueue.reset();
}

void VXGlobeView::clearOutput() {
  // With hasOutput false, the next result is shown directly, as a first result, with no
  // transition.
  hasOutput = false;
  currentMesh = previousMesh = rivers = pendingMesh = pendingRivers = GlobeMeshSnapshot{};
  currentTexture = GlobeTextureSnapshot{};
  pendingSwap = false;
  morph = 0.0f;
}

void VXGlobeView::prepareFrame(FrameCommandBuffers* frame, const RenderPassInfo& target, int32_t variant, double dt,
                               double interpolation, double time) {
  GlobeThreadResult result;
  // A result is consumed only while visible, not removed, with a frame and a globe drawable.
  // Otherwise it waits in the queue.
  if (!hidden && !removed && frame && globeDrawable && resultQueue && resultQueue->tryPop(result)) {
    // Buffers the thread lists for destruction are destroyed before the snapshots change.
    for (const VMABuffer& buffer : result.buffersToDestroy) cache->context->destroySingleBuffer(buffer);
    if (!hasOutput) {
      // The first result is taken whatever its number. Equal current and previous meshes mean no
      // blend, and an empty mesh leaves hasOutput false, so the next result is treated as first
      // again.
      currentMesh = previousMesh = result.mesh;
      rivers = result.rivers;
      if (result.mesh.vertexCount > 0) {
        applyTexture(frame, result.texture);
        hasOutput = true;
      }
    } else if (result.requestNumber == requestCounter) {
      // Outside a transition a new mesh is blended in: morph 1 falls by dt in update, so the old
      // mesh fades out over one unit of dt.
      if (!transitionActive) {
        if (result.mesh.buffer.buffer != currentMesh.buffer.buffer) {
          previousMesh = currentMesh;
          currentMesh = result.mesh;
          morph = 1.0f;
          if (result.texture.image.image != currentTexture.image.image) applyTexture(frame, result.texture);
        }
        rivers = result.rivers;
      } else {
        // During a transition the mesh waits as pending until the fade-out bottoms out in update.
        // The texture is switched at once.
        pendingSwap = true;
        pendingMesh = result.mesh;
        pendingRivers = result.rivers;
        if (result.texture.image.image != currentTexture.image.image) applyTexture(frame, result.texture);
      }
    } else {
      VXLog("got invalid output:%d", result.requestNumber);
    }
  }
  VXView::prepareFrame(frame, target, variant, dt, interpolation, time);
}

void VXGlobeView::applyTexture(FrameCommandBuffers* frame, const GlobeTextureSnapshot& texture) {
  // This does nothing without a thread, with a negative slot or with a null image.
  if (!globeThread || texture.slot < 0 || texture.image.image == VK_NULL_HANDLE) return;
  DynamicTexture& slots = globeThread->materialTextureSlots();
  VkCommandBuffer cmd = frame->current();
  // The old slot is released after sampling before the new one is acquired for sampling in the
  // same command buffer, and the globe's "mat" binding then points at the new view.
  if (hasOutput && currentTexture.slot >= 0) slots.recordReleaseAfterSampling(cmd, currentTexture.slot);
  currentTexture = texture;
  slots.recordAcquireForSampling(cmd, texture.slot);
  if (globeDrawable) globeDrawable->setTexture(texture.imageView, texture.sampler, "mat");
}

// ---- Animation ------------------------------------------------------------------------------------------

void VXGlobeView::update(float dt) {
  if (hidden || removed) return;
  // Spin grows by 0.05 per unit of dt and stops while dragging.
  if (!dragging) spinAngle += 0.05f * dt;
  if (hasOutput) {
    // intro falls to 0 at 0.3 × initialOffsetSpeed per unit of dt. writeGlobeBlock pushes the
    // globe back by intro^10 × 5000, so intro 0.5 gives about 4.9.
    if (intro > 0.0f) intro = std::max(0.0f, intro - dt * 0.3f * float(initialOffsetSpeed));
    bool idleSteps = true;  // steps that run when no transition is
    if (transitionActive && !fadingIn) {
      // Fade-out: fade falls 2 per unit of dt (1 to 0 in 0.5) and the rivers fade five times
      // faster.
      fade -= 2.0f * dt;
      riverFade -= 10.0f * dt;
      if (fade <= 0.0f) {
        fade = 0.0f;
        riverFade = 0.0f;
        // With no pending result the view stays at fade 0 until one arrives.
        if (pendingSwap) {
          if (pendingMesh.buffer.buffer != currentMesh.buffer.buffer) {
            currentMesh = previousMesh = pendingMesh;
            // A pending mesh is swapped in with no morph, since the fade hides the change.
            morph = 0.0f;
          }
          fadingIn = true;
          rivers = pendingRivers;
          if (hasQueuedRequest) {
            hasQueuedRequest = false;
            sendRequest(std::move(queuedRequest));
          }
        }
      }
      if (transitionActive && !fadingIn) {
        // Example: fade 0.5 gives introProgress 0.5^0.1 ≈ 0.933, so sunAngle moves 6.7 % of its
        // way to kSunRest this frame. Angles above 3.4416 are first brought down by 2π.
        introProgress = std::pow(fade, 0.1f);
        float a = sunAngle;
        if (a > 3.441592653589793f) a -= float(kTwoPi);
        sunAngle = a + (1.0f - introProgress) * (kSunRest - a);
        idleSteps = false;
      }
    } else if (transitionActive && fadingIn) {
      // Fade-in ends the transition when fade reaches 1. The idle steps then run in that same
      // frame.
      fade += 2.0f * dt;
      if (fade >= 1.0f) {
        fade = 1.0f;
        transitionActive = false;
      } else {
        idleSteps = false;
      }
    }
    if (idleSteps) {
      // Rivers fade in at 2 per unit of dt, up to 1, once no transition is active.
      if (!transitionActive && rivers.vertexCount > 0) riverFade = std::min(1.0f, riverFade + 2.0f * dt);
      if (introProgress < 1.0f) {
        // introProgress closes 25 % of its gap to 1 per unit of dt, and sunAngle sweeps from
        // kSunRest towards kSunRest + 3.9415927 as it does.
        introProgress += dt * 0.25f * (1.0f - introProgress);
        sunAngle = kSunRest + introProgress * 3.9415927f;
      }
    }
  }
  if (morph > 0.0f) {
    morph -= dt;
    // When the morph ends, previous is set to current, so both vertex bindings read the same mesh.
    if (morph <= 0.0f) {
      morph = 0.0f;
      previousMesh = currentMesh;
    }
  }
  VXView::update(dt);
}

// ---- Drawing --------------------------------------------------------------------------------------------

void VXGlobeView::ensureDrawable(const RenderPassInfo& target, int32_t variant) {
  // The view needs a scaled width and height above 0.0001 and a seed. Until then nothing is
  // started or built.
  if (!(size.x * effectiveScale > 0.0001 && size.y * effectiveScale > 0.0001) || !seedSet) return;
  if (!globeThread) {
    if (threadStartFailed) return;
    requestQueue = std::make_unique<ThreadSafeQueue<GlobeThreadRequest>>();
    resultQueue = std::make_unique<ThreadSafeQueue<GlobeThreadResult>>();
    // Mod data and folders are read from the cache when the thread starts, and they are empty when
    // the cache has none.
    const std::string appMods = cache->modManager ? cache->modManager->serializedFirstValue() : std::string();
    std::vector<std::string> workshop = cache->workshopFolders ? *cache->workshopFolders : std::vector<std::string>{};
    std::vector<std::string> modFolders =
        cache->modManager ? cache->modManager->extraModFolders() : std::vector<std::string>{};
    try {
      globeThread = std::make_unique<GlobeThread>(cache->context, requestQueue.get(), resultQueue.get(), appMods,
                                                  enabledWorldModsBlob, std::move(workshop), std::move(modFolders),
                                                  seed);
    } catch (const std::exception& error) {
      // Tried again only after the world mods change.
      VXLog("ERROR:The globe view could not start its preview thread: %s", error.what());
      threadStartFailed = true;
      requestQueue.reset();
      resultQueue.reset();
      return;
    }
  }
  // The thread outlives releaseDrawable, so only the drawables are rebuilt here.
  if (globeDrawable) return;

  TextureOptions blendOptions;
  blendOptions.mipmaps = true;
  ImageTexture* blend = cache->getTextureWithOptions("img/terrainTriNew.png", blendOptions, "");
  TextureOptions indexOptions;
  indexOptions.magFilter = VK_FILTER_NEAREST;
  indexOptions.minFilter = VK_FILTER_NEAREST;
  indexOptions.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  ImageTexture* index = cache->getTextureWithOptions("img/terrainTriIndex.png", indexOptions, "");
  // The function returns until all three textures have views, and a later call tries again.
  if (!blend || !index || !starTexture || blend->view == VK_NULL_HANDLE || index->view == VK_NULL_HANDLE ||
      starTexture->view == VK_NULL_HANDLE) {
    return;
  }
  VXAtmosphere& atmosphere = *cache->atmosphere;
  // The globe and river drawables share this layout: the "v0" globe block, the camera, atmosphere
  // block B, the "f0" light block and the three tables t0 to t2.
  auto addAtmosphere = [&](VXDrawable& drawable) {
    drawable.addDynamicUBO_(kGlobeBlockSize, kVertexBlock, VK_SHADER_STAGE_VERTEX_BIT);
    drawable.addCameraUBO(*cache->cameraUBO);
    drawable.addUBO(atmosphere.uniformB, kAtmosphereBlockBSize, VK_SHADER_STAGE_FRAGMENT_BIT);
    drawable.addDynamicUBO_(kLightBlockSize, kFragmentBlock, VK_SHADER_STAGE_FRAGMENT_BIT);
    drawable.addTexture(atmosphere.transmittance->view, atmosphere.transmittance->sampler, "t0");
    drawable.addTexture(atmosphere.inscatter->view, atmosphere.inscatter->sampler, "t1");
    drawable.addTexture(cache->brdfTable->view, cache->brdfTable->sampler, "t2");
  };

  // Binding 0 is the current mesh and binding 1 the previous one, matching the order render passes
  // them in.
  globeDrawable = std::make_unique<VXDrawable>(cache, target, "globeView", 1, globeBindings(2),
                                               globeViewMorphVertexAttributeDescriptions(), variant, cache->vrActive);
  addAtmosphere(*globeDrawable);
  // The BRDF table stands in for the material texture until the first one arrives.
  if (hasOutput && currentTexture.imageView != VK_NULL_HANDLE) {
    globeDrawable->addTexture(currentTexture.imageView, currentTexture.sampler, "mat");
  } else {
    globeDrawable->addTexture(cache->brdfTable->view, cache->brdfTable->sampler, "mat");
  }
  globeDrawable->addTexture(index->view, index->sampler, "mi");
  globeDrawable->addTexture(blend->view, blend->sampler, "mb");
  globeDrawable->finalize();
  globeBlocks_.assign(*globeDrawable, kVertexBlock);
  globeLightBlocks_.assign(*globeDrawable, kFragmentBlock);

  riverDrawable = std::make_unique<VXDrawable>(cache, target, "globeViewRiver", 1, globeBindings(1),
                                               globeViewVertexAttributeDescriptions(), variant, cache->vrActive);
  addAtmosphere(*riverDrawable);
  riverDrawable->finalize();
  riverBlocks_.assign(*riverDrawable, kVertexBlock);
  riverLightBlocks_.assign(*riverDrawable, kFragmentBlock);

  if (!starsDrawable) {
    // The stars pipeline is built with variant 0, not the caller's variant.
    starsDrawable = std::make_unique<VXDrawable>(
        cache, target, "starsConstExposure", 1,
        std::vector<VkVertexInputBindingDescription>{{0, uint32_t(sizeof(glm::vec4)), VK_VERTEX_INPUT_RATE_VERTEX}},
        std::vector<VkVertexInputAttributeDescription>{{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0}}, 0,
        cache->vrActive);
    starsDrawable->addDynamicUBO_(kStarsBlockSize, kVertexBlock, VK_SHADER_STAGE_VERTEX_BIT);
    starsDrawable->addCameraUBO(*cache->cameraUBO);
    starsDrawable->addDynamicUBO_(kStarsFragmentBlockSize, kFragmentBlock, VK_SHADER_STAGE_FRAGMENT_BIT);
    starsDrawable->addTexture(starTexture->view, starTexture->sampler, "t0");
    starsDrawable->finalize();
    starsBlocks_.assign(*starsDrawable, kVertexBlock);
    starsLightBlocks_.assign(*starsDrawable, kFragmentBlock);
  }
}

void VXGlobeView::releaseDrawable() {
  // The mapped block handles are cleared before the drawables they were assigned from are reset.
  // The thread and its output are kept.
  globeBlocks_.clear();
  globeLightBlocks_.clear();
  riverBlocks_.clear();
  riverLightBlocks_.clear();
  starsBlocks_.clear();
  starsLightBlocks_.clear();
  globeDrawable.reset();
  riverDrawable.reset();
  starsDrawable.reset();
}

void VXGlobeView::render(FrameCommandBuffers* frame, int32_t buffer) {
  if (hidden || !globeDrawable || !hasOutput) return;
  // Stars are drawn first, then the globe over them, then the rivers. The buffer index selects the
  // descriptor family.
  if (starsDrawable) drawWithBuffers(*frame, *starsDrawable, buffer, {starBuffer.buffer}, uint32_t(kStarCount));
  drawWithBuffers(*frame, *globeDrawable, buffer, {currentMesh.buffer.buffer, previousMesh.buffer.buffer},
                  uint32_t(std::max(currentMesh.vertexCount, 0)));
  if (rivers.vertexCount > 0 && riverDrawable) {
    drawWithBuffers(*frame, *riverDrawable, buffer, {rivers.buffer.buffer}, uint32_t(rivers.vertexCount));
  }
}

void VXGlobeView::writeGlobeBlock(float* out, const glm::dvec3& a, const glm::dvec3& b, float fadeValue) const {
  // r is half the scaled width, the globe's radius, and d is the intro push-back.
  const double r = effectiveScale * size.x / 2.0;
  const double d = std::pow(double(intro), 10.0) * 5000.0;
  const double angle = sunAngle;
  // The light is (sin a, 0.2, cos a), normalised. At a = 0 it is (0, 0.196, 0.981).
  const glm::dvec3 light =
      glm::dvec3(std::sin(angle), 0.2, std::cos(angle)) /
      std::sqrt(std::sin(angle) * std::sin(angle) + 0.04 + std::cos(angle) * std::cos(angle));

  glm::mat4 model;
  for (int c = 0; c < 3; ++c) {
    // The rotation columns of finalTransform are scaled by r and kViewRenderScale.
    for (int row = 0; row < 4; ++row) model[c][row] = float(finalTransform[c][row] * r * kViewRenderScale);
  }
  const glm::dvec3 t(finalTransform[3]);
  // The translation is moved by r and by half the scaled height, so the globe's centre sits at the
  // view's centre, and it is pushed back by d along z.
  model[3] = glm::vec4(float((t.x + r) * kViewRenderScale),
                       float((t.y + effectiveScale * size.y / 2.0) * kViewRenderScale),
                       float(t.z * kViewRenderScale - d), 1.0f);
  // This is globeRotation followed by the spin about y.
  const glm::mat4 spin = glm::rotate(glm::mat4(glm::mat3(globeRotation)), spinAngle, glm::vec3(0.0f, 1.0f, 0.0f));
  // w is the view's half width in VR and 1 otherwise.
  const float w = cache->vrActive ? float(size.x / 2.0) : 1.0f;
  std::memcpy(out, &model[0][0], 64);
  std::memcpy(out + 16, &spin[0][0], 64);
  // Layout in floats: 0–15 model, 16–31 spin, 32–35 (a, w), 36–39 (light, fade), 40–43
  // (translation + b, morph).
  const float tail[12] = {float(a.x),     float(a.y),     float(a.z),     w,
                          float(light.x), float(light.y), float(light.z), fadeValue,
                          float(double(model[3][0]) + b.x), float(double(model[3][1]) + b.y),
                          float(double(model[3][2]) + b.z), morph};
  std::memcpy(out + 32, tail, sizeof tail);
}

void VXGlobeView::updateTransforms(float parentAlpha, const glm::dvec3& a, const glm::dvec3& b) {
  VXView::updateTransforms(parentAlpha, a, b);
  if (hidden || removed || !globeDrawable || !hasOutput) return;
  const VulkanContext& context = *cache->context;
  float block[kGlobeBlockSize / sizeof(float)];
  writeGlobeBlock(block, a, b, fade);
  // The light block is floats 36–39 of the globe block: the light direction and the fade.
  const float* light = block + 36;
  if (void* out = globeBlocks_.current(context)) std::memcpy(out, block, kGlobeBlockSize);
  if (void* out = globeLightBlocks_.current(context)) std::memcpy(out, light, kLightBlockSize);
  // The rivers get riverFade in place of fade. Since light points into block, their light block
  // carries riverFade as well.
  block[39] = riverFade;
  if (void* out = riverBlocks_.current(context)) std::memcpy(out, block, kGlobeBlockSize);
  if (void* out = riverLightBlocks_.current(context)) std::memcpy(out, light, kLightBlockSize);

  const double d = std::pow(double(intro), 10.0) * 5000.0;
  float stars[kStarsBlockSize / sizeof(float)] = {};
  // The stars block holds a uniform scale of 10000, a translation of -d in z and w 1, and float 16
  // scales with window width against 1920. The stars fragment block is zeroed.
  stars[0] = stars[5] = stars[10] = 10000.0f;
  stars[14] = float(-d);
  stars[15] = 1.0f;
  stars[16] = windowInfo ? windowInfo->windowWidth / 1920.0f : 1.0f;
  if (void* out = starsBlocks_.current(context)) std::memcpy(out, stars, kStarsBlockSize);
  if (void* out = starsLightBlocks_.current(context)) std::memset(out, 0, kStarsFragmentBlockSize);
}

// ---- The sphere and dragging ----------------------------------------------------------------------------

std::optional<glm::dvec2> VXGlobeView::sphereAnglesForRay(const glm::dvec3& origin,
                                                          const glm::dvec3& direction) const {
  // The sphere frame comes from the view's transform, scale and size, and a hit gives the angles
  // used for dragging.
  const glm::dmat4 drawn = globeDrawnFrame(globeSphereFrame(finalTransform, effectiveScale, size));
  const auto hit = globeSphereHit(drawn, origin, direction);
  if (!hit) return std::nullopt;
  return hit->angles;
}

bool VXGlobeView::rayIntersection(const glm::dvec3& origin, const glm::dvec3& direction, double* distance) {
  if (hidden || removed) return false;
  const glm::dmat4 drawn = globeDrawnFrame(globeSphereFrame(finalTransform, effectiveScale, size));
  const auto hit = globeSphereHit(drawn, origin, direction);
  if (!hit) return false;
  // How far along the ray the drawn globe's surface is.
  if (distance) *distance = glm::length(glm::dvec3(drawn * glm::dvec4(hit->point, 1.0)) - origin);
  return true;
}

bool VXGlobeView::mouseDown(const glm::dvec3& origin, const glm::dvec3& direction, bool consumed, int32_t button) {
  if (hidden || removed) return false;
  if (button == 0 && !consumed) {
    // The start rotation is recorded even on a miss, but dragging begins only on a hit.
    dragStartRotation = globeRotation;
    if (const auto angles = sphereAnglesForRay(origin, direction)) {
      dragging = true;
      dragStartAngles = *angles;
    }
  }
  return VXView::mouseDown(origin, direction, consumed, button);
}

bool VXGlobeView::pointerMoved(const glm::dvec3& origin, const glm::dvec3& direction, bool consumed,
                               bool isRetest) {
  if (hidden || removed) return false;
  (void)isRetest;
  if (dragging && !consumed) {
    if (const auto angles = sphereAnglesForRay(origin, direction)) {
      // Rotation is derived from the start rotation and the start and current angles, so it does
      // not accumulate steps. A miss leaves it as it was.
      globeRotation = globeDragRotation(dragStartRotation, dragStartAngles, *angles);
    }
  }
  return VXView::pointerMoved(origin, direction, consumed, false);
}

bool VXGlobeView::mouseUp(const glm::dvec3& origin, const glm::dvec3& direction, int32_t button) {
  if (hidden || removed) return false;
  // Any button release ends a drag.
  dragging = false;
  return VXView::mouseUp(origin, direction, button);
}

// ---- Lua ----------------------------------------------------------------------------------------------------

namespace {

void setSeedStringFromLua(VXGlobeView* view, const std::string& seedText) { view->setSeedString(seedText); }
void setCustomValueFromLua(VXGlobeView* view, const vxbind::LuaRef& key, const vxbind::LuaRef& value) {
  view->setCustomValue(key, value);
}
void setEnabledWorldModsFromLua(VXGlobeView* view, const vxbind::LuaRef& mods) { view->setEnabledWorldMods(mods); }

}  // namespace

void registerGlobeViewClass(lua_State* L) {
  // Registers "GlobeView" with new, the three setters and the initialOffsetSpeed property.
  vxbind::getGlobalNamespace(L)
      .deriveClass<VXGlobeView, VXView>("GlobeView")
      .addStaticFunction("new", &newView<VXGlobeView>)
      .addFunction("setSeedString", &setSeedStringFromLua)
      .addFunction("setCustomValue", &setCustomValueFromLua)
      .addFunction("setEnabledWorldMods", &setEnabledWorldModsFromLua)
      .addProperty("initialOffsetSpeed", &VXGlobeView::initialOffsetSpeed)
      .endClass();
}
