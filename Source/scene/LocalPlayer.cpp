/*
 * Holds the local player's pose for the camera. The constructor hands the object to the script
 * module and then snaps, so any position the scripts set in "setBridge" becomes both stored poses.
 * Each fixed step, update runs the script and shifts the current pose into the previous one. Each
 * frame, interpolate blends the two poses.
 */
#include "scene/LocalPlayer.h"

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "scripting/VXLuaRef.h"

LocalPlayer::LocalPlayer(VXLuaEnvironment* environment, const LuaRef& initialData)
    : luaEnvironment(environment) {
  registerLuaClass(environment->state());
  localPlayerModule = environment->getModule("mainThread/localPlayer");
  localPlayerModule->callFunction("setBridge", this, initialData);
  snapPos();
}

LocalPlayer::~LocalPlayer() = default;

void LocalPlayer::setPos(const glm::dvec3& value) {
  pos = value;
  normalizedPos = value / glm::length(value);
}

void LocalPlayer::update(double dt) {
  if (updateFunction) VXLuaRefCall(*updateFunction, dt);
  previousPose = currentPose;
  currentPose = LocalPlayerPose{pos, normalizedPos, rotationMatrix};
  // In the first step there is no earlier pose. Copying the current one avoids blending from the
  // default pose, whose rotation is the zero matrix.
  if (!hasPreviousPose) {
    previousPose = currentPose;
    hasPreviousPose = true;
  }
}

LocalPlayerPose interpolatePoses(const LocalPlayerPose& a, const LocalPlayerPose& b, double f) {
  LocalPlayerPose result;
  result.position = a.position + (b.position - a.position) * f;
  // The up direction is normalised again rather than blended: a linear mix of two unit vectors is
  // shorter than unit between the ends.
  result.normalizedPosition = result.position / glm::length(result.position);
  // glm's slerp: the shorter arc, and a plain linear mix when the two are within 2^-52.
  const glm::dquat qa = glm::quat_cast(a.rotation);
  const glm::dquat qb = glm::quat_cast(b.rotation);
  result.rotation = glm::mat3_cast(glm::slerp(qa, qb, f));
  return result;
}

void LocalPlayer::interpolate(double fraction) {
  interpolatedPose = interpolatePoses(previousPose, currentPose, fraction);
}

void LocalPlayer::snapPos() {
  currentPose = LocalPlayerPose{pos, normalizedPos, rotationMatrix};
  previousPose = currentPose;
  // Both poses are equal, so the blend at 0 is exactly the new pose, with no slide from the old
  // place.
  interpolate(0.0);
}
