// The script class "ClientGOM": its function properties and functions, the per-identifier call
// rule of its walks, and the module "logicThread/clientGOM" as the game ships it.
#include <cstring>

#include "ClientGOMTestFixture.h"

namespace cgom_test {
namespace {

// Adds string helpers on top of the fixture's lua(), manager(), world and gom.
class ClientGOMLuaTest : public ClientGOMTest {
 protected:
  std::string text(const std::string& code) { return lua(code).cast<std::string>(); }
  // `call` in protected mode: "ok" or the error text.
  std::string protectedCall(const std::string& call) {
    // pcall keeps a script error from escaping into the test, and tostring turns the error value
    // into text that callers search with find.
    return text("local ok, e = pcall(function() " + call + " end) return ok and 'ok' or tostring(e)");
  }
};

TEST_F(ClientGOMLuaTest, FunctionPropertiesHoldOnlyValuesThatAreTrue) {
  // The shipped module sets snapObjectFunction before the test runs; the loop below then
  // overwrites it.
  EXPECT_EQ(text("local b = " + manager() + " return type(b.snapObjectFunction)"), "function") << "set by the module";
  const char* names[] = {"objectTypeChangedFunction",        "defaultDeltaUpdateFunction",
                         "debugDeltaUpdateVerifyFunction",   "serverUpdateFunction",
                         "fullGameObjectStateReceivedFunction", "notificationsForRemovalFunction",
                         "snapObjectFunction"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string property = manager() + "." + name;
    // An assigned function reads back as the very same function.
    EXPECT_EQ(text("local f = function() end " + property + " = f return tostring(" + property + " == f)"), "true");
    // Assigning false stores nothing, so the property reads as nil rather than false.
    EXPECT_EQ(text(property + " = false return tostring(" + property + ")"), "nil");
    // Assigning nil after a string clears the property; what the string assignment stored is not
    // checked here.
    EXPECT_EQ(text(property + " = 'x' " + property + " = nil return tostring(" + property + ")"), "nil");
  }
  // The loop ends by clearing snapObjectFunction, so the C++ side holds no function either.
  EXPECT_EQ(gom.snapObjectFunction, nullptr);
}

TEST_F(ClientGOMLuaTest, CameraHeightTypesAreAddedUpToTheFirstNil) {
  // A Lua array stops at the first nil, so the 7 after it is never read and only 3 and 5 are
  // added.
  lua(manager() + ":setCameraMaxHeightInfluencerObjectTypes({ 3, 5, nil, 7 })");
  EXPECT_EQ(gom.cameraMaxHeightInfluencerObjectTypes, (std::set<int32_t>{3, 5}));
  // The call adds to the set rather than replacing it, giving 3, 5 and 9.
  lua(manager() + ":setCameraMaxHeightInfluencerObjectTypes({ 9 })");
  EXPECT_EQ(gom.cameraMaxHeightInfluencerObjectTypes, (std::set<int32_t>{3, 5, 9}));
  EXPECT_NE(protectedCall(manager() + ":setCameraMaxHeightInfluencerObjectTypes({ 1.5 })").find("not an integer"),
            std::string::npos);
  EXPECT_NE(protectedCall(manager() + ":setCameraMaxHeightInfluencerObjectTypes({ 'a' })").find("not an integer"),
            std::string::npos);
  // The failing calls leave the set as it was.
  EXPECT_EQ(gom.cameraMaxHeightInfluencerObjectTypes, (std::set<int32_t>{3, 5, 9}));
}

TEST_F(ClientGOMLuaTest, WalksOverASetCallOnlyVisibleLoadedObjectsOrEveryMember) {
  // 0x35 is loaded and visible, 0x55 is loaded but hidden by the object limit, and 0x75 is only a
  // set member. Lua sees identifiers as their hexadecimal digits, so 0x35 is '35'.
  const int32_t set = gom.createObjectSet("walkers");
  world.load(0x35, leaf, at(1.0));
  world.load(0x55, leaf, at(2.0), RENDER_TYPE_DYNAMIC, true)->hiddenDueToObjectLimit = true;
  gom.addObjectToSet(0x35, set);
  gom.addObjectToSet(0x55, set);
  gom.objectSet(set).objectIDs.insert(0x75);  // not loaded
  const std::string setText = std::to_string(set);
  // Only 0x35 is passed to the visible walk.
  EXPECT_EQ(text("local seen = {} " + manager() + ":callFunctionForVisibleGameObjectsInSet(" + setText +
                 ", function(id) seen[#seen + 1] = id end) return table.concat(seen, ',')"),
            "35");
  // The plain walk passes all three members, loaded or not.
  EXPECT_EQ(text("local seen = {} " + manager() + ":callFunctionForObjectsInSet(" + setText +
                 ", function(id) seen[#seen + 1] = id end) return table.concat(seen, ',')"),
            "35,55,75");
  // The concatenated results are true for '55', false for '35', and false, not an error, for the
  // unknown '99'.
  EXPECT_EQ(text("return tostring(" + manager() + ":getHiddenDueToObjectLimit('55')) .. tostring(" + manager() +
                 ":getHiddenDueToObjectLimit('35')) .. tostring(" + manager() + ":getHiddenDueToObjectLimit('99'))"),
            "truefalsefalse");

  // A nil function is reported per identifier; a script error ends the walk and is raised.
  lua(manager() + ":callFunctionForObjectsInSet(" + setText + ", nil)");
  // One log line per member makes three, and the walk goes on after each.
  EXPECT_EQ(logLinesContaining("Trying to call nil function").size(), 3u);
  const std::string error = protectedCall("calls = 0 " + manager() + ":callFunctionForObjectsInSet(" + setText +
                                          ", function(id) calls = calls + 1 error('walk stops') end)");
  EXPECT_NE(error.find("walk stops"), std::string::npos) << error;
  // The error on the first call stops the walk, so calls is 1; the error is raised and also logged
  // once.
  EXPECT_EQ(lua("return calls").cast<int>(), 1);
  EXPECT_EQ(logLinesContaining("Exception calling lua function").size(), 1u);
  protectedCall(manager() + ":callFunctionForVisibleGameObjectsInSet(" + setText + ", function(id) error('x') end)");
  // The visible walk logs its exception too, bringing the count to 2.
  EXPECT_EQ(logLinesContaining("Exception calling lua function").size(), 2u);
}

TEST_F(ClientGOMLuaTest, HidingAnObjectTakesItsRegistrationAndShowingGivesFreshSlots) {
  // Two objects share the model, so the instance set starts with two slots, 0x35's being slot 0.
  const int32_t model = gom.addTestModel(triangleModel());
  ClientGameObject* o = placeWithModel(0x35, model);
  placeWithModel(0x55, model);
  InstanceSet& set = instanceSet(o->renderGroup, static_cast<uint32_t>(model));
  ASSERT_EQ(o->instanceSlot, 0);
  lua(manager() + ":setHidden('35', true)");
  EXPECT_FALSE(o->inRenderer);
  // Hiding releases 0x35's slot, and the count drops from 2 to 1.
  EXPECT_EQ(set.count, 1);
  // changed is cleared by hand so that any change by the repeated call would show.
  set.changed = false;
  lua(manager() + ":setHidden('35', true)");
  EXPECT_FALSE(set.changed) << "the same value does nothing";
  lua(manager() + ":setHidden('35', false)");
  EXPECT_TRUE(o->inRenderer);
  // Showing takes slot 1, not the old slot 0, and the count is back to 2.
  EXPECT_EQ(o->instanceSlot, 1);
  EXPECT_EQ(set.count, 2);

  // Hidden objects stay out of the world's renderer when they are added again.
  lua(manager() + ":setHidden('35', true)");
  // Re-adding leaves a hidden object out, so the count stays at 1.
  gom.readdObjectToWorld(o);
  EXPECT_FALSE(o->inRenderer);
  EXPECT_EQ(set.count, 1);
}

TEST_F(ClientGOMLuaTest, SubModelsAreHiddenAndShownByKey) {
  const int32_t model = gom.addTestModel(triangleModel());
  // The object has a hat whose child is a feather, all on one model, which gives one slot for the
  // object plus two for sub-models, hence 3.
  ClientGameObject* o = world.load(0x35, leaf, at(1.0));
  o->subModels["hat"].model = gom.getModel(model);
  o->subModels["hat"].renderType = RENDER_TYPE_STATIC;
  o->subModels["hat"].children["feather"].model = gom.getModel(model);
  o->subModels["hat"].children["feather"].renderType = RENDER_TYPE_STATIC;
  gom.setModelIndex(0x35, model);
  InstanceSet& set = instanceSet(o->renderGroup, static_cast<uint32_t>(model));
  ASSERT_EQ(set.count, 3);

  lua(manager() + ":setSubModelHidden('35', 'hat', true)");
  EXPECT_EQ(o->hiddenSubModels, std::set<std::string>{"hat"});
  // Hiding a parent key removes the instances nested under it as well.
  EXPECT_TRUE(o->subModelInstances.empty()) << "the hat goes with its feather";
  EXPECT_EQ(set.count, 1);
  lua(manager() + ":setSubModelHidden('35', 'hat', true)");
  lua(manager() + ":setSubModelHidden('35', 'scarf', false)");
  EXPECT_TRUE(log->messages().empty()) << "hiding twice or showing what was never hidden says nothing";

  lua(manager() + ":setSubModelHidden('35', 'hat', false)");
  EXPECT_EQ(set.count, 3);
  // Showing brings back both the hat and the feather: two instances, and the count is back to 3.
  EXPECT_EQ(o->subModelInstances.size(), 2u);
  // Re-adding while shown keeps all three slots; the hide that follows drops the count to 1, and
  // re-adding again does not restore it.
  gom.readdObjectToWorld(o);
  lua(manager() + ":setSubModelHidden('35', 'hat', true)");
  gom.readdObjectToWorld(o);
  EXPECT_EQ(set.count, 1) << "a hidden sub-model stays out when the object is added again";

  // A key the object never had logs exactly one error naming it, with the message spelled as the
  // code logs it.
  lua(manager() + ":setSubModelHidden('35', 'scarf', true)");
  EXPECT_EQ(logLinesContaining("ERROR: trying to hide submodel that is already hidden or doesn't belong to gamne "
                               "object:scarf")
                .size(),
            1u);
  lua(manager() + ":setSubModelHidden('35', 'scarf', false)");
  EXPECT_EQ(logLinesContaining("ERROR: trying to unhide submodel that game object doesn't have:scarf").size(), 1u);

  // A dynamic object is refused sub-model hiding with a logged error, yet the key is still
  // recorded in hiddenSubModels.
  world.load(0x55, leaf, at(2.0), RENDER_TYPE_DYNAMIC, true);
  lua(manager() + ":setSubModelHidden('55', 'hat', true)");
  EXPECT_EQ(logLinesContaining("ERROR: sub model hiding on RENDER_TYPE_DYNAMIC objects not supported.").size(), 1u);
  EXPECT_EQ(gom.getClientObject(0x55)->hiddenSubModels, std::set<std::string>{"hat"});
}

TEST_F(ClientGOMLuaTest, HidingASubModelLeavesAnotherWhoseKeyBeginsWithItsNestedKeys) {
  // "a" holds "c", which holds "d" (instances "a", "a_sub_c", "a_sub_c_sub_d"); "a_sub_b" is a
  // sub-model of the object itself.
  const int32_t model = gom.addTestModel(triangleModel());
  ClientGameObject* o = world.load(0x35, leaf, at(1.0));
  // One part is copied into every slot, so all of them share a model and render type.
  SubModel part;
  part.model = gom.getModel(model);
  part.renderType = RENDER_TYPE_STATIC;
  o->subModels["a"] = part;
  o->subModels["a_sub_b"] = part;
  o->subModels["a"].children["c"] = part;
  o->subModels["a"].children["c"].children["d"] = part;
  gom.setModelIndex(0x35, model);
  InstanceSet& set = instanceSet(o->renderGroup, static_cast<uint32_t>(model));
  const auto instanceKeys = [&] {
    std::set<std::string> keys;
    for (const auto& [key, instance] : o->subModelInstances) keys.insert(key);
    return keys;
  };
  // Every slot of the set is owned by the object itself or by the instance that holds it.
  const auto expectSlotsConsistent = [&] {
    // One slot for the object plus one per instance, so any leftover or missing slot breaks the
    // count.
    ASSERT_EQ(set.count, static_cast<int32_t>(o->subModelInstances.size()) + 1);
    EXPECT_EQ(set.slotOwners[static_cast<size_t>(o->instanceSlot)], 0x35u);
    for (const auto& [key, instance] : o->subModelInstances) {
      EXPECT_EQ(set.slotSubModels.at(instance.slot), key);
      EXPECT_EQ(set.slotOwners[static_cast<size_t>(instance.slot)], 0x35u);
    }
  };
  // A nested instance takes its parent's key joined by "_sub_", so child "c" of "a" becomes
  // "a_sub_c"; "a_sub_b" only looks nested and is a top-level key.
  ASSERT_EQ(instanceKeys(), (std::set<std::string>{"a", "a_sub_b", "a_sub_c", "a_sub_c_sub_d"}));

  lua(manager() + ":setSubModelHidden('35', 'a', true)");
  // Only the tree under "a" goes; "a_sub_b" stays even though its key starts with "a".
  EXPECT_EQ(instanceKeys(), std::set<std::string>{"a_sub_b"});
  expectSlotsConsistent();
  lua(manager() + ":setSubModelHidden('35', 'a', false)");
  EXPECT_EQ(instanceKeys(), (std::set<std::string>{"a", "a_sub_b", "a_sub_c", "a_sub_c_sub_d"}));
  expectSlotsConsistent();
  // Hiding the object's own "a_sub_b" leaves "a" and its nested sub-models.
  lua(manager() + ":setSubModelHidden('35', 'a_sub_b', true)");
  // Hiding "a_sub_b" removes that instance alone.
  EXPECT_EQ(instanceKeys(), (std::set<std::string>{"a", "a_sub_c", "a_sub_c_sub_d"}));
  expectSlotsConsistent();
  EXPECT_TRUE(log->messages().empty()) << log->contents();
}

TEST_F(ClientGOMLuaTest, TransparentBuildObjectsMoveToTheirGroupUnlessDynamic) {
  const int32_t model = gom.addTestModel(triangleModel());
  ClientGameObject* o = placeWithModel(0x35, model);
  // A static object switches to the transparent-build render type and moves to render group 6.
  lua(manager() + ":setTransparentBuildObject('35', true)");
  EXPECT_TRUE(o->transparentBuild);
  EXPECT_EQ(o->renderType, RENDER_TYPE_STATIC_TRANSPARENT_BUILD);
  EXPECT_EQ(o->renderGroup, 6);
  lua(manager() + ":setTransparentBuildObject('35', false)");
  EXPECT_EQ(o->renderType, RENDER_TYPE_STATIC);
  // Turning the flag off restores the static type and moves the object out of that group.
  EXPECT_NE(o->renderGroup, 6);

  // A dynamic object keeps its render type; only the flag is set.
  ClientGameObject* dynamic = placeWithModel(0x55, model, -1, RENDER_TYPE_DYNAMIC, true);
  lua(manager() + ":setTransparentBuildObject('55', true)");
  EXPECT_TRUE(dynamic->transparentBuild);
  EXPECT_EQ(dynamic->renderType, RENDER_TYPE_DYNAMIC);
}

TEST_F(ClientGOMLuaTest, ExtraRenderDataAndCoverReachTheRecordsOrTheTransforms) {
  const int32_t model = gom.addTestModel(triangleModel());
  ClientGameObject* o = world.load(0x35, leaf, at(1.0));
  o->subModels["hat"].model = gom.getModel(model);
  o->subModels["hat"].renderType = RENDER_TYPE_STATIC;
  gom.setModelIndex(0x35, model);
  InstanceSet& set = instanceSet(o->renderGroup, static_cast<uint32_t>(model));
  set.changed = false;
  // The data is written to the object's record and to its sub-model's record, and the set is
  // marked changed.
  lua(manager() + ":setExtraRenderData('35', vec4(1, 2, 3, 4))");
  EXPECT_TRUE(set.changed);
  for (const ObjectInstanceRecord* record :
       {&set.records[static_cast<size_t>(o->instanceSlot)], &set.records[static_cast<size_t>(o->subModelInstances.at("hat").slot)]}) {
    EXPECT_EQ(std::vector<float>(record->extraRenderData, record->extraRenderData + 4),
              (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}));
  }
  // A plain table is refused; only a vec4 value is accepted.
  EXPECT_NE(protectedCall(manager() + ":setExtraRenderData('35', { 1, 2, 3, 4 })").find("vec4 expected"),
            std::string::npos);

  ClientGameObject* dynamic = placeWithModel(0x55, model, -1, RENDER_TYPE_DYNAMIC, true);
  // For a dynamic object the change shows up in pendingTransforms, keyed by identifier; the map is
  // cleared so that only this call's entry is checked.
  gom.pendingTransforms.clear();
  lua(manager() + ":setCovered('55', true)");
  EXPECT_TRUE(dynamic->covered);
  // covered is queued as the integer 1.
  EXPECT_EQ(gom.pendingTransforms.at(0x55).covered, 1);
  gom.pendingTransforms.clear();
  lua(manager() + ":setCovered('55', true)");
  EXPECT_TRUE(gom.pendingTransforms.empty()) << "the same value does nothing";
  lua(manager() + ":setExtraRenderData('55', vec4(5, 6, 7, 8))");
  // Extra render data for a dynamic object also goes through pendingTransforms; index 3 is the
  // fourth component, 8.
  EXPECT_EQ(gom.pendingTransforms.at(0x55).extraRenderData[3], 8.0f);
}

TEST_F(ClientGOMLuaTest, ChildObjectsAreAttachedAndDetachedByScripts) {
  world.load(0x35, leaf, at(1.0));
  world.load(0x55, leaf, at(2.0));
  // Attaches 0x55 under the key "seat" with an offset and a mat3 rotation.
  lua(manager() + ":addChildObjectWithKey('35', '55', 'seat', vec3(0, 1, 0), mat3())");
  EXPECT_EQ(gom.getClientObject(0x55)->parent, gom.getClientObject(0x35));
  // The child '99' is not loaded, so the call attaches nothing and raises no error.
  lua(manager() + ":addChildObjectWithKey('35', '99', 'other', vec3(0, 1, 0), mat3())");
  EXPECT_EQ(gom.getClientObject(0x35)->children.size(), 1u) << "an object that is not loaded is not attached";
  // A rotation argument that is not a mat3 raises "mat3 expected".
  EXPECT_NE(protectedCall(manager() + ":addChildObjectWithKey('35', '55', 'seat', vec3(0, 1, 0), { 1 })")
                .find("mat3 expected"),
            std::string::npos);
  // Removal goes by key and clears the child's parent pointer.
  lua(manager() + ":removeChildObjectWithKey('35', 'seat')");
  EXPECT_EQ(gom.getClientObject(0x55)->parent, nullptr);
}

// The module as shipped: server objects get their type's model, a snap moves them, an unloaded
// object is forgotten.
TEST_F(ClientGOMLuaTest, TheShippedModuleGivesModelsAndFollowsTheServer) {
  // One created object with type index 5, owned by a level-13 face, static and stored.
  ObjectsCreatedData created;
  GameObjectSharedServerStateSaveData state;
  state.objectTypeIndex = 5;  // barrel
  state.pos = at(1.0);
  state.renderType = RENDER_TYPE_STATIC;
  state.stored = true;
  created[0x35] = GameObjectCreationDataWithOwnerTriID{faceOfLevel(13)->uniqueID, state};
  // Creation runs the module's handlers, which pick the model from the type and count the loaded
  // objects.
  gom.applyCreatedObjects(created);
  ClientGameObject* o = gom.getClientObject(0x35);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->modelIndex, namedModel("barrel"));
  EXPECT_TRUE(o->inRenderer);
  EXPECT_EQ(lua("return vxrequire('logicThread/clientGOM').loadedCount").cast<int>(), 1);

  ObjectUpdateData update;
  update.objectTypeIndex = 4;  // crate
  update.pos = at(6.0);
  update.renderType = RENDER_TYPE_STATIC;
  update.stored = true;
  // With snap set, the object is placed at the new position at once, and the type change also
  // swaps its model.
  update.snap = true;
  gom.applyObjectUpdate(0x35, update);
  EXPECT_EQ(o->pos, at(6.0));
  EXPECT_EQ(o->modelIndex, namedModel("crate"));

  // Removal reaches the module, and its count returns to 0.
  gom.removeObject(0x35);
  EXPECT_EQ(lua("return vxrequire('logicThread/clientGOM').loadedCount").cast<int>(), 0);
}

}  // namespace
}  // namespace cgom_test
