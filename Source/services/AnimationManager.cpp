/*
 * Keeps the animation state of render objects and turns it into bone poses each frame. Groups of
 * animations are appended, and each request gives an object an animation: it either starts in slot
 * 0 or is faded to through slot 1, and a further request waits in a one-deep queue.
 * updateObjectPose advances each slot's four-entry key-frame window, fires key-frame triggers,
 * lets the pose evaluator blend the slots and bone overrides, then places attached children and
 * sub-models at the model's placeholders. A group's model and its bone-name lookups are resolved
 * on first use. A shared 8-bit counter stamps slots for random durations and procedural key-frame
 * picks.
 */
#include "services/AnimationManager.h"

#include <algorithm>
#include <cmath>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "foundation/Hash.h"
#include "foundation/Log.h"
#include "foundation/WorldUnits.h"
#include "objects/Model.h"
#include "render/VXCache.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "scripting/VXLuaRef.h"

namespace {

constexpr double kBoneUnits = 100000.0;     // the evaluator's positions are world units x 100000
constexpr uint32_t kRandomTableSeed = 52543;

const AnimationKeyframe* keyframeOf(const AnimationKeyFrameEntry* entry) {
  // Every window entry points into a group's key-frame list.
  return static_cast<const AnimationKeyframe*>(entry);
}

// The bone's matrix in double precision with its translation in world units; the identity for a
// bone outside the evaluator's 16.
glm::dmat4 boneMatrix(const AnimatedObjectState& state, int32_t bone) {
  if (bone < 0 || bone >= Model::kMaxJoints) return glm::dmat4(1.0);
  glm::dmat4 matrix(state.pose.jointWorld[bone]);
  // The evaluator's translations are world units times 100000; dividing brings them back, so a
  // stored 250000 becomes 2.5.
  matrix[3] = glm::dvec4(glm::dvec3(matrix[3]) / kBoneUnits, 1.0);
  return matrix;
}

glm::dmat4 rotationMatrix(const glm::dquat& rotation) { return glm::mat4_cast(rotation); }

// R x B x translate(k (tP + qP o)) x rotation(qA) x rotation(qP): where a thing attached to the
// placeholder `p` with offset `o` and rotation `qA` lies, relative to the object's render
// position (the translation) and in world orientation.
glm::dmat4 placeholderMatrix(const AnimatedObjectState& state, const ObjectRenderRecord& object,
                             const NodeTransform& p, const glm::dvec3& offset, const glm::dquat& attachmentRotation) {
  const glm::dquat qP(p.rotation);
  // k turns model units into world units at the object's scale; the attachment offset is first
  // turned by the placeholder's rotation, so it is measured in the placeholder's own frame.
  const double k = kModelUnit * object.scale;
  const glm::dvec3 shift = k * (glm::dvec3(p.translation) + qP * offset);
  // Read right to left: the placeholder's rotation, then the attachment's, then the shift, then
  // the bone's world pose, then the object's render rotation; the bone matrix is the identity for
  // a joint index outside the evaluator's range.
  return rotationMatrix(object.renderRotation) * boneMatrix(state, p.jointIndex) * glm::translate(glm::dmat4(1.0), shift) *
         rotationMatrix(attachmentRotation) * rotationMatrix(qP);
}

}  // namespace

AnimationKeyframe::AnimationKeyframe() = default;
AnimationKeyframe::~AnimationKeyframe() = default;
AnimationKeyframe::AnimationKeyframe(AnimationKeyframe&&) noexcept = default;
AnimationKeyframe& AnimationKeyframe::operator=(AnimationKeyframe&&) noexcept = default;

AnimatedObjectState::AnimatedObjectState() {
  pose.throttleCounter = 0;  // a throttled object is posed on its first call
  // Identity joints make bone and placeholder queries return the object's own frame until a first
  // pose has been evaluated.
  std::fill(std::begin(pose.jointWorld), std::end(pose.jointWorld), glm::mat4(1.0f));
}

AnimationManager::AnimationManager(VXLuaEnvironment* luaEnvironment, VXCache* cache)
    : luaEnvironment(luaEnvironment), cache(cache) {
  // Each entry is the 32-bit MurmurHash3 of the index's eight little-endian bytes divided by 2^32
  // - 1, a fraction from 0 to 1 that is the same on every run.
  for (uint64_t i = 0; i < randomTable.size(); ++i) {
    unsigned char bytes[8];
    for (int b = 0; b < 8; ++b) bytes[b] = static_cast<unsigned char>(i >> (8 * b));
    uint32_t hash = 0;
    murmurHash3_x86_32(bytes, sizeof bytes, kRandomTableSeed, &hash);
    randomTable[i] = hash / 4294967295.0;
  }
  // The class is registered before setBridge, so the script module receives a value of a
  // registered class.
  registerAnimationManagerClass(*luaEnvironment);
  luaEnvironment->getModule("mainThread/animationManager")->callFunction("setBridge", this);
}

AnimationManager::~AnimationManager() = default;

int32_t AnimationManager::nextStamp() {
  // Wraps within 0 to 255: after 255 the next stamp is 0.
  startCounter = (startCounter + 1) & 255;
  return startCounter;
}

// ---- Groups ------------------------------------------------------------------------------------

AnimationGroup& AnimationManager::appendGroup() {
  // Groups are held by pointer, so the returned reference stays valid when later appends grow the
  // vector.
  groups.push_back(std::make_unique<AnimationGroup>());
  return *groups.back();
}

Model* AnimationManager::modelForGroup(int32_t groupIndex) {
  // at() throws std::out_of_range for a bad index. Bone names are resolved only when the model is
  // first obtained; a missing model leaves group.model null so the next call retries.
  AnimationGroup& group = *groups.at(static_cast<size_t>(groupIndex));
  if (group.model) return group.model;
  Model* model = cache->getModel(group.modelTypeIndex);
  if (!model) return nullptr;  // logged by the cache, which tries again at the next request
  group.model = model;

  // A limit or composite naming a bone the model lacks is logged and dropped; the rest still
  // apply.
  for (const auto& [name, limit] : group.boneLimitsByName) {
    auto bone = model->jointIndexByName.find(name);
    if (bone == model->jointIndexByName.end()) {
      VXLog("ERROR: Attempting to set bone limits in AnimationManager: no bone found with name:%s in model:%s",
            name.c_str(), model->name.c_str());
      continue;
    }
    group.boneLimitsByIndex[bone->second] = limit;
  }
  for (AnimationDefinition& animation : group.animations) {
    for (AnimationKeyframe& keyframe : animation.keyframes) {
      for (size_t c = 0; c < keyframe.composites.size(); ++c) {
        for (const std::string& name : keyframe.composites[c].boneNames) {
          auto bone = model->jointIndexByName.find(name);
          if (bone == model->jointIndexByName.end()) {
            VXLog("ERROR: Attempting to set composite key frame in AnimationManager: no bone found with name:%s in "
                  "model:%s",
                  name.c_str(), model->name.c_str());
            continue;
          }
          keyframe.compositeParts[c].joints.insert(bone->second);
        }
      }
    }
  }
  return model;
}

void AnimationManager::validateGroup(int32_t groupIndex) {
  const Model* model = modelForGroup(groupIndex);
  if (!model) return;
  for (const AnimationDefinition& animation : groups[static_cast<size_t>(groupIndex)]->animations) {
    for (const AnimationKeyframe& keyframe : animation.keyframes) {
      // Only logs: a key frame the model lacks stays in the animation.
      if (model->keyFrames.count(keyframe.frameIndex)) continue;
      VXLog("ERROR:Required key frame at index:%d not found in model file:%s. Pelmora requires that animations are "
            "set to 1FPS in Blender under Scene->Format, higher values can cause this problem.",
            keyframe.frameIndex, model->name.c_str());
    }
  }
}

// ---- Requests ----------------------------------------------------------------------------------

AnimatedObjectState* AnimationManager::stateFor(uint64_t objectID) {
  auto found = objects.find(objectID);
  return found == objects.end() ? nullptr : &found->second;
}

void AnimationManager::startSlot(AnimatedObjectState& state, int slot, int32_t animation) {
  // The window holds four entries: [0] and [1] the two key frames behind, [2] the current one, [3]
  // the next. A fresh slot has key frame 0 in the first three and key frame 1 next, or key frame 0
  // again when there is only one.
  const std::vector<AnimationKeyframe>& keyframes = groups[static_cast<size_t>(state.group)]->animations[animation].keyframes;
  const AnimationKeyframe* first = &keyframes[0];
  state.keyframeIndex[slot] = 0;
  state.pose.slotEntries[slot][0] = first;
  state.pose.slotEntries[slot][1] = first;
  state.pose.slotEntries[slot][2] = first;
  state.pose.slotEntries[slot][3] = &keyframes[1 % keyframes.size()];
  // A new stamp gives the slot a new random duration draw.
  state.randomStamp[slot] = nextStamp();
}

void AnimationManager::setAnimationIndexForObject(uint64_t objectID, int32_t groupIndex, int32_t animationIndex,
                                                  double rate) {
  const auto id = static_cast<unsigned long long>(objectID);
  // Scripts count from 1; the 64-bit subtraction keeps the lowest int32 from wrapping. Group 1
  // becomes 0; group 0 or one past the count is refused.
  const int64_t g = static_cast<int64_t>(groupIndex) - 1;
  const int64_t a = static_cast<int64_t>(animationIndex) - 1;
  if (g < 0 || g >= static_cast<int64_t>(groups.size())) {
    VXLog("ERROR: setAnimationIndexForObject: no animation group %d (of %d) for object %llx", groupIndex,
          static_cast<int>(groups.size()), id);
    return;
  }
  const std::vector<AnimationDefinition>& animations = groups[static_cast<size_t>(g)]->animations;
  // An animation without key frames is refused because startSlot reads its first key frame.
  if (a < 0 || a >= static_cast<int64_t>(animations.size()) || animations[static_cast<size_t>(a)].keyframes.empty()) {
    VXLog("ERROR: setAnimationIndexForObject: animation %d of group %d has no key frames (object %llx)", animationIndex,
          groupIndex, id);
    return;
  }
  // A NaN or infinite rate would make slot progress non-finite.
  if (!std::isfinite(rate)) {
    VXLog("ERROR: setAnimationIndexForObject: rate %f is not a finite number (object %llx)", rate, id);
    return;
  }

  // Creates the state on an object's first request.
  AnimatedObjectState& state = objects[objectID];
  const auto animation = static_cast<int32_t>(a);
  if (state.group != g && state.currentAnimation != -1) {
    // The slots' animation indices name animations of the old group: start afresh.
    state.currentAnimation = state.nextAnimation = state.queuedAnimation = -1;
    state.pose.blending = false;
    state.pose.blendProgress = 0.0;
  }
  state.group = static_cast<int32_t>(g);
  // The rate applies to both slots from the next advance on, even when the animation does not
  // change.
  state.rate = rate;

  // With A playing, requesting A again does nothing unless a fade to B is under way, when A is
  // queued to fade back to afterwards.
  if (animation == state.currentAnimation) {
    if (state.nextAnimation != -1 && state.nextAnimation != animation) state.queuedAnimation = animation;
  } else if (state.nextAnimation != -1) {
    state.queuedAnimation = animation == state.nextAnimation ? -1 : animation;
  } else if (state.currentAnimation == -1) {
    state.currentAnimation = animation;
    state.pose.blending = false;
    startSlot(state, 0, animation);
  } else {
    // Otherwise slot 1 starts the new animation and a fade begins from slot 0.
    state.nextAnimation = animation;
    state.pose.blending = true;
    state.pose.blendProgress = 0.0;
    startSlot(state, 1, animation);
  }
}

void AnimationManager::removeAnimationObject(uint64_t objectID) { objects.erase(objectID); }

// ---- Advancing ---------------------------------------------------------------------------------

// One slot's step: moves `progress` and, when it reaches 1, the window by one key frame. Returns
// the new current key frame when it has a trigger to fire (only outside a fade).
const AnimationKeyframe* AnimationManager::advanceSlot(uint64_t objectID, AnimatedObjectState& state, int slot,
                                                        double dt) {
  const AnimationKeyFrameEntry** window = state.pose.slotEntries[slot];
  const AnimationKeyframe* current = keyframeOf(window[2]);
  const AnimationKeyframe* previous = keyframeOf(window[1]);
  if (!current || !previous) return nullptr;

  // With a random variance the key frame lasts duration + variance x r seconds, r being the
  // stamp's table entry: duration 1, variance 0.5 and r 0.2 give 1/1.1, about 0.91 key frames a
  // second. The previous key frame uses r = 0.5.
  const double currentSpeed =
      current->randomVariance > 1e-5
          ? 1.0 / (current->randomVariance * randomTable[static_cast<size_t>(state.randomStamp[slot] & 255)] +
                   current->duration)
          : current->speed;
  const double previousSpeed =
      previous->randomVariance > 1e-5 ? 1.0 / (previous->randomVariance * 0.5 + previous->duration) : previous->speed;
  double& progress = state.pose.slotTime[slot];
  const double t = std::clamp(progress, 0.0, 1.0);
  // The speed eases from the previous key frame's to the current one's with the smoothstep (3 -
  // 2t)t^2: at t = 0.5 it is their mean; the step is scaled by the rate and dt.
  progress += ((3.0 - 2.0 * t) * t * t * (currentSpeed - previousSpeed) + previousSpeed) * state.rate * dt;
  // Written as a negation so a NaN progress also stays put.
  if (!(progress >= 1.0)) return nullptr;

  progress -= 1.0;
  // At most one key frame per call: 1.3 carries 0.3 over, while 2.4 would leave 1.4 and is reset
  // to 0.
  if (progress >= 1.0) progress = 0.0;
  window[0] = window[1];
  window[1] = window[2];
  // Each step draws a new stamp, so each key frame gets its own duration.
  state.randomStamp[slot] = nextStamp();

  const int32_t animationIndex = slot == 0 ? state.currentAnimation : state.nextAnimation;
  const AnimationDefinition& animation = groups[static_cast<size_t>(state.group)]->animations[animationIndex];
  const std::vector<AnimationKeyframe>& keyframes = animation.keyframes;
  const auto n = static_cast<uint32_t>(keyframes.size());
  // Procedural animations pick the next key frame by hashing the object id with the shared counter
  // into n buckets; the counter advances so the next pick differs.
  if (animation.proceduralType != 0) {
    if (!window[3]) {
      window[3] = &keyframes[murmurHash3Bucket(objectID, static_cast<uint32_t>(startCounter), n)];
      startCounter = (startCounter + 1) & 255;
    }
    window[2] = window[3];
    window[3] = &keyframes[murmurHash3Bucket(objectID, static_cast<uint32_t>(startCounter), n)];
  } else {
    // Sequential animations wrap: with n = 3 and index 2, the current becomes key frame 0, the
    // next key frame 1, and the index 0.
    const uint32_t i = static_cast<uint32_t>(state.keyframeIndex[slot]);
    window[2] = &keyframes[(i + 1) % n];
    window[3] = &keyframes[(i + 2) % n];
    state.keyframeIndex[slot] = static_cast<int32_t>((i + 1) % n);
  }

  const AnimationKeyframe* reached = keyframeOf(window[2]);
  return !state.pose.blending && reached->trigger ? reached : nullptr;
}

bool AnimationManager::advance(uint64_t objectID, const ObjectRenderRecord& object, double dt) {
  AnimatedObjectState* state = stateFor(objectID);
  if (!state) return false;
  BonePoseState& pose = state->pose;

  if (pose.blending) {
    // The fade takes a third of a second of scaled time: at dt = 0.05 it ends on the seventh step.
    pose.blendProgress += 3.0 * dt;
    if (pose.blendProgress > 1.0) {
      pose.blending = false;
      // At the fade's end slot 1's timing, window and key-frame index become slot 0's, so the new
      // animation goes on where it was.
      pose.slotTime[0] = pose.slotTime[1];
      std::copy(std::begin(pose.slotEntries[1]), std::end(pose.slotEntries[1]), std::begin(pose.slotEntries[0]));
      state->keyframeIndex[0] = state->keyframeIndex[1];
      state->currentAnimation = state->nextAnimation;
      // A queued request starts the next fade at once from the animation just reached.
      if (state->queuedAnimation != -1) {
        state->nextAnimation = state->queuedAnimation;
        state->queuedAnimation = -1;
        pose.blending = true;
        pose.blendProgress = 0.0;
        startSlot(*state, 1, state->nextAnimation);
      } else {
        state->nextAnimation = -1;
      }
    }
  }

  const bool secondSlot = pose.blending;
  // Triggers fire only outside a fade, so only slot 0 can fire one, and then slot 1 is idle.
  if (const AnimationKeyframe* reached = advanceSlot(objectID, *state, 0, dt)) {
    // The trigger gets the object's position, its render rotation as a matrix and whether it is
    // covered.
    const glm::dmat3 rotation = glm::mat3_cast(object.renderRotation);
    try {
      VXLuaRefCall(*reached->trigger, object.position, rotation, object.covered != 0);
    } catch (const LuaException&) {
      // Logged by the call; the frame goes on.
    }
    // The trigger may have removed this object (or others) or made requests for it.
    return stateFor(objectID) != nullptr;
  }
  // Slot 1 advances only while a fade is under way.
  if (secondSlot) advanceSlot(objectID, *state, 1, dt);
  return true;
}

// ---- Poses -------------------------------------------------------------------------------------

void AnimationManager::updateObjectPose(uint64_t objectID, ObjectRenderRecord& object, ObjectRenderRecords& objects,
                                        double timeStep, double speedFactor, bool throttle, bool resetOverrides) {
  // The scaled time step drives both the advancing and the pose evaluator.
  const double dt = timeStep * speedFactor;
  // False when the object has no state or its trigger removed it; the state is looked up again
  // since the trigger may have changed the table.
  if (!advance(objectID, object, dt)) return;
  AnimatedObjectState& state = *stateFor(objectID);
  Model* model = modelForGroup(state.group);
  // Without a model no pose is written this frame; the cache is asked again at the next call.
  if (!model) return;

  if (resetOverrides) {
    for (auto& entry : state.pose.rotationOverrides) entry.second.initialised = false;
  }
  const glm::mat3 rotation(glm::mat3_cast(glm::quat(object.renderRotation)));
  // The scale makes the evaluator's translations world units times 100000, matching what
  // boneMatrix divides out.
  BonePoseEvaluator::evaluateBlended(object.boneOutput, rotation, *model, state.pose,
                                     groups[static_cast<size_t>(state.group)]->boneLimitsByIndex,
                                     object.scale * kModelUnit * kBoneUnits, static_cast<float>(dt), throttle);
  for (int bone = 0; bone < Model::kMaxJoints; ++bone) {
    object.bonePoses[bone].rotation = object.boneOutput.rotations[bone];
    object.bonePoses[bone].translation = glm::vec3(object.boneOutput.translations[bone]);
  }

  // A child that is gone, or a placeholder the model lacks, is skipped and keeps its last
  // placement.
  for (const auto& [childID, attachment] : object.attachedChildren) {
    auto child = objects.find(childID);
    auto placeholder = model->placeholders.find(attachment.placeholderName);
    if (child == objects.end() || placeholder == model->placeholders.end()) continue;
    const glm::dmat4 m = placeholderMatrix(state, object, placeholder->second, attachment.offset, attachment.rotation);
    ObjectRenderRecord& childRecord = child->second;
    // The child's rotation comes from the matrix's rotation part and its position is the parent's
    // render position plus the matrix translation.
    childRecord.renderRotation = glm::quat_cast(glm::dmat3(m));
    childRecord.renderPos = object.renderPos + glm::dvec3(m[3]);
    childRecord.detached = false;
  }
  // Sub-models are placed the same way but keep the rotation as a matrix.
  for (auto& [key, subModel] : object.subModels) {
    auto placeholder = model->placeholders.find(subModel.placeholderName);
    if (placeholder == model->placeholders.end()) continue;
    const glm::dmat4 m = placeholderMatrix(state, object, placeholder->second, subModel.offset, subModel.offsetRotation);
    subModel.rotation = glm::dmat3(m);
    subModel.pos = object.renderPos + glm::dvec3(m[3]);
  }
}

glm::dmat4 AnimationManager::boneTransformForIndex(uint64_t objectID, const ObjectRenderRecord& object,
                                                   int32_t boneIndex) {
  const AnimatedObjectState* state = stateFor(objectID);
  if (!state || boneIndex < 0 || boneIndex >= Model::kMaxJoints) return glm::dmat4(1.0);
  // The rotation is in world orientation; the translation is relative to the object's render
  // position.
  return rotationMatrix(object.renderRotation) * boneMatrix(*state, boneIndex);
}

PlaceholderTransform AnimationManager::placeholderTransformForObject(uint64_t objectID, const ObjectRenderRecord& object,
                                                                     const std::string& name) {
  // Without state, model or that placeholder, the object's own position, rotation and radius are
  // returned.
  PlaceholderTransform result;
  result.position = object.renderPos;
  result.rotation = object.renderRotation;
  result.radiusSquared = object.radiusSquared;
  const AnimatedObjectState* state = stateFor(objectID);
  if (!state) return result;
  const Model* model = modelForGroup(state->group);
  if (!model) return result;
  auto placeholder = model->placeholders.find(name);
  if (placeholder == model->placeholders.end()) return result;
  const NodeTransform& p = placeholder->second;
  const glm::dmat4 m = placeholderMatrix(*state, object, p, glm::dvec3(0.0), glm::dquat(1.0, 0.0, 0.0, 0.0));
  result.position = object.renderPos + glm::dvec3(m[3]);
  result.rotation = glm::dquat(p.rotation);
  // The radius is the placeholder's x scale turned from model units into world units; the other
  // scales are not used.
  const double radius = p.scale.x * kModelUnit;
  result.radiusSquared = radius * radius;
  return result;
}

int32_t AnimationManager::boneIndexForName(uint64_t objectID, const std::string& boneName) {
  const AnimatedObjectState* state = stateFor(objectID);
  if (!state) return -1;
  const Model* model = modelForGroup(state->group);
  if (!model) return -1;
  auto bone = model->jointIndexByName.find(boneName);
  return bone == model->jointIndexByName.end() ? -1 : bone->second;
}

// ---- Overrides ---------------------------------------------------------------------------------

int32_t AnimationManager::overrideBone(AnimatedObjectState& state, const std::string& boneName) {
  const Model* model = modelForGroup(state.group);
  if (!model) return -1;
  auto bone = model->jointIndexByName.find(boneName);
  if (bone == model->jointIndexByName.end()) {
    VXLog("ERROR: in setBoneRotation no bone found with name:%s", boneName.c_str());
    return -1;
  }
  return bone->second;
}

void AnimationManager::setBoneRotation(uint64_t objectID, const std::string& boneName, const glm::dmat3& rotation,
                                       bool replacesAnimation, double speed) {
  AnimatedObjectState* state = stateFor(objectID);
  if (!state) return;
  const int32_t bone = overrideBone(*state, boneName);
  if (bone < 0) return;
  // Setting a bone again overwrites its override and cancels a release under way.
  BoneRotationOverride& entry = state->pose.rotationOverrides[bone];
  entry.releasing = false;
  // The matrix goes through a double quaternion before it is stored as a float quaternion.
  entry.rotation = glm::quat(glm::quat_cast(rotation));
  entry.targetSpeed = static_cast<float>(speed);
  entry.additive = !replacesAnimation;
  entry.randomOffset = 0.0f;
}

void AnimationManager::removeBoneRotation(uint64_t objectID, const std::string& boneName) {
  AnimatedObjectState* state = stateFor(objectID);
  if (!state) return;
  const int32_t bone = overrideBone(*state, boneName);
  if (bone < 0) return;
  auto entry = state->pose.rotationOverrides.find(bone);
  // Removal does not erase the entry: it is marked releasing with its animation weight reset to 0.
  // A second removal while releasing, or one for a bone without an override, changes nothing.
  if (entry == state->pose.rotationOverrides.end() || entry->second.releasing) return;
  entry->second.releasing = true;
  entry->second.animationWeight = 0.0f;
}
