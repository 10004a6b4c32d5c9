/*
 * Implements the hook recording, the server and client test terrains, the helpers that drive a
 * server terrain, the test world, and the tree checks declared in the header. Each TestTerrain
 * hook passes through recordFace or recordVert, which call the recorder's optional callback first
 * and then append a HookEvent, so tests can read the order of hooks. The server terrain gets its
 * targets from anchor levels set through setAnchorLevels, which marks levels dirty so the next
 * tick acts on them. The client terrain gets its targets from the viewer set by setViewer.
 * checkTree walks the tree from the base faces and returns the first rule that fails.
 */
#include "TestTerrains.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <glm/geometric.hpp>

#include "foundation/Files.h"
#include "foundation/Paths.h"
#include "scripting/VXLuaRef.h"
#include "terrain/TerrainGenerator.h"

namespace terrain_test {

// --- HookRecorder -------------------------------------------------------------------------------

std::ostream& operator<<(std::ostream& out, const HookEvent& event) {
  // Switches back to decimal so the stream's later output is not left in hex.
  return out << event.hook << "(" << std::hex << event.id << std::dec << ")";
}

void HookRecorder::record(const char* hook, uint64_t id) {
  // Also filters direct calls; TestTerrain::faceNormalsChanged already skips the hook, and so
  // onFaceHook, when normals are off.
  if (!recordNormalChanges && std::string_view(hook) == "faceNormalsChanged") return;
  events.push_back(HookEvent{hook, id});
}

// Keeps the events' recorded order; a hook missing from the set is dropped.
std::vector<HookEvent> HookRecorder::only(const std::set<std::string>& hooks) const {
  std::vector<HookEvent> result;
  for (const HookEvent& e : events) {
    if (hooks.count(e.hook)) result.push_back(e);
  }
  return result;
}

size_t HookRecorder::count(const std::string& hook) const {
  return static_cast<size_t>(std::count_if(events.begin(), events.end(),
                                           [&](const HookEvent& e) { return e.hook == hook; }));
}

// Counts every created face, whether or not a recorder is attached.
void TestObjectManager::faceWasCreated(TerrainFace* face) {
  ++liveFaces;
  if (recorder_) recorder_->record("gom.faceWasCreated", face->uniqueID);
}

void TestObjectManager::faceWillBeRemoved(TerrainFace* face) {
  --liveFaces;
  if (recorder_) recorder_->record("gom.faceWillBeRemoved", face->uniqueID);
}

// --- TestTerrain --------------------------------------------------------------------------------

void TestTerrain::recordFace(const char* hook, TerrainFace* face) {
  // Without a recorder even the callbacks are skipped.
  if (!recorder) return;
  // The callback runs before the event is appended, so at that point `events` ends with the
  // previous hook.
  if (recorder->onFaceHook) recorder->onFaceHook(hook, face);
  recorder->record(hook, face->uniqueID);
}

void TestTerrain::recordVert(const char* hook, TerrainFaceVert* vert) {
  if (!recorder) return;
  if (recorder->onVertHook) recorder->onVertHook(hook, vert);
  recorder->record(hook, vert->uniqueID);
}

// A vertex with no stored record gets 0.
int32_t TestTerrain::getFillOffsetForVert(VertID id) {
  auto found = storedVerts.find(id);
  // Only the low 16 bits are handed on, e.g. a fillOffset of -1 gives 0xFFFF = 65535 here, and
  // vertWasCreated's int16_t cast turns it back into -1.
  return found == storedVerts.end() ? 0 : (found->second.fillOffset & 0xFFFF);
}

void TestTerrain::vertWasCreated(TerrainFaceVert* vert) {
  // Recorded even when the vertex has no stored record.
  recordVert("vertWasCreated", vert);
  auto found = storedVerts.find(vert->uniqueID);
  if (found == storedVerts.end()) return;
  const StoredVert& stored = found->second;
  vert->offset = static_cast<int16_t>(stored.fillOffset & 0xFFFF);
  vert->modifications = stored.modifications;
  vert->fillObjectType = stored.fillObjectType;
  // The vertex's own states are deleted before being replaced, so the old pointers are not lost.
  delete vert->privateLuaState;
  delete vert->sharedLuaState;
  vert->privateLuaState = stored.privateState ? new VXLuaRef(*stored.privateState) : nullptr;
  vert->sharedLuaState = stored.sharedState ? new VXLuaRef(*stored.sharedState) : nullptr;
  // Runs after the stored fields are set, so the data is made from the offset and modifications
  // just applied.
  generateVertData(vert);
}

void TestTerrain::seasonTransitionStep(int step) {
  if (recorder) recorder->record("seasonTransitionStep", static_cast<uint64_t>(step));
  for (TerrainFaceVert* vert : vertsByTransitionStep[step]) {
    // A vertex on the equator (y exactly 0) takes the other hemisphere's season.
    const int32_t s = vert->normalizedVert.y > 0.0 ? season : otherHemisphereSeason;
    generator->assignTerrainTypesForVert(*vert, s);
  }
}

void TestTerrain::faceWillSubdivide(TerrainFace* face) { recordFace("faceWillSubdivide", face); }
void TestTerrain::faceWasMerged(TerrainFace* face) { recordFace("faceWasMerged", face); }
void TestTerrain::faceDataChanged(TerrainFace* face) { recordFace("faceDataChanged", face); }
void TestTerrain::faceNormalsChanged(TerrainFace* face) {
  if (recorder && recorder->recordNormalChanges) recordFace("faceNormalsChanged", face);
}

// Recorded before the base class handles the face, so this event comes before anything the base
// call records.
void TestTerrain::faceWasCreated(TerrainFace* face) {
  recordFace("faceWasCreated", face);
  Terrain::faceWasCreated(face);
}

void TestTerrain::faceWillBeRemoved(TerrainFace* face) {
  recordFace("faceWillBeRemoved", face);
  Terrain::faceWillBeRemoved(face);
}

void TestTerrain::vertWillBeRemoved(TerrainFaceVert* vert) {
  recordVert("vertWillBeRemoved", vert);
}

// --- TestServerTerrain --------------------------------------------------------------------------

void TestServerTerrain::updateTargetLevelForFace(TerrainFace* face) {
  // An anchor of 0 means the coarsest pass level: with firstUpdateLevel 5, a level-5 face targets
  // 5 and marks nothing, while anchor 8 at level 5 targets 8 and marks level 5 dirty.
  face->targetLevel =
      static_cast<uint8_t>(face->anchorLevel != 0 ? face->anchorLevel : firstUpdateLevel);
  if (face->level != face->targetLevel) levelDirty[face->level] = true;
}

// The flag is consumed: true once, then false until a face marks the level again.
bool TestServerTerrain::levelNeedsUpdate(int level) {
  const bool dirty = levelDirty[level];
  levelDirty[level] = false;
  return dirty;
}

void TestServerTerrain::faceWasCreated(TerrainFace* face) {
  // The anchor is set before TestTerrain::faceWasCreated, so recorder callbacks already see it.
  face->anchorLevel = static_cast<uint8_t>(anchorLevelFor_ ? anchorLevelFor_(*face) : 0);
  // Only an anchor deeper than the face marks its level here; the comparison with targets happens
  // in updateTargetLevelForFace.
  if (face->anchorLevel > face->level) levelDirty[face->level] = true;
  TestTerrain::faceWasCreated(face);
}

// A null function gives every face anchor 0.
void TestServerTerrain::setAnchorLevels(std::function<int(const TerrainFace&)> anchorLevelFor) {
  anchorLevelFor_ = std::move(anchorLevelFor);
  for (auto& faces : facesByLevel) {
    for (auto& [id, face] : faces) {
      const auto anchor = static_cast<uint8_t>(anchorLevelFor_ ? anchorLevelFor_(*face) : 0);
      // Compared before assigning, so only faces whose anchor actually changes mark their level.
      if (anchor != face->anchorLevel) levelDirty[face->level] = true;
      face->anchorLevel = anchor;
    }
  }
}

// --- TestClientTerrain --------------------------------------------------------------------------

void TestClientTerrain::setViewer(const glm::dvec3& position) {
  viewerPosition_ = position;
  viewerDirection_ = glm::normalize(position);
  // The 1e-6 and the clamp give a viewer on the surface an altitude of 0; a length of 1.5 gives
  // about 0.5, squared about 0.25.
  const double altitude = std::max(0.0, glm::length(position) - 1.0 - 1e-6);
  altitudeSquared_ = altitude * altitude;
}

void TestClientTerrain::updateTargetLevelForFace(TerrainFace* face) {
  const glm::dvec3 d = viewerDirection_ - face->centerNormalized;
  // Squared chord between the viewer's direction and the face's centre on the unit sphere, plus
  // the squared altitude.
  const double c = glm::dot(d, d) + altitudeSquared_;
  // Level 1 is kept when no distance entry matches.
  int target = 1;
  // The first matching entry wins; entry i gives level levels - 1 - i, clamped to
  // [firstUpdateLevel, levels - 1]. With 22 levels, i = 0 gives 21 and i = 19 gives 2, raised to
  // 3.
  for (int i = 0; i < levels; ++i) {
    // The 1e-10 keeps a distance equal to an entry within rounding counting as inside it.
    if (detailDistanceFactorSquared * c - 1e-10 < levelDistanceSquared[i]) {
      target = std::min(levels - 1, std::max(firstUpdateLevel, levels - 1 - i));
      break;
    }
  }
  face->targetLevel = static_cast<uint8_t>(target);
  face->lodDistance = c;
}

bool TestClientTerrain::levelNeedsUpdate(int level) {
  // Equals 2^(levels - level - 21): with 22 levels, level 21 needs a move of 2^-20 and level 1 a
  // move of 1.
  const double threshold = std::ldexp(1.0, levels - level) * std::ldexp(1.0, -21);
  if (!levelDirty[level] &&
      glm::length(viewerPosition_ - levelUpdatePositions_[level]) <= threshold) {
    return false;
  }
  // The move is measured from the position of the level's last pass, not from the previous call,
  // so slow drift still adds up.
  levelUpdatePositions_[level] = viewerPosition_;
  levelDirty[level] = false;
  return true;
}

// --- Driving the server terrain ---------------------------------------------------------------

void subdivideEverywhereToLevel(TestServerTerrain& terrain, int level, double worldTime) {
  // Every face gets the same anchor regardless of where it lies.
  terrain.setAnchorLevels([level](const TerrainFace&) { return level; });
  terrain.tick(worldTime);
}

std::function<int(const TerrainFace&)> anchorsAroundPoint(const glm::dvec3& direction, int level,
                                                          double radius) {
  const glm::dvec3 point = glm::normalize(direction);
  return [point, level, radius](const TerrainFace& face) {
    // A face's corners lie within about 0.65 / 2^level of its centre.
    const double reach = radius + 0.7 / std::ldexp(1.0, face.level);
    return glm::length(face.centerNormalized - point) <= reach ? level : 0;
  };
}

void subdivideAroundPoint(TestServerTerrain& terrain, const glm::dvec3& direction, int level,
                          double radius, double worldTime) {
  terrain.setAnchorLevels(anchorsAroundPoint(direction, level, radius));
  terrain.tick(worldTime);
}

void removeAnchors(TestServerTerrain& terrain, double worldTime) {
  // With no function every anchor is 0, so targets fall back to the coarsest pass level.
  terrain.setAnchorLevels(nullptr);
  terrain.tick(worldTime);
}

// --- TestTerrainWorld ---------------------------------------------------------------------------

namespace {
// A fixed world ID; since the seed is in the player's name, each seed gets its own cache path.
const char* kWorldID = "7e57ab1e0000000000000000000000000000c0de";
}

TestTerrainWorld::TestTerrainWorld(int32_t seed_)
    : seed(seed_), world(seed_), player_("terrainlife" + std::to_string(seed_)) {
  const std::string path = getPlayerWorldPath(player_, kWorldID, "terrainPreGenCache");
  createDirectoriesIfNeededForFilePath(path);
  // The cache is written at construction, so it exists before any terrain is initialised; failure
  // throws rather than leaving a world without it.
  if (!planet_test::preGenForSeed(seed).writeCache(path)) {
    throw std::runtime_error("cannot write the pre-generation cache " + path);
  }
}

void TestTerrainWorld::init(Terrain& terrain, double worldTime, double yearSpeed) {
  // The pointer given to the terrain stays valid as the vector grows, because each table lives in
  // its own heap allocation.
  tables_.push_back(std::make_unique<NativeCallbackTable>());
  terrain.init(world.environment.get(), world.libraryList, &world.materials, tables_.back().get(),
               player_, kWorldID, &planet_test::riverGenForSeed(seed), nullptr, worldTime,
               yearSpeed);
}

// --- Checking a tree ----------------------------------------------------------------------------

TreeCounts countTree(const Terrain& terrain) {
  TreeCounts counts;
  for (const auto& faces : terrain.facesByLevel) {
    // Counts every face in the level maps, split or not.
    counts.loadedFaces += faces.size();
    for (const auto& [id, face] : faces) {
      if (!face->isSplit()) ++counts.leafFaces;
      counts.deepestLevel = std::max<int>(counts.deepestLevel, face->level);
    }
  }
  counts.verts = terrain.verts.size();
  return counts;
}

namespace {

struct EdgeHash {
  size_t operator()(const std::pair<const TerrainFaceVert*, const TerrainFaceVert*>& e) const {
    // Order matters: (a, b) and (b, a) hash and compare as different edges, which the direction
    // checks rely on.
    return std::hash<const void*>()(e.first) * 31 + std::hash<const void*>()(e.second);
  }
};
using EdgeSet =
    std::unordered_set<std::pair<const TerrainFaceVert*, const TerrainFaceVert*>, EdgeHash>;

std::string hex(uint64_t id) {
  std::ostringstream out;
  out << std::hex << id;
  return out.str();
}

// The directed edge x -> y in its finest pieces: split through its midpoints as far as they go.
void appendSegments(const TerrainFaceVert* x, const TerrainFaceVert* y,
                    std::vector<std::pair<const TerrainFaceVert*, const TerrainFaceVert*>>& out,
                    int depth) {
  auto mid = x->edgeMidpoints.find(const_cast<TerrainFaceVert*>(y));
  // The depth bound stops the recursion even if midpoint links form a loop.
  if (mid == x->edgeMidpoints.end() || depth > kTerrainMaxLevels) {
    out.emplace_back(x, y);
    return;
  }
  appendSegments(x, mid->second, out, depth + 1);
  appendSegments(mid->second, y, out, depth + 1);
}

}  // namespace

std::string checkTree(const Terrain& terrain) {
  std::unordered_set<const TerrainFaceVert*> live;
  for (const auto& [id, v] : terrain.verts) {
    // Each vertex must be stored under its own ID; `live` then holds the addresses of the stored
    // vertices for the pointer checks below.
    if (v.uniqueID != id) return "vertex " + hex(id) + " holds ID " + hex(v.uniqueID);
    live.insert(&v);
  }

  // Faces: reachable from the base faces exactly when in their level's map.
  size_t reachable = 0;
  std::vector<const TerrainFace*> leaves;
  std::vector<const TerrainFace*> pending(terrain.baseFaces.begin(), terrain.baseFaces.end());
  // Iterative depth-first walk; a face reached twice counts twice, which the count comparison
  // below then catches.
  while (!pending.empty()) {
    const TerrainFace* face = pending.back();
    pending.pop_back();
    ++reachable;
    auto inMap = terrain.facesByLevel[face->level].find(face->uniqueID);
    // The map entry must be this exact object, not just a face with the same ID.
    if (inMap == terrain.facesByLevel[face->level].end() || inMap->second != face) {
      return "face " + hex(face->uniqueID) + " is not in its level's map";
    }
    if (faceIDLevel(face->uniqueID) != face->level) return "face " + hex(face->uniqueID) + " level";
    for (const TerrainFaceVert* corner : face->verts) {
      if (!live.count(corner)) return "face " + hex(face->uniqueID) + " has a destroyed corner";
    }
    // Cached neighbours must match what getNeighborFace works out again now; the const_cast is
    // needed only because that method is not const.
    for (int e = 0; e < 3; ++e) {
      const TerrainFace* across =
          const_cast<Terrain&>(terrain).getNeighborFace(const_cast<TerrainFace*>(face), e);
      if (face->neighbours[e] != across) {
        return "neighbour " + std::to_string(e) + " of " + hex(face->uniqueID) + " is " +
               (face->neighbours[e] ? hex(face->neighbours[e]->uniqueID) : "null") + ", not " +
               (across ? hex(across->uniqueID) : "null");
      }
    }
    if (!face->isSplit()) {
      for (const TerrainFace* child : face->children) {
        if (child) return "leaf " + hex(face->uniqueID) + " has a later child";
      }
      leaves.push_back(face);
      continue;
    }
    // Each child's ID must be the one childFaceID derives from the parent's ID, level and slot.
    for (int i = 0; i < 4; ++i) {
      const TerrainFace* child = face->children[i];
      if (!child) return "face " + hex(face->uniqueID) + " lacks child " + std::to_string(i);
      if (child->parent != face || child->parentSubdivisionIndex != i ||
          child->level != face->level + 1 ||
          child->uniqueID != childFaceID(face->uniqueID, face->level, i)) {
        return "child " + std::to_string(i) + " of " + hex(face->uniqueID) + " is misplaced";
      }
      pending.push_back(child);
    }
    // Child order: the corners and the shared midpoints of the parent's edges.
    TerrainFaceVert* c0 = face->verts[0];
    TerrainFaceVert* c1 = face->verts[1];
    TerrainFaceVert* c2 = face->verts[2];
    auto midpoint = [](TerrainFaceVert* a, TerrainFaceVert* b) -> TerrainFaceVert* {
      auto it = a->edgeMidpoints.find(b);
      return it == a->edgeMidpoints.end() ? nullptr : it->second;
    };
    // A missing midpoint gives null, which then fails the corner comparison below.
    TerrainFaceVert* m01 = midpoint(c0, c1);
    TerrainFaceVert* m12 = midpoint(c1, c2);
    TerrainFaceVert* m20 = midpoint(c2, c0);
    // Child 1 is the centre triangle made of the three midpoints; children 0, 2 and 3 each keep
    // one parent corner.
    const std::array<std::array<TerrainFaceVert*, 3>, 4> expected = {{{m01, c1, m12},
                                                                      {m01, m12, m20},
                                                                      {c0, m01, m20},
                                                                      {m20, m12, c2}}};
    for (int i = 0; i < 4; ++i) {
      for (int c = 0; c < 3; ++c) {
        if (face->children[i]->verts[c] != expected[i][c]) {
          return "corner " + std::to_string(c) + " of child " + std::to_string(i) + " of " +
                 hex(face->uniqueID) + " is not the parent's corner or edge midpoint";
        }
      }
    }
  }
  size_t mapped = 0;
  for (const auto& faces : terrain.facesByLevel) mapped += faces.size();
  // Faces present in a map but not reachable from the base faces make the counts differ.
  if (mapped != reachable) {
    return std::to_string(mapped) + " faces in the level maps, " + std::to_string(reachable) +
           " reachable";
  }

  // Vertex face lists: exactly the leaves having the vertex as a corner. A base face that was
  // never split is listed by none of its corners.
  size_t listed = 0;
  EdgeSet edges;
  std::unordered_set<const TerrainFaceVert*> unlistedCorners;
  for (const TerrainFace* leaf : leaves) {
    int listing = 0;
    for (const TerrainFaceVert* corner : leaf->verts) {
      auto it = corner->faces.find(leaf->uniqueID);
      if (it != corner->faces.end() && it->second == leaf) ++listing;
    }
    // Only an unsplit base face may be listed by none of its corners; a partial listing always
    // fails.
    if (listing == 0 && leaf->level == 0) {
      for (const TerrainFaceVert* corner : leaf->verts) unlistedCorners.insert(corner);
    } else if (listing != 3) {
      return "leaf " + hex(leaf->uniqueID) + " is missing from a corner's faces";
    } else {
      listed += 3;
    }
    for (int e = 0; e < 3; ++e) {
      // A directed edge may belong to one leaf only, so two leaves with the same winding across an
      // edge are caught.
      if (!edges.insert({leaf->verts[e], leaf->verts[(e + 1) % 3]}).second) {
        return "edge " + std::to_string(e) + " of leaf " + hex(leaf->uniqueID) +
               " belongs to two leaves";
      }
    }
  }
  size_t entries = 0;
  for (const auto& [id, v] : terrain.verts) entries += v.faces.size();
  // Any face entry beyond the leaves counted above means some vertex lists a face it should not.
  if (entries != listed) return "vertices list faces that are not their leaves";

  // Leaves close up: cut into their finest pieces, the leaf edges give each piece once in each
  // direction.
  EdgeSet segments;
  std::vector<std::pair<const TerrainFaceVert*, const TerrainFaceVert*>> pieces;
  for (const auto& [a, b] : edges) {
    pieces.clear();
    // For example, a coarse leaf edge a->b with midpoint m becomes a->m and m->b, to be matched by
    // the finer leaves' b->m and m->a.
    appendSegments(a, b, pieces, 0);
    for (const auto& piece : pieces) {
      if (!segments.insert(piece).second) {
        return "edge " + hex(piece.first->uniqueID) + "-" + hex(piece.second->uniqueID) +
               " lies on two leaf edges";
      }
    }
  }
  for (const auto& [a, b] : segments) {
    if (!segments.count({b, a})) {
      return "edge " + hex(a->uniqueID) + "-" + hex(b->uniqueID) + " has no leaf across it";
    }
  }

  // Edge links.
  for (const auto& [id, v] : terrain.verts) {
    for (const auto& [n, m] : v.edgeMidpoints) {
      if (!live.count(n) || !live.count(m)) return "vertex " + hex(id) + " links a destroyed one";
      auto back = n->edgeMidpoints.find(const_cast<TerrainFaceVert*>(&v));
      if (back == n->edgeMidpoints.end() || back->second != m) {
        return "edge " + hex(id) + "-" + hex(n->uniqueID) + " is linked one way only";
      }
      const bool parents = (m->edgeParentA == &v && m->edgeParentB == n) ||
                           (m->edgeParentA == n && m->edgeParentB == &v);
      if (!parents) return "midpoint " + hex(m->uniqueID) + " has other edge parents";
      // The descents work a child's corner directions out from its parent's this way.
      if (m->normalizedVert != glm::normalize(v.normalizedVert + n->normalizedVert)) {
        return "midpoint " + hex(m->uniqueID) + " is not the normalised sum of its edge's ends";
      }
    }
    for (const TerrainFaceVert* parent : {v.edgeParentA, v.edgeParentB}) {
      if (parent && !live.count(parent)) return "vertex " + hex(id) + " has a destroyed parent";
    }
  }

  // Orphans wait in a removal set; step sets hold live vertices under their own step.
  for (const auto& set : terrain.removedVerts) {
    for (const TerrainFaceVert* v : set) {
      if (!live.count(v)) return "a removal set holds a destroyed vertex";
    }
  }
  for (const auto& [id, v] : terrain.verts) {
    // Corners of an unsplit base face have no faces listed but are not orphans.
    if (!v.faces.empty() || unlistedCorners.count(&v)) continue;
    if (!terrain.removedVerts[0].count(const_cast<TerrainFaceVert*>(&v)) &&
        !terrain.removedVerts[1].count(const_cast<TerrainFaceVert*>(&v))) {
      return "orphan " + hex(id) + " is in no removal set";
    }
  }
  size_t stepped = 0;
  // Steps run 0..255; a vertex must sit in the set of its own seasonChangeStep.
  for (int step = 0; step < 256; ++step) {
    for (const TerrainFaceVert* v : terrain.vertsByTransitionStep[step]) {
      if (!live.count(v)) return "a step set holds a destroyed vertex";
      if (v->seasonChangeStep != step) return "vertex " + hex(v->uniqueID) + " is in step set " +
                                              std::to_string(step);
      ++stepped;
    }
  }
  // Every vertex but the twelve base vertices has a step.
  if (stepped + 12 != terrain.verts.size()) {
    return std::to_string(stepped) + " vertices in step sets of " +
           std::to_string(terrain.verts.size());
  }
  // An empty string means every rule held.
  return "";
}

}  // namespace terrain_test
