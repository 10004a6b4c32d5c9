#pragma once
// WorldUIViewManager (Lua class "WorldUIViewManager", module "mainThread/worldUIViewManager"):
// trees of user-interface views placed in the world. Each placed tree is a world view (Lua class
// "WorldView", WorldViewRecord): a record that owns one root VXView and says where and how it
// stands: at a position or attached to a game object (and one of its bones), at the nearest of
// several offsets, facing the camera or at a fixed rotation, growing with distance beyond a
// distance, fading in and out at a minimum and a maximum distance.
//
// The world makes the manager in stage 2 of its staged load, after the object renderer, calls
// registerLua, and destroys it first of the three world-space UI managers. The world's fixed step
// calls update; its frame calls prepareViews before its passes, drawViews in the main colour pass
// after the scene, and updateViewTransforms in its uniform update after the camera block.
//
// Units: script positions and distances are world units (the planet is the unit sphere). A tree's
// transform is built in model units (world units x 2^23) relative to the render origin: V x
// T((pos - renderOrigin) x 2^23) x S(scale) x R, V the camera's look-at in those units.
//
// Order and timing. Every frame the transform update places each record at its nearest offset,
// sorts the records by distance (unstable) and tests which face the camera; the next frame's
// preparation makes that the `visible` flag. So a new view is drawn from the frame after the
// first transform update that finds it in front, and no view is drawn before the first transform
// update at all. Drawing goes farthest first; pointer and key routing nearest first.
//
// Script safety. A "WorldView" handle is emptied when its record is deleted, so a script that
// keeps it past "removeView" gets "calling function on nil object". Callbacks that run during
// update (a root view's update, a distance callback) may add and remove views and replace
// distance callbacks: the step walks the records present at its start (a view added meanwhile
// joins at the next step, a removed one is skipped), and a distance callback replaced during its
// own call is released after the call returns. Records are deleted only by the step's removals.
//
// Main thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat3x3.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "render/RenderTarget.h"
#include "scripting/bind/EngineOwned.h"
#include "scripting/bind/LuaRef.h"

class AnimationManager;
class FrameCommandBuffers;
class GameObjectRenderer;
class VXLuaEnvironment;
class VXLuaRef;
class VXView;
class World;
struct ObjectRenderRecord;
struct ScreenInfo;

// One candidate placement of a world view: each part present or not. The flags come first: the
// per-frame placement reads only them for an entry without parts, in the entry's first line.
struct WorldViewOffset {
  bool hasWorldOffset = false;
  bool hasLocalOffset = false;
  bool hasBoneOffset = false;
  glm::dvec3 worldOffset{0.0};
  glm::dvec3 localOffset{0.0};
  glm::dvec3 boneOffset{0.0};
};

struct WorldViewDistanceCallback {
  // Shared so that a replacement during the function's own call keeps it alive until it returns.
  std::shared_ptr<VXLuaRef> function;
  bool beyond = false;
};

// A world view (Lua "WorldView"); lives in a node of the manager's map and never moves.
class WorldViewRecord : public vxbind::EngineOwned {
 public:
  WorldViewRecord();
  ~WorldViewRecord();

  // What the per-frame placement, sort and transform update read come first, in the record's
  // first cache lines: with a thousand views, each further line is a miss per view and frame.
  std::unique_ptr<VXView> rootView;
  uint64_t attachObjectUniqueID = 0;
  int32_t group = 0;
  int32_t boneIndex = -1;
  bool boneLookupPending = false;
  bool renderWhenCenterBehindCamera = false;
  bool visible = false;
  bool inFront = false;
  bool fadedOut = false;
  bool hasConstantRotation = false;
  glm::dvec3 pos{0.0};
  double distanceSquared = 0.0;
  double startScalingDistance = 0.0;  // x 2^23; 0: never grows
  double renderedScale = 0.01;
  double fadeAlpha = 1.0;
  glm::dvec3 basePosition{0.0};
  std::vector<WorldViewOffset> offsets;  // never empty

  uint64_t uniqueID = 0;
  std::string attachBoneName;
  glm::dquat baseRotation{1.0, 0.0, 0.0, 0.0};
  glm::dmat3 constantRotationMatrix{1.0};
  bool hasMinDistance = false;
  bool hasMaxDistance = false;
  double minDistanceLow = 0.0, minDistanceHigh = 0.0, minDistanceLowSquared = 0.0, minDistanceHighSquared = 0.0;
  double maxDistanceLow = 0.0, maxDistanceHigh = 0.0, maxDistanceLowSquared = 0.0, maxDistanceHighSquared = 0.0;
  bool beyondMinDistance = true;
  bool withinMaxDistance = true;
  bool mouseInteractionsEnabled = true;
  bool removed = false;
  std::map<double, WorldViewDistanceCallback> distanceCallbacks;
};

class WorldUIViewManager {
 public:
  static constexpr double kModelUnits = 8388608.0;  // 2^23 per world unit

  WorldUIViewManager(VXLuaEnvironment* environment, ScreenInfo* screenInfo, GameObjectRenderer* objectRenderer,
                     AnimationManager* animationManager, World* world);
  // Deletes every record with its root view and its callbacks.
  ~WorldUIViewManager();
  WorldUIViewManager(const WorldUIViewManager&) = delete;
  WorldUIViewManager& operator=(const WorldUIViewManager&) = delete;

  // Registers "WorldView" and "WorldUIViewManager" and calls "setBridge" of
  // "mainThread/worldUIViewManager".
  void registerLua();

  // ---- Per step and per frame ----

  // The fixed step: root updates and distance callbacks, fades, then the queued removals.
  void update(double dt);
  // `visible` from the last facing test, and the roots' prepareFrame, for shown records.
  void prepareViews(FrameCommandBuffers& frame, const RenderPassInfo& target, int32_t variant, double dt,
                    double interpolation, double animationTime);
  // Farthest first, inside the main colour pass.
  void drawViews(FrameCommandBuffers& frame, int32_t buffer);
  // Placement, sort, facing test, scale and the trees' transforms.
  void updateViewTransforms(const glm::dvec3& cameraPosition, const glm::dvec3& viewerPosition,
                            const glm::dvec3& cameraForward, const glm::dvec3& viewerForward,
                            const glm::dvec3& cameraUp, const glm::dvec3& renderOrigin);

  // ---- The script functions (the raw ones read their arguments themselves) ----

  int addView(lua_State* L);      // (pos, group, options | nil) -> WorldView
  int updateView(lua_State* L);   // (id, pos, baseRotation?, offsets?, attachID?, boneName?, constantRotation?)
  void removeView(uint64_t uniqueID);
  void setHidden(bool value) { hidden = value; }
  void setGroupHidden(int32_t group, bool value);
  void setMouseInteractionsEnabledForView(uint64_t uniqueID, bool enabled);
  void addDistanceCallback(uint64_t uniqueID, double distance, const LuaRef& function);
  double scaleForViewAtPos(uint64_t uniqueID, const glm::dvec3& position);
  bool updatePointerRay();
  bool mouseDown(const glm::dvec2& position, int32_t button);
  void mouseUp(const glm::dvec2& position, int32_t button);
  bool vrMouseDown(int32_t button);
  void vrMouseUp(int32_t button);
  bool keyChanged(bool isDown, int32_t keyCode, int32_t modifiers, bool isRepeat);
  void mouseMoved(const glm::dvec2&) {}

  // The record of an ID, or null.
  WorldViewRecord* find(uint64_t uniqueID);

  VXLuaEnvironment* environment;
  ScreenInfo* screenInfo;
  GameObjectRenderer* objectRenderer;
  AnimationManager* animationManager;
  World* world;
  std::map<uint64_t, std::unique_ptr<WorldViewRecord>> viewsByID;
  std::vector<WorldViewRecord*> sortedViews;
  std::set<uint64_t> idsToRemove;
  uint64_t lastUniqueID = 0;
  std::set<int32_t> hiddenGroups;
  bool hidden = false;
  bool drawSuppressed = true;

 private:
  bool groupHidden(const WorldViewRecord& record) const { return hiddenGroups.count(record.group) != 0; }
  void placeAndSort(const glm::dvec3& viewerPosition);
  void fade(WorldViewRecord& record, double dt);
  void runDistanceCallbacks(WorldViewRecord& record);
  void deleteRecord(uint64_t uniqueID);
  bool routeMouseDown(const glm::dvec3& origin, const glm::dvec3& direction, int32_t button);
  void routeMouseUp(const glm::dvec3& origin, const glm::dvec3& direction, int32_t button);
  // The object renderer's dynamic record of the object, or null (UI models are not dynamic
  // records).
  const ObjectRenderRecord* attachedRecord(uint64_t objectID) const;
  // Bone lookup of the animation manager.
  int32_t boneIndexFor(uint64_t objectID, const std::string& name);
  void lookUpBone(WorldViewRecord& record, const std::string& name);
  // The sort's keys beside their records, kept between frames for its capacity.
  std::vector<std::pair<double, WorldViewRecord*>> sortScratch;
};

// The offsets of an "offsets" value: entries 1, 2, ... up to the first nil, each with its
// optional "worldOffset", "localOffset" and "boneOffset"; one empty entry when nothing was read.
std::vector<WorldViewOffset> parseWorldViewOffsets(const LuaRef& value);
