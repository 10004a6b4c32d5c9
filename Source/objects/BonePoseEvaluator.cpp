/*
 * Computes a skinned model's pose by walking each root bone's subtree recursively. Alongside each
 * rest bone, the walk carries per-slot pointers to the bones at the same tree position in up to
 * three key frames. At each bone, PoseWalk interpolates over K1..K3 per slot, may blend the two
 * slots, then lets a script override replace the rotation, faded and clamped to the joint's
 * limits. The resulting world matrix becomes the inverse-skin rotation and offset written to
 * BonePoseOutput, and is the parent matrix of the children. Both public entries only fill a
 * PoseWalk and the key-frame bone lists, then call walkRoots.
 */
#include "objects/BonePoseEvaluator.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/matrix.hpp>

#include "foundation/Hash.h"

namespace {

// Slot 0 is the playing animation and slot 1 the one blended in; arrays are sized for both, but
// only the first slotCount entries are filled and read.
constexpr int kSlots = 2;
constexpr int kKeys = 3;  // K1, K2, K3
// glm's quaternion constructor takes w first, so this is the identity rotation.
const glm::quat kIdentity(1.0f, 0.0f, 0.0f, 0.0f);

// A zero-length quaternion cannot be divided by its length, so it falls back to identity rather
// than producing NaNs.
glm::quat normalisedOrIdentity(const glm::quat& q) {
  const float length = glm::length(q);
  return length > 0.0f ? q / length : kIdentity;
}

// The bones a walk reads at one tree position: per used slot, K1..K3 (null: take the rest pose).
using KeyBones = const ModelBone* [kSlots][kKeys];

// Everything one walk shares.
struct PoseWalk {
  const Model& model;
  glm::quat objectRotation;
  BoneLimits& limits;
  std::map<int32_t, BoneRotationOverride>* overrides;
  // Null entries make keyBone use only the candidate bone handed down the tree; the game-object
  // view leaves all of them null.
  const AnimationKeyFrameEntry* entries[kSlots][kKeys] = {};  // composite parts (blended entry only)
  int slotCount = 1;
  // Per-slot fraction from K2 to K3, used as t of the three-key curves.
  float slotT[kSlots] = {0.0f, 0.0f};
  // Smoothstepped slot-1 weight; only read while blending is set.
  float blend = 0.0f;
  bool blending = false;
  bool throttled = false;
  // Set only by the game-object view: overrides fade with a fixed 3 * timeStep factor instead of
  // their own speeds.
  bool viewFade = false;
  float timeStep = 0.0f;
  float translationScale = 1.0f;
  // Null in the game-object view, so that entry writes no world matrices.
  glm::mat4* jointWorld = nullptr;
  BonePoseOutput& output;

  void walk(const ModelBone& rest, const KeyBones& keyBones, const glm::mat4& parent);

 private:
  const ModelBone& keyBone(const ModelBone& rest, const ModelBone* candidate, int slot, int key) const;
  glm::quat overridden(int32_t joint, const glm::quat& animated, const glm::mat4& parent);
};

glm::vec3 threeKeyTranslation(const glm::vec3& k1, const glm::vec3& k2, const glm::vec3& k3, float t) {
  const glm::vec3 a = glm::mix(k1, k2, 0.5f + t / 2.0f);
  const glm::vec3 c = glm::mix(k2, k3, t / 2.0f);
  return glm::mix(a, c, t);
}

// The same midpoint-to-midpoint scheme as the translation, with each mix replaced by a
// shortest-arc slerp.
glm::quat threeKeyRotation(const glm::quat& k1, const glm::quat& k2, const glm::quat& k3, float t) {
  const glm::quat a = slerpShortest(k1, k2, 0.5f + t / 2.0f);
  const glm::quat c = slerpShortest(k2, k3, t / 2.0f);
  return slerpShortest(a, c, t);
}

// Composite parts are searched from the last one back, so the last part listing the joint wins;
// that first match ends the search even when its frame or bone is missing, which yields the rest
// bone. Without a composite match, the candidate is used only if its joint index agrees, which
// guards against key frames shaped differently from the rest tree.
const ModelBone& PoseWalk::keyBone(const ModelBone& rest, const ModelBone* candidate, int slot, int key) const {
  const int32_t joint = rest.jointIndex;
  if (const AnimationKeyFrameEntry* entry = entries[slot][key]) {
    for (auto part = entry->compositeParts.rbegin(); part != entry->compositeParts.rend(); ++part) {
      if (!part->joints.count(joint)) continue;
      auto keyFrame = model.keyFrames.find(part->frameIndex);
      const ModelBone* bone = keyFrame == model.keyFrames.end() ? nullptr : keyFrame->second.bone(joint);
      return bone ? *bone : rest;
    }
  }
  // Key frames are copies of the rest skeleton: the bone at the same place is the joint's.
  return candidate && candidate->jointIndex == joint ? *candidate : rest;
}

void PoseWalk::walk(const ModelBone& rest, const KeyBones& keyBones, const glm::mat4& parent) {
  const int32_t joint = rest.jointIndex;

  glm::vec3 translations[kSlots];
  glm::quat rotations[kSlots];
  for (int slot = 0; slot < slotCount; ++slot) {
    const ModelBone& k1 = keyBone(rest, keyBones[slot][0], slot, 0);
    const ModelBone& k2 = keyBone(rest, keyBones[slot][1], slot, 1);
    const ModelBone& k3 = keyBone(rest, keyBones[slot][2], slot, 2);
    const float t = slotT[slot];
    translations[slot] = threeKeyTranslation(k1.translation, k2.translation, k3.translation, t);
    // Throttled objects use a single slerp from K1 to K2 and ignore K3.
    rotations[slot] = throttled ? slerpShortest(k1.rotation, k2.rotation, t)
                                : threeKeyRotation(k1.rotation, k2.rotation, k3.rotation, t);
  }

  glm::vec3 translation = translations[0];
  glm::quat rotation = rotations[0];
  if (blending) {
    translation = glm::mix(translations[0], translations[1], blend);
    // The blended rotation is renormalised so that mat4_cast receives a unit quaternion.
    rotation = normalisedOrIdentity(slerpShortest(rotations[0], rotations[1], blend));
  }
  // overridden may erase map entries, so the emptiness check runs per bone.
  if (overrides && !overrides->empty()) rotation = overridden(joint, rotation, parent);

  translation *= translationScale;
  // Translation first, then rotation, both relative to the parent's world matrix.
  const glm::mat4 world = glm::translate(parent, translation) * glm::mat4_cast(rotation);

  // Bones whose joint index is out of range still pass their world matrix to the children, but
  // write no output.
  if (joint >= 0 && joint < Model::kMaxJoints) {
    if (jointWorld) jointWorld[joint] = world;
    // A joint with no inverse bind matrix is treated as identity, and one with no bind offset as
    // zero.
    const glm::mat3 inverseBind = static_cast<size_t>(joint) < model.inverseBindMatrices.size()
                                      ? glm::mat3(model.inverseBindMatrices[joint])
                                      : glm::mat3(1.0f);
    const glm::vec3 bindOffset = static_cast<size_t>(joint) < model.jointBindOffsets.size()
                                     ? model.jointBindOffsets[joint]
                                     : glm::vec3(0.0f);
    // The inverse of the joint's skin rotation A_j = world * inverseBind; the header's convention
    // stores that inverse.
    const glm::mat3 inverseSkin = glm::inverse(glm::mat3(world) * inverseBind);
    output.rotations[joint] = normalisedOrIdentity(glm::quat_cast(inverseSkin));
    // Multiplying by A_j turns the first term back into the world translation, so A_j * (v +
    // offset) is the rotated vertex plus the bone's world position plus the rotated, scaled bind
    // offset.
    const glm::vec3 offset = inverseSkin * glm::vec3(world[3]) + translationScale * bindOffset;
    // Only x, y and z are written; w keeps whatever the caller left there.
    output.translations[joint].x = offset.x;
    output.translations[joint].y = offset.y;
    output.translations[joint].z = offset.z;
  }

  // Children are matched by index; a key-frame bone without that child hands null down, and that
  // subtree takes rest poses for that key.
  for (size_t child = 0; child < rest.children.size(); ++child) {
    KeyBones childBones = {};
    for (int slot = 0; slot < slotCount; ++slot) {
      for (int key = 0; key < kKeys; ++key) {
        const ModelBone* bone = keyBones[slot][key];
        childBones[slot][key] = bone && child < bone->children.size() ? &bone->children[child] : nullptr;
      }
    }
    walk(rest.children[child], childBones, world);
  }
}

// Returns the rotation in the bone's parent space. Along the way it advances the override's fade
// and smoothing state by one timeStep, and it may erase the override.
glm::quat PoseWalk::overridden(int32_t joint, const glm::quat& animated, const glm::mat4& parent) {
  auto found = overrides->find(joint);
  if (found == overrides->end()) return animated;
  // Throttled evaluation removes the override outright, so the script's request is gone once the
  // object is evaluated normally again.
  if (throttled) {
    overrides->erase(found);
    return animated;
  }
  BoneRotationOverride& o = found->second;

  // Fade in or out.
  const float f = timeStep;
  // While releasing, speed loses a fraction of itself each step and the weight climbs by speed * f
  // * 3; for example, f = 0.1 and speed 1 give speed 0.8 and weight + 0.24. The override is erased
  // once the weight reaches 1.
  if (o.releasing) {
    o.speed -= (viewFade ? std::clamp(3.0f * f, 0.0f, 1.0f) : std::clamp(2.0f * f, 0.0f, 1.0f)) * o.speed;
    o.animationWeight += o.speed * f * 3.0f;
    if (o.animationWeight >= 1.0f) {
      overrides->erase(found);
      return animated;
    }
  } else {
    // While active, speed moves towards targetSpeed by the clamped factor, and the weight falls by
    // speed * f * 3, floored at 0.
    const float factor = viewFade ? std::clamp(3.0f * f, 0.0f, 1.0f) : std::clamp(f * o.targetSpeed, 0.0f, 1.0f);
    o.speed += factor * (o.targetSpeed - o.speed);
    o.animationWeight = std::max(0.0f, o.animationWeight - o.speed * f * 3.0f);
  }

  // Object space is the bone's parent space seen through the parent's world rotation and the
  // object's rotation; `current` is kept in object space (or as an offset, when additive).
  const glm::quat parentToObject = objectRotation * normalisedOrIdentity(glm::quat_cast(glm::mat3(parent)));
  const glm::quat objectToParent = glm::inverse(parentToObject);
  // The first evaluation starts `current` at the animated pose in object space (or a zero offset),
  // so the override begins where the bone already is.
  if (!o.initialised) {
    o.current = o.additive ? kIdentity : parentToObject * animated;
    o.initialised = true;
  }

  // Limits are checked in parent space, so a non-additive target is moved out of object space
  // first.
  glm::quat target = o.additive ? o.rotation : objectToParent * o.rotation;
  auto limit = limits.find(joint);
  if (limit != limits.end()) {
    BoneLimit& l = limit->second;
    const glm::mat3 m = glm::mat3_cast(target);
    const float m21 = m[2][1];
    // m21 is treated as the negated sine of pitch; near ±1 the decomposition is unstable, so the
    // limits are skipped and the target falls back to the animation (or a zero offset).
    if (m21 > -0.99f && m21 < 0.99f) {
      float pitch = -std::asin(m21);
      // Yaw is damped as pitch nears vertical; m21 = 0.9 scales it by 1 - 0.6561 = 0.3439.
      float yaw = -std::atan2(m[0][2], std::sqrt(m[0][0] * m[0][0] + m[0][1] * m[0][1])) *
                  (1.0f - m21 * m21 * m21 * m21);
      if (l.limited[0]) pitch = std::clamp(pitch, l.ranges[0].x, l.ranges[0].y);
      if (l.limited[1]) yaw = std::clamp(yaw, l.ranges[1].x, l.ranges[1].y);
      // The target is rebuilt from yaw about y and pitch about x only, so any roll in it is
      // dropped.
      target = glm::normalize(glm::angleAxis(yaw, glm::vec3(0.0f, 1.0f, 0.0f)) *
                              glm::angleAxis(pitch, glm::vec3(1.0f, 0.0f, 0.0f)));
      if (l.randomAmplitude != 0.0f) {
        // A zero offset means none has been drawn yet. The joint's counter seeds the hash and then
        // advances, so later overrides on this joint draw different offsets; the hash is mapped to
        // -1..1 and scaled by the amplitude.
        if (o.randomOffset == 0.0f) {
          const uint64_t key = 0x225C2F77Bull;
          uint32_t hash = 0;
          murmurHash3_x86_32(&key, sizeof key, l.randomCounter++, &hash);
          o.randomOffset = static_cast<float>((hash / 4294967295.0 - 0.5) * 2.0 * l.randomAmplitude);
        }
        target = target * glm::angleAxis(o.randomOffset, glm::vec3(0.0f, 0.0f, 1.0f));
      }
    } else {
      target = o.additive ? kIdentity : animated;
    }
  }
  // Back to object space, where `current` is kept and smoothed.
  if (!o.additive) target = parentToObject * target;

  // Approach, never further than 0.5 (quaternion dot product) from the animated rotation.
  const float rate = limit != limits.end() ? limit->second.rate : 8.0f;
  const float factor = std::clamp(rate * o.speed * f, 0.0f, 1.0f);
  // Converts a smoothed object-space value (or offset) into parent space for comparison and
  // output.
  auto local = [&](const glm::quat& current) {
    return o.additive ? animated * current : objectToParent * current;
  };
  // |dot| >= 0.5 keeps the override within 120 degrees of the animated rotation.
  auto nearAnimation = [&](const glm::quat& current) {
    return std::fabs(glm::dot(local(current), animated)) >= 0.5f;
  };
  const glm::quat next = normalisedOrIdentity(slerpShortest(o.current, target, factor));
  glm::quat overrideLocal;
  // A step that would stray too far is refused and `current` is held; if even the held value is
  // too far, the animation is used as is.
  if (nearAnimation(next)) {
    o.current = next;
    overrideLocal = local(next);
  } else if (nearAnimation(o.current)) {
    overrideLocal = local(o.current);
  } else {
    overrideLocal = animated;
  }

  // A weight above the threshold blends from the override back towards the animation; 1 is fully
  // animated.
  if (o.animationWeight > 1e-5f) {
    return normalisedOrIdentity(slerpShortest(overrideLocal, animated, o.animationWeight));
  }
  return overrideLocal;
}

// Each root is paired with the bone of the same index in each key frame's root list; a missing
// list or index gives null, which means rest pose.
void walkRoots(PoseWalk& walk, const std::vector<ModelBone>* keyFrameBones[kSlots][kKeys]) {
  const glm::mat4 identity(1.0f);
  for (size_t root = 0; root < walk.model.rootBones.size(); ++root) {
    KeyBones keyBones = {};
    for (int slot = 0; slot < walk.slotCount; ++slot) {
      for (int key = 0; key < kKeys; ++key) {
        const std::vector<ModelBone>* bones = keyFrameBones[slot][key];
        keyBones[slot][key] = bones && root < bones->size() ? &(*bones)[root] : nullptr;
      }
    }
    walk.walk(walk.model.rootBones[root], keyBones, identity);
  }
}

}  // namespace

// q and -q are the same rotation, so b is flipped when the dot is negative to take the shorter
// arc. Nearly parallel inputs avoid division by a near-zero sine by mixing components, whose
// result is not renormalised.
glm::quat slerpShortest(const glm::quat& a, const glm::quat& bIn, float t) {
  glm::quat b = bIn;
  float cosine = glm::dot(a, b);
  if (cosine < 0.0f) {
    b = -b;
    cosine = -cosine;
  }
  if (cosine > 0.9999999f) {
    return glm::quat(glm::mix(a.w, b.w, t), glm::mix(a.x, b.x, t), glm::mix(a.y, b.y, t), glm::mix(a.z, b.z, t));
  }
  const float angle = std::acos(cosine);
  return (std::sin((1.0f - t) * angle) * a + std::sin(t * angle) * b) / std::sin(angle);
}

// Reads the slot entries and times from the state, records the entries for composite lookup,
// resolves their key-frame bone lists and walks the tree.
void BonePoseEvaluator::evaluateBlended(BonePoseOutput& output, const glm::mat3& objectRotation,
                                        const Model& model, BonePoseState& state, BoneLimits& boneLimits,
                                        double translationScale, float timeStep, bool throttled) {
  if (throttled) {
    // The counter starts at 8 and is reset to 8, so throttled calls 1 to 7 return early and call 8
    // evaluates.
    if (--state.throttleCounter > 0) return;
    state.throttleCounter = 8;
  }
  if (model.rootBones.empty()) return;

  // Throttled evaluation never blends, even when the state asks for it.
  const bool blending = state.blending && !throttled;
  PoseWalk walk{.model = model,
                .objectRotation = glm::quat_cast(objectRotation),
                .limits = boneLimits,
                .overrides = &state.rotationOverrides,
                .slotCount = blending ? 2 : 1,
                .blending = blending,
                .throttled = throttled,
                .timeStep = timeStep,
                .translationScale = static_cast<float>(translationScale),
                .jointWorld = state.jointWorld,
                .output = output};
  if (walk.blending) {
    const float p = static_cast<float>(std::clamp(state.blendProgress, 0.0, 1.0));
    // Smoothstep of the clamped progress; p = 0.25 gives (3 - 0.5) * 0.0625 = 0.15625.
    walk.blend = (3.0f - 2.0f * p) * p * p;
  }

  const std::vector<ModelBone>* keyFrameBones[kSlots][kKeys] = {};
  for (int slot = 0; slot < walk.slotCount; ++slot) {
    walk.slotT[slot] = static_cast<float>(state.slotTime[slot]);
    for (int key = 0; key < kKeys; ++key) {
      // Index 0 holds e0, which is not read here; K1..K3 are entries 1 to 3.
      const AnimationKeyFrameEntry* entry = state.slotEntries[slot][key + 1];
      walk.entries[slot][key] = entry;
      if (!entry) continue;
      auto keyFrame = model.keyFrames.find(entry->frameIndex);
      // An unknown frame index leaves the list null, so that key gives rest poses unless a
      // composite part supplies the bone.
      if (keyFrame != model.keyFrames.end()) keyFrameBones[slot][key] = &keyFrame->second.bones;
    }
  }
  walkRoots(walk, keyFrameBones);
}

void BonePoseEvaluator::evaluateForGameObjectView(BonePoseOutput& output, const glm::mat3& objectRotation,
                                                  const Model& model, BoneLimits& boneLimits,
                                                  std::map<int32_t, BoneRotationOverride>& rotationOverrides,
                                                  const std::vector<ModelBone>* keyFrameBones1,
                                                  const std::vector<ModelBone>* keyFrameBones2,
                                                  const std::vector<ModelBone>* keyFrameBones3, float t,
                                                  float timeStep, double translationScale) {
  if (model.rootBones.empty()) return;
  // One slot, no blending, no throttling and no jointWorld: only slot 0's times and lists are
  // used.
  PoseWalk walk{.model = model,
                .objectRotation = glm::quat_cast(objectRotation),
                .limits = boneLimits,
                .overrides = &rotationOverrides,
                .slotT = {t, 0.0f},
                .viewFade = true,
                .timeStep = timeStep,
                .translationScale = static_cast<float>(translationScale),
                .output = output};
  // Only slot 0's row is filled; slot 1 stays null and is never read, because slotCount is 1.
  const std::vector<ModelBone>* keyFrameBones[kSlots][kKeys] = {{keyFrameBones1, keyFrameBones2, keyFrameBones3}};
  walkRoots(walk, keyFrameBones);
}
