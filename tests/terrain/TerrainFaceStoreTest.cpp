#include <gtest/gtest.h>

#include <vector>

#include "terrain/TerrainFaceStore.h"
#include "TerrainTestSupport.h"

namespace {

// A store with the 20 base faces, as a terrain sets them up.
class FaceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int f = 0; f < 20; ++f) {
      TerrainFace* face = store.allocateFace();
      face->uniqueID = static_cast<FaceID>(f);
      face->meshIndex = -1;
      store.baseFaces[f] = face;
      store.facesByLevel[0][face->uniqueID] = face;
    }
  }

  // Splits a face's record into four children (records only: the tree as the lookups see it).
  void split(TerrainFace* face) {
    for (int k = 0; k < 4; ++k) {
      TerrainFace* child = store.allocateFace();
      child->parent = face;
      child->parentSubdivisionIndex = static_cast<uint8_t>(k);
      child->level = static_cast<uint8_t>(face->level + 1);
      child->uniqueID = childFaceID(face->uniqueID, face->level, k);
      store.facesByLevel[child->level][child->uniqueID] = child;
      face->children[k] = child;
    }
  }

  // Takes the children out again and gives their slots back, child 0 first.
  void merge(TerrainFace* face) {
    for (TerrainFace*& child : face->children) {
      store.facesByLevel[child->level].erase(child->uniqueID);
      store.releaseFaceSlot(child);
      child = nullptr;
    }
  }

  TerrainFaceStore store;
};

TEST_F(FaceStoreTest, NewStoreHasOneBlockAndTheBaseFaces) {
  EXPECT_EQ(store.faceCapacity, 16384u);
  EXPECT_EQ(store.faceBlocks.size(), 1u);
  EXPECT_EQ(store.facesUsed, 20u);
  EXPECT_EQ(store.getFaceWithID(7), store.baseFaces[7]);
  EXPECT_EQ(store.baseFaces[7]->poolIndex, 7u);
}

TEST_F(FaceStoreTest, GrowingPastABlockLogsAndKeepsFacesInPlace) {
  terrain_test::LogCapture log;
  TerrainFace* first = store.baseFaces[0];
  std::vector<TerrainFace*> faces;
  while (store.facesUsed < 16384) faces.push_back(store.allocateFace());
  EXPECT_FALSE(log.contains("realloc face buffer"));
  TerrainFace* extra = store.allocateFace();
  EXPECT_TRUE(log.contains("realloc face buffer:32768"));
  EXPECT_EQ(store.faceCapacity, 32768u);
  EXPECT_EQ(store.faceBlocks.size(), 2u);
  EXPECT_EQ(extra->poolIndex, 16384u);
  EXPECT_EQ(store.faceAtSlot(16384), extra);
  EXPECT_EQ(store.baseFaces[0], first);
  EXPECT_EQ(store.faceAtSlot(0), first);
  EXPECT_EQ(store.faceAtSlot(16383), faces.back());
}

TEST_F(FaceStoreTest, FreedSlotsAreReusedLastInFirstOutWithEmptyContainers) {
  TerrainFace* base = store.baseFaces[3];
  split(base);
  std::vector<uint32_t> released;
  for (TerrainFace* child : base->children) {
    child->objectIDs->insert(99);
    child->anchors->insert(5);
    child->decals->push_back(TerrainDecal{});
    child->lodDistance = 3.0;
    child->meshIndex = 12;
    released.push_back(child->poolIndex);
  }
  merge(base);
  EXPECT_EQ(store.getFaceWithID(childFaceID(3, 0, 2)), nullptr) << "merged-away face is gone";

  for (int i = 3; i >= 0; --i) {
    TerrainFace* reused = store.allocateFace();
    EXPECT_EQ(reused->poolIndex, released[i]);
    EXPECT_TRUE(reused->objectIDs->empty());
    EXPECT_TRUE(reused->anchors->empty());
    EXPECT_TRUE(reused->decals->empty());
    EXPECT_EQ(reused->decals->capacity(), 0u);
    EXPECT_EQ(reused->lodDistance, 0.0);
    EXPECT_EQ(reused->meshIndex, 0);
    EXPECT_EQ(reused->children[0], nullptr);
  }
  EXPECT_EQ(store.allocateFace()->poolIndex, 24u) << "then the pool grows again";
}

TEST_F(FaceStoreTest, NewContainersAreEmptyWithTheirShape) {
  TerrainFace* face = store.allocateFace();
  EXPECT_TRUE(face->objectIDs->empty());
  EXPECT_GE(face->anchors->bucket_count(), 8u);
  EXPECT_FLOAT_EQ(face->anchors->max_load_factor(), 1.0f);
  EXPECT_TRUE(face->decals->empty());
}

TEST_F(FaceStoreTest, LookupsByIDAndPath) {
  TerrainFace* base = store.baseFaces[19];
  split(base);
  split(base->children[2]);
  TerrainFace* leaf = base->children[2]->children[1];

  EXPECT_EQ(store.getFaceWithID(leaf->uniqueID), leaf);
  for (uint64_t level = 22; level < 32; ++level)
    EXPECT_EQ(store.getFaceWithID(19 | (level << 5)), nullptr) << level;

  EXPECT_EQ(store.getFaceForPath({19}), base);
  EXPECT_EQ(store.getFaceForPath({19, 2, 1}), leaf);
  EXPECT_EQ(store.getFaceForPath({19, 2, 1, 0}), nullptr) << "below the loaded tree";
  EXPECT_EQ(store.getFaceForPath({19, 3, 0}), nullptr);
  EXPECT_EQ(store.getFaceForPath({}), nullptr);
  EXPECT_EQ(store.getFaceForPath({20}), nullptr);
  EXPECT_EQ(store.getFaceForPath({19, 4}), nullptr);
}

TEST_F(FaceStoreTest, VertsAreFoundOrCreatedClearedAndStayInPlace) {
  bool created = false;
  TerrainFaceVert& v = store.findOrCreateVert(0x10000020, &created);
  EXPECT_TRUE(created);
  EXPECT_EQ(v.uniqueID, 0x10000020u);
  EXPECT_TRUE(v.faces.empty());
  EXPECT_EQ(v.edgeParentA, nullptr);
  EXPECT_EQ(v.offset, 0);
  EXPECT_EQ(v.sharedLuaState, nullptr);
  v.level = 4;
  for (VertID id = 100; id < 2000; ++id) store.findOrCreateVert(id);
  TerrainFaceVert& again = store.findOrCreateVert(0x10000020, &created);
  EXPECT_FALSE(created);
  EXPECT_EQ(&again, &v);
  EXPECT_EQ(again.level, 4);
  EXPECT_EQ(store.getVertWithID(5), nullptr);
  EXPECT_EQ(store.verts.begin()->first, 100u) << "the map is ordered by ID";
}

}  // namespace
