// Hit testing and the pointer and key events of views: the ray's point in a view's plane, the
// hover and press state, the script callbacks and the order in which subviews see an event.
#include <cstring>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>
#include <glm/matrix.hpp>

#include "render/VXCache.h"
#include "ui/VXView.h"

namespace {

// Window events use a ray pointing straight into the screen, down the negative z axis.
const glm::dvec3 kWindowRayDirection(0.0, 0.0, -1.0);

glm::dvec3 windowRayOrigin(const glm::dvec2& point) { return glm::dvec3(point.x, point.y, 100.0); }

// The ray's two points (origin and 10000 units along it) in a frame, in single precision, and
// the parameter of the frame's z = 0 plane between them (0 when they lie at the same depth).
struct PlaneHit {
  // p0 is the ray origin and p1 the far point, both mapped into the view's local frame.
  glm::vec4 p0;
  glm::vec4 p1;
  // t is not clamped, so a plane behind the origin or past p1 still yields a point.
  float t;
  glm::vec3 point() const { return glm::vec3(p0) + (glm::vec3(p1) - glm::vec3(p0)) * t; }
};

PlaneHit planeHit(const glm::mat4& inverse, const glm::dvec3& origin, const glm::dvec3& direction) {
  PlaneHit hit;
  hit.p0 = inverse * glm::vec4(glm::vec3(origin), 1.0f);
  hit.p1 = inverse * glm::vec4(glm::vec3(origin + direction * 10000.0), 1.0f);
  const double z0 = hit.p0.z;
  const double z1 = hit.p1.z;
  // For an identity inverse and a window ray, p0.z is 100 and p1.z is -9900, so t = -100 / -10000
  // = 0.01 and the point has z = 0. A ray parallel to the plane gives t = 0, which returns p0
  // itself.
  hit.t = z1 == z0 ? 0.0f : (0.0f - hit.p0.z) / (hit.p1.z - hit.p0.z);
  return hit;
}

// The strict rectangle or the circle test of a local point (scaled units).
bool containsLocalPoint(const VXView& view, const glm::dvec2& p) {
  // The size is multiplied by effectiveScale because local points from localPointForRay are in
  // scaled units.
  const double s = view.effectiveScale;
  const double w = view.size.x * s;
  const double h = view.size.y * s;
  if (view.usesCircleHit) {
    const double dx = p.x - w * 0.5;
    const double dy = p.y - h * 0.5;
    // The circle is centred on the middle of the scaled rectangle; for size 10×10 at scale 2 the
    // centre is (10, 10). The test is strict, so a point exactly on the radius misses.
    return view.circleHitRadiusSquared > dx * dx + dy * dy;
  }
  // The edges are excluded: p.x == 0 or p.x == w misses, and a view of zero width or height never
  // contains a point.
  return 0.0 < p.x && p.x < w && 0.0 < p.y && p.y < h;
}

// Hands an event to the subviews of `view`, front-most first, each told whether the caller or a
// view in front of it consumed the event; a subview that consumes it sets `result`. False when
// `view` was removed meanwhile (the walk then stops).
template <class Event>
bool passFrontToBack(VXView& view, bool consumed, bool& result, Event&& event) {
  // Walks a copy of the list, so a callback that adds or removes subviews does not break the
  // iteration.
  const std::vector<VXView*> children = view.subviews;
  bool childConsumed = false;
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    // Every child is still called after one consumes the event; it is told it is covered, so it
    // can end hover or press without taking the event.
    const bool taken = event(**it, consumed || childConsumed);
    if (view.removed) return false;
    if (taken) {
      result = true;
      childConsumed = true;
    }
  }
  return true;
}

}  // namespace

// The cached source is compared bytewise with finalTransform, and the single-precision inverse is
// recomputed only when they differ. The generation is bumped so that cached ray points are
// invalidated.
const glm::mat4& VXView::inverseFinalTransform() {
  if (std::memcmp(&inverseSource_, &finalTransform, sizeof(glm::dmat4)) != 0) {
    inverseSource_ = finalTransform;
    inverse_ = glm::mat4(glm::inverse(finalTransform));
    ++inverseGeneration_;
  }
  return inverse_;
}

glm::dvec2 VXView::localPointForRay(const glm::dvec3& origin, const glm::dvec3& direction) {
  // This must run before the cache check, because it may bump inverseGeneration_.
  const glm::mat4& inverse = inverseFinalTransform();
  // The cache is reused only for the same inverse generation and an exactly equal ray.
  if (pointGeneration_ == inverseGeneration_ && origin == pointRayOrigin_ && direction == pointRayDirection_) {
    return pointForRay_;
  }
  const glm::vec3 point = planeHit(inverse, origin, direction).point();
  pointRayOrigin_ = origin;
  pointRayDirection_ = direction;
  // Only x and y are kept; the z of the hit lies near 0 within float rounding.
  pointForRay_ = glm::dvec2(point.x, point.y);
  pointGeneration_ = inverseGeneration_;
  return pointForRay_;
}

glm::dvec2 VXView::localPointToWindow(const glm::dvec3& point) const {
  // Each coordinate is rounded through float before the double finalTransform is applied.
  const glm::dvec4 rounded(static_cast<float>(point.x), static_cast<float>(point.y), static_cast<float>(point.z),
                           1.0);
  const glm::dvec4 result = finalTransform * rounded;
  return glm::dvec2(result.x, result.y);
}

bool VXView::pressState(const std::array<bool, 2>& state, int32_t button) const {
  // The button range is checked before indexing, so any other button reads as not pressed.
  return (button == 0 || button == 1) && state[button];
}

void VXView::setPressState(std::array<bool, 2>& state, int32_t button, bool value) {
  // Only the left (0) and the right (1) button keep press state.
  if (button == 0 || button == 1) state[button] = value;
}

bool VXView::containsRay(const glm::dvec3& origin, const glm::dvec3& direction) {
  if (hidden || removed) return false;
  return containsLocalPoint(*this, localPointForRay(origin, direction));
}

bool VXView::hitTest(const glm::dvec3& origin, const glm::dvec3& direction) {
  // An alpha under 0.001 counts as invisible. A view without masksEvents is never hit itself and
  // only passes the test on to its subviews.
  if (hidden || removed || static_cast<double>(alpha) < 0.001) return false;
  if (masksEvents && containsRay(origin, direction)) return true;
  for (VXView* child : subviews) {
    if (child->hitTest(origin, direction)) return true;
  }
  return false;
}

bool VXView::pointerMoved(const glm::dvec3& origin, const glm::dvec3& direction, bool consumed, bool isRetest) {
  if (hidden || removed) return false;
  lastRayOrigin = origin;
  lastRayDirection = direction;
  bool result = false;
  const double s = effectiveScale;
  glm::dvec2 p(0.0);
  bool havePoint = false;
  if (masksEvents) {
    const bool inside = containsRay(origin, direction);
    p = localPointForRay(origin, direction);
    havePoint = true;
    const glm::dvec2 fromPress = p - pressPoint;
    // Drag tracking trips when the pointer is more than 2 scaled units from the press point. From
    // (10, 10) to (11, 12) the squared distance is 1 + 4 = 5 > 4, so it counts as moved. Only
    // mouseDown clears it.
    if (!movedSincePress && fromPress.x * fromPress.x + fromPress.y * fromPress.y > 4.0) movedSincePress = true;
    if (inside && !consumed) {
      if (isHovered) {
        // Callbacks receive p / s, the point in unscaled units.
        callCallback(VXViewCallback::hoverMoved, __FILE__, __LINE__, p / s);
      } else if (!isRetest) {
        isHovered = true;
        callCallback(VXViewCallback::hoverStart, __FILE__, __LINE__, p / s);
      }
      result = true;
    } else {
      if (isHovered) {
        isHovered = false;
        callCallback(VXViewCallback::hoverEnd, __FILE__, __LINE__, p / s);
      }
      // Clearing press-inside on leaving or being covered means a later release back inside fires
      // no click.
      isPressedInside = {false, false};
    }
  }
  // mouseDragged fires once for each held button, even on views without masksEvents, and the point
  // is computed only when needed.
  for (int32_t button = 0; button < 2; ++button) {
    if (!callbacks[static_cast<int>(VXViewCallback::mouseDragged)] || !isPressed[button]) continue;
    if (!havePoint) {
      p = localPointForRay(origin, direction);
      havePoint = true;
    }
    callCallback(VXViewCallback::mouseDragged, __FILE__, __LINE__, p / s);
  }
  // A callback may remove this view; the view then reports false and skips its subviews.
  if (removed) return false;
  const bool walked = passFrontToBack(*this, consumed, result, [&](VXView& child, bool covered) {
    return child.pointerMoved(origin, direction, covered, isRetest);
  });
  // Returns false when the view was removed during the subview walk, even if it took the event.
  return walked && result;
}

bool VXView::mouseDown(const glm::dvec3& origin, const glm::dvec3& direction, bool consumed, int32_t button) {
  if (hidden || removed) return false;
  const bool inside = containsRay(origin, direction);
  const glm::dvec2 p = localPointForRay(origin, direction);
  const double s = effectiveScale;
  // Every visible view records the press point and resets drag tracking, whether or not the press
  // landed inside it.
  pressPoint = p;
  movedSincePress = false;
  bool result = false;
  if (inside && !consumed) {
    setPressState(isPressed, button, true);
    setPressState(isPressedInside, button, true);
    callCallback(VXViewCallback::mouseDown, __FILE__, __LINE__, button, p / s);
    // A view without masksEvents gets the mouseDown callback but does not consume the press.
    result = masksEvents;
  } else {
    setPressState(isPressed, button, false);
    setPressState(isPressedInside, button, false);
  }
  if (removed) return false;
  // sawMouseDown lets mouseUp tell a full click outside from a release whose press went unseen.
  setPressState(sawMouseDown, button, true);
  const bool walked = passFrontToBack(*this, consumed, result, [&](VXView& child, bool covered) {
    return child.mouseDown(origin, direction, covered, button);
  });
  if (!walked) return false;
  // Runs after the subviews, and only when neither this view nor any subview passes the hit test
  // for the ray.
  if (callbacks[static_cast<int>(VXViewCallback::clickDownOutside)] && !hitTest(origin, direction)) {
    callCallback(VXViewCallback::clickDownOutside, __FILE__, __LINE__, button, p / s);
  }
  return result;
}

bool VXView::mouseUp(const glm::dvec3& origin, const glm::dvec3& direction, int32_t button) {
  if (hidden || removed) return false;
  const glm::dvec2 p = localPointForRay(origin, direction);
  const double s = effectiveScale;
  auto isSet = [this](VXViewCallback slot) { return callbacks[static_cast<int>(slot)] != nullptr; };
  bool result = false;
  if (pressState(isPressed, button)) {
    // A click needs the press to start inside, not be cancelled by pointerMoved, and the release
    // to land inside.
    if (pressState(isPressedInside, button) && containsRay(origin, direction)) {
      if (button == 0) callCallback(VXViewCallback::click, __FILE__, __LINE__, p / s);
      else if (button == 1) callCallback(VXViewCallback::rightClick, __FILE__, __LINE__, p / s);
    }
    // The trailing true tells the script that this view was pressed.
    callCallback(VXViewCallback::mouseUp, __FILE__, __LINE__, button, p / s, true);
    if (!masksEvents && isSet(VXViewCallback::clickOutside) && !movedSincePress &&
        pressState(sawMouseDown, button) && !hitTest(origin, direction)) {
      callCallback(VXViewCallback::clickOutside, __FILE__, __LINE__, button, p / s);
    }
    result = true;
  } else {
    // clickOutside fires only when the press was seen, the pointer did not drift more than 2
    // units, and the ray misses this view and all its subviews.
    if (isSet(VXViewCallback::clickOutside) && !movedSincePress && pressState(sawMouseDown, button) &&
        !hitTest(origin, direction)) {
      callCallback(VXViewCallback::clickOutside, __FILE__, __LINE__, button, p / s);
    }
    if (isSet(VXViewCallback::mouseUp) && containsRay(origin, direction)) {
      // false marks a release inside a view that was not pressed.
      callCallback(VXViewCallback::mouseUp, __FILE__, __LINE__, button, p / s, false);
    }
  }
  if (removed) return false;
  const std::vector<VXView*> children = subviews;
  // Unlike the other events, every subview sees the release, in back-to-front order, with no early
  // stop.
  for (VXView* child : children) {
    if (child->mouseUp(origin, direction, button)) result = true;
    if (removed) return false;
  }
  // Press state for the button is cleared only after the subviews have run.
  setPressState(isPressed, button, false);
  setPressState(isPressedInside, button, false);
  setPressState(sawMouseDown, button, false);
  return result;
}

bool VXView::mouseWheel(const glm::dvec3& origin, const glm::dvec3& direction, const glm::dvec2& delta) {
  if (hidden || removed) return false;
  const bool inside = containsRay(origin, direction);
  const glm::dvec2 p = localPointForRay(origin, direction);
  bool result = false;
  if (inside) {
    callCallback(VXViewCallback::mouseWheel, __FILE__, __LINE__, p / effectiveScale, delta);
    result = masksEvents;
  }
  if (removed) return false;
  const std::vector<VXView*> children = subviews;
  // Front-most first; the first subview that takes the wheel ends the walk, and no subview behind
  // it sees the event.
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    const bool taken = (*it)->mouseWheel(origin, direction, delta);
    if (removed) return false;
    if (taken) return true;
  }
  return result;
}

bool VXView::hitTestAtWindowPoint(const glm::dvec2& point) {
  return hitTest(windowRayOrigin(point), kWindowRayDirection);
}

bool VXView::pointerMovedAtWindowPoint(const glm::dvec2& point, bool consumed) {
  // When the cache reports VR active, window pointer events are ignored and report false;
  // hitTestAtWindowPoint is not gated.
  if (cache && cache->vrActive) return false;
  return pointerMoved(windowRayOrigin(point), kWindowRayDirection, consumed, false);
}

bool VXView::mouseDownAtWindowPoint(const glm::dvec2& point, int32_t button, bool consumed) {
  if (cache && cache->vrActive) return false;
  return mouseDown(windowRayOrigin(point), kWindowRayDirection, consumed, button);
}

bool VXView::mouseUpAtWindowPoint(const glm::dvec2& point, int32_t button) {
  if (cache && cache->vrActive) return false;
  return mouseUp(windowRayOrigin(point), kWindowRayDirection, button);
}

bool VXView::keyChanged(bool isDown, int32_t keyCode, int32_t modifiers, bool isRepeat) {
  if (hidden || removed) return false;
  const std::vector<VXView*> children = subviews;
  // Subviews get the key before this view's own callback, front-most first, and the first one to
  // take it stops the walk.
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    if ((*it)->keyChanged(isDown, keyCode, modifiers, isRepeat)) return true;
    if (removed) return false;
  }
  if (!callbacks[static_cast<int>(VXViewCallback::keyChanged)]) return false;
  const vxbind::LuaRef answer =
      callCallback(VXViewCallback::keyChanged, "VXView", 1286, isDown, keyCode, modifiers, isRepeat);
  // Only a boolean true from the script counts; nil, numbers or strings yield false.
  return answer.isBool() && !answer.isNilOrFalse();
}

bool VXView::rayIntersection(const glm::dvec3& origin, const glm::dvec3& direction, double* distance) {
  if (hidden || removed) return false;
  bool result = false;
  if (masksEvents) {
    // Computes the hit fresh instead of going through the localPointForRay cache.
    const glm::vec3 hit = planeHit(inverseFinalTransform(), origin, direction).point();
    if (containsLocalPoint(*this, glm::dvec2(hit.x, hit.y))) {
      result = true;
      if (distance) {
        // The hit is mapped back to world space in single precision to measure its distance from
        // the origin.
        const glm::vec4 world = glm::mat4(finalTransform) * glm::vec4(hit, 1.0f);
        const double d = glm::distance(glm::dvec3(world), origin);
        // distance is in and out: zero or below means none yet, otherwise the smaller value is
        // kept. Starting from 0, hits at 50, then 30, then 70 leave 30.
        if (*distance <= 0.0 || d < *distance) *distance = d;
      }
    }
  }
  // Every subview is tested with no early stop, so the nearest hit across the whole tree is kept.
  for (VXView* child : subviews) {
    if (child->rayIntersection(origin, direction, distance)) result = true;
  }
  return result;
}
