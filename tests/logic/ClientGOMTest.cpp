// The client object manager's own rules: the rendered-object limit, the frame time, loading and
// unloading objects, models and sub-models, moves above the owner face, camera-height types.
#include "ClientGOMTestFixture.h"
#include "foundation/Timer.h"

namespace cgom_test {
namespace {

// Adds a builder for rows of dynamic objects, a reader of the ids the rendered-object limit hid,
// and a nanosecond clock that only the frame-time test moves.
class ClientGOMFrameTest : public ClientGOMTest {
 protected:
  // `count` dynamic objects with the model, one model unit apart eastwards from the ocean point,
  // ids from `firstID` in steps of 0x20.
  std::vector<uint64_t> dynamicRow(int count, int32_t model, uint64_t firstID) {
    std::vector<uint64_t> ids;
    for (int i = 0; i < count; ++i) {
      const uint64_t id = firstID + static_cast<uint64_t>(i) * 0x20;
      // Object i sits i model units east of the ocean point, so distance from the first object
      // grows along the row and the last one is the farthest.
      world.load(id, leaf, at(static_cast<double>(i)), RENDER_TYPE_DYNAMIC, true);
      gom.setModelIndex(id, model);
      ids.push_back(id);
    }
    return ids;
  }
  // Reads hiddenDueToObjectLimit off each managed object and collects the ids where it is set.
  std::set<uint64_t> hiddenByLimit() {
    std::set<uint64_t> hidden;
    for (const auto& [id, object] : gom.objects) {
      if (static_cast<ClientGameObject*>(object.get())->hiddenDueToObjectLimit) hidden.insert(id);
    }
    return hidden;
  }
  int64_t clock = 0;
};

TEST_F(ClientGOMFrameTest, TheAnimatedObjectsLevelSetsTheLimitBetween32And512) {
  struct Case {
    int32_t level;
    int32_t limit;
    bool logged;
  } cases[] = {{10, 512, false}, {1, 32, true}, {0, 32, false}, {5, 245, true}, {11, 512, true}, {12, 512, false}};
  size_t lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    // Set before each call so the check shows whether this call cleared it: a changed limit clears
    // it, and an unchanged one leaves it.
    gom.allDynamicObjectsShown = true;
    gom.setMaxRenderedBonedObjectsLevel(c.level);
    EXPECT_EQ(gom.maxRenderedBonedObjects, c.limit);
    EXPECT_EQ(gom.allDynamicObjectsShown, !c.logged);
    if (c.logged) ++lines;
    // The capture keeps earlier lines, so the count is the running total of logged cases.
    const std::vector<std::string> logged = logLinesContaining("setting maxRenderedBonedObjects:");
    ASSERT_EQ(logged.size(), lines);
    if (c.logged) {
      EXPECT_EQ(logged.back(), "setting maxRenderedBonedObjects:" + std::to_string(c.limit));
    }
  }
}

TEST_F(ClientGOMFrameTest, OverTheLimitTheFarthestBonedObjectIsHiddenAndShownAgainWithASnap) {
  Model skinned = triangleModel();
  skinned.skinned = true;
  // 513 boned objects, one over the limit of 512 that the level test shows the manager starting
  // with.
  const std::vector<uint64_t> ids = dynamicRow(513, gom.addTestModel(std::move(skinned)), 0x35);
  // Swaps the manager's function properties for recorders so that snap calls can be counted.
  lua(kRecordFunctionProperties);
  // The viewer stands at the first object, so the last id is the farthest and the one that gets
  // hidden.
  gom.viewerPosition = gom.getObject(ids.front())->pos;
  gom.renderChangedObjectIDs.clear();
  gom.applyRenderedObjectLimit();
  EXPECT_EQ(hiddenByLimit(), std::set<uint64_t>{ids.back()});
  EXPECT_EQ(gom.renderChangedObjectIDs, std::set<uint64_t>{ids.back()});
  EXPECT_FALSE(gom.allDynamicObjectsShown);
  EXPECT_EQ(lua("return #fnCalls").cast<int>(), 0);

  // Removing one object leaves 512, within the limit, so the hidden one is shown again and marked
  // changed.
  gom.removeObject(ids.front());
  gom.renderChangedObjectIDs.clear();
  gom.applyRenderedObjectLimit();
  EXPECT_TRUE(hiddenByLimit().empty());
  EXPECT_EQ(gom.renderChangedObjectIDs, std::set<uint64_t>{ids.back()});
  EXPECT_TRUE(gom.allDynamicObjectsShown);
  // Showing it again makes one snapObjectFunction call with four arguments, the first being the
  // object's id string.
  EXPECT_EQ(lua("return #fnCalls .. ' ' .. fnCalls[1].name .. ' ' .. fnCalls[1].args[1] .. ' ' .. fnCalls[1].n")
                .cast<std::string>(),
            "1 snapObjectFunction " + uniqueIDToString(ids.back()) + " 4");
  gom.applyRenderedObjectLimit();
  EXPECT_EQ(lua("return #fnCalls").cast<int>(), 1) << "nothing more to do";
}

TEST_F(ClientGOMFrameTest, TheLimitHoldsForBonedAndOtherDynamicObjectsApart) {
  Model skinned = triangleModel();
  skinned.skinned = true;
  const std::vector<uint64_t> boned = dynamicRow(300, gom.addTestModel(std::move(skinned)), 0x35);
  const std::vector<uint64_t> plain = dynamicRow(300, gom.addTestModel(triangleModel()), 0x100035);
  world.load(0x7fff35, leaf, at(0.0));  // a static object, not limited
  // Each kind keeps its 256 nearest objects and hides its 44 farthest (300 − 256), counted on its
  // own.
  gom.maxRenderedBonedObjects = 256;
  gom.viewerPosition = gom.getObject(boned.front())->pos;
  gom.applyRenderedObjectLimit();
  std::set<uint64_t> expected(boned.end() - 44, boned.end());
  expected.insert(plain.end() - 44, plain.end());
  EXPECT_EQ(hiddenByLimit(), expected);
}

TEST_F(ClientGOMFrameTest, TheFrameTimeIsClampedBetweenATenThousandthAndOneSecond) {
  // The timer reads the fixture clock, so each case's nanoseconds become that frame's elapsed
  // time.
  gom.frameTimer = std::make_unique<Timer>([this] { return clock; });
  struct Case {
    int64_t nanoseconds;
    double dt;
  } cases[] = {{5'000'000'000, 1.0}, {250'000'000, 0.25}, {1'000, 0.0001}, {0, 0.0001}};
  for (const Case& c : cases) {
    clock += c.nanoseconds;
    // The module's update gets the clamped dt first, then this call's last two values, 100 and 2,
    // as its second and third arguments.
    gom.updateFrame(true, gom.origin, 1.0, 100.0, 2.0);
    EXPECT_EQ(lua("local c = clientGOMTest.calls[#clientGOMTest.calls] return c.name .. ' ' .. c.args[2] .. ' ' .. "
                  "c.args[3]")
                  .cast<std::string>(),
              "update 100 2");
    EXPECT_DOUBLE_EQ(lua("return clientGOMTest.calls[#clientGOMTest.calls].args[1]").cast<double>(), c.dt);
  }
  EXPECT_EQ(world.takeSnapshots().size(), 4u) << "a snapshot every frame";
}

TEST_F(ClientGOMFrameTest, ASecondLoadOfAnIdIsRefusedAndLogged) {
  ClientGameObject* first = world.load(0x35, leaf, at(1.0));
  // A second load of 0x35 (53, as the log prints it) with another position and type returns null.
  EXPECT_EQ(gom.loadObject(0x35, leaf, leaf, true, nullptr, nullptr, 0, false, RENDER_TYPE_STATIC, 9, at(5.0),
                           glm::dmat3(1.0), glm::dvec3(0.0), 1.0f),
            nullptr);
  EXPECT_EQ(gom.objects.size(), 1u);
  EXPECT_EQ(gom.getClientObject(0x35), first);
  // The first load's type, 4 by the helper's default, stays; the refused 9 is not applied.
  EXPECT_EQ(first->objectTypeIndex, 4u);
  EXPECT_EQ(logLinesContaining("attempting to load dupe object 53"), std::vector<std::string>{"attempting to load dupe object 53"});
}

TEST_F(ClientGOMFrameTest, LoadedObjectsCarryTheirServerTransformAndNoModel) {
  const glm::dmat3 turned(glm::rotate(glm::dmat4(1.0), 0.3, glm::dvec3(0.0, 1.0, 0.0)));
  // Owner face at level 15 and the leaf as current face, so the two differ.
  GameObject* loaded = gom.loadObject(0x35, faceOfLevel(15), leaf, false, nullptr, nullptr, PHYSICS_TYPE_STATIC_BOX,
                                      true, RENDER_TYPE_DYNAMIC, 6, at(3.0), turned, glm::dvec3(1.0, 2.0, 3.0), 1.5f);
  auto* o = static_cast<ClientGameObject*>(loaded);
  EXPECT_EQ(o->ownerFace, faceOfLevel(15));
  EXPECT_EQ(o->currentFace, leaf);
  // The detail level follows the current face, not the owner face.
  EXPECT_EQ(o->detailLevel, leaf->level);
  EXPECT_EQ(o->serverPos, at(3.0));
  EXPECT_EQ(o->serverRotation, turned);
  EXPECT_EQ(o->velocity, glm::dvec3(1.0, 2.0, 3.0));
  EXPECT_EQ(o->scale, 1.5);
  EXPECT_EQ(o->modelIndex, -1);
  EXPECT_EQ(o->model, nullptr);
  EXPECT_FALSE(o->stored);
  EXPECT_DOUBLE_EQ(glm::length(o->normalizedPos), 1.0);
}

TEST_F(ClientGOMFrameTest, UnloadingTellsTheScriptsOnceAndClearsTheFacesUpToTheOwner) {
  Model skinned = triangleModel();
  skinned.skinned = true;
  const int32_t model = gom.addTestModel(std::move(skinned));
  // The owner is three levels above the finest, so the faces from the leaf up to the owner are the
  // object's to clear.
  TerrainFace* owner = faceOfLevel(finest() - 3);
  ClientGameObject* o = world.load(0x35, leaf, at(1.0));
  o->ownerFace = owner;
  owner->parent->objectIDs->insert(0x35);  // above the owner: not the object's to clear
  gom.setModelIndex(0x35, model);

  // Called twice: the scripts must hear only once, and the removeObject that follows adds no
  // further call.
  gom.objectWillBeUnloaded(o);
  gom.objectWillBeUnloaded(o);
  gom.removeObject(0x35);
  EXPECT_EQ(world.callCount("gameObjectWillBeUnloaded"), 1);
  EXPECT_EQ(gom.getObject(0x35), nullptr);
  // Walks from the leaf through the owner itself and stops at the owner's parent, which keeps its
  // entry.
  for (TerrainFace* face = leaf; face != owner->parent; face = face->parent) {
    EXPECT_EQ(face->objectIDs->count(0x35), 0u) << "level " << int(face->level);
  }
  EXPECT_EQ(owner->parent->objectIDs->count(0x35), 1u);
  EXPECT_EQ(world.owner.animationRemovals, std::vector<uint64_t>{0x35}) << "a skinned model's animation goes";
}

TEST_F(ClientGOMFrameTest, AFailingUnloadScriptStillTakesTheObjectOutOfTheWorld) {
  const int32_t model = gom.addTestModel(triangleModel());
  placeWithModel(0x35, model);
  const InstanceSet& set = instanceSet(gom.getClientObject(0x35)->renderGroup, static_cast<uint32_t>(model));
  // The hook raises a Lua error in place of the module's unload function.
  lua("clientGOMTest.hooks.gameObjectWillBeUnloaded = function(id) error('refused') end");
  // The error leaves removeObject as LuaException, yet the checks below find the object fully
  // removed.
  EXPECT_THROW(gom.removeObject(0x35), LuaException);
  EXPECT_EQ(gom.getObject(0x35), nullptr);
  EXPECT_EQ(set.count, 0) << "its instance record went";
  EXPECT_EQ(leaf->objectIDs->count(0x35), 0u);
  EXPECT_EQ(logLinesContaining("refused").size(), 1u);
}

TEST_F(ClientGOMFrameTest, AStoredObjectMovedAboveItsOwnerFaceIsRemovedAtTheNextUpdate) {
  world.load(0x35, leaf, at(1.0));
  ClientGameObject* o = gom.getClientObject(0x35);
  // A quarter of the planet away the faces are much coarser than the owner face.
  const glm::dvec3 far = glm::normalize(glm::cross(direction, glm::dvec3(0.0, 1.0, 0.0)));
  // The new point lies under faces coarser than the owner face, so the object is queued for
  // removal and a line is logged instead of the object being removed at once.
  o->setPos(world.surfaceAt(far));
  EXPECT_EQ(gom.removalQueue.count(0x35), 1u);
  EXPECT_EQ(logLinesContaining("failed to update tri owner").size(), 1u);
  // The next frame update empties the removal queue.
  gom.updateFrame(true, gom.origin, 1.0, 0.0, 1.0);
  EXPECT_EQ(gom.getObject(0x35), nullptr);
}

TEST_F(ClientGOMFrameTest, ModelIndicesAddOrReaddObjectsAndTrackBonedDynamicOnes) {
  const int32_t model = gom.addTestModel(triangleModel());
  Model skinned = triangleModel();
  skinned.skinned = true;
  const int32_t bonedModel = gom.addTestModel(std::move(skinned));
  ClientGameObject* o = world.load(0x35, leaf, at(1.0));
  // −1 on an object that never had a model leaves it without one and outside the renderer.
  gom.setModelIndex(0x35, -1);
  EXPECT_EQ(o->model, nullptr);
  EXPECT_FALSE(o->inRenderer);
  gom.setModelIndex(0x35, model);
  EXPECT_EQ(o->model, gom.getModel(model));
  const int32_t slot = o->instanceSlot;
  gom.setModelIndex(0x35, -1);  // keeps the model, registers anew
  EXPECT_EQ(o->model, gom.getModel(model));
  EXPECT_TRUE(o->inRenderer);
  EXPECT_EQ(o->instanceSlot, slot);
  EXPECT_TRUE(o->worldTriangles.empty());
  EXPECT_EQ(o->worldTriangles.capacity(), 0u) << "a static object's triangles are freed";

  // Dynamic, with the dynamic render type, so the skinned model makes it boned.
  ClientGameObject* walker = world.load(0x55, leaf, at(2.0), RENDER_TYPE_DYNAMIC, true);
  gom.setModelIndex(0x55, bonedModel);
  EXPECT_TRUE(walker->boned);
  EXPECT_EQ(gom.bonedDynamicObjects, std::set<ClientGameObject*>{walker});
  gom.removeObject(0x55);
  EXPECT_TRUE(gom.bonedDynamicObjects.empty());
}

TEST_F(ClientGOMFrameTest, SubModelChangesOfDynamicObjectsWaitForTheNextRecording) {
  const int32_t model = gom.addTestModel(triangleModel());
  // A dynamic object: its sub-model changes wait in pendingSubModelRecords, and it is not
  // re-added.
  ClientGameObject* o = placeWithModel(0x35, model, -1, RENDER_TYPE_DYNAMIC, true);
  SubModel& part = o->subModels["part"];
  part.model = gom.getModel(model);
  part.offset = glm::dvec3(1.0, 2.0, 3.0);
  part.scale = 0.5;
  part.placeholderName = "hand";
  // true copies the part's model index, offset, scale and placeholder name into a pending record.
  gom.subModelChangedForObject(0x35, "part", true);
  const SubModelRenderRecord& record = gom.pendingSubModelRecords.at(0x35).at("part");
  EXPECT_EQ(record.modelIndex, model);
  EXPECT_EQ(record.offset, glm::dvec3(1.0, 2.0, 3.0));
  EXPECT_EQ(record.scale, 0.5);
  EXPECT_EQ(record.placeholderName, "hand");
  EXPECT_TRUE(gom.readdQueue.empty());

  // false drops the part's pending record and lists its name under emptySubModels instead.
  gom.subModelChangedForObject(0x35, "part", false);
  EXPECT_EQ(gom.pendingSubModelRecords.at(0x35).count("part"), 0u);
  EXPECT_EQ(gom.emptySubModels.at(0x35), std::set<std::string>{"part"});

  // A static object, the helper's default, takes the other path: it is queued for re-adding and
  // gets no pending record.
  placeWithModel(0x55, model);
  gom.subModelChangedForObject(0x55, "part", true);
  EXPECT_EQ(gom.readdQueue, std::set<uint64_t>{0x55}) << "a static object is added to the world again";
  EXPECT_EQ(gom.pendingSubModelRecords.count(0x55), 0u);
}

TEST_F(ClientGOMFrameTest, StaticObjectsOfCameraHeightTypesBecomeHeightInfluences) {
  lua(manager() + ":setCameraMaxHeightInfluencerObjectTypes({ 4 })");
  // Of the three loads, only this one is both static and of type 4; the dynamic type-4 one and the
  // static type-5 one add no influence.
  world.load(0x35, leaf, at(1.0), RENDER_TYPE_STATIC, false, 4);
  world.load(0x55, leaf, at(2.0), RENDER_TYPE_DYNAMIC, true, 4);
  world.load(0x75, leaf, at(3.0), RENDER_TYPE_STATIC, false, 5);
  ASSERT_EQ(world.terrainHooks.heightInfluences.size(), 1u);
  EXPECT_EQ(world.terrainHooks.heightInfluences[0].first, at(1.0));
  EXPECT_EQ(world.terrainHooks.heightInfluences[0].second, leaf);
}

}  // namespace
}  // namespace cgom_test
