/*
 * Implements the raster geometry and the buffer bookkeeping: the look-at rotation and the scaled
 * view matrix, projection to raster coordinates, the bounds checks that turn coordinates into
 * cells or object squares, the main thread's buffer exchange, and the logic thread's cell writers.
 * The writers trust the count arrays alone, so clearing a buffer resets counts and overflow lists
 * but never the slots. Face cells refuse a ninth face, while object cells spill past 32 into a
 * per-cell overflow list.
 */
#include "logic/PhysicsSnapshot.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <glm/geometric.hpp>

#include "render/ObjectVertices.h"

glm::mat3 rasterLookAtRotation(const glm::dvec3& origin) {
  // a and b are both perpendicular to `origin`; b becomes the look direction f and `origin` the up
  // vector, and s = f x up, u = s x f complete a right-handed frame.
  const glm::dvec3 a = perpendicularUnitVector(origin);
  const glm::dvec3 b = glm::normalize(glm::cross(origin, a));
  const glm::vec3 up(origin);
  const glm::vec3 f = glm::normalize(glm::vec3(b));
  const glm::vec3 s = glm::normalize(glm::cross(f, up));
  const glm::vec3 u = glm::cross(s, f);
  // glm is column-major: column j holds the j-th component of each row.
  glm::mat3 rotation;
  // Row 0 is s, row 1 u, row 2 -f: for example rotation[0] = (s.x, u.x, -f.x).
  for (int j = 0; j < 3; ++j) rotation[j] = glm::vec3(s[j], u[j], -f[j]);
  return rotation;
}

glm::dmat4 rasterViewMatrixFor(const glm::dvec3& origin) {
  const glm::mat3 rotation = rasterLookAtRotation(origin);
  glm::dmat4 view(1.0);
  for (int j = 0; j < 3; ++j) {
    // Only the rotation columns are scaled; column 3 keeps the identity's (0, 0, 0, 1), so the
    // translation stays 0.
    view[j] = glm::dvec4(glm::dvec3(rotation[j]) * kRasterCellsPerWorldUnit, 0.0);
  }
  return view;
}

glm::dvec2 rasterCoordinates(const glm::dmat4& view, const glm::dvec3& point) {
  const glm::dvec4 p = view * glm::dvec4(point, 1.0);
  // The second component, along u, is dropped; only the two coordinates in the tangent plane
  // locate a cell.
  return glm::dvec2(p.x, p.z);
}

namespace {

// Whether a coordinate floors to a column or row that has cells; false for NaN.
template <class T>
bool insideRaster(T value) {
  // The exclusive bound 128 lets 127.9 floor to cell 127; any comparison with NaN is false.
  return value >= static_cast<T>(kRasterFirstCell) && value < static_cast<T>(kRasterLastCell + 1);
}

}  // namespace

std::optional<RasterCell> rasterCellAt(const glm::dvec2& coords, RasterFloor floor) {
  if (floor == RasterFloor::Single) {
    // Converted before the bounds test, so a double just under 128 such as 127.99999999 rounds to
    // 128.0f and lies outside.
    const float x = static_cast<float>(coords.x);
    const float z = static_cast<float>(coords.y);
    if (!insideRaster(x) || !insideRaster(z)) return std::nullopt;
    return RasterCell{static_cast<int32_t>(std::floor(x)), static_cast<int32_t>(std::floor(z))};
  }
  if (!insideRaster(coords.x) || !insideRaster(coords.y)) return std::nullopt;
  return RasterCell{static_cast<int32_t>(std::floor(coords.x)), static_cast<int32_t>(std::floor(coords.y))};
}

std::optional<RasterSquare> rasterObjectSquare(const glm::dvec2& coords, double radius) {
  // The half cell widens the square: radius 0 at x' = 10.7 spans 10.2 to 11.2, columns 10 and 11.
  const double w = radius * kRasterCellsPerWorldUnit + 0.5;
  const double lowX = coords.x - w, highX = coords.x + w;
  const double lowZ = coords.y - w, highZ = coords.y + w;
  if (!insideRaster(lowX) || !insideRaster(highX) || !insideRaster(lowZ) || !insideRaster(highZ)) {
    return std::nullopt;
  }
  return RasterSquare{static_cast<int32_t>(std::floor(lowX)), static_cast<int32_t>(std::floor(highX)),
                      static_cast<int32_t>(std::floor(lowZ)), static_cast<int32_t>(std::floor(highZ))};
}

PhysicsSnapshot::PhysicsSnapshot() {
  for (int i = 0; i < 2; ++i) {
    // The slots are only read below their counts: left uninitialised, as a fill leaves them.
    cellFaceIDs[i] = std::make_unique_for_overwrite<FaceID[]>(
        static_cast<size_t>(kRasterCellCount) * kRasterCellFaceSlots);
    cellObjectIDs[i] = std::make_unique_for_overwrite<uint64_t[]>(
        static_cast<size_t>(kRasterCellCount) * kRasterCellObjectSlots);
    // make_unique zeroes the counts, so buffer 0, read before any fill, lists nothing.
    cellFaceCounts[i] = std::make_unique<uint8_t[]>(kRasterCellCount);
    cellObjectCounts[i] = std::make_unique<uint8_t[]>(kRasterCellCount);
  }
  // Only buffer 1 starts free, because buffer 0 is the initial `readIndex`.
  freeSnapshotQueue.push(1);
}

PhysicsSnapshot::~PhysicsSnapshot() = default;

void PhysicsSnapshot::takeFilledSnapshot() {
  int filled = 0;
  // tryPop returns at once; with one index in flight at most one filled buffer can be waiting.
  if (!filledSnapshotQueue.tryPop(filled)) return;
  readIndex = filled;
  // The other buffer goes back to the logic thread: taking 1 makes `readIndex` 1 and frees 0.
  writeIndex = (filled + 1) % 2;
  ++takenSnapshots;
  freeSnapshotQueue.push(writeIndex);
}

void PhysicsSnapshot::clearFaceCells(int buffer) {
  // One byte per cell, so kRasterCellCount bytes clear every face count.
  std::memset(cellFaceCounts[buffer].get(), 0, kRasterCellCount);
}

bool PhysicsSnapshot::addFaceToCell(int buffer, int32_t cell, FaceID faceID) {
  uint8_t& count = cellFaceCounts[buffer][cell];
  // A ninth face is refused and the caller sees false; the cell keeps its first eight.
  if (count >= kRasterCellFaceSlots) return false;
  cellFaceIDs[buffer][static_cast<size_t>(cell) * kRasterCellFaceSlots + count] = faceID;
  ++count;
  return true;
}

void PhysicsSnapshot::clearObjectCells(int buffer) {
  std::memset(cellObjectCounts[buffer].get(), 0, kRasterCellCount);
  cellObjectOverflow[buffer].clear();
}

void PhysicsSnapshot::addObjectToCell(int buffer, int32_t cell, uint64_t objectID) {
  uint8_t& count = cellObjectCounts[buffer][cell];
  if (count < kRasterCellObjectSlots) {
    cellObjectIDs[buffer][static_cast<size_t>(cell) * kRasterCellObjectSlots + count] = objectID;
    ++count;
    return;
  }
  // Keyed by the cell index as unsigned; the list is only read once the cell's count has reached
  // 32.
  cellObjectOverflow[buffer][static_cast<uint32_t>(cell)].push_back(objectID);
}
