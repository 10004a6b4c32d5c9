// The client terrain as the writer of the physics snapshot's terrain: the live faces (leaves of the
// two finest levels) and their corners, kept in step with the tree, and the raster step that
// enters them into a snapshot buffer's cells.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "foundation/Log.h"
#include "logic/ClientTerrain.h"
#include "logic/PhysicsSnapshot.h"

namespace {

// Whether the cell [col, col + 1] x [row, row + 1] overlaps the triangle: it does not when, for
// one edge, all four of its corners lie strictly outside (the inside of a face is non-negative on
// every edge, so a cell that merely touches counts).
bool cellOverlapsTriangle(const std::array<glm::dvec2, 3>& c, int32_t col, int32_t row) {
  const double xs[2] = {static_cast<double>(col), static_cast<double>(col) + 1.0};
  const double zs[2] = {static_cast<double>(row), static_cast<double>(row) + 1.0};
  for (int k = 0; k < 3; ++k) {
    const glm::dvec2& a = c[k];
    const glm::dvec2& b = c[(k + 1) % 3];
    const double ex = b.x - a.x;
    const double ez = b.y - a.y;
    bool allOutside = true;
    for (double x : xs) {
      for (double z : zs) {
        if (!(ex * (z - a.y) - ez * (x - a.x) < 0.0)) allOutside = false;
      }
    }
    if (allOutside) return false;
  }
  return true;
}

}  // namespace

void ClientTerrain::addFaceToSnapshot(TerrainFace* face) {
  if (!physicsSnapshot || face->level < levels - 2 || face->isSplit()) return;
  SnapshotFace entry;
  entry.level = face->level;
  {
    std::lock_guard<std::mutex> lock(physicsSnapshot->liveVertsLock);
    for (int c = 0; c < 3; ++c) {
      const TerrainFaceVert& vert = *face->verts[c];
      auto [found, inserted] = physicsSnapshot->liveVerts.try_emplace(vert.uniqueID);
      SnapshotVert& live = found->second;
      if (inserted) {
        live.vertID = vert.uniqueID;
        live.direction = vert.normalizedVert;
        live.position = vert.pos;
        live.altitude = vert.altitude;
        live.baseType = vert.baseType;
      }
      live.faces.insert(face->uniqueID);
      live.removalCountdown = 0;
      entry.verts[c] = &live;
    }
  }
  physicsSnapshot->liveFaces[face->uniqueID] = entry;
}

void ClientTerrain::removeFaceFromSnapshot(TerrainFace* face) {
  if (!physicsSnapshot || face->level < levels - 2) return;
  physicsSnapshot->liveFaces.erase(face->uniqueID);
  std::lock_guard<std::mutex> lock(physicsSnapshot->liveVertsLock);
  for (const TerrainFaceVert* vert : face->verts) {
    auto found = physicsSnapshot->liveVerts.find(vert->uniqueID);
    if (found == physicsSnapshot->liveVerts.end()) continue;
    found->second.faces.erase(face->uniqueID);
    if (found->second.faces.empty()) found->second.removalCountdown = 2;
  }
}

void ClientTerrain::refreshSnapshotVert(const TerrainFaceVert& vert) {
  if (!physicsSnapshot) return;
  std::lock_guard<std::mutex> lock(physicsSnapshot->liveVertsLock);
  auto found = physicsSnapshot->liveVerts.find(vert.uniqueID);
  if (found == physicsSnapshot->liveVerts.end()) return;
  SnapshotVert& live = found->second;
  live.direction = vert.normalizedVert;
  live.position = vert.pos;
  live.altitude = vert.altitude;
  live.baseType = vert.baseType;
}

void ClientTerrain::rasterise(int bufferIndex) {
  if (physicsSnapshot && (bufferIndex == 0 || bufferIndex == 1)) {
    PhysicsSnapshot& snapshot = *physicsSnapshot;
    const glm::dmat4& view = snapshot.rasterViewMatrix[bufferIndex];

    // The vertices: into this buffer's raster, or one fill nearer their erasure.
    std::vector<VertID> finished;
    for (auto& [id, live] : snapshot.liveVerts) {
      if (live.removalCountdown < 1) {
        live.rasterPos = rasterCoordinates(view, live.direction);
      } else if (--live.removalCountdown == 0) {
        finished.push_back(id);
      }
    }
    if (!finished.empty()) {
      std::lock_guard<std::mutex> lock(snapshot.liveVertsLock);
      for (VertID id : finished) snapshot.liveVerts.erase(id);
    }

    // The faces: each into the cells of its bounding square that its triangle overlaps.
    snapshot.clearFaceCells(bufferIndex);
    for (const auto& [id, face] : snapshot.liveFaces) {
      const std::array<glm::dvec2, 3> c{face.verts[0]->rasterPos, face.verts[1]->rasterPos,
                                        face.verts[2]->rasterPos};
      bool finite = true;
      for (const glm::dvec2& p : c) finite = finite && std::isfinite(p.x) && std::isfinite(p.y);
      if (!finite) continue;
      const double colLow = std::max<double>(kRasterFirstCell, std::floor(std::min({c[0].x, c[1].x, c[2].x})));
      const double colHigh = std::min<double>(kRasterLastCell, std::floor(std::max({c[0].x, c[1].x, c[2].x})));
      const double rowLow = std::max<double>(kRasterFirstCell, std::floor(std::min({c[0].y, c[1].y, c[2].y})));
      const double rowHigh = std::min<double>(kRasterLastCell, std::floor(std::max({c[0].y, c[1].y, c[2].y})));
      if (colLow > colHigh || rowLow > rowHigh) continue;
      for (int32_t col = static_cast<int32_t>(colLow); col <= static_cast<int32_t>(colHigh); ++col) {
        for (int32_t row = static_cast<int32_t>(rowLow); row <= static_cast<int32_t>(rowHigh); ++row) {
          if (!cellOverlapsTriangle(c, col, row)) continue;
          const int32_t cell = rasterCellIndex(col, row);
          if (!snapshot.addFaceToCell(bufferIndex, cell, id)) {
            VXLog("whopps:%d", static_cast<int>(snapshot.faceCount(bufferIndex, cell)) + 1);
          }
        }
      }
    }
    snapshot.readFaces[bufferIndex] = snapshot.liveFaces;
  }
  purgeRemovedVerts();
}
