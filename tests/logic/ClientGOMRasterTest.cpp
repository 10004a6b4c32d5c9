// The objects of the main thread's physics snapshot: which objects are in its table, their
// records, and the rasterising of the table into one buffer's cells.
#include <cstring>

#include <glm/gtc/quaternion.hpp>

#include "ClientGOMTestFixture.h"

namespace cgom_test {
namespace {

// Tests of how the physics snapshot's object table is filled and rasterised, driven through the
// game-object manager `gom` and the fixture's `world`. SetUp points both raster buffers' view
// matrices at the ground direction, so buffer 0 and buffer 1 start from the same grid. Objects are
// placed with `placeStatic` or the fixture's `placeWithModel`, and `gom.rasteriseObjects(buffer)`
// then writes that buffer's cell counts, slot IDs, overflow lists and its copy of the table
// (`readObjects`). `cellOf` and `objectsInCell` read back what the rasteriser wrote, always
// through buffer 0's matrix and the chosen buffer's cells.
class ClientGOMRasterTest : public ClientGOMTest {
 protected:
  void SetUp() override {
    // The view is the unit direction of the ground point, so that point falls on the grid's centre
    // row and column.
    view = glm::normalize(ground);
    world.snapshot.rasterViewMatrix[0] = rasterViewMatrixFor(view);
    world.snapshot.rasterViewMatrix[1] = rasterViewMatrixFor(view);
  }
  // The ground point whose raster column is `column` (cells) on the row of the ocean point.
  glm::dvec3 atColumn(double column) {
    const glm::mat3 rotation = rasterLookAtRotation(view);
    // glm matrices are column-major, so these three entries are the rotation's first row: the
    // world direction of one raster cell step along a row.
    const glm::dvec3 s(rotation[0][0], rotation[1][0], rotation[2][0]);
    // Stepping `column / kRasterCellsPerWorldUnit` world units along that row and renormalising
    // keeps the point on the ground's sphere; `atColumn(0)` gives back the ground point itself.
    return glm::normalize(view + s * (column / kRasterCellsPerWorldUnit)) * glm::length(ground);
  }
  // A static object without model on the leaf, added to the world.
  ClientGameObject* placeStatic(uint64_t id, const glm::dvec3& pos) {
    ClientGameObject* o = world.load(id, leaf, pos);
    gom.addObjectToWorld(o);
    return o;
  }
  int32_t cellOf(const glm::dvec3& pos) {
    // Always maps through buffer 0's view matrix, so the cell it gives is only meaningful for
    // buffer 0 or for a buffer sharing that matrix.
    return rasterCellAt(rasterCoordinates(world.snapshot.rasterViewMatrix[0], glm::normalize(pos)))->index();
  }
  std::vector<uint64_t> objectsInCell(int buffer, int32_t cell) {
    std::vector<uint64_t> ids;
    world.snapshot.forEachObjectInCell(buffer, cell, [&](uint64_t id) { ids.push_back(id); });
    return ids;
  }
  glm::dvec3 view{0.0};
};

TEST_F(ClientGOMRasterTest, ACellListsThirtyTwoObjectsInIdOrderAndTheRestOverflow) {
  std::vector<uint64_t> ids;
  // Inserting at the front from i = 39 down leaves `ids` ascending: 0x35, 0x55, … up to 0x35 + 39
  // * 0x20, forty IDs in all.
  for (int i = 39; i >= 0; --i) ids.insert(ids.begin(), 0x35 + static_cast<uint64_t>(i) * 0x20);
  // The objects enter the world in descending ID order, so a cell that lists them ascending must
  // have sorted them rather than kept insertion order.
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) placeStatic(*it, at(0.0));  // added in reverse
  gom.rasteriseObjects(0);
  const int32_t cell = cellOf(at(0.0));
  EXPECT_EQ(world.snapshot.objectCount(0, cell), 32);
  EXPECT_EQ(objectsInCell(0, cell), ids);
  // With 40 objects in one cell, the 32 lowest IDs fill the cell's slots and the remaining 8 go to
  // that cell's overflow list, still in ascending order.
  EXPECT_EQ(world.snapshot.cellObjectOverflow[0].at(static_cast<uint32_t>(cell)),
            std::vector<uint64_t>(ids.begin() + 32, ids.end()));
  // Every object is still in the buffer's table copy, whether or not it fits in the cell's slots.
  EXPECT_EQ(world.snapshot.readObjects[0].size(), 40u);
}

TEST_F(ClientGOMRasterTest, AnObjectWhoseSquareLeavesTheGridIsInNoCellButStaysInTheTable) {
  struct Case {
    double column;
    bool listed;
  } cases[] = {{127.2, true}, {127.6, false}, {-126.4, true}, {-127.4, false}};
  uint64_t id = 0x35;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    placeStatic(id, atColumn(c.column));
    // The grid is rasterised again for every case, and each case adds and removes its own object,
    // so only one test object is present at a time.
    gom.rasteriseObjects(0);
    size_t cells = 0;
    for (int32_t cell = 0; cell < kRasterCellCount; ++cell) {
      const std::vector<uint64_t> listed = objectsInCell(0, cell);
      // Counts every cell that lists the ID across the whole grid, because a square near the edge
      // can cover several cells.
      cells += static_cast<size_t>(std::count(listed.begin(), listed.end(), id));
    }
    EXPECT_EQ(cells > 0, c.listed) << cells << " cells";
    // Leaving the grid only affects the cell lists: the object is still copied into the buffer's
    // table.
    EXPECT_EQ(world.snapshot.readObjects[0].count(id), 1u);
    gom.removeObject(id);
    id += 0x20;
  }
}

TEST_F(ClientGOMRasterTest, OnlyDrawnStaticObjectsOfTheFinestLevelsEnterTheTable) {
  const int32_t model = gom.addTestModel(triangleModel());
  // A dynamic object, an object three levels coarser than the finest and one two levels coarser
  // are placed, then a default one on the leaf. Only the last two are expected in `liveObjects`.
  placeWithModel(0x35, model, -1, RENDER_TYPE_DYNAMIC, true);
  placeWithModel(0x55, model, finest() - 3);
  placeWithModel(0x75, model, finest() - 2);
  // Reset so the next assertion shows that adding a qualifying object flags the raster as changed.
  gom.rasterChanged = false;
  placeWithModel(0x95, model);
  EXPECT_TRUE(gom.rasterChanged);
  EXPECT_EQ(world.snapshot.liveObjects.count(0x35), 0u) << "dynamic";
  EXPECT_EQ(world.snapshot.liveObjects.count(0x55), 0u) << "three levels coarser than the finest";
  EXPECT_EQ(world.snapshot.liveObjects.count(0x75), 1u);
  EXPECT_EQ(world.snapshot.liveObjects.count(0x95), 1u);

  gom.rasterChanged = false;
  lua(manager() + ":setHidden('95', true)");
  // Hiding is only expected to take effect once the object is re-added to the world, so
  // `readdObjectToWorld` must follow `setHidden`.
  gom.readdObjectToWorld(gom.getClientObject(0x95));
  EXPECT_EQ(world.snapshot.liveObjects.count(0x95), 0u) << "hidden";
  EXPECT_TRUE(gom.rasterChanged);
  gom.rasterChanged = false;
  // Switching to dynamic physics alone is enough to remove the object and flag the raster, with no
  // re-add.
  gom.getClientObject(0x75)->setDynamicPhysics(true);
  EXPECT_EQ(world.snapshot.liveObjects.count(0x75), 0u);
  EXPECT_TRUE(gom.rasterChanged);
}

TEST_F(ClientGOMRasterTest, AnObjectsRecordCarriesItsTransformBoundsAndShownSubModels) {
  const int32_t model = gom.addTestModel(triangleModel(1, glm::vec3(2.0f, 0.0f, 0.0f)));
  const glm::dmat3 turned(glm::rotate(glm::dmat4(1.0), 0.7, glm::dvec3(0.0, 1.0, 0.0)));
  ClientGameObject* o = world.load(0x35, leaf, at(1.0), RENDER_TYPE_STATIC, false, 9, turned, 2.0f);
  // The sub-models are inserted as "b" then "a", so a record that lists "a" first has ordered them
  // by key and not by insertion.
  for (const char* key : {"b", "a"}) {
    o->subModels[key].model = gom.getModel(model);
    o->subModels[key].renderType = RENDER_TYPE_STATIC;
    o->subModels[key].offset = glm::dvec3(key[0] == 'a' ? 1.0 : 2.0, 0.0, 0.0);
  }
  // The record is only looked up after the model is set, since setting it is what registers the
  // object in the table.
  gom.setModelIndex(0x35, model);
  const SnapshotObject& record = world.snapshot.liveObjects.at(0x35);
  EXPECT_EQ(record.uniqueID, 0x35u);
  EXPECT_EQ(record.objectTypeIndex, 9u);
  EXPECT_EQ(record.pos, o->pos);
  EXPECT_EQ(record.direction, o->normalizedPos);
  EXPECT_TRUE(record.hasBoundingSphere);
  EXPECT_EQ(record.radius, o->boundingRadius);
  EXPECT_GT(record.radius, 0.0);
  EXPECT_EQ(record.centre, o->boundingSphereCentre);
  EXPECT_EQ(record.modelIndex, model);
  EXPECT_EQ(record.scale, 2.0);
  // Compares the effect of the rotations on the x axis rather than the quaternion itself, because
  // q and -q describe the same rotation.
  expectNear(glm::mat3_cast(record.rotation) * glm::dvec3(1.0, 0.0, 0.0), turned * glm::dvec3(1.0, 0.0, 0.0), 1e-12);
  ASSERT_EQ(record.subModels.size(), 2u);
  EXPECT_EQ(record.subModels[0].pos, o->subModelInstances.at("a").pos) << "in key order";
  EXPECT_EQ(record.subModels[1].pos, o->subModelInstances.at("b").pos);
  EXPECT_EQ(record.subModels[0].modelIndex, model);
  EXPECT_EQ(record.subModels[0].scale, 2.0);
}

TEST_F(ClientGOMRasterTest, DetailChangesEnterAndTakeOutObjectsAroundTheSecondFinestLevels) {
  // The test needs a direction whose leaf is three levels coarser than the finest, which makes the
  // object too coarse for the table when it is added.
  const glm::dvec3 coarse = world.directionWithLeafLevel(direction, glm::dvec3(0.0, 1.0, 0.0), finest() - 3);
  ASSERT_NE(coarse, glm::dvec3(0.0));
  TerrainFace* face = world.leafAt(coarse);
  ClientGameObject* o = world.load(0x35, face, world.surfaceAt(coarse));
  // The owner face is set explicitly before the object is added, so the later view changes move
  // the object's detail level.
  o->ownerFace = world.faceAt(coarse, 13);
  gom.addObjectToWorld(o);
  EXPECT_EQ(world.snapshot.liveObjects.count(0x35), 0u);

  gom.rasterChanged = false;
  // Viewing from the object's own direction refines the terrain there. The object must reach at
  // least the second finest level and enter the table, flagging the raster.
  world.viewFrom(coarse);
  ASSERT_GE(o->detailLevel, finest() - 2);
  EXPECT_EQ(world.snapshot.liveObjects.count(0x35), 1u);
  EXPECT_TRUE(gom.rasterChanged);

  gom.rasterChanged = false;
  // Viewing from elsewhere coarsens it again. The same object must drop below that level and leave
  // the table without being unloaded.
  world.viewFrom(direction);
  ASSERT_EQ(gom.getObject(0x35), o);
  ASSERT_LT(o->detailLevel, finest() - 2);
  EXPECT_EQ(world.snapshot.liveObjects.count(0x35), 0u);
  EXPECT_TRUE(gom.rasterChanged);
}

TEST_F(ClientGOMRasterTest, RasterisingOneBufferLeavesTheOtherAsItWas) {
  // Five objects three columns apart, IDs 0x35, 0x55, 0x75, 0x95 and 0xB5.
  for (int i = 0; i < 5; ++i) placeStatic(0x35 + static_cast<uint64_t>(i) * 0x20, at(i * 3.0));
  gom.rasteriseObjects(0);
  PhysicsSnapshot& snapshot = world.snapshot;
  // Byte-for-byte copies of buffer 0's cell counts and its full slot array, taken so that any
  // write to buffer 0 during buffer 1's pass shows up in the memcmp below.
  const std::vector<uint8_t> counts(snapshot.cellObjectCounts[0].get(), snapshot.cellObjectCounts[0].get() + kRasterCellCount);
  const std::vector<uint64_t> ids(snapshot.cellObjectIDs[0].get(),
                                  snapshot.cellObjectIDs[0].get() + size_t(kRasterCellCount) * kRasterCellObjectSlots);
  const size_t objectsBefore = snapshot.readObjects[0].size();

  // Adding 0x1035, removing 0x35 and moving buffer 1's view all happen before buffer 1 is
  // rasterised. Buffer 1 must therefore differ from buffer 0 in both table contents and grid.
  placeStatic(0x1035, at(40.0));
  gom.removeObject(0x35);
  snapshot.rasterViewMatrix[1] = rasterViewMatrixFor(glm::normalize(at(100.0)));
  gom.rasteriseObjects(1);
  EXPECT_EQ(std::memcmp(counts.data(), snapshot.cellObjectCounts[0].get(), counts.size()), 0);
  EXPECT_EQ(std::memcmp(ids.data(), snapshot.cellObjectIDs[0].get(), ids.size() * sizeof(uint64_t)), 0);
  EXPECT_EQ(snapshot.readObjects[0].size(), objectsBefore);
  // Five objects placed, one removed, one added: 5 − 1 + 1 = 5.
  EXPECT_EQ(snapshot.readObjects[1].size(), 5u);
  EXPECT_EQ(snapshot.readObjects[1].count(0x1035), 1u);

  // Rasterised again without a change of the table, a buffer keeps its copy of it.
  gom.rasteriseObjects(0);
  // Re-rasterising buffer 0 picks up the table as it is now: 0x35 gone, 0x1035 present.
  EXPECT_EQ(snapshot.readObjects[0].count(0x35), 0u) << "the table changed since buffer 0 copied it";
  EXPECT_EQ(snapshot.readObjects[0].count(0x1035), 1u);
}

}  // namespace
}  // namespace cgom_test
