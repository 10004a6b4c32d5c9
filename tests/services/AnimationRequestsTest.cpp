// Animated objects: animation requests with their fades and queue, advancing through key frames
// (ordered, random, with random durations) and key-frame triggers.
#include <cmath>

#include "foundation/Hash.h"
#include "services/AnimationTestSupport.h"

namespace services_test {
namespace {

constexpr uint64_t kRequestObject = 0x10;

class AnimationRequests : public AnimationTest {
 protected:
  AnimationRequests() {
    run("triggerCalls = {}\n"
        "onKeyframe = function(position, rotation, covered)\n"
        "  triggerCalls[#triggerCalls + 1] = {position.x, position.y, position.z, rotation.m[1], covered}\n"
        "end");
    // 1: three key frames of 1 s; 2: two of 0.5 s; 3: one; 4: 1 s then 2 s; 5: five picked at
    // random; 6: a random duration; 7: none; 8: a trigger on the second key frame.
    group = addGroup(kArmModel,
                     "{ {keyframes = {{1, 1}, {2, 1}, {3, 1}}},"
                     "  {keyframes = {{2, 0.5}, {3, 0.5}}},"
                     "  {keyframes = {{4, 1}}},"
                     "  {keyframes = {{1, 1}, {2, 2}}},"
                     "  {keyframes = {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}, proceduralType = 1},"
                     "  {keyframes = {{1, 1, {randomVariance = 0.5}}, {2, 1}}},"
                     "  [8] = {keyframes = {{1, 1}, {2, 1, {trigger = function(...) return onKeyframe(...) end}}}} }",
                     8);
    record.position = glm::dvec3(1.0, 2.0, 3.0);
    record.renderRotation = glm::angleAxis(glm::half_pi<double>(), glm::dvec3(0.0, 0.0, 1.0));
    record.scale = 8388608.0;
  }
  ~AnimationRequests() override { run("triggerCalls = nil; onKeyframe = nil"); }

  void request(int32_t animation, double rate = 1.0) {
    manager->setAnimationIndexForObject(kRequestObject, group, animation, rate);
  }
  void update(double dt) { manager->updateObjectPose(kRequestObject, record, records, dt, 1.0, false, false); }
  // The slot's window as key-frame positions in `animation` (0-based); -1 for an entry elsewhere.
  std::vector<int> window(int slot, int animation) {
    std::vector<int> positions;
    const auto& keyframes = manager->groups[0]->animations[static_cast<size_t>(animation)].keyframes;
    for (const AnimationKeyFrameEntry* entry : state(kRequestObject).pose.slotEntries[slot]) {
      int position = -1;
      for (size_t k = 0; k < keyframes.size(); ++k) {
        if (entry == &keyframes[k]) position = static_cast<int>(k);
      }
      positions.push_back(position);
    }
    return positions;
  }
  int triggerCount() { return static_cast<int>(pelmora_test::number(L(), "#triggerCalls")); }

  int32_t group = 0;
  ObjectRenderRecord record;
  ObjectRenderRecords records;
};

TEST_F(AnimationRequests, FirstRequestStartsSlotZeroWithoutFade) {
  request(1, 1.5);
  const AnimatedObjectState& s = state(kRequestObject);
  EXPECT_EQ(s.group, 0);
  EXPECT_EQ(s.currentAnimation, 0);
  EXPECT_EQ(s.nextAnimation, -1);
  EXPECT_EQ(s.queuedAnimation, -1);
  EXPECT_FALSE(s.pose.blending);
  EXPECT_DOUBLE_EQ(s.rate, 1.5);
  EXPECT_EQ(s.keyframeIndex[0], 0);
  EXPECT_EQ(window(0, 0), (std::vector<int>{0, 0, 0, 1}));
  EXPECT_EQ(s.randomStamp[0], 1);  // the first stamp
  EXPECT_EQ(s.randomStamp[1], 1);

  manager->setAnimationIndexForObject(kRequestObject + 1, group, 3, 1.0);
  EXPECT_EQ(manager->objects.at(kRequestObject + 1).pose.slotEntries[0][3], keyframe(group, 2, 0));  // one key frame: next is k0
}

TEST_F(AnimationRequests, RequestsDuringAFadeQueueAReturnOrClearTheQueue) {
  request(1);
  state(kRequestObject).pose.slotTime[1] = 0.25;
  request(2);
  AnimatedObjectState& s = state(kRequestObject);
  EXPECT_DOUBLE_EQ(s.pose.slotTime[1], 0.25);  // slot 1 keeps its fraction
  EXPECT_EQ(s.nextAnimation, 1);
  EXPECT_TRUE(s.pose.blending);
  EXPECT_DOUBLE_EQ(s.pose.blendProgress, 0.0);
  EXPECT_EQ(s.randomStamp[1], 2);
  EXPECT_EQ(window(1, 1), (std::vector<int>{0, 0, 0, 1}));

  update(0.1);
  EXPECT_DOUBLE_EQ(s.pose.blendProgress, 0.30000000000000004);  // 3 x dt
  request(1);  // the playing one: return to it after the fade
  EXPECT_EQ(s.queuedAnimation, 0);
  request(2);  // the one fading in: no return
  EXPECT_EQ(s.queuedAnimation, -1);
  EXPECT_EQ(s.nextAnimation, 1);
  EXPECT_EQ(s.currentAnimation, 0);
}

TEST_F(AnimationRequests, LastOfThreeRequestsDuringAFadeFadesInWhenTheFadeEnds) {
  request(1);
  request(2);
  AnimatedObjectState& s = state(kRequestObject);
  request(3);
  request(4);
  EXPECT_EQ(s.queuedAnimation, 3);

  update(0.2);
  EXPECT_EQ(s.nextAnimation, 1);
  update(0.2);  // the fade passes 1
  EXPECT_EQ(s.currentAnimation, 1);
  EXPECT_EQ(s.nextAnimation, 3);
  EXPECT_EQ(s.queuedAnimation, -1);
  EXPECT_TRUE(s.pose.blending);
  EXPECT_DOUBLE_EQ(s.pose.blendProgress, 0.0);
  EXPECT_EQ(window(1, 3), (std::vector<int>{0, 0, 0, 1}));
  // The new fade's slot went on from the 0.4 the first fade left, by 0.2 of the 1 s key frame.
  EXPECT_NEAR(s.pose.slotTime[1], 0.6, 1e-12);
}

TEST_F(AnimationRequests, EndOfAFadeHandsSlotOneToSlotZero) {
  request(1);
  request(2);
  AnimatedObjectState& s = state(kRequestObject);
  s.pose.slotTime[0] = 0.1;
  update(0.2);  // slot 1: 0.5 s key frames advance 0.4
  EXPECT_DOUBLE_EQ(s.pose.slotTime[1], 0.4);
  update(0.2);
  EXPECT_FALSE(s.pose.blending);
  EXPECT_EQ(s.currentAnimation, 1);
  EXPECT_EQ(s.nextAnimation, -1);
  EXPECT_DOUBLE_EQ(s.pose.slotTime[0], 0.8);
  EXPECT_EQ(window(0, 1), (std::vector<int>{0, 0, 0, 1}));
  EXPECT_EQ(s.randomStamp[0], 1);  // slot 0 keeps its own stamp
}

TEST_F(AnimationRequests, RequestsThatNameNothingPlayableChangeNothing) {
  struct Case {
    int32_t group;
    int32_t animation;
    double rate;
  };
  const Case cases[] = {
      {0, 1, 1.0}, {2, 1, 1.0}, {1, 0, 1.0}, {1, 9, 1.0}, {1, 7, 1.0}, {1, 2, NAN}, {1, 2, INFINITY},
  };
  request(1);
  request(2);
  const AnimatedObjectState before = state(kRequestObject);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.group << " " << c.animation << " " << c.rate);
    foundation_test::LogCapture capture;
    manager->setAnimationIndexForObject(kRequestObject, c.group, c.animation, c.rate);
    manager->setAnimationIndexForObject(kRequestObject + 1, c.group, c.animation, c.rate);
    EXPECT_FALSE(manager->objects.count(kRequestObject + 1));
    const AnimatedObjectState& s = state(kRequestObject);
    EXPECT_EQ(s.currentAnimation, before.currentAnimation);
    EXPECT_EQ(s.nextAnimation, before.nextAnimation);
    EXPECT_EQ(s.queuedAnimation, before.queuedAnimation);
    EXPECT_DOUBLE_EQ(s.rate, before.rate);
    const std::vector<std::string> lines = capture.messages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("ERROR: setAnimationIndexForObject", 0), 0u) << lines[0];
  }
}

TEST_F(AnimationRequests, RequestForAnotherGroupStartsAfresh) {
  const int32_t other = addGroup(kArmModel, "{ {keyframes = {{5, 1}, {4, 1}}} }", 1);
  request(1);
  request(2);
  request(3);
  manager->setAnimationIndexForObject(kRequestObject, other, 1, 2.0);
  const AnimatedObjectState& s = state(kRequestObject);
  EXPECT_EQ(s.group, other - 1);
  EXPECT_EQ(s.currentAnimation, 0);
  EXPECT_EQ(s.nextAnimation, -1);
  EXPECT_EQ(s.queuedAnimation, -1);
  EXPECT_FALSE(s.pose.blending);
  EXPECT_EQ(s.pose.slotEntries[0][2], keyframe(other, 0, 0));
  EXPECT_EQ(s.pose.slotEntries[0][3], keyframe(other, 0, 1));
}

TEST_F(AnimationRequests, EqualDurationsAdvanceByRateTimesStepOverDuration) {
  request(2, 2.0);  // 0.5 s key frames at rate 2
  update(0.1);
  EXPECT_DOUBLE_EQ(state(kRequestObject).pose.slotTime[0], 0.4);
  manager->updateObjectPose(kRequestObject, record, records, 0.05, 2.0, false, false);  // the speed factor scales dt
  EXPECT_DOUBLE_EQ(state(kRequestObject).pose.slotTime[0], 0.8);
}

TEST_F(AnimationRequests, StepBlendsFromThePreviousKeyFramesSpeedToTheCurrentOnes) {
  request(4);
  update(1.0);  // into the 2 s key frame; the previous one lasted 1 s
  AnimatedObjectState& s = state(kRequestObject);
  ASSERT_EQ(s.keyframeIndex[0], 1);
  EXPECT_DOUBLE_EQ(s.pose.slotTime[0], 0.0);
  s.pose.slotTime[0] = 0.5;
  update(0.1);
  // t = 0.5: (3 - 2t) t^2 = 0.5 of the way from speed 1 to speed 0.5.
  EXPECT_DOUBLE_EQ(s.pose.slotTime[0], 0.5 + 0.75 * 0.1);
}

TEST_F(AnimationRequests, OrderedKeyFramesStepOncePerCallAndWrap) {
  request(1);
  AnimatedObjectState& s = state(kRequestObject);
  update(2.5);  // progress would pass 2: one step, and it starts again at 0
  EXPECT_DOUBLE_EQ(s.pose.slotTime[0], 0.0);
  EXPECT_EQ(s.keyframeIndex[0], 1);
  EXPECT_EQ(window(0, 0), (std::vector<int>{0, 0, 1, 2}));
  EXPECT_EQ(s.randomStamp[0], 2);
  update(1.0);
  EXPECT_EQ(window(0, 0), (std::vector<int>{0, 1, 2, 0}));
  update(1.0);
  EXPECT_EQ(window(0, 0), (std::vector<int>{1, 2, 0, 1}));
  EXPECT_EQ(s.keyframeIndex[0], 0);

  request(3);
  AnimatedObjectState& single = state(kRequestObject);
  update(10.0);  // finishes the fade; one key frame loops on itself
  update(1.0);
  EXPECT_EQ(single.currentAnimation, 2);
  EXPECT_EQ(window(0, 2), (std::vector<int>{0, 0, 0, 0}));
}

TEST_F(AnimationRequests, RandomVarianceStretchesTheCurrentKeyFrameByTheStampsEntry) {
  request(6);
  AnimatedObjectState& s = state(kRequestObject);
  update(0.1);  // t = 0: the previous key frame's speed, variance counted at half
  EXPECT_DOUBLE_EQ(s.pose.slotTime[0], 0.1 / 1.25);
  s.pose.slotTime[0] = 1.0;  // t = 1: the current one's, with its stamp's random entry
  const double expected = 0.1 / (0.5 * manager->randomTable[static_cast<size_t>(s.randomStamp[0])] + 1.0);
  ASSERT_LT(expected, 0.1);
  update(0.1);
  EXPECT_NEAR(s.pose.slotTime[0], expected, 1e-15);
}

TEST_F(AnimationRequests, RandomAnimationsPickTheNextKeyFrameByHash) {
  request(5);
  AnimatedObjectState& s = state(kRequestObject);
  for (int step = 0; step < 6; ++step) {
    const AnimationKeyFrameEntry* next = s.pose.slotEntries[0][3];
    update(1.0);
    EXPECT_EQ(s.pose.slotEntries[0][2], next);
    const uint32_t pick = murmurHash3Bucket(kRequestObject, static_cast<uint32_t>(manager->startCounter), 5);
    EXPECT_EQ(s.pose.slotEntries[0][3], keyframe(group, 4, static_cast<int>(pick)));
    EXPECT_EQ(s.keyframeIndex[0], 0);
  }
}

TEST_F(AnimationRequests, TriggerFiresWithPositionRotationAndCoveredOnlyOutsideAFade) {
  record.covered = 1;
  request(8);
  update(1.0);  // into the second key frame
  ASSERT_EQ(triggerCount(), 1);
  EXPECT_EQ(pelmora_test::eval(L(), "triggerCalls[1][1] .. ',' .. triggerCalls[1][2] .. ',' .. triggerCalls[1][3]"),
            "1,2,3");
  EXPECT_NEAR(pelmora_test::number(L(), "triggerCalls[1][4]"), 1.0, 1e-12);  // the rotation's first column is +y
  EXPECT_EQ(pelmora_test::eval(L(), "triggerCalls[1][5]"), "true");

  update(1.0);  // back to the first key frame, which has no trigger
  EXPECT_EQ(triggerCount(), 1);
  request(1);
  state(kRequestObject).pose.slotTime[0] = 0.8;
  update(0.3);  // slot 0 reaches the trigger's key frame during the fade
  EXPECT_EQ(state(kRequestObject).pose.slotEntries[0][2], keyframe(group, 7, 1));
  EXPECT_EQ(triggerCount(), 1);
}

TEST_F(AnimationRequests, TriggerMayRemoveItsObjectOrFail) {
  for (uint64_t id : {kRequestObject, kRequestObject + 1}) manager->setAnimationIndexForObject(id, group, 8, 1.0);
  run("onKeyframe = function() animations:removeAnimationObject('10'); animations:removeAnimationObject('11') end");
  record.boneOutput = markedBoneOutput();
  update(1.0);
  EXPECT_TRUE(manager->objects.empty());
  EXPECT_TRUE(isMarked(record.boneOutput));  // no pose for a removed object

  run("onKeyframe = function() error('trigger failed') end");
  request(8);
  EXPECT_NO_THROW(update(1.0));
  EXPECT_TRUE(log.contains("trigger failed"));
  EXPECT_FALSE(isMarked(record.boneOutput));  // posed all the same
}

}  // namespace
}  // namespace services_test
