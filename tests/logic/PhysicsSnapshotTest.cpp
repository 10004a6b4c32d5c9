// The physics snapshot's buffer exchange between a filling thread and the reading thread, its
// raster geometry, and its cell lists.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <glm/geometric.hpp>

#include "logic/PhysicsSnapshot.h"

namespace {

// The cell index of a direction in a raster built around `player`.
std::optional<int32_t> cellOf(const glm::dvec3& player, const glm::dvec3& direction,
                              RasterFloor floor = RasterFloor::Double) {
  // Builds the raster view around player, projects direction into raster coordinates and floors
  // them into a cell; a direction off the raster gives an empty result.
  const glm::dmat4 view = rasterViewMatrixFor(player);
  const std::optional<RasterCell> cell = rasterCellAt(rasterCoordinates(view, direction), floor);
  if (!cell) return std::nullopt;
  return cell->index();
}

// Collects ids in the order forEachObjectInCell yields them, and that order includes the cell's
// overflow list.
std::vector<uint64_t> objectsOfCell(const PhysicsSnapshot& snapshot, int buffer, int32_t cell) {
  std::vector<uint64_t> ids;
  snapshot.forEachObjectInCell(buffer, cell, [&](uint64_t id) { ids.push_back(id); });
  return ids;
}

TEST(PhysicsSnapshotExchange, StartsReadingTheEmptyBufferZeroWithOneFree) {
  PhysicsSnapshot snapshot;
  EXPECT_EQ(snapshot.readIndex, 0);
  EXPECT_EQ(snapshot.writeIndex, 1);
  for (int buffer = 0; buffer < 2; ++buffer) {
    // Samples every 97th cell rather than all kRasterCellCount of them.
    for (int32_t cell = 0; cell < kRasterCellCount; cell += 97) {
      ASSERT_EQ(snapshot.faceCount(buffer, cell), 0);
      ASSERT_EQ(snapshot.objectCount(buffer, cell), 0);
    }
  }
  // Only buffer 1 starts free, because buffer 0 is the one being read.
  int free = -1;
  ASSERT_TRUE(snapshot.freeSnapshotQueue.tryPop(free));
  EXPECT_EQ(free, 1);
  EXPECT_TRUE(snapshot.freeSnapshotQueue.empty());
  EXPECT_TRUE(snapshot.filledSnapshotQueue.empty());
}

TEST(PhysicsSnapshotExchange, TakesAFilledBufferAndFreesTheOtherOnlyWhenOneIsQueued) {
  PhysicsSnapshot snapshot;
  snapshot.takeFilledSnapshot();  // nothing filled yet: no change
  EXPECT_EQ(snapshot.readIndex, 0);
  EXPECT_EQ(snapshot.writeIndex, 1);

  int i = -1;
  ASSERT_TRUE(snapshot.freeSnapshotQueue.tryPop(i));
  // Acts as the filling thread: it takes the free buffer 1, fills nothing and queues it as filled.
  snapshot.filledSnapshotQueue.push(i);
  // A second fill finds nothing free until the main thread has taken the first.
  int second = -1;
  EXPECT_FALSE(snapshot.freeSnapshotQueue.tryPop(second));

  EXPECT_EQ(snapshot.takenSnapshots, 0u);
  // The queued buffer becomes readIndex, the old read buffer becomes writeIndex and goes onto the
  // free queue, and takenSnapshots counts the take: read 1, write 0, free {0}.
  snapshot.takeFilledSnapshot();
  EXPECT_EQ(snapshot.readIndex, 1);
  EXPECT_EQ(snapshot.writeIndex, 0);
  EXPECT_EQ(snapshot.takenSnapshots, 1u);
  ASSERT_TRUE(snapshot.freeSnapshotQueue.tryPop(second));
  EXPECT_EQ(second, 0);

  snapshot.takeFilledSnapshot();  // buffer 0 is being filled: the main thread keeps reading 1
  EXPECT_EQ(snapshot.readIndex, 1);
  EXPECT_EQ(snapshot.takenSnapshots, 1u);
  // Once buffer 0 is queued as filled, the roles swap back to read 0, write 1.
  snapshot.filledSnapshotQueue.push(second);
  snapshot.takeFilledSnapshot();
  EXPECT_EQ(snapshot.readIndex, 0);
  EXPECT_EQ(snapshot.writeIndex, 1);
}

// A filling thread writes a stamp into every buffer it fills while the reading thread checks that
// the buffer it reads never changes between two of its steps.
TEST(PhysicsSnapshotExchange, ABufferTakenByTheReaderIsNeverWrittenUntilItIsFreed) {
  PhysicsSnapshot snapshot;
  // The filler fills this many buffers and stamps them 1 to 300 in turn.
  constexpr uint64_t kFills = 300;
  std::atomic<bool> done{false};
  std::thread filler([&] {
    uint64_t stamp = 0;
    while (stamp < kFills) {
      int i = -1;
      // The filler writes only into a buffer it popped from the free queue, and yields otherwise.
      if (!snapshot.freeSnapshotQueue.tryPop(i)) {
        std::this_thread::yield();
        continue;
      }
      ++stamp;
      // Both the cell list and readObjects are reset and stamped, so the reader can check that
      // both came from the same fill.
      snapshot.clearObjectCells(i);
      snapshot.addObjectToCell(i, 0, stamp);
      snapshot.readObjects[i].clear();
      snapshot.readObjects[i][stamp].uniqueID = stamp;
      snapshot.filledSnapshotQueue.push(i);
    }
    done = true;
  });

  uint64_t lastSeen = 0;
  bool finished = false;
  while (!finished) {
    // done is read before the take, so the loop makes one more pass after the filler stops.
    finished = done.load();
    snapshot.takeFilledSnapshot();
    const int read = snapshot.readIndex;
    const std::vector<uint64_t> before = objectsOfCell(snapshot, read, 0);
    // The yield gives the filler a chance to write between the two reads, and any write into the
    // read buffer would make before and after differ.
    std::this_thread::yield();
    const std::vector<uint64_t> after = objectsOfCell(snapshot, read, 0);
    ASSERT_EQ(before, after);
    if (!after.empty()) {
      ASSERT_EQ(after.size(), 1u);
      // A buffer may be read over several passes, so a stamp can repeat but can never drop.
      ASSERT_GE(after[0], lastSeen) << "stamps only grow";
      ASSERT_EQ(snapshot.readObjects[read].begin()->first, after[0]);
      lastSeen = after[0];
    }
  }
  filler.join();
  // After join, the last filled buffer (stamp 300) is either taken here or was already being read.
  snapshot.takeFilledSnapshot();
  EXPECT_EQ(objectsOfCell(snapshot, snapshot.readIndex, 0), std::vector<uint64_t>{kFills});
}

TEST(PhysicsSnapshotGeometry, DirectionsBesideThePlayerFallInTheirCells) {
  const glm::dvec3 player(1.0, 0.0, 0.0);
  struct Case {
    glm::dvec3 direction;
    int32_t cell;
  };
  // Each 2e-6 tilt from the player moves ten cells, and a mirrored negative tilt floors to -11.
  // Indices follow (row + 128) x 256 + (col + 128): the centre is 32896, column 10 gives 32906,
  // and row 10 gives 138 x 256 + 128 = 35456.
  const Case cases[] = {
      {player, kRasterCellIndexOffset},
      {glm::normalize(glm::dvec3(1.0, 0.0, 2e-6)), 32906},  // column 10
      {glm::normalize(glm::dvec3(1.0, 2e-6, 0.0)), 35456},  // row 10
      {glm::normalize(glm::dvec3(1.0, 0.0, -2e-6)), rasterCellIndex(-11, 0)},
      {glm::normalize(glm::dvec3(1.0, -2e-6, 0.0)), rasterCellIndex(0, -11)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cellOf(player, c.direction), c.cell) << c.direction.y << " " << c.direction.z;
  }
}

TEST(PhysicsSnapshotGeometry, OnlyColumnsAndRowsFromMinus127To127HaveCells) {
  struct Case {
    glm::dvec2 coords;
    bool inside;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Coordinates are floored into a column and row that must lie in -127..127. So 127.999 floors to
  // 127 and is kept, while -127.001 and -127.5 floor to -128 and are refused. NaN, infinities and
  // 1e300 have no cell.
  const Case cases[] = {
      {{127.999, 0.0}, true},   {{0.0, 127.999}, true},    {{-127.0, -127.0}, true},
      {{128.0, 0.0}, false},    {{0.0, 128.0}, false},     {{-127.001, 0.0}, false},
      {{0.0, -127.5}, false},   {{nan, 0.0}, false},       {{0.0, nan}, false},
      {{1e300, 0.0}, false},    {{-1e300, 0.0}, false},
      {{std::numeric_limits<double>::infinity(), 0.0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rasterCellAt(c.coords).has_value(), c.inside) << c.coords.x << ", " << c.coords.y;
  }
  EXPECT_EQ(rasterCellAt({-127.0, 127.0})->index(), 65281);  // 255 x 256 + 1
  EXPECT_EQ(rasterCellAt({127.5, -127.0})->index(), 511);     // 1 x 256 + 255
  // Just below 128 in double precision, 128 once converted to single precision.
  const glm::dvec2 edge(127.999999999, 3.5);
  EXPECT_EQ(rasterCellAt(edge, RasterFloor::Double)->col, 127);
  EXPECT_FALSE(rasterCellAt(edge, RasterFloor::Single).has_value());
  // Single precision still floors negative values down: -0.25 gives column -1.
  EXPECT_EQ(rasterCellAt({-0.25, 3.5}, RasterFloor::Single), (RasterCell{-1, 3}));
}

TEST(PhysicsSnapshotGeometry, AtThePoleThePerpendicularIsTakenWithTheXAxis) {
  const glm::dvec3 pole(0.0, 1.0, 0.0);
  const glm::dmat4 view = rasterViewMatrixFor(pole);
  // Every entry of the view must be finite even here, with the player on the y axis.
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) ASSERT_TRUE(std::isfinite(view[c][r]));
  }
  EXPECT_EQ(cellOf(pole, pole), kRasterCellIndexOffset);
  // a = (0, 0, -1), b = (-1, 0, 0): s = (0, 0, -1) gives x', -f = (1, 0, 0) gives z'.
  EXPECT_EQ(cellOf(pole, glm::normalize(glm::dvec3(0.0, 1.0, -2e-6))), rasterCellIndex(10, 0));
  EXPECT_EQ(cellOf(pole, glm::normalize(glm::dvec3(2e-6, 1.0, 0.0))), rasterCellIndex(0, 10));
}

TEST(PhysicsSnapshotGeometry, TheLookAtIsARotationScaledToCellsEverywhere) {
  const glm::dvec3 origins[] = {
      {1.0, 0.0, 0.0}, {0.0, -1.0, 0.0}, glm::normalize(glm::dvec3(0.3, -0.5, 0.8)),
      glm::normalize(glm::dvec3(1e-9, 1.0, 0.0)), glm::normalize(glm::dvec3(-0.2, 0.1, -0.97))};
  for (const glm::dvec3& origin : origins) {
    // The rotation is single precision, so its rows are checked to 1e-6 for unit length and mutual
    // orthogonality. The origins include a point 1e-9 off the pole and points with negative
    // coordinates.
    const glm::mat3 m = rasterLookAtRotation(origin);
    const glm::mat3 rows = glm::transpose(m);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(glm::length(rows[i]), 1.0f, 1e-6f);
      for (int j = i + 1; j < 3; ++j) EXPECT_NEAR(glm::dot(rows[i], rows[j]), 0.0f, 1e-6f);
    }
    // The origin lies at the raster's centre; its up row is the origin itself.
    const glm::dvec2 centre = rasterCoordinates(rasterViewMatrixFor(origin), origin);
    // The centre is allowed a tolerance of one cell on each axis.
    EXPECT_NEAR(centre.x, 0.0, 1.0);
    EXPECT_NEAR(centre.y, 0.0, 1.0);
    EXPECT_NEAR(glm::dot(glm::dvec3(rows[1]), origin), 1.0, 1e-6);
  }
}

TEST(PhysicsSnapshotCells, AFullCellKeepsFurtherObjectsInItsOverflowList) {
  PhysicsSnapshot snapshot;
  const int32_t full = rasterCellIndex(3, -4);
  const int32_t exact = rasterCellIndex(5, 5);
  std::vector<uint64_t> expected;
  // Ids 1 to 33 go into one cell and 101 to 132 into another. The first cell's count stops at 32
  // and its 33rd id goes to the overflow list, while objectsOfCell still returns all 33 in
  // insertion order.
  for (uint64_t id = 1; id <= 33; ++id) {
    snapshot.addObjectToCell(1, full, id);
    expected.push_back(id);
    if (id <= 32) snapshot.addObjectToCell(1, exact, id + 100);
  }
  EXPECT_EQ(snapshot.objectCount(1, full), 32);
  EXPECT_EQ(objectsOfCell(snapshot, 1, full), expected);
  EXPECT_EQ(snapshot.cellObjectOverflow[1].size(), 1u) << "32 objects need no overflow list";
  EXPECT_EQ(objectsOfCell(snapshot, 1, exact).size(), 32u);
  EXPECT_TRUE(objectsOfCell(snapshot, 0, full).empty()) << "the other buffer is untouched";

  // Clearing buffer 1 empties both its cell lists and its overflow lists.
  snapshot.clearObjectCells(1);
  EXPECT_TRUE(objectsOfCell(snapshot, 1, full).empty());
  EXPECT_TRUE(snapshot.cellObjectOverflow[1].empty());
}

TEST(PhysicsSnapshotCells, ACellTakesEightFacesAndRefusesTheNinth) {
  PhysicsSnapshot snapshot;
  // The corner cell (column -127, row 127, index 65281) exercises the last row.
  const int32_t cell = rasterCellIndex(-127, 127);
  for (FaceID id = 1; id <= 8; ++id) ASSERT_TRUE(snapshot.addFaceToCell(0, cell, id));
  // Faces have no overflow: the ninth is refused, and the eight slots keep their insertion order.
  EXPECT_FALSE(snapshot.addFaceToCell(0, cell, 9));
  ASSERT_EQ(snapshot.faceCount(0, cell), 8);
  for (int slot = 0; slot < 8; ++slot) EXPECT_EQ(snapshot.cellFaces(0, cell)[slot], FaceID(slot + 1));
  snapshot.clearFaceCells(0);
  EXPECT_EQ(snapshot.faceCount(0, cell), 0);
}

TEST(PhysicsSnapshotCells, AnObjectSquareCrossingTheEdgeCoversNoCell) {
  struct Case {
    glm::dvec2 coords;
    double radiusCells;  // the radius in cells; the square reaches half a cell further
    std::optional<RasterSquare> square;
  };
  // The cases give radii in cells, and toWorld turns them into the world units that
  // rasterObjectSquare takes.
  const double toWorld = 1.0 / kRasterCellsPerWorldUnit;
  const Case cases[] = {
      {{0.25, 0.25}, 0.0, RasterSquare{-1, 0, -1, 0}},
      {{10.3, -3.2}, 2.0, RasterSquare{7, 12, -6, -1}},
      {{126.0, 0.0}, 1.0, RasterSquare{124, 127, -2, 1}},
      {{126.0, 0.0}, 1.6, std::nullopt},
      {{0.0, -125.0}, 1.6, std::nullopt},
      {{-126.5, 0.0}, 0.0, RasterSquare{-127, -126, -1, 0}},
      {{std::nan(""), 0.0}, 0.0, std::nullopt},
      {{0.0, 0.0}, 1e300, std::nullopt},
  };
  // The cases bear out a square spanning floor(c - r - 0.5) to floor(c + r + 0.5) on each axis.
  // For (10.3, -3.2) with r = 2, columns 7.8..12.8 give 7..12 and rows -5.7..-0.7 give -6..-1.
  // With r = 1.6 at column 126, the upper edge 128.1 floors to 128, off the raster, so there is no
  // square.
  for (const Case& c : cases) {
    const std::optional<RasterSquare> square = rasterObjectSquare(c.coords, c.radiusCells * toWorld);
    ASSERT_EQ(square.has_value(), c.square.has_value()) << c.coords.x << ", " << c.coords.y;
    if (!square) continue;
    EXPECT_EQ(square->colMin, c.square->colMin);
    EXPECT_EQ(square->colMax, c.square->colMax);
    EXPECT_EQ(square->rowMin, c.square->rowMin);
    EXPECT_EQ(square->rowMax, c.square->rowMax);
  }
}

}  // namespace
