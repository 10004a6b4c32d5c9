// Animated objects posed: bone lookups and transforms, placeholders, attached children and
// sub-models, bone overrides, and the script class.
#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

#include "services/AnimationTestSupport.h"

namespace services_test {
namespace {

// The test object's id; children below use nearby ids.
constexpr uint64_t kObject = 0x20;
// 2^-23: with the object's scale of 2^23 one model unit is one world unit, and placeholder radii
// are scaled by this factor.
constexpr double kMetre = 1.0 / 8388608.0;

// Compares component by component so a failure names the axis.
void expectNear(const glm::dvec3& actual, const glm::dvec3& expected, double tolerance = 1e-6) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}
// q and -q are the same rotation, so the absolute dot product is compared with 1 instead of the
// components.
void expectSameRotation(const glm::dquat& actual, const glm::dquat& expected) {
  EXPECT_NEAR(std::fabs(glm::dot(actual, expected)), 1.0, 1e-6);
}

class AnimationPoses : public AnimationTest {
 protected:
  AnimationPoses() {
    // One scale 2^23 object: model units are world units.
    record.scale = 8388608.0;
    record.renderPos = glm::dvec3(10.0, 20.0, 30.0);
    // Position and render position coincide, so offsets can be measured from `renderPos`.
    record.position = record.renderPos;
    record.radiusSquared = 4.0;
  }
  // Forwards to `updateObjectPose` with a speed factor of 1. `throttle` and `reset` are passed
  // through for the throttling and override tests.
  void update(double dt = 0.0, bool throttle = false, bool reset = false) {
    manager->updateObjectPose(kObject, record, records, dt, 1.0, throttle, reset);
  }
  ObjectRenderRecord record;
  ObjectRenderRecords records;
};

TEST_F(AnimationPoses, WalkerBonesAndPlaceholderFollowTheSkeleton) {
  const int32_t walker = addGroup(kWalkerModel, "{ {keyframes = {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}} }", 1);
  EXPECT_EQ(manager->boneIndexForName(kObject, "head"), -1);  // no state yet
  // Without state for the object, any bone transform is the identity.
  EXPECT_EQ(manager->boneTransformForIndex(kObject, record, 2), glm::dmat4(1.0));
  // Without state, a placeholder falls back to the object's own position and radius.
  const PlaceholderTransform without = manager->placeholderTransformForObject(kObject, record, "hatPoint");
  EXPECT_EQ(without.position, record.renderPos);
  EXPECT_DOUBLE_EQ(without.radiusSquared, 4.0);

  // Animation 1 is one-based; it creates the object's state and attaches the walker model.
  manager->setAnimationIndexForObject(kObject, walker, 1, 1.0);
  const Model& model = *manager->groups[0]->model;
  const int32_t head = model.jointIndexByName.at("head");
  EXPECT_EQ(manager->boneIndexForName(kObject, "head"), head);
  EXPECT_EQ(manager->boneIndexForName(kObject, "tail"), -1);

  // The object turned a quarter about y; at t = 0 of the first key frame the walker stands in its
  // rest pose: hips at 1, the spine 0.25 above, turned 0.1 about x, the head 0.45 along it and the
  // hat point 0.15 further.
  record.renderRotation = glm::angleAxis(glm::half_pi<double>(), glm::dvec3(0.0, 1.0, 0.0));
  update();
  // A point on the spine: 1.25 up (hips 1 plus 0.25), then `along` units tilted 0.1 about x, all
  // turned by the object. The head is at 0.45 and the hat point at 0.6, that is 0.45 + 0.15.
  auto turned = [&](double along) {
    const glm::dvec3 local(0.0, 1.25 + along * std::cos(0.1), along * std::sin(0.1));
    return record.renderRotation * local;
  };
  // The ray test reads the pose the renderer uploads.
  for (int bone = 0; bone < Model::kMaxJoints; ++bone) {
    EXPECT_EQ(record.bonePoses[bone].rotation, record.boneOutput.rotations[bone]);
    EXPECT_EQ(record.bonePoses[bone].translation, glm::vec3(record.boneOutput.translations[bone]));
  }
  EXPECT_NE(record.bonePoses[head].translation, glm::vec3(0.0f));
  const glm::dmat4 headTransform = manager->boneTransformForIndex(kObject, record, head);
  // The bone transform is relative to the object's origin: it is turned and scaled but carries no
  // `renderPos`.
  expectNear(glm::dvec3(headTransform[3]), turned(0.45));
  expectSameRotation(glm::quat_cast(glm::dmat3(headTransform)),
                     record.renderRotation * glm::angleAxis(0.1, glm::dvec3(1.0, 0.0, 0.0)));
  // Indices 16 and -1 both fall back to the identity.
  EXPECT_EQ(manager->boneTransformForIndex(kObject, record, 16), glm::dmat4(1.0));
  EXPECT_EQ(manager->boneTransformForIndex(kObject, record, -1), glm::dmat4(1.0));

  const NodeTransform& hatPoint = model.placeholders.at("hatPoint");
  const PlaceholderTransform hat = manager->placeholderTransformForObject(kObject, record, "hatPoint");
  expectNear(hat.position, record.renderPos + turned(0.6));
  // The placeholder's rotation is returned as stored, not combined with the bone or the object.
  EXPECT_EQ(hat.rotation, glm::dquat(hatPoint.rotation));
  // The radius comes from the placeholder's x scale times `kMetre`, squared.
  EXPECT_DOUBLE_EQ(hat.radiusSquared, std::pow(hatPoint.scale.x * kMetre, 2.0));

  // A hat attached at the hat point is carried there and no longer detached.
  ObjectRenderRecord& hatRecord = records[0x21];
  hatRecord.detached = true;
  record.attachedChildren[0x21] = ObjectRenderAttachment{.placeholderName = "hatPoint"};
  update();
  // The child lands exactly on the placeholder found above.
  expectNear(hatRecord.renderPos, record.renderPos + turned(0.6));
  // Rotation is the object's, then the spine's 0.1 tilt, then the placeholder's own.
  expectSameRotation(hatRecord.renderRotation,
                     record.renderRotation * glm::angleAxis(0.1, glm::dvec3(1.0, 0.0, 0.0)) * glm::dquat(hatPoint.rotation));
  EXPECT_FALSE(hatRecord.detached);
}

TEST_F(AnimationPoses, ChildrenAndSubModelsSitAtTheirPlaceholderWithOffsetAndRotation) {
  // The arm's rest frame: root at 1, arm at 1.5, "tip" 0.25 above it turned a quarter about z.
  const int32_t arm = addGroup(kArmModel, "{ {keyframes = {{1, 1}}} }", 1);
  manager->setAnimationIndexForObject(kObject, arm, 1, 1.0);
  record.renderRotation = glm::angleAxis(glm::half_pi<double>(), glm::dvec3(1.0, 0.0, 0.0));  // (0, a, b) -> (0, -b, a)
  const glm::dquat tipRotation = glm::angleAxis(glm::half_pi<double>(), glm::dvec3(0.0, 0.0, 1.0));
  const glm::dquat tilt = glm::angleAxis(glm::half_pi<double>(), glm::dvec3(1.0, 0.0, 0.0));

  records[0x30].detached = true;  // offset (1, 0, 0): turned by the tip to (0, 1, 0)
  records[0x31].detached = true;  // at a placeholder the model lacks
  // Attachments are keyed by child id.
  record.attachedChildren[0x30] = ObjectRenderAttachment{.placeholderName = "tip", .offset = glm::dvec3(1.0, 0.0, 0.0)};
  record.attachedChildren[0x31] = ObjectRenderAttachment{.placeholderName = "nowhere"};
  record.attachedChildren[0x32] = ObjectRenderAttachment{.placeholderName = "tip"};  // not among the records
  record.subModels["a"] = ObjectRenderSubModel{.placeholderName = "tip", .offset = glm::dvec3(0.0, 0.0, 1.0),
                                              .offsetRotation = tilt};
  record.subModels["b"] = ObjectRenderSubModel{.placeholderName = "nowhere", .pos = glm::dvec3(7.0)};
  update();

  // The tip sits at model y 1.75. The offset (1, 0, 0), turned by the tip's quarter about z,
  // becomes (0, 1, 0), giving (0, 2.75, 0); the object's quarter about x maps it to (0, 0, 2.75).
  expectNear(records[0x30].renderPos, record.renderPos + glm::dvec3(0.0, 0.0, 2.75));
  expectSameRotation(records[0x30].renderRotation, record.renderRotation * tipRotation);
  EXPECT_FALSE(records[0x30].detached);
  // Without the placeholder, the child is neither moved nor attached.
  EXPECT_TRUE(records[0x31].detached);
  // No record is created for a child that has none.
  EXPECT_FALSE(records.count(0x32));

  // Offset (0, 0, 1) is unchanged by the tip's turn about z, giving (0, 1.75, 1); the object's
  // turn maps it to (0, -1, 1.75).
  expectNear(record.subModels["a"].pos, record.renderPos + glm::dvec3(0.0, -1.0, 1.75));
  // The sub-model's rotation is the product object × offsetRotation × tip.
  expectSameRotation(glm::quat_cast(record.subModels["a"].rotation), record.renderRotation * tilt * tipRotation);
  // A sub-model at a missing placeholder keeps its set position.
  EXPECT_EQ(record.subModels["b"].pos, glm::dvec3(7.0));

  const PlaceholderTransform tip = manager->placeholderTransformForObject(kObject, record, "tip");
  expectNear(tip.position, record.renderPos + glm::dvec3(0.0, 0.0, 1.75));
  // `placeholderTransformForObject` returns the tip's rotation alone, without the object's.
  expectSameRotation(tip.rotation, tipRotation);
  // The tip's x scale is 2, so the radius squared is (2 · kMetre)².
  EXPECT_DOUBLE_EQ(tip.radiusSquared, std::pow(2.0 * kMetre, 2.0));

  // Half the size: every offset from the object halves.
  record.scale = 4194304.0;
  update();
  expectNear(records[0x30].renderPos, record.renderPos + glm::dvec3(0.0, 0.0, 1.375));
}

// With no model, the key frame still advances (1 s into a 1 s key frame gives index 1), but the
// bone output is left untouched and names do not resolve.
TEST_F(AnimationPoses, ObjectsOfAGroupWithoutModelAdvanceButAreNotPosed) {
  const int32_t missing = addGroup(kMissingModel, "{ {keyframes = {{1, 1}, {2, 1}}} }", 1);
  manager->setAnimationIndexForObject(kObject, missing, 1, 1.0);
  record.boneOutput = markedBoneOutput();
  update(1.0);
  EXPECT_EQ(manager->objects.at(kObject).keyframeIndex[0], 1);
  EXPECT_TRUE(isMarked(record.boneOutput));
  EXPECT_EQ(manager->boneIndexForName(kObject, "arm"), -1);
}

// A throttled object is posed on its first call, skipped on the next seven, and posed again on the
// eighth.
TEST_F(AnimationPoses, ThrottledObjectIsPosedOnItsFirstCallThenEveryEighth) {
  const int32_t arm = addGroup(kArmModel, "{ {keyframes = {{2, 1}}} }", 1);
  manager->setAnimationIndexForObject(kObject, arm, 1, 1.0);
  record.boneOutput = markedBoneOutput();
  update(0.0, true);
  EXPECT_FALSE(isMarked(record.boneOutput));
  record.boneOutput = markedBoneOutput();
  for (int call = 0; call < 7; ++call) update(0.0, true);
  EXPECT_TRUE(isMarked(record.boneOutput));
  update(0.0, true);
  EXPECT_FALSE(isMarked(record.boneOutput));
}

TEST_F(AnimationPoses, BoneOverridesAreSetReleasedOnceAndResetOnRequest) {
  const int32_t arm = addGroup(kArmModel, "{ {keyframes = {{1, 1}}} }", 1);
  const glm::dmat3 quarter = glm::mat3_cast(glm::angleAxis(glm::half_pi<double>(), glm::dvec3(0.0, 1.0, 0.0)));

  manager->setBoneRotation(kObject, "arm", quarter, true, 2.0);  // no state: nothing, not even a line
  manager->removeBoneRotation(kObject, "arm");
  // Neither call logs when the object has no state.
  EXPECT_TRUE(log.messages().empty());

  manager->setAnimationIndexForObject(kObject, arm, 1, 1.0);
  manager->setBoneRotation(kObject, "wing", quarter, true, 2.0);
  manager->removeBoneRotation(kObject, "wing");
  // Set and remove log the same line for an unknown bone.
  EXPECT_EQ(log.messages(), std::vector<std::string>(2, "ERROR: in setBoneRotation no bone found with name:wing"));
  AnimatedObjectState& s = manager->objects.at(kObject);
  EXPECT_TRUE(s.pose.rotationOverrides.empty());

  // The fourth argument is inverted relative to the stored flag: false gives an additive override,
  // true a non-additive one.
  manager->setBoneRotation(kObject, "arm", quarter, false, 2.0);
  // The override is keyed by joint index, 1 for 'arm'.
  ASSERT_EQ(s.pose.rotationOverrides.count(1), 1u);
  BoneRotationOverride& o = s.pose.rotationOverrides.at(1);
  expectSameRotation(glm::dquat(o.rotation), glm::angleAxis(glm::half_pi<double>(), glm::dvec3(0.0, 1.0, 0.0)));
  EXPECT_TRUE(o.additive);
  EXPECT_FLOAT_EQ(o.targetSpeed, 2.0f);
  EXPECT_FALSE(o.releasing);
  EXPECT_FLOAT_EQ(o.animationWeight, 1.0f);
  // The first update initialises the override and gives it a positive speed.
  update(0.1);
  EXPECT_TRUE(o.initialised);
  EXPECT_GT(o.speed, 0.0f);
  // An additive override starts from no extra turn. A still frame keeps a turn far from the
  // animation as it is; a reset starts the override afresh.
  const glm::quat far = glm::angleAxis(glm::pi<float>(), glm::vec3(0.0f, 1.0f, 0.0f));
  o.current = far;
  update(0.0);
  EXPECT_EQ(o.current, far);
  // A reset reinitialises the override to the identity turn.
  update(0.0, false, true);
  EXPECT_TRUE(o.initialised);
  EXPECT_EQ(o.current, glm::quat(1.0f, 0.0f, 0.0f, 0.0f));

  o.randomOffset = 0.5f;
  // Setting an existing override updates the same entry in place, so `o` stays valid.
  manager->setBoneRotation(kObject, "arm", quarter, true, 3.0);
  EXPECT_FALSE(o.additive);
  EXPECT_FLOAT_EQ(o.randomOffset, 0.0f);  // a new roll is drawn

  // The first remove starts the release and zeroes the weight; a second remove leaves an ongoing
  // release as it is.
  manager->removeBoneRotation(kObject, "arm");
  EXPECT_TRUE(o.releasing);
  EXPECT_FLOAT_EQ(o.animationWeight, 0.0f);
  o.animationWeight = 0.5f;  // as the fade-out would have moved it
  manager->removeBoneRotation(kObject, "arm");
  EXPECT_FLOAT_EQ(o.animationWeight, 0.5f);
  EXPECT_TRUE(o.releasing);

  // Removal erases the state; removing an absent object does nothing.
  manager->removeAnimationObject(kObject);
  EXPECT_FALSE(manager->objects.count(kObject));
  manager->removeAnimationObject(kObject);  // absent: nothing
}

TEST_F(AnimationPoses, ScriptClassTakesHexadecimalIdsAndScriptMatrices) {
  addGroup(kArmModel, "{ {keyframes = {{1, 1}, {2, 1}}}, {keyframes = {{3, 1}}} }", 2);
  run("vxm = vxrequire('common/vxm')\n"
      "animations:setAnimationIndexForObject('2a', 1, 2, 0.5)\n"
      "animations:setAnimationIndexForObject('00000000000000ab99', 1, 1, 1)\n"
      "animations:setBoneRotation('2a', 'arm', vxm.mat3(0, 1, 0, -1, 0, 0, 0, 0, 1), false, 4)");
  // Ids are hexadecimal strings: '2a' is 0x2a.
  ASSERT_TRUE(manager->objects.count(0x2a));
  EXPECT_TRUE(manager->objects.count(0xab));  // the first 16 characters
  const AnimatedObjectState& s = manager->objects.at(0x2a);
  // The script's animation 2 is stored zero-based as 1, at rate 0.5.
  EXPECT_EQ(s.currentAnimation, 1);
  EXPECT_DOUBLE_EQ(s.rate, 0.5);
  const BoneRotationOverride& o = s.pose.rotationOverrides.at(1);
  // Columns (0, 1, 0), (-1, 0, 0) and (0, 0, 1) take x to y and y to -x: a quarter turn about +z.
  expectSameRotation(glm::dquat(o.rotation), glm::angleAxis(glm::half_pi<double>(), glm::dvec3(0.0, 0.0, 1.0)));
  // The script's false gives an additive override, as in C++.
  EXPECT_TRUE(o.additive);
  EXPECT_FLOAT_EQ(o.targetSpeed, 4.0f);

  run("animations:removeBoneRotation('2a', 'arm')");
  EXPECT_TRUE(o.releasing);
  run("animations:removeAnimationObject('2a')");
  EXPECT_FALSE(manager->objects.count(0x2a));

  // A dot call passes no self, so the method reports a nil object.
  EXPECT_NE(errorOf("animations.setAnimationIndexForObject(nil, '2a', 1, 1, 1)").find("calling function on nil object"),
            std::string::npos);
  // A plain table is not accepted as a matrix.
  EXPECT_NE(errorOf("animations:setBoneRotation('ab', 'arm', {}, true, 1)").find("expected, got table"),
            std::string::npos);
  EXPECT_NE(errorOf("animations:setAnimationIndexForObject('ab', 'one', 1, 1)").find("number expected, got string"),
            std::string::npos);
  // This request is logged rather than raised as a script error.
  run("animations:setAnimationIndexForObject('ab', 1, 3, 1)");
  EXPECT_TRUE(log.contains("ERROR: setAnimationIndexForObject: animation 3 of group 1 has no key frames (object ab)"));
}

}  // namespace
}  // namespace services_test
