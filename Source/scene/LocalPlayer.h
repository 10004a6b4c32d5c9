#pragma once
// The local player's pose on the main thread: where the camera is and how it is turned.
//
// The engine never moves the player itself. The scripts set the property "update" to a function
// that the world calls once per fixed step (update) with the step length; that function writes
// "pos" and "rotationMatrix". The local player keeps the poses at the ends of the last two steps
// and blends them per frame (interpolate) by the fraction of a step that has passed, so the camera
// moves smoothly at any frame rate. After a jump (teleport, respawn) the scripts call "snapPos" so
// that the next frames show the new place at once.
//
// Made by World::startLoading with the rebuilt main-thread environment and the value the server
// scripts made for this client (nil when none); the constructor registers the script class
// "LocalPlayer" and calls "setBridge"(localPlayer, initialData) of "mainThread/localPlayer".
// Destroyed by the world. The script class and module belong to the environment.
//
// Main thread only.

#include <memory>

#include <glm/mat3x3.hpp>
#include <glm/vec3.hpp>

#include "scripting/bind/LuaRef.h"

class VXLuaEnvironment;
class VXLuaModule;
class VXLuaRef;

struct LocalPlayerPose {
  glm::dvec3 position{0.0};            // world units, the planet being the unit sphere
  glm::dvec3 normalizedPosition{0.0};  // the local up direction
  glm::dmat3 rotation{0.0};            // its negated third column is the view direction
};

class LocalPlayer {
 public:
  LocalPlayer(VXLuaEnvironment* luaEnvironment, const LuaRef& initialData);
  ~LocalPlayer();
  LocalPlayer(const LocalPlayer&) = delete;
  LocalPlayer& operator=(const LocalPlayer&) = delete;

  // One fixed step: calls the script's update function (if any) with dt, then shifts the poses.
  // A script error is logged and passes on; the poses are not shifted then.
  void update(double dt);
  // interpolatedPose = the blend of previousPose (f = 0) and currentPose (f = 1): positions
  // linearly, the up direction normalised again, rotations by quaternion slerp (the shorter arc).
  void interpolate(double fraction);
  // Both poses become the present values, then interpolate(0).
  void snapPos();

  // Writing "pos" from the scripts: also sets normalizedPos.
  void setPos(const glm::dvec3& value);

  // Script properties.
  double playerHeightMeters = 0.0;
  glm::dvec3 pos{0.0};
  double approximateHeightAboveTerrain = 0.0;
  glm::dmat3 rotationMatrix{0.0};
  glm::dvec3 normalizedPos{0.0};
  std::unique_ptr<VXLuaRef> updateFunction;

  LocalPlayerPose interpolatedPose;
  VXLuaEnvironment* luaEnvironment;
  VXLuaModule* localPlayerModule = nullptr;  // held by the environment's module cache
  LocalPlayerPose currentPose;
  LocalPlayerPose previousPose;
  bool hasPreviousPose = false;

  // Registers the class "LocalPlayer" in the state's global namespace (LocalPlayerLua.cpp).
  static void registerLuaClass(lua_State* L);
};

// The blend of two poses at fraction f, as LocalPlayer::interpolate makes it.
LocalPlayerPose interpolatePoses(const LocalPlayerPose& a, const LocalPlayerPose& b, double f);
