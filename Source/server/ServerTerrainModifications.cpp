// Terrain modifications made by the server scripts: digging, filling, surface fill types,
// modification types, and the script values of vertices and faces.
//
// A vertex's fill offset is (fill layers − digs) steps of 2^-23 along its direction. The offset
// never wraps: a change that would take it out of the signed 16-bit range, or the dig count past
// 65535, changes nothing and logs a warning.
#include <cstdint>
#include <limits>

#include "foundation/Log.h"
#include "scripting/LuaSerialization.h"
#include "server/ServerTerrain.h"

namespace {

// One offset step lifts the vertex 2^-23 along its direction, so an offset of -3 lowers it by 3 *
// 2^-23.
constexpr double kHeightStep = 1.1920928955078125e-07;  // 2^-23

// Checks the counts after the change. For example, 32767 layers with no digs refuses another fill,
// because the offset would become 32768.
bool offsetFits(int64_t layers, int64_t digs) {
  const int64_t offset = layers - digs;
  return digs <= std::numeric_limits<uint16_t>::max() &&
         offset >= std::numeric_limits<int16_t>::min() &&
         offset <= std::numeric_limits<int16_t>::max();
}

// Called before anything is changed or saved, so a refused change leaves the record as it was.
void refuseChange(const char* what, VertID vertID) {
  VXLog("WARNING:%s of vertex %llx refused: its fill offset or dig count would leave its range",
        what, static_cast<unsigned long long>(vertID));
}

}  // namespace

void ServerTerrain::settleChangedVert(TerrainFaceVert* vert, const ServerModifiedVert& record,
                                      bool heightChanged) {
  if (heightChanged) {
    // The position is rebuilt from the base position each time, not added to the current one, so
    // repeated changes never accumulate error.
    vert->offset = record.fillOffset();
    const double lift = static_cast<double>(vert->offset) * kHeightStep;
    vert->pos = vert->basePos + vert->normalizedVert * lift;
    vert->altitude = vert->baseAltitude + lift;
  }
  if (objectHooks) {
    // Runs even when the height is unchanged, so a surface change also fixes the objects of every
    // face using this corner.
    for (auto& [id, face] : vert->faces) objectHooks->makeFaceObjectsPermanent(face);
  }
}

void ServerTerrain::digVertex(VertID vertID) {
  ServerModifiedVert& record = getOrCreateModifiedVert(vertID);
  // Either way the offset falls by one. With digs 2 and no layers, digs become 3 and the offset
  // -3; with layers [a, b] and digs 1, the layers become [a] and the offset 0.
  if (record.layers.empty()) {
    if (!offsetFits(0, static_cast<int64_t>(record.digCount) + 1)) return refuseChange("Dig", vertID);
    ++record.digCount;
  } else {
    record.layers.pop_back();
  }
  // Written and reapplied with reconnect, so the path creator rebuilds the faces before the
  // objects are settled.
  saveModifiedVert(vertID, true);
  if (TerrainFaceVert* vert = getVertWithID(vertID)) settleChangedVert(vert, record, true);
}

void ServerTerrain::fillVertex(VertID vertID, uint32_t fillType) {
  ServerModifiedVert& record = getOrCreateModifiedVert(vertID);
  if (!offsetFits(static_cast<int64_t>(record.layers.size()) + 1, record.digCount)) {
    return refuseChange("Fill", vertID);
  }
  // The new layer goes on top, raising the offset by one; a loaded vertex shows the new fill type.
  record.layers.push_back(ServerModifiedVertFillData{fillType, {}});
  saveModifiedVert(vertID, true);
  if (TerrainFaceVert* vert = getVertWithID(vertID)) {
    vert->fillObjectType = static_cast<int32_t>(fillType);
    settleChangedVert(vert, record, true);
  }
}

void ServerTerrain::changeVertexSurfaceFill(VertID vertID, uint32_t fillType) {
  ServerModifiedVert& record = getOrCreateModifiedVert(vertID);
  // Without a layer to replace, a dig and a new layer are added together, so the offset stays the
  // same. For example, digs 2 with no layers becomes digs 3 with layers [t], offset still -2.
  if (record.layers.empty()) {
    if (!offsetFits(1, static_cast<int64_t>(record.digCount) + 1)) {
      return refuseChange("Surface change", vertID);
    }
    ++record.digCount;
  } else {
    record.layers.pop_back();
  }
  record.layers.push_back(ServerModifiedVertFillData{fillType, {}});
  // The height is unchanged, so the faces' connections are only cut, not rebuilt.
  saveModifiedVert(vertID, false);
  if (TerrainFaceVert* vert = getVertWithID(vertID)) {
    vert->fillObjectType = static_cast<int32_t>(fillType);
    settleChangedVert(vert, record, false);
  }
}

void ServerTerrain::addModificationForVertex(VertID vertID, uint32_t modificationType) {
  ServerModifiedVert& record = getOrCreateModifiedVert(vertID);
  // The set ignores a duplicate type; the record is still saved.
  record.visibleModifications().insert(modificationType);
  saveModifiedVert(vertID, false);
  if (TerrainFaceVert* vert = getVertWithID(vertID)) showModifications(vert, record);
}

void ServerTerrain::removeModificationForVertex(VertID vertID, uint32_t modificationType) {
  ServerModifiedVert& record = getOrCreateModifiedVert(vertID);
  record.visibleModifications().erase(modificationType);
  saveModifiedVert(vertID, false);
  if (TerrainFaceVert* vert = getVertWithID(vertID)) showModifications(vert, record);
}

// No database read is made: a vertex whose group is not cached reports false even when its stored
// record has the type.
bool ServerTerrain::hasModificationForVertex(VertID vertID, uint32_t modificationType) {
  if (const TerrainFaceVert* vert = getVertWithID(vertID)) {
    return vert->modifications.count(static_cast<int32_t>(modificationType)) != 0;
  }
  if (const ServerModifiedVert* record = getModifiedVertIfLoaded(vertID)) {
    return record->visibleModifications().count(modificationType) != 0;
  }
  return false;
}

// ---- Script values ------------------------------------------------------------------------------

LuaRef ServerTerrain::getPrivateLuaStateForVertex(TerrainFaceVert* vert) {
  // Only a cached record is read; without one the value is nil.
  const ServerModifiedVert* record = getModifiedVertIfLoaded(vert->uniqueID);
  return storedScriptValue(record ? record->privateState : std::string());
}

LuaRef ServerTerrain::getSharedLuaStateForVertex(TerrainFaceVert* vert) {
  const ServerModifiedVert* record = getModifiedVertIfLoaded(vert->uniqueID);
  return storedScriptValue(record ? record->sharedState : std::string());
}

void ServerTerrain::savePrivateLuaStateForVertex(TerrainFaceVert* vert, const LuaRef& value) {
  getOrCreateModifiedVert(vert->uniqueID).privateState = serializeLuaValue(value);
  saveModifiedVert(vert->uniqueID, false);
}

void ServerTerrain::saveSharedLuaStateForVertex(TerrainFaceVert* vert, const LuaRef& value) {
  getOrCreateModifiedVert(vert->uniqueID).sharedState = serializeLuaValue(value);
  saveModifiedVert(vert->uniqueID, false);
}

LuaRef ServerTerrain::getPrivateLuaStateForFace(TerrainFace* face) {
  const ServerModifiedFace* record = getModifiedFaceIfLoaded(face->uniqueID);
  return storedScriptValue(record ? record->privateState : std::string());
}

LuaRef ServerTerrain::getSharedLuaStateForFace(TerrainFace* face) {
  const ServerModifiedFace* record = getModifiedFaceIfLoaded(face->uniqueID);
  return storedScriptValue(record ? record->sharedState : std::string());
}

void ServerTerrain::savePrivateLuaStateForFace(TerrainFace* face, const LuaRef& value) {
  // Private values are saved without marking the face dirty, so nothing is streamed.
  getOrCreateModifiedFace(face->uniqueID).privateState = serializeLuaValue(value);
  saveModifiedFace(face->uniqueID, false);
}

void ServerTerrain::saveSharedLuaStateForFace(TerrainFace* face, const LuaRef& value) {
  getOrCreateModifiedFace(face->uniqueID).sharedState = serializeLuaValue(value);
  // Shared values mark the face dirty, so clients receive them at the next update.
  saveModifiedFace(face->uniqueID, true);
}
