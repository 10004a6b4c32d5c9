#pragma once
// The main thread's end of the particle system of a loaded world.
//
// The world creates it in the second stage of its load: it registers the render groups the native
// libraries declare (ParticleTypes.h), builds per group a main drawable and, for groups with the
// cube flag, an environment-cube drawable (shader name + "ToCube", drawn in the lighting manager's
// cube-capture passes), registers the main thread's script class "ParticleManager"
// (addEmitter, removeEmitter), builds the particle thread's state and hands the scripts the emitter
// type table through "setBridge" of "mainThread/mainThreadParticleManagerInterface". The world then
// gives the thread the logic side's batch queue (threadState->setLogicBatchQueue) and starts it
// (startThread) once the logic side exists.
//
// Per fixed step the world calls exchangeWithParticleThread (it sends the step's input with the
// scripts' pending requests and takes at most one output: draw data lags the simulation by the
// thread's last completed upload, relative to that upload's origin). Per frame it calls
// ensureReflectionDrawables before the offscreen passes (water reflection drawables, shader name +
// "Reflect", exist exactly while the world's "highQualityWater" is on), updateUniforms for each of
// the pass types 0 (main), 1 (environment cube) and 2 (water reflection), and drawRenderGroup in
// its scene passes (never in pass type 3, the depth pre-pass, nor while the map mode is not 0).
//
// Positions reach the GPU relative to the group's origin and multiplied by kParticlePositionScale.
//
// Threads: main thread only. Everything crossing to the particle thread goes through the two
// queues owned here; stopThread (or the destructor) stops and joins the thread and releases the
// buffers of outputs still queued.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "NativeInterface.h"
#include "foundation/ThreadSafeQueue.h"
#include "render/DynamicResources.h"
#include "render/FrameCommandBuffers.h"
#include "render/VXDrawable.h"
#include "services/ParticleSources.h"
#include "services/ParticleThread.h"
#include "services/ParticleTypes.h"

class DynamicLibrary;
class VXCache;
class VXLuaEnvironment;

inline constexpr double kParticlePositionScale = 100000.0;

enum ParticlePassType : int32_t {
  PARTICLE_PASS_MAIN = 0,
  PARTICLE_PASS_CUBE = 1,
  PARTICLE_PASS_REFLECTION = 2,
  PARTICLE_PASS_DEPTH = 3,
};

// Sizes of the uniform block "v0": main and reflection drawables, cube drawables.
inline constexpr uint64_t kParticleBlockSize = 480;
inline constexpr uint64_t kParticleCubeBlockSize = 848;

struct ParticleManagerSetup {
  ParticleWorld* world = nullptr;
  ParticleLighting* lighting = nullptr;
  VXLuaEnvironment* luaEnvironment = nullptr;  // the main thread's
  VXCache* cache = nullptr;                    // its Vulkan context is the manager's
  // The mod manager's native libraries (ModManager::libraries()), first to last.
  const std::vector<std::unique_ptr<DynamicLibrary>>* libraries = nullptr;
  glm::dvec3 playerPosition{0.0};  // the local player's position at load
  // The player's world folder, ending in "/": the thread logs to "logs/particleLog.log" there.
  // Empty: the thread keeps no log of its own.
  std::string worldFolder;
  std::function<int64_t()> clockNanoseconds;  // the thread's clock; empty: the steady clock
};

struct ParticleRenderGroup {
  std::unique_ptr<VXDrawable> mainDrawable;
  std::unique_ptr<VXDrawable> reflectionDrawable;  // while reflection drawables are built
  std::unique_ptr<VXDrawable> cubeDrawable;        // with the cube flag
  MeshBufferBinding drawData;  // from the thread's latest output naming the group; record = origin
  ParticleVertexLayout layout;
  uint32_t stride = 0;
  bool cube = false;   // drawn into the environment cube and the water reflection too
  bool early = false;  // drawn in the scene pass's first particle slot
};

class ParticleManager {
 public:
  // Construction in the world's load (see above). Throws std::runtime_error when the particle
  // thread cannot be set up (ZIDuzidu missing).
  explicit ParticleManager(const ParticleManagerSetup& setup);
  // Stops the thread when it still runs; the drawables go through the deferred release.
  ~ParticleManager();
  ParticleManager(const ParticleManager&) = delete;
  ParticleManager& operator=(const ParticleManager&) = delete;

  // Starts the particle thread (after the world has given it the logic side's batch queue).
  void startThread();
  // Stops and joins the thread, releases the buffers of outputs still queued and forgets the draw
  // data (whose buffers the thread's state released). Idempotent.
  void stopThread();

  // Builds or destroys the water reflection drawables to follow the world's "highQualityWater".
  // While the lighting manager has no reflection pass yet, building waits for a later frame.
  void ensureReflectionDrawables();
  // Writes "v0" of every group that draws in `passType` for the current swapchain image.
  void updateUniforms(const glm::dvec3& cameraPosition, const glm::dvec3& lookDirection, const glm::dvec3& up,
                      int32_t passType);
  // Records the group's draw into the frame's current command buffer inside the pass of
  // `passType`; `bufferIndex` is the set family (the eye) of double-buffered drawables.
  void drawRenderGroup(uint32_t group, FrameCommandBuffers& frame, int32_t bufferIndex, int32_t passType);
  // Once per fixed step: sends the step input with the pending requests, takes at most one output.
  void exchangeWithParticleThread(const glm::dvec3& cameraPosition, double height, double speedMultiplier);

  // The script methods' work.
  uint32_t addEmitter(int32_t globalTypeIndex, const double* position3, const double* rotation9,
                      const double* values4, bool scriptBool);
  void removeEmitter(uint32_t emitterID);

  // Whether the group draws in the pass, and the drawable it draws with (null when none).
  bool drawsIn(uint32_t group, int32_t passType) const;
  VXDrawable* drawableFor(uint32_t group, int32_t passType) const;

  ParticleWorld* world;
  ParticleLighting* lighting;
  VXCache* cache;
  VulkanContext* context;
  VXLuaEnvironment* luaEnvironment;
  // One take per millisecond at most: a world stepped faster than that (a catch-up burst, a
  // benchmark) hands the particle thread its inputs together instead of a wake-up per step.
  ParticleInputMailbox inputQueue{std::chrono::milliseconds(1)};
  ThreadSafeQueue<ParticleThreadOutput> outputQueue;
  std::unique_ptr<ParticleThreadState> threadState;
  uint32_t nextEmitterId = 0;
  std::vector<ParticleEmitterAdd> pendingAdds;
  std::vector<ParticleEmitterUpdate> pendingUpdates;  // no main-thread call fills it
  std::set<uint32_t> pendingRemovals;
  ParticleRenderGroupTypes renderGroupTypes;
  std::vector<ParticleRenderGroup> renderGroups;
  bool reflectionDrawablesBuilt = false;

 private:
  std::unique_ptr<VXDrawable> buildDrawable(uint32_t group, int32_t passType);
  void registerLua(const std::map<std::string, uint32_t>& emitterTypes);
  bool threadStopped = false;
};
