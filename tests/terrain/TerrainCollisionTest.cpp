// The terrain as the physics library's concave collision shape: the shape operations, the
// triangles reported for a box with their face identifiers, ray hits naming the face, and a body
// coming to rest on the surface.

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <btBulletDynamicsCommon.h>
#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <gtest/gtest.h>

#include "TerrainPointsFixture.h"
#include "TestTerrains.h"
#include "platform/EngineThread.h"
#include "terrain/IcoFaceLookup.h"
#include "terrain/TerrainCollision.h"

namespace {

using points_test::kRegionCentre;
using points_test::kRegionRadius;
using terrain_test::TestServerTerrain;

constexpr double kScale = 8388608.0;

btVector3 toBt(const glm::dvec3& v) { return btVector3(v.x, v.y, v.z); }
glm::dvec3 toGlm(const btVector3& v) { return glm::dvec3(v.x(), v.y(), v.z()); }

struct ReportedTriangle {
  btVector3 corners[3];
  int part;
  int index;
  FaceID face;
};

// Keeps every triangle the terrain reports, with the face identifier read during the callback.
struct Collector : public btTriangleCallback {
  explicit Collector(const Terrain& t) : terrain(t) {}
  void processTriangle(btVector3* triangle, int partId, int triangleIndex) override {
    triangles.push_back({{triangle[0], triangle[1], triangle[2]}, partId, triangleIndex,
                         terrain.faceIDForTriangleIndex(triangleIndex)});
  }
  const Terrain& terrain;
  std::vector<ReportedTriangle> triangles;
};

// The triangles reported for a box given in planet radii.
std::vector<ReportedTriangle> trianglesInBox(const Terrain& terrain, const glm::dvec3& lo,
                                             const glm::dvec3& hi) {
  Collector collector(terrain);
  terrain.processAllTriangles(&collector, toBt(lo * kScale), toBt(hi * kScale));
  return collector.triangles;
}

bool boxesOverlap(const TerrainFace& f, const glm::dvec3& lo, const glm::dvec3& hi) {
  return !(hi.x < f.boundsMin.x || lo.x > f.boundsMax.x || hi.y < f.boundsMin.y ||
           lo.y > f.boundsMax.y || hi.z < f.boundsMin.z || lo.z > f.boundsMax.z);
}

// Checks what every walk must give: part 0, indices 0, 1, 2, ... and no face twice.
void expectWellFormed(const std::vector<ReportedTriangle>& triangles) {
  std::set<FaceID> faces;
  for (size_t i = 0; i < triangles.size(); ++i) {
    EXPECT_EQ(triangles[i].part, 0);
    EXPECT_EQ(triangles[i].index, static_cast<int>(i));
    EXPECT_TRUE(faces.insert(triangles[i].face).second) << "face reported twice: " << std::hex
                                                         << triangles[i].face;
  }
}

// Checks that a walk reported the leaf alone: one triangle, index 0 of part 0, with the leaf's
// corners in physics units.
void expectOnlyTheLeaf(const std::vector<ReportedTriangle>& triangles, const TerrainFace& leaf) {
  ASSERT_EQ(triangles.size(), 1u);
  EXPECT_EQ(triangles[0].index, 0);
  EXPECT_EQ(triangles[0].part, 0);
  EXPECT_EQ(triangles[0].face, leaf.uniqueID);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(toGlm(triangles[0].corners[c]), leaf.verts[c]->pos * kScale);
    EXPECT_EQ(triangles[0].corners[c].w(), 0.0);
  }
}

// The terrain as a static body in a collision world of its own.
struct TerrainWorld {
  explicit TerrainWorld(Terrain& terrain) {
    registerTerrainCollisionAlgorithms(dispatcher);
    world = std::make_unique<btCollisionWorld>(&dispatcher, &broadphase, &configuration);
    body.setCollisionShape(&terrain);
    body.setCollisionFlags(body.getCollisionFlags() | btCollisionObject::CF_STATIC_OBJECT);
    world->addCollisionObject(&body);
    world->updateAabbs();
  }
  ~TerrainWorld() { world->removeCollisionObject(&body); }

  btDefaultCollisionConfiguration configuration;
  btCollisionDispatcher dispatcher{&configuration};
  btDbvtBroadphase broadphase;
  std::unique_ptr<btCollisionWorld> world;
  btCollisionObject body;
};

// Where a sphere of unit mass comes to lie when dropped onto the terrain, a static rigid body in a
// dynamics world of its own: it starts at `start` (physics units), gravity pulls along -`up`
// and 300 steps of 1/60 s run.
struct RestingSphere {
  glm::dvec3 centre;
  double speed;
};
RestingSphere dropSphere(Terrain& terrain, const glm::dvec3& up, const glm::dvec3& start,
                         double radius) {
  btDefaultCollisionConfiguration configuration;
  btCollisionDispatcher dispatcher(&configuration);
  registerTerrainCollisionAlgorithms(dispatcher);
  btDbvtBroadphase broadphase;
  btSequentialImpulseConstraintSolver solver;
  btDiscreteDynamicsWorld world(&dispatcher, &broadphase, &solver, &configuration);
  world.setGravity(toBt(up * -9.81));

  btRigidBody::btRigidBodyConstructionInfo groundInfo(0.0, nullptr, &terrain);
  btRigidBody ground(groundInfo);
  world.addRigidBody(&ground);

  btSphereShape sphere(radius);
  btVector3 inertia;
  sphere.calculateLocalInertia(1.0, inertia);
  btDefaultMotionState motion(btTransform(btQuaternion::getIdentity(), toBt(start)));
  btRigidBody::btRigidBodyConstructionInfo ballInfo(1.0, &motion, &sphere, inertia);
  btRigidBody ball(ballInfo);
  world.addRigidBody(&ball);

  for (int step = 0; step < 300; ++step) world.stepSimulation(1.0 / 60.0, 1, 1.0 / 60.0);

  const RestingSphere rest{toGlm(ball.getCenterOfMassPosition()),
                           ball.getLinearVelocity().length()};
  world.removeRigidBody(&ball);
  world.removeRigidBody(&ground);
  return rest;
}

}  // namespace

TEST(TerrainCollision, ShapeOperations) {
  TestServerTerrain terrain(3);
  EXPECT_EQ(terrain.getShapeType(), CUSTOM_CONCAVE_SHAPE_TYPE);
  EXPECT_TRUE(terrain.isConcave());
  EXPECT_STREQ(terrain.getName(), "VX_TERRAIN_MESH");

  btTransform moved(btQuaternion(btVector3(0.3, 1, 0.2), 1.1), btVector3(5e6, -3, 12));
  for (const btTransform& t : {btTransform::getIdentity(), moved}) {
    btVector3 lo, hi;
    terrain.getAabb(t, lo, hi);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(lo[i], -1e30);
      EXPECT_EQ(hi[i], 1e30);
    }
    EXPECT_EQ(lo.w(), 0.0);
    EXPECT_EQ(hi.w(), 0.0);
  }
  for (double mass : {0.0, 1.0, 1e9}) {
    btVector3 inertia(7, 7, 7);
    terrain.calculateLocalInertia(mass, inertia);
    EXPECT_EQ(inertia, btVector3(0, 0, 0)) << mass;
  }

  // Scaling and margin are kept and returned, and change nothing that is reported.
  const auto before = trianglesInBox(terrain, glm::dvec3(-2), glm::dvec3(2));
  terrain.setLocalScaling(btVector3(2, 3, 4));
  terrain.setMargin(0.25);
  EXPECT_EQ(terrain.getLocalScaling(), btVector3(2, 3, 4));
  EXPECT_EQ(terrain.getMargin(), 0.25);
  const auto after = trianglesInBox(terrain, glm::dvec3(-2), glm::dvec3(2));
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(before[i].face, after[i].face);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(before[i].corners[c], after[i].corners[c]);
  }

  btVector3 centre;
  btScalar radius;
  terrain.getBoundingSphere(centre, radius);
  EXPECT_EQ(centre, btVector3(0, 0, 0));
  EXPECT_DOUBLE_EQ(radius, std::sqrt(3.0) * 1e30);
}

TEST(TerrainCollision, StaticBodyInACollisionWorld) {
  TestServerTerrain terrain(3);
  TerrainWorld tw(terrain);
  EXPECT_STREQ(tw.body.getCollisionShape()->getName(), "VX_TERRAIN_MESH");
  btVector3 lo, hi;
  tw.body.getCollisionShape()->getAabb(tw.body.getWorldTransform(), lo, hi);
  EXPECT_EQ(lo, btVector3(-1e30, -1e30, -1e30));
  EXPECT_EQ(hi, btVector3(1e30, 1e30, 1e30));
  EXPECT_EQ(tw.body.getBroadphaseHandle()->m_aabbMin, lo);
  EXPECT_EQ(tw.body.getBroadphaseHandle()->m_aabbMax, hi);
}

TEST(TerrainCollision, BoxCoveringThePlanetReportsEveryLeafOnce) {
  TestServerTerrain terrain(3);
  const auto triangles = trianglesInBox(terrain, glm::dvec3(-2), glm::dvec3(2));
  expectWellFormed(triangles);
  ASSERT_EQ(triangles.size(), 20u);
  for (const ReportedTriangle& t : triangles) {
    const TerrainFace* face = terrain.getFaceWithID(t.face);
    ASSERT_NE(face, nullptr);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(t.corners[c], toBt(face->verts[c]->pos * kScale));
  }
}

TEST(TerrainCollision, SmallBoxInsideOneLeafsBoxOnly) {
  TestServerTerrain terrain(3);
  // Base face 4 is centred on the direction (1, 1, 1); just inside the upper corner of its box
  // every neighbour's box is left behind on some axis.
  const TerrainFace& leaf = *terrain.baseFaces[4];
  const glm::dvec3 corner = leaf.boundsMax;
  const glm::dvec3 lo = corner - glm::dvec3(1e-6), hi = corner - glm::dvec3(5e-7);
  for (const TerrainFace* other : terrain.baseFaces) {
    if (other != &leaf) {
      ASSERT_FALSE(boxesOverlap(*other, lo, hi)) << other->uniqueID;
    }
  }
  expectOnlyTheLeaf(trianglesInBox(terrain, lo, hi), leaf);
}

TEST(TerrainCollision, BoxOutsideTheBoxOfTheLeafUnderItsCentreGivesNothing) {
  TestServerTerrain terrain(3);
  // Centred on the direction of base face 4, beyond its box in x, but reaching into face 5's.
  const glm::dvec3 mid(1.5, 1.5, 1.5), half(0.2, 1.0, 0.6);
  const glm::dvec3 lo = mid - half, hi = mid + half;
  ASSERT_FALSE(boxesOverlap(*terrain.baseFaces[4], lo, hi));
  ASSERT_TRUE(boxesOverlap(*terrain.baseFaces[5], lo, hi));
  EXPECT_TRUE(trianglesInBox(terrain, lo, hi).empty());
}

TEST(TerrainCollision, BoxWithANaNCoordinateGivesNothing) {
  TestServerTerrain terrain(3);
  const double nan = std::nan("");
  EXPECT_TRUE(trianglesInBox(terrain, glm::dvec3(-2, nan, -2), glm::dvec3(2)).empty());
  EXPECT_TRUE(trianglesInBox(terrain, glm::dvec3(-2), glm::dvec3(2, 2, nan)).empty());
}

TEST(TerrainCollision, DownwardRayReportsTheFaceItCrosses) {
  TestServerTerrain terrain(3);
  TerrainWorld tw(terrain);
  std::mt19937_64 rng(21);
  std::normal_distribution<double> gauss(0.0, 1.0);
  for (int i = 0; i < 50; ++i) {
    const glm::dvec3 d = glm::normalize(glm::dvec3(gauss(rng), gauss(rng), gauss(rng)));
    const btVector3 from = toBt(d * 1.5 * kScale), to = toBt(d * 0.5 * kScale);
    TerrainClosestRayResultCallback result(from, to);
    tw.world->rayTest(from, to, result);
    ASSERT_TRUE(result.hasHit());
    const FaceID expected = static_cast<FaceID>(icoFaceForDirection(d));
    EXPECT_EQ(result.hitFaceID, expected);
    // The hit lies on that face's flat triangle, on the ray.
    const TerrainFace& face = *terrain.getFaceWithID(expected);
    const glm::dvec3 hit = toGlm(result.m_hitPointWorld) / kScale;
    const glm::dvec3 n = glm::normalize(glm::cross(face.verts[2]->pos - face.verts[0]->pos,
                                                   face.verts[1]->pos - face.verts[0]->pos));
    EXPECT_NEAR(glm::dot(hit - face.verts[0]->pos, n), 0.0, 1e-9);
    EXPECT_NEAR(glm::length(glm::cross(hit, d)), 0.0, 1e-9);
    EXPECT_GT(glm::dot(toGlm(result.m_hitNormalWorld), d), 0.0) << "hit from outside";
  }

  // A closer hit on another body names no face.
  const glm::dvec3 d = glm::normalize(glm::dvec3(1.0));
  btBoxShape boxShape(btVector3(1, 1, 1));
  btCollisionObject box;
  box.setCollisionShape(&boxShape);
  box.setWorldTransform(btTransform(btQuaternion::getIdentity(), toBt(d * 1.2 * kScale)));
  tw.world->addCollisionObject(&box);
  {
    const btVector3 from = toBt(d * 1.5 * kScale), to = toBt(d * 0.5 * kScale);
    TerrainClosestRayResultCallback result(from, to);
    tw.world->rayTest(from, to, result);
    ASSERT_TRUE(result.hasHit());
    EXPECT_EQ(result.m_collisionObject, &box);
    EXPECT_EQ(result.hitFaceID, 0u);
  }
  tw.world->removeCollisionObject(&box);

  // A ray that misses the terrain reports no face.
  const btVector3 from(3 * kScale, 3 * kScale, 3 * kScale), to(4 * kScale, 3 * kScale, 3 * kScale);
  TerrainClosestRayResultCallback miss(from, to);
  tw.world->rayTest(from, to, miss);
  EXPECT_FALSE(miss.hasHit());
  EXPECT_EQ(miss.hitFaceID, 0u);
}

TEST(TerrainCollision, ContactTestFindsTheSurface) {
  TestServerTerrain terrain(3);
  TerrainWorld tw(terrain);
  struct Contacts : public btCollisionWorld::ContactResultCallback {
    btScalar addSingleResult(btManifoldPoint& point, const btCollisionObjectWrapper*, int, int,
                             const btCollisionObjectWrapper*, int, int) override {
      depths.push_back(point.getDistance());
      return 0;
    }
    std::vector<double> depths;
  };
  // A sphere of radius 2 whose centre is 1.5 above base face 4's plane (the face's normal is the
  // direction (1, 1, 1)) sinks 0.5 into the surface; one 3 above does not touch it.
  const glm::dvec3 up = glm::normalize(glm::dvec3(1.0));
  const double surface = glm::dot(terrain.baseFaces[4]->verts[0]->pos, up) * kScale;
  btSphereShape sphere(2.0);
  for (double height : {1.5, 3.0}) {
    btCollisionObject ball;
    ball.setCollisionShape(&sphere);
    ball.setWorldTransform(btTransform(btQuaternion::getIdentity(), toBt(up * (surface + height))));
    Contacts contacts;
    tw.world->contactTest(&ball, contacts);
    if (height < 2.0) {
      ASSERT_FALSE(contacts.depths.empty());
      EXPECT_NEAR(contacts.depths[0], -0.5, 1e-3);
    } else {
      EXPECT_TRUE(contacts.depths.empty());
    }
  }
}

TEST(TerrainCollision, ContinuousDispatchFindsTheTimeOfImpact) {
  TestServerTerrain terrain(3);
  TerrainWorld tw(terrain);
  const glm::dvec3 up = glm::normalize(glm::dvec3(1.0));
  const double surface = glm::dot(terrain.baseFaces[4]->verts[0]->pos, up) * kScale;
  btSphereShape sphere(0.5);
  btCollisionObject ball;
  ball.setCollisionShape(&sphere);
  // Moving from 10 above the surface to 10 below it within the step.
  ball.setWorldTransform(btTransform(btQuaternion::getIdentity(), toBt(up * (surface + 10.0))));
  ball.setInterpolationWorldTransform(
      btTransform(btQuaternion::getIdentity(), toBt(up * (surface - 10.0))));
  ball.setCcdSweptSphereRadius(0.5);
  ball.setCcdMotionThreshold(1e-3);
  tw.world->addCollisionObject(&ball);
  tw.world->getDispatchInfo().m_dispatchFunc = btDispatcherInfo::DISPATCH_CONTINUOUS;
  tw.world->performDiscreteCollisionDetection();
  // The swept sphere touches the surface after 9.5 of the 20 units, less the triangle's
  // collision margin (0.04).
  EXPECT_NEAR(ball.getHitFraction(), 9.46 / 20.0, 1e-4);
  EXPECT_NEAR(tw.world->getDispatchInfo().m_timeOfImpact, 9.46 / 20.0, 1e-4);
  tw.world->removeCollisionObject(&ball);
}

TEST(TerrainCollision, DroppedSphereComesToRestOnTheSurface) {
  TestServerTerrain terrain(3);
  // Over the middle of base face 4, whose normal is the direction (1, 1, 1).
  const glm::dvec3 up = glm::normalize(glm::dvec3(1.0));
  const TerrainFace& face = *terrain.baseFaces[4];
  const double surface = glm::dot(face.verts[0]->pos, up) * kScale;
  const double radius = 0.5;
  const RestingSphere rest = dropSphere(terrain, up, up * (surface + 3.0), radius);
  EXPECT_NEAR(glm::dot(rest.centre, up) - surface, radius, 0.05) << "resting on the surface";
  EXPECT_LT(rest.speed, 0.05);
}

// --- A loaded planet ----------------------------------------------------------------------------

TEST(TerrainCollision, SmallBoxInsideOneFinestLeafsBoxOnly) {
  // A leaf on the direction (1, 1, 1): just inside the upper corner of its box, its neighbours'
  // boxes, whose centres lie lower on some axis, are left behind.
  const glm::dvec3 diagonal = glm::normalize(glm::dvec3(1.0));
  auto terrain = points_test::makeTerrain();
  terrain_test::subdivideAroundPoint(*terrain, diagonal, 21, 2e-6);
  TerrainFace& leaf = *terrain->getFaceOnPathForPoint(diagonal);
  ASSERT_EQ(leaf.level, 21);
  const double extent = leaf.boundsMax.x - leaf.center.x;
  const glm::dvec3 lo = leaf.boundsMax - glm::dvec3(extent * 2e-6);
  const glm::dvec3 hi = leaf.boundsMax - glm::dvec3(extent * 1e-6);
  for (int e = 0; e < 3; ++e) {
    ASSERT_FALSE(boxesOverlap(*terrain->getNeighborFace(&leaf, e), lo, hi)) << "neighbour " << e;
  }
  expectOnlyTheLeaf(trianglesInBox(*terrain, lo, hi), leaf);
}

TEST(TerrainCollision, BoxAroundAFinestRegionReportsItsLeaves) {
  TestServerTerrain& terrain = points_test::regionTerrain();
  const glm::dvec3 centre = terrain.getLoadedTerrainPointAtPoint(kRegionCentre);
  // A body-sized box, and one taking more faces than the walk lists on its stack.
  const struct {
    double share;
    size_t moreThan;
  } kBoxes[] = {{0.25, 10}, {0.5, 40}};
  for (const auto& box : kBoxes) {
    SCOPED_TRACE(box.share);
    const glm::dvec3 half(kRegionRadius * box.share);
    const auto triangles = trianglesInBox(terrain, centre - half, centre + half);
    expectWellFormed(triangles);
    ASSERT_GT(triangles.size(), box.moreThan);
    EXPECT_EQ(triangles[0].face, terrain.getFaceOnPathForPoint(centre)->uniqueID);
    for (const ReportedTriangle& t : triangles) {
      const TerrainFace* face = terrain.getFaceWithID(t.face);
      ASSERT_NE(face, nullptr);
      EXPECT_EQ(face->level, 21);
      EXPECT_TRUE(boxesOverlap(*face, centre - half, centre + half));
      for (int c = 0; c < 3; ++c) EXPECT_EQ(toGlm(t.corners[c]), face->verts[c]->pos * kScale);
    }
    // Every loaded finest leaf whose triangle lies in the box is among them.
    std::set<FaceID> reported;
    for (const ReportedTriangle& t : triangles) reported.insert(t.face);
    for (const auto& [id, face] : terrain.facesByLevel[21]) {
      bool inside = true;
      for (const TerrainFaceVert* v : face->verts) {
        for (int k = 0; k < 3; ++k) inside &= std::abs(v->pos[k] - centre[k]) < half[k];
      }
      if (inside) {
        EXPECT_TRUE(reported.count(id)) << std::hex << id;
      }
    }
  }
}

namespace {

// Where the border terrain's levels meet.
const glm::dvec3 kBorderPoint = glm::normalize(glm::dvec3(-0.4, 0.2, 0.9));

// A terrain loaded to level 14 on one side of a plane through kBorderPoint and to level 12 on the
// other, near the point.
std::unique_ptr<TestServerTerrain> makeBorderTerrain() {
  const glm::dvec3 across = glm::normalize(glm::cross(kBorderPoint, glm::dvec3(0, 1, 0)));
  auto terrain = points_test::makeTerrain();
  terrain->setAnchorLevels([&](const TerrainFace& face) {
    const double reach = 3e-3 + 0.7 / std::ldexp(1.0, face.level);
    if (glm::length(face.centerNormalized - kBorderPoint) > reach) return 0;
    return glm::dot(face.centerNormalized, across) > 0.0 ? 14 : 12;
  });
  terrain->tick();
  return terrain;
}

}  // namespace

TEST(TerrainCollision, CoarserSideOfABorderReportsItsOwnLevelOnly) {
  // Level 14 on one side of a plane through the point, level 12 on the other.
  const glm::dvec3 point = kBorderPoint;
  auto terrain = makeBorderTerrain();
  ASSERT_EQ(terrain_test::checkTree(*terrain), "");

  // Level-12 leaves next to a split level-12 face, centred on the leaf, reaching across.
  int boxes = 0;
  for (const auto& [id, face] : terrain->facesByLevel[12]) {
    if (face->isSplit() || glm::length(face->centerNormalized - point) > 2e-3) continue;
    bool besideFiner = false;
    for (int e = 0; e < 3; ++e) besideFiner |= terrain->getNeighborFace(face, e)->isSplit();
    if (!besideFiner) continue;
    const glm::dvec3 half = face->boundsMax - face->center;
    const auto triangles = trianglesInBox(*terrain, face->center - half, face->center + half);
    expectWellFormed(triangles);
    ASSERT_FALSE(triangles.empty());
    EXPECT_EQ(triangles[0].face, id);
    bool reportedSplitFace = false;
    for (const ReportedTriangle& t : triangles) {
      const TerrainFace* reportedFace = terrain->getFaceWithID(t.face);
      EXPECT_EQ(reportedFace->level, 12) << std::hex << t.face;
      reportedSplitFace |= reportedFace->isSplit();
    }
    EXPECT_TRUE(reportedSplitFace) << "the finer side is reported at the walking level";
    ++boxes;
  }
  EXPECT_GT(boxes, 3);
}

// Where the walk crosses into coarser terrain it reports the split faces of its own level over
// the finer leaves (see CoarserSideOfABorderReportsItsOwnLevelOnly); on smooth ground such a face
// can lie a little above the leaves, and a ray then stops on it first. So the ray's face is the
// first of the reported triangles that the ray crosses: the leaf under it or one of its ancestors.
TEST(TerrainCollision, DownwardRaysOverFinestFacesReportThem) {
  TestServerTerrain& terrain = points_test::regionTerrain();
  TerrainWorld tw(terrain);
  std::mt19937_64 rng(22);
  std::normal_distribution<double> gauss(0.0, 1.0);
  for (int i = 0; i < 40; ++i) {
    const glm::dvec3 offset(gauss(rng), gauss(rng), gauss(rng));
    const glm::dvec3 d = glm::normalize(kRegionCentre + offset * (kRegionRadius * 0.3));
    const TerrainFace* leaf = terrain.getFaceOnPathForPoint(d);
    ASSERT_EQ(leaf->level, 21);
    const glm::dvec3 ground = terrain.getLoadedTerrainPointAtPoint(d);
    const glm::dvec3 from = ground * kScale + d * 50.0, to = ground * kScale - d * 50.0;
    // The first crossing along the ray among the triangles the walk reports for its box.
    FaceID expected = 0;
    double nearest = 2.0;
    for (const ReportedTriangle& t : trianglesInBox(terrain, glm::min(from, to) / kScale,
                                                    glm::max(from, to) / kScale)) {
      const glm::dvec3 a = toGlm(t.corners[0]), e1 = toGlm(t.corners[1]) - a,
                       e2 = toGlm(t.corners[2]) - a, ray = to - from;
      const glm::dvec3 p = glm::cross(ray, e2);
      const double det = glm::dot(e1, p);
      if (std::fabs(det) < 1e-12) continue;
      const glm::dvec3 s = from - a, q = glm::cross(s, e1);
      const double u = glm::dot(s, p) / det, v = glm::dot(ray, q) / det, f = glm::dot(e2, q) / det;
      if (u < 0.0 || v < 0.0 || u + v > 1.0 || f < 0.0 || f > 1.0 || f >= nearest) continue;
      nearest = f;
      expected = t.face;
    }
    ASSERT_NE(expected, 0u);
    const TerrainFace* under = leaf;
    while (under && under->uniqueID != expected) under = under->parent;
    EXPECT_NE(under, nullptr) << std::hex << expected << " is neither " << leaf->uniqueID
                              << " nor above it";

    TerrainClosestRayResultCallback result(toBt(from), toBt(to));
    tw.world->rayTest(toBt(from), toBt(to), result);
    ASSERT_TRUE(result.hasHit());
    EXPECT_EQ(result.hitFaceID, expected) << std::hex << result.hitFaceID;
    EXPECT_LT(glm::length(toGlm(result.m_hitPointWorld) - (from + (to - from) * nearest)), 1e-4);
    EXPECT_LT(glm::length(toGlm(result.m_hitPointWorld) - ground * kScale), 1.0) << "near the ground";
  }
}

TEST(TerrainCollision, SphereDroppedOnAFinestFaceComesToRest) {
  TestServerTerrain& terrain = points_test::regionTerrain();
  // Falling along the face's normal onto its middle.
  const TerrainFace& face = *terrain.getFaceOnPathForPoint(kRegionCentre);
  ASSERT_EQ(face.level, 21);
  const glm::dvec3 middle = (face.verts[0]->pos + face.verts[1]->pos + face.verts[2]->pos) / 3.0;
  const double radius = 0.25;
  const RestingSphere rest =
      dropSphere(terrain, face.normal, middle * kScale + face.normal * 2.0, radius);
  EXPECT_NEAR(glm::dot(rest.centre - face.verts[0]->pos * kScale, face.normal), radius, 0.02)
      << "resting on the face";
  EXPECT_LT(glm::length(rest.centre - (middle * kScale + face.normal * radius)), 0.05);
  EXPECT_LT(rest.speed, 0.05);
}

// --- The walk against the whole walk ----------------------------------------------------------

namespace {

// The walk as the shape's contract describes it, reporting every face it reaches: from the leaf
// under the box centre across edges to the faces whose boxes overlap the box.
std::vector<TerrainFace*> wholeWalk(Terrain& terrain, const glm::dvec3& lo, const glm::dvec3& hi) {
  const glm::dvec3 mid = lo + (hi - lo) * 0.5;
  TerrainFace* start = terrain.loadedLeafForDirection(glm::normalize(mid));
  if (!boxesOverlap(*start, lo, hi)) return {};
  std::vector<TerrainFace*> pending{start}, reached;
  std::set<FaceID> seen{start->uniqueID};
  while (!pending.empty()) {
    TerrainFace* g = pending.back();
    pending.pop_back();
    reached.push_back(g);
    for (int e = 0; e < 3; ++e) {
      TerrainFace* n = terrain.getNeighborFace(g, e);
      if (!n || !seen.insert(n->uniqueID).second) continue;
      if (boxesOverlap(*n, lo, hi)) pending.push_back(n);
    }
  }
  return reached;
}

// Whether the triangle (physics units) has a point within the box grown by `pad` on every side:
// the triangle clipped against the six sides keeps some area or edge.
bool clipLeavesSomething(const glm::dvec3 (&corners)[3], const glm::dvec3& lo,
                         const glm::dvec3& hi, double pad) {
  std::vector<glm::dvec3> polygon(std::begin(corners), std::end(corners));
  for (int axis = 0; axis < 3; ++axis) {
    for (int side = 0; side < 2; ++side) {
      const double bound = side ? hi[axis] + pad : lo[axis] - pad;
      std::vector<glm::dvec3> kept;
      for (size_t i = 0; i < polygon.size(); ++i) {
        const glm::dvec3& p = polygon[i];
        const glm::dvec3& q = polygon[(i + 1) % polygon.size()];
        const double dp = side ? bound - p[axis] : p[axis] - bound;
        const double dq = side ? bound - q[axis] : q[axis] - bound;
        if (dp >= 0.0) kept.push_back(p);
        if ((dp >= 0.0) != (dq >= 0.0)) kept.push_back(p + (q - p) * (dp / (dp - dq)));
      }
      polygon.swap(kept);
      if (polygon.empty()) return false;
    }
  }
  return true;
}

// The walk reports, in the whole walk's order, the leaf under the centre and exactly those faces
// whose triangles touch the box: every clearly touching one, no clearly separate one.
void expectTheTouchingPartOfTheWholeWalk(Terrain& terrain, const glm::dvec3& lo,
                                         const glm::dvec3& hi, int& touchingElsewhere,
                                         int& dropped) {
  const std::vector<TerrainFace*> whole = wholeWalk(terrain, lo, hi);
  const std::vector<ReportedTriangle> reported = trianglesInBox(terrain, lo, hi);
  expectWellFormed(reported);
  ASSERT_EQ(whole.empty(), reported.empty());
  if (whole.empty()) return;
  EXPECT_EQ(reported[0].face, whole[0]->uniqueID) << "the leaf under the centre comes first";
  size_t next = 0;
  for (const TerrainFace* face : whole) {
    glm::dvec3 corners[3];
    for (int c = 0; c < 3; ++c) corners[c] = face->verts[c]->pos * kScale;
    const bool isReported = next < reported.size() && reported[next].face == face->uniqueID;
    if (isReported) ++next;
    if (face == whole[0]) continue;
    if (clipLeavesSomething(corners, lo * kScale, hi * kScale, -1e-6)) {
      EXPECT_TRUE(isReported) << "touching face " << std::hex << face->uniqueID << " dropped";
      touchingElsewhere += face != whole[0];
    } else if (!clipLeavesSomething(corners, lo * kScale, hi * kScale, 1e-5)) {
      EXPECT_FALSE(isReported) << "separate face " << std::hex << face->uniqueID << " reported";
      dropped += !isReported;
    }
  }
  EXPECT_EQ(next, reported.size()) << "reported faces out of the whole walk's order";
}

}  // namespace

TEST(TerrainCollision, WalkReportsTheTouchingPartOfTheWholeWalk) {
  // Boxes of bodies from a fraction of a unit to tens of units, around the ground and above it,
  // over a finest region and across a border between levels 12 and 14.
  auto border = makeBorderTerrain();
  struct Case {
    const char* name;
    Terrain* terrain;
    glm::dvec3 centre;
    double spread;  // of the box centres, planet radii
    double size;    // largest box edge, physics units
  };
  const Case cases[] = {
      {"finest region", &points_test::regionTerrain(), kRegionCentre, kRegionRadius * 0.3, 8.0},
      {"finest region, large boxes", &points_test::regionTerrain(), kRegionCentre,
       kRegionRadius * 0.3, 60.0},
      {"level border", border.get(), kBorderPoint, 1e-3, 4000.0},
  };
  std::mt19937_64 rng(31);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int touching = 0, dropped = 0;
    for (int i = 0; i < 150; ++i) {
      const glm::dvec3 d =
          glm::normalize(c.centre + glm::dvec3(gauss(rng), gauss(rng), gauss(rng)) * c.spread);
      const glm::dvec3 ground = c.terrain->getLoadedTerrainPointAtPoint(d);
      const glm::dvec3 centre = ground + d * (gauss(rng) * c.size * 0.3 / kScale);
      const glm::dvec3 half =
          glm::dvec3(unit(rng), unit(rng), unit(rng)) * (c.size * 0.5 / kScale) + 1e-8;
      expectTheTouchingPartOfTheWholeWalk(*c.terrain, centre - half, centre + half, touching,
                                          dropped);
      if (HasFatalFailure()) return;
    }
    // Both kinds occur, so the comparison says something.
    EXPECT_GT(touching, 50);
    EXPECT_GT(dropped, 50);
  }
}

namespace {

// Which kind of axis separates a triangle (corners relative to the box centre, physics units) from
// a box of half extents `half` in the separating-axis test the walk makes, written in its plain
// form: every axis a full vector, every projection a full dot product.
enum class Separation { kNone, kBoxAxis, kNormal, kEdgeProduct };
Separation plainSeparation(const glm::dvec3 (&v)[3], const glm::dvec3& half) {
  for (int axis = 0; axis < 3; ++axis) {
    const double lo = std::min({v[0][axis], v[1][axis], v[2][axis]});
    const double hi = std::max({v[0][axis], v[1][axis], v[2][axis]});
    if (lo > half[axis] || hi < -half[axis]) return Separation::kBoxAxis;
  }
  auto separates = [&](const glm::dvec3& a) {
    const double p0 = glm::dot(a, v[0]), p1 = glm::dot(a, v[1]), p2 = glm::dot(a, v[2]);
    const double r = half.x * std::fabs(a.x) + half.y * std::fabs(a.y) + half.z * std::fabs(a.z);
    const double lo = std::min({p0, p1, p2}), hi = std::max({p0, p1, p2});
    const double slack = 1e-12 * (r + std::max(std::fabs(lo), std::fabs(hi)));
    return lo > r + slack || hi < -r - slack;
  };
  const glm::dvec3 e[3] = {v[1] - v[0], v[2] - v[1], v[0] - v[2]};
  if (separates(glm::cross(e[0], e[1]))) return Separation::kNormal;
  const glm::dvec3 axes[3] = {glm::dvec3(1, 0, 0), glm::dvec3(0, 1, 0), glm::dvec3(0, 0, 1)};
  for (const glm::dvec3& edge : e) {
    for (const glm::dvec3& axis : axes) {
      if (separates(glm::cross(axis, edge))) return Separation::kEdgeProduct;
    }
  }
  return Separation::kNone;
}

// The separation of a face's triangle from the box [lo, hi] (physics units) grown by the reach the
// shape's own queries use, worked out from the box as the walk does.
Separation faceSeparation(const Terrain& terrain, const TerrainFace& face, const btVector3& lo,
                          const btVector3& hi) {
  const glm::dvec3 centre = (toGlm(lo) + toGlm(hi)) * 0.5;
  const glm::dvec3 half =
      (toGlm(hi) - toGlm(lo)) * 0.5 + glm::dvec3(std::max(0.0, double(terrain.getMargin())) + 1e-6);
  glm::dvec3 relative[3];
  for (int c = 0; c < 3; ++c) relative[c] = face.verts[c]->pos * kScale - centre;
  return plainSeparation(relative, half);
}

}  // namespace

// Whether the walk reports for the box [lo, hi] (physics units), in the whole walk's order, the
// leaf under the centre and exactly the faces the plain test keeps.
void expectThePlainTestsFaces(const Terrain& terrain, const btVector3& lo, const btVector3& hi) {
  const std::vector<TerrainFace*> whole =
      wholeWalk(const_cast<Terrain&>(terrain), toGlm(lo) / kScale, toGlm(hi) / kScale);
  std::vector<FaceID> expected;
  for (const TerrainFace* f : whole) {
    if (f == whole[0] || faceSeparation(terrain, *f, lo, hi) == Separation::kNone) {
      expected.push_back(f->uniqueID);
    }
  }
  Collector collector(terrain);
  terrain.processAllTriangles(&collector, lo, hi);
  std::vector<FaceID> reported;
  for (const ReportedTriangle& t : collector.triangles) reported.push_back(t.face);
  EXPECT_EQ(reported, expected);
}

TEST(TerrainCollision, WalkDecidesTouchingFacesExactlyAtTheBoundary) {
  // Boxes where a finest face's triangle starts to touch them, to within a step of the boxes'
  // coordinates: the walk keeps exactly the faces the plain separating-axis test keeps.
  Terrain& terrain = points_test::regionTerrain();
  const double reach = terrain.getMargin() + 1e-6;
  std::mt19937_64 rng(59);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int decidedBy[4] = {0, 0, 0, 0};
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i);
    const glm::dvec3 d = glm::normalize(
        kRegionCentre + glm::dvec3(gauss(rng), gauss(rng), gauss(rng)) * (kRegionRadius * 0.2));
    const TerrainFace& face = *terrain.loadedLeafForDirection(d);
    ASSERT_EQ(face.level, 21);
    glm::dvec3 corners[3];
    for (int c = 0; c < 3; ++c) corners[c] = face.verts[c]->pos * kScale;
    // A step of the boxes' coordinates, far coarser than a step of their sizes.
    const double step = std::ldexp(1.0, std::ilogb(glm::length(corners[0])) - 52);

    // A box grown about a point beside the face, from apart to touching by bisection: the sizes
    // either side of where it starts to touch, and a few coordinate steps further each way. Each
    // kind of axis decides some of them.
    const glm::dvec3 offset = glm::normalize(glm::dvec3(gauss(rng), gauss(rng), gauss(rng)));
    const glm::dvec3 centre =
        (corners[0] + corners[1] + corners[2]) / 3.0 + offset * (1.0 + 4.0 * unit(rng));
    const glm::dvec3 shape = glm::dvec3(unit(rng), unit(rng), unit(rng)) + 0.2;
    auto separationAt = [&](double size) {
      return faceSeparation(terrain, face, toBt(centre - shape * size), toBt(centre + shape * size));
    };
    if (separationAt(0.0) != Separation::kNone) {
      double apart = 0.0, touching = 1.0;
      while (separationAt(touching) != Separation::kNone) touching *= 2.0;
      for (;;) {
        const double size = apart + (touching - apart) * 0.5;
        if (size <= apart || size >= touching) break;
        (separationAt(size) == Separation::kNone ? touching : apart) = size;
      }
      ++decidedBy[static_cast<int>(separationAt(apart))];
      for (const double size : {apart - 16 * step, apart - 2 * step, apart - step, apart, touching,
                                touching + step, touching + 2 * step, touching + 16 * step}) {
        SCOPED_TRACE(testing::Message() << "grown box " << size);
        expectThePlainTestsFaces(terrain, toBt(centre - shape * size), toBt(centre + shape * size));
      }
    }

    // A box on the far side of the face's plane whose nearest corner lies a few coordinate steps
    // from one of the face's corners, on either side of the plane: the faces around that corner
    // come within far less than a unit of the box, touching it or not.
    const glm::dvec3 up = glm::normalize(glm::cross(corners[2] - corners[0], corners[1] - corners[0]));
    const glm::dvec3 away(up.x > 0 ? -1.0 : 1.0, up.y > 0 ? -1.0 : 1.0, up.z > 0 ? -1.0 : 1.0);
    const glm::dvec3& corner = corners[i % 3];
    const glm::dvec3 extent = glm::dvec3(unit(rng), unit(rng), unit(rng)) * 2.0 + 0.5;
    for (const double gap : {-4.0, -1.0, 0.0, 1.0, 2.0, 4.0, 16.0, 64.0}) {
      SCOPED_TRACE(testing::Message() << "box below, gap " << gap);
      // The grown box's nearest corner; the box asked for lies inside it by the reach.
      const glm::dvec3 near = corner - up * (gap * step) + away * reach;
      const glm::dvec3 far = near + away * extent;
      expectThePlainTestsFaces(terrain, toBt(glm::min(near, far)), toBt(glm::max(near, far)));
    }
  }
  EXPECT_GT(decidedBy[static_cast<int>(Separation::kBoxAxis)], 20);
  EXPECT_GT(decidedBy[static_cast<int>(Separation::kNormal)], 20);
  EXPECT_GT(decidedBy[static_cast<int>(Separation::kEdgeProduct)], 20);
}

namespace {

// The whole walk as a concave shape of the library's own kind, so that a world collides bodies
// with it through the library's convex-concave algorithm.
struct WholeWalkShape : public btConcaveShape {
  explicit WholeWalkShape(Terrain& t) : terrain(t) { m_shapeType = FAST_CONCAVE_MESH_PROXYTYPE; }
  void processAllTriangles(btTriangleCallback* callback, const btVector3& aabbMin,
                           const btVector3& aabbMax) const override {
    std::vector<TerrainFace*> faces =
        wholeWalk(terrain, toGlm(aabbMin) / kScale, toGlm(aabbMax) / kScale);
    faceIDs.clear();
    for (TerrainFace* face : faces) {
      btVector3 triangle[3];
      for (int c = 0; c < 3; ++c) triangle[c] = toBt(face->verts[c]->pos * kScale);
      faceIDs.push_back(face->uniqueID);
      callback->processTriangle(triangle, 0, static_cast<int>(faceIDs.size()) - 1);
    }
  }
  void getAabb(const btTransform&, btVector3& aabbMin, btVector3& aabbMax) const override {
    aabbMin = btVector3(-1e30, -1e30, -1e30);
    aabbMax = btVector3(1e30, 1e30, 1e30);
  }
  void setLocalScaling(const btVector3&) override {}
  const btVector3& getLocalScaling() const override { return scaling; }
  void calculateLocalInertia(btScalar, btVector3& inertia) const override { inertia.setZero(); }
  const char* getName() const override { return "WholeWalk"; }

  Terrain& terrain;
  btVector3 scaling{1, 1, 1};
  mutable std::vector<FaceID> faceIDs;
};

// A collision world over one static concave shape; `terrainAlgorithms` registers the terrain's.
struct ShapeWorld {
  ShapeWorld(btCollisionShape& shape, bool terrainAlgorithms) {
    if (terrainAlgorithms) registerTerrainCollisionAlgorithms(dispatcher);
    world = std::make_unique<btCollisionWorld>(&dispatcher, &broadphase, &configuration);
    body.setCollisionShape(&shape);
    body.setCollisionFlags(body.getCollisionFlags() | btCollisionObject::CF_STATIC_OBJECT);
    world->addCollisionObject(&body);
    world->updateAabbs();
  }
  ~ShapeWorld() { world->removeCollisionObject(&body); }
  btDefaultCollisionConfiguration configuration;
  btCollisionDispatcher dispatcher{&configuration};
  btDbvtBroadphase broadphase;
  std::unique_ptr<btCollisionWorld> world;
  btCollisionObject body;
};

struct ContactRecord {
  FaceID face;
  btVector3 onA, onB, normal;
  double distance;
  bool operator==(const ContactRecord& o) const {
    return face == o.face && onA == o.onA && onB == o.onB && normal == o.normal &&
           distance == o.distance;
  }
};

// Every contact point of a contact test, with the face of its triangle read while it is reported.
struct ContactRecorder : public btCollisionWorld::ContactResultCallback {
  explicit ContactRecorder(std::function<FaceID(int)> faceOf) : faceOf(std::move(faceOf)) {}
  btScalar addSingleResult(btManifoldPoint& point, const btCollisionObjectWrapper* w0, int,
                           int index0, const btCollisionObjectWrapper*, int, int index1) override {
    const bool shapeFirst = w0->getCollisionShape()->isConcave();
    contacts.push_back({faceOf(shapeFirst ? index0 : index1), point.getPositionWorldOnA(),
                        point.getPositionWorldOnB(), point.m_normalWorldOnB, point.getDistance()});
    return 0;
  }
  std::function<FaceID(int)> faceOf;
  std::vector<ContactRecord> contacts;
};

}  // namespace

TEST(TerrainCollision, BodiesGetTheContactsOfTheWholeWalk) {
  // Spheres, boxes and cones from slightly above the ground to well into it: the terrain (with
  // its own algorithm and the reduced walk) and the whole walk (with the library's algorithm)
  // give the same contact points with the same faces, in the same order.
  TestServerTerrain& terrain = points_test::regionTerrain();
  WholeWalkShape whole(terrain);
  ShapeWorld terrainWorld(terrain, true), wholeWorld(whole, false);
  btSphereShape sphere(0.6);
  btBoxShape box(btVector3(0.7, 0.4, 1.1));
  btConeShape cone(0.5, 1.5);
  btCollisionShape* shapes[] = {&sphere, &box, &cone};
  std::mt19937_64 rng(41);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int withContacts = 0;
  for (int i = 0; i < 300; ++i) {
    const glm::dvec3 d = glm::normalize(
        kRegionCentre + glm::dvec3(gauss(rng), gauss(rng), gauss(rng)) * (kRegionRadius * 0.3));
    const glm::dvec3 ground = terrain.getLoadedTerrainPointAtPoint(d) * kScale;
    btCollisionObject object;
    object.setCollisionShape(shapes[i % 3]);
    const btQuaternion turn(toBt(glm::normalize(glm::dvec3(gauss(rng), gauss(rng), gauss(rng)))),
                            unit(rng) * 6.0);
    object.setWorldTransform(btTransform(turn, toBt(ground + d * (unit(rng) * 1.6 - 0.4))));
    ContactRecorder viaTerrain([&](int index) { return terrain.faceIDForTriangleIndex(index); });
    ContactRecorder viaWhole([&](int index) { return whole.faceIDs.at(index); });
    terrainWorld.world->contactTest(&object, viaTerrain);
    wholeWorld.world->contactTest(&object, viaWhole);
    ASSERT_EQ(viaTerrain.contacts.size(), viaWhole.contacts.size()) << "body " << i;
    for (size_t k = 0; k < viaWhole.contacts.size(); ++k) {
      EXPECT_TRUE(viaTerrain.contacts[k] == viaWhole.contacts[k]) << "body " << i << " point " << k;
      EXPECT_NE(viaTerrain.contacts[k].face, 0u);
    }
    withContacts += !viaWhole.contacts.empty();
  }
  EXPECT_GT(withContacts, 100);
}

// --- Each walk's own face identifiers ---------------------------------------------------------

TEST(TerrainCollision, ChildrensCornerDirectionsAreTheDescentsCorners) {
  // The walk's start search tests the corner directions the descent works out from a face's
  // corners instead of its children's vertices: they are the same values, bit for bit.
  auto border = makeBorderTerrain();
  for (const Terrain* terrain : {static_cast<const Terrain*>(&points_test::regionTerrain()),
                                 static_cast<const Terrain*>(border.get())}) {
    int checked = 0;
    for (const auto& faces : terrain->facesByLevel) {
      for (const auto& [id, face] : faces) {
        if (!face->isSplit()) continue;
        for (int k = 0; k < 4; ++k) {
          glm::dvec3 v[3] = {face->verts[0]->normalizedVert, face->verts[1]->normalizedVert,
                             face->verts[2]->normalizedVert};
          cornersOfChild(k, v[0], v[1], v[2]);
          for (int c = 0; c < 3; ++c) {
            ASSERT_EQ(v[c], face->children[k]->verts[c]->normalizedVert)
                << std::hex << face->children[k]->uniqueID << " corner " << c;
          }
          ++checked;
        }
      }
    }
    EXPECT_GT(checked, 1000);
  }
}

TEST(TerrainCollision, WalkStartsAtTheLeafUnderTheCentreWhateverCameBefore) {
  // Small boxes about directions on the edges and corners of finest leaves and a rounding step off
  // them, each walked after a walk elsewhere: the first face reported is the leaf the descent from
  // the base face finds for the box centre's direction.
  TestServerTerrain& terrain = points_test::regionTerrain();
  auto other = points_test::makeTerrain();
  std::mt19937_64 rng(11);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<glm::dvec3> directions;
  for (int i = 0; i < 40; ++i) {
    const glm::dvec3 d = glm::normalize(
        kRegionCentre + glm::dvec3(gauss(rng), gauss(rng), gauss(rng)) * (kRegionRadius * 0.3));
    const TerrainFace* leaf = terrain.loadedLeafForDirection(d);
    points_test::appendEdgeDirections(*leaf, directions);
  }
  auto smallBoxAt = [&](const Terrain& t, const glm::dvec3& d) {
    const glm::dvec3 p = t.getLoadedTerrainPointAtPoint(d) * kScale;
    return std::pair<btVector3, btVector3>(toBt(p - glm::dvec3(0.01)), toBt(p + glm::dvec3(0.01)));
  };
  for (size_t i = 0; i < directions.size(); ++i) {
    const glm::dvec3& d = directions[i];
    const auto [lo, hi] = smallBoxAt(terrain, d);
    const glm::dvec3 loR = toGlm(lo) / kScale, hiR = toGlm(hi) / kScale;
    const TerrainFace* expected = terrain.loadedLeafForDirection(glm::normalize(loR + (hiR - loR) * 0.5));
    // Before it: the same box, the box of the next direction, one on the far side of the planet,
    // one on another terrain.
    const std::pair<const Terrain*, glm::dvec3> before[] = {
        {&terrain, d},
        {&terrain, directions[(i + 1) % directions.size()]},
        {&terrain, -kRegionCentre},
        {other.get(), d}};
    for (const auto& [previousTerrain, previous] : before) {
      const auto [previousLo, previousHi] = smallBoxAt(*previousTerrain, previous);
      Collector ignored(*previousTerrain);
      previousTerrain->processAllTriangles(&ignored, previousLo, previousHi);
      Collector collector(terrain);
      terrain.processAllTriangles(&collector, lo, hi);
      ASSERT_FALSE(collector.triangles.empty()) << "direction " << i;
      EXPECT_EQ(collector.triangles[0].face, expected->uniqueID) << "direction " << i;
    }
  }
}

TEST(TerrainCollision, BodyMovingAcrossLeavesStartsEachWalkAtTheLeafUnderItsCentre) {
  // Bodies moving in small steps, each asked about step after step as a physics world asks, with
  // other bodies asked about in between: the steps carry them over edges and corners of the leaves
  // they were in (into leaves of other parents and, at the border, of another level), and each walk
  // starts at the leaf the descent from the base face finds for the box centre's direction.
  auto border = makeBorderTerrain();
  const glm::dvec3 borderAcross = glm::normalize(glm::cross(kBorderPoint, glm::dvec3(0, 1, 0)));
  struct Case {
    const char* name;
    Terrain* terrain;
    glm::dvec3 centre;
    double spread;  // of the starting points, planet radii
    glm::dvec3 towards;  // every body heads this way, give or take
    double step;    // physics units per step
  };
  const Case cases[] = {
      {"finest region, short steps", &points_test::regionTerrain(), kRegionCentre,
       kRegionRadius * 0.3, glm::dvec3(0.3, 0.8, -0.5), 0.15},
      {"finest region, longer steps", &points_test::regionTerrain(), kRegionCentre,
       kRegionRadius * 0.3, glm::dvec3(-0.7, 0.1, 0.7), 0.7},
      {"across the level border", border.get(), kBorderPoint, 2e-4, -borderAcross, 150.0},
  };
  std::mt19937_64 rng(57);
  std::normal_distribution<double> gauss(0.0, 1.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kBodies = 6, kSteps = 60;
    std::vector<glm::dvec3> dirs, headings;
    for (int b = 0; b < kBodies; ++b) {
      const glm::dvec3 d =
          glm::normalize(c.centre + glm::dvec3(gauss(rng), gauss(rng), gauss(rng)) * c.spread);
      const glm::dvec3 h = c.towards + glm::dvec3(gauss(rng), gauss(rng), gauss(rng)) * 0.3;
      dirs.push_back(d);
      headings.push_back(glm::normalize(h - d * glm::dot(h, d)));
    }
    std::vector<FaceID> lastLeaf(kBodies, 0);
    int leafChanges = 0;
    std::set<int> startLevels;
    for (int step = 0; step < kSteps; ++step) {
      for (int b = 0; b < kBodies; ++b) {
        const glm::dvec3 d = glm::normalize(dirs[b] + headings[b] * (step * c.step / kScale));
        const glm::dvec3 p = c.terrain->getLoadedTerrainPointAtPoint(d) * kScale;
        const btVector3 lo = toBt(p - glm::dvec3(0.5)), hi = toBt(p + glm::dvec3(0.5));
        const glm::dvec3 loR = toGlm(lo) / kScale, hiR = toGlm(hi) / kScale;
        const TerrainFace* expected =
            c.terrain->loadedLeafForDirection(glm::normalize(loR + (hiR - loR) * 0.5));
        Collector collector(*c.terrain);
        c.terrain->processAllTriangles(&collector, lo, hi);
        ASSERT_FALSE(collector.triangles.empty()) << "body " << b << " step " << step;
        ASSERT_EQ(collector.triangles[0].face, expected->uniqueID) << "body " << b << " step " << step;
        leafChanges += step > 0 && lastLeaf[b] != expected->uniqueID;
        lastLeaf[b] = expected->uniqueID;
        startLevels.insert(expected->level);
      }
    }
    // The bodies crossed into other leaves often (and, at the border, into the other level).
    EXPECT_GT(leafChanges, kBodies * 3);
    if (c.terrain == border.get()) {
      EXPECT_EQ(startLevels, (std::set<int>{12, 14}));
    }
  }
}

TEST(TerrainCollision, BoxesScatteredAboutAPlaceStartAtTheLeafUnderTheirCentres) {
  // Small boxes at random about a few places, asked about one after another in no order, as boxes
  // scattered over an area are: most fall in a leaf no walk started in lately, and many beside a
  // face some levels up that a walk passed for a box nearby rather than in it. Each walk starts at
  // the leaf the descent from the base face finds for the box centre's direction.
  TestServerTerrain& terrain = points_test::regionTerrain();
  std::mt19937_64 rng(23);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uniform_real_distribution<double> half(0.01, 1.0);
  std::uniform_int_distribution<int> pick(0, 3);
  std::vector<glm::dvec3> places;
  for (int i = 0; i < 4; ++i) {
    places.push_back(glm::normalize(
        kRegionCentre + glm::dvec3(gauss(rng), gauss(rng), gauss(rng)) * (kRegionRadius * 0.3)));
  }
  std::set<FaceID> starts;
  for (int i = 0; i < 2000; ++i) {
    // Within a few tens of physics units of the place.
    const glm::dvec3 offset = glm::dvec3(gauss(rng), gauss(rng), gauss(rng)) * (12.0 / kScale);
    const glm::dvec3 d = glm::normalize(places[pick(rng)] + offset);
    const glm::dvec3 p = terrain.getLoadedTerrainPointAtPoint(d) * kScale;
    const glm::dvec3 h(half(rng));
    const btVector3 lo = toBt(p - h), hi = toBt(p + h);
    const glm::dvec3 loR = toGlm(lo) / kScale, hiR = toGlm(hi) / kScale;
    const TerrainFace* expected =
        terrain.loadedLeafForDirection(glm::normalize(loR + (hiR - loR) * 0.5));
    Collector collector(terrain);
    terrain.processAllTriangles(&collector, lo, hi);
    ASSERT_FALSE(collector.triangles.empty()) << "box " << i;
    ASSERT_EQ(collector.triangles[0].face, expected->uniqueID) << "box " << i;
    starts.insert(expected->uniqueID);
  }
  // The boxes fell in many leaves.
  EXPECT_GT(starts.size(), 100u);
}

TEST(TerrainCollision, WalkAfterTheTreeChangedStartsAtTheLeafThere) {
  // Walks about one point while the tree there is split finer, merged back and split again: each
  // starts at the leaf the descent from the base face finds then.
  auto terrain = points_test::makeTerrain();
  const glm::dvec3 d = kRegionCentre;
  for (const int level : {12, 16, 0, 14, 0}) {
    SCOPED_TRACE(level);
    if (level) {
      terrain_test::subdivideAroundPoint(*terrain, d, level, 1e-4);
    } else {
      terrain_test::removeAnchors(*terrain);
    }
    const glm::dvec3 p = terrain->getLoadedTerrainPointAtPoint(d) * kScale;
    const btVector3 lo = toBt(p - glm::dvec3(0.01)), hi = toBt(p + glm::dvec3(0.01));
    const glm::dvec3 loR = toGlm(lo) / kScale, hiR = toGlm(hi) / kScale;
    const TerrainFace* expected = terrain->loadedLeafForDirection(glm::normalize(loR + (hiR - loR) * 0.5));
    EXPECT_EQ(expected->level, level ? level : 5);
    for (int repeat = 0; repeat < 2; ++repeat) {
      Collector collector(*terrain);
      terrain->processAllTriangles(&collector, lo, hi);
      ASSERT_FALSE(collector.triangles.empty());
      EXPECT_EQ(collector.triangles[0].face, expected->uniqueID);
    }
  }
}

TEST(TerrainCollision, EachWalkReadsItsOwnFaceIdentifiers) {
  TestServerTerrain& terrain = points_test::regionTerrain();
  std::mt19937_64 rng(43);
  std::normal_distribution<double> gauss(0.0, 1.0);
  auto groundAt = [&](const glm::dvec3& offset) {
    const glm::dvec3 d = glm::normalize(kRegionCentre + offset * (kRegionRadius * 0.3));
    return std::make_pair(d, terrain.getLoadedTerrainPointAtPoint(d));
  };

  // A callback that walks the same terrain again elsewhere, before and after reading its own.
  {
    const auto [d, ground] = groundAt(glm::dvec3(0.1, -0.2, 0.3));
    const auto [d2, ground2] = groundAt(glm::dvec3(-0.5, 0.4, 0.1));
    const glm::dvec3 half(2.0 / kScale);
    struct Nested : public btTriangleCallback {
      Nested(const Terrain& t, glm::dvec3 l, glm::dvec3 h) : terrain(t), lo(l), hi(h) {}
      void processTriangle(btVector3*, int, int index) override {
        const FaceID before = terrain.faceIDForTriangleIndex(index);
        inner = trianglesInBox(terrain, lo, hi);
        outer.push_back(before);
        EXPECT_EQ(terrain.faceIDForTriangleIndex(index), before) << "the inner walk changed it";
      }
      const Terrain& terrain;
      glm::dvec3 lo, hi;
      std::vector<FaceID> outer;
      std::vector<ReportedTriangle> inner;
    } nested(terrain, ground2 - half, ground2 + half);
    terrain.processAllTriangles(&nested, toBt((ground - half) * kScale),
                                toBt((ground + half) * kScale));
    std::vector<FaceID> alone;
    for (const ReportedTriangle& t : trianglesInBox(terrain, ground - half, ground + half)) {
      alone.push_back(t.face);
    }
    EXPECT_EQ(nested.outer, alone);
    ASSERT_FALSE(nested.inner.empty());
    EXPECT_EQ(nested.inner[0].face, terrain.getFaceOnPathForPoint(d2)->uniqueID);
    EXPECT_EQ(terrain.faceIDForTriangleIndex(0), 0u) << "no walk runs now";
  }

  // Two physics worlds over the terrain: a ray of one reports its hit while a ray of the other,
  // started from the first one's result callback, has walked in between.
  {
    TerrainWorld first(terrain), second(terrain);
    struct RayWithAnotherInside : public TerrainClosestRayResultCallback {
      RayWithAnotherInside(const btVector3& from, const btVector3& to, btCollisionWorld& other,
                           const btVector3& otherFrom, const btVector3& otherTo)
          : TerrainClosestRayResultCallback(from, to),
            other(other),
            otherFrom(otherFrom),
            otherTo(otherTo) {}
      btScalar addSingleResult(btCollisionWorld::LocalRayResult& result, bool inWorld) override {
        TerrainClosestRayResultCallback inner(otherFrom, otherTo);
        other.rayTest(otherFrom, otherTo, inner);
        innerFace = inner.hitFaceID;
        return TerrainClosestRayResultCallback::addSingleResult(result, inWorld);
      }
      btCollisionWorld& other;
      btVector3 otherFrom, otherTo;
      FaceID innerFace = 0;
    };
    int apart = 0;
    for (int i = 0; i < 20; ++i) {
      const auto [d, ground] = groundAt(glm::dvec3(gauss(rng), gauss(rng), gauss(rng)));
      const auto [d2, ground2] = groundAt(glm::dvec3(gauss(rng), gauss(rng), gauss(rng)));
      auto rayOver = [&](const glm::dvec3& dir, const glm::dvec3& g) {
        return std::make_pair(toBt(g * kScale + dir * 3.0), toBt(g * kScale - dir * 3.0));
      };
      const auto [from, to] = rayOver(d, ground);
      const auto [from2, to2] = rayOver(d2, ground2);
      TerrainClosestRayResultCallback alone(from, to), alone2(from2, to2);
      first.world->rayTest(from, to, alone);
      second.world->rayTest(from2, to2, alone2);
      ASSERT_TRUE(alone.hasHit() && alone2.hasHit());
      apart += alone.hitFaceID != alone2.hitFaceID;
      RayWithAnotherInside interleaved(from, to, *second.world, from2, to2);
      first.world->rayTest(from, to, interleaved);
      EXPECT_EQ(interleaved.hitFaceID, alone.hitFaceID);
      EXPECT_EQ(interleaved.innerFace, alone2.hitFaceID);
    }
    EXPECT_GT(apart, 15) << "rays over different faces";
  }

  // Walks on several threads at once over the one terrain.
  {
    std::vector<std::pair<glm::dvec3, glm::dvec3>> boxes;
    for (int i = 0; i < 200; ++i) {
      const glm::dvec3 ground = groundAt(glm::dvec3(gauss(rng), gauss(rng), gauss(rng))).second;
      const glm::dvec3 half(3.0 / kScale);
      boxes.push_back({ground - half, ground + half});
    }
    std::vector<std::vector<FaceID>> expected;
    for (const auto& [lo, hi] : boxes) {
      expected.emplace_back();
      for (const ReportedTriangle& t : trianglesInBox(terrain, lo, hi)) {
        expected.back().push_back(t.face);
      }
    }
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.push_back(platform::startEngineThread([&, t] {
        for (int round = 0; round < 3; ++round) {
          for (size_t b = 0; b < boxes.size(); ++b) {
            std::vector<FaceID> faces;
            for (const ReportedTriangle& tri : trianglesInBox(terrain, boxes[b].first,
                                                              boxes[b].second)) {
              faces.push_back(tri.face);
            }
            mismatches[t] += faces != expected[b];
          }
        }
      }));
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
  }
}

namespace {

// The faces of a walk alone over the box (planet radii).
std::vector<FaceID> facesInBox(const Terrain& terrain, const glm::dvec3& lo, const glm::dvec3& hi) {
  std::vector<FaceID> faces;
  for (const ReportedTriangle& t : trianglesInBox(terrain, lo, hi)) faces.push_back(t.face);
  return faces;
}

}  // namespace

TEST(TerrainCollision, WalkInsideAWalkOverTheSameFacesReportsWhatEachWouldAlone) {
  // Each callback of the outer walk walks the same box again, and a box overlapping it: every
  // inner walk takes faces the outer one has taken, and the outer one goes on taking faces after
  // each inner one has ended.
  TestServerTerrain& terrain = points_test::regionTerrain();
  const glm::dvec3 d = glm::normalize(kRegionCentre + glm::dvec3(0.2, 0.1, -0.3) * kRegionRadius * 0.3);
  const glm::dvec3 ground = terrain.getLoadedTerrainPointAtPoint(d);
  const glm::dvec3 half(6.0 / kScale), shift(3.0 / kScale);
  const std::vector<FaceID> same = facesInBox(terrain, ground - half, ground + half);
  const std::vector<FaceID> overlapping =
      facesInBox(terrain, ground - half + shift, ground + half + shift);
  ASSERT_GT(same.size(), 4u);
  struct WalksAgain : public btTriangleCallback {
    WalksAgain(const Terrain& t, glm::dvec3 l, glm::dvec3 h, glm::dvec3 s)
        : terrain(t), lo(l), hi(h), shift(s) {}
    void processTriangle(btVector3*, int, int index) override {
      outer.push_back(terrain.faceIDForTriangleIndex(index));
      innerSame.push_back(facesInBox(terrain, lo, hi));
      innerOverlapping.push_back(facesInBox(terrain, lo + shift, hi + shift));
    }
    const Terrain& terrain;
    glm::dvec3 lo, hi, shift;
    std::vector<FaceID> outer;
    std::vector<std::vector<FaceID>> innerSame, innerOverlapping;
  } walksAgain(terrain, ground - half, ground + half, shift);
  terrain.processAllTriangles(&walksAgain, toBt((ground - half) * kScale),
                              toBt((ground + half) * kScale));
  EXPECT_EQ(walksAgain.outer, same);
  for (size_t i = 0; i < walksAgain.outer.size(); ++i) {
    EXPECT_EQ(walksAgain.innerSame[i], same) << "inside callback " << i;
    EXPECT_EQ(walksAgain.innerOverlapping[i], overlapping) << "inside callback " << i;
  }
  EXPECT_EQ(facesInBox(terrain, ground - half, ground + half), same) << "a walk afterwards";
}

TEST(TerrainCollision, WalkAfterACallbackThrewReportsEveryFace) {
  // A callback that throws ends its walk part-way; the walks after it on the thread, over the same
  // faces, are whole.
  TestServerTerrain& terrain = points_test::regionTerrain();
  const glm::dvec3 d = glm::normalize(kRegionCentre + glm::dvec3(-0.3, 0.2, 0.1) * kRegionRadius * 0.3);
  const glm::dvec3 ground = terrain.getLoadedTerrainPointAtPoint(d);
  const glm::dvec3 half(6.0 / kScale);
  const std::vector<FaceID> whole = facesInBox(terrain, ground - half, ground + half);
  ASSERT_GT(whole.size(), 4u);
  struct Throws : public btTriangleCallback {
    void processTriangle(btVector3*, int, int index) override {
      if (index == 2) throw std::runtime_error("callback failed");
    }
  } throws;
  EXPECT_THROW(terrain.processAllTriangles(&throws, toBt((ground - half) * kScale),
                                           toBt((ground + half) * kScale)),
               std::runtime_error);
  EXPECT_EQ(terrain.faceIDForTriangleIndex(0), 0u) << "no walk runs now";
  EXPECT_EQ(facesInBox(terrain, ground - half, ground + half), whole);
  EXPECT_EQ(facesInBox(terrain, ground - half * 0.5, ground + half * 0.5).front(), whole.front());
}

TEST(TerrainCollision, WalkAfterAFullRoundOfWalkNumbersReportsEveryFace) {
  // The walks on a thread tell the faces each has taken by a number of the walk's own, which starts
  // again after 65535 walks: a walk that many walks after the last one over the same faces, with
  // the walks between elsewhere, reports them all again.
  TestServerTerrain& terrain = points_test::regionTerrain();
  auto groundAt = [&](const glm::dvec3& offset) {
    return terrain.getLoadedTerrainPointAtPoint(
        glm::normalize(kRegionCentre + offset * kRegionRadius));
  };
  const glm::dvec3 here = groundAt(glm::dvec3(0.3, 0.2, 0.2));
  const glm::dvec3 elsewhere = groundAt(glm::dvec3(-0.3, -0.2, -0.2));
  const glm::dvec3 half(4.0 / kScale);
  const std::vector<FaceID> away = facesInBox(terrain, elsewhere - half, elsewhere + half);
  const std::vector<FaceID> whole = facesInBox(terrain, here - half, here + half);
  ASSERT_GT(whole.size(), 4u);
  ASSERT_FALSE(away.empty());
  for (FaceID id : away) ASSERT_EQ(std::count(whole.begin(), whole.end(), id), 0);
  // The walk over the same faces is the 65535th after the last one there, each round.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    for (int i = 0; i < 65534; ++i) {
      Collector collector(terrain);
      terrain.processAllTriangles(&collector, toBt((elsewhere - half) * kScale),
                                  toBt((elsewhere + half) * kScale));
    }
    EXPECT_EQ(facesInBox(terrain, here - half, here + half), whole);
  }
}
