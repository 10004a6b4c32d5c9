// The path creator's life, its node geometry and the exchange of the two graph copies.
#include "server/PathCreator.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <glm/geometric.hpp>

#include "objects/GameObject.h"
#include "objects/Model.h"
#include "objects/Physics.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "scripting/VXLuaRef.h"
#include "server/ServerTerrain.h"
#include "terrain/EngineEnums.h"
#include "terrain/TerrainGenerator.h"

using namespace pathunits;

// Builds both graph copies, binds the scripts' bridge and starts the search workers. It then seeds
// nodes from every face, vert and loaded object that the terrain and object manager already hold;
// only levels below `levels`, which is at most kTerrainMaxLevels, are walked.
PathCreator::PathCreator(VXLuaEnvironment* luaEnvironment, const std::string& logsFolder,
                         ServerTerrain* terrain, PathObjectManager* objectManager,
                         ServerPhysics* physics)
    : luaEnvironment(luaEnvironment),
      terrain(terrain),
      physics(physics),
      objectManager(objectManager),
      logsFolder(logsFolder),
      levels(std::min<int32_t>(terrain->levels, kTerrainMaxLevels)) {
  // Two copies let the workers search one while changes are written into the other; exchangeGraphs
  // switches which copy is current.
  graphs[0] = std::make_unique<PathGraph>();
  graphs[1] = std::make_unique<PathGraph>();

  // The scripts choose the physics sets and difficulties before anything is seeded, and the
  // search threads copy the difficulties as the scripts left them.
  registerPathClasses(luaEnvironment->state());
  registerLuaClass(luaEnvironment->state());
  luaEnvironment->getModule("server/pathCreator")->callFunction("setBridge", this);
  // Each worker receives both copies, its own index and the difficulties.
  for (int i = 0; i < kWorkerCount; ++i) {
    workers[static_cast<size_t>(i)] =
        std::make_unique<PathWorker>(logsFolder, graphs[0].get(), graphs[1].get(), i, nodeDifficulties);
  }

  // The hooks are set before the walk, so existing faces and verts go through the same faceAdded
  // and vertAdded as later ones.
  terrain->pathHooks = this;
  for (int level = 0; level < levels; ++level) {
    for (const auto& [id, face] : terrain->facesByLevel[static_cast<size_t>(level)]) faceAdded(face);
  }
  for (auto& [id, vert] : terrain->verts) vertAdded(&vert);

  // Objects already loaded pass through objectAdded, as later objects do.
  objectManager->setPathCreator(this);
  objectManager->forEachLoadedObject([this](GameObject* object) { objectAdded(object); });
}

PathCreator::~PathCreator() {
  // The search threads end first: nothing reads the copies afterwards.
  for (auto& worker : workers) worker.reset();
  objectManager->setPathCreator(nullptr);
  // Cleared only while it still points here.
  if (terrain->pathHooks == this) terrain->pathHooks = nullptr;
}

// ---- Node geometry --------------------------------------------------------------------------------

glm::dvec3 PathCreator::nodePosition(const TerrainFaceVert* vert) {
  // A vert more than kTenthU below sea level is placed along its normalised direction at radius
  // kBelowSea.
  if (vert->altitude < -kTenthU) return vert->normalizedVert * kBelowSea;
  return vert->pos;
}

glm::dvec3 PathCreator::nodePosition(const TerrainFace* face) {
  // A face is moved to kBelowSea when its lowest point is under the sea and either all of it is,
  // or its centre lies within radius kBelowSea; comparing squared lengths avoids a square root.
  if (face->minAltitude < -kTenthU &&
      (face->maxAltitude < -kTenthU || glm::dot(face->center, face->center) < kBelowSeaSquared)) {
    return face->centerNormalized * kBelowSea;
  }
  return face->center;
}

double PathCreator::nodeRadius(const TerrainFaceVert* vert) {
  // Altitude is floored at -kTenthU, the same depth at which nodePosition moves a vert.
  return 1.0 + std::max(vert->altitude, -kTenthU);
}

const TerrainFaceVert* PathCreator::nearestCorner(const TerrainFace* face, const glm::dvec3& direction) {
  const double d0 = glm::dot(face->verts[0]->normalizedVert, direction);
  const double d1 = glm::dot(face->verts[1]->normalizedVert, direction);
  const double d2 = glm::dot(face->verts[2]->normalizedVert, direction);
  // The corner whose direction best matches `direction` wins. Corner 1 wins ties with corner 0,
  // and corner 2 must beat both strictly, so dots 0.5, 0.5, 0.5 give corner 1.
  int nearest = d1 >= d0 ? 1 : 0;
  if (d2 > d0 && d2 > d1) nearest = 2;
  return face->verts[nearest];
}

float PathCreator::edgeLength(const glm::dvec3& a, double radiusA, const glm::dvec3& b,
                              double radiusB) {
  // Straight distance plus the difference of the radii, scaled by kPerU: distance 3 with radii 1.0
  // and 1.2 gives 3.2 times kPerU.
  return static_cast<float>((glm::distance(a, b) + std::fabs(radiusA - radiusB)) * kPerU);
}

bool PathCreator::isTerminal(const TerrainFaceVert* vert) const {
  // A vert is terminal when it touches four faces or fewer, or when any face around it is not of
  // the finest level.
  if (vert->faces.size() <= 4) return true;
  for (const auto& [id, face] : vert->faces) {
    if (!isFinest(face)) return true;
  }
  return false;
}

bool PathCreator::isTerminal(const TerrainFace* face) const {
  // A face is terminal when it is coarser than the finest level or any of its corners touches four
  // faces or fewer.
  if (!isFinest(face)) return true;
  for (const TerrainFaceVert* corner : face->verts) {
    if (corner->faces.size() <= 4) return true;
  }
  return false;
}

uint8_t PathCreator::vertDifficultyIndex(const TerrainFaceVert* vert) const {
  const TerrainGenerator* generator = terrain->getGenerator();
  // Without a generator every vert has difficulty 0.
  if (!generator) return 0;
  uint8_t index = 0;
  const auto& baseTypes = generator->baseTypeDefaults();
  auto base = baseTypes.find(static_cast<uint32_t>(vert->baseType));
  if (base != baseTypes.end()) index = base->second.pathDifficultyIndex;
  const auto& variations = generator->variationDefaults();
  // Variations can only raise the base type's index, and ids missing from the defaults are
  // skipped. For example, base index 1 with variations of index 3 and 2 gives 3.
  for (int32_t variation : vert->variations) {
    auto found = variations.find(static_cast<uint32_t>(variation));
    if (found != variations.end()) index = std::max(index, found->second.pathDifficultyIndex);
  }
  return index;
}

uint8_t PathCreator::faceDifficultyIndex(const TerrainFace* face) const {
  // A face takes its easiest corner: corners of index 2, 0 and 3 give 0.
  return std::min({vertDifficultyIndex(face->verts[0]), vertDifficultyIndex(face->verts[1]),
                   vertDifficultyIndex(face->verts[2])});
}

bool PathCreator::qualifies(const GameObject* object) const {
  return !object->isUnloading && object->physicsType != PHYSICS_TYPE_NONE &&
         !object->dynamicPhysics && object->model && !object->model->skinned &&
         pathColliderTypes.count(static_cast<int32_t>(object->objectTypeIndex)) != 0;
}

PathObject* PathCreator::pathObjectFor(uint64_t objectID) {
  auto found = pathObjects.find(objectID);
  return found == pathObjects.end() ? nullptr : &found->second;
}

PathObject& PathCreator::pathObjectOf(GameObject* object) {
  // operator[] makes an empty record for a new id, and the object pointer is set on every call.
  PathObject& record = pathObjects[object->uniqueID];
  record.object = object;
  return record;
}

const PathObjectSet* PathCreator::objectsNear(FaceID faceID) const {
  auto found = objectsNearFace.find(faceID);
  return found == objectsNearFace.end() ? nullptr : &found->second;
}

// ---- Physics sets -----------------------------------------------------------------------------------

void PathCreator::setPathColliderPhysicsSet(int32_t setIndex) {
  // The set is copied, so a later change to physicsSets reaches the path creator only when a
  // setter runs again.
  pathColliderTypes = physics->physicsSets[setIndex];
}

void PathCreator::setWalkablePhysicsSet(int32_t setIndex) {
  walkableTypes = physics->physicsSets[setIndex];
}

void PathCreator::setRoadObjectsPhysicsSet(int32_t setIndex) {
  roadObjectTypes = physics->physicsSets[setIndex];
}

// ---- Rebuilding and exchanging ----------------------------------------------------------------------

namespace {

// The loaded finest faces an object is registered on and their corners, gathered once per current
// face in one applyGraphChanges.
struct ObjectCandidates {
  // Shared by every object on the same current face, and filled from the first such object
  // gathered.
  std::vector<TerrainFace*> faces;
  std::vector<TerrainFaceVert*> verts;
};

}  // namespace

void PathCreator::applyGraphChanges() {
  // With no face to reconnect, no object or pair is gathered below: what is left is a change
  // record the other graph has not taken yet. (The idle tick takes this way, so it clears no
  // tables whose bucket arrays a large rebuild has grown.)
  if (facesToReconnect.empty()) {
    if (graphChanges[0].dirty || graphChanges[1].dirty) exchangeGraphs();
    initialised = true;
    return;
  }

  // Nothing below moves an object or runs a script.
  const PlacementRound round(*this);
  // A set, so an object near several reconnected faces is handled once.
  std::set<PathObject*> objects;
  for (FaceID id : facesToReconnect) {
    if (const PathObjectSet* near = objectsNear(id)) objects.insert(near->begin(), near->end());
  }
  for (PathObject* object : objects) {
    // Each object's nodes are recomputed and its old edges removed before the faces' edges are
    // rebuilt.
    computeObjectPathNodes(*object);
    disconnectObject(*object);
  }

  for (FaceID id : facesToReconnect) queueFaceConnections(id);
  facesToReconnect.clear();
  expandedVerts_.clear();
  expandedFaces_.clear();

  // Every node whose edges were rebuilt, noted once in each record.
  std::unordered_set<TerrainFace*> touchedFaces;
  std::unordered_set<TerrainFaceVert*> touchedVerts;
  for (const auto& [a, partners] : faceFacePairs) {
    for (TerrainFace* b : partners) {
      connectFaces(a, b);
      touchedFaces.insert(a);
      touchedFaces.insert(b);
    }
  }
  for (const auto& [face, corners] : faceVertPairs) {
    for (TerrainFaceVert* vert : corners) {
      connectVertAndFace(vert, face);
      touchedFaces.insert(face);
      touchedVerts.insert(vert);
    }
  }
  for (const auto& [a, partners] : vertVertPairs) {
    for (TerrainFaceVert* b : partners) {
      connectVerts(a, b);
      touchedVerts.insert(a);
      touchedVerts.insert(b);
    }
  }
  faceFacePairs.clear();
  faceVertPairs.clear();
  vertVertPairs.clear();
  // Before the first full pass nothing is recorded as changed. After it, both records get the same
  // touched nodes, because each copy catches up from its own record.
  if (initialised) {
    for (PathGraphChanges& record : graphChanges) {
      record.changedFaces.insert(touchedFaces.begin(), touchedFaces.end());
      record.changedVerts.insert(touchedVerts.begin(), touchedVerts.end());
    }
  }

  std::set<uint64_t> processedIds;
  std::unordered_map<TerrainFace*, ObjectCandidates> candidatesByFace;
  for (PathObject* object : objects) {
    // try_emplace fills the lists only for the first object seen on a face; later objects on that
    // face reuse them.
    auto [entry, isNew] = candidatesByFace.try_emplace(object->object->currentFace);
    ObjectCandidates& candidates = entry->second;
    if (isNew) {
      std::set<TerrainFaceVert*> seen;
      for (FaceID id : object->pathFaceIDs) {
        TerrainFace* face = terrain->getFaceWithID(id);
        // Unloaded faces (null) and faces not of the finest level are left out, and `seen` keeps
        // each shared corner once.
        if (!face || !isFinest(face)) continue;
        candidates.faces.push_back(face);
        for (TerrainFaceVert* corner : face->verts) {
          if (seen.insert(corner).second) candidates.verts.push_back(corner);
        }
      }
    }
    // processedIds holds the objects already connected in this pass; the current object joins it
    // only after its own connection.
    connectObject(*object, processedIds, candidates.faces, candidates.verts);
    processedIds.insert(object->object->uniqueID);
    if (initialised) markObjectChanged(*object);
  }

  if (graphChanges[0].dirty || graphChanges[1].dirty) exchangeGraphs();
  initialised = true;
}

void PathCreator::markObjectChanged(PathObject& object) {
  for (PathGraphChanges& record : graphChanges) {
    // An object already marked removed in a record is not added back as changed there, so the
    // removal still reaches that copy.
    if (!record.removedObjectIds.count(object.object->uniqueID)) record.changedObjects.insert(&object);
  }
}

void PathCreator::exchangeGraphs() {
  // The exchange is put off while any worker with pending requests still reads the non-current
  // copy, the one about to be written. The records stay dirty, so a later call retries.
  for (int worker = 0; worker < kWorkerCount; ++worker) {
    // That search thread still reads the other copy.
    if (!pendingRequestIds[worker].empty() && workerGraphIndex[worker] != currentGraphIndex) return;
  }
  // The other copy becomes current and is brought up to date from its own record, which holds
  // every change since that copy was last written. Any worker with pending requests reads the old
  // current copy, never this one.
  const int32_t n = 1 - currentGraphIndex;
  currentGraphIndex = n;
  PathGraph& graph = *graphs[n];
  PathGraphChanges& record = graphChanges[n];
  static const PathConnections kNoConnections;
  // A node without live connections gets the shared empty set.
  auto liveConnections = [](const auto& table, uint64_t id) -> const auto& {
    auto found = table.find(id);
    return found == table.end() ? kNoConnections : found->second;
  };

  // operator[] creates the node when it is absent; its id, difficulty and connections are
  // overwritten each time.
  auto write = [&](auto& nodes, uint64_t id, uint8_t difficultyIndex, const auto& table) {
    PathTerrainNode& node = nodes[id];
    node.id = id;
    node.difficultyIndex = difficultyIndex;
    node.connections = liveConnections(table, id);
  };
  // Within each kind, removals run before writes, so a node that is both removed and changed in
  // one record ends up written.
  for (VertID id : record.removedVertIds) graph.verts.erase(id);
  for (TerrainFaceVert* vert : record.changedVerts) {
    write(graph.verts, vert->uniqueID, vertDifficultyIndex(vert), vertConnections);
  }
  for (FaceID id : record.removedFaceIds) graph.faces.erase(id);
  for (TerrainFace* face : record.changedFaces) {
    write(graph.faces, face->uniqueID, faceDifficultyIndex(face), faceConnections);
  }
  for (uint64_t id : record.removedObjectIds) graph.objects.erase(id);
  for (PathObject* object : record.changedObjects) {
    const uint64_t id = object->object->uniqueID;
    PathObjectNodes& nodes = graph.objects[id];
    nodes.objectId = id;
    auto live = objectConnections.find(id);
    // An object without live connections keeps an entry with no nodes instead of being erased.
    if (live == objectConnections.end()) nodes.nodes.clear();
    else nodes.nodes = live->second;
  }

  // Only this copy's record is cleared; the other record keeps its changes for the next exchange.
  record.removedVertIds.clear();
  record.changedVerts.clear();
  record.removedFaceIds.clear();
  record.changedFaces.clear();
  record.removedObjectIds.clear();
  record.changedObjects.clear();
  record.dirty = false;
}
