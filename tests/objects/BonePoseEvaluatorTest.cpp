/*
 * Checks BonePoseEvaluator on a two-joint chain model and on a loaded walker model. Slot points a
 * BonePoseState slot at four key-frame entries that it owns. ChainPose owns the model, state,
 * limits and output, and runs evaluateBlended with a chosen time, throttle flag, step and object
 * rotation. Each evaluation leaves every joint's world matrix in state.jointWorld and its skinning
 * rotation and translation in output, and updates the throttle counter, overrides and limit
 * counters it is given.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <glm/gtc/matrix_transform.hpp>

#include "ModelTestSupport.h"
#include "objects/BonePoseEvaluator.h"

namespace {

using objects_test::expectSameRotation;
using objects_test::expectVec3;

const glm::vec3 kZ(0, 0, 1);
const glm::mat3 kNoRotation(1.0f);

// Reads the rotation from the upper 3x3, which holds only while that block carries no scale; the
// chain has none.
glm::quat worldRotation(const glm::mat4& world) { return glm::quat_cast(glm::mat3(world)); }
// glm matrices are column-major, so column 3 holds the translation.
glm::vec3 worldTranslation(const glm::mat4& world) { return glm::vec3(world[3]); }

// Joint 0 (the root) with joint 1 one unit above it. Frames 0, 1, 2 move and turn the root:
// (0,0,0), (2,0,0), (4,2,0), turned 0, 1 and 2 radians about z. Frames 1 and 2 also move joint 1
// to (0,3,0) and (0,7,0).
Model chainModel() {
  Model model;
  ModelBone root;
  ModelBone child;
  child.jointIndex = 1;
  child.translation = glm::vec3(0, 1, 0);
  root.children.push_back(child);
  model.rootBones.push_back(root);
  model.rootBoneByJoint[0] = 0;
  model.skinned = true;
  // With identity inverse bind matrices and zero bind offsets, the tests expect each skinning
  // transform to be the inverse of the joint's world transform.
  model.inverseBindMatrices.assign(2, glm::mat4(1.0f));
  model.jointBindOffsets.assign(2, glm::vec3(0.0f));
  const glm::vec3 translations[3] = {{0, 0, 0}, {2, 0, 0}, {4, 2, 0}};
  const glm::vec3 childTranslations[3] = {{0, 1, 0}, {0, 3, 0}, {0, 7, 0}};
  for (int frame = 0; frame < 3; ++frame) {
    // Each frame starts from the rest pose, so both joints have bones before their translation and
    // rotation are overwritten.
    ModelKeyFrame keyFrame = ModelKeyFrame::restPose(model.rootBones);
    keyFrame.bone(0)->translation = translations[frame];
    keyFrame.bone(0)->rotation = glm::angleAxis(static_cast<float>(frame), kZ);
    keyFrame.bone(1)->translation = childTranslations[frame];
    model.keyFrames[frame] = keyFrame;
  }
  return model;
}

// Key-frame entries naming the given frames as e0..e3, and a state whose slot 0 uses them.
struct Slot {
  AnimationKeyFrameEntry entries[4];
  // Entries 0 and 1 both take the first frame, so three frames fill the four entries.
  explicit Slot(int e1, int e2, int e3) {
    entries[0].frameIndex = e1;
    entries[1].frameIndex = e1;
    entries[2].frameIndex = e2;
    entries[3].frameIndex = e3;
  }
  // Stores the addresses of this Slot's entries, so the Slot must stay alive and in place for as
  // long as the state is evaluated.
  void useIn(BonePoseState& state, int slot) {
    for (int i = 0; i < 4; ++i) state.slotEntries[slot][i] = &entries[i];
  }
};

// Evaluates the chain unthrottled with slot 0 on frames 0, 1, 2 at fraction t.
struct ChainPose {
  Model model = chainModel();
  // slot is declared before state, and the constructor body runs after both exist, so useIn can
  // point state at the entries of slot.
  Slot slot{0, 1, 2};
  BonePoseState state;
  BoneLimits limits;
  // Value-initialised so that the throttle test can compare it byte for byte.
  BonePoseOutput output{};
  ChainPose() { slot.useIn(state, 0); }
  void evaluate(double t, bool throttled = false, float timeStep = 1.0f, const glm::mat3& rotation = kNoRotation) {
    state.slotTime[0] = t;
    // A scale of 1.0 keeps translations as authored.
    BonePoseEvaluator::evaluateBlended(output, rotation, model, state, limits, 1.0, timeStep, throttled);
  }
};

TEST(BonePoseEvaluator, RestPoseAnimationUndoesTheBindPose) {
  objects_test::ModelWorld world;
  const Model walker = world.load("{ path = 'walker.glb' }");
  ASSERT_EQ(walker.inverseBindMatrices.size(), 5u);
  for (const double scale : {1.0, 3.0}) {
    SCOPED_TRACE(scale);
    for (const int frame : {0, 1}) {
      Slot slot(frame, frame, frame);
      BonePoseState state;
      slot.useIn(state, 0);
      BoneLimits limits;
      BonePoseOutput output{};
      BonePoseEvaluator::evaluateBlended(output, kNoRotation, walker, state, limits, scale, 0.016f, false);
      for (int joint = 0; joint < 5; ++joint) {
        SCOPED_TRACE(joint);
        // Frame 0 matches the bind pose, so each joint's skinning transform is the identity at
        // either scale.
        if (frame == 0) {
          expectSameRotation(output.rotations[joint], glm::quat(1, 0, 0, 0));
          expectVec3(glm::vec3(output.translations[joint]), glm::vec3(0.0f));
        }
      }
      // A w below 0.999 means a turn of more than about 0.09 radians.
      if (frame == 1) {
        // The legs swing in frame 1: their transforms are no longer the identity.
        EXPECT_LT(std::fabs(output.rotations[walker.jointIndexByName.at("leftLeg")].w), 0.999f);
      }
    }
  }
}

TEST(BonePoseEvaluator, CurveRunsFromOneKeyFrameMidpointToTheNext) {
  struct Case {
    double t;
    glm::vec3 translation;
    float angle;
  };
  // At t = 0.5 the root translation is 0.25 x M12 + 0.5 x K2 + 0.25 x M23, where M12 and M23 are
  // the midpoints: 0.25 x (1,0,0) + 0.5 x (2,0,0) + 0.25 x (3,1,0) = (2, 0.25, 0). The angle works
  // out the same way: 0.125 + 0.5 + 0.375 = 1.
  const Case cases[] = {
      {0.0, {1, 0, 0}, 0.5f},     // midpoint of K1 and K2
      {1.0, {3, 1, 0}, 1.5f},     // midpoint of K2 and K3
      {0.5, {2, 0.25f, 0}, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    ChainPose pose;
    pose.evaluate(c.t);
    expectVec3(worldTranslation(pose.state.jointWorld[0]), c.translation);
    expectSameRotation(worldRotation(pose.state.jointWorld[0]), glm::angleAxis(c.angle, kZ));
    // The skinning transform undoes it (identity inverse bind matrices).
    expectSameRotation(pose.output.rotations[0], glm::inverse(glm::angleAxis(c.angle, kZ)));
    expectVec3(glm::vec3(pose.output.translations[0]), glm::inverse(glm::angleAxis(c.angle, kZ)) * c.translation);
    // The child hangs below the root's world matrix.
    const glm::vec3 childLocal = c.t == 0.0 ? glm::vec3(0, 2, 0) : c.t == 1.0 ? glm::vec3(0, 5, 0) : glm::vec3(0, 3.25f, 0);
    expectVec3(worldTranslation(pose.state.jointWorld[1]),
               c.translation + glm::angleAxis(c.angle, kZ) * childLocal, 1e-4f);
  }
}

TEST(BonePoseEvaluator, ThrottledStateEvaluatesEveryEighthCallWithTwoKeyRotations) {
  ChainPose pose;
  // Kept so that each call can be checked for whether it wrote output at all.
  const BonePoseOutput untouched = pose.output;
  for (int call = 1; call <= 16; ++call) {
    std::memcpy(&pose.output, &untouched, sizeof untouched);
    pose.evaluate(0.0, true);
    const bool written = std::memcmp(&pose.output, &untouched, sizeof untouched) != 0;
    EXPECT_EQ(written, call == 8 || call == 16) << "call " << call;
    // The counter starts at 8 and falls by one per throttled call. The call that brings it to 0
    // evaluates and resets it to 8, so it reads 7 after call 1 and 8 again after call 8.
    EXPECT_EQ(pose.state.throttleCounter, call < 8 ? 8 - call : call < 16 ? 16 - call : 8);
  }
  // Throttled: the rotation is K1 at t = 0 rather than the K1-K2 midpoint; the translation
  // keeps its three-key curve.
  expectSameRotation(worldRotation(pose.state.jointWorld[0]), glm::quat(1, 0, 0, 0));
  expectVec3(worldTranslation(pose.state.jointWorld[0]), {1, 0, 0});

  // An odd value shows that an unthrottled call neither decrements the counter nor resets it.
  pose.state.throttleCounter = 3;
  pose.evaluate(0.0, false);
  EXPECT_EQ(pose.state.throttleCounter, 3) << "unthrottled calls leave the counter alone";
}

TEST(BonePoseEvaluator, BlendFactorIsASmoothstepOfTheProgress) {
  struct Case {
    double progress;
    float blend;
  };
  // The blend is 3p^2 - 2p^3 clamped to [0, 1]. So p = 0.25 gives 0.1875 - 0.03125 = 0.15625, and
  // -1 and 2 clamp to 0 and 1.
  const Case cases[] = {{0.5, 0.5f}, {0.25, 0.15625f}, {-1.0, 0.0f}, {2.0, 1.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.progress);
    ChainPose pose;
    Slot first(0, 0, 0), second(1, 1, 1);  // still poses at (0,0,0) and (2,0,0)
    first.useIn(pose.state, 0);
    second.useIn(pose.state, 1);
    pose.state.blending = true;
    pose.state.blendProgress = c.progress;
    // Both slots hold still poses, so the time 0.3 has no effect. The blend alone moves the root
    // from (0,0,0) to (2,0,0) and from 0 to 1 radian.
    pose.evaluate(0.3);
    expectVec3(worldTranslation(pose.state.jointWorld[0]), {2.0f * c.blend, 0, 0});
    expectSameRotation(worldRotation(pose.state.jointWorld[0]), glm::angleAxis(c.blend, kZ));
  }
  // A throttled call does not blend.
  ChainPose pose;
  Slot first(0, 0, 0), second(1, 1, 1);
  first.useIn(pose.state, 0);
  second.useIn(pose.state, 1);
  pose.state.blending = true;
  pose.state.blendProgress = 1.0;
  // With the counter at 1 this throttled call evaluates, yet the root stays on slot 0's pose
  // despite a progress of 1.
  pose.state.throttleCounter = 1;
  pose.evaluate(0.3, true);
  expectVec3(worldTranslation(pose.state.jointWorld[0]), {0, 0, 0});
}

TEST(BonePoseEvaluator, CompositePartsAndMissingFrames) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::set<int32_t>, int32_t>> parts;  // on every entry
    int frame;  // of all entries
    glm::vec3 rootTranslation, childLocal;
  };
  // Parts apply in order, so for a joint named twice the later frame wins. A part naming an absent
  // frame leaves its joints at the rest offset (0,1,0) rather than frame 1's (0,3,0), and an entry
  // naming an absent frame gives the rest pose throughout.
  const Case cases[] = {
      {"plain", {}, 0, {0, 0, 0}, {0, 1, 0}},
      {"joint 1 from frame 1", {{{1}, 1}}, 0, {0, 0, 0}, {0, 3, 0}},
      {"the last part wins", {{{1}, 1}, {{0, 1}, 2}}, 0, {4, 2, 0}, {0, 7, 0}},
      {"a part naming no frame", {{{1}, 42}}, 1, {2, 0, 0}, {0, 1, 0}},
      {"no such key frame", {}, 42, {0, 0, 0}, {0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainPose pose;
    Slot slot(c.frame, c.frame, c.frame);
    for (AnimationKeyFrameEntry& entry : slot.entries) {
      for (const auto& [joints, frame] : c.parts) entry.compositeParts.push_back({joints, frame});
    }
    slot.useIn(pose.state, 0);
    // All entries name the same frame, so the time 0.5 does not move the pose.
    pose.evaluate(0.5);
    expectVec3(worldTranslation(pose.state.jointWorld[0]), c.rootTranslation);
    const glm::mat4& root = pose.state.jointWorld[0];
    // The child's expected position is its local offset carried through the root's world matrix,
    // within 1e-4.
    expectVec3(worldTranslation(pose.state.jointWorld[1]), glm::vec3(root * glm::vec4(c.childLocal, 1.0f)), 1e-4f);
  }
}

// An override of joint 0 that is fully in after one step of 1 second.
BoneRotationOverride fullOverride(const glm::quat& rotation, bool additive) {
  BoneRotationOverride o;
  o.rotation = rotation;
  o.additive = additive;
  o.speed = 1.0f;
  o.targetSpeed = 1.0f;
  o.animationWeight = 0.0f;
  return o;
}

TEST(BonePoseEvaluator, ActiveOverrideReplacesTheAnimatedRotation) {
  const glm::quat asked = glm::angleAxis(0.8f, glm::vec3(0, 1, 0));
  const glm::mat3 objectTurn = glm::mat3_cast(glm::angleAxis(0.3f, kZ));
  struct Case {
    bool additive;
    glm::mat3 objectRotation;
    glm::quat expected;  // the root's world rotation
  };
  const Case cases[] = {
      {false, kNoRotation, asked},
      {false, objectTurn, glm::inverse(glm::angleAxis(0.3f, kZ)) * asked},  // asked in object space
      {true, objectTurn, asked},  // on top of the animated (identity) rotation
  };
  // Without additive, the result is the asked rotation with the object's rotation taken out, hence
  // inverse(objectTurn) x asked. With additive, the rotation lands on top of the animated identity
  // of frame 0, and the object's turn has no effect.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.additive);
    ChainPose pose;
    Slot still(0, 0, 0);
    still.useIn(pose.state, 0);
    pose.state.rotationOverrides[0] = fullOverride(asked, c.additive);
    pose.evaluate(0.0, false, 1.0f, c.objectRotation);
    // The first evaluation marks the override initialised, and with speed 1 over a 1-second step
    // its animation weight stays 0.
    EXPECT_TRUE(pose.state.rotationOverrides[0].initialised);
    EXPECT_EQ(pose.state.rotationOverrides[0].animationWeight, 0.0f);
    expectSameRotation(worldRotation(pose.state.jointWorld[0]), c.expected);
  }
}

TEST(BonePoseEvaluator, ReleasingOverrideFadesOutAndIsRemoved) {
  const glm::quat asked = glm::angleAxis(1.0f, glm::vec3(0, 1, 0));
  // The blended entry slows by clamp(2f) per step, the view's entry by clamp(3f).
  for (const bool view : {false, true}) {
    SCOPED_TRACE(view);
    ChainPose pose;
    Slot still(0, 0, 0);
    still.useIn(pose.state, 0);
    std::map<int32_t, BoneRotationOverride> viewOverrides;
    // The blended path reads overrides from the state and the view path reads them from a map
    // passed in, so one loop serves both.
    auto& overrides = view ? viewOverrides : pose.state.rotationOverrides;
    BoneRotationOverride o = fullOverride(asked, true);
    o.releasing = true;
    o.animationWeight = 0.5f;
    o.initialised = true;
    o.current = asked;
    overrides[0] = o;
    const std::vector<ModelBone>& frame0 = pose.model.keyFrames.at(0).bones;
    int steps = 0;
    float previousWeight = 0.5f;
    // The cap of 10 steps ends the loop even if the override is never removed.
    while (overrides.count(0) && steps < 10) {
      ++steps;
      if (view) {
        BonePoseEvaluator::evaluateForGameObjectView(pose.output, kNoRotation, pose.model, pose.limits, overrides,
                                                     &frame0, &frame0, &frame0, 0.0f, 0.1f, 1.0);
      } else {
        pose.evaluate(0.0, false, 0.1f);
      }
      // While the override remains, each step must raise its animation weight above the previous
      // step's.
      if (overrides.count(0)) {
        EXPECT_GT(overrides[0].animationWeight, previousWeight);
        previousWeight = overrides[0].animationWeight;
      }
    }
    // With a 0.1-second step, the blended override is gone after 3 steps and the view's after 4.
    EXPECT_EQ(steps, view ? 4 : 3);
  }
}

TEST(BonePoseEvaluator, LimitsHoldTheOverriddenRotation) {
  struct Case {
    const char* name;
    glm::vec3 axis;
    int limitIndex;  // 0 pitch, 1 yaw
    glm::vec2 range;
    float expectedAngle;
  };
  const Case cases[] = {
      {"yaw held", {0, 1, 0}, 1, {-0.5f, 0.5f}, 0.5f},
      {"pitch held", {1, 0, 0}, 0, {-0.3f, 0.3f}, 0.3f},
      {"yaw within range", {0, 1, 0}, 1, {-1.5f, 1.5f}, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainPose pose;
    Slot still(0, 0, 0);
    still.useIn(pose.state, 0);
    // Each case asks for 1 radian about one axis. The limit on that axis holds the rotation at the
    // range's edge, or leaves it at 1 when the range contains it.
    pose.state.rotationOverrides[0] = fullOverride(glm::angleAxis(1.0f, c.axis), true);
    BoneLimit& limit = pose.limits[0];
    limit.limited[c.limitIndex] = true;
    limit.ranges[c.limitIndex] = c.range;
    // With a rate of 100, three steps reach the expected angle.
    limit.rate = 100.0f;
    for (int step = 0; step < 3; ++step) pose.evaluate(0.0, false, 1.0f);
    expectSameRotation(worldRotation(pose.state.jointWorld[0]), glm::angleAxis(c.expectedAngle, c.axis));
  }
}

TEST(BonePoseEvaluator, RandomOffsetIsDrawnOncePerOverride) {
  ChainPose pose;
  Slot still(0, 0, 0);
  still.useIn(pose.state, 0);
  pose.state.rotationOverrides[0] = fullOverride(glm::angleAxis(0.2f, glm::vec3(0, 1, 0)), true);
  BoneLimit& limit = pose.limits[0];
  limit.randomAmplitude = 0.4f;
  // The first evaluation of a new override draws once and advances this counter from 5 to 6.
  limit.randomCounter = 5;
  limit.rate = 100.0f;
  pose.evaluate(0.0);
  const float offset = pose.state.rotationOverrides[0].randomOffset;
  EXPECT_NE(offset, 0.0f);
  EXPECT_LE(std::fabs(offset), 0.4f);
  EXPECT_EQ(limit.randomCounter, 6u);
  // Further evaluations of the same override keep its offset and leave the counter at 6.
  for (int step = 0; step < 3; ++step) pose.evaluate(0.0);
  EXPECT_EQ(pose.state.rotationOverrides[0].randomOffset, offset);
  EXPECT_EQ(limit.randomCounter, 6u);
  // The bone is turned by the offset about z on top of the asked turn.
  expectSameRotation(worldRotation(pose.state.jointWorld[0]),
                     glm::angleAxis(0.2f, glm::vec3(0, 1, 0)) * glm::angleAxis(offset, kZ), 1e-4f);

  // Another override of the same joint draws the next value of the counter.
  pose.state.rotationOverrides[0] = fullOverride(glm::angleAxis(0.2f, glm::vec3(0, 1, 0)), true);
  // A fresh override of the same joint draws again at counter 6, which advances it to 7 and gives
  // a different offset.
  pose.evaluate(0.0);
  EXPECT_EQ(limit.randomCounter, 7u);
  EXPECT_NE(pose.state.rotationOverrides[0].randomOffset, offset);
}

TEST(BonePoseEvaluator, ThrottledEvaluationDropsOverrides) {
  ChainPose pose;
  pose.state.rotationOverrides[0] = fullOverride(glm::angleAxis(1.0f, glm::vec3(0, 1, 0)), false);
  // Counter 1 makes this throttled call evaluate, and the call drops every override.
  pose.state.throttleCounter = 1;
  pose.evaluate(0.0, true);
  EXPECT_TRUE(pose.state.rotationOverrides.empty());
}

TEST(BonePoseEvaluator, ViewEntryTakesItsKeyFramesDirectly) {
  ChainPose pose;
  const auto& frames = pose.model.keyFrames;
  std::map<int32_t, BoneRotationOverride> overrides;
  // The three bone lists act as K1, K2 and K3, and time 1 selects the K2-K3 midpoint. Scale 2
  // doubles translations, so (3,1,0) becomes (6,2,0).
  BonePoseEvaluator::evaluateForGameObjectView(pose.output, kNoRotation, pose.model, pose.limits, overrides,
                                               &frames.at(0).bones, &frames.at(1).bones, &frames.at(2).bones, 1.0f,
                                               0.016f, 2.0);
  // The K2-K3 midpoint (3, 1, 0) turned 1.5 radians, translations scaled by 2.
  const glm::quat turned = glm::angleAxis(1.5f, kZ);
  expectSameRotation(pose.output.rotations[0], glm::inverse(turned));
  expectVec3(glm::vec3(pose.output.translations[0]), glm::inverse(turned) * glm::vec3(6, 2, 0), 1e-4f);

  // Without key frames the rest pose: the root at the origin, the child one unit (scaled) up.
  BonePoseEvaluator::evaluateForGameObjectView(pose.output, kNoRotation, pose.model, pose.limits, overrides, nullptr,
                                               nullptr, nullptr, 0.5f, 0.016f, 2.0);
  // Null key frames give the rest pose, with the child's (0,1,0) doubled to (0,2,0).
  expectSameRotation(pose.output.rotations[0], glm::quat(1, 0, 0, 0));
  expectVec3(glm::vec3(pose.output.translations[1]), {0, 2, 0});
}

TEST(BonePoseEvaluator, ModelWithoutBonesLeavesTheOutputAlone) {
  Model model;
  BonePoseState state;
  BoneLimits limits;
  BonePoseOutput output;
  // Filled with a nonzero byte pattern so that any write shows up in the byte comparison.
  std::memset(&output, 0x7F, sizeof output);
  const BonePoseOutput before = output;
  // The empty model has no bones, and output must come back untouched.
  BonePoseEvaluator::evaluateBlended(output, kNoRotation, model, state, limits, 1.0, 0.016f, false);
  EXPECT_EQ(std::memcmp(&output, &before, sizeof output), 0);
}

}  // namespace
