/*
 * Drives a particle thread state one step at a time from a fixture that owns its input mailbox,
 * its output queue, a clock it sets by hand and the test libraries it loads, then checks the
 * shared block, emitter and particle lifetimes, quad bookkeeping, origin shifts, step length,
 * upload timing and the real thread's start, failure and stop. The fixture's helpers build inputs,
 * push them, run one step and drain outputs while destroying the buffers those outputs hand back.
 * The later tests exercise the input mailbox alone: how frame-only inputs fold into the newest
 * queued input, when a waiting taker wakes, how a paced take waits, how the stop input wins, and
 * whether frames pushed during takes arrive whole.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <chrono>
#include <memory>
#include <set>
#include <vector>

#include "foundation/LogCapture.h"
#include "foundation/Paths.h"
#include "platform/NativeLibrary.h"
#include "render/RenderTestSupport.h"
#include "scripting/DynamicLibrary.h"
#include "services/ParticleThread.h"
#include "services/ParticleTypes.h"

namespace {

// Builds the path of a test library kept in a "testmods" folder beside the executable, adding the
// ".so" suffix.
std::string threadTestMod(const std::string& name) {
  return platform::executableFolder() + "testmods/" + name + ".so";
}

// The twin library alone: emitter "smoke" (index 0) and "twinOwn" (1), render group
// "smokeParticles" (index 0, stride 32). Its emitter values steer it (see particleTwin.cpp).
class ParticleThreadTest : public render_test::ValidatedTest {
 protected:
  // The base setup runs first and supplies the shared window context; the twin library must be in
  // `libraries` before makeState, which registers render groups from that list.
  void SetUp() override {
    ValidatedTest::SetUp();
    context = render_test::sharedWindowContext().context;
    libraries.push_back(std::make_unique<DynamicLibrary>(threadTestMod("particleTwin")));
    makeState();
  }
  void TearDown() override {
    // The state is released here, ahead of the base teardown, instead of being left to member
    // destruction.
    state.reset();
    ValidatedTest::TearDown();
  }

  // The state of `libraries` (the twin alone unless a test adds more).
  void makeState() {
    // Any previous state is released before a new one is built over the same queues and library
    // list.
    state.reset();
    // Groups are registered again from the current list, so a test that appends a library and then
    // calls makeState gets the groups that library defines.
    groups = registerParticleRenderGroupTypes(libraries);
    ParticleThreadSetup setup;
    setup.vulkanContext = context;
    setup.libraries = &libraries;
    setup.inputQueue = &input;
    setup.outputQueue = &output;
    setup.origin = glm::dvec3(1.0, 0.0, 0.0);
    setup.cameraPosition = setup.origin;
    setup.seed = 12;
    setup.renderGroups = groups;
    // The state reads time only through this lambda, so each step's elapsed time is exactly what
    // step() adds to clockNanoseconds.
    setup.clockNanoseconds = [this] { return clockNanoseconds; };
    state = std::make_unique<ParticleThreadState>(setup);
  }

  // One step with a main-thread input; the clock advances by `seconds` first.
  void step(ParticleThreadInput in = ParticleThreadInput(), double seconds = 0.02) {
    // With the default 0.02 s this adds 20,000,000 ns.
    clockNanoseconds += static_cast<int64_t>(seconds * 1e9);
    // A zero camera stands for "not set" and becomes the origin (1, 0, 0), so no test can send the
    // zero vector through this helper.
    if (in.cameraPosition == glm::dvec3(0.0)) in.cameraPosition = glm::dvec3(1.0, 0.0, 0.0);
    input.push(std::move(in));
    // ASSERT in a void helper returns only from the helper; the calling test carries on after a
    // failed step.
    ASSERT_TRUE(state->step());
  }
  static ParticleEmitterAdd emitter(uint32_t id, double atAdd, double lifetime, bool finished = false,
                                    double perUpdate = 0.0, int32_t type = 0) {
    // Going by the tests below: values[0] is how many particles the emitter adds when it is added,
    // values[1] how many updates they live, values[2] marks it finished, values[3] adds that many
    // particles per update (the failure test passes -1), and a type index with no known emitter
    // type, such as 99, gets the emitter dropped.
    ParticleEmitterAdd add{};
    add.emitterID = id;
    add.emitter.position[0] = 1.0;
    add.emitter.values[0] = atAdd;
    add.emitter.values[1] = lifetime;
    add.emitter.values[2] = finished ? 1.0 : 0.0;
    add.emitter.values[3] = perUpdate;
    add.emitter.globalTypeIndex = type;
    return add;
  }
  // Only the adds are set; step() fills in the camera that this default input leaves at zero.
  ParticleThreadInput adding(std::vector<ParticleEmitterAdd> adds) {
    ParticleThreadInput in;
    in.adds = std::move(adds);
    return in;
  }
  // Lets the context submit and acknowledge the thread's outstanding upload.
  void completeTransfers() {
    // Each round waits for the transfer fence and then submits the queued asynchronous transfers;
    // the closing wait lets the last submission finish before the next step looks for the
    // acknowledgement.
    for (int i = 0; i < 2; ++i) {
      vkWaitForFences(context->device, 1, &context->transferFence, VK_TRUE, UINT64_MAX);
      context->submitAsyncTransfers();
    }
    vkWaitForFences(context->device, 1, &context->transferFence, VK_TRUE, UINT64_MAX);
  }
  std::vector<ParticleThreadOutput> outputs() {
    std::vector<ParticleThreadOutput> all;
    ParticleThreadOutput out;
    while (output.tryPop(out)) {
      // Each output may hand back buffers the thread no longer uses; they are destroyed through
      // the context while the queue is drained.
      if (!out.releasedBuffers.empty()) context->destroyBufferList(out.releasedBuffers);
      all.push_back(std::move(out));
    }
    return all;
  }
  const float* vertexOfSlot(uint32_t slot) {
    const Particle& particle = state->particles[slot];
    const ParticleGroupBuffers& group = state->groups[particle.renderGroup];
    // The stride is in bytes, so stride / 4 is floats per vertex; with the twin's 32-byte stride
    // that is 8 floats, and an index entry of 4 points 32 floats into the vertex array.
    return group.vertices.data() + size_t(group.indices[particle.quadIndex]) * (group.stride / 4);
  }

  VulkanContext* context = nullptr;
  std::vector<std::unique_ptr<DynamicLibrary>> libraries;
  ParticleRenderGroupTypes groups;
  ParticleInputMailbox input;
  ThreadSafeQueue<ParticleThreadOutput> output;
  // The clock starts at one second, not zero.
  int64_t clockNanoseconds = 1'000'000'000;
  std::unique_ptr<ParticleThreadState> state;
};

TEST_F(ParticleThreadTest, TheSharedBlockCarriesTheHandlesCameraTimeAndStep) {
  ASSERT_NE(state->shared.rand, nullptr);
  ASSERT_NE(state->shared.noise, nullptr);
  EXPECT_EQ(state->shared.context, state.get());
  EXPECT_NEAR(state->shared.windStrength, 0.04, 1e-12);  // initial strength 0.1 x 0.4
  ParticleThreadInput in;
  in.cameraPosition = {0.0, 1.0, 0.0};  // a pole: the wind stays finite
  in.worldTime = 55.0;
  in.windStrength = 2.0;
  step(in);
  // The step counter starts at zero, so one step gives 1.
  EXPECT_EQ(state->shared.step, 1);
  EXPECT_EQ(state->shared.worldTime, 55.0);
  EXPECT_EQ(state->shared.cameraPosition[1], 1.0);
  // The input strength 2.0 is scaled by the same 0.4 as the initial 0.1: 2.0 × 0.4 = 0.8.
  EXPECT_NEAR(state->shared.windStrength, 0.8, 1e-12);
  const glm::dvec3 wind(state->shared.windVelocity[0], state->shared.windVelocity[1], state->shared.windVelocity[2]);
  EXPECT_TRUE(std::isfinite(wind.x) && std::isfinite(wind.y) && std::isfinite(wind.z));
  EXPECT_NEAR(glm::length(wind), 0.8 / 8388608.0, 1e-12);
  // The wind lies in the tangent plane of the origin.
  EXPECT_NEAR(glm::dot(wind / glm::length(wind), glm::normalize(state->origin)), 0.0, 1e-6);
}

TEST_F(ParticleThreadTest, EmittersParticlesAndTheirQuadsStayConsistent) {
  // Emitter 0: three particles living 2 updates; emitter 1 of an unknown type is dropped.
  step(adding({emitter(0, 3, 2), emitter(1, 1, 0, false, 0, 99)}));
  EXPECT_EQ(state->emitters.size(), 1u);
  EXPECT_EQ(state->particleCount, 3u);
  const ParticleGroupBuffers& group = state->groups[0];
  // Six indices per quad: 3 particles × 6 = 18.
  EXPECT_EQ(group.indexCount, 18u);
  // 64 quads × 4 vertices × 8 floats (32-byte stride / 4) = 2048 floats.
  EXPECT_EQ(group.vertices.size(), 64u * 4 * 8);  // one growth of 64 quads
  // 64 quads in the first growth minus the 3 in use leaves 61 free.
  EXPECT_EQ(group.freeQuads.size(), 61u);
  // Each written quad carries the marker and the particle's own serial number.
  for (uint32_t slot = 0; slot < 3; ++slot) EXPECT_EQ(vertexOfSlot(slot)[3], 7.0f);
  // Every live quad's owner points back at it.
  auto checkOwners = [&] {
    // Each live particle owns exactly one quad, so the owner map and the live count must agree in
    // size.
    ASSERT_EQ(group.quadOwners.size(), state->particleCount);
    for (const auto& [quad, slot] : group.quadOwners) EXPECT_EQ(state->particles[slot].quadIndex, quad);
  };
  checkOwners();
  step();  // the second update drops them all
  EXPECT_EQ(state->particleCount, 0u);
  EXPECT_EQ(group.indexCount, 0u);
  // All 64 quads return to the free list once the particles die.
  EXPECT_EQ(group.freeQuads.size(), 64u);
  checkOwners();
}

TEST_F(ParticleThreadTest, AFinishedEmitterLivesUntilItsLastParticleIsGone) {
  // Finished at once by the library, with two particles living 3 updates.
  step(adding({emitter(4, 2, 3, true)}));
  // Only the finished emitter is present; the library marked it finished as it was added.
  ASSERT_EQ(state->emitters.size(), 1u);
  EXPECT_EQ(state->emitters.begin()->second->emitter.finished, 1);
  // The first step gave the particles their first update; this is the second of three.
  step();
  EXPECT_EQ(state->emitters.size(), 1u) << "particles remain";
  // The third update ends the particles' lifetime, but the emitter survives the step in which it
  // still had particles to update.
  step();
  EXPECT_EQ(state->particleCount, 0u);
  EXPECT_EQ(state->emitters.size(), 1u) << "its particles were updated in this step";
  step();
  EXPECT_TRUE(state->emitters.empty()) << "deleted in the first step with none";
  EXPECT_TRUE(state->mainIdToIndex.empty());

  // Add and remove in one input: added, then finished, and gone without particles.
  ParticleThreadInput in = adding({emitter(5, 0, 0)});
  // The removal is applied after the add in the same input, so emitter 5 exists briefly, is
  // finished, and goes because it has no particles.
  in.removals = {5};
  step(in);
  EXPECT_TRUE(state->emitters.empty());
  // Updates and removals of unknown ids do nothing.
  ParticleThreadInput unknown;
  // A default-initialised update carrying only an id that no emitter has.
  unknown.updates.push_back(ParticleEmitterUpdate{});
  unknown.updates.back().emitterID = 77;
  unknown.removals = {78};
  step(unknown);
  EXPECT_TRUE(state->emitters.empty());
}

TEST_F(ParticleThreadTest, LogicBatchesUseTheirOwnIdsBesideTheMainThreads) {
  ParticleManagerInterface logicSide;
  // The state takes batches from the logic side's queue as well as from the main-thread mailbox.
  state->setLogicBatchQueue(logicSide.batchQueue);
  const double zero[9] = {};
  const double values[4] = {1, 5, 0, 0};
  const double position[3] = {1, 0, 0};
  // The logic side hands out its own ids, starting at 0, which collides with the main-thread id 0
  // added below.
  EXPECT_EQ(logicSide.addEmitter(0, position, zero, values, false), 0u);
  logicSide.flushToParticleThread();
  step(adding({emitter(0, 1, 5)}));  // main-thread id 0 as well
  EXPECT_EQ(state->emitters.size(), 2u);
  EXPECT_EQ(state->mainIdToIndex.size(), 1u);
  EXPECT_EQ(state->logicIdToIndex.size(), 1u);
  // The two maps lead to distinct emitters even though both use id 0.
  EXPECT_NE(state->mainIdToIndex.at(0), state->logicIdToIndex.at(0));

  // The logic side removes its emitter; the main thread's stays.
  logicSide.removeEmitter(0);
  logicSide.flushToParticleThread();
  // Six steps outlast the logic emitter's particle, which lives 5 updates, plus the step in which
  // an emitter with no particles left is deleted.
  for (int i = 0; i < 6; ++i) step();
  EXPECT_EQ(state->emitters.size(), 1u);
  EXPECT_TRUE(state->logicIdToIndex.empty());
  EXPECT_EQ(state->mainIdToIndex.count(0), 1u);
}

TEST_F(ParticleThreadTest, ParticlesAddedDuringAnUpdateAreUpdatedInTheSameStep) {
  // One particle per emitter update, each living 3 updates.
  step(adding({emitter(0, 0, 3, false, 1)}));
  EXPECT_EQ(state->particleCount, 1u);
  EXPECT_EQ(vertexOfSlot(0)[6], 1.0f) << "its first update ran in the step that added it";
  step();
  // The second step adds one more while the first, with updates left, stays alive.
  EXPECT_EQ(state->particleCount, 2u);
}

// The threshold is 21 times the height with a floor of 1.5e-5: at height 0, factor 20 moves the
// camera 3e-4 (no shift) and 22 moves it 3.3e-4 (shift); at height 1e-4 the distances are 2e-3 and
// 2.2e-3.
TEST_F(ParticleThreadTest, OriginShiftsOnlyBeyondTwentyOneTimesTheHeight) {
  struct Case {
    double factor;
    bool shifts;
  };
  for (const Case& c : {Case{20.0, false}, Case{22.0, true}}) {
    for (double height : {0.0, 1e-4}) {
      // The state is not rebuilt between cases, so each case measures from wherever the previous
      // one left the origin.
      const glm::dvec3 start = state->origin;
      ParticleThreadInput in;
      in.height = height;
      in.cameraPosition = start + glm::dvec3(0.0, c.factor * std::max(1.5e-5, height), 0.0);
      step(in);
      // A shift puts the origin exactly on the camera position.
      EXPECT_EQ(state->origin == in.cameraPosition, c.shifts) << c.factor << " " << height;
      if (!c.shifts) {
        EXPECT_EQ(state->origin, start);
      }
    }
  }
}

TEST_F(ParticleThreadTest, DtIsClampedInSpeedAndStall) {
  struct Case {
    double speed, seconds, dt;
  };
  // The expected values fit a speed held between 0 and 10 and an elapsed time held to at most one
  // second: 20 × 0.1 becomes 10 × 0.1 = 1.0, 2 × 2.0 becomes 2 × 1.0 = 2.0, and a speed of -1
  // gives 0.
  for (const Case& c : {Case{1.0, 0.5, 0.5}, Case{20.0, 0.1, 1.0}, Case{2.0, 2.0, 2.0}, Case{-1.0, 0.5, 0.0}}) {
    ParticleThreadInput in;
    in.speedMultiplier = c.speed;
    step(in, c.seconds);
    EXPECT_DOUBLE_EQ(state->lastDt, c.dt) << c.speed << " " << c.seconds;
  }
}

TEST_F(ParticleThreadTest, QueuedInputsAllApplyAndTheNewestGivesCameraAndTime) {
  ParticleThreadInput first = adding({emitter(0, 1, 9)});
  first.worldTime = 1.0;
  first.cameraPosition = {1.0, 0.0, 0.0};
  ParticleThreadInput second = adding({emitter(1, 1, 9)});
  second.worldTime = 2.0;
  second.cameraPosition = {0.0, 0.0, 1.0};
  // Pushed straight to the mailbox, bypassing step(), so both wait for a single step and their
  // cameras are used as given.
  input.push(std::move(first));
  input.push(std::move(second));
  ASSERT_TRUE(state->step());
  EXPECT_EQ(state->emitters.size(), 2u);
  EXPECT_EQ(state->shared.worldTime, 2.0);
  EXPECT_EQ(state->shared.cameraPosition[2], 1.0);
  // Two inputs, one step.
  EXPECT_EQ(state->shared.step, 1);
}

TEST_F(ParticleThreadTest, ALibraryWhoseGroupALaterOneRedefinedInAnotherLayoutAddsNoParticlesToIt) {
  // The narrow library, later in the list, redefines "smokeParticles" with 12-byte vertices and
  // owns "narrowPuff" (index 0); the twin ("smoke" 1, "twinOwn" 2) writes 32 bytes a vertex.
  foundation_test::LogCapture log;
  libraries.push_back(std::make_unique<DynamicLibrary>(threadTestMod("particleNarrow")));
  makeState();
  // Only one group survives the redefinition, and it takes the narrow library's 12-byte layout.
  ASSERT_EQ(state->groups.size(), 1u);
  ASSERT_EQ(state->groups[0].stride, 12u);
  // Twin emitters adding three particles at once and one per update; a narrow one adding two.
  step(adding({emitter(0, 3, 5, false, 1, 1), emitter(1, 3, 5, false, 1, 2), emitter(2, 2, 5, false, 0, 0)}));
  step();
  EXPECT_EQ(state->emitters.size(), 3u);
  ASSERT_EQ(state->particleCount, 2u) << "only the narrow library's";
  for (uint32_t slot = 0; slot < state->particleCount; ++slot) {
    // Type 0 belongs to the narrow library, so each surviving particle uses that library's update
    // function.
    EXPECT_EQ(state->particles[slot].update, state->types.owner(0)->updateParticle) << "slot " << slot;
  }
  // Two particles × 6 indices = 12.
  EXPECT_EQ(state->groups[0].indexCount, 12u);

  std::vector<std::string> errors;
  for (const std::string& line : log.messages()) {
    if (line.find("ERROR:") != std::string::npos) errors.push_back(line);
  }
  // The conflict is reported once, not once per rejected particle, and the message names both
  // library paths.
  ASSERT_EQ(errors.size(), 1u) << log.contents();
  EXPECT_NE(errors[0].find(libraries[0]->path), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find(libraries[1]->path), std::string::npos) << errors[0];
}

TEST_F(ParticleThreadTest, TheFullPoolIgnoresTheNextParticle) {
  // This emitter adds nothing itself; the loop below fills the pool directly.
  step(adding({emitter(0, 0, 1000)}));
  for (uint32_t i = 0; i < ParticleThreadState::kMostLiveParticles; ++i) {
    qbParticleState particle{};
    particle.data[0] = 1000;
    state->addParticle(&state->emitters.begin()->second->emitter, 5, &particle);
  }
  EXPECT_EQ(state->particleCount, ParticleThreadState::kMostLiveParticles);
  qbParticleState particle{};
  // One more than the pool holds: the count stays at the limit.
  state->addParticle(&state->emitters.begin()->second->emitter, 5, &particle);
  EXPECT_EQ(state->particleCount, ParticleThreadState::kMostLiveParticles);
}

TEST_F(ParticleThreadTest, AnEmptiedGroupIsUploadedEmptyOnceAndTheOutputLagsOneUpload) {
  // Two particles give 2 × 6 = 12 indices in the first upload.
  step(adding({emitter(0, 2, 2)}));  // two particles, dropped by the next update
  EXPECT_TRUE(state->uploadInFlight);
  auto first = outputs();
  ASSERT_EQ(first.size(), 1u);
  // Each output reports the last acknowledged upload, and none had been acknowledged before this
  // step.
  EXPECT_EQ(first[0].drawData.at(0).indexCount, 0) << "nothing uploaded before";

  step();  // the particles die; the upload is not acknowledged yet: no output
  EXPECT_TRUE(outputs().empty());
  completeTransfers();
  step();  // the output shows the first upload; the emptied group is uploaded empty
  auto second = outputs();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].drawData.at(0).indexCount, 12);
  // The draw data records the origin in force for that upload.
  EXPECT_EQ(second[0].drawData.at(0).record, state->origin);
  EXPECT_EQ(state->particleCount, 0u);
  EXPECT_TRUE(state->uploadInFlight) << "the empty upload";
  // The emptied group was uploaded in this step, so it is no longer due.
  EXPECT_FALSE(state->groups[0].uploadDue);

  completeTransfers();
  step();
  auto third = outputs();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].drawData.at(0).indexCount, 0);
  EXPECT_FALSE(state->uploadInFlight) << "nothing more to upload";
}

TEST_F(ParticleThreadTest, TheRealThreadRunsStepsAndStopsOnTheStopInput) {
  const std::string logFolder = testing::TempDir() + "particleThreadLog/logs/";
  // The folder is cleared first, so the existence check at the end shows this run wrote the log.
  std::filesystem::remove_all(logFolder);
  ParticleThreadSetup setup;
  setup.vulkanContext = context;
  setup.libraries = &libraries;
  setup.inputQueue = &input;
  setup.outputQueue = &output;
  setup.origin = {1.0, 0.0, 0.0};
  setup.renderGroups = groups;
  setup.logPath = logFolder + "particleLog.log";
  state.reset();
  state = std::make_unique<ParticleThreadState>(setup);
  // From here the state steps on its own thread; the test only pushes inputs and reads outputs.
  state->start();
  input.push(adding({emitter(0, 1, 100)}));
  ParticleThreadOutput out;
  // Blocks until the thread has finished its first step.
  output.pop(out);  // the first step's output
  state->stop();
  EXPECT_FALSE(state->failed);
  // The single particle, with 100 updates to live, is still alive when the thread stops.
  EXPECT_EQ(state->particleCount, 1u);
  EXPECT_EQ(state->shared.rand, nullptr) << "released by the thread";
  EXPECT_TRUE(std::filesystem::exists(setup.logPath));
}

TEST_F(ParticleThreadTest, AFailingLibraryStopsTheStepsButTheThreadStillEndsOnStop) {
  const std::string logPath = testing::TempDir() + "particleThreadFailure/logs/particleLog.log";
  ParticleThreadSetup setup;
  setup.vulkanContext = context;
  setup.libraries = &libraries;
  setup.inputQueue = &input;
  setup.outputQueue = &output;
  setup.origin = {1.0, 0.0, 0.0};
  setup.renderGroups = groups;
  setup.logPath = logPath;
  state.reset();
  state = std::make_unique<ParticleThreadState>(setup);
  state->start();
  // A per-update value of -1 makes the twin emitter fail during the first step.
  input.push(adding({emitter(0, 1, 100, false, -1.0)}));
  // The failure reaches the thread's log; the thread then waits for the stop input.
  auto logText = [&] {
    std::ifstream file(logPath);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  };
  std::string text;
  // Polls the log file every 10 ms for up to about 10 s until an error line appears.
  for (int i = 0; i < 1000 && text.find("ERROR:") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = logText();
  }
  input.push(ParticleThreadInput());  // taken without a step
  state->stop();
  EXPECT_TRUE(state->failed);
  EXPECT_TRUE(output.empty()) << "no step posted anything";
  // The thread failed inside its first step and ran no more.
  EXPECT_EQ(state->shared.step, 1);
  EXPECT_NE(text.find("ERROR:the twin emitter failed"), std::string::npos) << text;
}

// The mailbox between the main thread and the particle thread, on its own.
ParticleThreadInput frameInput(double worldTime) {
  // World time and camera height carry the same number, so a test can tell which frame's values an
  // input ended up with.
  ParticleThreadInput input;
  input.worldTime = worldTime;
  input.cameraPosition = {0.0, worldTime, 0.0};
  return input;
}

TEST(ParticleInputMailboxTest, FrameOnlyInputsFoldIntoTheNewestAndRequestsKeepTheirOrder) {
  ParticleInputMailbox mailbox;
  std::vector<ParticleThreadInput> taken;
  // An empty mailbox yields nothing and returns false.
  EXPECT_FALSE(mailbox.tryTakeAll(taken)) << "nothing queued yet";

  for (int round = 0; round < 2; ++round) {  // the second round reuses the swapped lists
    ParticleThreadInput adds = frameInput(1.0);
    adds.adds.resize(2);
    adds.adds[1].emitterID = 7;
    mailbox.push(std::move(adds));
    mailbox.push(frameInput(2.0));
    ParticleThreadInput removal = frameInput(3.0);
    removal.removals = {7};
    mailbox.push(std::move(removal));
    mailbox.push(frameInput(4.0));
    mailbox.push(frameInput(5.0));

    ASSERT_TRUE(mailbox.tryTakeAll(taken));
    // The frame-only pushes fold into the newest queued input: 2.0 into the adding input, 4.0 and
    // 5.0 into the removal.
    ASSERT_EQ(taken.size(), 2u) << "only inputs with requests keep a place of their own";
    EXPECT_EQ(taken[0].adds.size(), 2u);
    EXPECT_EQ(taken[0].worldTime, 2.0) << "the later frame values folded into the adding input";
    EXPECT_EQ(taken[1].removals, (std::set<uint32_t>{7}));
    EXPECT_EQ(taken[1].worldTime, 5.0);
    EXPECT_EQ(taken[1].cameraPosition.y, 5.0);
    EXPECT_FALSE(mailbox.tryTakeAll(taken));
    // A take that finds nothing also leaves the vector empty.
    EXPECT_TRUE(taken.empty());
  }

  mailbox.push(frameInput(6.0));
  mailbox.push(frameInput(7.0));
  ASSERT_TRUE(mailbox.tryTakeAll(taken));
  // With no requests at all, the frame-only inputs still yield one input holding the newest
  // values.
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].worldTime, 7.0);
}

// Only the push that lands on an empty mailbox wakes the taker, and none while a paced taker waits
// out its interval; pushes that wake nobody must never leave it asleep with something to take.
class ParticleInputMailboxWakeTest : public ::testing::TestWithParam<std::chrono::nanoseconds> {};

TEST_P(ParticleInputMailboxWakeTest, AWaitingTakerWakesForEveryBurstAndSeesTheNewestFrame) {
  constexpr int kBursts = 300;
  // The cases run unpaced and with a 1 ms interval.
  ParticleInputMailbox mailbox(GetParam());
  std::atomic<double> newestSeen{0.0};
  std::promise<void> sawLast;
  std::thread taker([&] {
    std::vector<ParticleThreadInput> taken;
    bool announced = false;
    while (mailbox.takeAll(taken)) {
      // A take may return true with nothing in it; those wakes are skipped.
      if (taken.empty()) continue;
      newestSeen = taken.back().worldTime;
      // The promise is set only once, since a second set_value would throw.
      if (!announced && newestSeen == 3.0 * kBursts) {
        announced = true;
        sawLast.set_value();
      }
    }
  });
  std::future<void> last = sawLast.get_future();
  for (int burst = 1; burst <= kBursts; ++burst) {
    // Burst b pushes world times 3b - 2, 3b - 1 and 3b, so the final frame is 3 × 300 = 900.
    for (int i = 2; i >= 0; --i) mailbox.push(frameInput(3.0 * burst - i));
    if (burst % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the taker sleeps again
  }
  const bool woke = last.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  ParticleThreadInput stop;
  stop.type = PARTICLE_THREAD_STOP;
  // The stop input makes takeAll return false, ending the taker's loop.
  mailbox.push(std::move(stop));
  taker.join();
  EXPECT_TRUE(woke) << "the taker stopped at world time " << newestSeen.load();
}

INSTANTIATE_TEST_SUITE_P(Intervals, ParticleInputMailboxWakeTest,
                         ::testing::Values(std::chrono::nanoseconds(0), std::chrono::nanoseconds(1'000'000)));

// A paced take waits until the interval after the previous take began and then takes everything
// pushed meanwhile, folded as ever; the stop input cuts the wait short.
TEST(ParticleInputMailboxTest, APacedTakerTakesAnIntervalsInputsTogetherAndStopsAtOnce) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kInterval = std::chrono::milliseconds(200);
  ParticleInputMailbox mailbox(kInterval);
  std::vector<ParticleThreadInput> taken;
  mailbox.push(frameInput(1.0));
  const Clock::time_point before = Clock::now();
  // `before` is read ahead of this take, so the next take's wait is measured from when this one
  // began.
  ASSERT_TRUE(mailbox.takeAll(taken)) << "the first take does not wait";
  ASSERT_EQ(taken.size(), 1u);
  mailbox.push(frameInput(2.0));
  ParticleThreadInput removal = frameInput(3.0);
  removal.removals = {4};
  mailbox.push(std::move(removal));
  mailbox.push(frameInput(5.0));
  ASSERT_TRUE(mailbox.takeAll(taken));
  EXPECT_GE(Clock::now() - before, kInterval) << "taken before the interval ended";
  ASSERT_EQ(taken.size(), 2u);
  // The frame at 2.0 had no earlier queued input to fold into, so it keeps its own place; 5.0
  // folds into the removal.
  EXPECT_EQ(taken[0].worldTime, 2.0);
  EXPECT_EQ(taken[1].removals, (std::set<uint32_t>{4}));
  EXPECT_EQ(taken[1].worldTime, 5.0);

  ParticleInputMailbox slow(std::chrono::seconds(30));
  slow.push(frameInput(1.0));
  ASSERT_TRUE(slow.takeAll(taken));
  std::atomic<bool> stopped{false};
  const Clock::time_point start = Clock::now();
  // This take must wait out the 30 s interval, unless the stop input cuts it short.
  std::thread taker([&] { stopped = !slow.takeAll(taken); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  slow.push(frameInput(2.0));  // wakes nobody
  ParticleThreadInput stop;
  stop.type = PARTICLE_THREAD_STOP;
  slow.push(std::move(stop));
  taker.join();
  EXPECT_TRUE(stopped);
  // A return within 10 s shows the stop ended the wait rather than the interval.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "the stop waited out the interval";
}

TEST(ParticleInputMailboxTest, TheStopInputWinsAndWakesAWaitingTaker) {
  ParticleInputMailbox mailbox;
  std::vector<ParticleThreadInput> taken;
  bool tookStep = false;
  // Starts true, so a false result shows takeAll really returned false after the stop.
  bool tookAfterStop = true;
  std::promise<void> stepTaken;
  std::thread taker([&] {
    tookStep = mailbox.takeAll(taken) && taken.size() == 1 && taken[0].worldTime == 1.0;
    stepTaken.set_value();
    tookAfterStop = mailbox.takeAll(taken);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most likely waiting by now
  mailbox.push(frameInput(1.0));
  stepTaken.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // waiting again, on nothing
  ParticleThreadInput stop;
  stop.type = PARTICLE_THREAD_STOP;
  mailbox.push(std::move(stop));
  taker.join();
  EXPECT_TRUE(tookStep);
  EXPECT_FALSE(tookAfterStop);

  mailbox.push(frameInput(2.0));
  // Once pushed, the stop stays in the mailbox and outranks any later frame.
  EXPECT_FALSE(mailbox.takeAll(taken)) << "the stop stays and wins over a later step";
  EXPECT_TRUE(taken.empty());
}

// Frames pushed while the taker takes: every taken input carries the values of one frame (the frame
// slot is never read half written), the newest values never go back, the requests arrive in order
// and the last frame is seen.
TEST(ParticleInputMailboxTest, FramesPushedDuringTakesAreTakenWholeAndRequestsInOrder) {
  constexpr int kFrames = 200000;
  constexpr int kRequestEvery = 1000;
  // Each field is a different function of t, so an input mixing the values of two frames fails the
  // check below.
  const auto frameOf = [](double t) { return ParticleFrame{{t, -t, 2.0 * t}, t + 0.5, 3.0 * t, t, -t}; };
  ParticleInputMailbox mailbox;
  std::atomic<double> newestSeen{0.0};
  int tornInputs = 0;
  bool wentBack = false;
  std::vector<uint32_t> removals;
  std::thread taker([&] {
    std::vector<ParticleThreadInput> taken;
    while (mailbox.takeAll(taken)) {
      for (const ParticleThreadInput& input : taken) {
        const ParticleFrame expected = frameOf(input.worldTime);
        if (input.cameraPosition != expected.cameraPosition || input.height != expected.height ||
            input.speedMultiplier != expected.speedMultiplier || input.windStrength != expected.windStrength) {
          ++tornInputs;
        }
        removals.insert(removals.end(), input.removals.begin(), input.removals.end());
      }
      if (taken.back().worldTime < newestSeen) wentBack = true;
      newestSeen = taken.back().worldTime;
    }
  });
  for (int k = 1; k <= kFrames; ++k) {
    const ParticleFrame frame = frameOf(k);
    // Every 1000th frame goes in as a full input carrying removal k / 1000, giving ids 1 to 200 in
    // push order; the rest go through pushFrame.
    if (k % kRequestEvery == 0) {
      ParticleThreadInput input;
      input.cameraPosition = frame.cameraPosition;
      input.height = frame.height;
      input.speedMultiplier = frame.speedMultiplier;
      input.worldTime = frame.worldTime;
      input.windStrength = frame.windStrength;
      input.removals = {static_cast<uint32_t>(k / kRequestEvery)};
      mailbox.push(std::move(input));
    } else {
      mailbox.pushFrame(frame);
    }
  }
  // One last frame-only push, 200001, which the taker must see.
  mailbox.pushFrame(frameOf(kFrames + 1));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits up to 20 s for the taker to reach the final frame before sending the stop.
  while (newestSeen != kFrames + 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double last = newestSeen;
  ParticleThreadInput stop;
  stop.type = PARTICLE_THREAD_STOP;
  mailbox.push(std::move(stop));
  taker.join();
  EXPECT_EQ(last, kFrames + 1.0);
  EXPECT_EQ(tornInputs, 0);
  EXPECT_FALSE(wentBack);
  std::vector<uint32_t> expected;
  for (uint32_t id = 1; id <= kFrames / kRequestEvery; ++id) expected.push_back(id);
  // The removals must arrive exactly once each and in the order they were pushed.
  EXPECT_EQ(removals, expected);
}

}  // namespace
