#pragma once
// Where exactly a ray enters one snapshot object, and the primitives the main thread's ray test
// shares with it: the ray/sphere and double-precision ray/triangle tests and the wind function
// that bends swaying plants as the renderer does.
//
// rayTestObject tests the object's model in model space: against the boxes and spheres of a named
// collider group when one is given, and always against the model's triangles (those facing the
// ray). A model's "rayTestLimits" boxes bound the parts worth testing: a ray that misses them all
// misses the object. The triangles of a swaying model (its first "windStrength" component s below
// 0.999) are bent by the wind before they are tested while the world's wind strength is above 1,
// so a click hits the branch the player sees. Sub-models are tested the same way without sway.
//
// Main thread only. Units: world positions in world units; model coordinates in model units (a
// model unit is scale x 2^-23 world units); renderer units are world units x 100000.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>

#include <glm/mat3x3.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

class Model;
struct SnapshotObject;

// The model of an index, as the main thread's resource cache gives it; never missing: a model that
// cannot be loaded is an empty one (no triangles, colliders or placeholders).
using ModelLookup = std::function<const Model&(int32_t modelIndex)>;

// What the wind looks like to the renderer when a query runs.
struct WindInputs {
  glm::dvec3 renderOrigin{0.0};  // world units: the origin the renderer draws relative to
  glm::dvec3 windVector{0.0};
  float windStrength = 0.0f;     // the world's "windStrength"; above 1 plants sway
  float windPhase = 0.0f;
};

// The frame in which the wind bends plants, built once per tested object from the render origin
// like the raster's look-at (single precision).
struct WindFrame {
  glm::mat3 toFrame{1.0f};    // M
  glm::mat3 fromFrame{1.0f};  // the inverse of M
  glm::vec2 wind{0.0f};       // the wind vector in the frame's (x, z), normalised
};
WindFrame windFrameFor(const glm::dvec3& renderOrigin, const glm::dvec3& windVector);

// Rotates `point` (frame coordinates) about the unit axis (dz, 0, -dx) of the direction from the
// object's frame position `framePos` towards `pivot`, by (3.5 lean - amplitude sin(frequency x
// distance + phase)) / 2. Single precision except where the renderer uses doubles.
glm::vec3 windBend(const glm::vec2& pivot, const glm::vec2& framePos, const glm::vec3& point, float frequency,
                   float amplitude, float lean, float phase);
// The swayed position of a vertex: `g` its offset from the object in renderer units (world
// orientation), `framePos` the object's position in the wind frame, `height` the vertex's height in
// model units, `strength` (1 - s) x 0.1 x windStrength. Renderer units, world orientation.
glm::vec3 windDisplace(const WindFrame& frame, const glm::vec3& g, const glm::vec2& framePos, float height,
                       float windPhase, float strength);

// The ray's first crossing of the sphere (double precision), in multiples of `dir` (a unit vector
// for distances): the nearer crossing when it lies more than 2^-52 ahead, else the farther one;
// false when the ray's line misses the sphere or the crossing is not more than 2^-52 ahead.
bool raySphere(const glm::dvec3& origin, const glm::dvec3& dir, const glm::dvec3& centre, double radiusSquared,
               double& t);
// Two-sided Moller-Trumbore in double precision (determinant threshold 2^-52) against the
// triangle (k, l, n): barycentric weights (u, v) of l and n, and t, not limited.
bool rayTriangleDouble(const glm::dvec3& origin, const glm::dvec3& dir, const glm::dvec3& k, const glm::dvec3& l,
                       const glm::dvec3& n, glm::dvec2& weights, double& t);

// The exact test of the ray (start, unit dir) against one snapshot object within `maxLength`
// physics units. Adds the object's identifier to `tested`. On a hit, `distance` (world units) is
// the nearest hit and `normal` (world orientation) the normal of the last box or triangle hit that
// improved it (a sphere hit leaves it). `distance` starts at FLT_MAX.
bool rayTestObject(const SnapshotObject& object, std::unordered_set<uint64_t>& tested, const ModelLookup& models,
                   const glm::dvec3& start, const glm::dvec3& dir, double maxLength, const std::string& groupName,
                   double& distance, glm::dvec3& normal, const WindInputs& wind);

// The ray (start, unit dir) in the model space of a model placed at `pos` with `rotation` and
// `scale` (single precision, as the model's triangles are).
struct ModelSpaceRay {
  glm::vec3 origin{0.0f};
  glm::vec3 dir{0.0f};
  double toWorld = 0.0;  // world units per model unit: scale x 2^-23
};
ModelSpaceRay modelSpaceRay(const glm::dvec3& start, const glm::dvec3& dir, const glm::dvec3& pos,
                            const glm::dmat3& rotation, double scale);

// The model's triangles that face the ray (model space), unbent: a hit at t model units is taken
// when 0 < t < maxLength and t x ray.toWorld < distance, which it then becomes, with `normal` the
// triangle's normal turned by `rotation`. True when a triangle improved `distance`.
bool rayTestModelTriangles(const Model& model, const ModelSpaceRay& ray, const glm::dmat3& rotation,
                           double maxLength, double& distance, glm::dvec3& normal);
