// The client terrain's decals: the groups read from "common/terrainDecal", the quads scattered
// over the finest faces near the player (placed by seeded hashes of the face ID, so that a rebuilt
// face gets the same quads), their slots in the decal mesh, and the per-frame decal steps.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <glm/geometric.hpp>

#include "foundation/Hash.h"
#include "foundation/Log.h"
#include "foundation/WorldUnits.h"
#include "logic/ClientGameObject.h"
#include "logic/ClientTerrain.h"
#include "scripting/LuaVectors.h"
#include "scripting/VXLuaModule.h"
#include "scripting/bind/Bind.h"
#include "terrain/MaterialTable.h"
#include "terrain/TerrainGenerator.h"
#include "terrain/TriangleMath.h"

namespace {

// The player moves this far (planet radii) before every decal vertex is written again.
constexpr double kDecalRefreshDistance = 1.0 / 2097152.0;  // 2^-21
// The distance (metres) at and below which decals are off.
constexpr double kDecalsOffDistance = 0.5;
// removeDecals moves all four corners of a freed slot to x = 0, y = kParkedY, z = 0. The slot's
// quad stays in the vertex array, collapsed to one point, until buildDecals hands the slot out
// again.
constexpr float kParkedY = -999999.0f;

// MurmurHash3 of the face ID's eight bytes with the seed.
uint32_t faceHash(FaceID id, uint32_t seed) {
  uint32_t out = 0;
  // The hash reads the FaceID's own bytes, so the same ID and seed always give the same value.
  // Every placement choice in buildDecals goes through this, which is why a rebuilt face gets the
  // same quads.
  murmurHash3_x86_32(&id, sizeof id, seed, &out);
  return out;
}

// Divides by 2^32 - 1, so hash 0 gives 0.0 and hash 0xFFFFFFFF gives exactly 1.0: both ends of [0,
// 1] can occur.
double unitHash(FaceID id, uint32_t seed) { return faceHash(id, seed) / 4294967295.0; }

// The bucket count of a decal kind: the integer part of (max * multiplier - min), worked out in
// double; 0 (no bucket: the count stays min / 3) below 1, and at most 2^32 - 1.
uint32_t decalBucketCount(const DecalInstanceType& type, double multiplier) {
  // Example: min 3 and max 9 with multiplier 1.0 gives trunc(6.0) = 6 buckets, and with multiplier
  // 0.5 trunc(1.5) = 1. Multiplier 0.2 gives trunc(-1.2) = -1, which returns 0.
  const double n = std::trunc(type.max * multiplier - type.min);
  // The negated test catches every n below 1, including the negative values that arise when max *
  // multiplier is under min.
  if (!(n >= 1.0)) return 0;
  // The clamp comes before the cast because converting a double beyond the uint32_t range is
  // undefined behaviour.
  return n >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(n);
}

// A vector already scaled by 127, truncated to signed bytes: byte 0 x, byte 1 y, byte 2 z.
uint32_t packScaledBytes(const glm::vec3& v) {
  // Each component goes float to int8 (truncated toward zero), then to uint8, then to uint32. A
  // negative component keeps its two's-complement byte without being sign-extended: -127.0 becomes
  // 0x81. Byte 3 stays 0.
  const auto byte = [](float c) { return static_cast<uint32_t>(static_cast<uint8_t>(static_cast<int8_t>(c))); };
  return byte(v.x) | byte(v.y) << 8 | byte(v.z) << 16;
}

// The i-th field of an entry as a checked number or integer: a missing or wrongly typed one raises
// a Lua error through the binding layer.
template <class T>
T readField(const LuaRef& entry, const char* name) {
  lua_State* L = entry.state();
  // The top is taken before the push so that both the success path and the error path leave the
  // Lua stack as it was.
  const int top = lua_gettop(L);
  entry[name].push();
  try {
    // Stack<T>::get throws LuaArgError for a missing or wrongly typed field. The catch turns it
    // into a LuaException that names the field, after popping what was pushed.
    T value = vxbind::Stack<T>::get(L, -1);
    lua_settop(L, top);
    return value;
  } catch (const vxbind::LuaArgError& e) {
    lua_settop(L, top);
    throw LuaException(std::string("decal group field \"") + name + "\": " + e.what());
  }
}

// A vector field ("vec2", "vec4"): anything else raises "<type> expected, got <type>".
template <int N>
void readVectorField(const LuaRef& entry, const char* name, double* out, const char* typeName) {
  lua_State* L = entry.state();
  const int top = lua_gettop(L);
  entry[name].push();
  const bool read = luaTryReadDoubles(L, -1, out, N);
  // The type name is read while the bad value is still on the stack; after the settop it is gone.
  // The throw comes only after the stack is restored.
  const std::string got = read ? std::string() : vxbind::typeNameAt(L, -1);
  lua_settop(L, top);
  if (!read) {
    throw LuaException(std::string("decal group field \"") + name + "\": " + typeName + " expected, got " + got);
  }
}

}  // namespace

// ---- The groups ---------------------------------------------------------------------------------------

void ClientTerrain::loadDecalGroups(VXLuaModule* module) {
  // When groupTypesArray is missing or not a table, decalGroups is left as it was.
  const LuaRef groups = module->getField("groupTypesArray");
  if (!groups.isTable()) return;
  // Walks the array from 1 up to the first nil, so entries after a hole are never read.
  for (int i = 1;; ++i) {
    const LuaRef entry = groups[i];
    if (entry.isNil()) break;
    const int32_t index = readField<int32_t>(entry, "index");
    // The group is fetched before instances is checked. An entry whose instances field is not a
    // table still reaches decalGroups[index], and entries that share an index add to the same
    // vector.
    std::vector<DecalInstanceType>& group = decalGroups[index];
    const LuaRef instances = entry["instances"];
    if (!instances.isTable()) continue;
    for (int k = 1;; ++k) {
      const LuaRef instance = instances[k];
      if (instance.isNil()) break;
      DecalInstanceType type;
      // Fields are read in this order. The first bad field throws out of the whole load, and any
      // types already pushed stay in decalGroups.
      readVectorField<4>(instance, "textureLocation", &type.textureLocation[0], "vec4");
      type.matA = readField<int32_t>(instance, "matA");
      type.matB = readField<int32_t>(instance, "matB");
      readVectorField<2>(instance, "size", &type.size[0], "vec2");
      type.sizeVariationMin = static_cast<float>(readField<double>(instance, "sizeVariationMin"));
      type.sizeVariationMax = static_cast<float>(readField<double>(instance, "sizeVariationMax"));
      type.min = readField<int32_t>(instance, "min");
      type.max = readField<int32_t>(instance, "max");
      group.push_back(type);
    }
  }
}

int32_t ClientTerrain::decalGroupTypeIndexForVert(const TerrainFaceVert& vert) const {
  // The cast turns a negative baseType into a huge size_t, but the test checks baseType >= 0
  // first. A negative or out-of-table type gives group 0, which buildDecals treats as no decals.
  const size_t type = static_cast<size_t>(vert.baseType);
  return vert.baseType >= 0 && type < decalGroupIndexByBaseType.size() ? decalGroupIndexByBaseType[type] : 0;
}

// ---- Building, removing and writing a face's quads ------------------------------------------------------

void ClientTerrain::buildDecals(TerrainFace* face, bool writeNow) {
  // Only finest-level faces that have no decals yet are built, so a second call does not double
  // the quads. Callers that rebuild call removeDecals first.
  if (decalsDisabled || face->level != levels - 1 || !face->decals->empty()) return;
  // lodDistance holds the face's squared distance (the squared chord to the player's direction
  // plus altitudeSquared). A face gets decals only when that value is strictly below the near
  // distance squared.
  if (!(decalNearDistanceSquared > face->lodDistance)) return;

  // The objects on the faces around the corners that keep decals away.
  std::vector<const std::vector<DecalBlocker>*> blockers;
  if (objectHooks) {
    std::vector<FaceID> seenFaces;
    std::vector<uint64_t> seenObjects;
    for (TerrainFaceVert* corner : face->verts) {
      for (const auto& [id, around] : corner->faces) {
        // Linear scans remove duplicates, so each face and each object is looked at once even when
        // several corners share them. The list pointers are used only within this call.
        if (std::find(seenFaces.begin(), seenFaces.end(), id) != seenFaces.end()) continue;
        seenFaces.push_back(id);
        for (uint64_t objectID : *around->objectIDs) {
          if (std::find(seenObjects.begin(), seenObjects.end(), objectID) != seenObjects.end()) continue;
          seenObjects.push_back(objectID);
          const std::vector<DecalBlocker>* list = objectHooks->decalBlockersForObject(objectID);
          if (list && !list->empty()) blockers.push_back(list);
        }
      }
    }
  }

  const FaceID id = face->uniqueID;
  const glm::dvec3 up = face->normal;
  const glm::dvec3& d0 = face->verts[0]->normalizedVert;
  const glm::dvec3& d1 = face->verts[1]->normalizedVert;
  const glm::dvec3& d2 = face->verts[2]->normalizedVert;

  // Each corner with its own decal group scatters its own quads over its side of the face, so the
  // three corners can bring different decal kinds.
  for (int j = 0; j < 3; ++j) {
    const TerrainFaceVert& v = *face->verts[j];
    // A vertex hidden by script drops only its own quads. The other corners still place theirs.
    if (decalHiddenVertIDs.count(v.uniqueID)) continue;
    const int32_t groupIndex = decalGroupTypeIndexForVert(v);
    if (groupIndex == 0) continue;
    auto group = decalGroups.find(groupIndex);
    if (group == decalGroups.end()) continue;

    for (size_t n = 0; n < group->second.size(); ++n) {
      const DecalInstanceType& type = group->second[n];
      const uint32_t buckets = decalBucketCount(type, decalQuantityMultiplier);
      // The seed differs for each corner j and each kind n, so each (corner, kind) pair draws its
      // own count from the same face ID.
      const uint32_t typeSeed = seed + 1258u + static_cast<uint32_t>(j) + 3u * static_cast<uint32_t>(n);
      const int64_t r = buckets == 0 ? 0 : murmurHash3Bucket(id, typeSeed, buckets);
      // Integer division. For example, min 3 with a drawn r of 4 gives 7 / 3 = 2 quads from this
      // corner for this kind, and a min of 0 with no buckets gives none.
      const int64_t count = (type.min + r) / 3;
      for (int64_t k = 0; k < count; ++k) {
        // b numbers the quad within the corner (3j + k), and g adds the kind. For example, j = 1,
        // k = 0, n = 2 gives b = 3 and g = 100 * (3 + 200) = 20300, so the placement hashes use
        // seeds seed+20359 to seed+20363.
        const uint32_t b = static_cast<uint32_t>(3 * j + k);
        const uint32_t g = 100u * (b + 100u * static_cast<uint32_t>(n));
        // o is one of the other two corners, chosen by one hash bit. p mixes corner j, the face
        // centre and the midpoint of edge j-o with weights in [0, 1]. After normalising, the
        // direction lies in the sub-triangle spanned by those three points.
        const int o = (faceHash(id, seed + g + 59u) & 1u) ? (j + 1) % 3 : (j + 2) % 3;
        const glm::dvec3& od = face->verts[o]->normalizedVert;
        const glm::dvec3 p = unitHash(id, seed + g + 60u) * v.normalizedVert +
                             unitHash(id, seed + g + 61u) * face->centerNormalized +
                             unitHash(id, seed + g + 62u) * ((v.normalizedVert + od) / 2.0);
        const glm::dvec3 direction = glm::normalize(p);
        // The weights are found against the corners' unit directions but applied to their actual
        // positions. This puts the foot on the face's flat triangle, under the chosen direction.
        const std::array<double, 3> w = barycentricWeightsForPointInTriangle(direction, d0, d1, d2);
        const glm::dvec3 foot = w[0] * face->verts[0]->pos + w[1] * face->verts[1]->pos + w[2] * face->verts[2]->pos;

        bool blocked = false;
        for (const std::vector<DecalBlocker>* list : blockers) {
          for (const DecalBlocker& blocker : *list) {
            const glm::dvec3 apart = foot - blocker.pos;
            // The test is strict, so a foot exactly on a blocker's radius is not blocked.
            if (blocker.radius2 > glm::dot(apart, apart)) {
              blocked = true;
              break;
            }
          }
          if (blocked) break;
        }
        // A blocked quad takes no slot and is not counted.
        if (blocked) continue;

        ++liveDecalCount;
        int32_t slot;
        // Freed slots are reused last-in first-out. Otherwise the arrays grow by one quad (four
        // vertices) and one centre, and they never shrink. The new vertices stay default until
        // writeDecalVertices fills them.
        if (!freeDecalSlots.empty()) {
          slot = freeDecalSlots.back();
          freeDecalSlots.pop_back();
        } else {
          slot = decalSlotsUsed++;
          decalVertices.resize(4 * static_cast<size_t>(decalSlotsUsed), DecalVertex{});
          decalCentres.resize(static_cast<size_t>(decalSlotsUsed));
        }

        // The orientation hashes are seeded with b alone, without g, so quads with the same corner
        // and index share a facing across kinds.
        const float h45 = static_cast<float>(unitHash(id, seed + 100u * b + 45u));
        const float h46 = static_cast<float>(unitHash(id, seed + 100u * b + 46u));
        const float h47 = static_cast<float>(unitHash(id, seed + 100u * b + 47u));
        // r3 is a hashed vector in [-1, 1]^3. f is perpendicular to up, and s is perpendicular to
        // both f and up. The quad therefore spans s horizontally and stands upright along up.
        const glm::dvec3 r3(2.0 * h45 - 1.0, 2.0 * h46 - 1.0, 2.0 * h47 - 1.0);
        const glm::dvec3 f = glm::normalize(glm::cross(up, r3));
        const glm::dvec3 s = glm::normalize(glm::cross(f, up));

        // scale is uniform between sizeVariationMin and sizeVariationMax. For example, size (2, 1)
        // at scale 1.5 gives a half-width of 1.5 and a height of 1.5, in kModelUnit.
        const double scale = type.sizeVariationMin + (static_cast<double>(type.sizeVariationMax) - type.sizeVariationMin) *
                                                         unitHash(id, seed + g + 63u);
        const double halfWidth = scale * type.size.x * 0.5 * kModelUnit;
        const double height = scale * type.size.y * kModelUnit;

        TerrainDecal decal;
        // The corners run bottom-left, bottom-right, top-right, top-left. The uv entries follow
        // that order: xy come from the atlas rectangle in textureLocation, and zw are the quad's
        // local 0..1.
        decal.corners[0] = foot - halfWidth * s;
        decal.corners[1] = foot + halfWidth * s;
        decal.corners[2] = decal.corners[1] + height * up;
        decal.corners[3] = decal.corners[0] + height * up;
        const glm::vec4 t(type.textureLocation);
        decal.uv[0] = glm::vec4(t.x, t.y, 0.0f, 0.0f);
        decal.uv[1] = glm::vec4(t.z, t.y, 1.0f, 0.0f);
        decal.uv[2] = glm::vec4(t.z, t.w, 1.0f, 1.0f);
        decal.uv[3] = glm::vec4(t.x, t.w, 0.0f, 1.0f);
        // The normal is blended from the corner normals with the foot's weights. If the blend has
        // zero length, the face normal is used instead. Both are scaled by 127 for
        // packScaledBytes.
        const glm::dvec3 normal =
            w[0] * face->verts[0]->normal + w[1] * face->verts[1]->normal + w[2] * face->verts[2]->normal;
        const double normalLength = glm::length(normal);
        decal.normal = normalLength > 0.0 ? glm::vec3(normal / normalLength * 127.0) : glm::vec3(up * 127.0);
        decal.facing = glm::vec3(-f * 127.0);
        decal.weights = glm::dvec3(w[0], w[1], w[2]);
        decal.slot = slot;
        decal.foot = foot;
        decal.vertexColour = static_cast<uint32_t>(v.materialInfoA);
        // Without a material table, colourA and colourB keep TerrainDecal's defaults. A material
        // index the table does not know gives 0.
        if (materialTable) {
          const VXMaterial* a = materialTable->materialWithIndex(type.matA);
          const VXMaterial* bMaterial = materialTable->materialWithIndex(type.matB);
          decal.colourA = a ? a->packedColor : 0;
          decal.colourB = bMaterial ? bMaterial->packedColor : 0;
        }
        decalCentres[static_cast<size_t>(slot)] = foot;
        face->decals->push_back(decal);
      }
    }
  }
  // takeSlots passes writeNow false. The face it then passes to faceDataChanged is rewritten by
  // update, and that rewrite also writes the decal vertices.
  if (writeNow && !face->decals->empty()) writeDecalVertices(face);
}

void ClientTerrain::removeDecals(TerrainFace* face) {
  // With no decals, this returns at once and leaves the dirty flag and the origin untouched.
  if (face->decals->empty()) return;
  for (const TerrainDecal& decal : *face->decals) {
    DecalVertex* vertices = &decalVertices[4 * static_cast<size_t>(decal.slot)];
    for (int c = 0; c < 4; ++c) {
      vertices[c].x = 0.0f;
      vertices[c].y = kParkedY;
      vertices[c].z = 0.0f;
    }
    // Each slot goes back to freeDecalSlots. decalVertices and decalCentres keep their size.
    freeDecalSlots.push_back(decal.slot);
    --liveDecalCount;
  }
  // decalOrigin records the origin the vertex array now matches, and decalsDirty marks it for
  // upload.
  decalOrigin = origin;
  decalsDirty = 1;
  face->decals->clear();
  // shrink_to_fit releases the face's decal storage, not just its contents.
  face->decals->shrink_to_fit();
}

void ClientTerrain::writeDecalVertices(TerrainFace* face) {
  // Non-finest faces and faces without decals are skipped, so the dirty flag is set only when
  // something was written.
  if (face->level != levels - 1 || face->decals->empty()) return;
  for (const TerrainDecal& decal : *face->decals) {
    DecalVertex* vertices = &decalVertices[4 * static_cast<size_t>(decal.slot)];
    // Positions are taken relative to the current origin in double before being narrowed to float.
    // The foot and the packed normal and facing are shared by all four corners.
    const glm::vec3 foot((decal.foot - origin) * kTerrainRenderScale);
    const uint32_t normal = packScaledBytes(decal.normal);
    const uint32_t facing = packScaledBytes(decal.facing);
    for (int c = 0; c < 4; ++c) {
      const glm::vec3 corner((decal.corners[c] - origin) * kTerrainRenderScale);
      vertices[c] = DecalVertex{corner.x,       corner.y,       corner.z,           foot.x,        foot.y,
                                foot.z,         decal.uv[c].x,  decal.uv[c].y,      decal.uv[c].z, decal.uv[c].w,
                                normal,         facing,         decal.vertexColour, decal.colourA, decal.colourB};
    }
  }
  decalOrigin = origin;
  decalsDirty = 1;
}

// ---- Script requests ------------------------------------------------------------------------------------

void ClientTerrain::setDecalsHiddenForVert(TerrainFaceVert* vert, bool hidden) {
  // Null and non-finest vertices are ignored. Requests are only queued here; runDecalRequests
  // applies them on the next update.
  if (!vert || vert->level != levels - 1) return;
  if (hidden) {
    // Each request removes the vertex from the opposite set, so the sets never overlap and the
    // latest request for a vertex wins.
    pendingHideVertIDs.insert(vert->uniqueID);
    pendingUnhideVertIDs.erase(vert->uniqueID);
  } else {
    pendingUnhideVertIDs.insert(vert->uniqueID);
    pendingHideVertIDs.erase(vert->uniqueID);
  }
}

void ClientTerrain::setDecalQuantityMultiplier(double multiplier) {
  // std::isfinite rejects NaN and infinities. A value of 0 is allowed, and any decal kind then
  // falls back to min / 3 quads per corner.
  if (!std::isfinite(multiplier) || multiplier < 0.0) {
    throw std::invalid_argument("decal quantity multiplier must be a finite number of at least 0, got " +
                                std::to_string(multiplier));
  }
  decalQuantityMultiplier = multiplier;
  // The rebuild is deferred to runDecalRefresh at the end of update, which rebuilds every finest
  // face once, however many requests came in.
  decalRefreshRequested = true;
}

// ---- Per-frame steps --------------------------------------------------------------------------------------

void ClientTerrain::runDecalRequests() {
  // FaceIDLess orders the set, so a face touched by several changed vertices is rebuilt once, in a
  // stable order.
  std::set<TerrainFace*, FaceIDLess> changed;
  const auto collect = [&](VertID id) {
    // A vertex that is not loaded changes the hidden set but has no faces to rebuild.
    if (TerrainFaceVert* vert = getVertWithID(id)) {
      for (const auto& [faceID, face] : vert->faces) changed.insert(face);
    }
  };
  for (VertID id : pendingHideVertIDs) {
    // Only real changes collect faces: hiding an already hidden vertex, or unhiding one that is
    // not hidden, costs nothing.
    if (decalHiddenVertIDs.insert(id).second) collect(id);
  }
  for (VertID id : pendingUnhideVertIDs) {
    if (decalHiddenVertIDs.erase(id)) collect(id);
  }
  for (TerrainFace* face : changed) {
    if (face->level != levels - 1) continue;
    removeDecals(face);
    buildDecals(face, true);
  }

  const int finest = levels - 1;
  // This guard keeps the facesByLevel index in range.
  if (finest < kTerrainMaxLevels) {
    for (FaceID id : decalRebuildFaceIDs) {
      if (faceIDLevel(id) != finest) continue;
      auto found = facesByLevel[finest].find(id);
      // Queued IDs of other levels, of unloaded faces or of faces without mesh data are dropped,
      // since the list is cleared after the loop.
      if (found == facesByLevel[finest].end() || !found->second->hasMeshData) continue;
      removeDecals(found->second);
      buildDecals(found->second, true);
    }
  }
  decalRebuildFaceIDs.clear();
  pendingHideVertIDs.clear();
  pendingUnhideVertIDs.clear();
}

void ClientTerrain::updateDecalDistance(double decalRenderDistance) {
  // Changes under 0.01 are ignored, so small jitter in the distance does not rebuild every frame.
  // A NaN distance also fails the test and is ignored.
  if (!(std::fabs(decalRenderDistance - decalDistance) >= 0.01)) return;
  decalDistance = decalRenderDistance;
  // At or below 0.5 m decals are off, and the near and far squares keep their old values.
  if (decalRenderDistance <= kDecalsOffDistance) {
    decalsDisabled = true;
  } else {
    decalsDisabled = false;
    // The far square is 1 m beyond the near square, giving hysteresis. At distance 10, decals come
    // at (10 kModelUnit)^2 and go at (11 kModelUnit)^2; faces in between keep what they have.
    decalNearDistanceSquared = (decalRenderDistance * kModelUnit) * (decalRenderDistance * kModelUnit);
    decalFarDistanceSquared = ((decalRenderDistance + 1.0) * kModelUnit) * ((decalRenderDistance + 1.0) * kModelUnit);
  }
  // When decals are turned off, the rebuild only removes, because buildDecals returns early while
  // decalsDisabled is set.
  decalRefreshRequested = true;
}

void ClientTerrain::runDecalRefresh() {
  // The flag is cleared first, so one refresh runs however many requests came in.
  if (!decalRefreshRequested) return;
  decalRefreshRequested = false;
  const int finest = levels - 1;
  if (finest < kTerrainMaxLevels) {
    for (auto& [id, face] : facesByLevel[finest]) {
      // Faces without mesh data are skipped; takeSlots builds their decals when they get slots.
      if (!face->hasMeshData) continue;
      removeDecals(face);
      buildDecals(face, true);
    }
  }
  // Single-face rebuilds still queued are dropped, since every finest face was just rebuilt.
  decalRebuildFaceIDs.clear();
}

void ClientTerrain::refreshDecalVerticesIfMoved() {
  // 2^-21 planet radii of movement since the last write triggers a rewrite of every finest face's
  // decal vertices against the current origin. The negated test leaves a NaN distance without a
  // rewrite.
  if (!(glm::length(playerPosition - decalRefreshPosition) > kDecalRefreshDistance)) return;
  decalRefreshPosition = playerPosition;
  const int finest = levels - 1;
  if (finest >= kTerrainMaxLevels) return;
  for (auto& [id, face] : facesByLevel[finest]) writeDecalVertices(face);
}
