#pragma once
// Skeletal poses: turns a skinned Model and where an object stands in its animations into the
// per-joint skinning transforms of the boned vertex shaders, and into per-joint world matrices for
// other components to query.
//
// Two entries walk the model's bone tree from each root bone:
// - evaluateBlended: once per main-thread step for each animated object (the animation manager);
//   it may blend two animations and evaluates distant (throttled) objects only every eighth call,
//   without blending, with plain two-key rotations and without their rotation overrides.
// - evaluateForGameObjectView: the game-object view, which hands its three key frames directly.
//
// Each animation slot names four consecutive key-frame entries e0..e3 of its animation; the pose
// comes from the model's key frames of e1, e2 and e3 (K1, K2, K3) and the slot's fraction t of
// the way from K2 to K3. The curve runs from the K1-K2 midpoint at t = 0 to the K2-K3 midpoint at
// t = 1, so poses lag half a key frame and have no corners. A missing key frame, or a key frame
// without a bone, gives that bone's rest pose from the model's rootBones.
//
// Scripts can override single bones' rotations (to turn a head towards something); the walker
// fades the overrides in and out and holds them inside per-joint limits.
//
// Stateless: everything it changes lives in the caller's records (the state, the overrides, the
// limits' random counters), all owned by the calling thread. The model is only read.

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include "objects/Model.h"

// A set of joints that takes its bones from a key frame of its own.
struct KeyFrameCompositePart {
  std::set<int32_t> joints;
  int32_t frameIndex = 0;
};

// One entry of an animation's key-frame list, as the animation manager fills it.
struct AnimationKeyFrameEntry {
  int32_t frameIndex = 0;  // a key of Model::keyFrames
  double duration = 0.0;   // seconds
  std::vector<KeyFrameCompositePart> compositeParts;  // the last part holding a joint wins
};

// A rotation a script set for one bone. Owned by the caller; the evaluator updates it.
struct BoneRotationOverride {
  glm::quat rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);  // asked for (object space unless additive)
  glm::quat current = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);   // smoothed, follows `rotation`
  bool initialised = false;   // `current` has been set
  bool additive = false;      // `rotation` goes on top of the animated rotation
  float randomOffset = 0.0f;  // angle about z drawn once from the joint's random amplitude
  float speed = 0.0f;         // present approach speed
  float targetSpeed = 1.0f;   // speed approached while the override is active
  bool releasing = false;     // the override is being removed
  float animationWeight = 1.0f;  // 0 = fully overridden, 1 = fully animated
};

// Limits of one joint's overridden rotation.
struct BoneLimit {
  bool limited[2] = {false, false};                  // pitch, yaw
  glm::vec2 ranges[2] = {glm::vec2(0.0f), glm::vec2(0.0f)};  // (min, max) radians of pitch and yaw
  float rate = 1.0f;                                 // approach rate
  float randomAmplitude = 0.0f;                      // radians
  uint32_t randomCounter = 0;                        // seed of the next random offset
};

// What evaluateBlended reads and writes per animated object.
struct BonePoseState {
  bool blending = false;         // a second animation is being blended in
  double blendProgress = 0.0;    // 0..1
  double slotTime[2] = {0.0, 0.0};  // fraction from K2 to K3 in each slot
  int32_t throttleCounter = 8;   // calls left until the next throttled evaluation
  const AnimationKeyFrameEntry* slotEntries[2][4] = {};  // e0..e3 of slot 0 and slot 1
  glm::mat4 jointWorld[Model::kMaxJoints];  // written: each joint's world matrix
  std::map<int32_t, BoneRotationOverride> rotationOverrides;
};

// The skinning transforms, indexed by joint: a vertex v bound to joint j is posed as
// A_j * (v + translation_j), where A_j is the rotation whose inverse is rotations[j].
struct BonePoseOutput {
  glm::quat rotations[Model::kMaxJoints];     // unit quaternions, x, y, z, w
  glm::vec4 translations[Model::kMaxJoints];  // x, y, z written
};
static_assert(sizeof(BonePoseOutput) == 512);

using BoneLimits = std::map<int32_t, BoneLimit>;

class BonePoseEvaluator {
 public:
  // `objectRotation`: the object's rotation. `translationScale` multiplies every bone
  // translation and bind offset. `timeStep`: the step time times the object's animation rate.
  // A model without root bones leaves the output untouched.
  static void evaluateBlended(BonePoseOutput& output, const glm::mat3& objectRotation, const Model& model,
                              BonePoseState& state, BoneLimits& boneLimits, double translationScale,
                              float timeStep, bool throttled);

  // One slot with the key frames' root bone lists given directly (null: rest pose), fraction
  // `t`; overrides fade with the view's own factor. Writes no joint world matrices.
  static void evaluateForGameObjectView(BonePoseOutput& output, const glm::mat3& objectRotation,
                                        const Model& model, BoneLimits& boneLimits,
                                        std::map<int32_t, BoneRotationOverride>& rotationOverrides,
                                        const std::vector<ModelBone>* keyFrameBones1,
                                        const std::vector<ModelBone>* keyFrameBones2,
                                        const std::vector<ModelBone>* keyFrameBones3, float t, float timeStep,
                                        double translationScale);
};

// Spherical interpolation along the shorter arc; plain component interpolation when the cosine
// between the two exceeds 0.9999999.
glm::quat slerpShortest(const glm::quat& a, const glm::quat& b, float t);
