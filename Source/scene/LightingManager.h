#pragma once
// The world's lighting: the resources every scene renderer reads for light, and the passes that
// make them, recorded once per frame before the main pass.
//
// Made by the world in stage 1 of its staged load (with the local player's position as the first
// light origin) and registered with the scripts at once ("LightingManager", "setBridge" of
// "mainThread/lightManager"); destroyed by the world. Each frame of a loaded world the world calls
// ensureReflectionTargets first, then, after its other renderers are prepared, render, which
// records in this order:
//   - the light block of the nearest 64 point lights (only into the current image's buffer);
//   - the shadow map (terrain shadow levels, then the object renderer's shadows), all cascades in
//     one multiview pass or a pass per cascade as the device needs (render/CubeFaceDraws.h),
//     cleared instead while a map view (map mode -1 or 1..3) is shown;
//   - ambient occlusion (the SSAO pass's scene depth, then the pass itself);
//   - the environment capture (the scene as pass type 1, in one six-view pass or a pass per face),
//     cleared to the dark map colour in any map view;
//   - the water reflection (pass type 2 through World::renderReflectionPass) when high-quality
//     water is on;
//   - the prefiltered environment cube (seven levels, each in the passes of its faces, blended with the last frame's by a
//     factor that rises for a while after a map view) and the one-texel exposure.
// While the world is loaded but not yet displayable (the frames of its loading screen) the
// environment capture and the prefilter are recorded until one frame has drawn them with a blend of
// 1, in the second and third frames rather than the first; the later ones would draw the same again
// (see render). The shadow map, ambient occlusion and water reflection passes are recorded outside
// a map view only once each, one pass in a frame and none in the first three (the first brings the
// exposure's target in and takes the load's uploads, the others draw the environment), and not
// before the targets' page touch has ended: the shadow map's passes (its layers one by one
// where each has a pass of its own), the ambient occlusion, the reflection. That run brings their
// targets' memory in and readies the renderer for them; the targets serve every swapchain image, so
// one run does it for all. Only the scene's passes read them, and those draw nothing then. The
// first displayable frame draws each of them before anything reads it, as every later frame does.
//
// Scripts attach point lights to game objects ("addLightForObject", "removeLightForObject");
// there is no limit on their number, only the 64 nearest to the camera reach the shaders. Light
// positions reach the GPU relative to lightOrigin_ and scaled by 100000; the origin follows the
// camera once it has moved more than 1000 x 2^-23 world units.
//
// Other renderers bind: lightBuffers (one per swapchain image), shadowMap, the SSAO pass's output,
// prefilteredEnvironment, exposureTarget_'s sampled image, environmentCapture's pass and
// reflectionTargets (ParticleLighting gives the particle manager the same).
//
// Threads: main thread only. The light block is written only into the buffer of the swapchain
// image being recorded, so a buffer the GPU may still read is never written.
// The one other thread is the page touch of the water reflection's target and the shadow map
// (startTargetTouch), which only writes their mapped memory back to itself and is stopped and
// joined before anything else writes or frees them. It runs below the load's threads, and a frame
// of the loading screen never waits for it (targetTouchEnded).

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "render/GpuResources.h"
#include "render/LightingTargets.h"
#include "render/RenderTarget.h"
#include "services/ParticleSources.h"

class FrameCommandBuffers;
class GraphicsPipeline;
class PixelTexture;
class SSAOPass;
class VulkanContext;
class VXAtmosphere;
class VXDrawable;
class VXLuaEnvironment;
class World;

// One point light, attached to one game object.
struct ObjectLight {
  uint64_t objectID = 0;
  glm::dvec3 position{0.0};          // world units
  glm::dvec3 relativePosition{0.0};  // (position - light origin) x 100000
  glm::vec4 colour{0.0f};            // red, green, blue, 1
  bool inLightBlock = false;
};

// The uniform block of the lights, 2052 bytes as the shaders read it.
struct LightBlock {
  static constexpr int32_t kMaxLights = 64;
  glm::vec4 positions[kMaxLights];  // relative position, 1
  glm::vec4 colours[kMaxLights];
  int32_t count;
};
static_assert(sizeof(LightBlock) == 2052);
static_assert(offsetof(LightBlock, colours) == 1024 && offsetof(LightBlock, count) == 2048);

class LightingManager : public ParticleLighting {
 public:
  // The world's lighting resources, made in the steps of its design (see the .cpp); the pipelines
  // come from the world's cache, whose VR flag decides the second reflection target.
  // `atmosphere` is kept for the renderers; `randomDirectionTexture` is the SSAO noise.
  LightingManager(VulkanContext* vulkanContext, World* world, const glm::dvec3& lightOrigin, VXAtmosphere* atmosphere,
                  PixelTexture* randomDirectionTexture);
  // Every GPU object goes: buffers and the pool to the deferred release, targets at once (the
  // world is destroyed with the device idle).
  ~LightingManager() override;
  LightingManager(const LightingManager&) = delete;
  LightingManager& operator=(const LightingManager&) = delete;

  // Registers the script class "LightingManager" in the environment's state and calls "setBridge"
  // of "mainThread/lightManager" with this object.
  void registerLua(VXLuaEnvironment* luaEnvironment);

  // Makes the reflection targets while high-quality water is on (two with VR), releases them in
  // the fourth frame without it.
  void ensureReflectionTargets();

  // The frame's lighting passes (see above). `normalizedPosition` is not used.
  void render(FrameCommandBuffers& frame, const glm::dvec3& cameraPosition, const glm::dvec3& viewDirection,
              const glm::dvec3& normalizedPosition, const glm::dvec3& sunDirection);

  // A light for the object; nothing when it has one already (its position and colour stay).
  void addLightForObject(uint64_t objectID, const glm::dvec3& position, const glm::vec3& colour);
  // Nothing when the object has no light; otherwise the last light takes its slot.
  void removeLightForObject(uint64_t objectID);

  // ---- ParticleLighting ----
  const std::vector<VMABuffer>& lightListBuffers() const override { return lightBuffers; }
  glm::dvec3 lightOrigin() const override { return lightOrigin_; }
  const CubeMapRenderTarget& prefilteredEnvironmentMap() const override { return *prefilteredEnvironment; }
  const ShadowMapArrayTarget& shadowMapArray() const override { return *shadowMap; }
  const PingPongRenderTarget& exposureTarget() const override { return *exposureTarget_; }
  const RenderPassInfo& cubeCaptureRenderPass() const override { return environmentCapture->renderPassInfo; }
  const RenderPassInfo* reflectionRenderPass() const override {
    return reflectionTargets[0] ? &reflectionTargets[0]->renderPassInfo : nullptr;
  }
  bool doubleBuffered() const override { return vrActive; }

  // Stops the thread that brings the reflection target's and the shadow map's pages in (made with
  // the manager on a GPU that renders in system memory), waits for it and unmaps them; nothing
  // when there is none. render calls it before the first shadow pass (which comes before the first
  // reflection pass), the release of the reflection targets and the destructor before they go.
  void finishTargetTouch();
  // The page touch has ended (or there was none): finishTargetTouch returns at once.
  bool targetTouchEnded() const;

  // The scene passes run once while loading, in this order, once the targets' page touch has
  // ended: the shadow map's passes one by one (its layers where each has a pass of its own), the
  // ambient occlusion, the reflection.
  enum class LoadingPass { None, ShadowMap, AmbientOcclusion, Reflection };
  // The scene pass the next loading-screen frame records: the first in order that has not run and
  // may run now; None for none (and in the first frame and the two that draw the environment).
  LoadingPass nextLoadingPass() const;
  // What has run while loading: the shadow map's passes, the ambient occlusion, the reflection;
  // the first frame has been recorded.
  size_t loadingShadowPassesRun = 0;
  bool loadingAmbientOcclusionRun = false;
  bool loadingReflectionRun = false;
  bool firstFrameRecorded = false;
  // The environment capture holds its cleared colour and the prefiltered cube what the prefilter
  // makes of it, drawn with a blend of 1 in a loading-screen frame: the loading-screen frames after
  // it record neither (render). Any frame that records them sets it anew.
  bool loadingEnvironmentSettled = false;
  // The first frame, a loading-screen frame, left that drawing to the next two (render): the
  // levels below this one are still to be drawn (and the capture with all seven).
  int32_t loadingEnvironmentLevelsLeft = 0;

  // The SSAO pass's output target (the scripts' "ssaoRenderTarget").
  RenderTarget* ssaoRenderTarget() const;

  // The blend factor of the prefiltered environment for the current frame (after render): 1.0 in
  // the first frame of an image, else what the water reflection step chose.
  float lastBlendFactor() const { return lastBlend; }

  // The distance sort of more than 64 lights: the 64 nearest to `camera`, ascending, into the
  // block's slots with their inLightBlock set, every later light's cleared; count 64. True when a
  // light entered or left the block.
  static bool writeNearestLights(std::vector<ObjectLight>& lights, const glm::dvec3& camera,
                                 std::vector<uint32_t>& order, std::vector<double>& distances, LightBlock& block);

  // The matrices the prefilter pass draws the six faces with (face order 0..5, then identity).
  static std::array<glm::mat4, 7> prefilterFaceMatrices();
  // The 60 unit vertices of the icosahedron the prefilter pass draws.
  static std::vector<glm::vec3> sphereVertexList();

  // Sizes of the targets.
  static constexpr uint32_t kCaptureSize = 64;
  static constexpr uint32_t kShadowMapSize = 4096;
  static constexpr uint32_t kReflectionSize = 1024;
  static constexpr int32_t kPrefilterLevels = 7;

  // ---- Members of the design ----

  VulkanContext* vulkanContext;
  World* world;
  VXAtmosphere* atmosphere;
  std::vector<VMABuffer> lightBuffers;  // "LightingManager h", one per swapchain image
  LightBlock lightBlock{};
  std::set<uint32_t> imagesPendingLightUpload;
  std::vector<ObjectLight> lights;
  std::map<uint64_t, int32_t> lightIndexByObject;
  std::vector<uint32_t> lightSortOrder;
  std::vector<double> lightSortDistances;
  glm::dvec3 lightOrigin_{0.0};
  glm::dvec3 lastSortPosition{0.0};
  bool lightsChanged = true;
  std::unique_ptr<CubeCaptureTarget> environmentCapture;
  std::unique_ptr<CubeMapRenderTarget> prefilteredEnvironment;
  std::unique_ptr<PingPongRenderTarget> exposureTarget_;
  std::array<std::unique_ptr<RenderTarget>, 2> reflectionTargets;
  int32_t reflectionIdleFrames = 0;
  std::unique_ptr<ShadowMapArrayTarget> shadowMap;
  std::unique_ptr<SSAOPass> ssaoPass;
  std::vector<bool> exposureReady;
  bool vrActive = false;
  // Set by the scripts' "exportDebugImage": a request for a debug export of the lighting images.
  // The engine writes no such export; the request is only recorded.
  bool debugImageExportRequested = false;
  float adaptationBoost = 0.0f;
  VMABuffer quadBuffer;  // "LightingManager g"
  std::unique_ptr<VXDrawable> exposureDrawable;  // "exposure"
  std::vector<glm::vec3> sphereVertices;
  VMABuffer sphereBuffer;  // "LightingManager c"
  std::array<VMABuffer, kPrefilterLevels> prefilterFaceBuffers;  // "LightingManager d"
  std::array<VMABuffer, kPrefilterLevels> prefilterMipBuffers;   // "LightingManager f"
  GraphicsPipeline* prefilterPipeline = nullptr;                 // "prefilterEnvMap", the cache's
  VkDescriptorPool prefilterDescriptorPool = VK_NULL_HANDLE;
  std::array<std::vector<VkDescriptorSet>, kPrefilterLevels> prefilterDescriptorSets;
  glm::dvec3 lastCameraPosition{0.0};
  glm::dvec3 lastSunDirection{1.0, 0.0, 0.0};
  // The SSAO pass has drawn its output at least once (a map view then skips the pass).
  bool ssaoOutputDrawn = false;

 private:
  // Writes the light block as its rules say (sorting when there are more than 64 lights).
  void updateLightBlock(const glm::dvec3& cameraPosition, bool originMoved);
  // A frame of the loading screen: the world loaded, not displayable, no map view.
  bool loadingScreenFrame() const;
  // The shadow map's passes from `first`, `count` of them (all by default).
  void renderShadowMap(FrameCommandBuffers& frame, int32_t mapMode, size_t first = 0, size_t count = SIZE_MAX);
  // On a GPU that renders in system memory (a CPU device whose memory the host can map), a thread
  // brings the pages of the reflection target's images, then the shadow map's, into the process
  // while the load goes on (see the .cpp).
  void startTargetTouch();
  // The targets follow the world's SSAO setting; the passes are recorded only with `draw`.
  void renderAmbientOcclusion(FrameCommandBuffers& frame, bool draw);
  void renderEnvironmentCapture(FrameCommandBuffers& frame, int32_t mapMode);
  // The reflection passes (only with `draw`); returns the blend factor v.
  float renderReflections(FrameCommandBuffers& frame, int32_t mapMode, bool draw);
  float adapt();
  // The levels from `firstLevel` to before `endLevel`; true when they were drawn (prefilterDrawable).
  bool renderPrefilter(FrameCommandBuffers& frame, const glm::dvec3& cameraPosition, float blend,
                       int32_t firstLevel = 0, int32_t endLevel = kPrefilterLevels);
  // The prefilter's pipeline (its object made) and its descriptor pool are there.
  bool prefilterPipelineReady() const;
  // That, and the image's descriptor sets of every level.
  bool prefilterDrawable(uint32_t image) const;
  void renderExposure(FrameCommandBuffers& frame, const glm::dvec3& cameraPosition, const glm::dvec3& viewDirection);
  void createReflectionTarget(int32_t index);
  void releaseReflectionTargets();
  float lastBlend = 1.0f;
  std::thread targetTouch;
  // Shared with the page-touch thread: `stop` asks it to end, `done` is its last step.
  struct TargetTouchState {
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
  };
  std::shared_ptr<TargetTouchState> targetTouchState;
  std::vector<VmaAllocation> targetTouchMapped;  // the images' memory, mapped while it is touched
};
