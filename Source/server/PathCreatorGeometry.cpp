// What decides the graph's geometry: the path nodes that object models carry, the cylinder swept
// between two nodes against the objects registered near the start, and the downward ground test.
// Model coordinates are scaled by u into world units; the object's scale is not applied here.
#include <algorithm>
#include <cmath>
#include <emmintrin.h>
#include <xmmintrin.h>
#include <cstdint>
#include <type_traits>
#include <utility>

#include <glm/common.hpp>
#include <glm/geometric.hpp>

#include "foundation/Log.h"
#include "objects/GameObject.h"
#include "objects/Model.h"
#include "objects/RayIntersectsOrientedBox.h"
#include "server/PathCreator.h"
#include "server/ServerTerrain.h"
#include "terrain/IcoFaceLookup.h"
#include "terrain/TriangleMath.h"

using namespace pathunits;

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;  // 2^-52
constexpr double kLargestFloat = 3.4028234663852886e38;

// The terrain point under the unit direction `up`: the corners' positions of the face holding it,
// blended by the direction's barycentric weights.
glm::dvec3 terrainPointUnder(const TerrainFace* face, const glm::dvec3& up) {
  const std::array<double, 3> w =
      barycentricWeightsForPointInTriangle(up, face->verts[0]->normalizedVert,
                                           face->verts[1]->normalizedVert,
                                           face->verts[2]->normalizedVert);
  return face->verts[0]->pos * w[0] + face->verts[1]->pos * w[1] + face->verts[2]->pos * w[2];
}

// The nearest entry of a downward ray into one of the boxes, with t > 0; `best` otherwise.
double nearestBoxHit(const std::vector<PathObject::PlacedBox>& boxes, const glm::dvec3& start,
                     const glm::dvec3& down, double best) {
  for (const PathObject::PlacedBox& box : boxes) {
    double t = 0.0;
    glm::dvec3 normal(0.0);
    if (rayIntersectsOrientedBox(start, down, -box.halfExtents, box.halfExtents, box.transform, t,
                                 normal) &&
        t > 0.0 && t < best) {
      best = t;
    }
  }
  return best;
}

// Whether `count` doubles at a (16-byte aligned) and b are the same bit for bit, 16 bytes at a
// time; the aligned side is read straight into the comparisons.
template <size_t count>
[[gnu::always_inline]] inline __m128i bitsDiffer(const double* a, const double* b) {
  __m128i differ = _mm_setzero_si128();
  size_t i = 0;
#pragma GCC unroll 8
  for (; i + 2 <= count; i += 2) {
    differ = _mm_or_si128(differ, _mm_xor_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(a + i)),
                                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i))));
  }
  if (i < count) {
    differ = _mm_or_si128(differ, _mm_xor_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + i)),
                                                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + i))));
  }
  return differ;
}

// Whether the object's colliders were placed for its model and transform as they are now. The
// transform is compared bit for bit: cheaper than twelve comparisons of doubles, and a zero of the
// other sign merely places them again.
inline bool collidersPlaced(const PathObject& object) {
  const GameObject* o = object.object;
  if (object.placedModel != o->model) return false;
  const __m128i differ = _mm_or_si128(bitsDiffer<3>(&object.placedPos[0], &o->pos[0]),
                                      bitsDiffer<9>(&object.placedRotation[0][0], &o->rotation[0][0]));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(differ, _mm_setzero_si128())) == 0xFFFF;
}

}  // namespace

void PathCreator::placeColliders(PathObject& object) {
  if (collidersPlaced(object)) return;
  const GameObject* o = object.object;
  object.placedModel = o->model;
  object.placedPos = o->pos;
  object.placedRotation = o->rotation;
  object.boxes.clear();
  object.spheres.clear();
  if (!o->model) return;
  for (const ColliderBox& box : o->model->pathColliderBoxes) {
    const glm::dmat3 axes = o->rotation * box.rotation;
    const glm::dvec3 centre = o->pos + o->rotation * (glm::dvec3(box.centre) * u);
    btTransform transform(btMatrix3x3(axes[0].x, axes[0].y, axes[0].z, axes[1].x, axes[1].y,
                                      axes[1].z, axes[2].x, axes[2].y, axes[2].z),
                          btVector3(centre.x, centre.y, centre.z));
    const glm::dvec3 halfExtents = glm::dvec3(box.halfExtents) * u;
    PathObject::PlacedBox placed{transform, halfExtents, glm::length(halfExtents), {}};
    const btMatrix3x3& basis = transform.getBasis();
    for (int c = 0; c < 3; ++c) {
      for (int axis = 0; axis < 3; ++axis) placed.acrossAxes[c][axis] = basis[axis][c];
      placed.acrossAxes[c][3] = 0.0;
    }
    object.boxes.push_back(placed);
  }
  for (const ColliderSphere& sphere : o->model->pathColliderSpheres) {
    object.spheres.push_back(
        {o->pos + o->rotation * (glm::dvec3(sphere.centre) * u), static_cast<double>(sphere.radius) * u});
  }
}

namespace {

// One part of a cylinder in one sweep: where it starts and its radius, and the same as the near
// tests take them, made once per sweep.
struct SweepPart {
  glm::dvec3 start;
  double radius;
  __m128d startXY, startZ;  // (x, y) and (z, 0)
  __m128d radii;            // the radius in both lanes
  double wideRadius;        // the sphere test's allowance for the radius: 1.7320508075688772 radius
};

// Two unit directions square to the unit direction `dir`: beside it (dir crossed with `up`) and
// above it (dir crossed with that), where objects standing near a sweep mostly lie. A sweep within
// 45 degrees of up takes the world axis along which dir's smallest component lies instead of up.
std::pair<glm::dvec3, glm::dvec3> directionsAcross(const glm::dvec3& dir, const glm::dvec3& up) {
  glm::dvec3 beside = glm::cross(dir, up);
  if (!(glm::dot(beside, beside) >= 0.5 * glm::dot(up, up))) {
    const glm::dvec3 size = glm::abs(dir);
    glm::dvec3 axis(0.0);
    axis[size.x <= size.y && size.x <= size.z ? 0 : size.y <= size.z ? 1 : 2] = 1.0;
    beside = glm::cross(dir, axis);
  }
  beside = glm::normalize(beside);
  return {beside, glm::normalize(glm::cross(dir, beside))};
}

// One sweep of a cylinder: its parts, the unit direction, and how far hits count; and the same
// values as the near tests take them, made once per sweep: the direction's components and the
// limit in registers, the allowances that grow with the sweep's length, and two directions across
// the sweep.
struct Sweep {
  Sweep(const SweepPart* parts_, size_t partCount, const glm::dvec3& dir_, double limit_, bool ignoreStartInside_,
        const glm::dvec3& up)
      : Sweep(parts_, partCount, dir_, limit_, ignoreStartInside_, directionsAcross(dir_, up)) {}
  Sweep(const SweepPart* parts_, size_t partCount, const glm::dvec3& dir_, double limit_, bool ignoreStartInside_,
        const std::pair<glm::dvec3, glm::dvec3>& across)
      : parts(parts_),
        partsEnd(parts_ + partCount),
        dir(dir_),
        limit(limit_),
        ignoreStartInside(ignoreStartInside_),
        dirXY(_mm_set_pd(dir_.y, dir_.x)),
        dirZ(_mm_set_sd(dir_.z)),
        halfTravelX(_mm_set1_pd(dir_.x * (0.5 * limit_))),
        halfTravelY(_mm_set1_pd(dir_.y * (0.5 * limit_))),
        halfTravelZ(_mm_set1_pd(dir_.z * (0.5 * limit_))),
        limits(_mm_set1_pd(limit_)),
        slabSlack(_mm_set1_pd(1e-5 * limit_)),
        wideSlack(limit_ * 1e-5),
        acrossX(_mm_set_pd(across.second.x, across.first.x)),
        acrossY(_mm_set_pd(across.second.y, across.first.y)),
        acrossZ(_mm_set_pd(across.second.z, across.first.z)),
        signBits(_mm_set1_pd(-0.0)),
        tiny(_mm_set1_pd(1e-9)) {}

  const SweepPart* parts;
  const SweepPart* partsEnd;
  glm::dvec3 dir;
  double limit;
  bool ignoreStartInside;
  __m128d dirXY, dirZ;  // (x, y) and (z, 0)
  __m128d halfTravelX, halfTravelY, halfTravelZ;  // dir limit / 2, each component in both lanes
  __m128d limits;
  __m128d slabSlack;
  double wideSlack;
  __m128d acrossX, acrossY, acrossZ;  // the two directions across, by component
  // Constants of the tests, kept beside the rest rather than made again for every object.
  __m128d signBits;
  __m128d tiny;
};

// The radius of the sphere round the box's centre that holds the box inflated by the part's
// radius, with the allowances of sweepPassesWide below.
inline double wideReach(const Sweep& sweep, const PathObject::PlacedBox& box, const SweepPart& part) {
  return (box.halfDiagonal + part.wideRadius) * 1.001 + sweep.wideSlack;
}

// Whether the box's centre lies farther than that sphere's radius from the part's segment along
// one of the two directions across the sweep: the sphere then stays clear of the segment, as in
// sweepPassesWide, whose test this one widens into a square tube for a much shorter sum. Each
// direction is a unit vector square to the sweep (up to rounding far below the allowances), so
// the centre's offset along it from any point of the segment is the same and no larger than its
// distance. `dx`, `dy` and `dz`: the components of the offset from the part's start to the
// centre, each in both lanes. A NaN sets nothing aside.
inline bool sweepPassesBeside(__m128d dx, __m128d dy, __m128d dz, const Sweep& sweep,
                              const PathObject::PlacedBox& box, const SweepPart& part) {
  const __m128d across = _mm_add_pd(_mm_add_pd(_mm_mul_pd(sweep.acrossX, dx), _mm_mul_pd(sweep.acrossY, dy)),
                                    _mm_mul_pd(sweep.acrossZ, dz));
  const __m128d beside = _mm_cmpgt_pd(_mm_andnot_pd(sweep.signBits, across),
                                      _mm_set1_pd(wideReach(sweep, box, part)));
  return _mm_movemask_pd(beside) != 0;
}

// Whether the sweep of one part stays out of a sphere round the box's centre that holds the box
// inflated by the part's radius, so that the exact test cannot find a hit: the segment's nearest
// point to the centre is farther than the sphere's radius. The radius is generous: the exact test
// treats an axis whose direction component is at most 1e-6 as parallel, so its hits may lie up to
// that much of the distance travelled outside the box, and rounding adds to both sides.
// `toCentreXY` and `toCentreZ` (low lane): from the part's start to the box's centre. Each sum and
// product is the one of glm's dot product and vector arithmetic, in the same order.
inline bool sweepPassesWide(__m128d toCentreXY, __m128d toCentreZ, const Sweep& sweep,
                            const PathObject::PlacedBox& box, const SweepPart& part) {
  const __m128d products = _mm_mul_pd(toCentreXY, sweep.dirXY);
  const __m128d dot = _mm_add_sd(_mm_add_sd(products, _mm_unpackhi_pd(products, products)),
                                 _mm_mul_sd(toCentreZ, sweep.dirZ));
  // Clamped to [0, limit] as std::clamp does, without branches: maxsd and minsd give their second
  // operand when one is NaN or both are zeros, so a NaN stays NaN and -0 stays -0.
  const __m128d along = _mm_min_sd(sweep.limits, _mm_max_sd(_mm_setzero_pd(), dot));
  const __m128d offXY = _mm_sub_pd(toCentreXY, _mm_mul_pd(sweep.dirXY, _mm_unpacklo_pd(along, along)));
  const __m128d offZ = _mm_sub_sd(toCentreZ, _mm_mul_sd(sweep.dirZ, along));
  const __m128d squares = _mm_mul_pd(offXY, offXY);
  const double distance2 =
      _mm_cvtsd_f64(_mm_add_sd(_mm_add_sd(squares, _mm_unpackhi_pd(squares, squares)), _mm_mul_sd(offZ, offZ)));
  const double reach = wideReach(sweep, box, part);
  return distance2 > reach * reach;
}

// Whether the sweep of one part stays outside the slab of one of the box's axes (the box inflated
// by the part's radius): a near miss beside the box, which the tests above cannot set aside. The
// offsets e of the centre along the axes are the exact test's own products, so only its divisions
// are saved. Along an axis, relative to the centre, the sweep runs from -e to f limit - e (f: the
// axis's direction component): over mid +- |h| with h = f limit / 2 and mid = h - e. A hit of the
// exact test lies at some t in [0, limit): there the sweep's point is inside every slab the test
// does not take as parallel, and within 1e-6 t of the one it does (|f| at most 1e-6, where the
// test compares e itself with the slab); the slack covers that, the rounding of the hit's distance
// and the rounding of h, mid and their sums many times over.
inline bool sweepMissesAnAxisSlab(__m128d dx, __m128d dy, __m128d dz, const Sweep& sweep,
                                  const PathObject::PlacedBox& box, const SweepPart& part) {
  // Axes 0 and 1 in one register, axis 2 (and a zero lane that never sets a box aside) in the
  // other; each lane computes what the test of one axis alone computes, in the same order.
  const __m128d signBit = sweep.signBits;
  // The box's half extents inflated by the radius: x and y, then z and zero.
  const __m128d extents[2] = {_mm_add_pd(_mm_loadu_pd(&box.halfExtents.x), part.radii),
                              _mm_set_sd(box.halfExtents.z + part.radius)};
  __m128d misses = _mm_setzero_pd();
  for (int half = 0; half < 2; ++half) {
    const __m128d ax = _mm_load_pd(&box.acrossAxes[0][2 * half]);
    const __m128d ay = _mm_load_pd(&box.acrossAxes[1][2 * half]);
    const __m128d az = _mm_load_pd(&box.acrossAxes[2][2 * half]);
    const __m128d e = _mm_add_pd(_mm_add_pd(_mm_mul_pd(ax, dx), _mm_mul_pd(ay, dy)), _mm_mul_pd(az, dz));
    const __m128d h = _mm_add_pd(_mm_add_pd(_mm_mul_pd(ax, sweep.halfTravelX), _mm_mul_pd(ay, sweep.halfTravelY)),
                                 _mm_mul_pd(az, sweep.halfTravelZ));
    const __m128d mid = _mm_sub_pd(h, e);
    const __m128d ext = extents[half];
    const __m128d reach = _mm_add_pd(_mm_add_pd(ext, sweep.slabSlack),
                                     _mm_mul_pd(sweep.tiny, _mm_add_pd(_mm_andnot_pd(signBit, e), ext)));
    // Beyond the slab on either side. A NaN anywhere sets nothing aside.
    misses = _mm_or_pd(misses, _mm_cmpgt_pd(_mm_andnot_pd(signBit, mid),
                                            _mm_add_pd(_mm_andnot_pd(signBit, h), reach)));
  }
  return _mm_movemask_pd(misses) != 0;
}

// The exact test of the box inflated by the part's radius, for what the near tests leave.
[[gnu::noinline]] bool exactBoxHit(const PathObject::PlacedBox& box, const SweepPart& part, const Sweep& sweep) {
  const glm::dvec3 extent = box.halfExtents + part.radius;
  double t = 0.0;
  glm::dvec3 normal(0.0);
  return rayIntersectsOrientedBox(part.start, sweep.dir, -extent, extent, box.transform, t, normal) &&
         (!sweep.ignoreStartInside || t > 0.0) && t < sweep.limit;
}

// Whether the box, inflated by the part's radius, is met within the sweep.
[[gnu::always_inline]] inline bool boxMet(const PathObject::PlacedBox& box, const SweepPart& part,
                                          const Sweep& sweep) {
  const btVector3& centre = box.transform.getOrigin();
  const __m128d toCentreXY = _mm_sub_pd(_mm_loadu_pd(&centre.x()), part.startXY);
  const __m128d toCentreZ = _mm_sub_sd(_mm_load_sd(&centre.z()), part.startZ);
  const __m128d dx = _mm_unpacklo_pd(toCentreXY, toCentreXY);
  const __m128d dy = _mm_unpackhi_pd(toCentreXY, toCentreXY);
  const __m128d dz = _mm_unpacklo_pd(toCentreZ, toCentreZ);
  // The cheapest test first: it sets aside most boxes that are not near the sweep at all.
  if (sweepPassesBeside(dx, dy, dz, sweep, box, part)) return false;
  if (sweepMissesAnAxisSlab(dx, dy, dz, sweep, box, part)) return false;
  if (sweepPassesWide(toCentreXY, toCentreZ, sweep, box, part)) return false;
  return exactBoxHit(box, part, sweep);
}

// A path-collider box, inflated by a part's radius, met within the sweep. `kOnePart`: the
// cylinder has one part (every cylinder of the graph's own), taken straight from the sweep.
template <bool kOnePart>
inline bool boxesHit(const PathObject& object, const Sweep& sweep) {
  for (const PathObject::PlacedBox& box : object.boxes) {
    if constexpr (kOnePart) {
      if (boxMet(box, *sweep.parts, sweep)) return true;
    } else {
      for (const SweepPart* part = sweep.parts; part != sweep.partsEnd; ++part) {
        if (boxMet(box, *part, sweep)) return true;
      }
    }
  }
  return false;
}

// A path-collider sphere, grown by twice a part's radius, met within the sweep.
bool spheresHit(const PathObject& object, const Sweep& sweep) {
  for (const PathObject::PlacedSphere& sphere : object.spheres) {
    for (const SweepPart* part = sweep.parts; part != sweep.partsEnd; ++part) {
      const double r = sphere.radius + 2.0 * part->radius;
      const glm::dvec3 toCentre = sphere.centre - part->start;
      const double distance2 = glm::dot(toCentre, toCentre);
      if (sweep.ignoreStartInside && distance2 <= r * r) continue;
      const double m = glm::dot(sweep.dir, toCentre);
      const double q2 = distance2 - m * m;
      if (q2 > r * r) continue;
      const double e = std::sqrt(r * r - q2);
      const double t = m > e + kEpsilon ? m - e : m + e;
      if (t > kEpsilon && t < sweep.limit) return true;
    }
  }
  return false;
}

}  // namespace

bool PathCreator::cylinderBlocked(const PathCylinder& cylinder, const glm::dvec3& from,
                                  const glm::dvec3& to, const glm::dvec3& up,
                                  const PathObjectSet* objects, bool ignoreStartInside,
                                  uint64_t ignoredObjectId, uint8_t& difficultyIndex) {
  if (!objects || objects->empty()) return false;
  const glm::dvec3 d = to - from;
  const double length = glm::length(d);
  if (length < kTenthU) return false;

  // The cylinder's parts as the tests take them.
  constexpr size_t kInlineParts = 4;
  SweepPart inlineParts[kInlineParts];
  std::vector<SweepPart> moreParts;
  SweepPart* parts = inlineParts;
  if (cylinder.size() > kInlineParts) {
    moreParts.resize(cylinder.size());
    parts = moreParts.data();
  }
  for (size_t j = 0; j < cylinder.size(); ++j) {
    SweepPart& part = parts[j];
    part.start = from + up * cylinder[j].yOffset;
    part.radius = cylinder[j].radius;
    part.startXY = _mm_set_pd(part.start.y, part.start.x);
    part.startZ = _mm_set_sd(part.start.z);
    part.radii = _mm_set1_pd(part.radius);
    part.wideRadius = 1.7320508075688772 * part.radius;
  }
  const Sweep sweep{parts, cylinder.size(), d / length, length - kTenthU, ignoreStartInside, up};

  // Nothing below moves an object or starts a round. The walk is made twice, for one part and for
  // more, so that the one-part walk keeps no part loop.
  const uint64_t round = placementRound_;
  auto walk = [&](auto onePart) {
    for (PathObject* x : *objects) {
      const GameObject* o = x->object;
      if (o->uniqueID == ignoredObjectId) continue;
      if (round == 0) {
        if (!collidersPlaced(*x)) placeColliders(*x);
      } else if (x->checkedInRound != round) {
        if (!collidersPlaced(*x)) placeColliders(*x);
        x->checkedInRound = round;
      }
      if (!boxesHit<decltype(onePart)::value>(*x, sweep) && (x->spheres.empty() || !spheresHit(*x, sweep))) {
        continue;
      }
      auto passable = passDifficultyIndexByObjectType.find(static_cast<int32_t>(o->objectTypeIndex));
      if (passable == passDifficultyIndexByObjectType.end()) return true;
      difficultyIndex = std::max(difficultyIndex, passable->second);
    }
    return false;
  };
  return cylinder.size() == 1 ? walk(std::true_type{}) : walk(std::false_type{});
}

PathCreator::GroundHit PathCreator::groundTest(const glm::dvec3& start, double reach,
                                               const glm::dvec3& up, TerrainFace* hintFace) {
  GroundHit result;
  double best = kLargestFloat;
  PathObject* walkedOn = nullptr;
  if (hintFace) {
    if (const PathObjectSet* near = objectsNear(hintFace->uniqueID)) {
      for (PathObject* x : *near) {
        const GameObject* o = x->object;
        if (!walkableTypes.count(static_cast<int32_t>(o->objectTypeIndex)) || !o->model ||
            o->model->pathColliderBoxes.empty()) {
          continue;
        }
        placeColliders(*x);
        const double hit = nearestBoxHit(x->boxes, start, -up, std::min(best, reach));
        if (hit < best && hit < reach) {
          best = hit;
          walkedOn = x;
        }
      }
    }
  }

  TerrainFace* face = terrain->findFaceContainingPoint(up, hintFace, 99, true);
  glm::dvec3 ground = terrainPointUnder(face, up);
  if (glm::dot(ground, ground) < kBelowSeaSquared) ground = up * kBelowSea;
  result.face = face;

  if (walkedOn) {
    const glm::dvec3 p = start - up * best;
    const double pLength = glm::length(p);
    const double groundLength = glm::length(ground);
    result.found = true;
    result.point = pLength < groundLength ? ground : p;
    result.height = pLength - groundLength;
    result.difficultyIndex =
        nodeDifficultyIndexByObjectType[static_cast<int32_t>(walkedOn->object->objectTypeIndex)];
    return result;
  }
  result.point = ground;
  result.height = 0.0;
  result.found = glm::distance(start, ground) <= 2.4 * u;
  result.difficultyIndex = vertDifficultyIndex(nearestCorner(face, up));
  return result;
}

PathCreator::WalkNodePlacement PathCreator::placeWalkNode(PathObject& object,
                                                          const glm::dvec3& start,
                                                          const glm::dvec3& up,
                                                          TerrainFace* hintFace) {
  WalkNodePlacement result;
  const Model* model = object.object->model;
  if (!model || model->pathColliderBoxes.empty()) return result;
  placeColliders(object);
  const double best = nearestBoxHit(object.boxes, start, -up, kLargestFloat);
  if (best >= kLargestFloat) return result;

  TerrainFace* face = terrain->findFaceContainingPoint(up, hintFace, 99, true);
  const glm::dvec3 ground = terrainPointUnder(face, up);
  const glm::dvec3 p = start - up * best;
  const double pLength = glm::length(p);
  const double groundLength = glm::length(ground);
  constexpr double kOneBelowSea = 0.9999998807907104;  // 1 - u
  if (pLength < kOneBelowSea && groundLength < kOneBelowSea) return result;
  result.placed = true;
  result.height = pLength - groundLength;
  result.point = groundLength > pLength ? ground : p;
  result.face = face;
  return result;
}

void PathCreator::computeObjectPathNodes(PathObject& object) {
  object.pathNodes.clear();
  const GameObject* o = object.object;
  const Model* model = o->model;
  if (!model) return;
  const int finestLevel = std::min(levels - 1, 99);
  auto ownDifficulty = nodeDifficultyIndexByObjectType.find(static_cast<int32_t>(o->objectTypeIndex));
  const uint8_t ownIndex = ownDifficulty == nodeDifficultyIndexByObjectType.end() ? 0 : ownDifficulty->second;

  // True once the list is full.
  auto append = [&](const ObjectPathNode& node) {
    object.pathNodes.push_back(node);
    if (object.pathNodes.size() < kMaxObjectPathNodes) return false;
    VXLog("ERROR:32 or more nodes are not supported in a single model file. problem file:%s",
          model->name.c_str());
    return true;
  };

  for (const ColliderBox& box : model->walkNodeBoxes) {
    const glm::dvec3 w = o->pos + o->rotation * (glm::dvec3(box.centre) * u);
    const glm::dvec3 up = glm::normalize(w);
    const WalkNodePlacement placement = placeWalkNode(object, w + up * (4.0 * u), up, o->currentFace);
    if (!placement.placed) continue;
    if (append({placement.point, faceIDForDirectionAtLevel(up, finestLevel),
                placement.height < 0.5 * u, ownIndex})) {
      return;
    }
  }
  for (const ColliderBox& box : model->pathNodeBoxes) {
    const glm::dvec3 top(box.centre.x, box.centre.y + box.halfExtents.y, box.centre.z);
    const glm::dvec3 w = o->pos + o->rotation * (top * u);
    const glm::dvec3 up = glm::normalize(w);
    const GroundHit hit = groundTest(w + up * (1.2 * u), 2.4 * u, up, o->currentFace);
    if (!hit.found) continue;
    if (append({hit.point, faceIDForDirectionAtLevel(up, finestLevel), hit.height < 0.4 * u,
                hit.difficultyIndex})) {
      return;
    }
  }
}

bool PathCreator::pathFindingCylinderTest(const PathCylinder& cylinder,
                                          const glm::dvec3& startGroundPos,
                                          const glm::dvec3& endGroundPos, uint64_t ignoredObjectId) {
  const glm::dvec3 up = glm::normalize(startGroundPos);
  const TerrainFace* face = terrain->loadedLeafForDirection(up);
  uint8_t difficultyIndex = 0;
  return cylinderBlocked(cylinder, startGroundPos, endGroundPos, up, objectsNear(face->uniqueID),
                         true, ignoredObjectId, difficultyIndex);
}
