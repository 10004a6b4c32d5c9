#pragma once
// The terrain, its standing decals and the sea, drawn on the main thread from the meshes the
// client terrain of the logic thread builds and uploads.
//
// The world makes the renderer when it loads (with its terrain level count L in [8, 22]; any
// other count is refused with a runtime error) and hands frameQueue to the logic thread, which
// pushes one terrain frame (ClientTerrainRenderData) each time new meshes are uploaded. Each
// main-thread frame the world calls updateSeaDrawables and takeNextFrame before the off-screen
// passes (at most one frame is taken, oldest first, and its retired buffers go to the deferred
// release), draw inside each scene pass, and updateUniforms once after the passes. The lighting
// manager draws the shadow and SSAO levels itself with the "shadowTerrain" and "terrainSSAO"
// drawables.
//
// Levels 6 to L - 1 are drawn: L - 1, the finest, with the 48-byte vertex format and the detailed
// drawables (instance 0), the others with the 36-byte format and the low drawables (instance
// level - 6). Sea levels use the sea drawable's instance level - 6. Every mesh is stored relative
// to an origin of its own and scaled by 100000, so each view matrix is made per mesh, in double
// precision, before it becomes single precision.
//
// The material texture of the low levels is the logic thread's DynamicTexture: a frame naming a
// new image takes it over from the transfer side (and gives the old one back); a frame naming the
// image already bound records nothing, and one naming no image (before the first upload) keeps
// the BRDF stand-in.
//
// Threads: the logic thread pushes into frameQueue (under its mutex); everything else is main
// thread only. Frames still queued when the renderer goes hand their retired buffers to the
// deferred release.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <vulkan/vulkan.h>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "foundation/ThreadSafeQueue.h"
#include "logic/ClientTerrainRenderData.h"
#include "render/DynamicResources.h"
#include "render/RenderTarget.h"
#include "render/Textures.h"

class FrameCommandBuffers;
class ImageTexture;
class LightingManager;
class Noise3DFast;
class VulkanContext;
class VXAtmosphere;
class VXCache;
class VXDrawable;
class World;

// The vertex input of the finest level's 48-byte vertices and of the 60-byte decal vertices.
std::vector<VkVertexInputBindingDescription> terrainVertexBindingDescription();
std::vector<VkVertexInputAttributeDescription> terrainVertexAttributeDescriptions();
std::vector<VkVertexInputBindingDescription> decalVertexBindingDescription();
std::vector<VkVertexInputAttributeDescription> decalVertexAttributeDescriptions();

// One sea level as the renderer keeps it.
struct SeaMeshBinding {
  VMABuffer buffer;
  glm::dvec3 origin{0.0};
  int32_t vertexCount = 0;
};

// The material texture's image, view and sampler.
struct DynamicTextureBinding {
  VkImage image = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;
};

class TerrainRenderer {
 public:
  static constexpr int32_t kFirstLevel = 6;
  static constexpr int32_t kMinLevelCount = 8;
  static constexpr int32_t kMaxLevelCount = 22;
  static constexpr double kScale = 100000.0;

  // Sizes of the uniform blocks.
  static constexpr uint64_t kLitBlockSize = 368;
  static constexpr uint64_t kCubeBlockSize = 752;
  static constexpr uint64_t kFragmentBlockSize = 80;
  static constexpr uint64_t kShadowBlockSize = 640;
  static constexpr uint64_t kSSAOBlockSize = 128;
  static constexpr uint64_t kSeaBlockSize = 448;
  static constexpr uint64_t kSeaFragmentBlockSize = 228;

  TerrainRenderer(int32_t levelCount, VXCache* cache, World* world, LightingManager* lightingManager,
                  VXAtmosphere* atmosphere);
  // The image files the constructor reads, as they are decoded there: for a loading world to
  // have them decoded ahead.
  static std::vector<ImageDecodeAhead::Request> imagesToDecode(const VXCache& cache);
  ~TerrainRenderer();
  TerrainRenderer(const TerrainRenderer&) = delete;
  TerrainRenderer& operator=(const TerrainRenderer&) = delete;

  // Builds "sea" with the reflection drawables, or "seaBasic" without them, as the world's
  // high-quality water setting asks; nothing when the sea drawable already matches it.
  void updateSeaDrawables();
  // The two "terrainSSAO" drawables, once.
  void ensureSSAODrawables();
  // Records the first texture uploads, then takes the oldest queued frame, if any.
  void takeNextFrame(FrameCommandBuffers& frame);
  // Hands the material texture over to the graphics side (see the header comment) and binds it as
  // "mat" of the low drawables.
  void bindMaterialTexture(FrameCommandBuffers& frame, const DynamicTextureBinding& binding);
  // Every uniform block of the frame, for the current swapchain image.
  void updateUniforms(const glm::dvec3& cameraPosition, const glm::dvec3& viewDirection, const glm::dvec3& up);
  // The draws of one pass type (0 main, 1 cube, 2 reflection, 3 depth) into the open pass.
  void draw(FrameCommandBuffers& frame, int32_t passType, int32_t bufferIndex);
  // The levels a pass type draws, finest first: 6 to L - 1, the three finest for the cube pass,
  // from the finest level with sea for the reflection (none without sea or without high-quality
  // water); levels without indices are left out.
  std::vector<int32_t> levelsDrawn(int32_t passType) const;
  // One level's indexed draw with `drawable` (used for the shadow and SSAO passes too).
  void drawLevel(FrameCommandBuffers& frame, VXDrawable& drawable, int32_t instance, int32_t level,
                 int32_t bufferIndex);
  // Every level with indices, from level L - 1 down, drawn with `drawables`: level L - 1 with the
  // detailed one (entry 0), the others with the low one (entry 1); a missing drawable draws nothing
  // (the shadow and SSAO passes).
  void drawEveryLevel(FrameCommandBuffers& frame, const std::array<std::unique_ptr<VXDrawable>, 2>& drawables);

  // The detailed (variant 0) or low (variant 1) drawable of a level, and its instance.
  static int32_t instanceOfLevel(int32_t level, int32_t levelCount) {
    return level == levelCount - 1 ? 0 : level - kFirstLevel;
  }
  // The tangent frame of a mesh origin (columns 0..2) and the wind in it (x, z, normalised).
  static glm::mat3 tangentFrame(const glm::dvec3& origin);
  static glm::vec2 localWind(const glm::mat3& frame, const glm::dvec3& windDirection);

  // ---- Members of the design ----

  World* world;
  VXCache* cache;
  VulkanContext* vulkanContext;
  LightingManager* lightingManager;
  VXAtmosphere* atmosphere;
  std::unique_ptr<Noise3DFast> windNoise;
  std::array<MeshBufferBinding, kMaxLevelCount> levels{};
  std::array<SeaMeshBinding, kMaxLevelCount> sea{};
  MeshBufferBinding decals;
  DynamicTextureBinding materialTexture;
  // [variant]: 0 detailed, 1 low.
  std::array<std::unique_ptr<VXDrawable>, 2> terrainDrawables;
  std::array<std::unique_ptr<VXDrawable>, 2> depthDrawables;
  std::array<std::unique_ptr<VXDrawable>, 2> cubeDrawables;
  std::array<std::unique_ptr<VXDrawable>, 2> reflectDrawables;
  std::array<std::unique_ptr<VXDrawable>, 2> shadowDrawables;
  std::array<std::unique_ptr<VXDrawable>, 2> ssaoDrawables;
  std::unique_ptr<VXDrawable> seaDrawable;
  std::unique_ptr<VXDrawable> decalDrawable;
  std::unique_ptr<VXDrawable> depthDecalDrawable;
  ImageTexture* decalTexture = nullptr;
  ImageTexture* detailNormalTexture = nullptr;
  ImageTexture* lowTexture = nullptr;
  ImageTexture* triangleIndexTexture = nullptr;
  std::unique_ptr<ImageTexture> colourTexture;
  std::unique_ptr<ImageTexture> waterNoiseTexture;
  bool hasData = false;
  int32_t levelCount;
  bool ssaoDrawablesBuilt = false;
  bool seaWithReflection = false;
  glm::dvec3 windDirection{1.0, 0.0, 0.0};
  ThreadSafeQueue<ClientTerrainRenderData> frameQueue;
  // Material textures taken over so far (each records the hand-over barriers).
  int32_t materialBindCount = 0;

 private:
  // The view and sampler a drawable binds for `texture`: the BRDF table stands in for an image
  // that did not load (its error is logged where it was loaded), so no set names a null view.
  std::pair<VkImageView, VkSampler> sampled(const ImageTexture* texture) const;
  std::unique_ptr<VXDrawable> makeDrawable(const char* pipeline, const RenderPassInfo& pass, int32_t variant,
                                           int32_t pipelineVariant, bool doubleBuffered);
  // The bindings the lit, decal and sea drawables share after their "v0": the camera, the
  // atmosphere constants, "f0" of `fragmentBlockSize` bytes, the lights, the atmosphere tables, the
  // prefiltered environment, the BRDF table, the four shadow cascades and the exposure.
  void addSharedLitBindings(VXDrawable& drawable, uint64_t fragmentBlockSize);
  // The bindings of the lit drawables after "v0": the shared ones, the SSAO result, then the
  // detailed or low drawables' textures.
  void addLitBindings(VXDrawable& drawable, int32_t variant);
  std::unique_ptr<VXDrawable> buildLit(const char* pipeline, const RenderPassInfo& pass, int32_t variant,
                                       int32_t pipelineVariant, bool doubleBuffered, uint64_t blockSize);
  std::unique_ptr<VXDrawable> buildSea(bool withReflection);
  void buildReflectionDrawables();
  void setMaterialOn(VXDrawable* drawable);
  // A level's matrices and fragment block that several passes share, made once per frame.
  struct LevelUniforms;
  // The view and fragment blocks of the main pass (with the depth pass's view blocks, which are the
  // same), the cube pass (1) or the reflection (2), from the levels' shared matrices.
  void updatePassUniforms(int32_t passType, const LevelUniforms* frames, const glm::dvec3& cameraPosition,
                          const glm::dvec3& viewDirection, const glm::dvec3& up);
  void writeFragmentBlock(VXDrawable& drawable, int32_t instance, const glm::dvec3& origin,
                          const glm::dvec3& viewDirection, int32_t passType);
  // bias x cascade k x the level's shadow view, k = 0..3.
  std::array<glm::mat4, 4> shadowMatricesFor(const glm::dvec3& origin) const;
  glm::dmat4 levelShadowView(const glm::dvec3& origin) const;
  glm::mat4 viewFor(const glm::dvec3& origin, const glm::dvec3& cameraPosition, const glm::dvec3& viewDirection,
                    const glm::dvec3& up) const;
};
