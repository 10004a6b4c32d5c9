#pragma once
// The particle thread: every particle of a loaded world is simulated here, by the native
// libraries' particle entry points (ParticleTypes.h).
//
// ParticleThreadState is built on the main thread by the main-thread particle manager while the
// world loads; the world gives it the logic side's batch queue (setLogicBatchQueue) and starts the
// thread once the logic side exists (start), and stops it when the world is destroyed (stop). Each
// step the thread takes the manager's inputs from their mailbox (waiting for one; when several are
// queued it takes all: the newest gives the camera, height, speed, time and wind strength, every
// one's emitter requests apply in order), shifts the vertex origin when the camera has moved far
// enough, computes the wind, applies main-thread and then logic-thread requests, updates every
// emitter and every particle, deletes finished emitters that have no particle left, and — when its previous upload
// has been acknowledged — posts the buffers of the last completed upload and records a new one.
//
// The emitters live in a map by index (from a counter, never reused); the particles in a fixed
// pool of kParticlePoolSize entries whose first `particleCount` are live. A particle's 4 vertices
// live in its render group's `vertices`, its quad's 6 indices in the group's `indices`; dead
// particles are swap-removed and their quads back-filled from the end, so the indices stay dense.
//
// A particle a library adds from inside one of its calls is placed when that call returns (placing
// it at once could grow `vertices` under the library's pen); it is still updated in the same step.
// A particle of a render group the main-thread manager did not register is not added (an "ERROR:"
// line once per library and group), nor one of a group that its library declares with another
// vertex layout than the registered one (reported when the types are built, ParticleTypes.h). The
// thread catches every exception at its top: it logs "ERROR:<what>", makes no further step, and
// still ends on the stop input.
//
// Threads: construction, setLogicBatchQueue, start and stop on the main thread. After start the
// thread alone touches the emitters, the pool, the groups and the native libraries; it talks to
// the others only through the input, output and batch queues and the transfer producer. step() is
// public so a test can drive the state on its own thread instead of starting the thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <glm/vec3.hpp>

#include "NativeInterface.h"
#include "foundation/ThreadSafeQueue.h"
#include "logic/ParticleManagerInterface.h"
#include "render/DynamicResources.h"
#include "services/ParticleTypes.h"

class AsyncTransferProducer;
class DynamicLibrary;
class Noise3DFast;
class Timer;
class VulkanContext;

enum ParticleThreadInputType : int32_t { PARTICLE_THREAD_STEP = 0, PARTICLE_THREAD_STOP = 1 };

struct ParticleThreadInput {
  int32_t type = PARTICLE_THREAD_STEP;
  glm::dvec3 cameraPosition{0.0};
  double height = 0.0;  // the local player's approximate height above the terrain
  double speedMultiplier = 1.0;
  double worldTime = 0.0;
  double windStrength = 0.0;
  std::vector<ParticleEmitterAdd> adds;
  std::vector<ParticleEmitterUpdate> updates;
  std::set<uint32_t> removals;
};

// The frame values of a step input without emitter requests.
struct ParticleFrame {
  glm::dvec3 cameraPosition{0.0};
  double height = 0.0;
  double speedMultiplier = 1.0;
  double worldTime = 0.0;
  double windStrength = 0.0;
};

// The main thread's inputs on their way to the particle thread. While the thread is busy, inputs
// that carry no emitter request fold into the newest one (only the newest frame values count), so a
// main thread that steps faster than the particle thread neither grows a queue nor allocates; an
// input with requests keeps its place, so requests still apply in the order they were made. The
// stop input wins over everything queued.
//
// With a minimum take interval, a take waits until that long after the previous one began (the
// stop input ends the wait at once), and pushes during that wait wake nobody: inputs that arrive
// faster than the interval are taken together when it ends, instead of each waking the consumer
// through a system call. A particle step simulates the time elapsed since the last, so taking
// inputs together changes no result; the interval (ParticleManager: 1 ms) lies well below a fixed
// step, so inputs one fixed step apart are taken as before, each at once.
//
// How: the newest frame values live in a slot of their own, written without a lock (a sequence
// counter that is odd while they are written; the taker copies them again if it changed meanwhile).
// A frame push writes the slot and then looks whether the taker sleeps on an empty mailbox (only
// then it takes the lock to wake it), so a step pays no lock. That look must not pass the write:
// where the system has a process-wide barrier (platform/ProcessBarrier.h) the taker raises it
// between raising its sleep flag and its last look at the slot, and a push pays no fence either;
// elsewhere the push ends its write with an exchange. Inputs with requests and the stop
// input go to a queue under the lock, which a request push folds the slot into as before: the
// newest queued input takes the slot's values, or an untaken frame becomes an input of its own
// ahead of the request. A take hands out the queue with the slot's values on its newest input.
//
// Threads: one thread pushes (the main thread; in tests the test's thread); one other takes.
class ParticleInputMailbox {
 public:
  explicit ParticleInputMailbox(std::chrono::nanoseconds minimumTakeInterval = std::chrono::nanoseconds(0));
  ParticleInputMailbox(const ParticleInputMailbox&) = delete;
  ParticleInputMailbox& operator=(const ParticleInputMailbox&) = delete;

  void push(ParticleThreadInput&& input);
  // The same as pushing a step input of these values without requests.
  void pushFrame(const ParticleFrame& frame);
  // Waits for an input, then swaps everything queued (oldest first) into `inputs`, which is
  // cleared first and keeps its capacity across steps. False once the stop input arrived.
  bool takeAll(std::vector<ParticleThreadInput>& inputs);
  // The same without waiting; false also when nothing is queued.
  bool tryTakeAll(std::vector<ParticleThreadInput>& inputs);

 private:
  static constexpr int kFrameWords = 7;
  // Pusher only.
  void writeFrame(const ParticleFrame& frame);
  // The slot's values as they stand: the pusher's own last write, or (inside readFrame) a copy
  // the taker checks against the sequence.
  ParticleFrame writtenFrame() const;
  // Taker: a consistent copy of the slot; returns its sequence.
  uint64_t readFrame(ParticleFrame& frame) const;
  bool frameWaiting() const { return frameSequence_.load(std::memory_order_seq_cst) != takenSequence_; }
  bool takeLocked(std::vector<ParticleThreadInput>& inputs);

  const std::chrono::nanoseconds minimumTakeInterval_;
  const bool processBarrier_;  // the taker raises the process barrier; pushes need no fence
  std::optional<std::chrono::steady_clock::time_point> lastTake_;  // paced takes only
  std::mutex mutex_;
  std::condition_variable condition_;
  std::vector<ParticleThreadInput> queued_;  // inputs with requests, under mutex_
  bool stop_ = false;
  // The frame slot: even sequence = stable values, advanced by 2 per frame written.
  std::atomic<uint64_t> frameSequence_{0};
  std::atomic<double> frameWords_[kFrameWords] = {};
  uint64_t takenSequence_ = 0;  // the slot's sequence at the last take; written under mutex_
  // Set (under mutex_) while the taker sleeps on an empty mailbox: a frame push must wake it.
  std::atomic<bool> takerSleeps_{false};
};

struct ParticleThreadOutput {
  std::map<uint32_t, MeshBufferBinding> drawData;  // global render group -> last completed upload
  std::vector<VMABuffer> releasedBuffers;          // for VulkanContext::destroyBufferList
};

struct Particle {
  qbUpdateParticleFn update = nullptr;
  uint32_t localRenderGroupID = 0;
  uint32_t renderGroup = 0;  // global index
  uint32_t quadIndex = 0;    // position of the quad's first index in the group's `indices`
  qbEmitter* emitter = nullptr;
  qbParticleState state;
};

// Made by calloc (ParticleThreadState::particles): its objects begin their lives in zeroed memory.
static_assert(std::is_aggregate_v<Particle> && std::is_trivially_copyable_v<Particle> &&
                  std::is_trivially_destructible_v<Particle>,
              "a Particle lives in a calloc'd pool");

struct ParticleGroupBuffers {
  std::vector<float> vertices;
  std::vector<uint32_t> indices;
  uint32_t indexCount = 0;
  bool uploadDue = false;  // set by a new particle; cleared once the group was uploaded empty
  std::vector<uint32_t> freeQuads;
  std::map<uint32_t, uint32_t> quadOwners;  // index position of a quad -> pool slot
  uint32_t stride = 0;                      // bytes
  std::unique_ptr<DynamicMeshBuffer> buffer;
};

struct ParticleThreadSetup {
  VulkanContext* vulkanContext = nullptr;
  const std::vector<std::unique_ptr<DynamicLibrary>>* libraries = nullptr;
  ParticleInputMailbox* inputQueue = nullptr;
  ThreadSafeQueue<ParticleThreadOutput>* outputQueue = nullptr;
  glm::dvec3 origin{0.0};
  glm::dvec3 cameraPosition{0.0};
  int32_t seed = 0;
  double worldTime = 0.0;
  ParticleRenderGroupTypes renderGroups;  // the main-thread manager's registered groups
  std::string logPath;  // "logs/particleLog.log" in the world's folder
  std::function<int64_t()> clockNanoseconds;  // empty: the steady clock
};

class ParticleThreadState {
 public:
  static constexpr uint32_t kParticlePoolSize = 0x80000;
  static constexpr uint32_t kMostLiveParticles = 0x7ffff;
  static constexpr uint32_t kQuadsPerGrowth = 64;
  static constexpr double kInitialWindStrength = 0.1;

  // Fills the type tables, makes the random and noise handles of ZIDuzidu (throws
  // std::runtime_error when it is missing), the wind, the pool, the group buffers and the transfer
  // producer, and starts the timer.
  explicit ParticleThreadState(const ParticleThreadSetup& setup);
  // Stops the thread when it still runs.
  ~ParticleThreadState();
  ParticleThreadState(const ParticleThreadState&) = delete;
  ParticleThreadState& operator=(const ParticleThreadState&) = delete;

  void setLogicBatchQueue(std::shared_ptr<ThreadSafeQueue<EmitterBatch>> queue);
  void start();
  // Pushes the stop input, joins the thread and releases the Vulkan objects (also when the thread
  // never started). Idempotent.
  void stop();

  // One step (see above); false when it took the stop input.
  bool step();

  // The add-particle function the libraries call.
  void addParticle(qbEmitter* emitter, uint32_t localRenderGroupID, const qbParticleState* state);

  // --- State, read by tests while the thread does not run --------------------------------------
  ParticleEmitterTypes types;
  qbParticleThreadState shared{};
  std::map<uint32_t, std::unique_ptr<ParticleEmitterAdd>> emitters;
  std::map<uint32_t, uint32_t> mainIdToIndex, mainIndexToId, logicIdToIndex, logicIndexToId;
  // The pool comes from calloc: so large a block is fresh zeroed pages from the system, touched
  // only as particles fill them, where value-initialising it wrote 92 MB of zeros while a world
  // started. A zeroed Particle is a default one.
  struct FreeDeleter {
    void operator()(Particle* pool) const { std::free(pool); }
  };
  std::unique_ptr<Particle[], FreeDeleter> particles;
  uint32_t particleCount = 0;
  std::vector<ParticleGroupBuffers> groups;
  glm::dvec3 origin{0.0};
  double speedMultiplier = 1.0;
  double lastDt = 0.0;
  bool uploadInFlight = false;
  bool failed = false;

 private:
  void applyRequests(const std::vector<ParticleEmitterAdd>& adds,
                     const std::vector<ParticleEmitterUpdate>& updates,
                     const std::set<uint32_t>& removals, bool fromLogic);
  void computeWind(double windStrength, double worldTime);
  void placeDeferredParticles();
  void placeParticle(const Particle& particle);
  void removeParticle(uint32_t slot);
  void uploadAndPost();
  void releaseResources();
  void threadMain();

  VulkanContext* vulkanContext;
  ParticleInputMailbox* inputQueue;
  ThreadSafeQueue<ParticleThreadOutput>* outputQueue;
  std::shared_ptr<ThreadSafeQueue<EmitterBatch>> logicBatchQueue;
  std::unique_ptr<Noise3DFast> windNoise;
  std::unique_ptr<Timer> timer;
  std::unique_ptr<AsyncTransferProducer> transfers;
  std::string logPath;
  std::set<uint32_t> logicEmitters;  // indices of emitters the logic thread asked for
  uint32_t nextEmitterIndex = 0;
  std::vector<Particle> deferred;  // added during a library call
  bool inLibraryCall = false;
  std::set<std::pair<const ParticleModFunctions*, uint32_t>> unknownGroupsLogged;
  std::vector<ParticleThreadInput> stepInputs;  // reused: a step allocates no input list
  std::thread thread;
  bool stopped = false;
};
