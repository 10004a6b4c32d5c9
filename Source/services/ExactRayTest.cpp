/*
 * Finds where a world-space ray first meets one snapshot object by moving the ray into each
 * model's space and testing oriented collider boxes, collider spheres and the triangles that face
 * it. rayTestObject rejects the object early through its bounding sphere and then through the
 * model's limit boxes. testNamedColliders and testTriangles then update one ObjectHit, which
 * refers to the caller's distance and normal, so every candidate is compared by its distance in
 * world units. For a swaying model, a Sway holds the wind frame from windFrameFor, and each
 * triangle corner goes to renderer space, is bent by windDisplace and comes back before the
 * intersection. Sub-models repeat these steps without the bounding sphere or the sway.
 */
#include "services/ExactRayTest.h"

#include <cfloat>
#include <cmath>

#include <LinearMath/btTransform.h>
#include <glm/geometric.hpp>
#include <glm/gtc/matrix_inverse.hpp>
#include <glm/gtc/quaternion.hpp>

#include "foundation/WorldUnits.h"
#include "logic/PhysicsSnapshot.h"
#include "objects/Model.h"
#include "objects/RayIntersectsOrientedBox.h"
#include "objects/RayTriangleIntersect.h"

namespace {

constexpr double kEpsilonDouble = 2.220446049250313e-16;  // 2^-52
constexpr float kEpsilonFloat = 1.0f / 8388608.0f;        // 2^-23
constexpr double kRendererUnitsPerWorldUnit = 100000.0;

// Returns null both for a missing group and for an empty one, so callers can test one pointer
// before looping.
const std::vector<ColliderBox>* boxGroup(const Model& model, const std::string& name) {
  auto found = model.boxGroups.find(name);
  return found == model.boxGroups.end() || found->second.empty() ? nullptr : &found->second;
}

const std::vector<ColliderSphere>* sphereGroup(const Model& model, const std::string& name) {
  auto found = model.sphereGroups.find(name);
  return found == model.sphereGroups.end() || found->second.empty() ? nullptr : &found->second;
}

// The box's placement for the slab test: origin at its centre, basis rows its axes.
btTransform slabTransform(const ColliderBox& box) {
  const glm::dmat3& r = box.rotation;
  // btMatrix3x3 takes its nine values row by row while r[i] is glm's column i, so each column of
  // box.rotation becomes a row of the Bullet basis.
  return btTransform(btMatrix3x3(r[0].x, r[0].y, r[0].z, r[1].x, r[1].y, r[1].z, r[2].x, r[2].y, r[2].z),
                     btVector3(box.centre.x, box.centre.y, box.centre.z));
}

bool slabTest(const ColliderBox& box, const ModelSpaceRay& ray, double& t, glm::dvec3& boxNormal) {
  // The box spans -half to +half about its own centre, in its own axes.
  const glm::dvec3 half(box.halfExtents);
  // Zeroed before rayIntersectsOrientedBox may fill it.
  boxNormal = glm::dvec3(0.0);
  return rayIntersectsOrientedBox(glm::dvec3(ray.origin), glm::dvec3(ray.dir), -half, half, slabTransform(box), t,
                                  boxNormal);
}

// Whether the ray meets one of the model's "rayTestLimits" boxes within maxLength; true when the
// model has none.
bool withinLimits(const Model& model, const ModelSpaceRay& ray, double maxLength) {
  // A null result means the model has no limits, so every ray passes.
  const std::vector<ColliderBox>* limits = boxGroup(model, "rayTestLimits");
  if (!limits) return true;
  for (const ColliderBox& box : *limits) {
    double t = 0.0;
    glm::dvec3 boxNormal;
    // One box met before maxLength is enough, and the remaining boxes are not tried.
    if (slabTest(box, ray, t, boxNormal) && t < maxLength) return true;
  }
  return false;
}

// The hit state of one rayTestObject call.
struct ObjectHit {
  // References to the caller's outputs: each accepted hit is written through at once, and later
  // candidates compare against it.
  double& distance;
  glm::dvec3& normal;
  // Reports whether this call improved distance, which may arrive holding an earlier result
  // because rayTestModelTriangles does not reset it.
  bool hit = false;

  // A hit at t model units, accepted when ahead, within maxLength and nearer than the best.
  bool improves(double t, double maxLength, double toWorld) const {
    // maxLength is compared unscaled with t, and only the comparison with distance is turned into
    // world units; e.g. t = 4 and toWorld = 0.5 give 2, which is accepted while distance is 3.
    return t > 0.0 && t < maxLength && toWorld * t < distance;
  }
};

// Tries every box and sphere of the group named groupName and keeps the nearest in best; a box hit
// also sets the normal, while a sphere hit sets only the distance.
void testNamedColliders(const Model& model, const std::string& groupName, const ModelSpaceRay& ray,
                        const glm::dmat3& rotation, double maxLength, ObjectHit& best) {
  if (const std::vector<ColliderBox>* boxes = boxGroup(model, groupName)) {
    for (const ColliderBox& box : *boxes) {
      double t = 0.0;
      glm::dvec3 boxNormal;
      if (!slabTest(box, ray, t, boxNormal) || !best.improves(t, maxLength, ray.toWorld)) continue;
      best.distance = ray.toWorld * t;
      // boxNormal is in the box's own axes: box.rotation takes it to model space and rotation
      // takes it to world orientation.
      best.normal = rotation * (box.rotation * boxNormal);
      best.hit = true;
    }
  }
  if (const std::vector<ColliderSphere>* spheres = sphereGroup(model, groupName)) {
    for (const ColliderSphere& sphere : *spheres) {
      const glm::vec3 w = sphere.centre - ray.origin;
      // With ray.dir of unit length, b is how far along the ray the point nearest the centre lies,
      // and q is the squared distance of the centre from the ray's line.
      const float b = glm::dot(w, ray.dir);
      const float q = glm::dot(w, w) - b * b;
      const float r2 = sphere.radius * sphere.radius;
      // The negated test also skips a NaN q.
      if (!(q <= r2)) continue;
      const float h = std::sqrt(r2 - q);
      // Takes the near crossing b - h when it lies ahead by more than the epsilon, else the far
      // crossing b + h, which covers an origin inside the sphere; e.g. b = 5, h = 3 gives 2, and b
      // = 1, h = 3 gives 4.
      const float t = b > h + kEpsilonFloat ? b - h : b + h;
      // Skips spheres lying wholly behind the origin.
      if (!(t > kEpsilonFloat) || !best.improves(t, maxLength, ray.toWorld)) continue;
      best.distance = ray.toWorld * t;
      best.hit = true;
    }
  }
}

// What bending a model's vertices by the wind needs of one object.
struct Sway {
  WindFrame frame;
  // The object's position in the wind frame's (x, z), in renderer units.
  glm::vec2 framePos{0.0f};
  float strength = 0.0f;
  float windPhase = 0.0f;
  // The object's rotation from model to world, used to turn each corner out to world orientation
  // and back.
  glm::dmat3 rotation{1.0};
  double modelToRenderer = 0.0;  // scale x 100000 x 2^-23

  // Takes a model-space corner to renderer units in world orientation, bends it with windDisplace,
  // then rotates it back by the transpose and divides back to model units; v.y, the corner's
  // model-space height, sets how far it bends.
  glm::vec3 swayed(const glm::vec3& v) const {
    const glm::vec3 g(rotation * (glm::dvec3(v) * modelToRenderer));
    const glm::vec3 out = windDisplace(frame, g, framePos, v.y, windPhase, strength);
    return glm::vec3(glm::transpose(rotation) * glm::dvec3(out) / modelToRenderer);
  }
};

// Tests every face that points against the ray and keeps the nearest hit within maxLength in best;
// with sway the corners are bent before the test, but the reported normal is still the unbent face
// normal.
void testTriangles(const Model& model, const ModelSpaceRay& ray, const glm::dmat3& rotation, double maxLength,
                   const Sway* sway, ObjectHit& best) {
  for (const ModelFace& face : model.faces) {
    // Skips back-facing and edge-on faces, and through the negated form also faces with a NaN
    // normal.
    if (!(glm::dot(ray.dir, face.faceNormal) < 0.0f)) continue;
    // Copied so that bending never changes the model's stored positions.
    glm::vec3 corners[3] = {face.positions[0], face.positions[1], face.positions[2]};
    if (sway) {
      for (glm::vec3& corner : corners) corner = sway->swayed(corner);
    }
    glm::vec2 weights;
    float t = 0.0f;
    if (!rayTriangleIntersectFloat(ray.origin, ray.dir, corners[0], corners[1], corners[2], weights, t)) continue;
    if (!best.improves(t, maxLength, ray.toWorld)) continue;
    best.distance = ray.toWorld * t;
    best.normal = rotation * glm::dvec3(face.faceNormal);
    best.hit = true;
  }
}

}  // namespace

// Builds the frame from the direction of renderOrigin, which must be nonzero to normalise, and
// keeps only the wind's (x, z) part in that frame, normalised.
WindFrame windFrameFor(const glm::dvec3& renderOrigin, const glm::dvec3& windVector) {
  WindFrame frame;
  frame.toFrame = rasterLookAtRotation(glm::normalize(renderOrigin));
  // Inverted once here, so windDisplace maps back without inverting per vertex.
  frame.fromFrame = glm::inverse(frame.toFrame);
  const glm::vec3 wind = frame.fromFrame * glm::vec3(windVector);
  frame.wind = glm::normalize(glm::vec2(wind.x, wind.z));
  return frame;
}

glm::vec3 windBend(const glm::vec2& pivot, const glm::vec2& framePos, const glm::vec3& point, float frequency,
                   float amplitude, float lean, float phase) {
  const glm::vec2 delta = pivot - framePos;
  const float dist = glm::length(delta);
  const float dx = delta.x / dist;
  const float dz = delta.y / dist;
  const float swing = amplitude * std::sin(frequency * dist + phase);
  const float angle = static_cast<float>((3.5 * static_cast<double>(lean) - static_cast<double>(swing)) * 0.5);
  const double half = static_cast<double>(angle) / 2.0;
  const float s = static_cast<float>(std::sin(half));
  // glm::quat takes (w, x, y, z): cos(half) is the scalar part and (dz, 0, -dx) x sin(half) is the
  // vector part, so the point turns by the full angle.
  const glm::quat rotation(static_cast<float>(std::cos(half)), dz * s, 0.0f, -dx * s);
  return rotation * point;
}

// Moves g into the wind frame and bends it twice, about two pivots derived from the wind direction
// with different frequencies and phase rates. It then returns the result to world orientation and
// pulls it towards the object.
glm::vec3 windDisplace(const WindFrame& frame, const glm::vec3& g, const glm::vec2& framePos, float height,
                       float windPhase, float strength) {
  const glm::vec2& w = frame.wind;
  glm::vec3 l = frame.toFrame * g;
  const float e = 4.0f - 40.0f * w.y - framePos.y;
  const float m = -5.6f - 40.0f * w.x - framePos.x;
  // r lies in [-1, 1] and varies with how far framePos is from a point that depends on the wind,
  // so neighbouring objects sway nearly in step.
  const float r = std::sin(std::sqrt(e * e + m * m) * 200.0f + windPhase);
  // (r + 1.5) / 2 lies in [0.25, 1.25], so the swing never vanishes; e.g. r = -1, strength 0.2 and
  // height 5 give 0.25.
  const float amplitude = ((r + 1.5f) * 0.5f) * strength * height;
  // A vertex at height 0 comes back unchanged: both angles are zero, so n equals g and d is 0.
  const float lean = height * strength;
  l = windBend(glm::vec2((w.x + 0.11f) * -100.0f, (w.y + 0.3f) * -100.0f), framePos, l, 26.0f, amplitude, lean,
               windPhase * 3.5f);
  l = windBend(glm::vec2((w.x - 0.07f) * -109.0f, (w.y + 0.02f) * -109.0f), framePos, l, 25.0f, amplitude, lean,
               windPhase * 2.8f);
  const glm::vec3 n = frame.fromFrame * l;
  const float d = glm::length(n - g);
  // Shortens n by 0.3 d / |n| of its length; e.g. |n| = 10 and d = 1 scale it by 0.97.
  return n * (1.0f - 0.3f * d / glm::length(n));
}

bool raySphere(const glm::dvec3& origin, const glm::dvec3& dir, const glm::dvec3& centre, double radiusSquared,
               double& t) {
  const glm::dvec3 w = centre - origin;
  const double b = glm::dot(w, dir);
  const double q = glm::dot(w, w) - b * b;
  if (!(q <= radiusSquared)) return false;
  const double h = std::sqrt(radiusSquared - q);
  const double crossing = b > h + kEpsilonDouble ? b - h : b + h;
  if (!(crossing > kEpsilonDouble)) return false;
  t = crossing;
  return true;
}

bool rayTriangleDouble(const glm::dvec3& origin, const glm::dvec3& dir, const glm::dvec3& k, const glm::dvec3& l,
                       const glm::dvec3& n, glm::dvec2& weights, double& t) {
  const glm::dvec3 e1 = l - k;
  const glm::dvec3 e2 = n - k;
  const glm::dvec3 pv = glm::cross(dir, e2);
  const double det = glm::dot(e1, pv);
  const glm::dvec3 s = origin - k;
  const double u = glm::dot(s, pv);
  const glm::dvec3 qv = glm::cross(s, e1);
  const double v = glm::dot(dir, qv);
  // u and v are still scaled by det here, so they are compared with det rather than 1, which
  // avoids dividing before the ray is known to hit.
  if (det > kEpsilonDouble) {
    if (u < 0.0 || u > det || v < 0.0 || u + v > det) return false;
  } else if (det < -kEpsilonDouble) {
    // A negative determinant flips every inequality, so a triangle wound the other way is hit as
    // well.
    if (u > 0.0 || u < det || v > 0.0 || u + v < det) return false;
  } else {
    return false;  // parallel, degenerate or NaN
  }
  // t may be negative or beyond any length; callers limit it.
  t = glm::dot(e2, qv) / det;
  weights = glm::dvec2(u / det, v / det);
  return true;
}

bool rayTestModelTriangles(const Model& model, const ModelSpaceRay& ray, const glm::dmat3& rotation,
                           double maxLength, double& distance, glm::dvec3& normal) {
  // distance is not reset here, so a caller can test several models against one running best.
  ObjectHit best{distance, normal};
  testTriangles(model, ray, rotation, maxLength, nullptr, best);
  return best.hit;
}

ModelSpaceRay modelSpaceRay(const glm::dvec3& start, const glm::dvec3& dir, const glm::dvec3& pos,
                            const glm::dmat3& rotation, double scale) {
  ModelSpaceRay ray;
  ray.toWorld = scale * kModelUnit;
  // The inverse of a rotation matrix is its transpose.
  const glm::dmat3 inverse = glm::transpose(rotation);
  // The offset is also divided by toWorld so the origin lands in model units, while dir keeps its
  // unit length.
  ray.origin = glm::vec3(inverse * (start - pos) / ray.toWorld);
  ray.dir = glm::vec3(inverse * dir);
  return ray;
}

bool rayTestObject(const SnapshotObject& object, std::unordered_set<uint64_t>& tested, const ModelLookup& models,
                   const glm::dvec3& start, const glm::dvec3& dir, double maxLength, const std::string& groupName,
                   double& distance, glm::dvec3& normal, const WindInputs& wind) {
  // Starting at FLT_MAX lets the first hit within range through.
  distance = FLT_MAX;
  // Recorded before any early return, so an object that is missed still counts as tested.
  tested.insert(object.uniqueID);
  // The bounding sphere sets no length limit: a start inside it always goes on.
  if (object.radiusSquared <= glm::dot(object.centre - start, object.centre - start)) {
    double t = 0.0;
    // A ray that misses the bounding sphere cannot hit anything inside it.
    if (!raySphere(start, dir, object.centre, object.radiusSquared, t)) return false;
  }
  ObjectHit best{distance, normal};

  if (object.modelIndex != -1) {
    const Model& model = models(object.modelIndex);
    const glm::dmat3 rotation = glm::mat3_cast(object.rotation);
    const ModelSpaceRay ray = modelSpaceRay(start, dir, object.pos, rotation, object.scale);
    const float s = model.windStrength.x;
    // Limits are skipped only when the world strength is at least 1 and s is at most 0.999; at a
    // world strength of exactly 1, neither the limits nor the sway below apply.
    const bool limitsApply = wind.windStrength < 1.0f || s > 0.999f;
    // A ray missing every limit box misses the object, sub-models included.
    if (limitsApply && !withinLimits(model, ray, maxLength)) return false;
    if (!groupName.empty()) testNamedColliders(model, groupName, ray, rotation, maxLength, best);

    if (wind.windStrength > 1.0f && s < 0.999f) {
      Sway sway;
      sway.frame = windFrameFor(wind.renderOrigin, wind.windVector);
      // The object's offset from the render origin in renderer units, of which only the frame's
      // (x, z) is kept.
      const glm::vec3 p((object.pos - wind.renderOrigin) * kRendererUnitsPerWorldUnit);
      const glm::vec3 framed = sway.frame.toFrame * p;
      sway.framePos = glm::vec2(framed.x, framed.z);
      sway.strength = (1.0f - s) * 0.1f * wind.windStrength;
      sway.windPhase = wind.windPhase;
      sway.rotation = rotation;
      // Folds the object's scale, the model unit and the renderer scale together, so swayed goes
      // straight from model coordinates.
      sway.modelToRenderer = object.scale * kRendererUnitsPerWorldUnit * kModelUnit;
      testTriangles(model, ray, rotation, maxLength, &sway, best);
    } else {
      testTriangles(model, ray, rotation, maxLength, nullptr, best);
    }
  }

  // Sub-models get no bounding-sphere check of their own and always apply their limit boxes.
  for (const SnapshotSubModel& sub : object.subModels) {
    if (sub.modelIndex == -1) continue;
    const Model& model = models(sub.modelIndex);
    const glm::dmat3 rotation = glm::mat3_cast(sub.rotation);
    const ModelSpaceRay ray = modelSpaceRay(start, dir, sub.pos, rotation, sub.scale);
    if (!withinLimits(model, ray, maxLength)) continue;
    if (!groupName.empty()) testNamedColliders(model, groupName, ray, rotation, maxLength, best);
    testTriangles(model, ray, rotation, maxLength, nullptr, best);
  }
  return best.hit;
}
