// How the live graph follows the terrain and the objects: the hooks, the registration of objects
// on the finest faces around them, the removal of edges, and the building of edges around the
// faces queued for reconnection.
#include <algorithm>

#include <glm/geometric.hpp>

#include "objects/GameObject.h"
#include "server/PathCreator.h"
#include "server/ServerTerrain.h"

using namespace pathunits;

namespace {

// True when the face is listed among the faces that meet at this corner. disconnectFace and
// queueFaceConnections call it twice to find a face that shares a whole edge, not just one corner.
bool usesVert(const TerrainFace* face, const TerrainFaceVert* vert) {
  return vert->faces.count(face->uniqueID) != 0;
}

// Looks an id up without inserting, unlike operator[], so removing an edge never leaves an empty
// entry behind. Returns nullptr when the id has no entry.
template <class Table>
PathConnections* findConnections(Table& table, uint64_t id) {
  auto found = table.find(id);
  return found == table.end() ? nullptr : &found->second;
}

}  // namespace

// ---- Terrain hooks -------------------------------------------------------------------------------

void PathCreator::faceAdded(TerrainFace* face) {
  // A new finest face is queued for edge building and shares object registrations with the finest
  // faces within two corner steps. In every change record it stops counting as removed and counts
  // as changed, so a face removed and added again is copied rather than dropped.
  if (isFinest(face)) {
    facesToReconnect.insert(face->uniqueID);
    registerObjectsAroundFace(face);
  }
  for (PathGraphChanges& record : graphChanges) {
    record.removedFaceIds.erase(face->uniqueID);
    record.changedFaces.insert(face);
    record.dirty = true;
  }
  // The parent is only noted as changed; passing false means it is not queued for reconnection.
  if (face->parent) faceChanged(face->parent, false);
}

// Nothing is disconnected here, since a new corner has no edges yet. Queuing its finest faces lets
// queueFaceConnections pair it with its neighbours.
void PathCreator::vertAdded(TerrainFaceVert* vert) {
  for (const auto& [id, face] : vert->faces) {
    if (isFinest(face)) facesToReconnect.insert(id);
  }
  for (PathGraphChanges& record : graphChanges) {
    record.removedVertIds.erase(vert->uniqueID);
    record.changedVerts.insert(vert);
    record.dirty = true;
  }
}

// With reconnect false, a finest face loses its edges and stays unconnected until something else
// queues it.
void PathCreator::faceChanged(TerrainFace* face, bool reconnect) {
  if (isFinest(face)) {
    disconnectFace(face);
    if (reconnect) facesToReconnect.insert(face->uniqueID);
  }
  for (PathGraphChanges& record : graphChanges) {
    // A face already marked removed in this record stays removed, so the record never holds a
    // pointer to it.
    if (record.removedFaceIds.count(face->uniqueID)) continue;
    record.changedFaces.insert(face);
    record.dirty = true;
  }
}

// The id is queued even though the face is going. queueFaceConnections looks the id up again and
// returns when no face has it.
void PathCreator::faceWillBeRemoved(TerrainFace* face) {
  if (isFinest(face)) {
    disconnectFace(face);
    facesToReconnect.insert(face->uniqueID);
  }
  for (PathGraphChanges& record : graphChanges) {
    // The pointer is erased because it is about to dangle; from now on the face is tracked only by
    // its id.
    record.changedFaces.erase(face);
    record.removedFaceIds.insert(face->uniqueID);
    record.dirty = true;
  }
  // Only its edges to object path nodes are left; the objects' own rebuilds drop those.
  faceConnections.erase(face->uniqueID);
  if (face->parent) faceChanged(face->parent, false);
}

// Disconnecting comes first, while vert->faces can still be walked to find the partner entries.
// The vert's own entry is erased last.
void PathCreator::vertWillBeRemoved(TerrainFaceVert* vert) {
  disconnectVert(vert);
  for (const auto& [id, face] : vert->faces) {
    if (isFinest(face)) facesToReconnect.insert(id);
  }
  for (PathGraphChanges& record : graphChanges) {
    record.changedVerts.erase(vert);
    record.removedVertIds.insert(vert->uniqueID);
    record.dirty = true;
  }
  vertConnections.erase(vert->uniqueID);
}

void PathCreator::vertChanged(TerrainFaceVert* vert) {
  disconnectVert(vert);
  for (const auto& [id, face] : vert->faces) {
    if (isFinest(face)) facesToReconnect.insert(id);
  }
  for (PathGraphChanges& record : graphChanges) {
    if (record.removedVertIds.count(vert->uniqueID)) continue;
    record.changedVerts.insert(vert);
    record.dirty = true;
  }
}

// ---- Object hooks --------------------------------------------------------------------------------

void PathCreator::objectAdded(GameObject* object) {
  // Clearing an earlier registration without queuing (false) keeps a repeated add from leaving
  // stale face links behind. Old faces are not queued for rebuilding here.
  if (!qualifies(object)) return;
  PathObject& record = pathObjectOf(object);
  unregisterObject(record, false);
  registerAndNote(record);
}

// An object that no longer qualifies is handled exactly like a removal. Otherwise its edges go,
// and its old faces are queued (true) so that they rebuild without it before it registers again.
void PathCreator::objectChanged(GameObject* object) {
  if (!qualifies(object)) {
    objectRemoved(object);
    return;
  }
  PathObject& record = pathObjectOf(object);
  disconnectObject(record);
  unregisterObject(record, true);
  registerAndNote(record);
}

// Registers the object around its current face. It is then marked changed in every record,
// replacing any earlier removal mark.
void PathCreator::registerAndNote(PathObject& record) {
  registerObjectNearFace(record, record.object->currentFace);
  for (PathGraphChanges& changes : graphChanges) {
    changes.removedObjectIds.erase(record.object->uniqueID);
    changes.changedObjects.insert(&record);
    changes.dirty = true;
  }
}

// record can be null when the object was never tracked. In that case only the graph copies decide
// whether a removal is recorded.
void PathCreator::objectRemoved(GameObject* object) {
  const uint64_t id = object->uniqueID;
  PathObject* record = pathObjectFor(id);
  if (record) {
    disconnectObject(*record);
    unregisterObject(*record, true);
  }
  // A removal is noted in record k only if graph copy k holds the object or the record had it as
  // changed. Example: an object added and removed between two copies is dropped from
  // changedObjects and leaves no removal mark.
  for (int k = 0; k < 2; ++k) {
    PathGraphChanges& changes = graphChanges[static_cast<size_t>(k)];
    const bool wasChanged = record && changes.changedObjects.erase(record) != 0;
    if (wasChanged || graphs[static_cast<size_t>(k)]->objects.count(id)) {
      changes.removedObjectIds.insert(id);
      changes.dirty = true;
    }
  }
  // The record is destroyed only after its pointer has left changedObjects and every
  // objectsNearFace set.
  if (record) pathObjects.erase(id);
}

// Undoes registerObjectNearFace and registerFaceObjects through pathFaceIDs. Face sets that become
// empty are erased. Faces with no entry are skipped and are not queued even when queue is true.
void PathCreator::unregisterObject(PathObject& object, bool queue) {
  for (FaceID id : object.pathFaceIDs) {
    auto entry = objectsNearFace.find(id);
    if (entry == objectsNearFace.end()) continue;
    if (queue) facesToReconnect.insert(id);
    entry->second.erase(&object);
    if (entry->second.empty()) objectsNearFace.erase(entry);
  }
  object.pathFaceIDs.clear();
}

// ---- Registration on faces -----------------------------------------------------------------------

std::vector<TerrainFace*> PathCreator::finestFacesAround(TerrainFace* face) const {
  // Returns an empty list for a null or non-finest face. Otherwise the face comes first, then the
  // finest faces sharing a corner with it, then those sharing a corner with any of these: two
  // rings in all.
  std::vector<TerrainFace*> found;
  if (!face || !isFinest(face)) return found;
  // Ring by ring, so that a face met first by a longer way round is still expanded at the depth of
  // its shortest way.
  std::set<FaceID> seen{face->uniqueID};
  found.push_back(face);
  size_t ringStart = 0;
  for (int step = 0; step < 2; ++step) {
    const size_t ringEnd = found.size();
    for (size_t i = ringStart; i < ringEnd; ++i) {
      for (TerrainFaceVert* corner : found[i]->verts) {
        for (const auto& [id, around] : corner->faces) {
          if (isFinest(around) && seen.insert(id).second) found.push_back(around);
        }
      }
    }
    ringStart = ringEnd;
  }
  return found;
}

// Links each face both ways, face to object in objectsNearFace and object to face in pathFaceIDs,
// so unregisterObject can undo it. Each face is also queued for reconnection.
void PathCreator::registerObjectNearFace(PathObject& object, TerrainFace* face) {
  for (TerrainFace* around : finestFacesAround(face)) {
    facesToReconnect.insert(around->uniqueID);
    objectsNearFace[around->uniqueID].insert(&object);
    object.pathFaceIDs.insert(around->uniqueID);
  }
}

// Works both ways: nearby faces take in the new face's objects, and the new face takes in theirs.
// Either objectIDs may be null. Unlike registerObjectNearFace, nothing is queued here.
void PathCreator::registerObjectsAroundFace(TerrainFace* newFace) {
  for (TerrainFace* around : finestFacesAround(newFace)) {
    if (newFace->objectIDs) registerFaceObjects(around, *newFace->objectIDs);
    if (around->objectIDs) registerFaceObjects(newFace, *around->objectIDs);
  }
}

// Ids of removed or non-qualifying objects are skipped.
void PathCreator::registerFaceObjects(TerrainFace* face, const std::set<uint64_t>& objectIDs) {
  for (uint64_t id : objectIDs) {
    GameObject* object = objectManager->getGameObjectIfNotRemoved(id);
    if (!object || !qualifies(object)) continue;
    PathObject& record = pathObjectOf(object);
    objectsNearFace[face->uniqueID].insert(&record);
    record.pathFaceIDs.insert(face->uniqueID);
  }
}

// ---- Removing edges --------------------------------------------------------------------------------

void PathCreator::disconnectVert(TerrainFaceVert* vert) {
  // Removes this corner's edges in both directions: to the other corners of each finest face
  // around it, and to those faces. Its edges to object nodes are left alone. handled keeps a
  // corner shared by two faces from being processed twice.
  PathConnections* own = findConnections(vertConnections, vert->uniqueID);
  std::set<TerrainFaceVert*> handled;
  for (const auto& [faceID, face] : vert->faces) {
    if (!isFinest(face)) continue;
    for (TerrainFaceVert* other : face->verts) {
      if (other == vert || !handled.insert(other).second) continue;
      if (own) own->verts.erase(other->uniqueID);
      if (PathConnections* theirs = findConnections(vertConnections, other->uniqueID)) {
        theirs->verts.erase(vert->uniqueID);
      }
    }
    if (own) own->faces.erase(faceID);
    if (PathConnections* theirs = findConnections(faceConnections, faceID)) {
      theirs->verts.erase(vert->uniqueID);
    }
  }
}

// Removes edges both ways: to the face's three corners, then to faces sharing one of its edges. A
// neighbour on edge v0–v1 or v0–v2 is found among v0's faces; one on v1–v2 among v1's faces.
// Neighbours are not filtered by isFinest.
void PathCreator::disconnectFace(TerrainFace* face) {
  const FaceID id = face->uniqueID;
  PathConnections* own = findConnections(faceConnections, id);
  for (TerrainFaceVert* corner : face->verts) {
    if (own) own->verts.erase(corner->uniqueID);
    if (PathConnections* theirs = findConnections(vertConnections, corner->uniqueID)) {
      theirs->faces.erase(id);
    }
  }
  auto cut = [&](const TerrainFace* other) {
    if (own) own->faces.erase(other->uniqueID);
    if (PathConnections* theirs = findConnections(faceConnections, other->uniqueID)) {
      theirs->faces.erase(id);
    }
  };
  TerrainFaceVert* const* v = face->verts;
  for (const auto& [otherID, other] : v[0]->faces) {
    if (other != face && (usesVert(other, v[1]) || usesVert(other, v[2]))) cut(other);
  }
  for (const auto& [otherID, other] : v[1]->faces) {
    if (other != face && usesVert(other, v[2])) cut(other);
  }
}

// Each edge the object holds has a back edge stored on a vert, a face or another object, and those
// are erased first. The object's own entry is dropped at the end, which is why its self-edges are
// skipped.
void PathCreator::disconnectObject(PathObject& object) {
  const uint64_t id = object.object->uniqueID;
  auto entry = objectConnections.find(id);
  if (entry == objectConnections.end()) return;
  for (const auto& [index, connections] : entry->second) {
    for (const auto& [vertID, edge] : connections.verts) {
      if (PathConnections* theirs = findConnections(vertConnections, vertID)) theirs->objects.erase(id);
    }
    for (const auto& [faceID, edge] : connections.faces) {
      if (PathConnections* theirs = findConnections(faceConnections, faceID)) theirs->objects.erase(id);
    }
    for (const auto& [otherID, edges] : connections.objects) {
      if (otherID == id) continue;
      auto other = objectConnections.find(otherID);
      if (other == objectConnections.end()) continue;
      // All of the other object's edges to this object are erased, from every one of its nodes.
      for (auto& [otherIndex, otherConnections] : other->second) otherConnections.objects.erase(id);
    }
  }
  objectConnections.erase(entry);
}

// ---- Building edges ------------------------------------------------------------------------------

namespace {

// Adds the partner unless the list holds it already (lists hold a few dozen at most).
template <class T>
void addPartner(std::vector<T*>& partners, T* partner) {
  if (std::find(partners.begin(), partners.end(), partner) == partners.end()) partners.push_back(partner);
}

}  // namespace

// Only collects pairs to connect later; no edge is built here. Each pair is stored under the end
// with the smaller uniqueID. Example: verts 7 and 3 are filed under vert 3, so (7,3) and (3,7) end
// up in one partner list.
void PathCreator::queueFaceConnections(FaceID faceID) {
  TerrainFace* face = terrain->getFaceWithID(faceID);
  if (!face || !isFinest(face)) return;
  auto pairVerts = [this](TerrainFaceVert* a, TerrainFaceVert* b) {
    if (b->uniqueID < a->uniqueID) std::swap(a, b);
    addPartner(vertVertPairs[a], b);
  };
  auto pairFaces = [this](TerrainFace* a, TerrainFace* b) {
    if (b->uniqueID < a->uniqueID) std::swap(a, b);
    addPartner(faceFacePairs[a], b);
  };
  // Within one applyGraphChanges a corner or a face is expanded once: expanding it again around
  // another queued face would add the same pairs.
  auto isExpanded = [this](const TerrainFace* f) { return expandedFaces_.count(f) != 0; };
  for (int i = 0; i < 3; ++i) {
    TerrainFaceVert* v = face->verts[i];
    pairVerts(v, face->verts[(i + 1) % 3]);
    // Each corner's edge to the next corner is paired every time. The heavier fan-out around a
    // corner runs only the first time that corner is seen.
    if (!expandedVerts_.insert(v).second) continue;
    for (const auto& [gID, g] : v->faces) {
      if (!isFinest(g)) continue;
      addPartner(faceVertPairs[g], v);
      for (TerrainFaceVert* w : g->verts) {
        if (w != v) pairVerts(v, w);
      }
      if (!expandedFaces_.insert(g).second) continue;
      TerrainFaceVert* const* gv = g->verts;
      for (const auto& [hID, h] : gv[0]->faces) {
        // A neighbour that is already expanded is skipped. When that neighbour was expanded, g
        // itself was not yet expanded, so the pair was added then.
        if (isFinest(h) && !isExpanded(h) && (usesVert(h, gv[1]) || usesVert(h, gv[2]))) pairFaces(g, h);
      }
      for (const auto& [hID, h] : gv[1]->faces) {
        if (isFinest(h) && !isExpanded(h) && usesVert(h, gv[2])) pairFaces(g, h);
      }
    }
  }
}

namespace {

// One end of an edge between two terrain nodes: the live table holding its node, its id, where it
// stands and its radius for the edge's length, whether it is terminal, and which of a node's edge
// maps holds edges to it.
struct TerrainEnd {
  // The live table for this end's kind of node; joinOrCut may insert into it.
  std::unordered_map<uint64_t, PathConnections>& table;
  uint64_t id;
  glm::dvec3 pos;
  double radius;
  bool terminal;
  // Selects which map in the other end's PathConnections holds edges to this end: verts or faces.
  std::map<uint64_t, PathEdge> PathConnections::*edgesTo;
};

// Both edges between the two ends, or neither when the sweep between them is blocked.
void joinOrCut(PathCreator& creator, const TerrainEnd& a, const TerrainEnd& b, const glm::dvec3& up,
               const PathObjectSet* objects) {
  // A blocked sweep removes any existing edges both ways. A clear sweep writes both, with one
  // length and the difficulty index the test returned. Each edge stores the far end's position and
  // its terminal flag.
  uint8_t difficultyIndex = 0;
  if (creator.cylinderBlocked(creator.standardPathCylinder, a.pos, b.pos, up, objects, false, 0,
                              difficultyIndex)) {
    if (PathConnections* own = findConnections(a.table, a.id)) (own->*b.edgesTo).erase(b.id);
    if (PathConnections* own = findConnections(b.table, b.id)) (own->*a.edgesTo).erase(a.id);
    return;
  }
  const float length = PathCreator::edgeLength(a.pos, a.radius, b.pos, b.radius);
  (a.table[a.id].*b.edgesTo)[b.id] = PathEdge{b.pos, length, b.terminal, difficultyIndex};
  (b.table[b.id].*a.edgesTo)[a.id] = PathEdge{a.pos, length, a.terminal, difficultyIndex};
}

}  // namespace

void PathCreator::connectVerts(TerrainFaceVert* a, TerrainFaceVert* b) {
  const TerrainFace* shared = nullptr;
  // The first face shared by the two corners supplies the objects tested against. Without a shared
  // face nothing is tested and any existing edge stays as it is.
  for (const auto& [id, face] : a->faces) {
    if (b->faces.count(id)) {
      shared = face;
      break;
    }
  }
  if (!shared) return;
  joinOrCut(*this,
            {vertConnections, a->uniqueID, nodePosition(a), nodeRadius(a), isTerminal(a), &PathConnections::verts},
            {vertConnections, b->uniqueID, nodePosition(b), nodeRadius(b), isTerminal(b), &PathConnections::verts},
            a->normalizedVert, objectsNear(shared->uniqueID));
}

void PathCreator::connectVertAndFace(TerrainFaceVert* vert, TerrainFace* face) {
  // A face's radius is the length of its node position. A corner uses nodeRadius instead.
  const glm::dvec3 pf = nodePosition(face);
  joinOrCut(*this,
            {vertConnections, vert->uniqueID, nodePosition(vert), nodeRadius(vert), isTerminal(vert),
             &PathConnections::verts},
            {faceConnections, face->uniqueID, pf, glm::length(pf), isTerminal(face), &PathConnections::faces},
            vert->normalizedVert, objectsNear(face->uniqueID));
}

void PathCreator::connectFaces(TerrainFace* a, TerrainFace* b) {
  const glm::dvec3 pa = nodePosition(a);
  const glm::dvec3 pb = nodePosition(b);
  // Only the objects near face a are tested, and a's centre direction serves as up.
  joinOrCut(*this, {faceConnections, a->uniqueID, pa, glm::length(pa), isTerminal(a), &PathConnections::faces},
            {faceConnections, b->uniqueID, pb, glm::length(pb), isTerminal(b), &PathConnections::faces},
            a->centerNormalized, objectsNear(a->uniqueID));
}

void PathCreator::connectObject(PathObject& object, const std::set<uint64_t>& processedIds,
                                const std::vector<TerrainFace*>& candidateFaces,
                                const std::vector<TerrainFaceVert*>& candidateVerts) {
  // Squared reaches: 3.5u near the ground, 1.8u above it, 4.5u between two road objects, and 0.4u
  // as the minimum. Example: a corner 2u from a near-ground node gives 4u², which lies between
  // 0.16u² and 12.25u², so it is swept.
  constexpr double kNearGround = (3.5 * u) * (3.5 * u);
  constexpr double kAboveGround = (1.8 * u) * (1.8 * u);
  constexpr double kRoads = (4.5 * u) * (4.5 * u);
  constexpr double kTooClose = (0.4 * u) * (0.4 * u);
  GameObject* o = object.object;
  const uint64_t id = o->uniqueID;
  const glm::dvec3 up = o->normalizedPos;
  const bool isRoad = roadObjectTypes.count(static_cast<int32_t>(o->objectTypeIndex)) != 0;

  for (size_t i = 0; i < object.pathNodes.size(); ++i) {
    const ObjectPathNode& n = object.pathNodes[i];
    const auto index = static_cast<int32_t>(i);
    const PathObjectSet* near = objectsNear(n.faceID);
    const double limit = n.closeToGround ? kNearGround : kAboveGround;
    const double nodeRadiusValue = glm::length(n.pos);

    // A terrain node within reach and a clear sweep: edges both ways. The terrain node is noted as
    // changed too, so that the copies carry both directions.
    auto joinTerrain = [&](auto* node, const glm::dvec3& target, double targetRadius,
                           std::unordered_map<uint64_t, PathConnections>& table,
                           std::map<uint64_t, PathEdge> PathConnections::*edgesTo, auto changed) {
      const glm::dvec3 d = target - n.pos;
      const double d2 = glm::dot(d, d);
      // A node too far away or closer than 0.4u gets no edge. The negated form also rejects NaN.
      if (!(d2 < limit && d2 > kTooClose)) return;
      uint8_t tested = 0;
      if (cylinderBlocked(standardPathCylinder, n.pos, target, up, near, false, 0, tested)) return;
      const float length = edgeLength(n.pos, nodeRadiusValue, target, targetRadius);
      // Both directions carry the node's difficulty raised to the sweep's, for instance max(3, 1)
      // = 3. The terrain side points back to the object node and is never marked terminal.
      const uint8_t difficulty = std::max(n.difficultyIndex, tested);
      (objectConnections[id][index].*edgesTo)[node->uniqueID] =
          PathEdge{target, length, isTerminal(node), difficulty};
      table[node->uniqueID].objects[id][index] = PathEdge{n.pos, length, false, difficulty};
      // Only after initialised is set are terrain nodes noted in the change records.
      if (initialised) {
        for (PathGraphChanges& record : graphChanges) (record.*changed).insert(node);
      }
    };
    for (TerrainFaceVert* vert : candidateVerts) {
      joinTerrain(vert, nodePosition(vert), nodeRadius(vert), vertConnections, &PathConnections::verts,
                  &PathGraphChanges::changedVerts);
    }
    for (TerrainFace* face : candidateFaces) {
      const glm::dvec3 target = nodePosition(face);
      joinTerrain(face, target, glm::length(target), faceConnections, &PathConnections::faces,
                  &PathGraphChanges::changedFaces);
    }
    // Without a registered object set on the node's face, there are no object-to-object edges for
    // this node.
    if (!near) continue;
    for (PathObject* other : *near) {
      const uint64_t otherID = other->object->uniqueID;
      // Objects in processedIds are skipped, so their edges with this object are not written
      // again.
      if (processedIds.count(otherID)) continue;
      const bool bothRoads =
          isRoad && roadObjectTypes.count(static_cast<int32_t>(other->object->objectTypeIndex)) != 0;
      for (size_t j = 0; j < other->pathNodes.size(); ++j) {
        // Nodes of the same object may link to one another; only a node paired with itself is
        // skipped.
        if (other == &object && j == i) continue;
        const ObjectPathNode& m = other->pathNodes[j];
        const double threshold = bothRoads                                 ? kRoads
                                 : (n.closeToGround && m.closeToGround) ? kNearGround
                                                                          : kAboveGround;
        const glm::dvec3 d = m.pos - n.pos;
        const double d2 = glm::dot(d, d);
        if (!(d2 < threshold && d2 > kTooClose)) continue;
        uint8_t tested = 0;
        if (cylinderBlocked(standardPathCylinder, n.pos, m.pos, up, near, false, 0, tested)) continue;
        // Length is the difference in radius plus the straight distance, scaled by kPerU. Example:
        // radii 10u and 10.5u, 2u apart, gives (0.5 + 2)u × kPerU.
        const auto length = static_cast<float>(
            (std::fabs(glm::length(m.pos) - nodeRadiusValue) + std::sqrt(d2)) * kPerU);
        const auto otherIndex = static_cast<int32_t>(j);
        objectConnections[id][index].objects[otherID][otherIndex] =
            PathEdge{m.pos, length, false, std::max(m.difficultyIndex, tested)};
        // Each direction takes the far node's difficulty. Example: n at 5, m at 2 and a sweep of 0
        // give n→m a 2 and m→n a 5. For two nodes of one object, the reverse edge is written when
        // the loop reaches the other node.
        if (other != &object) {
          objectConnections[otherID][otherIndex].objects[id][index] =
              PathEdge{n.pos, length, false, std::max(n.difficultyIndex, tested)};
          if (initialised) markObjectChanged(*other);
        }
      }
    }
  }
}
