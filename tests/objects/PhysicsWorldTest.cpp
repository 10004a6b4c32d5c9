// The physics world on a real terrain: bodies and their filtering, motion reports, stepping by the
// test's clock, settling, and what happens when the manager answers or removes objects.

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include "PhysicsTestSupport.h"
#include "objects/PhysicsShapes.h"
#include "scripting/VXLuaRef.h"

namespace {

using namespace physics_test;

// A half-extent of 0.5 on each axis makes a cube one physics unit on a side.
const glm::dvec3 kHalfExtent(0.5, 0.5, 0.5);

class PhysicsWorldTest : public testing::Test {
 protected:
  // clock and gom are declared before physics, so they are built before makePhysics uses them and
  // destroyed after the world that points to them.
  PhysicsWorldTest() : physics(makePhysics(clock, gom)), frame(surfaceFrame()) {}

  btRigidBody& firstBody(uint64_t id) { return *recordOf(*physics, id).bodies.front(); }
  // The body's origin in world units.
  glm::dvec3 originOf(uint64_t id) {
    // Bullet holds positions in physics units, so the origin is scaled back to world units.
    return toGlmVector(firstBody(id).getWorldTransform().getOrigin()) * kToWorld;
  }
  // A dynamic box that nothing touches and that neither falls nor sleeps on its own.
  void addFloatingBox(uint64_t id, const glm::dvec3& velocity = glm::dvec3(0.0)) {
    // Placed 40 up and 30 north, away from the bodies the other tests set around the surface
    // point. Gravity is then cleared on this one body, so it does not fall.
    physics->addDynamicObject(id, 0, kHalfExtent, placeAbove(40.0, 0.0, 30.0), velocity, frame);
    firstBody(id).setGravity(btVector3(0.0, 0.0, 0.0));
  }
  void step(double seconds) {
    // The clock moves first, so update sees exactly `seconds` of elapsed time.
    clock.advance(seconds);
    physics->update();
  }

  TestClock clock;
  RecordingGOM gom;
  std::unique_ptr<ServerPhysics> physics;
  glm::dmat3 frame;
};

// Bodies in the broadphase: static object bodies are there only, not in the world's object list.
int proxyCount(Physics& physics) {
  const auto& broadphase = static_cast<const btDbvtBroadphase&>(*physics.broadphase);
  // Counts the leaves in both trees of Bullet's Dbvt broadphase, which includes bodies the
  // dynamics world does not list.
  return broadphase.m_sets[0].m_leaves + broadphase.m_sets[1].m_leaves;
}

std::string tagName(const btCollisionObject* body) {
  const auto* tag = static_cast<const PhysicsBodyTag*>(body->getUserPointer());
  // The user pointer is read as a PhysicsBodyTag. Terrain is named "terrain" and objects by their
  // id string, so pair names stay readable.
  if (tag->meshType == MeshTypeTerrain) return "terrain";
  return uniqueIDToString(tag->objectID);
}

TEST_F(PhysicsWorldTest, BodiesTouchOnlyWhatTheirGroupsAllow) {
  physics->addStaticBox(1, 0, kHalfExtent, placeAbove(5.0), frame);
  physics->addStaticBox(2, 0, kHalfExtent, placeAbove(5.3, 0.6), frame);    // overlaps 1
  physics->addStaticBox(3, 0, kHalfExtent, onSurface(0.0, 10.0), frame);    // half in the ground
  physics->addDynamicObject(4, 0, kHalfExtent, placeAbove(5.6, -0.8), glm::dvec3(0.0), frame);
  physics->addDynamicObject(5, 0, kHalfExtent, onSurface(0.3, -10.0), glm::dvec3(0.0), frame);
  step(1.0 / 60.0);

  std::set<std::string> touching;
  btDispatcher& dispatcher = *physics->dispatcher;
  for (int i = 0; i < dispatcher.getNumManifolds(); ++i) {
    const btPersistentManifold* manifold = dispatcher.getManifoldByIndexInternal(i);
    if (manifold->getNumContacts() == 0) continue;
    std::string a = tagName(manifold->getBody0()), b = tagName(manifold->getBody1());
    // The two names are sorted, so each pair has one spelling whichever body the manifold lists
    // first.
    if (b < a) std::swap(a, b);
    touching.insert(a + "-" + b);
  }
  // Boxes 1 and 2 overlap, and box 3 sits half in the ground, yet neither pair forms contacts.
  // Static masks of 2 and dynamic masks of 19 are checked in later tests.
  EXPECT_EQ(touching, (std::set<std::string>{"1-4", "5-terrain"}));
  // Stepping walks the terrain and the dynamic bodies only.
  EXPECT_EQ(physics->dynamicsWorld->getNumCollisionObjects(), 3);
  // Six leaves are the three static boxes plus the three bodies that stepping walks: the terrain
  // and two dynamic boxes.
  EXPECT_EQ(proxyCount(*physics), 6);
}

TEST_F(PhysicsWorldTest, DroppedBoxFallsRestsOnTheSurfaceAndSettlesOnce) {
  constexpr uint64_t kBox = 0x77;
  // The box's bottom starts 2.5 units above the ground.
  const glm::dvec3 start = onSurface(3.0);
  physics->addDynamicObject(kBox, 0, kHalfExtent, start, glm::dvec3(0.0), frame);
  const glm::dvec3 down = -glm::normalize(start);

  double lastRadius = glm::length(start);
  size_t reported = 0;
  int updates = 0;
  for (; updates < 800 && gom.settled.empty(); ++updates) {
    // TestClock truncates to whole nanoseconds. The extra 1e-9 s makes the step 50000001 ns, so
    // truncation cannot leave it below the 50 ms that six substeps need.
    step(0.05 + 1e-9);  // six substeps of 1/120 s
    ASSERT_FALSE(gom.moves.empty());
    // Every report carries the reported transform's origin in world units, flagged for the
    // terrain check.
    const MoveReport& last = gom.moves.back();
    EXPECT_EQ(last.id, kBox);
    EXPECT_TRUE(last.checkTerrain);
    const PhysicsDynamicObjectMotionState& state = *recordOf(*physics, kBox).motionStates.front();
    EXPECT_EQ(last.pos, toGlmVector(state.worldTransform.getOrigin()) * kToWorld);
    EXPECT_EQ(last.rotation, toGlmMatrix(state.worldTransform.getBasis()));
    // While it falls: one report per substep, straight towards the planet's centre.
    if (updates < 10) {
      EXPECT_EQ(gom.moves.size() - reported, 6u);
      for (size_t i = reported; i < gom.moves.size(); ++i) {
        const glm::dvec3 travelled = gom.moves[i].pos - start;
        // The sideways part of the travel, in physics units, must stay below 1e-6.
        EXPECT_LT(glm::length(travelled - down * glm::dot(travelled, down)) * kPhysicsScale, 1e-6);
        EXPECT_LE(glm::length(gom.moves[i].pos), lastRadius);
        EXPECT_GT(glm::dot(gom.moves[i].velocity, down), 0.0);
        lastRadius = glm::length(gom.moves[i].pos);
      }
    }
    reported = gom.moves.size();
  }
  EXPECT_LT(lastRadius, glm::length(start));
  // The report must come exactly once and name only this box.
  ASSERT_EQ(gom.settled, std::vector<uint64_t>{kBox}) << "after " << updates << " updates";
  // Once settled, the box leaves the set of dynamic objects.
  EXPECT_TRUE(physics->dynamicObjectIDs.empty());

  // Resting on the ground with its centre half its size above it.
  const glm::dvec3 centre = originOf(kBox);
  const glm::dvec3 ground = regionTerrain().getLoadedTerrainPointAtPoint(centre);
  // At rest, the centre should sit half the cube's size above the ground, within 0.1 units.
  EXPECT_NEAR(glm::length(centre - ground) * kPhysicsScale, 0.5, 0.1);
  EXPECT_GT(glm::length(centre), glm::length(ground));
  EXPECT_LT(glm::length(gom.moves.back().pos - centre) * kPhysicsScale, 1e-3);

  // Six more simulated seconds must not produce a second settle report.
  for (int i = 0; i < 120; ++i) step(0.05);
  EXPECT_EQ(gom.settled.size(), 1u);
}

TEST_F(PhysicsWorldTest, PausedWorldStepsNothingAndTheNextUpdateTakesAtMostOneSecond) {
  constexpr uint64_t kBox = 5;
  const glm::dvec3 start = placeAbove(30.0);
  physics->addDynamicObject(kBox, 0, kHalfExtent, start, glm::dvec3(0.0), frame);
  physics->speed = 0.0;
  step(3.0);
  EXPECT_TRUE(gom.moves.empty());
  // With speed 0 the step is zero, so no settle time accumulates.
  EXPECT_EQ(physics->settleCheckTime, 0.0);
  EXPECT_EQ(originOf(kBox), start);

  clock.advance(4.0);
  physics->speed = 1.0;
  physics->update();
  // Four seconds elapsed, but the step counts only 1 s.
  EXPECT_EQ(physics->settleCheckTime, 1.0);
  // One second cut to the 100 substeps of 1/120 s that the step allows: a free fall of 5/6 s.
  const double fallen = glm::length(start - originOf(kBox)) * kPhysicsScale;
  const double t = 100.0 / 120.0;
  // 0.5 × 10 × (5/6)^2 ≈ 3.47 units. The box starts 30 units up, so it cannot reach the ground.
  EXPECT_NEAR(fallen, 0.5 * 10.0 * t * t, 0.1);
}

TEST_F(PhysicsWorldTest, StepIsTheElapsedTimeClampedTimesTheSpeedCappedAtFive) {
  struct Case {
    double elapsed, speed, expected;
  };
  // Read from the cases: elapsed time is raised to at least 1e-4 s and held to at most 1 s, then
  // multiplied by a speed capped at 5. So 1e-5 s at speed 3 gives 3e-4, 0.1 s at speed 7 gives
  // 0.5, and 2.5 s at speed 0.5 gives 1 × 0.5. A speed of 1e-9 gives no step at all, not 3e-10.
  for (const Case& c : std::vector<Case>{{1e-5, 1.0, 1e-4},
                                         {1e-5, 3.0, 3e-4},
                                         {0.1, 7.0, 0.5},
                                         {2.5, 0.5, 0.5},
                                         {0.3, 1e-9, 0.0}}) {
    SCOPED_TRACE(testing::Message() << c.elapsed << " s at speed " << c.speed);
    TestClock caseClock;
    RecordingGOM caseManager;
    // A fresh world for each case, so settleCheckTime starts at zero and after one update equals
    // that update's step.
    auto world = makePhysics(caseClock, caseManager);
    world->speed = c.speed;
    caseClock.advance(c.elapsed);
    world->update();
    EXPECT_NEAR(world->settleCheckTime, c.expected, 1e-12);
  }
}

TEST_F(PhysicsWorldTest, SleepingBodySettlesAtTheNextCheck) {
  addFloatingBox(8);
  // The body is forced asleep, so the first settle check finds it asleep.
  firstBody(8).setActivationState(ISLAND_SLEEPING);
  step(0.6);
  EXPECT_TRUE(gom.settled.empty());
  // The total passes 1 s here (1.2 s), so the first check runs and reports the box.
  step(0.6);
  EXPECT_EQ(gom.settled, std::vector<uint64_t>{8});
  // Settling resets the slow-check count.
  EXPECT_EQ(recordOf(*physics, 8).slowCheckCount, 0);
  // The body stays as it was; only the report is done.
  EXPECT_EQ(physics->objectRecords.count(8), 1u);
  EXPECT_TRUE(physics->dynamicObjectIDs.empty());
}

TEST_F(PhysicsWorldTest, FourSlowChecksInARowSettleAndAFastOneStartsAgain) {
  addFloatingBox(9);
  // Bullet is kept from putting the body to sleep, so only the slow-check count can settle it.
  firstBody(9).setActivationState(DISABLE_DEACTIVATION);
  // Per settle check: the body's speed (physics units per second), the slow count after it, and
  // whether it is reported settled there.
  struct Check {
    double speed;
    int count;
    bool settled;
  };
  // A check at 1.0 units per second resets the count to 0. The count then needs four slow checks
  // in a row, which are reached only at the eighth check.
  const std::vector<Check> checks = {{0.1, 1, false}, {0.1, 2, false}, {0.1, 3, false},
                                     {1.0, 0, false}, {0.1, 1, false}, {0.1, 2, false},
                                     {0.1, 3, false}, {0.1, 4, true}};
  for (size_t i = 0; i < checks.size(); ++i) {
    SCOPED_TRACE(i);
    // The velocity is set before each check. With no gravity and nothing touching, the body keeps
    // roughly that speed through the check.
    firstBody(9).setLinearVelocity(btVector3(checks[i].speed, 0.0, 0.0));
    step(0.51);
    step(0.51);  // 1.02 simulated seconds: one check
    EXPECT_EQ(recordOf(*physics, 9).slowCheckCount, checks[i].count);
    EXPECT_EQ(gom.settled.size(), checks[i].settled ? 1u : 0u);
  }
}

TEST_F(PhysicsWorldTest, RefusedMoveStopsTheBodyWhereTheManagerPutIt) {
  constexpr uint64_t kBox = 12;
  const glm::dvec3 lifted = placeAbove(20.0, 3.0);
  physics->addDynamicObject(kBox, 0, kHalfExtent, placeAbove(10.0), glm::dvec3(0.0, -5.0, 0.0), frame);
  firstBody(kBox).setAngularVelocity(btVector3(0.3, 0.0, 0.0));
  bool lifting = false;
  // The first report is refused and the manager moves the object itself. setObjectTransform
  // reports that move again, and `lifting` lets the handler accept that nested report.
  gom.onMove = [&](const MoveReport& report) {
    if (lifting) return true;  // the report of the manager's own move
    lifting = true;
    physics->setObjectTransform(report.id, lifted, frame);
    return false;
  };
  // 0.01 s is at least one substep of 1/120 s.
  step(0.01);  // one substep
  ASSERT_GE(gom.moves.size(), 2u);
  // The second report comes from the manager's own setObjectTransform, at the lifted point.
  expectNear(gom.moves[1].pos, lifted, 1e-15);
  btRigidBody& body = firstBody(kBox);
  // After the refusal, the body's velocities and accumulated force are all zero.
  EXPECT_EQ(toGlmVector(body.getLinearVelocity()), glm::dvec3(0.0));
  EXPECT_EQ(toGlmVector(body.getAngularVelocity()), glm::dvec3(0.0));
  EXPECT_EQ(toGlmVector(body.getTotalForce()), glm::dvec3(0.0));
  EXPECT_LT(glm::length(originOf(kBox) - lifted) * kPhysicsScale, 1e-6);
}

TEST_F(PhysicsWorldTest, ReportThatRemovesTheObjectTouchesNothingOfIt) {
  // The manager removes the object while it hears of its move (a script's matrix callback can);
  // both answers. Clean under the address sanitizer.
  for (bool answer : {false, true}) {
    SCOPED_TRACE(answer);
    physics->addDynamicObject(20, 0, kHalfExtent, placeAbove(10.0), glm::dvec3(0.0), frame);
    physics->addDynamicObject(21, 0, kHalfExtent, placeAbove(10.0, 5.0), glm::dvec3(0.0), frame);
    gom.onMove = [&](const MoveReport& report) {
      // Only the box being reported removes itself, inside its own report.
      if (report.id == 20) physics->removeObject(20);
      return answer;
    };
    step(0.05);
    EXPECT_EQ(physics->objectRecords.count(20), 0u);
    // Box 21 stays dynamic after 20 is removed.
    EXPECT_EQ(physics->dynamicObjectIDs, (std::set<uint64_t>{21}));
    // The other box went on falling, and nothing reports the removed one again.
    gom.moves.clear();
    step(0.05);
    for (const MoveReport& move : gom.moves) EXPECT_EQ(move.id, 21u);
    EXPECT_FALSE(gom.moves.empty());
    // Box 21 is removed, so the next pass of the loop can add ids 20 and 21 afresh.
    physics->removeObject(21);
  }
}

TEST_F(PhysicsWorldTest, ModelWithoutStaticCollidersGetsNoRecord) {
  const Model& grass = *gom.getModel(modelIndex("grass"));
  // Grass makes no record. The transform change and the removal for id 30 that follow must report
  // no move.
  physics->addModelColliders(30, 1, 1.0, placeAbove(2.0), frame, grass);
  EXPECT_EQ(physics->objectRecords.count(30), 0u);
  physics->setObjectTransform(30, placeAbove(4.0), frame);
  physics->removeObject(30);
  // With no record for id 30, sub-model colliders add nothing, even from the crate.
  physics->addSubModelColliders(30, 1.0, placeAbove(2.0), frame, *gom.getModel(modelIndex("crate")));
  EXPECT_EQ(physics->objectRecords.count(30), 0u);
  EXPECT_TRUE(gom.moves.empty());
}

TEST_F(PhysicsWorldTest, CollidersArePlacedScaledAndFilteredAsStaticBodies) {
  const glm::dvec3 pos = placeAbove(12.0, 7.0);
  // The frame turned by 0.4 radians about the axis (0.2, 1.0, 0.1), which glm::rotate normalises.
  const glm::dmat3 rotation = frame * glm::dmat3(glm::rotate(glm::dmat4(1.0), 0.4, glm::dvec3(0.2, 1.0, 0.1)));
  const double s = 1.5;
  // Body origins are in physics units, so the expected origins are built from the position in
  // those units.
  const glm::dvec3 p = pos * kPhysicsScale;
  for (const char* name : {"crate", "rock", "tree"}) {
    SCOPED_TRACE(name);
    const Model& model = *gom.getModel(modelIndex(name));
    // Each model gets its own id, which keeps the three records apart.
    const uint64_t id = 40 + static_cast<uint64_t>(modelIndex(name));
    physics->addModelColliders(id, 6, s, pos, rotation, model);
    PhysicsObjectRecord& record = recordOf(*physics, id);
    ASSERT_EQ(record.bodies.size(), 1u);
    EXPECT_EQ(record.meshType, MeshTypeGameObject);
    EXPECT_EQ(record.objectID, id);
    EXPECT_EQ(record.objectTypeIndex, 6u);
    const btRigidBody& body = *record.bodies.front();
    EXPECT_EQ(body.getUserPointer(), &record);
    EXPECT_EQ(body.getFriction(), 0.8);
    // Group 16 with mask 2: a static collider meets only group 2. The dynamic box's mask of 19 is
    // 16 + 2 + 1.
    EXPECT_EQ(body.getBroadphaseHandle()->m_collisionFilterGroup, 16);
    EXPECT_EQ(body.getBroadphaseHandle()->m_collisionFilterMask, 2);
    EXPECT_TRUE(body.isStaticObject());
    const glm::dvec3 origin = toGlmVector(body.getWorldTransform().getOrigin());
    const glm::dmat3 basis = toGlmMatrix(body.getWorldTransform().getBasis());
    const btCollisionShape* shape = body.getCollisionShape();
    if (!model.staticBoxes.empty()) {
      const ColliderBox& box = model.staticBoxes.front();
      // The origin is the position plus the rotation applied to the box centre scaled by 1.5. The
      // basis is the rotation followed by the box's own rotation.
      expectNear(origin, p + rotation * (glm::dvec3(box.centre) * s), 1e-8);
      expectNear(basis, rotation * box.rotation, 1e-12);
      expectNear(toGlmVector(static_cast<const btBoxShape*>(shape)->getHalfExtentsWithMargin()),
                 glm::dvec3(box.halfExtents) * s, 1e-12);
    } else if (!model.staticSpheres.empty()) {
      const ColliderSphere& sphere = model.staticSpheres.front();
      expectNear(origin, p + rotation * (glm::dvec3(sphere.centre) * s), 1e-8);
      expectNear(basis, rotation, 1e-12);
      EXPECT_DOUBLE_EQ(static_cast<const btSphereShape*>(shape)->getRadius(), sphere.radius * s);
    } else {
      ASSERT_EQ(model.staticCones.size(), 1u);
      const ColliderCone& cone = model.staticCones.front();
      const glm::mat3 q = glm::mat3_cast(cone.rotation);
      // The centre of the cone's height, from its base centre, summed in single precision.
      const glm::vec3 middle = cone.centre + q * glm::vec3(0.0f, cone.height / 2.0f, 0.0f);
      // The cone's body sits at the middle of its height, not at its base centre.
      expectNear(origin, p + rotation * (glm::dvec3(middle) * s), 1e-8);
      expectNear(basis, rotation * glm::dmat3(q), 1e-12);
      const auto* coneShape = static_cast<const btConeShape*>(shape);
      EXPECT_DOUBLE_EQ(coneShape->getRadius(), cone.radius * s);
      EXPECT_DOUBLE_EQ(coneShape->getHeight(), cone.height * s);
    }
  }
}

TEST_F(PhysicsWorldTest, SubModelCollidersJoinTheRecordAndRemovalTakesEveryBody) {
  const Model& crate = *gom.getModel(modelIndex("crate"));
  const Model& rock = *gom.getModel(modelIndex("rock"));
  physics->addModelColliders(50, 2, 1.0, placeAbove(5.0), frame, crate);
  physics->addSubModelColliders(50, 0.5, placeAbove(6.0), frame, rock);
  PhysicsObjectRecord& record = recordOf(*physics, 50);
  ASSERT_EQ(record.bodies.size(), 2u);
  // One shape per body, kept in the record next to its body.
  EXPECT_EQ(record.shapes.size(), 2u);
  EXPECT_EQ(record.bodies[1]->getUserPointer(), &record);
  EXPECT_DOUBLE_EQ(static_cast<const btSphereShape*>(record.shapes[1].get())->getRadius(),
                   rock.staticSpheres.front().radius * 0.5);
  // Three leaves: the terrain and the object's two static bodies. After removal only the terrain's
  // leaf remains.
  EXPECT_EQ(proxyCount(*physics), 3);
  physics->removeObject(50);
  EXPECT_EQ(proxyCount(*physics), 1);
  EXPECT_EQ(physics->objectRecords.count(50), 0u);
}

TEST_F(PhysicsWorldTest, DynamicObjectIsOneFallingBoxInPlaceOfItsBodies) {
  const Model& crate = *gom.getModel(modelIndex("crate"));
  const glm::dvec3 pos = placeAbove(15.0);
  // The static crate body is made first, so the dynamic box below has to replace it.
  physics->addModelColliders(60, 3, 1.0, pos, frame, crate);
  physics->addDynamicObject(60, 3, glm::dvec3(0.5, 1.0, 1.5), pos, glm::dvec3(1.0, 2.0, 3.0), frame);
  PhysicsObjectRecord& record = recordOf(*physics, 60);
  ASSERT_EQ(record.bodies.size(), 1u);
  const btRigidBody& body = *record.bodies.front();
  // An inverse mass of 1 means a mass of 1.
  EXPECT_EQ(body.getInvMass(), 1.0);
  EXPECT_EQ(body.getBroadphaseHandle()->m_collisionFilterGroup, 2);
  EXPECT_EQ(body.getBroadphaseHandle()->m_collisionFilterMask, 19);
  EXPECT_EQ(body.getFriction(), 0.8);
  EXPECT_EQ(body.getLinearDamping(), 0.01);
  EXPECT_EQ(body.getAngularDamping(), 0.01);
  EXPECT_EQ(toGlmVector(body.getLinearVelocity()), glm::dvec3(1.0, 2.0, 3.0));
  // Gravity is 10 units per second squared toward the planet's centre, taken from the starting
  // position.
  expectNear(toGlmVector(body.getGravity()), -10.0 * glm::normalize(pos), 1e-12);
  EXPECT_EQ(physics->dynamicObjectIDs, (std::set<uint64_t>{60}));
  // The static body is gone: the terrain and the box remain.
  EXPECT_EQ(physics->dynamicsWorld->getNumCollisionObjects(), 2);
  EXPECT_EQ(proxyCount(*physics), 2);
}

TEST_F(PhysicsWorldTest, ManyStaticBodiesInARowKeepTheBroadphaseShallowAndFindable) {
  // Row after row, each beside the last: the order that grows a tree into chains.
  constexpr int kRows = 20, kColumns = 100;
  // Box i sits in column i % 100 and row i / 100, 2 units apart. Box 777, for example, is 154 east
  // and 14 north.
  for (int i = 0; i < kRows * kColumns; ++i) {
    physics->addStaticBox(100 + static_cast<uint64_t>(i), 1, glm::dvec3(0.5),
                          placeAbove(50.0, 2.0 * (i % kColumns), 2.0 * (i / kColumns)), frame);
  }
  const auto& broadphase = static_cast<const btDbvtBroadphase&>(*physics->broadphase);
  // The bound of 80 levels is far above log2(2000) ≈ 11, yet it rules out a tree that has grown
  // into long chains.
  EXPECT_LT(btDbvt::maxdepth(broadphase.m_sets[0].m_root), 80);
  for (int i : {0, 777, kRows * kColumns - 1}) {
    const double east = 2.0 * (i % kColumns), north = 2.0 * (i / kColumns);
    // A ray straight down from 60 to 40 units up passes through the box placed at 50.
    const PhysicsRayTestResult hit = physics->rayTest(placeAbove(60.0, east, north),
                                                      placeAbove(40.0, east, north), std::nullopt, 0);
    EXPECT_EQ(hit.objectID, 100u + static_cast<uint64_t>(i));
  }
}

TEST_F(PhysicsWorldTest, SetObjectTransformMovesTheFirstBodyAndReportsIt) {
  const Model& crate = *gom.getModel(modelIndex("crate"));
  physics->addModelColliders(70, 1, 1.0, placeAbove(5.0), frame, crate);
  const glm::dvec3 moved = placeAbove(5.0, 12.0);
  physics->setObjectTransform(70, moved, frame);
  // Exactly one report, with the new position and the frame.
  ASSERT_EQ(gom.moves.size(), 1u);
  EXPECT_EQ(gom.moves[0].id, 70u);
  expectNear(gom.moves[0].pos, moved, 1e-15);
  expectNear(gom.moves[0].rotation, frame, 1e-15);
  expectNear(originOf(70), moved, 1e-15);
  // The static body's bounds moved with it: a ray finds it at its new place only.
  const PhysicsRayTestResult there =
      physics->rayTest(placeAbove(5.2, 12.0, -5.0), placeAbove(5.2, 12.0, 5.0), std::nullopt, 0);
  EXPECT_TRUE(there.hitObject);
  const PhysicsRayTestResult before =
      physics->rayTest(placeAbove(5.2, 0.0, -5.0), placeAbove(5.2, 0.0, 5.0), std::nullopt, 0);
  // The same ray across the old place finds nothing there.
  EXPECT_FALSE(before.hitObject);
}

}  // namespace
