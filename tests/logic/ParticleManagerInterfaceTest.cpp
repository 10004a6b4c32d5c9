/*
 * Drives a ParticleManagerInterface through the Lua bridge that a script loads with vxrequire, and
 * checks what reaches the particle side. Scripts call addEmitter, updateEmitter and removeEmitter
 * on the bridge. The interface holds these requests until flushToParticleThread moves them, as one
 * EmitterBatch, onto batchQueue, which the tests empty with tryPop. The checks cover the id
 * sequence, the byte layout of add and update records, rejected arguments, a queue that outlives
 * its interface, and the same flow driven by a running logic frame.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "LogicHarness.h"
#include "foundation/Paths.h"
#include "logic/ParticleManagerInterface.h"
#include "render/RenderTestSupport.h"
#include "scripting/ScriptingTestSupport.h"

namespace {

using scripting_test::eval;
using scripting_test::run;

class ParticleManagerInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment = std::make_unique<VXLuaEnvironment>(getResourcePath("scripts/"), "Logic");
    // registerLua runs before the script below requires the bridge module, and the type map given
    // here is what bridgeModule.emitterTypes reads back in the first test.
    particles.registerLua(environment.get(), {{"smoke", 0}, {"twinOwn", 1}});
    // rot holds 1 to 9 and vals holds 10 to 40, so every number is distinct and each can be found
    // at its own offset in the records checked below.
    run(*environment,
        "vxm = vxrequire('common/vxm')\n"
        "bridgeModule = vxrequire('logicThread/particleManagerInterface')\n"
        "bridge = bridgeModule.bridge\n"
        "pos = vxm.vec3(1, 2, 3)\n"
        "rot = vxm.mat3(1, 2, 3, 4, 5, 6, 7, 8, 9)\n"
        "vals = vxm.vec4(10, 20, 30, 40)\n");
  }

  // Pops every batch queued so far, in pop order, so an empty result means no flush pushed
  // anything.
  std::vector<EmitterBatch> drain() {
    std::vector<EmitterBatch> batches;
    EmitterBatch batch;
    while (particles.batchQueue->tryPop(batch)) batches.push_back(std::move(batch));
    return batches;
  }

  // Declared before environment, so it is destroyed after environment.
  ParticleManagerInterface particles;
  std::unique_ptr<VXLuaEnvironment> environment;
};

TEST_F(ParticleManagerInterfaceTest, SetBridgeReceivesTheInterfaceAndTheEmitterTypes) {
  EXPECT_EQ(eval(*environment, "bridgeModule.emitterTypes.smoke"), "0");
  EXPECT_EQ(eval(*environment, "bridgeModule.emitterTypes.twinOwn"), "1");
  EXPECT_EQ(eval(*environment, "bridge ~= nil"), "true");
}

TEST_F(ParticleManagerInterfaceTest, ScriptRequestsBecomeExactRecordsOfOneBatchPerFrame) {
  // Ids come from one counter in call order, whatever the type index: 0, 1 and 2 here, and a nil
  // flag is still accepted.
  EXPECT_EQ(eval(*environment, "bridge:addEmitter(1, pos, rot, vals, true)"), "0");
  EXPECT_EQ(eval(*environment, "bridge:addEmitter(0, pos, rot, vals, false)"), "1");
  EXPECT_EQ(eval(*environment, "bridge:addEmitter(7, pos, rot, vals, nil)"), "2");
  run(*environment, "bridge:updateEmitter(1, pos, rot, vals, true)");
  run(*environment, "bridge:removeEmitter(2)");
  // The second removal of id 2 collapses into the first, because removals is a std::set.
  run(*environment, "bridge:removeEmitter(2)");
  // One flush turns all six requests into a single batch.
  particles.flushToParticleThread();

  std::vector<EmitterBatch> batches = drain();
  ASSERT_EQ(batches.size(), 1u);
  const EmitterBatch& batch = batches[0];
  ASSERT_EQ(batch.adds.size(), 3u);
  ASSERT_EQ(batch.updates.size(), 1u);
  EXPECT_EQ(batch.removals, (std::set<uint32_t>{2}));

  // The add record, byte by byte at the offsets the libraries read.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&batch.adds[0]);
  // memcpy reads each field without relying on the alignment of the raw bytes.
  auto u32 = [&](size_t offset) { uint32_t v; std::memcpy(&v, bytes + offset, 4); return v; };
  auto f64 = [&](size_t offset) { double v; std::memcpy(&v, bytes + offset, 8); return v; };
  EXPECT_EQ(u32(0), 0u);
  EXPECT_EQ(u32(8), 0u);
  EXPECT_EQ(bytes[12], 0);
  // The doubles at 16 and 32 are the x and z of pos (1 and 3).
  EXPECT_EQ(f64(16), 1.0);
  EXPECT_EQ(f64(32), 3.0);
  // The nine rotation doubles run in order from 40 to 104 (1 to 9), and the four values run from
  // 128 to 152 (10 to 40).
  for (int i = 0; i < 9; ++i) EXPECT_EQ(f64(40 + 8 * i), i + 1.0) << i;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f64(128 + 8 * i), 10.0 * (i + 1)) << i;
  // Both 32-bit words after the values read 1 for this call.
  EXPECT_EQ(u32(160), 1u);
  EXPECT_EQ(u32(164), 1u);
  // The gaps between fields must read zero, so the whole record, padding included, is zeroed
  // before it is filled.
  for (size_t offset : {4u, 13u, 14u, 15u}) EXPECT_EQ(bytes[offset], 0) << offset;
  for (size_t offset = 112; offset < 128; ++offset) EXPECT_EQ(bytes[offset], 0) << offset;
  for (size_t offset = 168; offset < 176; ++offset) EXPECT_EQ(bytes[offset], 0) << offset;
  EXPECT_EQ(batch.adds[1].emitter.scriptBool, 0);
  EXPECT_EQ(batch.adds[1].emitter.globalTypeIndex, 0);
  EXPECT_EQ(batch.adds[2].emitter.globalTypeIndex, 7);  // not checked here

  const auto* update = reinterpret_cast<const uint8_t*>(&batch.updates[0]);
  double rotation5;
  // In the update record the rotation starts at offset 32, so its fifth element (index 4, value 5)
  // lies at 32 + 8 x 4 = 64.
  std::memcpy(&rotation5, update + 32 + 8 * 4, 8);
  EXPECT_EQ(batch.updates[0].emitterID, 1u);
  EXPECT_EQ(rotation5, 5.0);
  // Byte 136 carries the true flag, and the seven bytes after it are zero padding.
  EXPECT_EQ(update[136], 1);
  for (size_t offset = 137; offset < 144; ++offset) EXPECT_EQ(update[offset], 0) << offset;

  // The pending requests were emptied: the next frame without requests pushes nothing.
  particles.flushToParticleThread();
  EXPECT_TRUE(drain().empty());
  // Ids are not reused: after 0, 1 and 2, and the removal of 2, the next add gets 3.
  EXPECT_EQ(eval(*environment, "bridge:addEmitter(0, pos, rot, vals, false)"), "3");
}

TEST_F(ParticleManagerInterfaceTest, AWrongArgumentIsAScriptErrorAndAddsNothing) {
  // A plain table in place of a vec3, or a vec4 in place of a mat3, makes the call raise an error
  // that pcall catches, and select(2, ...) picks out the error value.
  EXPECT_EQ(eval(*environment, "select(2, pcall(bridge.addEmitter, bridge, 0, {1, 2, 3}, rot, vals, false)) ~= nil"),
            "true");
  EXPECT_EQ(eval(*environment, "select(2, pcall(bridge.updateEmitter, bridge, 0, pos, vals, vals, false)) ~= nil"),
            "true");
  particles.flushToParticleThread();
  EXPECT_TRUE(drain().empty());
  // A rejected add consumes no id.
  EXPECT_EQ(particles.nextEmitterId, 0u);
}

TEST(ParticleBatchQueueTest, TheQueueOutlivesTheInterface) {
  std::shared_ptr<ThreadSafeQueue<EmitterBatch>> kept;
  {
    ParticleManagerInterface particles;
    // batchQueue is a shared_ptr, so this copy keeps the queue and its batch alive after the
    // interface is gone.
    kept = particles.batchQueue;
    const double zero[9] = {};
    particles.addEmitter(0, zero, zero, zero, false);
    // An add and a removal of id 0 in the same frame do not cancel each other: the batch carries
    // both.
    particles.removeEmitter(0);
    particles.flushToParticleThread();
  }
  EmitterBatch batch;
  ASSERT_TRUE(kept->tryPop(batch));
  EXPECT_EQ(batch.adds.size(), 1u);
  EXPECT_EQ(batch.removals.count(0), 1u);
}

}  // namespace

// The logic thread's own interface: registered at the initialisation, flushed once per logic frame.
namespace logic_test {
namespace {

class LogicParticlesTest : public render_test::ValidatedTest {
 protected:
  TestMainEnd main;
};

// The script registers a logic-thread function that adds one emitter, removes it at once and
// returns its id.
TEST_F(LogicParticlesTest, ALogicFrameHandsTheScriptsRequestsOverAsOneBatch) {
  main.world.logicScript = R"(
    local particles = vxrequire("logicThread/particleManagerInterface")
    local vxm = vxrequire("common/vxm")
    vxrequire("logicThread/logic").bridge:registerLogicThreadLocalFunction("emit", function()
      local id = particles.bridge:addEmitter(3, vxm.vec3(1, 0, 0), vxm.mat3(),
                                             vxm.vec4(1, 2, 3, 4), true)
      particles.bridge:removeEmitter(id)
      return id
    end)
  )";
  main.loadPreparedWorld();
  main.makeClientWorld();
  ASSERT_NE(main.logic().particleInterface, nullptr);
  // Keeps its own reference to the queue so it can read the batches the logic frames push.
  auto queue = main.logic().particleInterface->batchQueue;
  // Two frames with no script requests must leave the queue empty.
  main.runFrames(2);
  EXPECT_TRUE(queue->empty()) << "frames without requests push nothing";

  main.post(LOGIC_INPUT_CALL_LOGIC_THREAD_FUNCTION, main.makeCall("emit", "nil", "emit"));
  ASSERT_TRUE(main.pumpUntil([&] { return main.received("emit") != "nil"; })) << main.logicLog();
  EXPECT_EQ(main.received("emit"), "0");
  // One more frame flushes the requests made during the call as a single batch.
  main.runFrames(1);
  EmitterBatch batch;
  ASSERT_TRUE(queue->tryPop(batch));
  ASSERT_EQ(batch.adds.size(), 1u);
  EXPECT_EQ(batch.adds[0].emitter.globalTypeIndex, 3);
  EXPECT_EQ(batch.adds[0].emitter.values[3], 4.0);
  EXPECT_EQ(batch.removals, (std::set<uint32_t>{0}));
  // Exactly one batch was pushed.
  EXPECT_FALSE(queue->tryPop(batch));
}

}  // namespace
}  // namespace logic_test
