// The client terrain's side of the server's terrain modifications (what a record does to a loaded
// face or vertex, and to a vertex made later), and the camera's height floor from objects.
#include <array>
#include <cmath>
#include <exception>

#include <glm/geometric.hpp>

#include "foundation/Log.h"
#include "logic/ClientTerrain.h"
#include "scripting/LuaSerialization.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaRef.h"
#include "terrain/IcoFaceLookup.h"
#include "terrain/TriangleMath.h"

namespace {

// Positions with a non-finite component, or at the origin, are rejected because the callers
// normalize them, and the origin has no direction.
bool usablePosition(const glm::dvec3& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) && p != glm::dvec3(0.0);
}

// Returns the zero vector rather than dividing by zero, for example when two opposite normals sum
// to (0, 0, 0).
glm::dvec3 normalizedOrZero(const glm::dvec3& v) {
  const double length = glm::length(v);
  return length > 0.0 ? v / length : glm::dvec3(0.0);
}

}  // namespace

// ---- Records from the server ---------------------------------------------------------------------------

void ClientTerrain::applyModifiedFaceGroup(uint64_t groupKey, const std::map<uint64_t, ClientModifiedFace>& faces) {
  // operator[] creates the group when it is missing, and the server's map then replaces the
  // group's faces as a whole.
  ClientModifiedFaceGroup& group = modifiedFaceGroups[groupKey];
  group.groupID = groupKey;
  group.faces = faces;
  // The group's own copy is walked: a script called for one face cannot change what comes next.
  const std::map<uint64_t, ClientModifiedFace> records = group.faces;
  // applyModifiedFace also writes each record into the group map, so walking the copy keeps those
  // writes from disturbing the loop.
  for (const auto& [faceID, face] : records) applyModifiedFace(faceID, face);
}

void ClientTerrain::applyModifiedFace(uint64_t faceID, const ClientModifiedFace& record) {
  // The record is stored before the face is looked up, so it is kept even when the face is not
  // loaded.
  noteModificationRecord();
  // Faces are grouped by the bits that kModifiedFaceGroupMask keeps.
  const uint64_t key = faceID & kModifiedFaceGroupMask;
  ClientModifiedFaceGroup& group = modifiedFaceGroups[key];
  group.groupID = key;
  group.faces[faceID] = record;

  TerrainFace* face = getFaceWithID(faceID);
  if (!face) return;
  try {
    // The object hooks are optional, and transient objects are removed only when the record's mask
    // is non-zero.
    if (objectHooks) {
      if (record.transientRemovalMask != 0) objectHooks->removeTransientObjectsByMask(faceID, record.transientRemovalMask);
      // The removals may have run scripts: the face is looked up again.
      face = getFaceWithID(faceID);
      if (!face) return;
      // Face objects are requested only after the removals, against the face as it is after them.
      objectHooks->requestFaceObjectsIfNeeded(face, record);
    }
    // The script runs only when there is a function, a non-empty shared state and a Lua
    // environment.
    if (!modifiedFaceFunction || record.sharedState.empty() || !luaEnvironment) return;
    LuaRef value(luaEnvironment->state());
    // If the shared state does not deserialize, the script is skipped without a log entry.
    if (!deserializeLuaValue(value, record.sharedState)) return;
    face = getFaceWithID(faceID);
    if (!face) return;
    VXLuaRefCall(*modifiedFaceFunction, face, value);
  } catch (const std::exception& e) {
    VXLog("ERROR:The modified face %llx was not fully applied: %s", static_cast<unsigned long long>(faceID), e.what());
  }
}

void ClientTerrain::applyModifiedVert(uint64_t vertID, const ClientModifiedVert& record) {
  noteModificationRecord();
  // Vertices are grouped by the bits that vertGroupMask keeps.
  const uint64_t key = vertID & vertGroupMask;
  ClientModifiedVertGroup& group = modifiedVertGroups[key];
  group.groupID = key;
  group.verts[vertID] = record;

  // An unloaded vertex keeps only the stored record, which vertWasCreated reads through
  // modifiedVertRecord.
  TerrainFaceVert* vert = getVertWithID(vertID);
  if (!vert) return;
  try {
    // vertWasCreated applies the record just stored before the script sees the vertex.
    vertWasCreated(vert);
    if (modifiedVertFunction) VXLuaRefCall(*modifiedVertFunction, vert);
  } catch (const std::exception& e) {
    VXLog("ERROR:The modified vertex %llx was not fully applied: %s", static_cast<unsigned long long>(vertID), e.what());
  }
}

void ClientTerrain::vertWasCreated(TerrainFaceVert* vert) {
  // A vertex without a record is left unchanged.
  const ClientModifiedVert* record = modifiedVertRecord(vert->uniqueID);
  if (!record) return;
  vert->offset = record->offset;
  // Converting the list to a set drops duplicate modifications.
  vert->modifications = std::set<int32_t>(record->modifications.begin(), record->modifications.end());
  vert->fillObjectType = static_cast<int32_t>(record->fillType);
  // The previous shared state is freed first. It stays null when the record has none, when there
  // is no Lua environment, or when deserialization fails.
  delete vert->sharedLuaState;
  vert->sharedLuaState = nullptr;
  if (!record->sharedState.empty() && luaEnvironment) {
    LuaRef value(luaEnvironment->state());
    if (deserializeLuaValue(value, record->sharedState)) vert->sharedLuaState = new VXLuaRef(value);
  }

  // The midpoint loop below reads the pos, altitude and normal that generateVertData leaves.
  generateVertData(vert);

  // The midpoints on the vertex's split edges blend its new values with the far ends'.
  for (const auto& [neighbour, midpoint] : vert->edgeMidpoints) {
    // Each midpoint is the average of the two ends. For example, altitudes 10 and 20 give 15.
    midpoint->edgeMidpointPos = (neighbour->pos + vert->pos) / 2.0;
    midpoint->edgeMidpointAltitude = (neighbour->altitude + vert->altitude) / 2.0;
    midpoint->edgeNormal = normalizedOrZero(neighbour->normal + vert->normal);
  }
}

// Always returns a LuaRef on the environment's state. It is a fresh, unfilled one when there is no
// face, no record, an empty state or a failed deserialization.
vxbind::LuaRef ClientTerrain::getSharedLuaStateForFace(TerrainFace* face) {
  lua_State* L = luaEnvironment->state();
  LuaRef value(L);
  const ClientModifiedFace* record = face ? modifiedFaceRecord(face->uniqueID) : nullptr;
  if (!record || record->sharedState.empty()) return value;
  // A failed deserialization returns a fresh LuaRef, not the partly filled value.
  if (!deserializeLuaValue(value, record->sharedState)) return LuaRef(L);
  return value;
}

// ---- Object height influence --------------------------------------------------------------------------

void ClientTerrain::addObjectHeightInfluence(const glm::dvec3& pos, TerrainFace* face) {
  // A null face or an unusable position adds nothing.
  if (!face || !usablePosition(pos)) return;
  const glm::dvec3 d = glm::normalize(pos);
  // Level g is the level whose vertex IDs key objectHeightInfluence, and the camera lookup reads
  // at the same level. For example, 12 levels give g = 9.
  const int g = levels - 3;

  // The walk climbs from finer faces up to level g. It stops early only at a face without a
  // parent.
  const TerrainFace* a = face;
  while (a->level > g && a->parent) a = a->parent;

  // When a is already at level g, its own corner IDs are the keys.
  std::array<VertID, 3> keys{a->verts[0]->uniqueID, a->verts[1]->uniqueID, a->verts[2]->uniqueID};
  // A coarser face is descended by computing its children's corner IDs, so no child face needs to
  // exist.
  if (a->level < g) {
    // Down the ideal tree to level g: the child holding d, its corners the edge midpoints.
    std::array<glm::dvec3, 3> corners{a->verts[0]->normalizedVert, a->verts[1]->normalizedVert,
                                      a->verts[2]->normalizedVert};
    const uint32_t baseFace = static_cast<uint32_t>(faceIDBaseFace(a->uniqueID));
    const uint32_t coordMask = static_cast<uint32_t>(vertCoordMask);
    for (int level = a->level; level < g; ++level) {
      // Picks the one of four subtriangles that holds the direction d.
      const uint8_t child = childIndexForPointInTriangle(d, corners[0], corners[1], corners[2]);
      // The midpoints are projected back onto the unit sphere, like normalizedVert.
      const glm::dvec3 m01 = glm::normalize(corners[0] + corners[1]);
      const glm::dvec3 m12 = glm::normalize(corners[1] + corners[2]);
      const glm::dvec3 m20 = glm::normalize(corners[2] + corners[0]);
      const VertID i01 = midpointVertID(keys[0], keys[1], baseFace, levels, coordMask);
      const VertID i12 = midpointVertID(keys[1], keys[2], baseFace, levels, coordMask);
      const VertID i20 = midpointVertID(keys[2], keys[0], baseFace, levels, coordMask);
      // The children in the base's order: (m01, c1, m12), (m01, m12, m20), (c0, m01, m20),
      // (m20, m12, c2).
      switch (child) {
        case 0:
          corners = {m01, corners[1], m12};
          keys = {i01, keys[1], i12};
          break;
        case 1:
          corners = {m01, m12, m20};
          keys = {i01, i12, i20};
          break;
        case 2:
          corners = {corners[0], m01, m20};
          keys = {keys[0], i01, i20};
          break;
        // Any child index other than 0, 1 or 2 takes the fourth child.
        default:
          corners = {m20, m12, corners[2]};
          keys = {i20, i12, keys[2]};
          break;
      }
    }
  }

  // h is the straight distance from the object to the ground below it. For example, an object 40
  // above the ground gives 40.
  const glm::dvec3 ground = getHighestDetailTerrainPointAtNormalizedPoint(d, face, true);
  const double h = glm::length(pos - ground);
  for (VertID key : keys) {
    // operator[] starts new keys at 0.0, so each corner keeps the largest height seen. For
    // example, 25 and then 40 leave 40.
    double& value = objectHeightInfluence[key];
    value = std::max(value, h);
  }
}

double ClientTerrain::getObjectInfluencedMaxPlayerCameraHeightAboveTerrain(const glm::dvec3& position) {
  if (!usablePosition(position)) return 0.0;
  const glm::dvec3 d = glm::normalize(position);
  // The descent starts at the base face that holds the direction and follows only children that
  // exist.
  const TerrainFace* face = baseFaces[icoFaceForDirection(d)];
  while (face->isSplit() && face->level < levels - 3) {
    face = face->children[childIndexForPointInTriangle(d, face->verts[0]->normalizedVert,
                                                       face->verts[1]->normalizedVert,
                                                       face->verts[2]->normalizedVert)];
  }
  // Returns 0.0 when the loaded tree does not reach level levels - 3 here.
  if (face->level != levels - 3) return 0.0;

  std::array<double, 3> values{0.0, 0.0, 0.0};
  bool any = false;
  for (int c = 0; c < 3; ++c) {
    auto found = objectHeightInfluence.find(face->verts[c]->uniqueID);
    // A corner without an entry counts as 0.0 in the blend.
    if (found == objectHeightInfluence.end()) continue;
    values[c] = found->second;
    any = true;
  }
  if (!any) return 0.0;
  // The weights are taken for the unnormalized position. For example, weights 0.5, 0.25, 0.25 with
  // values 40, 0, 0 give 20.
  const std::array<double, 3> w = barycentricWeightsForPointInTriangle(
      position, face->verts[0]->normalizedVert, face->verts[1]->normalizedVert, face->verts[2]->normalizedVert);
  return w[0] * values[0] + w[1] * values[1] + w[2] * values[2];
}
