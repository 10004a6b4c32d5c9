// The client terrain's buffers, vertex layouts, mesh, texel and sea slots, and the virtual detail
// of the coarser levels' texel blocks, on a real terrain of the shared world.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <glm/geometric.hpp>

#include "ClientTerrainTestSupport.h"
#include "GOMTestSupport.h"
#include "foundation/Hash.h"
#include "terrain/TerrainGenerator.h"

namespace {

using client_terrain_test::ClientTerrainTest;
using client_terrain_test::RigOptions;

// Turns a world position into the float offset from the terrain's origin, scaled by 100000, which
// is how the vertices are expected to store it. For example, a point 2e-5 radii from the origin
// along x becomes (2, 0, 0). The tests compare with exact equality, so this must use the same
// double subtraction and scale before the float conversion.
glm::vec3 renderPosition(const glm::dvec3& p, const glm::dvec3& origin) {
  return glm::vec3((p - origin) * 100000.0);
}

// A face counts as wet when at least one corner lies below zero altitude. The sea test requires a
// sea slot (meshIndex >= 0) exactly when this is true.
bool anyCornerBelowSea(const TerrainFace* face) {
  return face->verts[0]->altitude < 0.0 || face->verts[1]->altitude < 0.0 || face->verts[2]->altitude < 0.0;
}

TEST(ClientTerrainVertices, SignedBytesAreTruncatedTowardZero) {
  struct Case {
    glm::dvec3 v;
    int8_t x, y, z;
  } cases[] = {
      {{0.5, -0.5, 0.7071}, 63, -63, 89},
      {{1.0, -1.0, 0.0}, 127, -127, 0},
      {{0.0079, -0.0079, 0.0078740}, 1, -1, 0},
      {{-0.99, 0.999, -0.007}, -125, 126, 0},
  };
  for (const Case& c : cases) {
    // Byte layout: x in the lowest byte, then y, then z, and the top byte is zero.
    const uint32_t packed = packSignedBytes(c.v);
    EXPECT_EQ(int8_t(packed & 0xff), c.x) << c.v.x;
    EXPECT_EQ(int8_t((packed >> 8) & 0xff), c.y) << c.v.y;
    EXPECT_EQ(int8_t((packed >> 16) & 0xff), c.z) << c.v.z;
    EXPECT_EQ(packed >> 24, 0u);
  }
  // The same first case as a whole word: 63 is 0x3F, -63 is 0xC1 in two's complement, 89 is 0x59,
  // and the top byte is 00.
  EXPECT_EQ(packSignedBytes({0.5, -0.5, 0.7071}), 0x0059C13Fu);
}

TEST_F(ClientTerrainTest, EachLevelStartsWithTheCapacityOfItsPlaceInTheTree) {
  // Slots per level: the finest level holds the most; only coarse levels more than five levels
  // from the finest start small.
  struct Case {
    int levels;
    std::map<int, int32_t> slots;  // first level of a run -> slots of the run up to the next
  } cases[] = {{22, {{0, 12}, {6, 12000}, {21, 40000}}}, {8, {{0, 12}, {3, 12000}, {7, 40000}}}};
  // The 22-level case uses the default start. The 8-level case also starts far, which the
  // altitudeSquared check reflects.
  for (const Case& c : cases) {
    // The log count is read before the rig is built, so the check below sees exactly one new
    // player-position line per rig.
    const int logged = render_test::mainLogCount("playerPostion altitude:0.25");
    RigOptions options;
    options.levels = c.levels;
    options.altitude = 0.25;
    options.placePlayer = false;
    options.startFar = c.levels == 8;
    ClientTerrain& terrain = *makeRig(options).terrain;
    EXPECT_EQ(render_test::mainLogCount("playerPostion altitude:0.25"), logged + 1);
    EXPECT_EQ(terrain.altitudeSquared, c.levels == 8 ? 2.0 : 0.0);
    // Scaling the direction by 1.25 and normalising gives back the unit direction, so the origin
    // lies on the unit sphere whatever the player's altitude.
    EXPECT_EQ(terrain.origin, glm::normalize(client_terrain_test::defaultPlayerDirection() * 1.25));
    EXPECT_EQ(terrain.firstUpdateLevel, 3);
    EXPECT_EQ(terrain.levelCap, 6);
    EXPECT_EQ(terrain.mapMode, -1);
    for (int level = 0; level < kTerrainMaxLevels; ++level) {
      SCOPED_TRACE(::testing::Message() << c.levels << " levels, level " << level);
      if (level >= c.levels) {
        EXPECT_EQ(terrain.levelMeshes[level], nullptr);
        EXPECT_EQ(terrain.levelWaterBuffers[level], nullptr);
        continue;
      }
      // upper_bound finds the first run starting after this level, and prev steps back to the run
      // that holds it. For example, with 22 levels, level 10 finds key 21, steps back to key 6,
      // and gets 12000 slots.
      const int32_t k = std::prev(c.slots.upper_bound(level))->second;
      const DynamicMeshBuffer& mesh = *terrain.levelMeshes[level];
      EXPECT_EQ(mesh.name, "terrain_" + std::to_string(level));
      // Only the finest level uses the 48-byte vertex layout that carries corner colours; every
      // coarser level uses 36 bytes.
      EXPECT_EQ(mesh.vertexSize, level == c.levels - 1 ? 48u : 36u);
      const DynamicBuffer& water = *terrain.levelWaterBuffers[level];
      EXPECT_EQ(water.name, "water_" + std::to_string(level));
      EXPECT_EQ(water.elementSize, 16u);
      // Each of the three buffer slots gets the same size from k: 2k vertices, 3k indices and 3k
      // water elements. For example, the finest of 22 levels has 80000 vertices and 120000
      // indices.
      for (int slot = 0; slot < 3; ++slot) {
        EXPECT_EQ(mesh.vertexCapacity[slot], 2 * k);
        EXPECT_EQ(mesh.indexCapacity[slot], 3 * k);
        EXPECT_EQ(water.capacity[slot], 3 * k);
      }
    }
    EXPECT_EQ(terrain.decalMesh->name, "terrain_decals");
    EXPECT_EQ(terrain.decalMesh->vertexSize, 60u);
    EXPECT_EQ(terrain.decalMesh->vertexCapacity[0], 48000);
    EXPECT_EQ(terrain.decalMesh->indexCapacity[0], 72000);
    EXPECT_EQ(terrain.materialTexture->name, "terrain");
    EXPECT_EQ(terrain.materialTexture->width, 4096);
    EXPECT_EQ(terrain.materialTexture->height, 4096);
    // The decal distances of 10 m and 11 m, squared, in planet radii.
    EXPECT_DOUBLE_EQ(terrain.decalNearDistanceSquared, 100.0 / 70368744177664.0);
    EXPECT_DOUBLE_EQ(terrain.decalFarDistanceSquared, 121.0 / 70368744177664.0);
  }
}

// A face's three vertices as the full rewrite writes them: every value from its corners, byte for
// byte, with the blended edge values for a corner of four faces or fewer.
TEST_F(ClientTerrainTest, AFacesVerticesCarryItsCornersExactly) {
  client_terrain_test::ClientTerrainRig& rig = makeRig();
  rig.update();
  ClientTerrain& terrain = *rig.terrain;
  const int finest = terrain.levels - 1;

  // A corner shared by more than four faces supplies its own position, altitude and normal. One
  // shared by four or fewer supplies the blended edge-midpoint values instead.
  auto source = [](const TerrainFaceVert* v) {
    const bool own = v->faces.size() > 4;
    return std::make_tuple(own ? v->pos : v->edgeMidpointPos, own ? v->altitude : v->edgeMidpointAltitude,
                           own ? v->normal : v->edgeNormal);
  };
  bool sawBlended = false, sawOwn = false;
  // Covers both layouts: the finest and next levels, plus two coarser levels.
  for (int level : {finest, finest - 1, 12, 5}) {
    for (TerrainFace* face : rig.slotFaces(level)) {
      for (int c = 0; c < 3; ++c) {
        const auto [pos, altitude, normal] = source(face->verts[c]);
        (face->verts[c]->faces.size() > 4 ? sawOwn : sawBlended) = true;
        const glm::vec3 p = renderPosition(pos, terrain.origin);
        // The w component is the altitude with the same 100000 scale as the position.
        const float w = float(altitude * 100000.0);
        if (level == finest) {
          // Each face owns three consecutive vertices starting at 3 * meshSlot, in corner order.
          const FinestTerrainVertex& v = terrain.finestVertices[3 * face->meshSlot + c];
          ASSERT_EQ(glm::vec3(v.x, v.y, v.z), p) << std::hex << face->uniqueID << " corner " << c;
          ASSERT_EQ(v.w, w);
          ASSERT_EQ(v.normal, packSignedBytes(normal));
          // The edge vector runs from corner 0's source position to corner 2's. It is the same for
          // all three vertices of a face.
          const glm::dvec3 edge = std::get<0>(source(face->verts[2])) - std::get<0>(source(face->verts[0]));
          ASSERT_EQ(v.edge, packSignedBytes(glm::normalize(edge)));
          // Every vertex of a finest face carries the A and B material values of all three
          // corners, not only its own.
          const uint32_t colours[6] = {v.colour0, v.colour1, v.colour2, v.colourB0, v.colourB1, v.colourB2};
          for (int k = 0; k < 3; ++k) {
            ASSERT_EQ(colours[k], uint32_t(face->verts[k]->materialInfoA));
            ASSERT_EQ(colours[3 + k], uint32_t(face->verts[k]->materialInfoB));
          }
        } else {
          const TerrainVertex& v = terrain.levelVertices[level][3 * face->meshSlot + c];
          ASSERT_EQ(glm::vec3(v.x, v.y, v.z), p) << std::hex << face->uniqueID << " corner " << c;
          ASSERT_EQ(v.w, w);
          ASSERT_EQ(v.normal, packSignedBytes(normal));
          // The face's texel block offset is split into a column (meshValue % 4096) and a row
          // (meshValue / 4096), each divided by 4096. For example, 4112 gives column 16 and row 1,
          // so u = 0.00390625 and v = 0.000244140625.
          ASSERT_EQ(v.u, float(face->meshValue % 4096) / 4096.0f);
          ASSERT_EQ(v.v, float(face->meshValue / 4096) / 4096.0f);
          // The s and t values are looked up in the table by the face's detail state and the
          // corner.
          ASSERT_EQ(v.s, ClientTerrain::kVirtualDetailST[face->meshState][c][0]);
          ASSERT_EQ(v.t, ClientTerrain::kVirtualDetailST[face->meshState][c][1]);
        }
      }
    }
  }
  // Both branches of the source lambda must have been exercised for the checks above to mean
  // anything.
  EXPECT_TRUE(sawOwn);
  EXPECT_TRUE(sawBlended) << "the fixture has corners on a coarser neighbour's edge";

  // A set normal and texel block come out as fixed bytes and block coordinates.
  TerrainFace* face = rig.slotFaces(finest).front();
  // A corner with its own values is chosen so that the normal set below is the one packed. A
  // blended corner would read edgeNormal instead.
  TerrainFaceVert* corner = nullptr;
  for (TerrainFaceVert* v : face->verts) {
    if (v->faces.size() > 4) corner = v;
  }
  ASSERT_NE(corner, nullptr);
  corner->normal = glm::dvec3(0.5, -0.5, 0.7071);
  // Re-packs just this face's three vertices from its corners.
  terrain.rewriteFace(face);
  const int c = int(std::find(face->verts, face->verts + 3, corner) - face->verts);
  uint8_t bytes[4];
  // The bytes are read in memory order, which puts x first on a little-endian machine.
  std::memcpy(bytes, &terrain.finestVertices[3 * face->meshSlot + c].normal, 4);
  EXPECT_EQ(bytes[0], 63);
  EXPECT_EQ(int8_t(bytes[1]), -63);
  EXPECT_EQ(bytes[2], 89);
  EXPECT_EQ(bytes[3], 0);

  // After the first update, faces three levels above the finest hold two levels of virtual detail.
  TerrainFace* coarse = rig.slotFaces(finest - 3).front();
  ASSERT_EQ(coarse->meshState, 2);
  // 4112 = 4096 + 16, so the block sits at row 1, column 16.
  coarse->meshValue = 4112;
  terrain.writeVirtualDetail(coarse, 0);
  const TerrainVertex& v = terrain.levelVertices[finest - 3][3 * coarse->meshSlot + 1];
  EXPECT_EQ(v.u, 0.00390625f);
  EXPECT_EQ(v.v, 0.000244140625f);
  EXPECT_EQ(v.s, 0.25f);
  EXPECT_EQ(v.t, 0.4375f);
}

TEST_F(ClientTerrainTest, FacesBelowSeaLevelHoldASeaSlotAndGiveItBackOnceDry) {
  client_terrain_test::ClientTerrainRig& rig = makeRig();
  rig.update();
  ClientTerrain& terrain = *rig.terrain;

  TerrainFace* wet = nullptr;
  int seaFaces = 0;
  for (int level = terrain.firstUpdateLevel; level < terrain.levels; ++level) {
    for (TerrainFace* face : rig.slotFaces(level)) {
      // Invariant: a face holds a sea slot exactly when one of its corners is below sea level.
      ASSERT_EQ(face->meshIndex >= 0, anyCornerBelowSea(face)) << std::hex << face->uniqueID;
      if (face->meshIndex < 0) continue;
      ++seaFaces;
      // Keeps the wet face of the finest level found.
      if (!wet || face->level > wet->level) wet = face;
      const WaterVertex* sea = &terrain.levelWaterVertices[level][3 * size_t(face->meshIndex)];
      for (int c = 0; c < 3; ++c) {
        // Sea vertices sit on the unit sphere at the corner's normalised direction. Their w is the
        // depth, which is the negated altitude at the same scale.
        const glm::vec3 p = renderPosition(face->verts[c]->normalizedVert, terrain.origin);
        ASSERT_EQ(glm::vec3(sea[c].x, sea[c].y, sea[c].z), p);
        ASSERT_EQ(sea[c].w, float(-face->verts[c]->altitude * 100000.0));
      }
    }
  }
  ASSERT_GT(seaFaces, 0) << "the coarse faces around the planet reach an ocean";

  // Dry corners: the rewrite zeroes the sea vertices and the slot goes on the level's stack.
  const int level = wet->level;
  const int32_t slot = wet->meshIndex;
  // The dirty flag is cleared so the check below proves the rewrite set it.
  terrain.levelWaterDirty[level] = 0;
  // Lifts every corner to at least zero, so the face has no corner below sea level.
  for (TerrainFaceVert* corner : wet->verts) corner->altitude = std::max(corner->altitude, 0.0);
  terrain.rewriteFace(wet);
  EXPECT_EQ(wet->meshIndex, -1);
  const WaterVertex* sea = &terrain.levelWaterVertices[level][3 * size_t(slot)];
  for (int c = 0; c < 3; ++c) EXPECT_TRUE(sea[c].x == 0 && sea[c].y == 0 && sea[c].z == 0 && sea[c].w == 0);
  ASSERT_FALSE(terrain.freeWaterSlots[level].empty());
  // The freed slot lies on top of the level's stack, so the next wet face gets it first.
  EXPECT_EQ(terrain.freeWaterSlots[level].back(), slot);
  EXPECT_TRUE(terrain.levelWaterDirty[level]);

  // Wet again: the slot on top of the stack is taken back.
  wet->verts[0]->altitude = -1e-6;
  terrain.rewriteFace(wet);
  EXPECT_EQ(wet->meshIndex, slot);
  // A depth of 1e-6 radii times 100000 gives w = 0.1.
  EXPECT_EQ(terrain.levelWaterVertices[level][3 * size_t(slot)].w, float(1e-6 * 100000.0));
}

TEST_F(ClientTerrainTest, GivenBackSlotsAreTakenAgainLargestFirst) {
  client_terrain_test::ClientTerrainRig& rig = makeRig();
  rig.update();
  ClientTerrain& terrain = *rig.terrain;
  const int level = 12;
  std::vector<TerrainFace*> faces = rig.slotFaces(level);
  ASSERT_GE(faces.size(), 3u);
  TerrainFace* a = faces[0];
  TerrainFace* b = faces[1];
  // Faces split on the way down gave their slots back; those are taken first, largest first.
  terrain.freeLevelSlots[level].clear();
  terrain.freeTextureBlocks.clear();
  const int32_t slots = terrain.levelSlotCounts[level];
  const uint32_t slotA = a->meshSlot, slotB = b->meshSlot;
  const int32_t blockA = a->meshValue, blockB = b->meshValue;

  terrain.giveBackSlots(a);
  terrain.giveBackSlots(b);
  EXPECT_EQ(terrain.levelSlotCounts[level], slots - 2);
  EXPECT_FALSE(a->hasMeshData);
  EXPECT_EQ(a->meshState, 0);
  // Cleared so the check below shows that takeSlots itself queued the face.
  terrain.dataChangedFaces.clear();
  terrain.takeSlots(a);
  // The larger of the two returned slots and blocks is handed out first. For example, with slots
  // 40 and 41 returned, a gets 41 and b gets 40.
  EXPECT_EQ(a->meshSlot, std::max(slotA, slotB));
  EXPECT_EQ(a->meshValue, std::max(blockA, blockB));
  EXPECT_TRUE(terrain.dataChangedFaces.count(a)) << "its vertices are written by the next update";
  terrain.takeSlots(b);
  EXPECT_EQ(b->meshSlot, std::min(slotA, slotB));
  EXPECT_EQ(b->meshValue, std::min(blockA, blockB));
  EXPECT_EQ(terrain.levelSlotCounts[level], slots);

  // With nothing given back, a new slot grows the level's list by three zeroed vertices, and a new
  // block follows the blocks handed out.
  const size_t vertices = terrain.levelVertices[level].size();
  const int32_t blocks = terrain.textureBlocksUsed;
  terrain.giveBackSlots(a);
  terrain.freeLevelSlots[level].clear();
  terrain.freeTextureBlocks.clear();
  terrain.takeSlots(a);
  // A fresh slot is numbered after the existing vertices: a list of 300 vertices gives slot 100.
  EXPECT_EQ(a->meshSlot, vertices / 3);
  ASSERT_EQ(terrain.levelVertices[level].size(), vertices + 3);
  EXPECT_EQ(terrain.levelVertices[level].back().x, 0.0f);
  // Each block is 16 texels, so a block number maps to a texel offset 16 times larger.
  EXPECT_EQ(a->meshValue, blocks * 16);
  EXPECT_EQ(terrain.textureBlocksUsed, blocks + 1);

  // The last block, then the texture is full: the face shares block 0.
  const int errors = render_test::mainLogCount("ERROR:Attempt to assign tex material beyond bounds");
  // At 0xffffe the block is still handed out and the count rises to 0xfffff. At 0xfffff the
  // texture counts as full: the face gets offset 0, the count stays put, and one error is logged.
  for (int32_t used : {0xffffe, 0xfffff}) {
    terrain.giveBackSlots(a);
    terrain.freeTextureBlocks.clear();
    terrain.textureBlocksUsed = used;
    terrain.takeSlots(a);
    EXPECT_EQ(a->meshValue, used == 0xffffe ? 0xffffe * 16 : 0);
    EXPECT_EQ(terrain.textureBlocksUsed, 0xfffff);
  }
  EXPECT_EQ(render_test::mainLogCount("ERROR:Attempt to assign tex material beyond bounds"), errors + 1);

  // Only the two finest levels' slots matter to the physics snapshot.
  for (int l : {level, terrain.levels - 2, terrain.levels - 1}) {
    TerrainFace* face = rig.slotFaces(l).front();
    terrain.nearLevelsChanged = 0;
    terrain.giveBackSlots(face);
    EXPECT_EQ(terrain.nearLevelsChanged, l >= terrain.levels - 2) << l;
    terrain.nearLevelsChanged = 0;
    terrain.takeSlots(face);
    EXPECT_EQ(terrain.nearLevelsChanged, l >= terrain.levels - 2) << l;
  }
}

// The texel blocks: corners in texels 0-2, one level of virtual detail in 3-5, a second in 6-14;
// texel 15 and the finest level's blocks are never written.
TEST_F(ClientTerrainTest, VirtualDetailFillsTexelBlocksFinestFirstAndCoarseLevelsPassByPass) {
  client_terrain_test::ClientTerrainRig& rig = makeRig();
  ClientTerrain& terrain = *rig.terrain;
  // A fill value that tells untouched texels from written ones.
  constexpr uint32_t kUnwritten = 0xA5A5A5A5u;
  // The whole 4096 by 4096 image is filled before the first update writes any block.
  std::fill(terrain.materialImage.get(), terrain.materialImage.get() + 4096 * 4096, kUnwritten);
  rig.update();
  const int L = terrain.levels;

  // Copies the 16 texels that start at the face's block offset.
  auto block = [&](const TerrainFace* face) {
    const uint32_t* texels = &terrain.materialImage[size_t(face->meshValue)];
    return std::vector<uint32_t>(texels, texels + 16);
  };
  // Texels written for each detail: 3, 6 or 15.
  auto expectBlock = [&](const TerrainFace* face, int written) {
    const std::vector<uint32_t> texels = block(face);
    for (int t = 0; t < 16; ++t) {
      ASSERT_EQ(texels[t] != kUnwritten, t < written) << std::hex << face->uniqueID << " texel " << std::dec << t;
    }
    for (int c = 0; c < 3 && written > 0; ++c) ASSERT_EQ(texels[c], uint32_t(face->verts[c]->materialInfoA));
  };
  for (int level = terrain.firstUpdateLevel; level < L; ++level) {
    // Expected detail by level. For example, with L = 22: level 21 gets 0 and no texels, level 20
    // gets 1, levels 19 and 18 get 2, and levels up to 17 get 0 but wait for later passes.
    const int detail = level == L - 1 ? 0 : level == L - 2 ? 1 : level >= L - 4 ? 2 : 0;
    for (TerrainFace* face : rig.slotFaces(level)) {
      SCOPED_TRACE(level);
      ASSERT_EQ(face->meshState, detail);
      expectBlock(face, level == L - 1 ? 0 : detail == 0 ? 3 : detail == 1 ? 6 : 15);
      // Only levels coarser than L-4 leave faces waiting for detail after the first update.
      ASSERT_EQ(terrain.pendingDetailFaceIDs[level].count(face->uniqueID), level < L - 4 ? 1u : 0u);
      // The finest layout has no s or t to check.
      if (level < L - 1) {
        ASSERT_EQ(terrain.levelVertices[level][3 * face->meshSlot + 2].s, ClientTerrain::kVirtualDetailST[detail][2][0]);
      }
    }
  }

  // A virtual midpoint made in full has the colour of the real vertex of that ID.
  int compared = 0;
  for (TerrainFace* face : rig.slotFaces(L - 2)) {
    for (int e = 0; e < 3; ++e) {
      // Edge e joins corners e and (e + 1) % 3; its midpoint's colour lives in texel 3 + e.
      const VertID id = midpointVertID(face->verts[e]->uniqueID, face->verts[(e + 1) % 3]->uniqueID,
                                       faceIDBaseFace(face->uniqueID), L, uint32_t(terrain.vertCoordMask));
      const TerrainFaceVert* real = terrain.getVertWithID(id);
      // Edges whose midpoint vertex is not loaded cannot be compared.
      if (!real) continue;
      ASSERT_EQ(block(face)[3 + e], uint32_t(real->materialInfoA)) << std::hex << id;
      ++compared;
    }
  }
  EXPECT_GT(compared, 0);

  // A rebuild gives the same texels.
  for (int level : {L - 2, L - 3}) {
    TerrainFace* face = rig.slotFaces(level).back();
    const std::vector<uint32_t> before = block(face);
    const int written = face->meshState == 1 ? 6 : 15;
    // Only the texels this detail wrote are zeroed, then rebuilt from the face alone.
    std::fill(&terrain.materialImage[size_t(face->meshValue)], &terrain.materialImage[size_t(face->meshValue) + written], 0u);
    terrain.writeVirtualDetail(face, face->meshState);
    EXPECT_EQ(block(face), before) << level;
  }

  // The pass waits while a level's mesh is dirty.
  rig.uploadAndPublish();
  // With level 5's mesh dirty, the update raises no face at L-5.
  terrain.levelMeshDirty[5] = 1;
  rig.update();
  for (TerrainFace* face : rig.slotFaces(L - 5)) ASSERT_EQ(face->meshState, 0);

  // Each pass raises the waiting faces by one level, finest level first, up to its limit.
  rig.uploadAndPublish();
  size_t waiting = 0;
  for (int level = 0; level < L; ++level) waiting += terrain.pendingDetailFaceIDs[level].size();
  // More faces wait than one pass may raise, so the pass is cut off at its limit.
  ASSERT_GT(waiting, size_t(ClientTerrain::kDetailPassLimit + 1)) << "the fixture fills more than one pass";
  TerrainFace* tracked = rig.slotFaces(L - 5).front();
  rig.update();
  size_t raised = 0;
  for (int level = terrain.firstUpdateLevel; level < L - 4; ++level) {
    for (TerrainFace* face : rig.slotFaces(level)) raised += face->meshState == 1;
  }
  // One pass raises exactly kDetailPassLimit + 1 faces, each by one level of detail.
  EXPECT_EQ(raised, size_t(ClientTerrain::kDetailPassLimit + 1));
  EXPECT_EQ(tracked->meshState, 1);
  expectBlock(tracked, 6);
  EXPECT_TRUE(terrain.pendingDetailFaceIDs[L - 5].count(tracked->uniqueID));
  // The finer waiting levels use up the pass before the coarsest update level is reached.
  for (TerrainFace* face : rig.slotFaces(terrain.firstUpdateLevel)) ASSERT_EQ(face->meshState, 0);

  rig.uploadAndPublish();
  rig.update();
  // A second pass takes the tracked face to full detail (15 texels) and drops it from the waiting
  // set.
  EXPECT_EQ(tracked->meshState, 2);
  expectBlock(tracked, 15);
  EXPECT_FALSE(terrain.pendingDetailFaceIDs[L - 5].count(tracked->uniqueID));
}

// The interpolated second level: a vertex the generator made before comes from its cache; any
// other keeps its parents' averages, with the steepness of the parent its ID's hash picks.
TEST_F(ClientTerrainTest, SecondLevelColoursFollowTheirParents) {
  client_terrain_test::ClientTerrainRig& rig = makeRig();
  rig.update();
  ClientTerrain& terrain = *rig.terrain;
  TerrainGenerator& generator = *terrain.getGenerator();
  const int L = terrain.levels;
  auto mid = [&](const TerrainFace* face, VertID a, VertID b) {
    return midpointVertID(a, b, faceIDBaseFace(face->uniqueID), L, uint32_t(terrain.vertCoordMask));
  };
  // A face whose texel 6 (the first edge of the corner-0 triangle) no real vertex has made.
  TerrainFace* face = nullptr;
  // Keeps the last face at L-3 whose texel-6 vertex, the midpoint of corner 0 and m01, the
  // generator has not made.
  for (TerrainFace* candidate : rig.slotFaces(L - 3)) {
    const VertID m01 = mid(candidate, candidate->verts[0]->uniqueID, candidate->verts[1]->uniqueID);
    if (!generator.hasGeneratedVert(mid(candidate, candidate->verts[0]->uniqueID, m01))) face = candidate;
  }
  ASSERT_NE(face, nullptr);
  ASSERT_EQ(face->meshState, 2);
  const VertID c0 = face->verts[0]->uniqueID, c1 = face->verts[1]->uniqueID, c2 = face->verts[2]->uniqueID;
  const VertID m01 = mid(face, c0, c1), m20 = mid(face, c2, c0);
  // The first-level midpoint m01 has been generated, so it can be rebuilt exactly by hand.
  EXPECT_TRUE(generator.hasGeneratedVert(m01));
  const VertID second = mid(face, c0, m01);
  {
    // Made from the averages: the same colour as a vertex built so by hand.
    TerrainFaceVert p = *face->verts[0];
    // Rebuilds m01 the way a split would: the normalised sum of the parents' directions and their
    // averaged climate inputs, then generated.
    TerrainFaceVert q;
    q.uniqueID = m01;
    q.normalizedVert = glm::normalize(face->verts[0]->normalizedVert + face->verts[1]->normalizedVert);
    q.level = L + 1;
    for (int s = 0; s < 2; ++s) {
      q.wind[s] = (face->verts[0]->wind[s] + face->verts[1]->wind[s]) * 0.5f;
      q.pregenRainfall[s] = (face->verts[0]->pregenRainfall[s] + face->verts[1]->pregenRainfall[s]) * 0.5;
      q.pressure[s] = (face->verts[0]->pressure[s] + face->verts[1]->pressure[s]) * 0.5;
    }
    generator.generateVert(q);
    TerrainFaceVert v;
    v.uniqueID = second;
    v.normalizedVert = glm::normalize(p.normalizedVert + q.normalizedVert);
    v.baseAltitude = (p.baseAltitude + q.baseAltitude) * 0.5;
    for (int s = 0; s < 2; ++s) {
      v.rainfall[s] = (p.rainfall[s] + q.rainfall[s]) * 0.5;
      v.baseTemperature[s] = (p.baseTemperature[s] + q.baseTemperature[s]) * 0.5;
      v.wind[s] = (p.wind[s] + q.wind[s]) * 0.5f;
      v.pregenRainfall[s] = (p.pregenRainfall[s] + q.pregenRainfall[s]) * 0.5;
      v.pressure[s] = (p.pressure[s] + q.pressure[s]) * 0.5;
    }
    for (int i = 0; i < 4; ++i) v.extraData[i] = (p.extraData[i] + q.extraData[i]) * 0.5;
    // Hashes the 8-byte ID with seed 8932. The hash's low bit picks the larger parent steepness
    // when set and the smaller when clear.
    uint32_t hash = 0;
    murmurHash3_x86_32(&second, 8, 8932, &hash);
    v.heightDeviation = (hash & 1) ? std::max(p.heightDeviation, q.heightDeviation)
                                   : std::min(p.heightDeviation, q.heightDeviation);
    v.seasonChangeStep = generator.seasonTransitionThreshold(v.normalizedVert, v.baseAltitude);
    v.altitude = v.baseAltitude;
    v.basePos = v.pos = v.normalizedVert * (1.0 + v.baseAltitude);
    // The season index depends on the hemisphere, taken from the sign of y.
    generator.assignTerrainTypesForVert(v, terrain.seasonIndexForVert(v, v.normalizedVert.y > 0.0));
    EXPECT_EQ(terrain.materialImage[size_t(face->meshValue) + 6], uint32_t(v.materialInfoA));
  }
  // Once the generator has made it, the rebuild takes the generated vertex.
  TerrainFaceVert generated;
  generated.uniqueID = mid(face, m20, c2);  // texel 14: the corner-2 triangle's last edge (c2, m20)
  // Direction of the midpoint of corner 2 and the corner-2/corner-0 midpoint, built from
  // normalised sums as a split would.
  generated.normalizedVert = glm::normalize(glm::normalize(face->verts[2]->normalizedVert + face->verts[0]->normalizedVert) +
                                            face->verts[2]->normalizedVert);
  generated.level = L + 1;
  // Generating the vertex puts it in the generator's cache, so the rebuild below must take it
  // instead of averages.
  generator.generateVert(generated);
  generator.assignTerrainTypesForVert(generated, terrain.seasonIndexForVert(generated, generated.normalizedVert.y > 0.0));
  terrain.writeVirtualDetail(face, 2);
  EXPECT_EQ(terrain.materialImage[size_t(face->meshValue) + 14], uint32_t(generated.materialInfoA));
}

}  // namespace
