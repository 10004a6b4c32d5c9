/*
 * Carries each fixed step's frame values and requests from the main thread to the particle thread
 * and runs that thread's simulation. ParticleInputMailbox has two paths: a frame-only input is
 * written lock-free into a sequence-guarded slot, and an input with requests is queued under the
 * mutex. The taker folds the slot's newest values into the newest input it takes.
 * ParticleThreadState is built on the main thread, gets the logic batch queue, then start and
 * stop. Each step takes inputs, moves the origin, sets the shared block, applies requests, runs
 * emitters and particles through the libraries' callbacks, drops finished emitters, uploads and
 * posts an output.
 */
#include "services/ParticleThread.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>

#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>

#include "foundation/Log.h"
#include "foundation/Timer.h"
#include "logic/PhysicsSnapshot.h"
#include "platform/EngineThread.h"
#include "platform/ProcessBarrier.h"
#include "render/AsyncTransfers.h"
#include "render/VulkanContext.h"
#include "scripting/DynamicLibrary.h"
#include "scripting/ZIDuzidu.h"
#include "terrain/Noise3DFast.h"

namespace {

// The origin moves once the camera is more than 21 times its height away from it; heights under
// kLeastShiftHeight count as that value, so the smallest threshold is 3.15e-4.
constexpr double kOriginShiftFactor = 21.0;
constexpr double kLeastShiftHeight = 1.5e-5;
constexpr double kPlanetUnitsPerMetre = 1.0 / 8388608.0;  // 2^-23

// Libraries call back through shared.addParticle with shared.context, which the constructor sets
// to the state, so the pointer is cast back to it.
void addParticleFromLibrary(void* context, qbEmitter* emitter, uint32_t localRenderGroupID,
                            const qbParticleState* state) {
  static_cast<ParticleThreadState*>(context)->addParticle(emitter, localRenderGroupID, state);
}

// An input for which this is false takes push's lock-free frame path and never enters queued_.
bool carriesRequests(const ParticleThreadInput& input) {
  return !input.adds.empty() || !input.updates.empty() || !input.removals.empty();
}

// Copies only the five frame values; the input's type and requests stay as they are.
void setFrameValues(ParticleThreadInput& input, const ParticleFrame& frame) {
  input.cameraPosition = frame.cameraPosition;
  input.height = frame.height;
  input.speedMultiplier = frame.speedMultiplier;
  input.worldTime = frame.worldTime;
  input.windStrength = frame.windStrength;
}

}  // namespace

// Whether the process barrier exists decides how writeFrame publishes and how a sleeping taker
// orders its flag against its last look.
ParticleInputMailbox::ParticleInputMailbox(std::chrono::nanoseconds minimumTakeInterval)
    : minimumTakeInterval_(minimumTakeInterval), processBarrier_(platform::processBarrierAvailable()) {}

// Seqlock write: the sequence is odd while values change and even afterwards, e.g. 4 becomes 5,
// then 6. The relaxed load-then-store increment only holds with a single writing thread.
void ParticleInputMailbox::writeFrame(const ParticleFrame& frame) {
  const uint64_t sequence = frameSequence_.load(std::memory_order_relaxed);
  frameSequence_.store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);  // odd before any value changes
  // Field by field: each value is read as it was written (one wide load across the caller's
  // separate stores would wait for them to reach the cache).
  frameWords_[0].store(frame.cameraPosition.x, std::memory_order_relaxed);
  frameWords_[1].store(frame.cameraPosition.y, std::memory_order_relaxed);
  frameWords_[2].store(frame.cameraPosition.z, std::memory_order_relaxed);
  frameWords_[3].store(frame.height, std::memory_order_relaxed);
  frameWords_[4].store(frame.speedMultiplier, std::memory_order_relaxed);
  frameWords_[5].store(frame.worldTime, std::memory_order_relaxed);
  frameWords_[6].store(frame.windStrength, std::memory_order_relaxed);
  // With the process barrier on the taker's side, a release store is enough to publish the values.
  if (processBarrier_) {
    frameSequence_.store(sequence + 2, std::memory_order_release);
  } else {
    // An exchange, not a store: it also orders the pusher's later look at takerSleeps_ after it.
    frameSequence_.exchange(sequence + 2, std::memory_order_seq_cst);
  }
}

// Plain relaxed loads; only readFrame's two sequence checks make the result a consistent frame.
ParticleFrame ParticleInputMailbox::writtenFrame() const {
  double words[kFrameWords];
  for (int i = 0; i < kFrameWords; ++i) words[i] = frameWords_[i].load(std::memory_order_relaxed);
  return ParticleFrame{{words[0], words[1], words[2]}, words[3], words[4], words[5], words[6]};
}

// Retries until the sequence is even and unchanged across the value loads, then returns it so
// takeLocked can tell a new frame from one already taken.
uint64_t ParticleInputMailbox::readFrame(ParticleFrame& frame) const {
  for (int attempt = 0;; ++attempt) {
    const uint64_t before = frameSequence_.load(std::memory_order_acquire);
    if ((before & 1) == 0) {
      frame = writtenFrame();
      std::atomic_thread_fence(std::memory_order_acquire);  // the values before the second look
      if (frameSequence_.load(std::memory_order_relaxed) == before) return before;
    }
    // Spins for the first 65 attempts, then yields to the writer.
    if (attempt > 64) std::this_thread::yield();  // the pusher was stopped halfway through
  }
}

void ParticleInputMailbox::pushFrame(const ParticleFrame& frame) {
  writeFrame(frame);
  // A taker about to sleep either sees this frame or is seen sleeping: its barrier (the process
  // barrier, or its fence paired with the exchange above) lies between its flag and its look.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // Fast path: with no taker asleep, a frame costs no lock and no notification.
  if (!takerSleeps_.load(std::memory_order_seq_cst)) return;
  // The taker sets the flag under the lock and sleeps before releasing it: once the lock is
  // ours, it sleeps (or already saw the frame), and the call wakes it.
  { std::lock_guard lock(mutex_); }
  condition_.notify_one();
}

void ParticleInputMailbox::push(ParticleThreadInput&& input) {
  // The stop input is never queued: it sets stop_, and only the first one notifies.
  if (input.type == PARTICLE_THREAD_STOP) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      wake = !stop_;
      stop_ = true;
    }
    if (wake) condition_.notify_one();
    return;
  }
  const ParticleFrame frame{input.cameraPosition, input.height, input.speedMultiplier, input.worldTime,
                            input.windStrength};
  if (!carriesRequests(input)) {
    pushFrame(frame);
    return;
  }
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // The frames pushed since the newest queued input fold into it; with nothing queued, an untaken
    // frame keeps its place ahead of the requests, as a frame-only input of its own.
    const ParticleFrame newest = writtenFrame();
    if (!queued_.empty()) {
      setFrameValues(queued_.back(), newest);
    } else if (frameSequence_.load(std::memory_order_relaxed) != takenSequence_) {
      setFrameValues(queued_.emplace_back(), newest);
    }
    queued_.push_back(std::move(input));
    // Writing after queueing moves the sequence past takenSequence_, so the taker gives these
    // values to the newest input.
    writeFrame(frame);
    // A relaxed read suffices: the taker raises the flag only while holding this mutex.
    wake = takerSleeps_.load(std::memory_order_relaxed) && !stop_;
  }
  if (wake) condition_.notify_one();
}

bool ParticleInputMailbox::takeLocked(std::vector<ParticleThreadInput>& inputs) {
  inputs.clear();
  if (stop_) return false;
  // Swapping hands the cleared inputs vector's storage back as the new queue.
  if (!queued_.empty()) inputs.swap(queued_);
  ParticleFrame frame;
  const uint64_t sequence = readFrame(frame);
  if (sequence != takenSequence_) {
    // The slot holds the newest frame values: they go to the newest input.
    setFrameValues(inputs.empty() ? inputs.emplace_back() : inputs.back(), frame);
    takenSequence_ = sequence;
  }
  // lastTake_ is only set when pacing is on, so takeAll skips its pacing wait otherwise.
  if (minimumTakeInterval_.count() > 0) lastTake_ = std::chrono::steady_clock::now();
  return true;
}

bool ParticleInputMailbox::takeAll(std::vector<ParticleThreadInput>& inputs) {
  std::unique_lock lock(mutex_);
  if (lastTake_ && !stop_) {
    // Example with 1 ms: after a take at 10.0 ms, a call at 10.3 ms waits until 11.0 ms, or less
    // if stop arrives.
    const auto due = *lastTake_ + minimumTakeInterval_;
    if (std::chrono::steady_clock::now() < due) {
      // Nobody wakes a pacing taker but the stop input: takerSleeps_ stays down.
      condition_.wait_until(lock, due, [this] { return stop_; });
    }
  }
  // The loop repeats the checks after every wake-up, spurious ones included.
  while (!stop_ && queued_.empty() && !frameWaiting()) {
    takerSleeps_.store(true, std::memory_order_seq_cst);
    // Looked at again after the flag is up: a frame written before the pusher could see the
    // flag is seen here.
    if (processBarrier_) platform::processBarrier();
    if (!frameWaiting()) condition_.wait(lock);
    takerSleeps_.store(false, std::memory_order_relaxed);
  }
  return takeLocked(inputs);
}

bool ParticleInputMailbox::tryTakeAll(std::vector<ParticleThreadInput>& inputs) {
  std::lock_guard lock(mutex_);
  // Never blocks: false with inputs empty when neither a queued input, a frame nor stop is
  // waiting.
  if (!stop_ && queued_.empty() && !frameWaiting()) {
    inputs.clear();
    return false;
  }
  return takeLocked(inputs);
}

ParticleThreadState::ParticleThreadState(const ParticleThreadSetup& setup)
    : vulkanContext(setup.vulkanContext),
      inputQueue(setup.inputQueue),
      outputQueue(setup.outputQueue),
      logPath(setup.logPath) {
  const ZIDuziduFunctions& zid = zidFunctions();
  // Throws before anything is allocated, so a failed construction leaves no handles behind.
  if (!zid.complete()) throw std::runtime_error("The particle thread needs ZIDuzidu, which is not available");
  static const std::vector<std::unique_ptr<DynamicLibrary>> kNoLibraries;
  // A setup without libraries builds its types from an empty list.
  types = buildParticleEmitterTypes(setup.libraries ? *setup.libraries : kNoLibraries, setup.renderGroups);

  shared.context = this;
  shared.addParticle = &addParticleFromLibrary;
  // The rand and noise handles are freed by threadMain when the thread ends, or by stop when it
  // never started.
  shared.rand = zid.randNew(setup.seed);
  shared.noise = zid.noiseNew(setup.seed + 32523, 0.625);
  shared.cameraPosition[0] = setup.cameraPosition.x;
  shared.cameraPosition[1] = setup.cameraPosition.y;
  shared.cameraPosition[2] = setup.cameraPosition.z;
  shared.worldTime = setup.worldTime;
  origin = setup.origin;

  windNoise = std::make_unique<Noise3DFast>(setup.seed + 29214, 0.825);
  // Gives the shared block a wind before the first step's inputs arrive.
  computeWind(kInitialWindStrength, setup.worldTime);

  particles.reset(static_cast<Particle*>(std::calloc(kParticlePoolSize, sizeof(Particle))));
  if (!particles) throw std::bad_alloc();
  groups.resize(setup.renderGroups.types.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    groups[g].stride = particleVertexLayout(setup.renderGroups.types[g].attributeKinds).stride;
    char name[32];
    std::snprintf(name, sizeof(name), "particles_%d", static_cast<int>(g));
    // The element size is at least 4 even for a zero-stride group; addParticle never places
    // particles in groups whose stride is under 4.
    groups[g].buffer = std::make_unique<DynamicMeshBuffer>(vulkanContext, std::max<uint32_t>(4, groups[g].stride),
                                                           4096, 6144, name);
  }
  transfers = std::make_unique<AsyncTransferProducer>(vulkanContext);
  timer = setup.clockNanoseconds ? std::make_unique<Timer>(setup.clockNanoseconds) : std::make_unique<Timer>();
}

// Stops and joins the thread before any member goes away.
ParticleThreadState::~ParticleThreadState() { stop(); }

void ParticleThreadState::setLogicBatchQueue(std::shared_ptr<ThreadSafeQueue<EmitterBatch>> queue) {
  logicBatchQueue = std::move(queue);
}

void ParticleThreadState::start() {
  // Idempotent; once stopped, the thread never starts again.
  if (thread.joinable() || stopped) return;
  thread = platform::startEngineThread([this] { threadMain(); });
}

void ParticleThreadState::stop() {
  if (stopped) return;
  stopped = true;
  if (thread.joinable()) {
    ParticleThreadInput input;
    input.type = PARTICLE_THREAD_STOP;
    // The stop input goes through the mailbox so a sleeping or pacing takeAll wakes and returns
    // false; joining before releaseResources keeps the buffers alive while the thread may still
    // use them.
    inputQueue->push(std::move(input));
    thread.join();
  } else if (shared.rand || shared.noise) {
    // Never started: the handles the thread would have released.
    const ZIDuziduFunctions& zid = zidFunctions();
    if (shared.rand) zid.randDelete(shared.rand);
    if (shared.noise) zid.noiseDelete(shared.noise);
    shared.rand = nullptr;
    shared.noise = nullptr;
  }
  releaseResources();
}

void ParticleThreadState::releaseResources() {
  // The producer waits for an outstanding upload before its pool goes; the buffers after it.
  transfers.reset();
  for (ParticleGroupBuffers& group : groups) group.buffer.reset();
  windNoise.reset();
  timer.reset();
  types = ParticleEmitterTypes();
}

void ParticleThreadState::threadMain() {
  if (!logPath.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(logPath).parent_path(), ignored);
    openThreadLog(logPath);
  }
  bool running = true;
  // An exception from a step is logged once and ends the stepping for good.
  while (running && !failed) {
    try {
      running = step();
    } catch (const std::exception& error) {
      VXLog("ERROR:%s", error.what());
      failed = true;
    } catch (...) {
      VXLog("ERROR:%s", "the particle thread failed with an unknown exception");
      failed = true;
    }
  }
  // After a failure no more steps run; only the stop input ends the thread.
  if (running) {
    while (inputQueue->takeAll(stepInputs)) {
    }
  }
  const ZIDuziduFunctions& zid = zidFunctions();
  if (shared.rand) zid.randDelete(shared.rand);
  if (shared.noise) zid.noiseDelete(shared.noise);
  shared.rand = nullptr;
  shared.noise = nullptr;
}

void ParticleThreadState::computeWind(double windStrength, double worldTime) {
  const double length = glm::length(origin);
  const glm::dvec3 n = length > 0.0 ? origin / length : glm::dvec3(0.0, 1.0, 0.0);
  // The rotation's inverse is its transpose.
  const glm::dmat3 toWorld = glm::transpose(glm::dmat3(rasterLookAtRotation(n)));
  const double a = windNoise->noise(glm::dvec3(1.2, 1.2, worldTime * 1e-4 + 1.2));
  const double b = windNoise->noise(glm::dvec3(1.3, 0.8, worldTime * 1.1e-4 + 1.1));
  glm::dvec3 local(a, 0.0, b);
  const double localLength = glm::length(local);
  // When both samples are zero the wind is zero instead of a division by zero.
  local = localLength > 0.0 ? local / localLength : glm::dvec3(0.0);
  const double strength = windStrength * 0.4;
  const glm::dvec3 wind = toWorld * local * strength * kPlanetUnitsPerMetre;
  shared.windVelocity[0] = wind.x;
  shared.windVelocity[1] = wind.y;
  shared.windVelocity[2] = wind.z;
  shared.windStrength = strength;
}

bool ParticleThreadState::step() {
  // 1. Every queued input; the newest gives the frame values.
  if (!inputQueue->takeAll(stepInputs)) return false;
  const std::vector<ParticleThreadInput>& inputs = stepInputs;
  const ParticleThreadInput& newest = inputs.back();

  // 2. Origin shift.
  if (glm::length(newest.cameraPosition - origin) >
      kOriginShiftFactor * std::max(kLeastShiftHeight, newest.height)) {
    origin = newest.cameraPosition;
  }
  // 3, 4. Wind and the shared block.
  computeWind(newest.windStrength, newest.worldTime);
  shared.cameraPosition[0] = newest.cameraPosition.x;
  shared.cameraPosition[1] = newest.cameraPosition.y;
  shared.cameraPosition[2] = newest.cameraPosition.z;
  shared.worldTime = newest.worldTime;
  shared.step += 1;
  // Only the newest input's speed counts; older inputs in the batch contribute just their
  // requests.
  speedMultiplier = newest.speedMultiplier;

  // 5-7. Main-thread requests, in the order received.
  for (const ParticleThreadInput& input : inputs) applyRequests(input.adds, input.updates, input.removals, false);
  // 8. Logic-thread batches.
  if (logicBatchQueue) {
    EmitterBatch batch;
    while (logicBatchQueue->tryPop(batch)) applyRequests(batch.adds, batch.updates, batch.removals, true);
  }

  // 9.
  const double elapsed = timer->secondsSinceLastCall();
  // Example: speed 2 and elapsed 0.016 s give 0.032 s; elapsed 3 s is clamped to 1 s, giving 2 s;
  // a non-finite elapsed gives 0.
  lastDt = std::clamp(speedMultiplier, 0.0, 10.0) * std::clamp(std::isfinite(elapsed) ? elapsed : 0.0, 0.0, 1.0);
  const double dt = lastDt;

  // 10. Emitters.
  std::set<uint32_t> candidates;
  for (auto& [index, record] : emitters) {
    ParticleModFunctions* mod = types.owner(record->emitter.globalTypeIndex);
    // While the flag is up, addParticle only defers, so the pool and vertex arrays stay unchanged
    // during the library call.
    inLibraryCall = true;
    mod->updateEmitter(&shared, &record->emitter, mod->localTypeForGlobalType.at(
                                                      static_cast<uint32_t>(record->emitter.globalTypeIndex)),
                       dt);
    inLibraryCall = false;
    placeDeferredParticles();
    // A finished emitter is a candidate; step 12 removes it only if none of its particles is
    // visited below.
    if (record->emitter.finished) candidates.insert(index);
  }

  // 11. Particles: each updated exactly once.
  uint32_t i = 0;
  // Particles the libraries add here are appended and are updated in this same pass, because the
  // bound is reread each time.
  while (i < particleCount) {
    Particle& particle = particles[i];
    // The candidate is cleared before the update, so a particle that dies this step still keeps
    // its emitter for one more step.
    if (!candidates.empty()) candidates.erase(particle.emitter->index);
    ParticleGroupBuffers& group = groups[particle.renderGroup];
    const uint32_t floatsPerVertex = group.stride / 4;
    const uint32_t firstVertex = group.indices[particle.quadIndex];
    // The library gets a copy, so it cannot move the state's origin.
    const double originCopy[3] = {origin.x, origin.y, origin.z};
    inLibraryCall = true;
    const uint8_t keep = particle.update(&shared, particle.emitter, &particle.state, particle.localRenderGroupID, dt,
                                         originCopy, group.vertices.data() + size_t(firstVertex) * floatsPerVertex);
    inLibraryCall = false;
    placeDeferredParticles();
    if (keep) {
      ++i;
    } else {
      // removeParticle moves the last particle into slot i, so i stays and that particle is
      // updated next.
      removeParticle(i);
    }
  }

  // 12. Finished emitters without particles.
  for (uint32_t index : candidates) {
    auto found = emitters.find(index);
    if (found == emitters.end()) continue;
    const uint32_t id = found->second->emitterID;
    if (logicEmitters.erase(index)) {
      // The ID mapping goes only if it still names this emitter; a later add with the same ID may
      // have remapped it.
      if (logicIdToIndex.count(id) && logicIdToIndex[id] == index) logicIdToIndex.erase(id);
      logicIndexToId.erase(index);
    } else {
      if (mainIdToIndex.count(id) && mainIdToIndex[id] == index) mainIdToIndex.erase(id);
      mainIndexToId.erase(index);
    }
    emitters.erase(found);
  }

  // 13.
  if (uploadInFlight) {
    // While the previous upload is unacknowledged, nothing is uploaded or posted this step; the
    // thread keeps running.
    if (!transfers->takeAcknowledgements()) return true;
    uploadInFlight = false;
  }
  uploadAndPost();
  return true;
}

void ParticleThreadState::applyRequests(const std::vector<ParticleEmitterAdd>& adds,
                                        const std::vector<ParticleEmitterUpdate>& updates,
                                        const std::set<uint32_t>& removals, bool fromLogic) {
  auto& idToIndex = fromLogic ? logicIdToIndex : mainIdToIndex;
  auto& indexToId = fromLogic ? logicIndexToId : mainIndexToId;
  for (const ParticleEmitterAdd& add : adds) {
    ParticleModFunctions* mod = types.owner(add.emitter.globalTypeIndex);
    // An add of an unknown type is dropped without an ID mapping, so later updates and removals of
    // its ID are ignored.
    if (!mod) continue;
    // Indices only grow and are never reused, even after an emitter is erased.
    const uint32_t index = nextEmitterIndex++;
    auto record = std::make_unique<ParticleEmitterAdd>(add);
    record->emitter.index = index;
    ParticleEmitterAdd* stored = record.get();
    emitters.emplace(index, std::move(record));
    // A repeated ID now names the newest emitter; the older one keeps running but can no longer be
    // updated or removed by ID.
    idToIndex[add.emitterID] = index;
    indexToId[index] = add.emitterID;
    if (fromLogic) logicEmitters.insert(index);
    inLibraryCall = true;
    const uint8_t finished = mod->emitterWasAdded(
        &shared, &stored->emitter, mod->localTypeForGlobalType.at(static_cast<uint32_t>(add.emitter.globalTypeIndex)));
    inLibraryCall = false;
    // A nonzero result marks the emitter finished right away.
    stored->emitter.finished = finished;
    placeDeferredParticles();
  }
  for (const ParticleEmitterUpdate& update : updates) {
    auto known = idToIndex.find(update.emitterID);
    if (known == idToIndex.end()) continue;
    auto found = emitters.find(known->second);
    if (found == emitters.end()) continue;
    ParticleEmitterAdd* stored = found->second.get();
    ParticleModFunctions* mod = types.owner(stored->emitter.globalTypeIndex);
    // The library receives a copy of the update, so the caller's request stays unchanged.
    ParticleEmitterUpdate copy = update;
    inLibraryCall = true;
    mod->emitterWasUpdated(&shared, &copy.update, &stored->emitter,
                           mod->localTypeForGlobalType.at(static_cast<uint32_t>(stored->emitter.globalTypeIndex)));
    inLibraryCall = false;
    placeDeferredParticles();
  }
  for (uint32_t id : removals) {
    auto known = idToIndex.find(id);
    if (known == idToIndex.end()) continue;
    auto found = emitters.find(known->second);
    // Removal only marks the emitter finished; step 12 erases it once no particle of it remains.
    if (found != emitters.end()) found->second->emitter.finished = 1;
  }
}

void ParticleThreadState::addParticle(qbEmitter* emitter, uint32_t localRenderGroupID, const qbParticleState* state) {
  if (!emitter || !state) return;
  // Deferred particles count toward the cap; particles over it are dropped silently.
  if (particleCount + deferred.size() >= kMostLiveParticles) return;
  ParticleModFunctions* mod = types.owner(emitter->globalTypeIndex);
  if (!mod) return;
  auto group = mod->globalGroupForLocalGroup.find(localRenderGroupID);
  if (group == mod->globalGroupForLocalGroup.end() || group->second >= groups.size() ||
      groups[group->second].stride < 4) {
    // Logged once per library and group, and not for groups the library declared with another
    // layout.
    if (!mod->localGroupsWithOtherLayout.count(localRenderGroupID) &&
        unknownGroupsLogged.insert({mod, localRenderGroupID}).second) {
      VXLog("ERROR: particles of render group %u of %s are not drawn: no such render group is registered",
            localRenderGroupID, mod->library ? mod->library->path : std::string());
    }
    return;
  }
  Particle particle;
  particle.update = mod->updateParticle;
  particle.localRenderGroupID = localRenderGroupID;
  particle.renderGroup = group->second;
  particle.emitter = emitter;
  particle.state = *state;
  // Placing now could resize the group's vertices while the library writes through a pointer into
  // them.
  if (inLibraryCall) {
    deferred.push_back(particle);
  } else {
    placeParticle(particle);
  }
}

void ParticleThreadState::placeDeferredParticles() {
  if (deferred.empty()) return;
  std::vector<Particle> waiting;
  // Swapping first empties deferred before the placements run.
  waiting.swap(deferred);
  for (const Particle& particle : waiting) placeParticle(particle);
}

// Appends to the pool and takes a free quad, growing the group by kQuadsPerGrowth quads when none
// is left. Example: stride 32 gives 8 floats per vertex; an empty group frees first vertices 0, 4,
// 8 and so on, and pop_back takes the highest.
void ParticleThreadState::placeParticle(const Particle& particle) {
  const uint32_t slot = particleCount++;
  Particle& entry = particles[slot];
  entry = particle;
  ParticleGroupBuffers& group = groups[particle.renderGroup];
  const uint32_t floatsPerVertex = group.stride / 4;
  if (group.freeQuads.empty()) {
    const uint32_t firstNew = static_cast<uint32_t>(group.vertices.size() / floatsPerVertex);
    group.indices.resize(group.indices.size() + kQuadsPerGrowth * 6);
    group.vertices.resize(group.vertices.size() + size_t(kQuadsPerGrowth) * 4 * floatsPerVertex);
    for (uint32_t q = 0; q < kQuadsPerGrowth; ++q) group.freeQuads.push_back(firstNew + q * 4);
  }
  const uint32_t c = group.freeQuads.back();
  group.freeQuads.pop_back();
  const uint32_t quad[6] = {c, c + 1, c + 2, c + 2, c + 3, c};
  // The live quads' indices stay a dense prefix of length indexCount, which is all the upload
  // copies.
  std::copy(quad, quad + 6, group.indices.begin() + group.indexCount);
  entry.quadIndex = group.indexCount;
  group.indexCount += 6;
  // quadOwners maps an index offset back to a pool slot so removeParticle can fix the particle
  // whose quad it moves.
  group.quadOwners[entry.quadIndex] = slot;
  group.uploadDue = true;
}

// Frees the quad's vertices, moves the last six indices into the hole and moves the last pool
// entry into the slot, fixing both back-links. Example: indexCount 18, removing the quad at offset
// 0 copies offset 12 to 0 and leaves indexCount 12.
void ParticleThreadState::removeParticle(uint32_t slot) {
  Particle& particle = particles[slot];
  ParticleGroupBuffers& group = groups[particle.renderGroup];
  group.freeQuads.push_back(group.indices[particle.quadIndex]);
  const uint32_t lastQuad = group.indexCount - 6;
  if (particle.quadIndex + 6 < group.indexCount) {
    std::copy(group.indices.begin() + lastQuad, group.indices.begin() + lastQuad + 6,
              group.indices.begin() + particle.quadIndex);
    const uint32_t owner = group.quadOwners.at(lastQuad);
    group.quadOwners.erase(lastQuad);
    group.quadOwners[particle.quadIndex] = owner;
    particles[owner].quadIndex = particle.quadIndex;
  } else {
    group.quadOwners.erase(particle.quadIndex);
  }
  const uint32_t last = particleCount - 1;
  if (slot != last) {
    particles[slot] = particles[last];
    ParticleGroupBuffers& movedGroup = groups[particles[slot].renderGroup];
    movedGroup.quadOwners[particles[slot].quadIndex] = slot;
  }
  group.indexCount -= 6;
  particleCount -= 1;
}

void ParticleThreadState::uploadAndPost() {
  // 14. The last completed uploads.
  ParticleThreadOutput output;
  // The output names each group's last completed upload, not the one started below, so drawing
  // lags by one upload.
  for (size_t g = 0; g < groups.size(); ++g) output.drawData[static_cast<uint32_t>(g)] = groups[g].buffer->latestUploaded();

  // 15. New uploads.
  const bool anyDue = std::any_of(groups.begin(), groups.end(), [](const ParticleGroupBuffers& group) { return group.uploadDue; });
  if (anyDue) {
    VkCommandBuffer commandBuffer = transfers->beginUpload();
    if (commandBuffer == VK_NULL_HANDLE) throw std::runtime_error("failed to begin recording command buffer!");
    for (ParticleGroupBuffers& group : groups) {
      if (!group.uploadDue) continue;
      if (group.indexCount > 0) {
        const uint32_t floatsPerVertex = group.stride / 4;
        const auto vertexCount = static_cast<int32_t>(group.vertices.size() / floatsPerVertex);
        // The whole vertex array is copied, free quads included; only vertices reached by the
        // first indexCount indices are drawn.
        void* vertices = group.buffer->mapVertices(vertexCount, output.releasedBuffers);
        std::memcpy(vertices, group.vertices.data(), group.vertices.size() * sizeof(float));
        uint32_t* indices = group.buffer->mapIndices(static_cast<int32_t>(group.indexCount), output.releasedBuffers);
        std::memcpy(indices, group.indices.data(), group.indexCount * sizeof(uint32_t));
        // The upload records the current origin, which the main thread receives with the draw
        // data.
        group.buffer->recordUpload(commandBuffer, origin);
      } else {
        group.buffer->publishEmpty();
        group.uploadDue = false;
      }
    }
    transfers->submitUpload();
    // Step 13 waits for this upload's acknowledgement before the next one.
    uploadInFlight = true;
  }
  // 16.
  outputQueue->push(std::move(output));
}
