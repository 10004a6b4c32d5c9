#pragma once
// The main thread's skeletal animation service of a loaded world.
//
// The world object makes one AnimationManager during the second stage of its load, on the main
// thread, with the main thread's Lua environment and the world's resource cache; it lives until
// the world is destroyed. The constructor fills the random table, registers the script class
// "AnimationManager" in the environment's state and hands the manager to "setBridge" of
// "mainThread/animationManager".
//
// Two halves:
// - Animation groups (static): for one model type, which frames of the model make up each
//   animation, how long each key frame lasts, the limits of bones that scripts turn, composite key
//   frames that take some bones from another frame, and the script functions a key frame fires.
//   Scripts append them with addAnimationGroup while the world loads; a group is never removed or
//   replaced. Each group is owned through a pointer, so the key-frame references that object
//   states hold stay valid while groups are appended.
// - Animated objects: per object, which animation of which group plays, a cross-fade of a third
//   of a second to the next one with at most one more request queued behind it, random key-frame
//   choices and durations, bone rotation overrides and the latest bone matrices. Requests arrive
//   from the logic thread's animation batches (through the world) and from main-thread scripts;
//   the game-object renderer advances and poses each animated object once per frame, the
//   world-space UI and the ray test read bone and placeholder transforms.
//
// Indices: groups and animations are 0-based here and 1-based in scripts and in the requests
// (setAnimationIndexForObject takes the scripts' numbers). Object identifiers reach scripts as
// lower-case hexadecimal text.
//
// Randomness is deterministic: a 256-entry table of MurmurHash3 values and a wrapping counter
// stand in for a random generator, so a given order of calls always gives the same choices.
//
// Threads: main thread only, like the Lua state it registers in; nothing is locked. Trigger
// functions belong to the main thread's Lua state and are released with the manager.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>

#include "objects/BonePoseEvaluator.h"
#include "services/PhysicsQuerySources.h"

class Model;
class VXCache;
class VXLuaEnvironment;
class VXLuaRef;

// The bone names of one composite part of a key frame, as the script gave them; the part's joints
// (AnimationKeyFrameEntry::compositeParts, same position) are resolved from them.
struct CompositeKeyframe {
  std::vector<std::string> boneNames;
};

// One key frame of an animation: the evaluator's entry (model frame, duration in animation
// seconds, composite parts) and what the manager adds to it.
struct AnimationKeyframe : AnimationKeyFrameEntry {
  double speed = 0.0;  // 1 / duration
  std::unique_ptr<VXLuaRef> trigger;  // called when the key frame becomes the current one
  double ease[2] = {0.0, 0.0};        // kept for the scripts; no step reads them
  double randomVariance = 0.0;        // widens the duration at random
  std::vector<CompositeKeyframe> composites;  // names of compositeParts, same order

  AnimationKeyframe();
  ~AnimationKeyframe();
  AnimationKeyframe(AnimationKeyframe&&) noexcept;
  AnimationKeyframe& operator=(AnimationKeyframe&&) noexcept;
};

struct AnimationDefinition {
  std::vector<AnimationKeyframe> keyframes;  // script order
  int32_t proceduralType = 0;  // 0: played in order; otherwise key frames are picked at random
};

struct AnimationGroup {
  std::vector<AnimationDefinition> animations;  // by animation type index; gaps are empty
  std::map<std::string, BoneLimit> boneLimitsByName;
  BoneLimits boneLimitsByIndex;  // resolved from the names with the model
  int32_t defaultAnimationIndex = 0;  // kept for the scripts; no step reads it
  int32_t modelTypeIndex = 0;
  Model* model = nullptr;  // owned by the resource cache; set on first resolution
};

// One animated object. Slot 0 plays, slot 1 fades in. The evaluator's record carries the fade
// (`blending`, `blendProgress`), each slot's fraction through its key frame (`slotTime`), its
// window of four key frames (two back, previous, current, next: `slotEntries`), the throttle
// countdown, the bone matrices (`jointWorld`: each bone in the object's frame, translations in
// 1e-5 world units) and the rotation overrides.
struct AnimatedObjectState {
  BonePoseState pose;
  int32_t group = 0;
  int32_t currentAnimation = -1;
  int32_t nextAnimation = -1;
  int32_t queuedAnimation = -1;  // requested during a fade; fades in after it
  int32_t keyframeIndex[2] = {0, 0};  // per slot, for animations played in order
  double rate = 1.0;
  int32_t randomStamp[2] = {0, 1};  // per slot, index into the random table

  AnimatedObjectState();
};

class AnimationManager : public QueryAnimationSource {
 public:
  AnimationManager(VXLuaEnvironment* luaEnvironment, VXCache* cache);
  ~AnimationManager() override;
  AnimationManager(const AnimationManager&) = delete;
  AnimationManager& operator=(const AnimationManager&) = delete;

  // Groups ---------------------------------------------------------------------------------

  // Appends an empty group (the first step of the script method addAnimationGroup, which then
  // fills it from the script's tables and calls validateGroup).
  AnimationGroup& appendGroup();
  // Resolves the group's model and logs every key frame that the model file lacks ("Required
  // key frame at index:%d not found ..."); the group keeps them.
  void validateGroup(int32_t groupIndex);
  // The group's model, resolved on first use: the cache's model of `modelTypeIndex`, with the
  // limits' and composites' bone names turned into indices (unknown names are logged and
  // skipped). Null while the cache cannot load the model (it logs that and tries again at the
  // next request): the group's objects then get no pose, and its placeholders and bones are not
  // found. A model whose files are damaged is empty, so its bone names and key frames log as
  // missing and its objects get no pose.
  Model* modelForGroup(int32_t groupIndex);

  // Objects --------------------------------------------------------------------------------

  // A request for the object to play animation `animationIndex` (1-based) of group `groupIndex`
  // (1-based) at `rate`: starts it, fades to it, queues it or returns to it. A group or
  // animation that does not exist, an animation without key frames, or a rate that is not finite
  // is logged as an error and changes nothing. A request naming another group than the object's
  // restarts the object as a first request.
  void setAnimationIndexForObject(uint64_t objectID, int32_t groupIndex, int32_t animationIndex, double rate);
  // Forgets the object with its overrides; nothing when it has no state.
  void removeAnimationObject(uint64_t objectID);

  // Once per frame for each animated object the renderer chose: advances the object's key frames
  // by timeStep x speedFactor (one key-frame step at most; a key frame's trigger fires when it
  // becomes the current one outside a fade), then poses it into `object`'s bone output (copied
  // into its bone poses for the ray test) and positions its attached children (found in
  // `objects`) and placeholder sub-models. Throttled
  // objects are evaluated every eighth call; resetOverrides makes overrides take the animated
  // rotation again as their start. Nothing for an object without state.
  void updateObjectPose(uint64_t objectID, ObjectRenderRecord& object, ObjectRenderRecords& objects,
                        double timeStep, double speedFactor, bool throttle, bool resetOverrides);

  // The bone's transform in world orientation (render rotation x bone matrix, translation in
  // world units); the identity without state or for a bone index outside 0..15.
  glm::dmat4 boneTransformForIndex(uint64_t objectID, const ObjectRenderRecord& object, int32_t boneIndex);
  // Where the model's placeholder `name` is (render position plus its offset), its stored
  // rotation and the squared radius of its first scale component; the object's own render
  // position, rotation and squared radius without state or without that placeholder.
  PlaceholderTransform placeholderTransformForObject(uint64_t objectID, const ObjectRenderRecord& object,
                                                     const std::string& name) override;
  // The bone's index in the model of the object's group; -1 without state or such a bone.
  int32_t boneIndexForName(uint64_t objectID, const std::string& boneName);

  // Bone overrides: the bone turns toward `rotation` (object space; on top of the animation when
  // replacesAnimation is false) at `speed`, within its group's limits. An unknown bone logs
  // "ERROR: in setBoneRotation no bone found with name:%s"; without state nothing happens.
  void setBoneRotation(uint64_t objectID, const std::string& boneName, const glm::dmat3& rotation,
                       bool replacesAnimation, double speed);
  // Lets the override fade out (the evaluator deletes it); a second call changes nothing.
  void removeBoneRotation(uint64_t objectID, const std::string& boneName);

  // The next random stamp: the counter advanced by one, 256 wrapping to 0.
  int32_t nextStamp();

  VXLuaEnvironment* luaEnvironment;
  VXCache* cache;
  std::map<uint64_t, AnimatedObjectState> objects;
  std::vector<std::unique_ptr<AnimationGroup>> groups;
  // Entry i: MurmurHash3 x86_32 of i as 8 little-endian bytes, seed 52543, / 4294967295.
  std::array<double, 256> randomTable;
  int32_t startCounter = 0;  // 0..255

 private:
  AnimatedObjectState* stateFor(uint64_t objectID);
  // Advances the object's slots; false when a trigger removed the object.
  bool advance(uint64_t objectID, const ObjectRenderRecord& object, double dt);
  // One slot's step; the new current key frame when its trigger is to fire.
  const AnimationKeyframe* advanceSlot(uint64_t objectID, AnimatedObjectState& state, int slot, double dt);
  // The bone of `name` in the object's model, or -1 after logging the unknown name.
  int32_t overrideBone(AnimatedObjectState& state, const std::string& boneName);
  // Starts the slot's animation at its first key frame.
  void startSlot(AnimatedObjectState& state, int slot, int32_t animation);
};

// Registers the script class "AnimationManager" in the environment's state (AnimationManagerLua.cpp).
void registerAnimationManagerClass(VXLuaEnvironment& environment);
