// The queries that fill the test world with the snapshot around a point and run a contact test
// in it, and the sphere test of object centres.
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include "foundation/Log.h"
#include "foundation/WorldUnits.h"
#include "objects/Model.h"
#include "objects/PhysicsTestWorld.h"
#include "services/PhysicsQueries.h"

namespace {

// The model's reach: its bounding sphere's radius, or half its bounding box's diagonal.
double modelRadius(const Model& model) {
  if (model.hasBoundingSphere) return model.boundingSphereRadius;
  // For example, bounds from (-1,-2,-2) to (1,2,2) have a diagonal of 6, which gives a reach of 3.
  return glm::length(glm::dvec3(model.boundsMax) - glm::dvec3(model.boundsMin)) * 0.5;
}

// A group that is present but empty counts as absent.
template <class T>
bool hasNonEmptyGroup(const std::map<std::string, std::vector<T>>& groups, const std::string& name) {
  auto found = groups.find(name);
  return found != groups.end() && !found->second.empty();
}

}  // namespace

// The test world is cleared and testGeneration bumped first. Any gather, even one that finds
// nothing, therefore ends a multi-model sequence. Each raster cell in the square then adds its
// terrain triangles and objects, each face and object once. Last, the terrain body is built.
void PhysicsQueries::gatherObjectsInBox(const glm::dvec3& centre, double radius, bool includeTerrain, bool useMeshes,
                                        std::optional<int32_t> setIndex, const std::string& groupName) {
  const std::set<uint32_t>* filter = resolvePhysicsSet(setIndex, PhysicsSetUser::BoxTest);
  testWorld->clearBodies();
  testWorld->objectRecords.clear();
  ++testGeneration;

  const std::optional<RasterSquare> square = querySquare(centre, radius);
  // Without a square, the world stays empty and createTerrainBody is not called.
  if (!square) return;

  std::lock_guard lock(liveVertsLock);
  const std::map<uint64_t, SnapshotObject>& objects = readObjects[readIndex];
  std::set<FaceID> facesAdded;
  std::set<uint64_t> objectsVisited;
  std::set<uint64_t> objectsAdded;
  for (int32_t row = square->rowMin; row <= square->rowMax; ++row) {
    for (int32_t col = square->colMin; col <= square->colMax; ++col) {
      const int32_t cell = rasterCellIndex(col, row);
      const uint8_t count = faceCount(readIndex, cell);
      // A cell without terrain faces contributes neither terrain nor objects.
      if (count == 0) continue;
      if (includeTerrain) {
        const FaceID* ids = cellFaces(readIndex, cell);
        for (uint8_t slot = 0; slot < count; ++slot) {
          if (!facesAdded.insert(ids[slot]).second) continue;
          const SnapshotFace* face = readFace(ids[slot]);
          if (!face) continue;
          const std::array<SnapshotVert*, 3>& verts = face->verts;
          testWorld->addTerrainTriangle(verts[0]->position, verts[1]->position, verts[2]->position);
        }
      }
      forEachObjectInCell(readIndex, cell, [&](uint64_t id) {
        // objectsVisited removes repeats across cells before the lookup and the filter.
        // addObjectToTestWorld keeps its own added set.
        if (!objectsVisited.insert(id).second) return;
        auto object = objects.find(id);
        if (object == objects.end()) return;
        if (filter && !filter->count(object->second.objectTypeIndex)) return;
        addObjectToTestWorld(id, objectsAdded, object->second, centre, radius, useMeshes, groupName);
      });
    }
  }
  testWorld->createTerrainBody();
}

// The object is added only when its bounding sphere overlaps the query sphere, for example query
// radius 2 and object radius 1 with centres less than 3 apart. The id is marked added even when
// rejected.
void PhysicsQueries::addObjectToTestWorld(uint64_t id, std::set<uint64_t>& added, const SnapshotObject& object,
                                          const glm::dvec3& centre, double radius, bool useMeshes,
                                          const std::string& groupName) {
  if (!added.insert(id).second) return;
  const glm::dvec3 offset = object.centre - centre;
  const double reach = radius + object.radius;
  if (!(glm::dot(offset, offset) < reach * reach)) return;
  if (object.modelIndex != -1) {
    testWorld->addObjectShapes(id, models(object.modelIndex), glm::mat3_cast(object.rotation), object.pos,
                               object.scale, useMeshes, groupName);
  }
  // Sub-models contribute only when meshes are used.
  if (!useMeshes) return;
  for (const SnapshotSubModel& sub : object.subModels) {
    if (sub.modelIndex == -1) continue;
    testWorld->addObjectShapes(id, models(sub.modelIndex), glm::mat3_cast(sub.rotation), sub.pos, sub.scale,
                               useMeshes, groupName);
  }
}

PhysicsContactResult PhysicsQueries::boxTest(const glm::dvec3& centre, const glm::dmat3& rotation,
                                             const glm::dvec3& halfExtents, bool useMeshes,
                                             std::optional<int32_t> setIndex, const std::string& groupName) {
  // For example, half-extents (3,4,0) give a gather radius of 5 * kModelUnit.
  gatherObjectsInBox(centre, glm::length(halfExtents) * kModelUnit, true, useMeshes, setIndex, groupName);
  return testWorld->boxTest(centre, rotation, halfExtents);
}

std::optional<PhysicsContactResult> PhysicsQueries::modelTest(const glm::dvec3& position, const glm::dmat3& rotation,
                                                              double scale, int32_t modelIndex,
                                                              const std::string& testedGroup,
                                                              const std::string& gatheredGroup, bool includeTerrain,
                                                              bool useMeshes, std::optional<int32_t> setIndex) {
  const Model& model = models(modelIndex);
  // Without a non-empty box or sphere group of that name, the result is nullopt and nothing is
  // gathered, so testGeneration is unchanged.
  if (!hasNonEmptyGroup(model.boxGroups, testedGroup) && !hasNonEmptyGroup(model.sphereGroups, testedGroup)) {
    return std::nullopt;
  }
  gatherObjectsInBox(position, scale * modelRadius(model) * kModelUnit, includeTerrain, useMeshes, setIndex,
                     gatheredGroup);
  return testWorld->contactTestModelColliders(position, rotation, scale, model, testedGroup);
}

void PhysicsQueries::startMultiModelTest(const glm::dvec3& position, double scale, int32_t modelIndex,
                                         const std::string& gatheredGroup, bool includeTerrain, bool useMeshes,
                                         std::optional<int32_t> setIndex) {
  const Model& model = models(modelIndex);
  multiTestModel = &model;
  // This gathers over twice the model's reach, unlike modelTest. It records the generation that
  // multiModelTest checks.
  gatherObjectsInBox(position, scale * modelRadius(model) * 2.0 * kModelUnit, includeTerrain, useMeshes, setIndex,
                     gatheredGroup);
  multiTestGeneration = testGeneration;
}

std::optional<PhysicsContactResult> PhysicsQueries::multiModelTest(const glm::dvec3& position,
                                                                   const glm::dmat3& rotation,
                                                                   const std::string& testedGroup) {
  // Any gather since startMultiModelTest changes testGeneration and ends the sequence. Each call
  // reuses the gathered bodies and tests at scale 1.0.
  if (multiTestGeneration != testGeneration || !multiTestModel) {
    VXLog("ERROR:multiModelTest called after a different test has been set up. Multi tests must be done in sequence "
          "without any other ray/model/box tests in between.");
    return std::nullopt;
  }
  return testWorld->contactTestModelColliders(position, rotation, 1.0, *multiTestModel, testedGroup);
}

// Only object centres strictly inside the radius count. Cells without terrain faces are skipped,
// as in the gather. The test world and testGeneration stay untouched.
PhysicsContactResult PhysicsQueries::objectCentersRadiusTest(const glm::dvec3& centre, double radius,
                                                             std::optional<int32_t> setIndex) {
  const std::set<uint32_t>* filter = resolvePhysicsSet(setIndex, PhysicsSetUser::ObjectCentersRadiusTest);
  PhysicsContactResult hits;
  const std::optional<RasterSquare> square = querySquare(centre, radius);
  if (!square) return hits;
  const std::map<uint64_t, SnapshotObject>& objects = readObjects[readIndex];
  const double radiusSquared = radius * radius;
  std::set<uint64_t> visited;
  for (int32_t row = square->rowMin; row <= square->rowMax; ++row) {
    for (int32_t col = square->colMin; col <= square->colMax; ++col) {
      const int32_t cell = rasterCellIndex(col, row);
      if (faceCount(readIndex, cell) == 0) continue;
      forEachObjectInCell(readIndex, cell, [&](uint64_t id) {
        if (!visited.insert(id).second) return;
        auto object = objects.find(id);
        if (object == objects.end()) return;
        if (filter && !filter->count(object->second.objectTypeIndex)) return;
        const glm::dvec3 offset = object->second.centre - centre;
        if (glm::dot(offset, offset) < radiusSquared) hits.objectIDs.push_back(id);
      });
    }
  }
  hits.hitObject = !hits.objectIDs.empty();
  return hits;
}

// Only the current read buffer's snapshot objects are checked.
bool PhysicsQueries::objectIsLoaded(uint64_t objectID) const { return readObjects[readIndex].count(objectID) != 0; }
