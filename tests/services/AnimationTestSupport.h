#pragma once
// The animation manager's tests: a manager on the main-thread Lua environment and resource cache
// that the renderer tests share (lavapipe under Xvfb), a hand-built two-bone arm model put into
// that cache, and Lua helpers. Main thread only.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include <glm/gtc/quaternion.hpp>

#include "common/LuaTestSupport.h"
#include "foundation/LogCapture.h"
#include "objects/Model.h"
#include "render/CacheTestSupport.h"
#include "scripting/VXLuaRef.h"
#include "services/AnimationManager.h"

namespace services_test {

// Model indices of the shared cache: the walker of the resource models, the hand-built arm, an
// index the model scripts know nothing of (the cache cannot load it) and a model read empty.
constexpr int32_t kWalkerModel = 7;
constexpr int32_t kArmModel = 9001;
constexpr int32_t kMissingModel = 9002;
constexpr int32_t kEmptyModel = 9003;

// The arm: "root" (joint 0) at (0, 1, 0) with "arm" (joint 1) 0.5 above it; key frames 0..4 are the
// rest pose except that in frame k the arm is turned k x 0.2 radians about z. Placeholder "tip"
// hangs under the arm 0.25 above it, turned a quarter about z, with scale (2, 1, 1). No key
// frame 5.
inline std::unique_ptr<Model> makeArmModel() {
  auto model = std::make_unique<Model>();
  model->name = "arm.glb";
  model->modelIndex = kArmModel;
  model->skinned = true;
  ModelBone root;
  root.jointIndex = 0;
  root.translation = glm::vec3(0.0f, 1.0f, 0.0f);
  ModelBone arm;
  arm.jointIndex = 1;
  arm.translation = glm::vec3(0.0f, 0.5f, 0.0f);
  root.children.push_back(arm);
  model->rootBones.push_back(root);
  model->rootBoneByJoint[0] = 0;
  model->jointIndexByName = {{"root", 0}, {"arm", 1}};
  for (int32_t frame = 0; frame < 5; ++frame) {
    ModelKeyFrame keyFrame = ModelKeyFrame::restPose(model->rootBones);
    keyFrame.bone(1)->rotation = glm::angleAxis(0.2f * static_cast<float>(frame), glm::vec3(0.0f, 0.0f, 1.0f));
    model->keyFrames.emplace(frame, std::move(keyFrame));
  }
  NodeTransform tip;
  tip.jointIndex = 1;
  tip.translation = glm::vec3(0.0f, 0.25f, 0.0f);
  tip.rotation = glm::angleAxis(glm::half_pi<float>(), glm::vec3(0.0f, 0.0f, 1.0f));
  tip.scale = glm::vec3(2.0f, 1.0f, 1.0f);
  model->placeholders["tip"] = tip;
  return model;
}

// A bone output block filled with a marker pattern, to tell whether a pose wrote it.
inline BonePoseOutput markedBoneOutput() {
  BonePoseOutput output;
  std::memset(&output, 0x7f, sizeof output);
  return output;
}
inline bool isMarked(const BonePoseOutput& output) {
  const BonePoseOutput marked = markedBoneOutput();
  return std::memcmp(&output, &marked, sizeof output) == 0;
}

class AnimationTest : public ::testing::Test {
 protected:
  AnimationTest() {
    if (!shared.cache->models.count(kArmModel)) shared.cache->models[kArmModel] = makeArmModel();
    if (!shared.cache->models.count(kEmptyModel)) {
      auto empty = std::make_unique<Model>();
      empty->name = "damaged.glb";
      empty->modelIndex = kEmptyModel;
      shared.cache->models[kEmptyModel] = std::move(empty);
    }
    manager = std::make_unique<AnimationManager>(shared.environment.get(), shared.cache.get());
    run("animations = vxrequire('mainThread/animationManager').bridge");
  }
  ~AnimationTest() override { run("animations = nil"); }

  lua_State* L() const { return render_test::sharedCache().environment->state(); }
  void run(const std::string& code) const { pelmora_test::run(L(), code); }
  std::string errorOf(const std::string& statement) const { return pelmora_test::errorOf(L(), statement); }

  // Adds a group through the script method: `animations` is the group table's "animations" text,
  // the type table lists `types` entries.
  int32_t addGroup(int32_t modelIndex, const std::string& animationsText, int types,
                   const std::string& extra = "") {
    std::string typeList;
    for (int i = 0; i < types; ++i) typeList += "{},";
    run("animations:addAnimationGroup({modelTypeIndex = " + std::to_string(modelIndex) +
        ", animations = " + animationsText + (extra.empty() ? "" : ", " + extra) + "}, {animations = {" + typeList +
        "}})");
    return static_cast<int32_t>(manager->groups.size());  // the new group's 1-based index
  }

  AnimatedObjectState& state(uint64_t id) { return manager->objects.at(id); }
  // The key frame at `position` of animation `animation` (0-based) of group `group` (1-based).
  const AnimationKeyFrameEntry* keyframe(int32_t group, int animation, int position) const {
    return &manager->groups[static_cast<size_t>(group - 1)]->animations[static_cast<size_t>(animation)].keyframes[static_cast<size_t>(position)];
  }

  // Made before the log capture starts, so that the capture holds only the test's own lines.
  render_test::SharedCache& shared = render_test::sharedCache();
  foundation_test::LogCapture log;
  std::unique_ptr<AnimationManager> manager;
};

}  // namespace services_test
