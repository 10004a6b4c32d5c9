// The manager's spatial side: radius, type, neighbourhood and direction queries, placeholders,
// bounding spheres, the bodies it gives objects, and the motion reports of dynamic bodies.

#include <cfloat>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <glm/gtc/matrix_transform.hpp>

#include "GOMTestFixture.h"
#include "objects/Model.h"
#include "objects/PhysicsShapes.h"

namespace gom_test {
namespace {

// A quarter turn about the z axis.
const glm::dmat3 kQuarterTurn = glm::dmat3(glm::rotate(glm::dmat4(1.0), glm::half_pi<double>(), glm::dvec3(0, 0, 1)));

// Collects the ids only, dropping order and duplicates.
std::set<uint64_t> idsOf(const std::vector<GOMObjectDistance>& entries) {
  std::set<uint64_t> ids;
  for (const GOMObjectDistance& entry : entries) ids.insert(entry.objectID);
  return ids;
}

class GOMQueriesTest : public GOMTest {
 protected:
  GOMQueriesTest() { splitOcean(21); }
  // at() throws if the object has no physics record, so a missing body fails loudly.
  btRigidBody& firstBody(uint64_t id) { return *world.physics->objectRecords.at(id).bodies.front(); }
};

// ---- Radius queries ------------------------------------------------------------------------------

TEST_F(GOMQueriesTest, RadiusQueriesScanObjectsFromTheThresholdAndLookInNearFacesBelowIt) {
  placeStored(1, face, at(0.0));
  // Loaded but listed on no face: only a scan finds it.
  gom.loadObject(2, face, face, true, nullptr, nullptr, PHYSICS_TYPE_NONE, false, RENDER_TYPE_STATIC, 4,
                 at(3.0), glm::dmat3(1.0), glm::dvec3(0.0), 1.0f);
  // Reached by neither the scan nor the near faces at either radius.
  placeStored(3, face, at(40.0));  // beyond both radii
  const int32_t set = gom.createObjectSet("s");
  // Holds only the unlisted object 2, so only a scan can find a member of it.
  const int32_t onlyUnlisted = gom.createObjectSet("unlisted");
  const int32_t empty = gom.createObjectSet("empty");
  for (uint64_t id : {1, 2, 3}) gom.addObjectToSet(id, set);
  gom.addObjectToSet(2, onlyUnlisted);

  const double threshold = GOM::kSmallRadiusThreshold;
  // Pinned so a change to the threshold shows up here first.
  ASSERT_EQ(threshold, 2.5033950805664062e-6);
  // The next double below the threshold, the largest radius that uses the face lookup.
  const double below = std::nextafter(threshold, 0.0);
  const glm::dvec3 p = at(0.0);
  // At the threshold the scan finds 1 and 2. Below it only the faces near p are read, and 2 is on
  // no face list.
  const std::set<uint64_t> scanned{1, 2};
  const std::set<uint64_t> nearFaces{1};

  EXPECT_EQ(idsOf(gom.getAllGameObjectsWithinRadiusOfPos(p, threshold)), scanned);
  EXPECT_EQ(idsOf(gom.getAllGameObjectsWithinRadiusOfPos(p, below)), nearFaces);
  EXPECT_EQ(idsOf(gom.getGameObjectsInSetWithinRadiusOfPos(set, p, threshold)), scanned);
  EXPECT_EQ(idsOf(gom.getGameObjectsInSetWithinRadiusOfPos(set, p, below)), nearFaces);
  // Object 2 lies 3 units away yet counts, while one step below the threshold it is not found.
  EXPECT_TRUE(gom.getGameObjectExistsInSetWithinRadiusOfPos(onlyUnlisted, p, threshold));
  EXPECT_FALSE(gom.getGameObjectExistsInSetWithinRadiusOfPos(onlyUnlisted, p, below));
  // An empty set gives nothing whichever path is taken.
  EXPECT_TRUE(gom.getGameObjectsInSetWithinRadiusOfPos(empty, p, threshold).empty());
  EXPECT_FALSE(gom.getGameObjectExistsInSetWithinRadiusOfPos(empty, p, threshold));

  // Distances are squared and measured from the positions.
  for (const GOMObjectDistance& entry : gom.getAllGameObjectsWithinRadiusOfPos(p, threshold)) {
    // Squared, and compared exactly: the query must compute the distance the same way.
    const glm::dvec3 offset = gom.getObject(entry.objectID)->pos - p;
    EXPECT_EQ(entry.distance2, glm::dot(offset, offset));
  }

  // Normalised: every set asked for has an entry; distances from the normalised positions.
  const auto bySet = gom.getGameObjectsInSetsWithinNormalizedRadiusOfPos({set, empty, 99}, up, threshold);
  // One entry per requested set, including 99, which was never created.
  ASSERT_EQ(bySet.size(), 3u);
  EXPECT_EQ(idsOf(bySet.at(set)), scanned);
  EXPECT_TRUE(bySet.at(empty).empty() && bySet.at(99).empty());
  for (const GOMObjectDistance& entry : bySet.at(set)) {
    // From normalizedPos to up, not from the full positions.
    const glm::dvec3 offset = gom.getObject(entry.objectID)->normalizedPos - up;
    EXPECT_EQ(entry.distance2, glm::dot(offset, offset));
  }
  EXPECT_EQ(idsOf(gom.getGameObjectsInSetsWithinNormalizedRadiusOfPos({set}, up, below).at(set)), nearFaces);
}

TEST_F(GOMQueriesTest, TheTypesQueryTakesEveryObjectOfTheNearFacesWhateverTheRadius) {
  placeStored(1, face, surfaceAt(face->centerNormalized), "", typeIndex("rock"));
  placeStored(2, face, surfaceAt(face->centerNormalized, 1.0), "", typeIndex("crate"));
  // At a corner of the face, with a radius that reaches no object but holds the corner.
  const glm::dvec3 corner = face->verts[0]->normalizedVert * glm::length(ground);
  const double radius = 1e-9;
  // The radius query finds nothing at this radius.
  EXPECT_TRUE(gom.getAllGameObjectsWithinRadiusOfPos(corner, radius).empty());
  // The types query still returns the rock, because it takes every object of the near faces
  // whatever the radius.
  EXPECT_EQ(gom.getGameObjectsOfTypesWithinRadiusOfPos({typeIndex("rock")}, corner, radius),
            std::vector<uint64_t>{1});
  // An empty type list, or a type no object has, gives nothing.
  EXPECT_TRUE(gom.getGameObjectsOfTypesWithinRadiusOfPos({}, corner, radius).empty());
  EXPECT_TRUE(gom.getGameObjectsOfTypesWithinRadiusOfPos({typeIndex("tree")}, corner, radius).empty());
}

TEST_F(GOMQueriesTest, TheDirectionQueryNeverReturnsObjectsAsFarAsTheTarget) {
  const int32_t set = gom.createObjectSet("s");
  struct Entry {
    uint64_t id;
    double eastUnits;
  };
  // Units east along one line: 0xa between start and target, 0xb at the target, 0xc beyond it, 0xd
  // and 0xe behind the start.
  for (Entry e : {Entry{0xa, 4.0}, Entry{0xb, 10.0}, Entry{0xc, 12.0}, Entry{0xd, -3.0}, Entry{0xe, -8.0}}) {
    placeStored(e.id, face, at(e.eastUnits));
    gom.addObjectToSet(e.id, set);
  }
  // The target is 0xb's position, 10 units east.
  const glm::dvec3 target = gom.getObject(0xb)->pos;
  struct Case {
    double nearRadiusUnits;
    std::set<uint64_t> expected;
  };
  // Ahead and nearer always; behind only within the near radius; at or beyond the target never.
  for (const Case& c : {Case{0.0, {0xa}}, Case{5.0, {0xa, 0xd}}, Case{1000.0, {0xa, 0xd, 0xe}}}) {
    SCOPED_TRACE(c.nearRadiusUnits);
    // With near radius 0 only 0xa comes back. With 5, 0xd (3 behind) joins. With 1000, 0xe (8
    // behind) joins too. 0xb and 0xc never come back.
    const auto found = gom.findObjectsInDirectionInSet(at(0.0), target, 0.5, set, c.nearRadiusUnits * kModelUnit);
    std::set<uint64_t> ids;
    for (const GOMObjectInDirection& entry : found) {
      ids.insert(entry.objectID);
      // 0xa lies ahead of the start and gets a dot of 1; the objects behind get -1.
      const double expectedDot = entry.objectID == 0xa ? 1.0 : -1.0;
      EXPECT_NEAR(entry.dot, expectedDot, 1e-6);
      // Unlike the radius queries this distance is not squared.
      EXPECT_NEAR(entry.distance, glm::length(gom.getObject(entry.objectID)->pos - at(0.0)), 1e-18);
    }
    EXPECT_EQ(ids, c.expected);
  }
}

TEST_F(GOMQueriesTest, ObjectsCloseToAnObjectAreThoseOfItsFaceAndTheFacesAroundIt) {
  // The face across edge 1, which must be as fine as the object's face.
  TerrainFace* neighbour = terrain.getNeighborFace(face, 1);
  ASSERT_EQ(neighbour->level, 21);
  placeStored(1, face, surfaceAt(face->centerNormalized));
  placeStored(2, face, surfaceAt(face->centerNormalized, 1.0));
  placeStored(3, neighbour, surfaceAt(neighbour->centerNormalized));
  // On the far side of the planet, so on no face near object 1.
  placeStored(4, faceAt(-direction), surfaceAt(-direction));
  // A stale id on the face list, which must be skipped.
  face->objectIDs->insert(77);  // an id whose object is gone
  const std::vector<uint64_t> close = gom.getGameObjectsCloseToObject(1);
  EXPECT_EQ(std::set<uint64_t>(close.begin(), close.end()), (std::set<uint64_t>{1, 2, 3}));
  // Each object appears once: the gone id 77 and the far object 4 are left out.
  EXPECT_EQ(close.size(), 3u);
  // An unknown object has no face and so nothing close.
  EXPECT_TRUE(gom.getGameObjectsCloseToObject(99).empty());
}

// ---- Placeholders --------------------------------------------------------------------------------

TEST_F(GOMQueriesTest, PlaceholderRotationsIgnoreTheObjectsRotationAndOffsetsFollowIt) {
  const int32_t crate = modelIndex("crate");
  const NodeTransform& camera = gom.getModel(crate)->placeholders.at("icon_camera");
  const glm::dmat3 cameraRotation = glm::dmat3(glm::mat3_cast(camera.rotation));
  // The placeholder's own rotation is not the identity, so an object's turn wrongly folded in
  // would change the result.
  ASSERT_GT(glm::length(cameraRotation[0] - glm::dvec3(1, 0, 0)), 0.1);

  GameObject* turned = placeStored(1, face, at(0.0), "crate", 4, PHYSICS_TYPE_STATIC_MODEL_COLLIDERS, kQuarterTurn);
  turned->scale = 2.0;
  // The turned object with scale 2 still gets the placeholder's bare rotation.
  EXPECT_EQ(gom.getPlaceholderRotationForObject(1, "icon_camera"), cameraRotation);
  EXPECT_EQ(gom.getPlaceholderRotationForModel(crate, "icon_camera"), cameraRotation);
  // Offset equals the object's rotation times (placeholder translation times scale), in model
  // units.
  const glm::dvec3 offset = kQuarterTurn * (glm::dvec3(camera.translation) * 2.0) * kModelUnit;
  EXPECT_EQ(gom.getOffsetForPlaceholderInObject(1, "icon_camera"), offset);
  EXPECT_EQ(gom.getOffsetForPlaceholderInModel(crate, kQuarterTurn, 2.0, "icon_camera"), offset);
  // The local offset is the raw translation, without rotation, scale or unit.
  EXPECT_EQ(gom.getLocalOffsetForPlaceholderInModel(crate, "icon_camera"), glm::dvec3(camera.translation));
  EXPECT_EQ(gom.getPlaceholderScaleForModel(crate, "static_box"), glm::dvec3(0.5));

  // Missing placeholders are logged and give the neutral values; a missing object is silent.
  EXPECT_EQ(gom.getOffsetForPlaceholderInObject(1, "handle"), glm::dvec3(0.0));
  EXPECT_EQ(gom.getPlaceholderRotationForModel(crate, "handle"), glm::dmat3(1.0));
  // Both misses on the crate are logged, each with the model's file name.
  EXPECT_EQ(logLinesContaining("WARNING: no model placeholder found:handle in model:crate.glb").size(), 2u);
  EXPECT_EQ(gom.getPlaceholderRotationForObject(99, "icon_camera"), glm::dmat3(1.0));
  // A missing object returns the identity without adding a log line.
  EXPECT_EQ(logLinesContaining("no model placeholder").size(), 2u);
}

// ---- Bounds and bodies ---------------------------------------------------------------------------

TEST_F(GOMQueriesTest, BoundingSpheresComeFromTheModelsSphereOrItsUnrotatedBounds) {
  GameObject* tree = gom.loadObject(1, face, face, true, nullptr, nullptr, PHYSICS_TYPE_NONE, false,
                                    RENDER_TYPE_STATIC, 1, at(0.0), kQuarterTurn, glm::dvec3(0.0), 2.0f);
  GameObject* crate = gom.loadObject(2, face, face, true, nullptr, nullptr, PHYSICS_TYPE_NONE, false,
                                     RENDER_TYPE_STATIC, 4, at(5.0), kQuarterTurn, glm::dvec3(0.0), 2.0f);
  // The bounding sphere is set up when the model is attached here.
  gom.setModelIndex(1, modelIndex("tree"));
  gom.setModelIndex(2, modelIndex("crate"));
  const Model& treeModel = *tree->model;
  const Model& crateModel = *crate->model;
  ASSERT_FALSE(treeModel.hasBoundingSphere);
  ASSERT_TRUE(crateModel.hasBoundingSphere);

  ASSERT_TRUE(tree->hasBoundingSphere);
  // The tree model has no sphere, so its bounds centre is used: scaled but not rotated, although
  // the object is turned.
  EXPECT_EQ(tree->boundingSphereCentre, tree->pos + glm::dvec3(treeModel.boundsCentre) * 2.0 * kModelUnit);
  // The radius is half the bounds diagonal, scaled.
  const glm::dvec3 halfDiagonal = glm::dvec3(treeModel.boundsMax - treeModel.boundsMin) * 0.5 * 2.0 * kModelUnit;
  EXPECT_NEAR(tree->boundingRadius, glm::length(halfDiagonal), 1e-18);
  EXPECT_EQ(tree->boundingRadiusSquared, tree->boundingRadius * tree->boundingRadius);

  ASSERT_TRUE(crate->hasBoundingSphere);
  // The crate's own sphere centre is rotated with the object, unlike the bounds centre above.
  expectNearVector(crate->boundingSphereCentre,
                   crate->pos + kQuarterTurn * (glm::dvec3(crateModel.boundingSphereCentre) * 2.0) * kModelUnit);
  EXPECT_NEAR(crate->boundingRadius, crateModel.boundingSphereRadius * 2.0 * kModelUnit, 1e-18);

  // Without a model nothing is added and no sphere is made.
  GameObject* bare = gom.loadObject(3, face, face, true, nullptr, nullptr, PHYSICS_TYPE_STATIC_BOX, false,
                                    RENDER_TYPE_STATIC, 4, at(9.0), glm::dmat3(1.0), glm::dvec3(0.0), 1.0f);
  // No model index was set, so nothing is added: no sphere and no body for the static box.
  gom.addObjectToWorld(bare);
  EXPECT_FALSE(bare->hasBoundingSphere || bare->inPhysics);
  EXPECT_EQ(world.physics->objectRecords.count(3), 0u);
}

TEST_F(GOMQueriesTest, BoundsThatAreNotFiniteGiveNoBoxBodyAndNoSphere) {
  // What reading a model whose files are all missing leaves.
  auto missing = std::make_unique<Model>();
  missing->modelIndex = -3;
  missing->name = "missing.glb";
  // Inverted infinite bounds. The centre works out as inf plus (-inf), which is NaN.
  missing->boundsMax = glm::vec3(-std::numeric_limits<float>::infinity());
  missing->boundsMin = glm::vec3(std::numeric_limits<float>::infinity());
  missing->boundsCentre = missing->boundsMin + (missing->boundsMax - missing->boundsMin) * 0.5f;
  // Put straight into the cache so getModel(-3) finds it without building anything.
  gom.models[-3] = std::move(missing);

  GameObject* box = placeStored(1, face, at(0.0), "", 4, PHYSICS_TYPE_STATIC_BOX);
  GameObject* other = placeStored(2, face, at(3.0), "", 4, PHYSICS_TYPE_STATIC_BOX);
  GameObject* falling = placeStored(3, face, at(6.0, 5.0), "", 4, PHYSICS_TYPE_NONE);
  // Neither the static boxes, nor the dynamic body asked for next, get a body from these bounds.
  for (uint64_t id : {1, 2, 3}) gom.setModelIndex(id, -3);
  falling->setDynamicPhysics(true);
  for (GameObject* object : {box, other, falling}) {
    EXPECT_FALSE(object->inPhysics);
    EXPECT_FALSE(object->hasBoundingSphere);
  }
  EXPECT_TRUE(world.physics->objectRecords.empty());
  // One log line for the model, though three objects use it.
  EXPECT_EQ(logLinesContaining("model -3 (missing.glb) has no finite bounds").size(), 1u);
}

TEST_F(GOMQueriesTest, DynamicBoxesSitOnTheModelsDynamicBoxOrItsBounds) {
  // A barrel whose dynamic box is turned, and a crate, which has none.
  auto turnedBarrel = std::make_unique<Model>(*gom.getModel(modelIndex("barrel")));
  turnedBarrel->dynamicBox.rotation = kQuarterTurn;
  turnedBarrel->dynamicBox.inverseRotation = glm::transpose(kQuarterTurn);
  gom.models[-4] = std::move(turnedBarrel);
  const Model& barrel = *gom.getModel(-4);
  const Model& crate = *gom.getModel(modelIndex("crate"));

  // A frame whose columns are east, up and their cross product, not the identity.
  const glm::dmat3 frame = glm::dmat3(east, up, glm::cross(east, up));
  GameObject* barrelObject = placeStored(1, face, at(0.0, 20.0), "", 5, PHYSICS_TYPE_NONE, frame);
  GameObject* crateObject = placeStored(2, face, at(5.0, 20.0), "", 4, PHYSICS_TYPE_NONE, frame);
  gom.setModelIndex(1, -4);
  gom.setModelIndex(2, modelIndex("crate"));
  // Scales are set before the bodies are made, so the shapes use them.
  barrelObject->scale = 2.0;
  crateObject->scale = 2.0;
  barrelObject->setDynamicPhysics(true);
  crateObject->setDynamicPhysics(true);
  ASSERT_TRUE(barrelObject->inPhysics && crateObject->inPhysics);

  const btTransform& barrelBody = firstBody(1).getWorldTransform();
  // Origins are in physics units, hence the division. The box centre is added scaled to the
  // object's position.
  expectNearVector(toGlmVector(barrelBody.getOrigin()) / Terrain::kPhysicsScale,
                   barrelObject->pos + glm::dvec3(barrel.dynamicBox.centre) * 2.0 * kModelUnit);
  // The body's basis is the object's frame times the box's own turn.
  expectNearMatrix(toGlmMatrix(barrelBody.getBasis()), frame * kQuarterTurn);
  const auto* barrelShape = static_cast<btBoxShape*>(world.physics->objectRecords.at(1).shapes.front().get());
  // Half extents are scaled by 2 but carry no model unit.
  expectNearVector(toGlmVector(barrelShape->getHalfExtentsWithMargin()), glm::dvec3(barrel.dynamicBox.halfExtents) * 2.0);

  const btTransform& crateBody = firstBody(2).getWorldTransform();
  // The crate has no dynamic box, so its bounds centre and half size take its place.
  expectNearVector(toGlmVector(crateBody.getOrigin()) / Terrain::kPhysicsScale,
                   crateObject->pos + glm::dvec3(crate.boundsCentre) * 2.0 * kModelUnit);
  expectNearMatrix(toGlmMatrix(crateBody.getBasis()), frame);
  const auto* crateShape = static_cast<btBoxShape*>(world.physics->objectRecords.at(2).shapes.front().get());
  expectNearVector(toGlmVector(crateShape->getHalfExtentsWithMargin()),
                   glm::dvec3(crate.boundsMax - crate.boundsMin) * 0.5 * 2.0);

  // A motion report of the turned box: the object's rotation takes the box's turn back out.
  lua("moves = {} package.loaded['test/gomManager'].manager.objectMatrixChangedFunction = "
      "function(id, pos, rotation, normalizedPos) moves[#moves + 1] = id end");
  const glm::dvec3 moved = at(1.0, 25.0);
  // A report with the turned basis: the object takes the position and gets back its unturned
  // frame, and the matrix function hears of it.
  EXPECT_TRUE(gom.dynamicObjectMoved(1, moved, glm::dvec3(0.0), frame * kQuarterTurn, true));
  EXPECT_EQ(barrelObject->pos, moved);
  expectNearMatrix(barrelObject->rotation, frame);
  EXPECT_EQ(lua("return moves[1]").cast<std::string>(), "1");
  // An id with no object is answered false.
  EXPECT_FALSE(gom.dynamicObjectMoved(99, moved, glm::dvec3(0.0), frame, true));
}

TEST_F(GOMQueriesTest, ADynamicObjectFallenThroughTheTerrainIsLiftedByItsRadiusAndStopped) {
  GameObject* crate = placeStored(0x2a, face, at(0.0, 10.0), "", 4, PHYSICS_TYPE_NONE);
  gom.setModelIndex(0x2a, modelIndex("crate"));
  crate->setDynamicPhysics(true);
  lua("moves = {} package.loaded['test/gomManager'].manager.objectMatrixChangedFunction = "
      "function(id, pos, rotation, normalizedPos) moves[#moves + 1] = id end");
  // Set on the body before the report, so its effect on the object and on the body can be told
  // apart.
  firstBody(0x2a).setLinearVelocity(btVector3(3.0, -40.0, 2.0));

  // The physics world reports the body well below the surface.
  const glm::dvec3 below = at(0.0, -30.0);
  // Moving the body this way acts as a report from the physics world at 30 units below.
  world.physics->setObjectTransform(0x2a, below, crate->rotation);
  const glm::dvec3 surface = terrain.getLoadedTerrainPointAtPoint(below);
  // The object is put on the terrain point under the report, lifted by its bounding radius along
  // the local up.
  expectNearVector(crate->pos, surface + glm::normalize(surface) * crate->boundingRadius);
  // The object keeps the velocity it had, while the body's is zeroed below.
  EXPECT_EQ(crate->velocity, glm::dvec3(3.0, -40.0, 2.0));
  // One line, with the id in hex.
  EXPECT_EQ(logLinesContaining("fall through terrain:2a").size(), 1u);
  EXPECT_EQ(toGlmVector(firstBody(0x2a).getLinearVelocity()), glm::dvec3(0.0));
  // The body is moved to the lifted position too, not left under the terrain.
  expectNearVector(toGlmVector(firstBody(0x2a).getWorldTransform().getOrigin()) / Terrain::kPhysicsScale,
                   crate->pos);
  EXPECT_GE(lua("return #moves").cast<int>(), 1);
}

// The report comes from inside the physics step: a script error is logged and the step finishes.
TEST_F(GOMQueriesTest, AScriptErrorInTheMatrixFunctionLeavesThePhysicsStepWhole) {
  GameObject* crate = placeStored(0x2a, face, at(0.0, 30.0), "", 4, PHYSICS_TYPE_NONE);
  gom.setModelIndex(0x2a, modelIndex("crate"));
  crate->setDynamicPhysics(true);
  lua("package.loaded['test/gomManager'].manager.objectMatrixChangedFunction = "
      "function() error('matrix function broke') end");
  const glm::dvec3 start = crate->pos;
  // A second of falling: some 5 units, more than the half unit between the object's position and
  // its box's centre, which the reports give.
  for (int i = 0; i < 60; ++i) world.stepPhysics(1.0 / 60.0);
  // The object's position moved more than two units down, so the reports kept reaching it despite
  // the error.
  EXPECT_LT(glm::length(crate->pos), glm::length(start) - 2.0 * kModelUnit);
  EXPECT_FALSE(logLinesContaining("matrix function broke").empty());
}

TEST_F(GOMQueriesTest, ScriptMovesRebuildStaticBodiesAndMoveDynamicOnes) {
  placeStored(1, face, at(0.0), "crate");
  GameObject* rolling = placeStored(2, face, at(10.0, 10.0), "", 4, PHYSICS_TYPE_NONE);
  gom.setModelIndex(2, modelIndex("crate"));
  rolling->setDynamicPhysics(true);
  btRigidBody* dynamicBody = &firstBody(2);

  // A static object moved by a script.
  gom.getObject(1)->setPosAndRotation(at(4.0), kQuarterTurn);
  const auto& staticRecord = world.physics->objectRecords.at(1);
  const glm::dvec3 boxCentre = glm::dvec3(gom.getModel(modelIndex("crate"))->staticBoxes[0].centre);
  // Its first body sits at the new position plus the crate's first static box centre, rotated with
  // the object.
  expectNearVector(toGlmVector(staticRecord.bodies[0]->getWorldTransform().getOrigin()) / Terrain::kPhysicsScale,
                   at(4.0) + kQuarterTurn * boxCentre * kModelUnit);

  rolling->setPosAndRotation(at(14.0, 10.0), kQuarterTurn);
  // The dynamic object keeps the same body, which is moved and turned in place.
  EXPECT_EQ(&firstBody(2), dynamicBody);
  expectNearMatrix(toGlmMatrix(dynamicBody->getWorldTransform().getBasis()), kQuarterTurn);
}

TEST_F(GOMQueriesTest, SubModelChangesRebuildStaticObjectsInTheNextUpdateOnly) {
  GameObject* still = placeStored(1, face, at(0.0), "crate");
  GameObject* moving = placeStored(2, face, at(5.0, 10.0), "crate");
  moving->setDynamicPhysics(true);
  const glm::dmat3 identity(1.0);
  const LuaRef nil(world.environment().state());
  // Both objects get the same sub-model.
  still->setSubModelForKey("lid", nil, modelIndex("barrel"), 1.0, RENDER_TYPE_STATIC, glm::dvec3(0.0),
                           identity, true, nil);
  moving->setSubModelForKey("lid", nil, modelIndex("barrel"), 1.0, RENDER_TYPE_STATIC, glm::dvec3(0.0),
                            identity, true, nil);
  // Only the static object is queued for a rebuild.
  EXPECT_EQ(gom.readdQueue, std::set<uint64_t>{1});
  const size_t bodiesBefore = world.physics->objectRecords.at(1).bodies.size();
  // The queue is worked through in the update.
  gom.update(1.0 / 60.0, 0.0, 1.0);
  // The barrel's collider joins the crate's.
  EXPECT_EQ(world.physics->objectRecords.at(1).bodies.size(), bodiesBefore + 1);
}

TEST_F(GOMQueriesTest, DestroyingTheManagerTakesItsBodiesOutOfThePhysicsWorld) {
  placeStored(1, face, at(0.0), "crate");
  placeStored(2, face, at(5.0), "rock");
  ASSERT_EQ(world.physics->objectRecords.size(), 2u);
  // The terrain's pointer to the manager is cleared before the manager is destroyed.
  world.terrain->gameObjectManager = nullptr;
  world.gom.reset();
  // Both bodies left the physics world with the manager.
  EXPECT_TRUE(world.physics->objectRecords.empty());
}

TEST(PlaneSide, TheTripleProductDecides) {
  const glm::dvec3 x(1, 0, 0), y(0, 1, 0);
  // The point is on the positive side when its dot product with the cross product of the two
  // vectors is positive; x cross y is z, so (0,0,1) gives 1.
  EXPECT_TRUE(isOnPositiveSideOfPlane({0, 0, 1}, x, y));
  EXPECT_FALSE(isOnPositiveSideOfPlane({0, 0, -1}, x, y));
  // A dot product of zero still counts as the positive side.
  EXPECT_TRUE(isOnPositiveSideOfPlane({5, -3, 0}, x, y));  // on the plane
  // Swapping the two vectors flips the cross product, and with it the side.
  EXPECT_FALSE(isOnPositiveSideOfPlane({0, 0, 1}, y, x));
}

}  // namespace
}  // namespace gom_test
