#pragma once
// The double-buffered snapshot of the world near the player that the logic thread hands to the
// main thread's physics queries (services/PhysicsQueries.h derives from this class and answers
// ray, box, model and terrain questions on it without ever waiting for the logic thread).
//
// What it holds:
// - Three live tables, kept by the logic thread: the terrain faces that take part in main-thread
//   physics (`liveFaces`), their corner vertices (`liveVerts`) and the game objects (`liveObjects`).
//   The client terrain keeps the first two, the client object manager the third.
// - Two buffers. A buffer is a square grid of 255 x 255 cells lying in the plane tangent to the
//   planet under the player (the raster, below), each cell listing up to 8 terrain faces and the
//   objects whose bounding square covers it, plus the buffer's own copies of the face and object
//   tables, so that everything a query reads stays unchanged while the main thread reads it.
//
// The exchange: exactly one buffer index is in flight between the threads at any time. The logic
// thread pops an index from `freeSnapshotQueue` (never waiting: it tries again next frame when
// the queue is empty), writes `rasterViewMatrix`[i], rasterises the terrain and then the objects
// into buffer i (clearing only the count arrays; see the cell writers below) and pushes i into
// `filledSnapshotQueue`. The main thread calls takeFilledSnapshot once per fixed step: it takes
// the newest filled index, if any, as `readIndex` and frees the other one. At construction the
// main thread reads buffer 0, which is empty, and buffer 1 is free.
//
// Threads: the logic thread writes the live tables and the buffer it owns; the main thread calls
// takeFilledSnapshot and reads only buffer `readIndex`. The queues are the only synchronisation of
// the buffers. The one other thing shared is `liveVerts`: a face of either buffer's copy holds
// pointers into it, and the logic thread refreshes or erases entries while queries read them. So
// the logic thread holds `liveVertsLock` around every insertion, erasure and refresh of a
// SnapshotVert (`rasterPos` excepted: only the logic thread reads it), and the main thread holds
// it for the whole of each query that reads vertex data. A vertex whose last face went stays in
// `liveVerts` for two more fills (`removalCountdown`), so a pointer held by either buffer stays
// valid.
//
// The raster: P is the player's normalised position when the buffer was filled. a is
// perpendicularUnitVector(P) (normalize(P x (0, 1, 0)), or the cross with (1, 0, 0) at the poles),
// b = normalize(P x a); V is the right-handed look-at from the origin towards b with up P, in single
// precision (rows s, u and -f). `rasterViewMatrix`[i] is V in doubles with its first three columns
// multiplied by 5033164.8 (0.6 x 2^23). A point Q has raster coordinates x' and z', the first and
// third components of rasterViewMatrix[i] x (Q, 1); rasterisers and queries put unit directions
// through it, so the coordinates measure the tangent-plane position at about 1.67 physics units per
// cell. Cell (col, row) = (floor x', floor z') exists for col and row in [-127, 127]; its index is
// row x 256 + col + 32896. A coordinate is compared with [-127, 128) as a floating-point value
// before it becomes an integer, so a non-finite or huge one simply lies outside.
//
// Units: world positions are doubles with the planet's centre at the origin and the unit sphere as
// its base radius; physics units are world units times 2^23.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "foundation/ThreadSafeQueue.h"
#include "terrain/TerrainIDs.h"

// --- Raster geometry --------------------------------------------------------------------------

inline constexpr double kRasterCellsPerWorldUnit = 5033164.8;  // 0.6 x 2^23
inline constexpr int32_t kRasterCellCount = 65536;
inline constexpr int32_t kRasterCellFaceSlots = 8;
inline constexpr int32_t kRasterCellObjectSlots = 32;
inline constexpr int32_t kRasterFirstCell = -127;  // first column or row that has a cell
inline constexpr int32_t kRasterLastCell = 127;    // last one
inline constexpr int32_t kRasterCellIndexOffset = 32896;  // 128 x 256 + 128

// The rotation part of the raster's look-at for the unit direction `origin`, in single precision:
// its rows are s, u and -f (see the header comment).
glm::mat3 rasterLookAtRotation(const glm::dvec3& origin);
// The raster view matrix for the unit direction `origin`: the look-at above in doubles, its first
// three columns scaled by kRasterCellsPerWorldUnit, translation 0.
glm::dmat4 rasterViewMatrixFor(const glm::dvec3& origin);
// (x', z') of the point: the first and third components of view x (point, 1).
glm::dvec2 rasterCoordinates(const glm::dmat4& view, const glm::dvec3& point);

inline constexpr int32_t rasterCellIndex(int32_t col, int32_t row) {
  return row * 256 + col + kRasterCellIndexOffset;
}

struct RasterCell {
  int32_t col = 0;
  int32_t row = 0;
  int32_t index() const { return rasterCellIndex(col, row); }
  bool operator==(const RasterCell&) const = default;
};

// How raster coordinates are floored: as doubles, or first converted to single precision.
enum class RasterFloor { Double, Single };

// The cell under the raster coordinates, or none when the column or row lies outside
// [-127, 127] (NaN and infinities included).
std::optional<RasterCell> rasterCellAt(const glm::dvec2& coords, RasterFloor floor = RasterFloor::Double);

// The cells a bounding square covers: columns colMin..colMax and rows rowMin..rowMax, bounds
// included.
struct RasterSquare {
  int32_t colMin = 0, colMax = 0, rowMin = 0, rowMax = 0;
};
// The square of an object rasterised at `coords` with a bounding radius of `radius` world units:
// w = radius x kRasterCellsPerWorldUnit + 0.5, columns floor(x' - w) to floor(x' + w) and rows
// likewise, floored in double precision. None when any bound lies outside [-127, 127]: such an
// object is entered in no cell of the buffer, not even the cells inside.
std::optional<RasterSquare> rasterObjectSquare(const glm::dvec2& coords, double radius);

// --- Snapshot records ---------------------------------------------------------------------------

struct SnapshotVert;

// One terrain face: its corners (entries of `liveVerts`, in the face's corner order, clockwise
// seen from outside) and its subdivision level.
struct SnapshotFace {
  std::array<SnapshotVert*, 3> verts{};
  int32_t level = 0;
};

// One terrain vertex, the value of `liveVerts`.
struct SnapshotVert {
  VertID vertID = 0;
  std::set<FaceID> faces;          // the faces of `liveFaces` that use it
  glm::dvec3 direction{0.0};       // unit vector from the planet's centre
  glm::dvec3 position{0.0};        // surface position, direction x (1 + altitude)
  double altitude = 0.0;
  glm::dvec2 rasterPos{0.0};       // (x', z') in the buffer filled last; logic thread only
  int32_t removalCountdown = 0;    // 0 while used; 2 when its last face went, erased at 0
  int32_t baseType = 0;            // the terrain base type
};

// An extra model placed with an object.
struct SnapshotSubModel {
  glm::dvec3 pos{0.0};             // world units
  glm::dquat rotation{1.0, 0.0, 0.0, 0.0};
  int32_t modelIndex = -1;
  double scale = 1.0;
};

// One game object, the value of `liveObjects`.
struct SnapshotObject {
  uint64_t uniqueID = 0;
  uint32_t objectTypeIndex = 0;
  glm::dvec3 pos{0.0};             // world units
  glm::dvec3 direction{0.0};       // pos normalised: where the object is rasterised
  bool hasBoundingSphere = false;  // carried along from the object manager, not read here
  double radius = 0.0;             // bounding sphere, world units
  double radiusSquared = 0.0;
  glm::dvec3 centre{0.0};          // bounding sphere's centre, world units
  glm::dquat rotation{1.0, 0.0, 0.0, 0.0};
  int32_t modelIndex = -1;         // -1: no model
  double scale = 1.0;              // 1: model size
  std::vector<SnapshotSubModel> subModels;
};

// --- The snapshot -------------------------------------------------------------------------------

class PhysicsSnapshot {
 public:
  // Empty tables, the cell blocks of both buffers (the count arrays zeroed), both queues with 1
  // in the free one; the main thread reads buffer 0.
  PhysicsSnapshot();
  virtual ~PhysicsSnapshot();
  PhysicsSnapshot(const PhysicsSnapshot&) = delete;
  PhysicsSnapshot& operator=(const PhysicsSnapshot&) = delete;

  // Main thread, once per fixed step: when a filled buffer is queued, it becomes `readIndex` and
  // the other buffer goes to the free queue; otherwise nothing changes. Never waits.
  void takeFilledSnapshot();

  // --- Reading a buffer's cells (any thread that owns the buffer) ---
  uint8_t faceCount(int buffer, int32_t cell) const { return cellFaceCounts[buffer][cell]; }
  const FaceID* cellFaces(int buffer, int32_t cell) const {
    return &cellFaceIDs[buffer][static_cast<size_t>(cell) * kRasterCellFaceSlots];
  }
  uint8_t objectCount(int buffer, int32_t cell) const { return cellObjectCounts[buffer][cell]; }
  // Every object identifier of the cell: its slots in order, then, when all 32 are used, the
  // cell's overflow list.
  template <class Visit>
  void forEachObjectInCell(int buffer, int32_t cell, Visit&& visit) const {
    const uint8_t count = cellObjectCounts[buffer][cell];
    const uint64_t* ids = &cellObjectIDs[buffer][static_cast<size_t>(cell) * kRasterCellObjectSlots];
    for (uint8_t j = 0; j < count; ++j) visit(ids[j]);
    if (count < kRasterCellObjectSlots) return;
    auto overflow = cellObjectOverflow[buffer].find(static_cast<uint32_t>(cell));
    if (overflow == cellObjectOverflow[buffer].end()) return;
    for (uint64_t id : overflow->second) visit(id);
  }

  // --- Writing a buffer's cells (logic thread, between popping the index and pushing it back) ---
  // Sets every face count of the buffer to 0 (the slots are not cleared).
  void clearFaceCells(int buffer);
  // Puts the face into the cell's next free slot; false, storing nothing, when all 8 are used.
  bool addFaceToCell(int buffer, int32_t cell, FaceID faceID);
  // Sets every object count of the buffer to 0 and empties its overflow lists.
  void clearObjectCells(int buffer);
  // Puts the object into the cell's next free slot, or appends it to the cell's overflow list
  // once all 32 are used.
  void addObjectToCell(int buffer, int32_t cell, uint64_t objectID);

  // Live tables (logic thread; see the header comment for `liveVerts`).
  std::map<FaceID, SnapshotFace> liveFaces;
  std::map<VertID, SnapshotVert> liveVerts;
  std::map<uint64_t, SnapshotObject> liveObjects;

  // Per buffer.
  std::array<glm::dmat4, 2> rasterViewMatrix{glm::dmat4(1.0), glm::dmat4(1.0)};
  std::array<std::unique_ptr<FaceID[]>, 2> cellFaceIDs;         // 65536 x 8 slots
  std::array<std::unique_ptr<uint8_t[]>, 2> cellFaceCounts;     // 65536, at most 8 each
  std::array<std::map<FaceID, SnapshotFace>, 2> readFaces;      // copy of liveFaces at the fill
  std::array<std::map<uint64_t, SnapshotObject>, 2> readObjects;  // copy of liveObjects
  std::array<std::unique_ptr<uint64_t[]>, 2> cellObjectIDs;     // 65536 x 32 slots
  std::array<std::unique_ptr<uint8_t[]>, 2> cellObjectCounts;   // 65536, at most 32 each
  std::array<std::map<uint32_t, std::vector<uint64_t>>, 2> cellObjectOverflow;

  int32_t readIndex = 0;   // main thread
  int32_t writeIndex = 1;  // main thread
  uint64_t takenSnapshots = 0;  // main thread: the filled buffers taken so far

  ThreadSafeQueue<int> filledSnapshotQueue;  // logic thread -> main thread
  ThreadSafeQueue<int> freeSnapshotQueue;    // main thread -> logic thread

  std::mutex liveVertsLock;
};
