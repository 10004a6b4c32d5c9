/*
 * Builds a small lit test world and a terrain source that feeds it GPU data. TerrainTestProducer
 * writes two-triangle patches, sea and a material into dynamic buffers, then records all pending
 * uploads on one transfer command buffer. After the transfer is acknowledged, frame() gathers each
 * buffer's newest upload into a ClientTerrainRenderData. The mapping calls add superseded buffers
 * to the shared releases list; frame() hands that list off and clears it. LitWorld resizes the
 * main target, assembles world, lighting, sky and terrain renderer in dependency order, draws
 * through FrameHarness and restores the target size on destruction.
 */
#include "LitWorldSupport.h"

#include <cstring>

#include <glm/geometric.hpp>

#include "logic/ClientTerrainVertices.h"
#include "render/CacheTestSupport.h"
#include "render/RenderTestSupport.h"
#include "render/Textures.h"
#include "render/VXCache.h"
#include "scene/LightingManager.h"
#include "scene/LocalPlayer.h"
#include "scene/LogicInterface.h"
#include "scene/SkyRenderer.h"
#include "scene/TerrainRenderer.h"
#include "scripting/bind/LuaRef.h"

namespace scene_test {

namespace {

// The tangent frame about kSceneOrigin: x and y along the plane, z up.
glm::dvec3 planePoint(double x, double y, double below) { return glm::dvec3(x, y, -below); }

// Red goes in the lowest byte and alpha in the highest, so (1, 2, 3, 4) packs to 0x04030201.
uint32_t packColour(const glm::u8vec4& c) { return uint32_t(c.r) | uint32_t(c.g) << 8 | uint32_t(c.b) << 16 | uint32_t(c.a) << 24; }

}  // namespace

// ---- The terrain producer ----

TerrainTestProducer::TerrainTestProducer(VulkanContext* vulkanContext, int32_t levels)
    : context(vulkanContext), levelCount(levels), producer(vulkanContext), written(size_t(levels), false) {
  for (int32_t level = 0; level < levels; ++level) {
    // Only the last level uses the finest vertex format; with 3 levels, levels 0 and 1 use
    // TerrainVertex and level 2 uses FinestTerrainVertex.
    const uint64_t size = level == levels - 1 ? sizeof(FinestTerrainVertex) : sizeof(TerrainVertex);
    meshes.push_back(std::make_unique<DynamicMeshBuffer>(context, size, 16, 16, "test terrain"));
    seas.push_back(std::make_unique<DynamicBuffer>(context, sizeof(WaterVertex), 16, "test sea"));
  }
  material = std::make_unique<DynamicTexture>(context, 16, 16, "test material");
}

TerrainTestProducer::~TerrainTestProducer() {
  // The buffers go first, then whatever the mapping calls added to releases that no frame() took.
  meshes.clear();
  seas.clear();
  material.reset();
  if (!releases.empty()) context->destroyBufferList(releases);
}

void TerrainTestProducer::writeFinestPatch(double halfSize, double below, const glm::u8vec4& colour) {
  const int32_t level = levelCount - 1;
  auto* vertices = static_cast<FinestTerrainVertex*>(meshes[size_t(level)]->mapVertices(6, releases));
  uint32_t* indices = meshes[size_t(level)]->mapIndices(6, releases);
  // Two triangles, (-,-) (+,-) (+,+) and (-,-) (+,+) (-,+), with unshared indices 0 to 5.
  const glm::dvec3 corners[6] = {planePoint(-halfSize, -halfSize, below), planePoint(halfSize, -halfSize, below),
                                 planePoint(halfSize, halfSize, below),   planePoint(-halfSize, -halfSize, below),
                                 planePoint(halfSize, halfSize, below),   planePoint(-halfSize, halfSize, below)};
  for (int i = 0; i < 6; ++i) {
    FinestTerrainVertex v{};
    const glm::dvec3 p = corners[i] * kTerrainRenderScale;
    v.x = float(p.x);
    v.y = float(p.y);
    v.z = float(p.z);
    // w repeats the scaled depth that z already carries.
    v.w = float(-below * kTerrainRenderScale);
    v.normal = packSignedBytes(glm::dvec3(0.0, 0.0, 1.0));
    v.edge = packSignedBytes(glm::dvec3(1.0, 0.0, 0.0));
    // Every colour field gets the same value, so the patch is one colour however the fields are
    // blended.
    v.colour0 = v.colour1 = v.colour2 = v.colourB0 = v.colourB1 = v.colourB2 = packColour(colour);
    vertices[i] = v;
    indices[i] = uint32_t(i);
  }
  // Only flagged levels have their mesh recorded by recordUploads, which then clears the flag.
  written[size_t(level)] = true;
}

void TerrainTestProducer::writeLowPatch(int32_t level, double halfSize, double below) {
  auto* vertices = static_cast<TerrainVertex*>(meshes[size_t(level)]->mapVertices(6, releases));
  uint32_t* indices = meshes[size_t(level)]->mapIndices(6, releases);
  const double c[6][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, -1}, {1, 1}, {-1, 1}};
  for (int i = 0; i < 6; ++i) {
    const glm::dvec3 p = planePoint(c[i][0] * halfSize, c[i][1] * halfSize, below) * kTerrainRenderScale;
    // The last two fields map each corner's -1 or 1 to 0 or 1.
    vertices[i] = TerrainVertex{float(p.x), float(p.y), float(p.z), 0.0f, packSignedBytes(glm::dvec3(0, 0, 1)),
                                0.0f, 0.0f, float(c[i][0] * 0.5 + 0.5), float(c[i][1] * 0.5 + 0.5)};
    indices[i] = uint32_t(i);
  }
  written[size_t(level)] = true;
}

void TerrainTestProducer::writeSea(int32_t level, double halfSize) {
  auto* vertices = static_cast<WaterVertex*>(seas[size_t(level)]->mapForWriting(6, releases));
  const double c[6][2] = {{0, -1}, {1, -1}, {1, 0}, {0, -1}, {1, 0}, {0, 0}};
  for (int i = 0; i < 6; ++i) {
    const glm::dvec3 p = planePoint(c[i][0] * halfSize, c[i][1] * halfSize, 0.0) * kTerrainRenderScale;
    // The fourth field is 20 metres in scaled world units.
    vertices[i] = WaterVertex{float(p.x), float(p.y), float(p.z), float(20.0 * kMetre * kTerrainRenderScale)};
  }
}

void TerrainTestProducer::fillMaterial(const glm::u8vec4& colour) {
  auto* texels = static_cast<glm::u8vec4*>(material->mapForWriting());
  // The texture is created 16 x 16, so this writes 256 texels.
  for (int32_t i = 0; i < material->width * material->height; ++i) texels[i] = colour;
}

void TerrainTestProducer::recordUploads() {
  VkCommandBuffer cmd = producer.beginUpload();
  // A null command buffer means the transfer producer still waits for the last acknowledgement;
  // the ASSERT returns from this void method without recording.
  ASSERT_NE(cmd, VK_NULL_HANDLE) << "the previous upload was not acknowledged";
  for (int32_t level = 0; level < levelCount; ++level) {
    if (written[size_t(level)]) meshes[size_t(level)]->recordUpload(cmd, kSceneOrigin);
    written[size_t(level)] = false;
    // Unlike meshes, sea buffers and the material are recorded on every call, written or not.
    seas[size_t(level)]->recordUpload(cmd);
  }
  material->recordUpload(cmd);
  producer.submitUpload();
}

ClientTerrainRenderData TerrainTestProducer::frame() {
  ClientTerrainRenderData data;
  for (int32_t level = 0; level < levelCount; ++level) {
    data.terrain[size_t(level)] = meshes[size_t(level)]->latestUploaded();
    if (std::optional<UploadedBuffer> sea = seas[size_t(level)]->latestUploaded()) {
      data.water[size_t(level)] = WaterBinding{sea->buffer, kSceneOrigin, sea->count};
    }
  }
  // A negative readSlot means nothing has been uploaded yet, and the texture binding stays
  // default.
  if (material->readSlot >= 0) {
    const int32_t slot = material->readSlot;
    data.texture = TerrainTextureBinding{material->gpuImages[slot], material->views[slot], material->samplers[slot]};
  }
  // The renderer receives the superseded buffers with this frame; clearing stops them from being
  // released a second time here or in the destructor.
  data.buffersToRelease = releases;
  releases.clear();
  return data;
}

// ---- The world layer ----

void WorldLayer::prepare(FrameCommandBuffers& frame, const RenderPassInfo&) {
  // Fixed time and step, so every frame renders identically.
  world->renderOffscreenPasses(frame, 1.0, 1.0 / 60.0);
}

void WorldLayer::updateUniforms() { world->updateUniformBuffers(*world->cache->context->frameCommandBuffers); }

// ---- The lit world ----

LitWorld::LitWorld(int32_t levelCount, uint32_t targetWidth, uint32_t targetHeight, double cameraMetres)
    : context(*render_test::sharedWindowContext().context), width(targetWidth), height(targetHeight) {
  // The current size is saved so the destructor can restore it.
  previousWidth = uint32_t(context.mainRenderTarget->width);
  previousHeight = uint32_t(context.mainRenderTarget->height);
  context.recreateMainRenderTarget(width, height);
  parts.screen.setWindowSize(float(width), float(height));
  parts.screen.setRenderSize(float(width), float(height));
  world = parts.makeWorld();
  world->createLogicInterface(WorldLogicSettings{});
  // Set by hand: no logic server runs here to make the world displayable.
  world->logicInterface->readyToDisplay = true;
  world->worldSeed = 4242;
  world->maxSubdivisionLevel = levelCount;
  world->mapMode = 0;
  world->sunDirection = glm::dvec3(0.0, 0.0, 1.0);
  world->cloudCover = 0.0;
  world->brightness = 0.5;
  world->localPlayer = std::make_unique<LocalPlayer>(parts.environment.get(), LuaRef(parts.environment->state()));
  // Looking along +x, +z up: columns right (0, -1, 0), up (0, 0, 1), back (-1, 0, 0).
  placeCamera(kSceneOrigin, glm::dvec3(1.0, 0.0, 0.0), cameraMetres);
  LocalPlayer& player = *world->localPlayer;
  world->updateProjectionMatrix();
  VXCache* cache = parts.cache;
  std::vector<uint8_t> noisePixels(4 * 4 * 4);
  // A fixed formula fills the 4 x 4 RGBA noise, so runs repeat exactly.
  for (size_t i = 0; i < noisePixels.size(); ++i) noisePixels[i] = uint8_t((i * 97 + 31) % 256);
  noise = std::make_unique<PixelTexture>(&context, glm::ivec2(4, 4), noisePixels);
  // The order matters: the lighting manager reads the player's position, so the player and camera
  // come first, and the sky and terrain renderer both take the lighting manager.
  world->lightingManager = std::make_unique<LightingManager>(cache->context, world.get(), player.pos,
                                                             cache->atmosphere.get(), noise.get());
  world->lightingManager->registerLua(parts.environment.get());
  world->skyRenderer = std::make_unique<SkyRenderer>(world.get(), cache->atmosphere.get(), cache,
                                                     world->lightingManager.get(), world->worldSeed);
  world->terrainRenderer = std::make_unique<TerrainRenderer>(levelCount, cache, world.get(),
                                                             world->lightingManager.get(), cache->atmosphere.get());
  world->loaded_ = true;
  harness = std::make_unique<render_test::FrameHarness>(context, *cache);
  layer = std::make_unique<WorldLayer>(world.get());
  harness->layer = layer.get();
  // Read after updateProjectionMatrix, so the harness uses the camera just placed.
  harness->cameraProjection = glm::mat4(world->projectionMatrix);
  reader = std::make_unique<render_test::TextureReader>(context);
  terrain = std::make_unique<TerrainTestProducer>(&context, levelCount);
}

LitWorld::~LitWorld() {
  // The GPU finishes first; the layer is detached before the world it points to is destroyed, and
  // the target is resized only after everything drawing into it is gone.
  vkDeviceWaitIdle(context.device);
  harness->layer = nullptr;
  world.reset();
  terrain.reset();
  reader.reset();
  harness.reset();
  noise.reset();
  context.recreateMainRenderTarget(previousWidth, previousHeight);
}

void LitWorld::placeCamera(const glm::dvec3& ground, const glm::dvec3& forward, double metres) {
  LocalPlayer& player = *world->localPlayer;
  const glm::dvec3 up = glm::normalize(ground);
  // Removes the part of forward along up. With ground (0, 0, 1) and forward (1, 0, 0), ahead is
  // (1, 0, 0) and right = cross(ahead, up) = (0, -1, 0).
  const glm::dvec3 ahead = glm::normalize(forward - up * glm::dot(forward, up));
  player.setPos(ground + up * (metres * kMetre));
  // Columns: right, up, back.
  player.rotationMatrix = glm::dmat3(glm::cross(ahead, up), up, -ahead);
  player.approximateHeightAboveTerrain = metres * kMetre;
  // The snap sets both poses to the new place, so the next frame does not blend from the old one.
  player.snapPos();
}

// Clears to opaque black.
void LitWorld::runFrame() { harness->runFrame({0.0f, 0.0f, 0.0f, 1.0f}); }

std::vector<float> LitWorld::readMainTarget() {
  // Waits so the frame just submitted has finished before its target is read.
  vkDeviceWaitIdle(context.device);
  return reader->readView(context.mainRenderTarget->colorView, int(width), int(height));
}

glm::vec4 LitWorld::pixel(const std::vector<float>& texels, int x, int y) const {
  // Rows are width pixels of 4 floats; at width 320, pixel (2, 1) starts at (320 + 2) * 4 = 1288.
  const size_t i = (size_t(y) * width + size_t(x)) * 4;
  return glm::vec4(texels[i], texels[i + 1], texels[i + 2], texels[i + 3]);
}

}  // namespace scene_test
