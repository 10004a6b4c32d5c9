// Animation groups: the random table and stamps, reading the scripts' group tables, resolving bone
// names against the model and reporting key frames the model lacks.
#include <algorithm>
#include <cfloat>

#include "services/AnimationTestSupport.h"

namespace services_test {
namespace {

using AnimationGroups = AnimationTest;

// Each `randomTable` entry is a 32-bit hash divided by 4294967295, so entries lie in [0, 1]. The
// stamps handed out by `nextStamp` count up from `startCounter` and wrap after 255, so a stamp can
// index the table up to its last entry, 255.
TEST_F(AnimationGroups, RandomTableHoldsSeededHashesAndStampsWrapAfter255) {
  // Reference values of MurmurHash3 x86_32 over the index's 8 little-endian bytes, seed 52543.
  EXPECT_DOUBLE_EQ(manager->randomTable[0], 1191610966 / 4294967295.0);
  EXPECT_DOUBLE_EQ(manager->randomTable[1], 1703427470 / 4294967295.0);
  EXPECT_DOUBLE_EQ(manager->randomTable[2], 2432327487 / 4294967295.0);
  EXPECT_DOUBLE_EQ(manager->randomTable[255], 3609858455 / 4294967295.0);

  // The counter starts at 0 and `nextStamp` advances it before returning it, so the first stamp is
  // 1, not 0.
  EXPECT_EQ(manager->startCounter, 0);
  EXPECT_EQ(manager->nextStamp(), 1);
  for (int stamp = 2; stamp <= 255; ++stamp) ASSERT_EQ(manager->nextStamp(), stamp);
  // After 255 the stamp wraps to 0, so stamps run modulo 256 and never pass the table's last
  // index.
  EXPECT_EQ(manager->nextStamp(), 0);
  EXPECT_EQ(manager->nextStamp(), 1);
}

// A type list of 0 reads no animations even though the table holds one. The group's default index,
// model and bone limits are still set from the second table.
TEST_F(AnimationGroups, EmptyTypeListKeepsDefaultModelAndLimits) {
  addGroup(kArmModel, "{ {keyframes = {{1, 1}}} }", 0, "default = 3, limits = {{boneName = 'arm', rate = 2.5}}");
  ASSERT_EQ(manager->groups.size(), 1u);
  const AnimationGroup& group = *manager->groups[0];
  EXPECT_TRUE(group.animations.empty());
  // The script's `default = 3` is stored one-based to zero-based as 2, even though the group has
  // no animations to index.
  EXPECT_EQ(group.defaultAnimationIndex, 2);
  EXPECT_EQ(group.modelTypeIndex, kArmModel);
  EXPECT_FLOAT_EQ(group.boneLimitsByName.at("arm").rate, 2.5f);
  // The limit named 'arm' is also stored under joint 1, the arm's index in the arm model.
  EXPECT_FLOAT_EQ(group.boneLimitsByIndex.at(1).rate, 2.5f);
  // The group points at the model owned by the shared render cache for `kArmModel`, the same
  // object the cache holds.
  EXPECT_EQ(group.model, render_test::sharedCache().cache->models.at(kArmModel).get());
}

TEST_F(AnimationGroups, TypeListDecidesWhichAnimationsAreRead) {
  // Entries 1, 3 and 4 against a type list of 3: three definitions, the second empty, entry 4
  // ignored.
  addGroup(kArmModel,
           "{ [1] = {keyframes = {{1, 1}, {2, 1}}}, [3] = {keyframes = {{3, 2}}, proceduralType = 2},"
           "  [4] = {keyframes = {{4, 1}}} }",
           3);
  const AnimationGroup& group = *manager->groups[0];
  ASSERT_EQ(group.animations.size(), 3u);
  EXPECT_EQ(group.animations[0].keyframes.size(), 2u);
  // Entry 2 is absent from the script table, yet it still yields an empty animation, so positions
  // in `animations` stay aligned with type numbers.
  EXPECT_TRUE(group.animations[1].keyframes.empty());
  EXPECT_EQ(group.animations[1].proceduralType, 0);
  ASSERT_EQ(group.animations[2].keyframes.size(), 1u);
  EXPECT_EQ(group.animations[2].proceduralType, 2);
  const AnimationKeyframe& keyframe = group.animations[2].keyframes[0];
  // Key-frame numbers are one-based in the script: 3 becomes frameIndex 2.
  EXPECT_EQ(keyframe.frameIndex, 2);
  EXPECT_DOUBLE_EQ(keyframe.duration, 2.0);
  // Speed is the reciprocal of the duration: a 2 s key frame gives 0.5.
  EXPECT_DOUBLE_EQ(keyframe.speed, 0.5);
  // Without an options table a key frame has no trigger and no random variance.
  EXPECT_FALSE(keyframe.trigger);
  EXPECT_DOUBLE_EQ(keyframe.randomVariance, 0.0);
}

// `default = 1` and an absent default both give index 0, so the two cannot be told apart
// afterwards.
TEST_F(AnimationGroups, DefaultIsOneBasedAndZeroWhenAbsent) {
  addGroup(kArmModel, "{}", 0, "default = 1");
  addGroup(kArmModel, "{}", 0);
  EXPECT_EQ(manager->groups[0]->defaultAnimationIndex, 0);
  EXPECT_EQ(manager->groups[1]->defaultAnimationIndex, 0);
}

// The string '2' is not coerced to a number, so that animation keeps proceduralType 0, while the
// number 3 is taken.
TEST_F(AnimationGroups, ProceduralTypeIsTakenOnlyFromNumbers) {
  addGroup(kArmModel, "{ {keyframes = {{1, 1}}, proceduralType = '2'}, {keyframes = {{1, 1}}, proceduralType = 3} }", 2);
  EXPECT_EQ(manager->groups[0]->animations[0].proceduralType, 0);
  EXPECT_EQ(manager->groups[0]->animations[1].proceduralType, 3);
}

// Axis 0 is pitch and axis 1 is yaw, as the ranges below show. Tables naming the same bone merge
// into one entry.
TEST_F(AnimationGroups, LimitsFillTheirAxesAndShareEntriesByBoneName) {
  addGroup(kArmModel, "{}", 0,
           "limits = { {boneName = 'arm', pitch = {}},"
           "           {boneName = 'root', yaw = {min = -0.5}, randomRoll = 0.25},"
           "           {boneName = 'root', pitch = {min = -1, max = 1}},"
           "           {boneName = 'unlimited'} }");
  const AnimationGroup& group = *manager->groups[0];
  EXPECT_EQ(group.boneLimitsByName.size(), 2u);  // a table with only a bone name makes no entry

  const BoneLimit& arm = group.boneLimitsByName.at("arm");
  // An empty axis table still marks the axis limited, with the full float range (3.4028235e38 is
  // FLT_MAX) on both sides.
  EXPECT_TRUE(arm.limited[0]);
  EXPECT_EQ(arm.ranges[0], glm::vec2(-3.4028235e38f, 3.4028235e38f));
  EXPECT_FALSE(arm.limited[1]);
  // An axis that is never named stays unlimited with a zero range.
  EXPECT_EQ(arm.ranges[1], glm::vec2(0.0f));
  // Rate defaults to 1 and the random amplitude to 0.
  EXPECT_FLOAT_EQ(arm.rate, 1.0f);
  EXPECT_FLOAT_EQ(arm.randomAmplitude, 0.0f);

  // Both 'root' tables feed this entry: yaw and randomRoll come from the first, pitch from the
  // second.
  const BoneLimit& root = group.boneLimitsByName.at("root");
  EXPECT_TRUE(root.limited[0]);
  EXPECT_EQ(root.ranges[0], glm::vec2(-1.0f, 1.0f));
  EXPECT_TRUE(root.limited[1]);
  // A missing max becomes FLT_MAX, so only the min bounds the yaw.
  EXPECT_EQ(root.ranges[1], glm::vec2(-0.5f, FLT_MAX));
  EXPECT_FLOAT_EQ(root.randomAmplitude, 0.25f);

  // Resolved by bone index for the evaluator.
  EXPECT_TRUE(group.boneLimitsByIndex.at(0).limited[1]);
  EXPECT_TRUE(group.boneLimitsByIndex.at(1).limited[0]);
}

// A nil or missing key-frame number, or a duration that is not a positive finite number (0, -1,
// 1/0, 0/0), stops reading that animation. Key frames before it are kept, the rest are dropped,
// and one line is logged.
TEST_F(AnimationGroups, MissingKeyFrameIndexOrUnusableDurationEndsTheAnimationWithALogLine) {
  struct Case {
    const char* thirdKeyframe;
    const char* line;
  };
  const Case cases[] = {
      {"{nil, 1}", "ERROR:nil keyframe returned for key frame at index:2 for animation type index:2. "},
      {"{}", "ERROR:nil keyframe returned for key frame at index:2 for animation type index:2. "},
      {"{3}", "ERROR:nil duration returned for key frame at index:2 for animation type index:2. "},
      {"{3, 0}", "ERROR:nil duration returned for key frame at index:2 for animation type index:2. "},
      {"{3, -1}", "ERROR:nil duration returned for key frame at index:2 for animation type index:2. "},
      {"{3, 1/0}", "ERROR:nil duration returned for key frame at index:2 for animation type index:2. "},
      {"{3, 0/0}", "ERROR:nil duration returned for key frame at index:2 for animation type index:2. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thirdKeyframe);
    // A fresh capture for each case, so the comparison sees only the lines from this `addGroup`.
    foundation_test::LogCapture capture;
    addGroup(kArmModel,
             std::string("{ {keyframes = {{1, 1}}}, {keyframes = {{1, 1}, {2, 1}, ") + c.thirdKeyframe +
                 ", {4, 1}}}, {keyframes = {{5, 1}}} }",
             3);
    // Each case appends a new group, so the latest one is at the back.
    const AnimationGroup& group = *manager->groups.back();
    // The two key frames before the bad third one are kept; the fourth, {4, 1}, is never read.
    EXPECT_EQ(group.animations[1].keyframes.size(), 2u);
    EXPECT_EQ(group.animations[2].keyframes.size(), 1u);  // reading goes on with the next type
    EXPECT_EQ(capture.messages(), std::vector<std::string>{c.line});
  }
}

TEST_F(AnimationGroups, KeyFrameOptionsAreRead) {
  // A global function lets the stored trigger be compared by identity below.
  run("triggerFunction = function() end");
  addGroup(kArmModel,
           "{ {keyframes = { {1, 0.5, {ease = {0.25, 0.75}, trigger = triggerFunction, randomVariance = 0.3,"
           "                   composites = { {frame = 3, bones = {'arm'}}, {frame = 4, bones = {'root', 'arm'}} }}},"
           "                 {2, 1, {}} }} }",
           1);
  const std::vector<AnimationKeyframe>& keyframes = manager->groups[0]->animations[0].keyframes;
  ASSERT_EQ(keyframes.size(), 2u);
  const AnimationKeyframe& first = keyframes[0];
  EXPECT_DOUBLE_EQ(first.ease[0], 0.25);
  EXPECT_DOUBLE_EQ(first.ease[1], 0.75);
  EXPECT_DOUBLE_EQ(first.randomVariance, 0.3);
  ASSERT_TRUE(first.trigger);
  // The trigger holds a reference to the very same Lua function. Pushing it next to the global and
  // comparing them raw proves this.
  first.trigger->push(L());
  lua_getglobal(L(), "triggerFunction");
  EXPECT_TRUE(lua_rawequal(L(), -1, -2));
  // Both values are popped so the Lua stack stays balanced for later tests.
  lua_pop(L(), 2);
  ASSERT_EQ(first.compositeParts.size(), 2u);
  // The composite's `frame` is one-based like key frames: 3 becomes 2.
  EXPECT_EQ(first.compositeParts[0].frameIndex, 2);
  EXPECT_EQ(first.compositeParts[0].joints, std::set<int32_t>{1});
  EXPECT_EQ(first.compositeParts[1].frameIndex, 3);
  // Bone names resolve to a set of joint indices, so the script's order ('root', 'arm') is lost
  // here but kept in `boneNames`.
  EXPECT_EQ(first.compositeParts[1].joints, (std::set<int32_t>{0, 1}));
  EXPECT_EQ(first.composites[1].boneNames, (std::vector<std::string>{"root", "arm"}));
  // An empty options table gives no composite parts and no trigger.
  EXPECT_TRUE(keyframes[1].compositeParts.empty());
  EXPECT_FALSE(keyframes[1].trigger);
}

TEST_F(AnimationGroups, UnknownBoneNamesAreLoggedAndSkipped) {
  addGroup(kArmModel, "{ {keyframes = {{1, 1, {composites = {{frame = 2, bones = {'arm', 'tail'}}}}}}} }", 1,
           "limits = {{boneName = 'wing', rate = 2}, {boneName = 'arm', rate = 3}}");
  const AnimationGroup& group = *manager->groups[0];
  // The unknown 'tail' is dropped and 'arm' kept, so a composite survives partial resolution.
  EXPECT_EQ(group.animations[0].keyframes[0].compositeParts[0].joints, std::set<int32_t>{1});
  // The 'wing' limit stays by name but gets no joint entry.
  EXPECT_EQ(group.boneLimitsByIndex.size(), 1u);
  // Bone limits are resolved and logged before the composite key frames.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "ERROR: Attempting to set bone limits in AnimationManager: no bone found with name:wing in model:arm.glb",
                "ERROR: Attempting to set composite key frame in AnimationManager: no bone found with name:tail in "
                "model:arm.glb"}));
}

TEST_F(AnimationGroups, KeyFramesTheModelLacksAreReportedAndKept) {
  addGroup(kArmModel, "{ {keyframes = {{5, 1}, {6, 1}, {1, 1}}} }", 1);
  // All three key frames are kept; the mismatch only produces the single log line below.
  EXPECT_EQ(manager->groups[0]->animations[0].keyframes.size(), 3u);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"ERROR:Required key frame at index:5 not found in model file:arm.glb. Pelmora "
                                     "requires that animations are set to 1FPS in Blender under Scene->Format, "
                                     "higher values can cause this problem."});
}

TEST_F(AnimationGroups, WalkerGroupResolvesWithoutComplaint) {
  addGroup(kWalkerModel,
           "{ {keyframes = {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1, {composites = {{frame = 1, bones = {'head'}}}}}}} }",
           1, "limits = {{boneName = 'head', yaw = {min = -1, max = 1}}}");
  const AnimationGroup& group = *manager->groups[0];
  ASSERT_NE(group.model, nullptr);
  // The head's joint index is looked up in the model itself rather than assumed.
  const int32_t head = group.model->jointIndexByName.at("head");
  // The head limit sets yaw, which is axis 1.
  EXPECT_TRUE(group.boneLimitsByIndex.at(head).limited[1]);
  EXPECT_EQ(group.animations[0].keyframes[4].compositeParts[0].joints, std::set<int32_t>{head});
  // No line may contain "ERROR": every key frame, composite and limit resolves in the walker
  // model.
  for (const std::string& line : log.messages()) EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
}

// Without a model, limits and composite bones cannot resolve and stay empty. The failure is not
// remembered, so each later `modelForGroup` asks the cache again and logs again (1 line, then 2).
TEST_F(AnimationGroups, ModelThatCannotBeLoadedLeavesTheGroupWithoutOneAndIsAskedForAgain) {
  addGroup(kMissingModel, "{ {keyframes = {{1, 1, {composites = {{frame = 2, bones = {'arm'}}}}}}} }", 1,
           "limits = {{boneName = 'arm', rate = 2}}");
  const AnimationGroup& group = *manager->groups[0];
  EXPECT_EQ(group.model, nullptr);
  EXPECT_TRUE(group.boneLimitsByIndex.empty());
  EXPECT_TRUE(group.animations[0].keyframes[0].compositeParts[0].joints.empty());
  auto failures = [&] {
    const std::vector<std::string> lines = log.messages();
    return std::count(lines.begin(), lines.end(), "ERROR:Failed to load model with index:9002");
  };
  EXPECT_EQ(failures(), 1);
  EXPECT_EQ(manager->modelForGroup(0), nullptr);
  EXPECT_EQ(failures(), 2) << "the cache is asked again";
  // The key-frame check needs a model, so nothing is reported as missing.
  EXPECT_FALSE(log.contains("Required key frame")) << "no model, no frames to miss";
}

// A model that loads but holds no bones or frames is still attached. Every name fails to resolve,
// and even key frame 0 is reported missing.
TEST_F(AnimationGroups, ModelReadEmptyLeavesNamesAndFramesUnresolved) {
  addGroup(kEmptyModel, "{ {keyframes = {{1, 1, {composites = {{frame = 2, bones = {'arm'}}}}}}} }", 1,
           "limits = {{boneName = 'arm', rate = 2}}");
  const AnimationGroup& group = *manager->groups[0];
  ASSERT_NE(group.model, nullptr);
  EXPECT_TRUE(group.model->rootBones.empty());
  EXPECT_TRUE(group.boneLimitsByIndex.empty());
  EXPECT_TRUE(group.animations[0].keyframes[0].compositeParts[0].joints.empty());
  const std::string text = log.contents();
  EXPECT_NE(text.find("ERROR: Attempting to set bone limits in AnimationManager: no bone found with name:arm"),
            std::string::npos);
  EXPECT_NE(text.find("ERROR:Required key frame at index:0 not found in model file:damaged.glb"), std::string::npos);
}

// Each case raises a script error naming the dotted path to the bad value. The group is appended
// before validation and keeps whatever was read up to the error.
TEST_F(AnimationGroups, BadValuesRaiseScriptErrorsAndKeepWhatWasRead) {
  struct Case {
    const char* groupTable;
    const char* error;
    size_t keyframesRead;
  };
  const Case cases[] = {
      {"{}", "groupTable.modelTypeIndex: number expected, got nil", 0},
      {"{modelTypeIndex = 'arm'}", "groupTable.modelTypeIndex: number expected, got string", 0},
      {"{modelTypeIndex = 9001, limits = {{rate = 1}}}", "groupTable.limits[1].boneName: string expected, got nil", 0},
      {"{modelTypeIndex = 9001, limits = {{boneName = 'arm', yaw = 1}}}",
       "groupTable.limits[1].yaw: table expected, got number", 0},
      {"{modelTypeIndex = 9001}", "groupTable.animations: table expected, got nil", 0},
      {"{modelTypeIndex = 9001, animations = {{}}}", "groupTable.animations[1].keyframes: table expected, got nil", 0},
      {"{modelTypeIndex = 9001, animations = {{keyframes = {{1, 1}, {2, 'long'}}}}}",
       "groupTable.animations[1].keyframes[2][2]: number expected, got string", 1},
      {"{modelTypeIndex = 9001, animations = {{keyframes = {{1, 1}, {2, 1, {ease = {1}}}}}}}",
       "groupTable.animations[1].keyframes[2][3].ease[2]: number expected, got nil", 2},
      {"{modelTypeIndex = 9001, animations = {{keyframes = {{1, 1, {composites = {{bones = {}}}}}}}}}",
       "groupTable.animations[1].keyframes[1][3].composites[1].frame: number expected, got nil", 1},
      {"{modelTypeIndex = 9001, animations = {{keyframes = {{1, 1, {composites = {{frame = 1}}}}}}}}",
       "groupTable.animations[1].keyframes[1][3].composites[1].bones: table expected, got nil", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.groupTable);
    const size_t before = manager->groups.size();
    const std::string error =
        errorOf(std::string("animations:addAnimationGroup(") + c.groupTable + ", {animations = {{}}})");
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    ASSERT_EQ(manager->groups.size(), before + 1);  // the group stays, partly filled
    const AnimationGroup& group = *manager->groups.back();
    // Counts key frames in the first animation. The ease case counts 2 while the bad-duration case
    // counts 1, so a key frame is stored before its options table is read.
    const size_t read = group.animations.empty() ? 0 : group.animations[0].keyframes.size();
    EXPECT_EQ(read, c.keyframesRead);
  }
  // A nil group table is rejected outright with its own message.
  EXPECT_NE(errorOf("animations:addAnimationGroup(nil, {animations = {}})").find("groupTable: table expected, got nil"),
            std::string::npos);
}

}  // namespace
}  // namespace services_test
