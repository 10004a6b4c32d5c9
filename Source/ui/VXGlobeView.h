#pragma once
// VXGlobeView (Lua class "GlobeView"): the planet preview of the world-creation screen. A star sky,
// the globe mesh coloured by the material texture and the river lines, all computed by a globe
// preview thread (ui/GlobeThread.h) that the view owns. Scripts give it a seed string, custom
// generation values and the enabled world mods; every change becomes a request to the thread, the
// globe fades out, swaps to the new preview and fades back in, spins slowly, turns when dragged and
// answers ray queries against its sphere as it is drawn: round wherever the view stands in the
// picture, its outline the view's width (globeDrawnFrame, ui/GlobeViewGeometry.h).
//
// Lifecycle: no thread until a seed is set and the view has a size; then ensureDrawable creates
// the thread, its two queues and the three drawables ("globeView", "globeViewRiver",
// "starsConstExposure") together. setEnabledWorldMods ends the thread and clears the output (no
// mesh, rivers or texture of the old thread is drawn again); the next frame starts a new thread.
// The star vertex buffer is made by the constructor and lives as long as the view.
//
// Transitions: idle -> (request sent) fade-out -> (fade at 0 with a result waiting) fade-in ->
// (fade at 1) idle. A request sent during a fade-out is held (the newest only, carrying the latest
// seed and custom values) and sent when the fade-out ends with a swap. The first result of a
// thread (number 0) is shown at once; a result of an older request number is logged and dropped.
//
// Uniform blocks (32-bit floats):
//   globe and river "v0" (176 bytes): model, spin, (a, w), (light, fade), (centre + b, morph);
//     the river's with riverFade in place of fade
//   globe and river "f0" (16 bytes): (light, fade or riverFade)
//   stars "v0" (68 bytes): the sky matrix, then the window width / 1920; stars "f0" (4 bytes): 0
// Main thread only; the view talks to its thread only through the two queues.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <glm/mat3x3.hpp>
#include <glm/vec2.hpp>

#include "foundation/ThreadSafeQueue.h"
#include "render/GpuResources.h"
#include "render/VXDrawable.h"
#include "ui/GlobeThread.h"
#include "ui/ViewDrawing.h"
#include "ui/ViewLua.h"

class ImageTexture;
class VXLuaRef;

class VXGlobeView : public VXView {
 public:
  static constexpr size_t kGlobeBlockSize = 176;
  static constexpr size_t kLightBlockSize = 16;
  static constexpr size_t kStarsBlockSize = 68;
  static constexpr size_t kStarsFragmentBlockSize = 4;
  static constexpr float kSunRest = 3.4415927f;

  // Main thread: the view with masksEvents set, the star texture requested and the star table
  // uploaded into a device-local vertex buffer.
  VXGlobeView(lua_State* luaState, ScreenInfo* windowInfo);
  // Ends the thread (and with it the queues, releasing the buffers of results never taken), the
  // custom values and the drawables.
  ~VXGlobeView() override;

  // "VXGlobeView %p (%.2f,%.2f)\nsubviews:\n" (address, size), then the subviews'.
  std::string description() override;
  void update(float dt) override;
  void prepareFrame(FrameCommandBuffers* frame, const RenderPassInfo& target, int32_t variant, double dt,
                    double interpolation, double time) override;
  void render(FrameCommandBuffers* frame, int32_t buffer) override;
  void updateTransforms(float alpha, const glm::dvec3& a, const glm::dvec3& b) override;
  bool pointerMoved(const glm::dvec3& origin, const glm::dvec3& direction, bool consumed, bool isRetest) override;
  bool mouseDown(const glm::dvec3& origin, const glm::dvec3& direction, bool consumed, int32_t button) override;
  bool mouseUp(const glm::dvec3& origin, const glm::dvec3& direction, int32_t button) override;
  bool rayIntersection(const glm::dvec3& origin, const glm::dvec3& direction, double* distance) override;
  void releaseDrawable() override;
  void ensureDrawable(const RenderPassInfo& target, int32_t variant) override;

  // ---- Scripts ----
  void setSeedString(const std::string& seedText);
  // customValues[key] = value; with a thread, sends the whole table (type 3). A value the table
  // could not be serialised with is refused with an error, and the key keeps its previous value.
  void setCustomValue(const vxbind::LuaRef& key, const vxbind::LuaRef& value);
  // nil or a table of enabled world mods; a change ends the thread.
  void setEnabledWorldMods(const vxbind::LuaRef& mods);

  // ---- Own operations ----
  // Holds the request during a fade-out; otherwise numbers it and pushes it to the thread.
  void sendRequest(GlobeThreadRequest request);
  // Recorded into the frame's command buffer: hands the shown texture back to the thread's side
  // and takes `texture` for sampling as "mat".
  void applyTexture(FrameCommandBuffers* frame, const GlobeTextureSnapshot& texture);
  // The sphere angles (-asin(p.y), asin(p.x)) of the ray's hit point, or nothing.
  std::optional<glm::dvec2> sphereAnglesForRay(const glm::dvec3& origin, const glm::dvec3& direction) const;
  // The globe "v0" block's floats for the handed-down a and b (single precision, 44 floats).
  void writeGlobeBlock(float* out, const glm::dvec3& a, const glm::dvec3& b, float fadeValue) const;

  // ---- Fields, in their order ----
  double initialOffsetSpeed = 1.0;
  std::unique_ptr<ThreadSafeQueue<GlobeThreadRequest>> requestQueue;
  std::unique_ptr<ThreadSafeQueue<GlobeThreadResult>> resultQueue;
  std::unique_ptr<GlobeThread> globeThread;
  std::string seedString;
  int32_t seed = 0;
  bool seedSet = false;
  std::string enabledWorldModsBlob;
  std::unique_ptr<VXDrawable> globeDrawable;
  bool hasOutput = false;
  GlobeMeshSnapshot currentMesh, previousMesh;
  float morph = 0.0f;
  float intro = 1.0f;
  GlobeTextureSnapshot currentTexture;
  std::unique_ptr<VXDrawable> riverDrawable;
  GlobeMeshSnapshot rivers;
  float sunAngle = 1.2f;
  float spinAngle = 1.2f;
  std::unique_ptr<VXLuaRef> customValues;
  ImageTexture* starTexture = nullptr;
  VMABuffer starBuffer;
  std::unique_ptr<VXDrawable> starsDrawable;
  glm::dmat3 globeRotation{1.0};  // the orientation set by dragging
  bool dragging = false;
  glm::dvec2 dragStartAngles{0.0};
  glm::dmat3 dragStartRotation{1.0};
  float fade = 0.0f;
  float riverFade = 0.0f;
  float introProgress = 0.0f;
  bool fadingIn = false;
  bool transitionActive = true;
  bool pendingSwap = false;
  GlobeMeshSnapshot pendingMesh, pendingRivers;
  int32_t requestCounter = 0;
  GlobeThreadRequest queuedRequest;
  bool hasQueuedRequest = false;
  // A seed held back together with a later custom-value request (sent first, both numbered).
  std::optional<int32_t> queuedSeed;
  // The thread could not be started; tried again after the world mods change.
  bool threadStartFailed = false;

 private:
  // Ends the thread, then releases what its queues still hold and the queues themselves.
  void endThread();
  // Forgets every mesh, river and texture of the thread's streams.
  void clearOutput();

  MappedBlocks globeBlocks_, globeLightBlocks_, riverBlocks_, riverLightBlocks_, starsBlocks_, starsLightBlocks_;
};
