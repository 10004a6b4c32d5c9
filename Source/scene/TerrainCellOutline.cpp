/*
 * Copies snapshot faces into plain OutlineFace values and turns them into the vertices of one
 * terrain vertex's cell outline. buildCellOutline first rejects faces deeper than level 22 and
 * lists of fewer than five faces. It then visits each neighbouring corner once and pairs the face
 * it came from with the first other face that shares it. Each pair becomes eight points, made
 * relative to the origin and scaled by kRenderScale.
 */
#include "scene/TerrainCellOutline.h"

#include <algorithm>

#include "foundation/Log.h"
#include "foundation/WorldUnits.h"
#include "logic/PhysicsSnapshot.h"

namespace {

// Eight points of three floats give 24 floats per segment; the six reserved segments give 144.
constexpr size_t kFloatsPerSegment = 8 * 3;
constexpr size_t kReservedSegments = 6;

// Returns −1 when the face does not contain the vertex.
int cornerOf(const OutlineFace& face, VertID id) {
  for (int i = 0; i < 3; ++i) {
    if (face.vertIDs[size_t(i)] == id) return i;
  }
  return -1;
}

glm::dvec3 centreOf(const OutlineFace& face) {
  return (face.positions[0] + face.positions[1] + face.positions[2]) / 3.0;
}

void putPoint(float*& cursor, const glm::dvec3& position, const glm::dvec3& origin) {
  const glm::dvec3 local = (position - origin) * kRenderScale;
  *cursor++ = float(local.x);
  *cursor++ = float(local.y);
  *cursor++ = float(local.z);
}

}  // namespace

std::vector<OutlineFace> copyOutlineFaces(const std::map<FaceID, const SnapshotFace*>& faces) {
  std::vector<OutlineFace> copies;
  copies.reserve(faces.size());
  for (const auto& [faceID, face] : faces) {
    // Null face pointers are dropped. A null vertex becomes id 0 at (0,0,0), so every copy keeps
    // three corners.
    if (!face) continue;
    OutlineFace copy;
    copy.faceID = faceID;
    copy.level = face->level;
    for (size_t i = 0; i < 3; ++i) {
      const SnapshotVert* vert = face->verts[i];
      copy.vertIDs[i] = vert ? vert->vertID : 0;
      copy.positions[i] = vert ? vert->position : glm::dvec3(0.0);
    }
    copies.push_back(copy);
  }
  return copies;
}

CellOutlineResult buildCellOutline(VertID u, const std::vector<OutlineFace>& faces, const glm::dvec3& origin,
                                   CellOutline& out) {
  for (const OutlineFace& face : faces) {
    // Depth is checked across all faces before the count, so a deep face in a short list reports
    // TooDeep.
    if (face.level > 22) {
      VXLog("ERROR:faceIDAndFace.second->level > 22");
      return CellOutlineResult::TooDeep;
    }
  }
  if (faces.size() < 5) return CellOutlineResult::TooFewFaces;

  // The buffer is reset to six zeroed segments. Tail floats past vertexCount × 3 stay zero.
  out.vertices.assign(kReservedSegments * kFloatsPerSegment, 0.0f);
  size_t segments = 0;
  // The corners handled so far (at most three per face): on the stack for the usual fans.
  constexpr size_t kInlineCorners = 24;
  std::array<VertID, kInlineCorners> inlineCorners;
  std::vector<VertID> heapCorners;
  VertID* handled = inlineCorners.data();
  // Each face adds at most three corners, so 3 × faces bounds the list. Up to 8 faces fit the 24
  // inline slots; 9 faces need 27 and switch to the heap.
  if (3 * faces.size() > kInlineCorners) {
    heapCorners.resize(3 * faces.size());
    handled = heapCorners.data();
  }
  size_t handledCount = 0;
  for (size_t d = 0; d < faces.size(); ++d) {
    const OutlineFace& faceD = faces[d];
    for (size_t corner = 0; corner < 3; ++corner) {
      const VertID g = faceD.vertIDs[corner];
      // Skipping u and already-handled corners makes each neighbour G give one segment, even
      // though two faces share it.
      if (g == u || std::find(handled, handled + handledCount, g) != handled + handledCount) continue;
      handled[handledCount++] = g;
      const OutlineFace* faceJ = nullptr;
      for (size_t j = 0; j < faces.size(); ++j) {
        // Takes the first other face holding G, in list order.
        if (j != d && cornerOf(faces[j], g) >= 0) {
          faceJ = &faces[j];
          break;
        }
      }
      if (!faceJ) {
        VXLog("ERROR:Couldn't find matching face for UI terrain mesh renderer.");
        continue;
      }
      const int uCorner = cornerOf(*faceJ, u);
      // If J lacks u, uPos falls back to (0,0,0).
      const glm::dvec3 uPos = uCorner >= 0 ? faceJ->positions[size_t(uCorner)] : glm::dvec3(0.0);
      const glm::dvec3 gPos = faceD.positions[corner];
      const glm::dvec3 cD = centreOf(faceD);
      const glm::dvec3 cJ = centreOf(*faceJ);
      const glm::dvec3 m = (uPos + gPos) * 0.5;

      // The buffer grows one segment at a time past the reserved six; a seven-segment outline
      // grows once, to 168 floats.
      if ((segments + 1) * kFloatsPerSegment > out.vertices.size()) {
        out.vertices.resize((segments + 1) * kFloatsPerSegment, 0.0f);
      }
      float* cursor = out.vertices.data() + segments * kFloatsPerSegment;
      putPoint(cursor, cD, origin);
      putPoint(cursor, m, origin);
      putPoint(cursor, m, origin);
      putPoint(cursor, cJ, origin);
      putPoint(cursor, 0.98 * uPos + 0.02 * cD, origin);
      putPoint(cursor, 0.98 * uPos + 0.02 * m, origin);
      putPoint(cursor, 0.98 * uPos + 0.02 * m, origin);
      putPoint(cursor, 0.98 * uPos + 0.02 * cJ, origin);
      ++segments;
    }
  }
  // Example: five faces around u with five distinct neighbours give 5 segments and 40 vertices.
  out.vertexCount = int32_t(segments * 8);
  return CellOutlineResult::Built;
}
