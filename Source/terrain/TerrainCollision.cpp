// The terrain as the physics world's ground: a concave shape in double precision whose triangles
// are the loaded faces near the query box, each reported with its face identifier.

#include "terrain/TerrainCollision.h"

#include <cmath>

#include <BulletCollision/CollisionDispatch/btActivatingCollisionAlgorithm.h>
#include <BulletCollision/CollisionDispatch/btCollisionObjectWrapper.h>
#include <BulletCollision/CollisionDispatch/btConvexConcaveCollisionAlgorithm.h>
#include <BulletCollision/CollisionDispatch/btManifoldResult.h>
#include <BulletCollision/CollisionShapes/btSphereShape.h>
#include <BulletCollision/CollisionShapes/btTriangleShape.h>
#include <BulletCollision/NarrowPhaseCollision/btSubSimplexConvexCast.h>
#include <BulletCollision/NarrowPhaseCollision/btVoronoiSimplexSolver.h>
#include <glm/geometric.hpp>

#include "terrain/Terrain.h"
#include "terrain/TerrainIDSet.h"

namespace {

constexpr double kToPlanetRadii = 1.0 / Terrain::kPhysicsScale;

// Whether the face's box overlaps [lo, hi]; touching counts.
inline bool boxOverlaps(const TerrainFace& f, const glm::dvec3& lo, const glm::dvec3& hi) {
  return !(hi.x < f.boundsMin.x || lo.x > f.boundsMax.x || hi.y < f.boundsMin.y ||
           lo.y > f.boundsMax.y || hi.z < f.boundsMin.z || lo.z > f.boundsMax.z);
}

inline glm::dvec3 toGlm(const btVector3& v) { return glm::dvec3(v.x(), v.y(), v.z()); }

inline bool hasNaN(const glm::dvec3& v) { return std::isnan(v.x) || std::isnan(v.y) || std::isnan(v.z); }

}  // namespace

void Terrain::getAabb(const btTransform&, btVector3& aabbMin, btVector3& aabbMax) const {
  aabbMin = btVector3(-1e30, -1e30, -1e30);
  aabbMax = btVector3(1e30, 1e30, 1e30);
}

void Terrain::setLocalScaling(const btVector3& scaling) {
  localScaling = btVector3(scaling.x(), scaling.y(), scaling.z());
}

const btVector3& Terrain::getLocalScaling() const { return localScaling; }

void Terrain::calculateLocalInertia(btScalar, btVector3& inertia) const {
  inertia = btVector3(0.0, 0.0, 0.0);
}

const char* Terrain::getName() const { return "VX_TERRAIN_MESH"; }

FaceID Terrain::faceIDForTriangleIndex(int triangleIndex) const {
  if (triangleIndex < 0 || static_cast<size_t>(triangleIndex) >= triangleFaceIDs.size()) return 0;
  return triangleFaceIDs[static_cast<size_t>(triangleIndex)];
}

void Terrain::processAllTriangles(btTriangleCallback* callback, const btVector3& aabbMin,
                                  const btVector3& aabbMax) const {
  triangleFaceIDs.clear();
  const glm::dvec3 lo = toGlm(aabbMin) * kToPlanetRadii;
  const glm::dvec3 hi = toGlm(aabbMax) * kToPlanetRadii;
  // A box with a NaN coordinate (a body whose state has broken down) touches nothing; it would
  // otherwise pass every overlap test and report the whole loaded surface.
  if (hasNaN(lo) || hasNaN(hi)) return;
  const glm::dvec3 mid = lo + (hi - lo) * 0.5;
  const glm::dvec3 dir = glm::normalize(mid);

  // The loaded leaf under the box centre's direction.
  TerrainFace* start = loadedLeafForDirection(dir);
  if (!boxOverlaps(*start, lo, hi)) return;

  // The walk reads the tree only; getNeighborFace is not const because it hands out faces.
  Terrain& tree = const_cast<Terrain&>(*this);
  std::vector<TerrainFace*> pending{start};
  TerrainIDSet seen;
  seen.insert(start->uniqueID);
  btVector3 triangle[3];
  int triangleIndex = 0;
  while (!pending.empty()) {
    TerrainFace* g = pending.back();
    pending.pop_back();
    for (int c = 0; c < 3; ++c) {
      const glm::dvec3& p = g->verts[c]->pos;
      triangle[c] = btVector3(p.x * kPhysicsScale, p.y * kPhysicsScale, p.z * kPhysicsScale);
    }
    triangleFaceIDs.push_back(g->uniqueID);
    callback->processTriangle(triangle, 0, triangleIndex);
    ++triangleIndex;
    for (int e = 0; e < 3; ++e) {
      TerrainFace* n = tree.getNeighborFace(g, e);
      if (!n || !seen.insert(n->uniqueID)) continue;
      if (boxOverlaps(*n, lo, hi)) pending.push_back(n);
    }
  }
}

btScalar TerrainClosestRayResultCallback::addSingleResult(btCollisionWorld::LocalRayResult& rayResult,
                                                          bool normalInWorldSpace) {
  const btScalar fraction =
      btCollisionWorld::ClosestRayResultCallback::addSingleResult(rayResult, normalInWorldSpace);
  hitFaceID = 0;
  const btCollisionShape* shape = rayResult.m_collisionObject->getCollisionShape();
  if (shape && shape->getShapeType() == Terrain::kCustomConcaveShapeType && rayResult.m_localShapeInfo) {
    if (const auto* terrain = dynamic_cast<const Terrain*>(shape)) {
      hitFaceID = terrain->faceIDForTriangleIndex(rayResult.m_localShapeInfo->m_triangleIndex);
    }
  }
  return fraction;
}

// --- Contacts between convex bodies and the terrain ------------------------------------------------

namespace {

// The library's convex-concave contact generation (one persistent manifold, each reported
// triangle tested against the convex shape), always through the terrain's triangle walk.
class TerrainConvexCollisionAlgorithm : public btActivatingCollisionAlgorithm {
 public:
  TerrainConvexCollisionAlgorithm(const btCollisionAlgorithmConstructionInfo& ci,
                                  const btCollisionObjectWrapper* body0Wrap,
                                  const btCollisionObjectWrapper* body1Wrap, bool isSwapped)
      : btActivatingCollisionAlgorithm(ci, body0Wrap, body1Wrap),
        triangleCallback_(ci.m_dispatcher1, body0Wrap, body1Wrap, isSwapped),
        isSwapped_(isSwapped) {}

  void processCollision(const btCollisionObjectWrapper* body0Wrap,
                        const btCollisionObjectWrapper* body1Wrap,
                        const btDispatcherInfo& dispatchInfo, btManifoldResult* resultOut) override {
    const btCollisionObjectWrapper* convexWrap = isSwapped_ ? body1Wrap : body0Wrap;
    const btCollisionObjectWrapper* terrainWrap = isSwapped_ ? body0Wrap : body1Wrap;
    if (!convexWrap->getCollisionShape()->isConvex()) return;
    const auto* terrain = static_cast<const btConcaveShape*>(terrainWrap->getCollisionShape());
    resultOut->setPersistentManifold(triangleCallback_.m_manifoldPtr);
    triangleCallback_.setTimeStepAndCounters(terrain->getMargin(), dispatchInfo, convexWrap,
                                             terrainWrap, resultOut);
    triangleCallback_.m_manifoldPtr->setBodies(convexWrap->getCollisionObject(),
                                               terrainWrap->getCollisionObject());
    terrain->processAllTriangles(&triangleCallback_, triangleCallback_.getAabbMin(),
                                 triangleCallback_.getAabbMax());
    resultOut->refreshContactPoints();
    triangleCallback_.clearWrapperData();
  }

  // Continuous dispatch: a sphere of the body's swept radius cast against the reported triangles.
  btScalar calculateTimeOfImpact(btCollisionObject* body0, btCollisionObject* body1,
                                 const btDispatcherInfo&, btManifoldResult*) override {
    btCollisionObject* convexBody = isSwapped_ ? body1 : body0;
    btCollisionObject* terrainBody = isSwapped_ ? body0 : body1;
    const btScalar motion2 = (convexBody->getInterpolationWorldTransform().getOrigin() -
                              convexBody->getWorldTransform().getOrigin())
                                 .length2();
    if (motion2 < convexBody->getCcdSquareMotionThreshold()) return 1.0;

    const btTransform toTerrain = terrainBody->getWorldTransform().inverse();
    const btTransform from = toTerrain * convexBody->getWorldTransform();
    const btTransform to = toTerrain * convexBody->getInterpolationWorldTransform();
    const btScalar radius = convexBody->getCcdSweptSphereRadius();

    struct SphereCast : public btTriangleCallback {
      SphereCast(const btTransform& f, const btTransform& t, btScalar r, btScalar fraction)
          : from(f), to(t), radius(r), hitFraction(fraction) {}
      void processTriangle(btVector3* triangle, int, int) override {
        btTransform identity;
        identity.setIdentity();
        btConvexCast::CastResult result;
        result.m_fraction = hitFraction;
        btSphereShape sphere(radius);
        btTriangleShape shape(triangle[0], triangle[1], triangle[2]);
        btVoronoiSimplexSolver simplex;
        btSubsimplexConvexCast cast(&sphere, &shape, &simplex);
        if (cast.calcTimeOfImpact(from, to, identity, identity, result) &&
            result.m_fraction < hitFraction) {
          hitFraction = result.m_fraction;
        }
      }
      btTransform from, to;
      btScalar radius;
      btScalar hitFraction;
    };

    btVector3 lo = from.getOrigin(), hi = from.getOrigin();
    lo.setMin(to.getOrigin());
    hi.setMax(to.getOrigin());
    lo -= btVector3(radius, radius, radius);
    hi += btVector3(radius, radius, radius);
    SphereCast cast(from, to, radius, convexBody->getHitFraction());
    static_cast<const btConcaveShape*>(terrainBody->getCollisionShape())
        ->processAllTriangles(&cast, lo, hi);
    if (cast.hitFraction < convexBody->getHitFraction()) {
      convexBody->setHitFraction(cast.hitFraction);
      return cast.hitFraction;
    }
    return 1.0;
  }

  void getAllContactManifolds(btManifoldArray& manifoldArray) override {
    if (triangleCallback_.m_manifoldPtr) manifoldArray.push_back(triangleCallback_.m_manifoldPtr);
  }

  struct CreateFunc : public btCollisionAlgorithmCreateFunc {
    explicit CreateFunc(bool swap) { m_swapped = swap; }
    btCollisionAlgorithm* CreateCollisionAlgorithm(btCollisionAlgorithmConstructionInfo& ci,
                                                   const btCollisionObjectWrapper* body0Wrap,
                                                   const btCollisionObjectWrapper* body1Wrap) override {
      void* memory = ci.m_dispatcher1->allocateCollisionAlgorithm(sizeof(TerrainConvexCollisionAlgorithm));
      return new (memory) TerrainConvexCollisionAlgorithm(ci, body0Wrap, body1Wrap, m_swapped);
    }
  };

 private:
  btConvexTriangleCallback triangleCallback_;
  bool isSwapped_;
};

}  // namespace

void registerTerrainCollisionAlgorithms(btCollisionDispatcher& dispatcher) {
  // Shared by every dispatcher; they hold no state.
  static TerrainConvexCollisionAlgorithm::CreateFunc convexFirst(false);
  static TerrainConvexCollisionAlgorithm::CreateFunc terrainFirst(true);
  const int terrainType = Terrain::kCustomConcaveShapeType;
  for (int type = 0; type < CONCAVE_SHAPES_START_HERE; ++type) {
    if (!btBroadphaseProxy::isConvex(type)) continue;
    dispatcher.registerCollisionCreateFunc(type, terrainType, &convexFirst);
    dispatcher.registerCollisionCreateFunc(terrainType, type, &terrainFirst);
    dispatcher.registerClosestPointsCreateFunc(type, terrainType, &convexFirst);
    dispatcher.registerClosestPointsCreateFunc(terrainType, type, &terrainFirst);
  }
}
