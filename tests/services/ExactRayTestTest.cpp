// The exact ray test against one object (limit boxes, named colliders, triangles, sub-models and
// the wind), and the ray primitives it shares with the ray test.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <unordered_set>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include "QueryTestFixture.h"
#include "services/ExactRayTest.h"

namespace {

using namespace services_test;

// Each case sends a ray along +x against a sphere and checks whether it hits and the parameter t
// that comes back. From outside, t is the near crossing: the origin (0, 0, 0) and the centre (5,
// 0, 0) with radius 1 give t = 5 - 1 = 4.
TEST(RayPrimitives, RaySphereTakesTheNearCrossingAheadOrTheFarOneFromInside) {
  struct Case {
    const char* name;
    glm::dvec3 origin, centre;
    double radiusSquared;
    bool hit;
    double t;
  };
  // From inside, t is the far crossing. From 4.5 that is 6 - 4.5 = 1.5. A ray that only touches at
  // y = 1 still hits, at t = 5. A start on the far surface, with the sphere behind it, counts as
  // no hit.
  const Case cases[] = {
      {"in front", {0, 0, 0}, {5, 0, 0}, 1.0, true, 4.0},
      {"from the centre", {5, 0, 0}, {5, 0, 0}, 1.0, true, 1.0},
      {"from inside, off centre", {4.5, 0, 0}, {5, 0, 0}, 1.0, true, 1.5},
      {"grazing", {0, 1, 0}, {5, 0, 0}, 1.0, true, 5.0},
      {"beside", {0, 1.5, 0}, {5, 0, 0}, 1.0, false, 0.0},
      {"behind", {0, 0, 0}, {-5, 0, 0}, 1.0, false, 0.0},
      {"on the far surface", {6, 0, 0}, {5, 0, 0}, 1.0, false, 0.0},
  };
  // t starts at -1 so a hit that never writes it fails the comparison.
  for (const Case& c : cases) {
    double t = -1.0;
    ASSERT_EQ(raySphere(c.origin, {1, 0, 0}, c.centre, c.radiusSquared, t), c.hit) << c.name;
    if (c.hit) {
      EXPECT_DOUBLE_EQ(t, c.t) << c.name;
    }
  }
}

// The triangle lies in the plane z = 2. The weights come back as x / 4 and y / 4, the shares of
// corners l and n. For example, (1, 2) gives 0.25 and 0.5.
TEST(RayPrimitives, RayTriangleDoubleHitsBothSidesAndReportsTBehindTheOrigin) {
  const glm::dvec3 k(0, 0, 2), l(4, 0, 2), n(0, 4, 2);
  struct Case {
    const char* name;
    glm::dvec3 origin, dir;
    bool hit;
    double t, u, v;
  };
  // A hit from either face counts. So does a crossing behind the origin, reported as a negative t.
  // A point on the edge, where the weights sum to 1, counts, while the sum 1.5 at (3, 3) does not.
  // A ray lying in the plane misses.
  const Case cases[] = {
      {"front", {1, 1, 0}, {0, 0, 1}, true, 2.0, 0.25, 0.25},
      {"back", {1, 2, 5}, {0, 0, -1}, true, 3.0, 0.25, 0.5},
      {"behind the origin", {1, 1, 3}, {0, 0, 1}, true, -1.0, 0.25, 0.25},
      {"on an edge", {2, 2, 0}, {0, 0, 1}, true, 2.0, 0.5, 0.5},
      {"outside", {3, 3, 0}, {0, 0, 1}, false, 0, 0, 0},
      {"outside, back side", {-1, 1, 5}, {0, 0, -1}, false, 0, 0, 0},
      {"parallel", {-1, 1, 2}, {1, 0, 0}, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    glm::dvec2 weights;
    double t = 0.0;
    ASSERT_EQ(rayTriangleDouble(c.origin, c.dir, k, l, n, weights, t), c.hit) << c.name;
    if (!c.hit) continue;
    EXPECT_DOUBLE_EQ(t, c.t) << c.name;
    EXPECT_DOUBLE_EQ(weights.x, c.u) << c.name;
    EXPECT_DOUBLE_EQ(weights.y, c.v) << c.name;
  }
}

// The pivot lies at (3, 4) from the frame position, so the direction towards it is (0.6, 0.8).
// That makes the kept axis (0.8, 0, -0.6).
TEST(Wind, BendingTurnsAboutAHorizontalAxisAndKeepsLengths) {
  const glm::vec2 pivot(3.0f, 4.0f), framePos(0.0f, 0.0f);
  const glm::vec3 point(0.2f, 1.0f, -0.4f);
  // No amplitude and no lean: no turn.
  const glm::vec3 still = windBend(pivot, framePos, point, 26.0f, 0.0f, 0.0f, 0.7f);
  EXPECT_NEAR(glm::length(still - point), 0.0f, 1e-6f);
  // Any turn moves the point but keeps its distance from the origin, which is why the length is
  // compared.
  const glm::vec3 bent = windBend(pivot, framePos, point, 26.0f, 0.2f, 0.1f, 0.7f);
  EXPECT_GT(glm::length(bent - point), 0.01f);
  EXPECT_NEAR(glm::length(bent), glm::length(point), 1e-5f);
  // The axis (dz, 0, -dx) of the direction towards the pivot stays where it is.
  const glm::vec3 axis(0.8f, 0.0f, -0.6f);
  EXPECT_NEAR(glm::length(windBend(pivot, framePos, axis, 26.0f, 0.2f, 0.1f, 0.7f) - axis), 0.0f, 1e-6f);
}

// The wind vector in the frame comes out as a unit vector whatever the length of the vector passed
// in.
TEST(Wind, DisplacementGrowsWithHeightAndStrength) {
  const WindFrame frame = windFrameFor(glm::normalize(glm::dvec3(0.3, 0.8, -0.5)), {0.4, 0.1, -0.7});
  EXPECT_NEAR(glm::length(frame.wind), 1.0f, 1e-6f);
  // g stands for a small offset in renderer units. The lambda measures how far the displacement
  // moves it.
  const glm::vec3 g(0.001f, 0.01f, 0.002f);
  const glm::vec2 framePos(0.5f, -0.2f);
  auto moved = [&](float height, float strength) {
    return glm::length(windDisplace(frame, g, framePos, height, 0.3f, strength) - g);
  };
  EXPECT_LT(moved(1.5f, 0.0f), 1e-7f) << "no strength, no sway";
  EXPECT_LT(moved(0.0f, 0.08f), 1e-7f) << "the ground stays";
  EXPECT_GT(moved(1.5f, 0.08f), moved(0.5f, 0.08f));
  EXPECT_GT(moved(1.5f, 0.08f), moved(1.5f, 0.02f));
}

// A QueryTest fixture that calls rayTestObject on one hand-placed object. Here the cases set the
// wind and the limit boxes.
class ExactRayTest : public QueryTest {
 protected:
  // The ray from (east, up) to (east2, up2) physics units against the object, along north 0.
  struct Ray {
    glm::dvec3 start, dir;
    double maxLength;
  };
  // The ray's direction is a unit vector and its maxLength is in physics units. The start and the
  // end are world positions.
  Ray ray(double east, double up, double east2, double up2) const {
    const glm::dvec3 start = at(east, up), end = at(east2, up2);
    return {start, glm::normalize(end - start), glm::length(end - start) * kPhysicsScale};
  }
  // The object stands upright at the origin with its bounding sphere centred half a unit up. Its
  // radius is 3 units unless a case passes another.
  SnapshotObject objectWith(int32_t modelIndex, double radiusUnits = 3.0) const {
    SnapshotObject object;
    object.uniqueID = 0x77;
    object.pos = at(0, 0);
    object.direction = glm::normalize(object.pos);
    object.centre = at(0, 0.5);
    object.radius = radiusUnits * kToWorld;
    object.radiusSquared = object.radius * object.radius;
    object.rotation = glm::quat_cast(upright());
    object.modelIndex = modelIndex;
    return object;
  }
  // Distance in physics units, or -1 for no hit.
  double test(const SnapshotObject& object, const Ray& r, const std::string& group = "",
              glm::dvec3* normalOut = nullptr) {
    // Starting from a fresh set each call checks that the object is recorded as tested exactly
    // once.
    std::unordered_set<uint64_t> tested;
    double distance = 0.0;
    glm::dvec3 normal = normalOut ? *normalOut : glm::dvec3(0.0);
    const bool hit = rayTestObject(object, tested, lookup(), r.start, r.dir, r.maxLength, group, distance, normal,
                                   wind);
    // Holds on a miss as well as on a hit.
    EXPECT_EQ(tested.count(object.uniqueID), 1u);
    if (normalOut) *normalOut = normal;
    if (!hit) {
      EXPECT_EQ(distance, FLT_MAX);
      return -1.0;
    }
    return distance * kPhysicsScale;
  }
  // A unit cube standing on the origin; with a limit box where given.
  Model& cube(int32_t index, float windS = 1.0f, const glm::vec3* limitsCentre = nullptr) {
    // The faces form a unit box centred half a unit up, so a ray at height 0.5 from east -5 enters
    // at -0.5, at distance 4.5. The first component of windStrength is the model's s.
    Model& model = customModel(index);
    addBoxFaces(model, {0, 0.5f, 0}, glm::vec3(0.5f));
    model.windStrength = glm::vec2(windS, 1.0f);
    if (limitsCentre) model.boxGroups["rayTestLimits"].push_back(colliderBox(*limitsCentre, glm::vec3(0.6f)));
    return model;
  }

  // Each test changes the wind strength, phase and origin from these values.
  WindInputs wind{player, {1.0, 0.0, 0.3}, 0.1f, 0.0f};
};

// The table shows the rule: a limit box the ray misses ends the test unless s is at most 0.999 and
// the wind strength is at least 1.
TEST_F(ExactRayTest, LimitBoxesBoundTheTriangleTestUnlessThePlantSways) {
  const glm::vec3 around(0, 0.5f, 0), elsewhere(0, 5.0f, 0);
  struct Case {
    const char* name;
    const glm::vec3* limits;
    float s, windStrength;
    bool hit;
  };
  const Case cases[] = {
      {"no limit boxes", nullptr, 1.0f, 0.1f, true},
      {"limits around the cube", &around, 1.0f, 0.1f, true},
      {"limits elsewhere", &elsewhere, 1.0f, 0.1f, false},
      {"limits elsewhere, still air on a stiff model", &elsewhere, 1.0f, 3.0f, false},
      {"limits elsewhere, a swaying model in wind 1", &elsewhere, 0.5f, 1.0f, true},
      {"limits elsewhere, a swaying model in calm air", &elsewhere, 0.5f, 0.99f, false},
      {"limits elsewhere, s of exactly 0.999 in wind 2", &elsewhere, 0.999f, 2.0f, true},
      {"limits elsewhere, s above 0.999 in wind 2", &elsewhere, 0.9995f, 2.0f, false},
  };
  // The index is raised before each case, so every case gets a fresh model, 1001 and on.
  int32_t index = 1000;
  for (const Case& c : cases) {
    cube(++index, c.s, c.limits);
    wind.windStrength = c.windStrength;
    const double distance = test(objectWith(index), ray(-5, 0.5, 5, 0.5));
    if (c.hit) {
      EXPECT_NEAR(distance, 4.5, 1e-3) << c.name;
    } else {
      EXPECT_EQ(distance, -1.0) << c.name;
    }
  }
}

// The parent's limit box is elsewhere, so even the sub-model's cube in the ray's path is not hit.
// Clearing the sub-models leaves nothing to hit.
TEST_F(ExactRayTest, AMissedLimitBoxAlsoSkipsTheSubModels) {
  const glm::vec3 elsewhere(0, 5.0f, 0);
  cube(1001, 1.0f, &elsewhere);
  cube(1002);
  SnapshotObject object = objectWith(1001);
  object.subModels.push_back({at(0, 0), glm::quat_cast(upright()), 1002, 1.0});
  EXPECT_EQ(test(object, ray(-5, 0.5, 5, 0.5)), -1.0);
  object.modelIndex = -1;  // without a model of its own, the sub-model is tested
  EXPECT_NEAR(test(object, ray(-5, 0.5, 5, 0.5)), 4.5, 1e-3);
  object.subModels.clear();
  EXPECT_EQ(test(object, ray(-5, 0.5, 5, 0.5)), -1.0);
}

// The expected numbers put the "terrainClear" box's west face at -1.1 and the triangles' west face
// at -1. A ray at 0.3 lies inside both boxes' heights, so it enters at 5 - 1.1 = 3.9.
TEST_F(ExactRayTest, TheBuildPlatformsNamedBoxesCountOnlyInsideItsLimitBoxes) {
  // "terrainClear" reaches 0.6 units up, "rayTestLimits" only 0.4.
  const SnapshotObject platform = objectWith(shelf.indexOf("buildPlatform"));
  glm::dvec3 normal(0.0);
  EXPECT_EQ(test(platform, ray(-5, 0.5, 5, 0.5), "terrainClear", &normal), -1.0);
  const double distance = test(platform, ray(-5, 0.3, 5, 0.3), "terrainClear", &normal);
  EXPECT_NEAR(distance, 5.0 - 1.1, 1e-3);
  // The slab test's normal of the entry face, turned into the world: along the ray's travel.
  EXPECT_NEAR(glm::dot(normal, frame.east), 1.0, 1e-6);
  // Without a group the platform's triangles are hit, with their outward normal.
  EXPECT_NEAR(test(platform, ray(-5, 0.1, 5, 0.1), "", &normal), 4.0, 1e-3);
  EXPECT_NEAR(glm::dot(normal, frame.east), -1.0, 1e-6);
}

// The sphere of radius 0.5 at height 0.5 is entered at -0.5. That gives 4.5, the same as the cube.
TEST_F(ExactRayTest, ANamedSphereSetsTheDistanceButLeavesTheNormal) {
  Model& model = customModel(1001);
  model.sphereGroups["probe"].push_back({glm::vec3(0, 0.5f, 0), 0.5f});
  const glm::dvec3 sentinel(7.0, 7.0, 7.0);
  glm::dvec3 normal = sentinel;
  EXPECT_NEAR(test(objectWith(1001), ray(-5, 0.5, 5, 0.5), "probe", &normal), 4.5, 1e-3);
  EXPECT_EQ(normal, sentinel);
  EXPECT_EQ(test(objectWith(1001), ray(-5, 0.5, 5, 0.5), "", &normal), -1.0) << "spheres only with a group";

  // A box farther along the ray sets its normal first; the nearer sphere keeps it.
  model.boxGroups["probe"].push_back(colliderBox({2.0f, 0.5f, 0}, glm::vec3(0.25f)));
  // The box is entered at 1.75, at distance 6.75. The result keeps the sphere's smaller 4.5 with
  // the box's +east normal.
  normal = sentinel;
  EXPECT_NEAR(test(objectWith(1001), ray(-5, 0.5, 5, 0.5), "probe", &normal), 4.5, 1e-3);
  EXPECT_NEAR(glm::dot(normal, frame.east), 1.0, 1e-6);
}

// The sphere decides only whether the model is tested at all. The triangles' distance stays bound
// by the ray's own length.
TEST_F(ExactRayTest, TheBoundingSphereSetsNoLengthLimit) {
  cube(1001);
  SnapshotObject object = objectWith(1001, 0.2);
  object.centre = at(20, 0.5);  // a sphere far along the ray, beyond its end
  EXPECT_NEAR(test(object, ray(-5, 0.5, 5, 0.5)), 4.5, 1e-3);
  // This ray ends at -0.6, short of the face at -0.5.
  EXPECT_EQ(test(object, ray(-5, 0.5, -0.6, 0.5)), -1.0) << "the triangles count only within the segment";
  object.centre = at(0, 5);  // a ray that misses the sphere never reaches the model
  // Cleared so that requests() counts only this call's look-ups of the model.
  requested.clear();
  EXPECT_EQ(test(object, ray(-5, 0.5, 5, 0.5)), -1.0);
  EXPECT_EQ(requests(1001), 0u);
  // Widened to radius 10 so the start at -2 lies inside. The face at -0.5 is then 1.5 along.
  object.centre = at(0, 0.5);  // starting inside the sphere goes on whatever the direction
  object.radius = 10.0 * kToWorld;
  object.radiusSquared = object.radius * object.radius;
  EXPECT_NEAR(test(object, ray(-2, 0.5, 5, 0.5)), 1.5, 1e-3);
}

// The test finds where the wind moves one leaf by applying windDisplace itself. It then checks
// that the object test hits that moved place and no longer the still one.
TEST_F(ExactRayTest, ASwayingTreeIsHitWhereTheWindPutsIt) {
  const int32_t treeIndex = shelf.indexOf("tree");
  const Model& tree = shelf.get(treeIndex);
  ASSERT_FLOAT_EQ(tree.windStrength.x, 0.6f);
  const SnapshotObject object = objectWith(treeIndex);
  wind.renderOrigin = at(3, 0, 2);
  wind.windVector = frame.east * 0.8 + frame.north * 0.6;
  wind.windPhase = 0.4f;

  // A leaf triangle facing west, halfway up the crown.
  const ModelFace* leaf = nullptr;
  // Picks the most west-facing triangle whose centroid lies between heights 1.4 and 2.0, so that
  // an eastward ray meets its face.
  for (const ModelFace& face : tree.faces) {
    const float y = (face.positions[0].y + face.positions[1].y + face.positions[2].y) / 3.0f;
    if (face.faceNormal.x < -0.6f && y > 1.4f && y < 2.0f &&
        (!leaf || face.faceNormal.x < leaf->faceNormal.x)) {
      leaf = &face;
    }
  }
  ASSERT_NE(leaf, nullptr);

  // Where the wind puts its corners at strength 2.
  const glm::dmat3 rotation = upright();
  const WindFrame windFrame = windFrameFor(wind.renderOrigin, wind.windVector);
  const glm::vec3 framed = windFrame.toFrame * glm::vec3((object.pos - wind.renderOrigin) * 100000.0);
  // The strength expected at wind 2 is (1 - 0.6) x 0.1 x 2 = 0.08. It falls to 0 at wind 1.
  const float strength = (1.0f - 0.6f) * 0.1f * 2.0f;
  // Model units times toRenderer give renderer units, the scale windDisplace works in. Dividing by
  // 100000 brings the result back to world units.
  const double toRenderer = 100000.0 * kToWorld;
  glm::dvec3 swayedCentroid(0.0), stillCentroid(0.0);
  for (const glm::vec3& v : leaf->positions) {
    // windDisplace takes the untouched height v.y, since the sway grows with height above the
    // model's base.
    const glm::vec3 g(rotation * (glm::dvec3(v) * toRenderer));
    const glm::vec3 out = windDisplace(windFrame, g, glm::vec2(framed.x, framed.z), v.y, wind.windPhase, strength);
    swayedCentroid += object.pos + glm::dvec3(out) / 100000.0;
    stillCentroid += object.pos + rotation * (glm::dvec3(v) * kToWorld);
  }
  swayedCentroid /= 3.0;
  stillCentroid /= 3.0;
  ASSERT_GT(glm::length(swayedCentroid - stillCentroid) * kPhysicsScale, 0.05) << "the wind moves the leaf";

  // The ray starts 3 units west of the target and runs 6 east, so a hit on the target reads
  // exactly 3.
  auto rayAt = [&](const glm::dvec3& target) {
    const glm::dvec3 start = target - frame.east * (3.0 * kToWorld);
    return Ray{start, frame.east, 6.0};
  };
  wind.windStrength = 2.0f;
  EXPECT_NEAR(test(object, rayAt(swayedCentroid)), 3.0, 1e-3);
  wind.windStrength = 1.0f;  // exactly 1: nothing sways
  EXPECT_NEAR(test(object, rayAt(stillCentroid)), 3.0, 1e-3);
  const double stillDistance = test(object, rayAt(swayedCentroid));
  // The still leaf may lie off this ray or elsewhere along it. Either a miss or a distance away
  // from 3 shows that the swayed place is no longer hit.
  EXPECT_TRUE(stillDistance < 0.0 || std::fabs(stillDistance - 3.0) > 0.01) << stillDistance;
}

}  // namespace
