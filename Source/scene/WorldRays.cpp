// The pointer, teleport and head rays of the world's scripts. Without VR they follow the local
// player's interpolated pose and the mouse pointer; in VR the tracked poses of the VR state, turned
// from tracking space into the player's frame (single precision) and scaled from metres by 2^-23.
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/matrix.hpp>

#include "render/ScreenInfo.h"
#include "render/VRState.h"
#include "scene/LocalPlayer.h"
#include "scene/World.h"
#include "scene/WorldHost.h"

namespace {
constexpr double kMetresToWorld = 1.0 / 8388608.0;

// The inverse of the view rotation that looks along `forward` with `up` from the origin.
glm::dmat3 cameraToWorldRotation(const glm::dmat3& rotation) {
  // Forward is the rotation's -z column and up is its y column. A lookAt from the origin is a pure
  // rotation, so its transpose is its inverse.
  const glm::dvec3 forward = -rotation[2];
  const glm::dvec3 up = rotation[1];
  const glm::dmat4 view = glm::lookAt(glm::dvec3(0.0), forward, up);
  return glm::transpose(glm::dmat3(view));
}

// The translation column of a tracked pose, passed through single precision.
glm::dvec3 position(const glm::mat4& pose) { return glm::dvec3(glm::vec3(pose[3])); }
// Where a tracked pose points: its -z column.
glm::dvec3 pointing(const glm::mat4& pose) { return -glm::dvec3(glm::vec3(pose[2])); }

const LocalPlayerPose& poseOf(const World& world) {
  // One default pose, shared by every world, stands in while the world has no local player.
  static const LocalPlayerPose none;
  return world.localPlayer ? world.localPlayer->interpolatedPose : none;
}

bool vrActive(const World& world) { return world.vrState && world.vrState->active; }
}  // namespace

glm::mat4 World::cameraToWorld() const { return glm::mat4(cameraToWorldRotation(poseOf(*this).rotation)); }

glm::dvec3 World::floorPosition() const {
  const LocalPlayerPose& pose = poseOf(*this);
  const double height = localPlayer ? localPlayer->playerHeightMeters : 0.0;
  // The feet lie playerHeightMeters below the pose along the local up, so 1.8 m moves the point by
  // 1.8 x 2^-23 world units.
  return pose.position - pose.normalizedPosition * height * kMetresToWorld;
}

namespace {
// R . v in single precision, v a tracked vector.
glm::dvec3 rotated(const glm::mat4& r, const glm::dvec3& v) {
  // With w = 0, any translation in r is dropped and only its rotation applies.
  return glm::dvec3(glm::vec3(r * glm::vec4(glm::vec3(v), 0.0f)));
}
}  // namespace

glm::dvec3 World::getRayDirectionForScreenFraction(const glm::dvec2& fraction) const {
  // Unprojects with the screen info's projection, not with this world's projectionMatrix. The
  // normalize below removes the length of the unprojected xyz.
  const glm::dmat4 inverseProjection = glm::inverse(screenInfo->projectionMatrix);
  const glm::dvec3 cameraRay(inverseProjection * glm::dvec4(fraction.x, fraction.y, 1.0, 1.0));
  // Uses the player's present rotationMatrix, not the interpolated pose the other rays use, and
  // the identity when there is no local player.
  const glm::dmat3 present = localPlayer ? localPlayer->rotationMatrix : glm::dmat3(1.0);
  return glm::normalize(cameraToWorldRotation(present) * cameraRay);
}

glm::dvec3 World::getPointerRayStartForPlayerAtPosition(const glm::dvec3& at) const {
  if (!vrActive(*this)) return at;
  // The hand's tracked offset is added to the given position rather than to floorPosition().
  return at + rotated(cameraToWorld(), position(vrState->pointerHandPose) * kMetresToWorld);
}

glm::dvec3 World::getPointerRayStart() const {
  if (!vrActive(*this)) return poseOf(*this).position;
  return floorPosition() + rotated(cameraToWorld(), position(vrState->pointerHandPose) * kMetresToWorld);
}

glm::dvec3 World::getPointerRayDirection() const {
  if (vrActive(*this)) return rotated(cameraToWorld(), pointing(vrState->pointerHandPose));
  // A hidden pointer aims along the view's forward, the pose's -z column.
  if (host->hostPointerHidden()) return -poseOf(*this).rotation[2];
  const glm::dvec2 pointer = host->hostPointerPosition();
  // Pixels become a screen fraction with y negated, so a pointer at (halfRenderWidth,
  // halfRenderHeight) becomes (1, -1).
  return getRayDirectionForScreenFraction(
      glm::dvec2(pointer.x / screenInfo->halfRenderWidth, pointer.y / -screenInfo->halfRenderHeight));
}

double World::getPointerLocalZRotation() const {
  if (!vrActive(*this)) return 0.0;
  const glm::mat4& pose = vrState->pointerHandPose;
  // The hand's roll, taken from the y components of its x and y columns; a NaN angle reads as 0.
  const float angle = std::atan2(pose[0].y, pose[1].y);
  return std::isnan(angle) ? 0.0 : static_cast<double>(angle);
}

glm::dvec3 World::getPointerRayStartUISpace() const {
  if (vrActive(*this)) return position(vrState->pointerHandPose);
  // Without VR the UI ray starts 100 units along +z when the pointer is hidden, and at the origin
  // otherwise.
  return host->hostPointerHidden() ? glm::dvec3(0.0, 0.0, 100.0) : glm::dvec3(0.0);
}

glm::dvec3 World::getPointerRayDirectionUISpace() const {
  if (vrActive(*this)) return pointing(vrState->pointerHandPose);
  if (host->hostPointerHidden()) return glm::dvec3(0.0, 0.0, -1.0);
  const glm::dvec2 pointer = host->hostPointerPosition();
  // The same pixel-to-fraction mapping as getPointerRayDirection, unprojected at clip z -100; the
  // xyz is then normalized.
  const glm::dvec4 clip(pointer.x / screenInfo->halfRenderWidth, pointer.y / -screenInfo->halfRenderHeight, -100.0, 1.0);
  return glm::normalize(glm::dvec3(glm::inverse(screenInfo->projectionMatrix) * clip));
}

glm::dvec3 World::getTeleportRayStart() const {
  if (!vrActive(*this)) return poseOf(*this).position;
  return floorPosition() + rotated(cameraToWorld(), position(vrState->teleportHandPose) * kMetresToWorld);
}

glm::dvec3 World::getTeleportRayDirection() const {
  if (!vrActive(*this)) return -poseOf(*this).rotation[2];
  return rotated(cameraToWorld(), pointing(vrState->teleportHandPose));
}

glm::dvec3 World::getRealPlayerLookDirection() const {
  if (!vrActive(*this)) return -poseOf(*this).rotation[2];
  return rotated(cameraToWorld(), pointing(vrState->headPose));
}

glm::dvec3 World::getRealPlayerHeadPos() const {
  if (!vrActive(*this)) return poseOf(*this).position;
  return floorPosition() + rotated(cameraToWorld(), position(vrState->headPose) * kMetresToWorld);
}

glm::dvec3 World::getHeadDirectionUISpace() const {
  // Without VR the head faces +z in UI space, and it sits at the origin (see
  // getHeadPositionUISpace).
  return vrActive(*this) ? pointing(vrState->headPose) : glm::dvec3(0.0, 0.0, 1.0);
}

glm::dvec3 World::getHeadPositionUISpace() const {
  return vrActive(*this) ? position(vrState->headPose) : glm::dvec3(0.0);
}

glm::dvec3 World::getHeadOffset() const {
  if (!vrActive(*this)) return glm::dvec3(0.0);
  // The head's tracked offset in the player's frame, without the floor position that
  // getRealPlayerHeadPos adds.
  return rotated(cameraToWorld(), position(vrState->headPose) * kMetresToWorld);
}
