// The client objects' render data on the shared window context: uploads recorded into a real
// background-transfer producer, snapshots filled only after the acknowledgement, buffers handed
// back for release after every snapshot naming them, the render origin's shift.
#include <cstring>

#include "ClientGOMTestFixture.h"
#include "render/RenderTestSupport.h"
#include "render/AsyncTransfers.h"
#include "scripting/LuaSerialization.h"

namespace cgom_test {
namespace {

// Fixture on the shared window context. Each test must end with the same count of validation
// messages it started with, so a validation message raised by the manager's uploads fails the test
// in TearDown.
class ClientGOMRenderDataTest : public ClientGOMTest {
 protected:
  // Built on the shared window context, so the manager's buffers are real device allocations that
  // the producer's command buffers can upload into.
  ClientGOMRenderDataTest() : ClientGOMTest(render_test::sharedWindowContext().context) {}
  void SetUp() override {
    // Read before anything is created, so TearDown counts only the messages raised during this
    // test.
    errorsAtStart = render_test::validationErrorCount();
    // The producer uses the world's own context, so the command buffers it begins can record the
    // manager's uploads.
    producer = std::make_unique<AsyncTransferProducer>(world.context);
    // Starts at the manager's origin. Every frame passes it, so a test that never moves it keeps a
    // standing viewer.
    viewer = gom.origin;
  }
  void TearDown() override {
    // Any upload still awaiting acknowledgement is presented through before the producer is
    // destroyed.
    acknowledge();
    producer.reset();
    // gtest evaluates the streamed log only when the comparison fails, so the log is read only
    // then.
    EXPECT_EQ(render_test::validationErrorCount(), errorsAtStart) << render_test::validationLog();
  }

  // One logic frame as the logic thread runs it: acknowledgements taken, the manager's frame, its
  // uploads recorded when none is in flight and it has work. The frame's snapshot.
  ClientGOMRenderData frame(double heightAboveTerrain = 1.0) {
    // True only while an earlier upload awaits acknowledgement and none has arrived yet. Because
    // of the short-circuit &&, takeAcknowledgements is called only when one is awaited.
    const bool inFlight = producer->awaitingAcknowledgement() && !producer->takeAcknowledgements();
    // The manager learns whether an upload is in flight. In such frames the snapshot stays
    // unfilled and carries only transforms and attachments, as the first test checks.
    gom.updateFrame(inFlight, viewer, heightAboveTerrain, 0.0, 1.0);
    // Uploads are recorded only with none in flight, so at most one submission awaits
    // acknowledgement at any time.
    if (!inFlight && gom.hasPendingUploads()) {
      // The begin, record and submit calls must come in this order: recordRenderUploads writes
      // into the command buffer that beginUpload hands out.
      VkCommandBuffer commandBuffer = producer->beginUpload();
      gom.recordRenderUploads(commandBuffer);
      producer->submitUpload();
    }
    std::vector<ClientGOMRenderData> snapshots = world.takeSnapshots();
    // Each updateFrame must publish exactly one snapshot. If none came, an empty default snapshot
    // is returned so callers can still read its fields.
    EXPECT_EQ(snapshots.size(), 1u) << "one snapshot per frame";
    return snapshots.empty() ? ClientGOMRenderData{} : std::move(snapshots.back());
  }
  // Presents frames until the producer's upload was acknowledged.
  void acknowledge() {
    // Presents at most 20 cleared frames. It stops at once when nothing is awaited or the producer
    // was reset, so it may be called with no upload in flight.
    for (int i = 0; i < 20 && producer && producer->awaitingAcknowledgement(); ++i) {
      render_test::presentClearFrame(*world.context);
      // Returns as soon as the acknowledgement is taken, so the next frame sees nothing awaited.
      if (producer->takeAcknowledgements()) return;
    }
  }
  // Frames (each acknowledged) until one is filled.
  ClientGOMRenderData nextFilled() {
    // A change recorded in one frame is published filled only in a later frame, after its
    // acknowledgement. So up to four acknowledged frames are tried.
    for (int i = 0; i < 4; ++i) {
      ClientGOMRenderData data = frame();
      acknowledge();
      if (data.filled) return data;
    }
    ADD_FAILURE() << "no filled snapshot";
    return {};
  }
  // Matches by Vulkan handle whether this snapshot hands the buffer back for release.
  static bool releases(const ClientGOMRenderData& data, VkBuffer buffer) {
    for (const VMABuffer& released : data.releasedBuffers) {
      if (released.buffer == buffer) return true;
    }
    return false;
  }

  int errorsAtStart = 0;
  std::unique_ptr<AsyncTransferProducer> producer;
  glm::dvec3 viewer{0.0};
};

TEST_F(ClientGOMRenderDataTest, ANewDynamicObjectIsPublishedOnlyAfterItsUploadWasAcknowledged) {
  // The hook answers with a table holding the model path and the id. The published record carries
  // it serialized, and the end of the test reads it back.
  lua("clientGOMTest.hooks.getCompositeModelInfo = function(id) return { path = 'walker.glb', id = id } end");
  // triangleModel(2) gives the 6 vertices checked on the record below.
  const int32_t model = gom.addTestModel(triangleModel(2));
  placeWithModel(0x35, model, -1, RENDER_TYPE_DYNAMIC, true);
  ClientGameObject* rider = world.load(0x55, leaf, at(1.0));

  // This frame records the object's upload, but its snapshot cannot be filled before the
  // acknowledgement.
  const ClientGOMRenderData first = frame();
  EXPECT_EQ(first.filled, 0);
  ASSERT_TRUE(producer->awaitingAcknowledgement());

  // While the upload is in flight the frames carry only transforms and attachments.
  const glm::dvec3 moved = at(9.0);
  // A move and a child attachment made while the upload is in flight.
  EXPECT_TRUE(gom.dynamicObjectMoved(0x35, moved, glm::dvec3(0.0), glm::dmat3(1.0), false));
  gom.getClientObject(0x35)->addChildObjectWithKey(rider, "seat", glm::dvec3(0.0, 1.0, 0.0), glm::dmat3(1.0));
  // Transforms and attachments need no upload, so they reach the snapshot even now. Records,
  // released buffers and instance bindings wait.
  const ClientGOMRenderData inFlight = frame();
  EXPECT_EQ(inFlight.filled, 0);
  EXPECT_TRUE(inFlight.dynamicObjects.empty());
  EXPECT_TRUE(inFlight.releasedBuffers.empty());
  for (const auto& bindings : inFlight.instanceBufferBindings) EXPECT_TRUE(bindings.empty());
  ASSERT_EQ(inFlight.transforms.count(0x35), 1u);
  EXPECT_EQ(inFlight.transforms.at(0x35).pos, moved);
  EXPECT_EQ(inFlight.childAttachments.at(0x55).parentID, 0x35u);
  // The pending queues are moved into the snapshot, so the same change is not handed over a second
  // time.
  EXPECT_TRUE(gom.pendingTransforms.empty());
  EXPECT_TRUE(gom.pendingChildAttachments.empty());

  acknowledge();
  const ClientGOMRenderData published = frame();
  EXPECT_EQ(published.filled, 1);
  ASSERT_EQ(published.dynamicObjects.count(0x35), 1u);
  const DynamicObjectRenderRecord& record = published.dynamicObjects.at(0x35);
  EXPECT_NE(record.vertices.buffer.buffer, VK_NULL_HANDLE);
  EXPECT_EQ(record.vertices.count, 6u);
  EXPECT_EQ(record.edgeDecals.count, 0u);
  EXPECT_EQ(record.modelIndex, model);
  EXPECT_EQ(record.children.at(0x55).key, "seat");
  // compositeModelInfo is a serialized Lua value. It is read back in the world's Lua state to find
  // the hook's path.
  LuaRef info(world.environment().state());
  ASSERT_TRUE(deserializeLuaValue(info, record.compositeModelInfo));
  EXPECT_EQ(LuaRef(info["path"]).cast<std::string>(), "walker.glb");
  // The move was already handed over in the in-flight frame.
  EXPECT_TRUE(published.transforms.empty());
}

TEST_F(ClientGOMRenderDataTest, AFrameHandsOverItsTransformsInIDOrderWithTheLatestOfEachObject) {
  const int32_t model = gom.addTestModel(triangleModel());
  // The frame after placing records the three objects' uploads, so later frames have no uploads in
  // flight to hold back the transforms.
  for (uint64_t id : {0x35u, 0x36u, 0x37u}) placeWithModel(id, model, -1, RENDER_TYPE_DYNAMIC, true);
  frame();

  // Moved out of ID order, one of them twice, the other twice in a row.
  struct Move {
    uint64_t id;
    double east;
  };
  // Five writes: 0x37 first, 0x35 in between, 0x37 again and 0x36 twice in a row. The snapshot
  // must hold one entry per ID, in ascending order, each with its last write.
  for (const Move& move : {Move{0x37, 20.0}, Move{0x35, 21.0}, Move{0x37, 22.0}, Move{0x36, 23.0}, Move{0x36, 24.0}}) {
    EXPECT_TRUE(gom.dynamicObjectMoved(move.id, at(move.east), glm::dvec3(0.0), glm::dmat3(1.0), false));
  }
  const ClientGOMRenderData moved = frame();
  ASSERT_TRUE(moved.transforms.sorted());
  std::vector<uint64_t> ids;
  for (const auto& [id, transform] : moved.transforms) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{0x35, 0x36, 0x37}));
  EXPECT_EQ(moved.transforms.at(0x35).pos, at(21.0));
  EXPECT_EQ(moved.transforms.at(0x36).pos, at(24.0)) << "the latest write of an object wins";
  EXPECT_EQ(moved.transforms.at(0x37).pos, at(22.0));
  EXPECT_TRUE(gom.pendingTransforms.empty());
}

TEST_F(ClientGOMRenderDataTest, AnObjectHiddenByTheLimitIsDroppedAndItsBuffersReleasedLater) {
  const int32_t model = gom.addTestModel(triangleModel());
  ClientGameObject* near = placeWithModel(0x35, model, -1, RENDER_TYPE_DYNAMIC, true);
  // Two dynamic objects at the same model; the viewer stands on the near one, so the far one ranks
  // second.
  placeWithModel(0x3f5, model, -1, RENDER_TYPE_DYNAMIC, true);  // farther along the ground
  viewer = near->pos;
  const ClientGOMRenderData shown = nextFilled();
  ASSERT_EQ(shown.dynamicObjects.size(), 2u);
  // The handles are copied out as values, because the StaticBuffer may be destroyed once it is
  // released.
  const StaticBuffer* farBuffer = gom.dynamicVertexBuffers.at(0x3f5).get();
  const VkBuffer farDevice = farBuffer->deviceBuffer.buffer;
  const VkBuffer farStaging = farBuffer->staging.buffer;

  // A limit of one boned object, and clearing allDynamicObjectsShown, makes the manager rank the
  // objects again and hide the farther one.
  gom.maxRenderedBonedObjects = 1;
  gom.allDynamicObjectsShown = false;
  const ClientGOMRenderData dropped = nextFilled();
  EXPECT_TRUE(gom.getClientObject(0x3f5)->hiddenDueToObjectLimit);
  EXPECT_EQ(dropped.removedDynamicObjects, std::set<uint64_t>{0x3f5});
  // The dropping snapshot must not release the buffers, because earlier snapshots still name them.
  // Release comes in one of the next three filled snapshots, and the staging buffer goes with the
  // device buffer.
  EXPECT_FALSE(releases(dropped, farDevice)) << "the snapshot that drops it still may not free it";
  int releasedIn = 0;
  for (int i = 0; i < 3 && !releasedIn; ++i) {
    const ClientGOMRenderData later = nextFilled();
    if (releases(later, farDevice)) {
      releasedIn = i + 1;
      EXPECT_TRUE(releases(later, farStaging));
    }
  }
  EXPECT_GT(releasedIn, 0);

  // Shown again when the limit allows: its buffers are made anew.
  gom.maxRenderedBonedObjects = 512;
  gom.allDynamicObjectsShown = false;
  ClientGOMRenderData back = nextFilled();
  // The first filled snapshot after the change may come from a recording made before it, so one
  // more is tried.
  if (!back.dynamicObjects.count(0x3f5)) back = nextFilled();  // the first may be an earlier recording's
  ASSERT_EQ(back.dynamicObjects.count(0x3f5), 1u);
  EXPECT_EQ(back.dynamicObjects.at(0x3f5).vertices.count, 3u);
  EXPECT_FALSE(gom.getClientObject(0x3f5)->hiddenDueToObjectLimit);
}

TEST_F(ClientGOMRenderDataTest, SubModelsOfDynamicObjectsAreBuiltAndEmptyOnesListedInEveryFilledSnapshot) {
  const int32_t model = gom.addTestModel(triangleModel());
  // A default Model has nothing to draw, so a sub-model using it gets no buffer.
  const int32_t nothing = gom.addTestModel(Model());
  // A dynamic object with a static sub-model "part", which nests "inner", and an empty sub-model
  // "ghost".
  ClientGameObject* o = world.load(0x35, leaf, at(1.0), RENDER_TYPE_DYNAMIC, true);
  o->subModels["part"].model = gom.getModel(model);
  o->subModels["part"].renderType = RENDER_TYPE_STATIC;
  o->subModels["part"].children["inner"].model = gom.getModel(model);
  o->subModels["ghost"].model = gom.getModel(nothing);
  gom.setModelIndex(0x35, model);

  const ClientGOMRenderData first = nextFilled();
  ASSERT_EQ(first.dynamicObjectAssignSubModels.count(0x35), 1u);
  const auto& assigned = first.dynamicObjectAssignSubModels.at(0x35);
  ASSERT_EQ(assigned.count("part"), 1u);
  // 6 = the part's 3 vertices plus the 3 of its nested child, built into one buffer.
  EXPECT_EQ(assigned.at("part").vertices.count, 6u) << "the part's triangle and its nested one";
  EXPECT_EQ(assigned.at("part").modelIndex, model);
  EXPECT_EQ(assigned.count("ghost"), 0u);
  EXPECT_EQ(first.dynamicObjectEmptySubModels.at(0x35), std::set<std::string>{"ghost"});

  // A static object gives the manager new work, so another upload is recorded and a further
  // snapshot fills.
  placeWithModel(0x55, model);  // a static object: more to record
  const ClientGOMRenderData second = nextFilled();
  // Built sub-models are assigned only in the snapshot that first carries them. The empty list,
  // though, is repeated in every filled snapshot.
  EXPECT_TRUE(second.dynamicObjectAssignSubModels.empty()) << "built once";
  EXPECT_EQ(second.dynamicObjectEmptySubModels.at(0x35), std::set<std::string>{"ghost"});

  // A removed sub-model's buffers go; it is listed as having nothing to draw.
  const VkBuffer partBuffer = gom.subModelVertexBuffers.at(0x35).at("part")->deviceBuffer.buffer;
  o->subModels.erase("part");
  // The manager is told of the removal, and the object is marked changed so the next recording
  // rebuilds its sub-models.
  gom.subModelChangedForObject(0x35, "part", false);
  gom.renderChangedObjectIDs.insert(0x35);
  const ClientGOMRenderData third = nextFilled();
  EXPECT_EQ(third.dynamicObjectEmptySubModels.at(0x35), (std::set<std::string>{"ghost", "part"}));
  bool released = releases(third, partBuffer);
  // Up to two more tries. Each one marks the object changed again, so every frame has work to
  // record and fills a snapshot.
  for (int i = 0; i < 2 && !released; ++i) {
    gom.renderChangedObjectIDs.insert(0x35);
    released = releases(nextFilled(), partBuffer);
  }
  EXPECT_TRUE(released);
}

TEST_F(ClientGOMRenderDataTest, UploadsArePendingForChangedRecordsAndWhatTheLimitWouldChangeOnly) {
  // Frames until the uploads are recorded and published and nothing is pending any more (buffers
  // given up take two more recordings to reach the renderer); false when that does not come.
  auto settles = [&] {
    for (int i = 0; i < 6; ++i) {
      acknowledge();
      // snapshotPending is checked as well, so recorded work that is not yet published still
      // counts as unsettled.
      if (!gom.hasPendingUploads() && !gom.snapshotPending) return true;
      nextFilled();
    }
    return false;
  };
  const int32_t model = gom.addTestModel(triangleModel(2));
  EXPECT_FALSE(gom.hasPendingUploads()) << "nothing changed";

  placeWithModel(0x35, model);
  EXPECT_TRUE(gom.hasPendingUploads()) << "a static record was written";
  EXPECT_TRUE(settles());

  ClientGameObject* near = placeWithModel(0x36, model, -1, RENDER_TYPE_DYNAMIC, true);
  EXPECT_TRUE(gom.hasPendingUploads()) << "a dynamic object was baked";
  EXPECT_TRUE(settles());

  // A moved dynamic object travels in the snapshot's transforms: no upload.
  EXPECT_TRUE(gom.dynamicObjectMoved(0x36, at(54.0), glm::dvec3(0.0), glm::dmat3(1.0), false));
  EXPECT_FALSE(gom.hasPendingUploads());

  // More objects loaded than the limit allows is no work by itself: no group of dynamic objects is
  // over it.
  gom.maxRenderedBonedObjects = 1;
  EXPECT_FALSE(gom.hasPendingUploads());

  // A second dynamic object puts the group over the limit: the farther one is hidden. Then only
  // what may change the nearest is work: the viewer moving past the middle between them, or a
  // dynamic object moving; standing, or moving less, is not.
  viewer = near->pos;
  // The second object is 41 units from the first, so the midpoint between them lies 20.5 units
  // from each.
  ClientGameObject* far = placeWithModel(0x3f5, model, -1, RENDER_TYPE_DYNAMIC, true);  // 41 units along
  EXPECT_TRUE(settles());
  EXPECT_TRUE(far->hiddenDueToObjectLimit);
  frame();
  EXPECT_FALSE(gom.hasPendingUploads()) << "the viewer stands";
  // A unit step from the near object towards the far one.
  const glm::dvec3 towardsFar = (far->pos - near->pos) / 41.0;
  // At 15 units the near object is 15 away and the far one 26, so the ranking holds and nothing is
  // pending.
  gom.viewerPosition = near->pos + towardsFar * 15.0;
  EXPECT_FALSE(gom.hasPendingUploads()) << "the nearer one is still nearer";
  // At 30 units the far object is 11 away and the near one 30, which is past the 20.5 midpoint, so
  // the nearest one changes.
  gom.viewerPosition = near->pos + towardsFar * 30.0;
  EXPECT_TRUE(gom.hasPendingUploads()) << "the viewer passed the middle";
  // frame() passes viewer, so it is aligned with the new position before settling.
  viewer = gom.viewerPosition;
  EXPECT_TRUE(settles());
  EXPECT_TRUE(near->hiddenDueToObjectLimit);
  EXPECT_FALSE(far->hiddenDueToObjectLimit);
  // Moving the hidden near object onto the viewer makes it nearest again, which is work.
  EXPECT_TRUE(gom.dynamicObjectMoved(0x36, viewer, glm::dvec3(0.0), glm::dmat3(1.0), false));
  EXPECT_TRUE(gom.hasPendingUploads()) << "the hidden one came nearest";
  EXPECT_TRUE(settles());

  // The limit raised over the count of loaded objects shows every hidden object again.
  EXPECT_NE(near->hiddenDueToObjectLimit, far->hiddenDueToObjectLimit);
  gom.maxRenderedBonedObjects = 512;
  EXPECT_TRUE(gom.hasPendingUploads());
  EXPECT_TRUE(settles());
  EXPECT_FALSE(near->hiddenDueToObjectLimit);
  EXPECT_FALSE(far->hiddenDueToObjectLimit);
}

TEST_F(ClientGOMRenderDataTest, TheLastStaticObjectOfASetLeavesAnEmptySlotPublished) {
  const int32_t model = gom.addTestModel(triangleModel());
  ClientGameObject* o = placeWithModel(0x35, model);
  const int group = o->renderGroup;
  const ClientGOMRenderData shown = nextFilled();
  // Instance bindings are indexed by render group, then by model index.
  const InstanceBufferBinding& binding = shown.instanceBufferBindings[static_cast<size_t>(group)].at(static_cast<uint32_t>(model));
  EXPECT_EQ(binding.count, 1);
  EXPECT_NE(binding.buffer.buffer, VK_NULL_HANDLE);
  // The uploaded positions are relative to this origin, so the renderer needs it with the binding.
  EXPECT_EQ(binding.origin, gom.origin);

  // The uploaded records are those of the logic thread.
  InstanceSet& set = instanceSet(group, static_cast<uint32_t>(model));
  void* mapped = nullptr;
  ASSERT_EQ(vmaMapMemory(world.context->vmaAllocator, binding.buffer.allocation, &mapped), VK_SUCCESS);
  EXPECT_EQ(std::memcmp(mapped, set.records.data(), sizeof(ObjectInstanceRecord)), 0);
  vmaUnmapMemory(world.context->vmaAllocator, binding.buffer.allocation);

  gom.removeObject(0x35);
  const ClientGOMRenderData emptied = nextFilled();
  const InstanceBufferBinding& empty = emptied.instanceBufferBindings[static_cast<size_t>(group)].at(static_cast<uint32_t>(model));
  // The slot stays published with no buffer and a count of 0 rather than disappearing, so the
  // renderer learns the set is empty.
  EXPECT_EQ(empty.count, 0);
  EXPECT_EQ(empty.buffer.buffer, VK_NULL_HANDLE);
}

TEST_F(ClientGOMRenderDataTest, TheOriginShiftsOnceJustPastItsDistanceAndRewritesEveryStaticRecord) {
  const int32_t model = gom.addTestModel(triangleModel());
  // The object and its static sub-model each hold a record in the same instance set, hence the
  // count of 2 below.
  ClientGameObject* o = world.load(0x35, leaf, at(1.0));
  o->subModels["part"].model = gom.getModel(model);
  o->subModels["part"].renderType = RENDER_TYPE_STATIC;
  gom.setModelIndex(0x35, model);
  const glm::dvec3 oldOrigin = gom.origin;
  nextFilled();
  // Cleared so the shift is seen to set it again.
  gom.rasterChanged = false;

  viewer = oldOrigin + glm::dvec3(0.000316, 0.0, 0.0);  // height 0: the distance is 0.000315
  // The shifting frame's snapshot still carries the old origin, although the records are already
  // rewritten against the new one.
  const ClientGOMRenderData shifting = frame(0.0);
  EXPECT_EQ(shifting.origin, oldOrigin) << "the shifting frame keeps the old origin";
  EXPECT_EQ(gom.origin, viewer);
  EXPECT_TRUE(gom.rasterChanged);
  EXPECT_TRUE(producer->awaitingAcknowledgement()) << "the rewritten records were recorded";
  InstanceSet& set = instanceSet(o->renderGroup, static_cast<uint32_t>(model));
  EXPECT_EQ(set.count, 2);
  auto placementOf = [&](int32_t slot) {
    const ObjectInstanceRecord& record = set.records[static_cast<size_t>(slot)];
    return std::array<float, 3>{record.position[0], record.position[1], record.position[2]};
  };
  // Records store the offset from the new origin times 100000, cast to float, and must match
  // exactly. For example, an object 0.00001 east of the origin is stored as 1.0.
  auto relative = [&](const glm::dvec3& pos) {
    const glm::dvec3 r = (pos - viewer) * 100000.0;
    return std::array<float, 3>{static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.z)};
  };
  const std::array<float, 3> expectedObject = relative(o->pos);
  const std::array<float, 3> expectedPart = relative(o->subModelInstances.at("part").pos);
  EXPECT_EQ(placementOf(o->instanceSlot), expectedObject);
  EXPECT_EQ(placementOf(o->subModelInstances.at("part").slot), expectedPart);

  acknowledge();
  const ClientGOMRenderData after = nextFilled();
  EXPECT_EQ(after.origin, viewer);
  EXPECT_EQ(after.instanceBufferBindings[o->renderGroup].at(static_cast<uint32_t>(model)).origin, viewer);
  // Later frames near the new origin must not shift again, so the log line appears once.
  EXPECT_EQ(logLinesContaining("ClientGOM shiftOrigin origin").size(), 1u) << "no second shift";

  // With a height of 0.001 the distance is 0.021.
  viewer = gom.origin + glm::dvec3(0.0, 0.0, 0.0209);
  frame(0.001);
  EXPECT_EQ(logLinesContaining("ClientGOM shiftOrigin origin").size(), 1u);
  viewer = gom.origin + glm::dvec3(0.0, 0.0, 0.0211);
  // The previous frame's upload is acknowledged first, so the shifting frame runs with no upload
  // in flight.
  acknowledge();
  frame(0.001);
  EXPECT_EQ(logLinesContaining("ClientGOM shiftOrigin origin").size(), 2u);
}

TEST_F(ClientGOMRenderDataTest, ADestroyedManagerReleasesEveryBufferItHeld) {
  const int32_t model = gom.addTestModel(triangleModel());
  placeWithModel(0x35, model, -1, RENDER_TYPE_DYNAMIC, true);
  placeWithModel(0x55, model);
  nextFilled();
  // Watched: the dynamic object's device and staging buffers, plus every non-null device buffer of
  // the static object's instance sets.
  std::set<VkBuffer> watched{gom.dynamicVertexBuffers.at(0x35)->deviceBuffer.buffer,
                             gom.dynamicVertexBuffers.at(0x35)->staging.buffer};
  for (const auto& [key, set] : gom.instanceSets[static_cast<size_t>(gom.getClientObject(0x55)->renderGroup)]) {
    for (const VMABuffer& device : set.buffer->device) {
      if (device.buffer != VK_NULL_HANDLE) watched.insert(device.buffer);
    }
  }
  // buffersReleasedBy reports which of the watched buffers were released while the lambda ran.
  const std::set<VkBuffer> released = render_test::buffersReleasedBy(*world.context, watched, [&] {
    // The terrain's and the table's pointers to the manager are cleared before the manager is
    // destroyed.
    world.terrain->gameObjectManager = nullptr;
    world.table->objectManager = nullptr;
    world.gom.reset();
  });
  // Every watched buffer must be released by the destruction alone.
  EXPECT_EQ(released, watched);
}

}  // namespace
}  // namespace cgom_test
