// The client terrain's meshes: mesh, texel and sea slots, the vertex rewrites of changed faces, and
// the virtual detail of the coarser levels' texel blocks.
#include <algorithm>
#include <cmath>
#include <span>

#include <glm/geometric.hpp>

#include "foundation/Hash.h"
#include "foundation/Log.h"
#include "logic/ClientTerrain.h"
#include "terrain/TerrainGenerator.h"

namespace {

constexpr double kHeightStep = TerrainGenerator::kHeightStep;
// Turns a texel index into texture coordinates: the texel at column x and row y of the texture
// lies at (x, y) * kTexelScale.
constexpr float kTexelScale = 1.0f / static_cast<float>(ClientTerrain::kTextureSize);

// What a face's vertex shows: a corner of more than four faces its own position, altitude and
// normal; any other (a midpoint on a coarser neighbour's edge) the values blended along that edge,
// so that the finer side meets the coarser side without a crack.
struct VertSource {
  const glm::dvec3& pos;
  double altitude;
  const glm::dvec3& normal;
};

VertSource sourceOf(const TerrainFaceVert& v) {
  // A vertex shared by four faces or fewer takes its edge-midpoint values.
  if (v.faces.size() > 4) return {v.pos, v.altitude, v.normal};
  return {v.edgeMidpointPos, v.edgeMidpointAltitude, v.edgeNormal};
}

glm::vec3 renderPosition(const glm::dvec3& position, const glm::dvec3& origin) {
  // The subtraction runs in double; only the small offset from the origin is narrowed to float.
  return glm::vec3((position - origin) * kTerrainRenderScale);
}

bool anyCornerBelowSea(const TerrainFace* face) {
  return face->verts[0]->altitude < 0.0 || face->verts[1]->altitude < 0.0 || face->verts[2]->altitude < 0.0;
}

// What a rewrite reads of a face's corners, asked of the memory ahead of the rewrite.
void prefetchCorners(const TerrainFace* face) {
  // These are the fields the rewrite reads. Prefetching is only a hint and never changes results.
  for (const TerrainFaceVert* v : face->verts) {
    __builtin_prefetch(&v->faces);
    __builtin_prefetch(&v->pos);
    __builtin_prefetch(&v->edgeNormal);
    __builtin_prefetch(&v->materialInfoB);
  }
}

// Calls `rewrite` for each face in order, with the faces kAhead places ahead and their corners
// (half as far ahead) fetched first.
template <typename Rewrite>
void rewriteInTurn(std::span<TerrainFace* const> faces, Rewrite rewrite) {
  constexpr size_t kAhead = 8;
  const size_t count = faces.size();
  for (size_t i = 0; i < count; ++i) {
    // Faces are fetched eight places ahead and their corners four ahead. Both indices are checked
    // against count.
    if (i + kAhead < count) __builtin_prefetch(faces[i + kAhead]);
    if (i + kAhead / 2 < count) prefetchCorners(faces[i + kAhead / 2]);
    rewrite(faces[i]);
  }
}

template <typename Vertex>
void writePosition(Vertex& vertex, const VertSource& source, const glm::dvec3& origin) {
  const glm::vec3 p = renderPosition(source.pos, origin);
  vertex.x = p.x;
  vertex.y = p.y;
  vertex.z = p.z;
  // w holds the altitude, scaled like the position.
  vertex.w = static_cast<float>(source.altitude * kTerrainRenderScale);
}

// The generation fields of a vertex between two others start as their averages.
void averageParents(const TerrainFaceVert& p, const TerrainFaceVert& q, TerrainFaceVert& out) {
  // Only the averaged generation fields are set here. makeVirtualVert fills the rest.
  out.baseAltitude = (p.baseAltitude + q.baseAltitude) * 0.5;
  out.heightDeviation = (p.heightDeviation + q.heightDeviation) * 0.5f;
  for (int i = 0; i < 4; ++i) out.extraData[i] = (p.extraData[i] + q.extraData[i]) * 0.5;
  for (int s = 0; s < 2; ++s) {
    out.wind[s] = (p.wind[s] + q.wind[s]) * 0.5f;
    out.windSaved[s] = (p.windSaved[s] + q.windSaved[s]) * 0.5f;
    out.pregenRainfall[s] = (p.pregenRainfall[s] + q.pregenRainfall[s]) * 0.5;
    out.rainfall[s] = (p.rainfall[s] + q.rainfall[s]) * 0.5;
    out.pressure[s] = (p.pressure[s] + q.pressure[s]) * 0.5;
    out.baseTemperature[s] = (p.baseTemperature[s] + q.baseTemperature[s]) * 0.5;
  }
}

}  // namespace

// ---- Slots --------------------------------------------------------------------------------------------

void ClientTerrain::takeSlots(TerrainFace* face) {
  const int level = face->level;
  // A face that already has mesh data keeps its slots and only gets the sea check below.
  if (!face->hasMeshData) {
    std::set<int32_t>& free = freeLevelSlots[level];
    int32_t slot;
    if (!free.empty()) {
      // The set keeps free slots ordered, so the highest free slot is reused first. Slot s covers
      // vertices 3s to 3s + 2 of the level's array.
      slot = *free.rbegin();
      free.erase(std::prev(free.end()));
    } else if (level == levels - 1) {
      slot = static_cast<int32_t>(finestVertices.size() / 3);
      finestVertices.resize(finestVertices.size() + 3, FinestTerrainVertex{});
    } else {
      slot = static_cast<int32_t>(levelVertices[level].size() / 3);
      levelVertices[level].resize(levelVertices[level].size() + 3, TerrainVertex{});
    }

    // meshValue is the first texel of the face's block (block * kTexelsPerBlock), used by
    // writeVirtualDetail. If no block is left, the face gets texel 0 after a log line.
    if (!freeTextureBlocks.empty()) {
      face->meshValue = *freeTextureBlocks.rbegin();
      freeTextureBlocks.erase(std::prev(freeTextureBlocks.end()));
    } else if (textureBlocksUsed < kMaxTextureBlocks) {
      face->meshValue = textureBlocksUsed * kTexelsPerBlock;
      ++textureBlocksUsed;
    } else {
      VXLog("ERROR:Attempt to assign tex material beyond bounds");
      face->meshValue = 0;
    }

    face->meshSlot = static_cast<uint32_t>(slot);
    levelMeshDirty[level] = 1;
    if (level >= levels - 2) nearLevelsChanged = 1;
    levelMeshOrigins[level] = origin;
    face->hasMeshData = 1;
    ++levelSlotCounts[level];
    if (level == levels - 1) {
      // Same measure as updateTargetLevelForFace: the squared chord plus altitudeSquared. This
      // gives buildDecals a current distance for the new face.
      const glm::dvec3 d = playerDirection - face->centerNormalized;
      face->lodDistance = glm::dot(d, d) + altitudeSquared;
      buildDecals(face, false);
    }
    // faceDataChanged queues the face, and update's rewriteFaces then writes its mesh, decal and
    // sea vertices.
    faceDataChanged(face);
  }
  // The sea check runs whether or not the slots were just taken.
  if (face->meshIndex < 0 && anyCornerBelowSea(face)) takeSeaSlot(face);
}

void ClientTerrain::giveBackSlots(TerrainFace* face) {
  const int level = face->level;
  if (face->hasMeshData) {
    face->hasMeshData = 0;
    face->meshState = 0;
    --levelSlotCounts[level];
    freeLevelSlots[level].insert(static_cast<int32_t>(face->meshSlot));
    freeTextureBlocks.insert(face->meshValue);
    levelMeshDirty[level] = 1;
    if (level >= levels - 2) nearLevelsChanged = 1;
    levelMeshOrigins[level] = origin;
  }
  // The sea slot and the decals are given back even when the face had no mesh data.
  giveBackSeaSlot(face);
  if (level == levels - 1) removeDecals(face);
}

void ClientTerrain::takeSeaSlot(TerrainFace* face) {
  const int level = face->level;
  std::vector<int32_t>& free = freeWaterSlots[level];
  std::vector<WaterVertex>& vertices = levelWaterVertices[level];
  // Sea slots are reused last-in first-out. Otherwise the level's water array grows by three
  // vertices.
  if (!free.empty()) {
    face->meshIndex = free.back();
    free.pop_back();
  } else {
    face->meshIndex = static_cast<int32_t>(vertices.size() / 3);
    vertices.resize(vertices.size() + 3, WaterVertex{});
  }
  markLevelWater(level);
}

void ClientTerrain::giveBackSeaSlot(TerrainFace* face) {
  if (face->meshIndex < 0) return;
  const int level = face->level;
  WaterVertex* vertices = &levelWaterVertices[level][3 * static_cast<size_t>(face->meshIndex)];
  // The freed triangle is zeroed, so it draws nothing until it is reused.
  std::fill(vertices, vertices + 3, WaterVertex{});
  freeWaterSlots[level].push_back(face->meshIndex);
  face->meshIndex = -1;
  markLevelWater(level);
}

void ClientTerrain::markLevelWater(int level) {
  levelWaterDirty[level] = 1;
  levelWaterOrigins[level] = origin;
}

// ---- Vertex rewrites ------------------------------------------------------------------------------------

void ClientTerrain::writeLevelVertices(TerrainFace* face, bool withNormals, bool withColours) {
  const size_t first = 3 * static_cast<size_t>(face->meshSlot);
  const VertSource sources[3] = {sourceOf(*face->verts[0]), sourceOf(*face->verts[1]), sourceOf(*face->verts[2])};
  // Finest vertices carry normals, the edge direction and colours. Coarser vertices get only
  // position and normal.
  if (face->level == levels - 1) {
    FinestTerrainVertex* vertices = &finestVertices[first];
    // Built whole and stored once: the stores cannot alias what is read.
    FinestTerrainVertex made[3];
    // The current vertices are copied first so that fields not being rewritten keep their values.
    for (int c = 0; c < 3; ++c) made[c] = vertices[c];
    if (withNormals) {
      // One edge direction, from corner 0 to corner 2, is shared by the face's three vertices.
      const uint32_t edge = packSignedBytes(glm::normalize(sources[2].pos - sources[0].pos));
      for (int c = 0; c < 3; ++c) {
        made[c].normal = packSignedBytes(sources[c].normal);
        made[c].edge = edge;
      }
    }
    if (withColours) {
      const uint32_t a0 = static_cast<uint32_t>(face->verts[0]->materialInfoA);
      const uint32_t a1 = static_cast<uint32_t>(face->verts[1]->materialInfoA);
      const uint32_t a2 = static_cast<uint32_t>(face->verts[2]->materialInfoA);
      const uint32_t b0 = static_cast<uint32_t>(face->verts[0]->materialInfoB);
      const uint32_t b1 = static_cast<uint32_t>(face->verts[1]->materialInfoB);
      const uint32_t b2 = static_cast<uint32_t>(face->verts[2]->materialInfoB);
      // Every vertex of the face carries all three corners' A and B material values, in corner
      // order.
      for (FinestTerrainVertex& vertex : made) {
        vertex.colour0 = a0;
        vertex.colour1 = a1;
        vertex.colour2 = a2;
        vertex.colourB0 = b0;
        vertex.colourB1 = b1;
        vertex.colourB2 = b2;
      }
    }
    for (int c = 0; c < 3; ++c) {
      writePosition(made[c], sources[c], origin);
      vertices[c] = made[c];
    }
  } else {
    for (int c = 0; c < 3; ++c) {
      TerrainVertex& vertex = levelVertices[face->level][first + c];
      writePosition(vertex, sources[c], origin);
      if (withNormals) vertex.normal = packSignedBytes(sources[c].normal);
    }
  }
  levelMeshDirty[face->level] = 1;
  levelMeshOrigins[face->level] = origin;
}

void ClientTerrain::writeSeaVertices(TerrainFace* face) {
  WaterVertex* vertices = &levelWaterVertices[face->level][3 * static_cast<size_t>(face->meshIndex)];
  for (int c = 0; c < 3; ++c) {
    const TerrainFaceVert& corner = *face->verts[c];
    // The sea surface sits on the unit sphere, at normalizedVert. w is the negated altitude, so it
    // is positive for corners below sea level.
    const glm::vec3 p = renderPosition(corner.normalizedVert, origin);
    vertices[c] = WaterVertex{p.x, p.y, p.z, static_cast<float>(-corner.altitude * kTerrainRenderScale)};
  }
  markLevelWater(face->level);
}

void ClientTerrain::rewriteFace(TerrainFace* face) {
  const int level = face->level;
  if (face->hasMeshData) {
    writeLevelVertices(face, true, true);
    if (level == levels - 1) writeDecalVertices(face);
    // Coarser faces redo their virtual detail at the stage they have already reached.
    if (level < levels - 1) writeVirtualDetail(face, face->meshState);
    if (level >= levels - 2) nearLevelsChanged = 1;
  }
  // A face with no corner below sea gives back its sea slot.
  if (!anyCornerBelowSea(face)) {
    giveBackSeaSlot(face);
    return;
  }
  // Only faces with mesh data take a sea slot here.
  if (face->hasMeshData && face->meshIndex < 0) takeSeaSlot(face);
  if (face->meshIndex >= 0) writeSeaVertices(face);
}

void ClientTerrain::rewriteFaces(std::span<TerrainFace* const> faces) {
  rewriteInTurn(faces, [this](TerrainFace* face) { rewriteFace(face); });
}

void ClientTerrain::rewritePositionsAndNormals(std::span<TerrainFace* const> faces) {
  rewriteInTurn(faces, [this](TerrainFace* face) { rewritePositionsAndNormals(face); });
}

void ClientTerrain::rewritePositionsAndNormals(TerrainFace* face) {
  if (!face->hasMeshData) return;
  // Decals are not rewritten here, unlike in rewritePositions, which update uses after an origin
  // shift.
  writeLevelVertices(face, true, false);
  if (face->meshIndex >= 0) writeSeaVertices(face);
}

void ClientTerrain::rewritePositions(TerrainFace* face) {
  if (!face->hasMeshData) return;
  writeLevelVertices(face, false, false);
  writeDecalVertices(face);
  if (face->meshIndex >= 0) writeSeaVertices(face);
}

// ---- Virtual detail --------------------------------------------------------------------------------------

void ClientTerrain::makeVirtualVert(const TerrainFaceVert& p, const TerrainFaceVert& q, uint32_t baseFace,
                                    bool interpolated, TerrainFaceVert& out) {
  // The ID comes from the parents' IDs and the base face, so the same midpoint always gets the
  // same ID and the same server record.
  out.uniqueID = midpointVertID(p.uniqueID, q.uniqueID, baseFace, levels, static_cast<uint32_t>(vertCoordMask));
  out.normalizedVert = glm::normalize(p.normalizedVert + q.normalizedVert);
  // The level is beyond the finest level, since these vertices exist only as texel data.
  out.level = levels + 1;
  out.offset = 0;
  averageParents(p, q, out);
  // A server record for this midpoint overrides the offset, the modifications and the fill type
  // before generation.
  if (const ClientModifiedVert* record = modifiedVertRecord(out.uniqueID)) {
    out.offset = record->offset;
    out.modifications = std::set<int32_t>(record->modifications.begin(), record->modifications.end());
    out.fillObjectType = static_cast<int32_t>(record->fillType);
  }

  // Full generation runs for edge midpoints (interpolated false) and for any vertex the generator
  // already has.
  if (!interpolated || generator->hasGeneratedVert(out.uniqueID)) {
    generator->generateVert(out);
  } else {
    // Not generated: the parents' averages stand, but the steepness is one parent's (chosen by the
    // ID's hash, so a rebuild chooses the same) and the season step follows the averaged height.
    uint32_t hash = 0;
    const uint64_t id = out.uniqueID;
    murmurHash3_x86_32(&id, sizeof id, 8932, &hash);
    out.heightDeviation = (hash & 1) ? std::max(p.heightDeviation, q.heightDeviation)
                                     : std::min(p.heightDeviation, q.heightDeviation);
    out.seasonChangeStep = generator->seasonTransitionThreshold(out.normalizedVert, out.baseAltitude);
  }

  // The positions are radial: a unit direction scaled by 1 plus the height.
  out.altitude = out.baseAltitude + out.offset * kHeightStep;
  out.basePos = out.normalizedVert * (1.0 + out.baseAltitude);
  out.pos = out.normalizedVert * (1.0 + out.altitude);
  generator->assignTerrainTypesForVert(out, seasonIndexForVert(out, out.normalizedVert.y > 0.0));
}

void ClientTerrain::writeVirtualDetail(TerrainFace* face, int requested) {
  const int level = face->level;
  if (!face->hasMeshData || level >= levels - 1) return;
  const uint32_t baseFace = static_cast<uint32_t>(faceIDBaseFace(face->uniqueID));
  const int32_t texelBase = face->meshValue;
  // Texels 0-2 hold the corners, 3-5 the edge midpoints m01, m12 and m20, and 6-14 the midpoints
  // of the three corner triangles, three per triangle.
  uint32_t* texels = &materialImage[static_cast<size_t>(texelBase)];
  const TerrainFaceVert* const* corners = face->verts;

  while (true) {
    // With requested 0, only the corners and coordinates are written for the face's current
    // meshState.
    if (requested > 0) {
      // The midpoints m01, m12, m20 of the face's edges, generated in full.
      TerrainFaceVert m[3];
      for (int e = 0; e < 3; ++e) {
        makeVirtualVert(*corners[e], *corners[(e + 1) % 3], baseFace, false, m[e]);
        texels[3 + e] = static_cast<uint32_t>(m[e].materialInfoA);
      }
      face->meshState = 1;
      // The second stage is reached only below levels - 2.
      if (level < levels - 2 && requested > 1) {
        // The edge midpoints of the three corner triangles, interpolated.
        const TerrainFaceVert* triangles[3][3] = {
            {corners[0], &m[0], &m[2]}, {&m[0], corners[1], &m[1]}, {&m[2], &m[1], corners[2]}};
        for (int t = 0; t < 3; ++t) {
          for (int e = 0; e < 3; ++e) {
            TerrainFaceVert v;
            makeVirtualVert(*triangles[t][e], *triangles[t][(e + 1) % 3], baseFace, true, v);
            texels[6 + 3 * t + e] = static_cast<uint32_t>(v.materialInfoA);
          }
        }
        face->meshState = 2;
      }
    }

    // For example, a texel base of 2 * kTextureSize + 5 gives u = 5 * kTexelScale and v = 2 *
    // kTexelScale.
    const float u = static_cast<float>(texelBase % kTextureSize) * kTexelScale;
    const float v = static_cast<float>(texelBase / kTextureSize) * kTexelScale;
    TerrainVertex* vertices = &levelVertices[level][3 * static_cast<size_t>(face->meshSlot)];
    for (int c = 0; c < 3; ++c) {
      vertices[c].u = u;
      vertices[c].v = v;
      // s and t come from kVirtualDetailST for the stage reached, so the texel layout in use
      // matches the stage.
      vertices[c].s = kVirtualDetailST[face->meshState][c][0];
      vertices[c].t = kVirtualDetailST[face->meshState][c][1];
      texels[c] = static_cast<uint32_t>(corners[c]->materialInfoA);
    }
    levelMeshDirty[level] = 1;

    // The face is done at stage 2, or at stage 1 on level levels - 2.
    if (face->meshState == 2 || (face->meshState == 1 && level >= levels - 2)) return;
    // Levels more than four above the finest are queued for runVirtualDetailPass, one stage per
    // pass. Nearer levels loop at once with their full stage: for example, with levels 20, level
    // 18 goes to stage 1, and levels 16 and 17 go to stage 2.
    if (level < levels - 4) {
      pendingDetailFaceIDs[level].insert(face->uniqueID);
      return;
    }
    requested = level < levels - 2 ? 2 : 1;
  }
}

void ClientTerrain::runVirtualDetailPass() {
  // Map modes get their own limit on faces per pass.
  const int limit = mapMode <= 0 ? kDetailPassLimit : kMapDetailPassLimit;
  int counted = 0;
  // Levels are worked from the finest down, so near faces get detail first.
  for (int level = levels - 2; level >= firstUpdateLevel; --level) {
    // Faces are erased while the copy is iterated. A face that writeVirtualDetail queues again
    // goes into the live set, so this pass does not pick it up twice.
    const std::set<FaceID> waiting = pendingDetailFaceIDs[level];
    for (FaceID id : waiting) {
      pendingDetailFaceIDs[level].erase(id);
      auto found = facesByLevel[level].find(id);
      if (found == facesByLevel[level].end()) continue;
      writeVirtualDetail(found->second, found->second->meshState + 1);
      // The pass stops after limit + 1 faces, and the remaining IDs wait for the next pass.
      if (++counted > limit) return;
    }
  }
}
