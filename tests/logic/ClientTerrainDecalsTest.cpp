// The client terrain's decals: counts and placement from the face ID and the world seed, the quad
// slots and their vertices, the decal distance with its hysteresis, hiding, blockers and the
// quantity multiplier.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include <glm/geometric.hpp>

#include "ClientTerrainTestSupport.h"
#include "foundation/Hash.h"
#include "logic/ClientGameObject.h"

namespace client_terrain_test {
namespace {

constexpr double kMetre = 1.0 / 8388608.0;

DecalInstanceType tuftType() {
  DecalInstanceType type;
  type.textureLocation = glm::dvec4(0.25, 0.5, 0.375, 0.75);
  type.matA = 1;
  type.matB = 2;
  type.size = glm::dvec2(0.4, 0.3);
  type.sizeVariationMin = 0.5f;
  type.sizeVariationMax = 1.5f;
  type.min = 3;
  type.max = 9;
  return type;
}

// Every vertex gets decal group 1, which holds the given kinds.
void useDecalGroup(ClientTerrain& terrain, std::vector<DecalInstanceType> types) {
  terrain.decalGroups = {{1, std::move(types)}};
  std::fill(terrain.decalGroupIndexByBaseType.begin(), terrain.decalGroupIndexByBaseType.end(), 1);
}

FrameInput withDecals(double metres = 10.0) {
  FrameInput input;
  input.decalRenderDistance = metres;
  return input;
}

// A few updates, so that the tree has settled and no face changes in the next one.
void settle(ClientTerrainRig& rig, double metres = 10.0) {
  for (int i = 0; i < 4; ++i) rig.update(withDecals(metres));
}

// The finest faces holding decals.
std::vector<TerrainFace*> decalFaces(ClientTerrainRig& rig) {
  std::vector<TerrainFace*> faces;
  for (TerrainFace* face : rig.slotFaces(rig.terrain->levels - 1)) {
    if (!face->decals->empty()) faces.push_back(face);
  }
  return faces;
}

// The bytes of a face's quads, in the face's decal order.
std::vector<DecalVertex> faceDecalVertices(const ClientTerrain& terrain, const TerrainFace* face) {
  std::vector<DecalVertex> vertices;
  for (const TerrainDecal& decal : *face->decals) {
    for (int c = 0; c < 4; ++c) vertices.push_back(terrain.decalVertices[4 * decal.slot + c]);
  }
  return vertices;
}

// An object manager that knows a few objects' blockers and records what the terrain asks.
class RecordingObjectHooks : public ClientTerrainObjectHooks {
 public:
  const std::vector<DecalBlocker>* decalBlockersForObject(uint64_t objectID) override {
    asked.push_back(objectID);
    auto found = blockers.find(objectID);
    return found == blockers.end() ? nullptr : &found->second;
  }
  void removeTransientObjectsByMask(uint64_t faceID, uint64_t mask) override { removals.emplace_back(faceID, mask); }
  void requestFaceObjectsIfNeeded(TerrainFace* face, const ClientModifiedFace& record) override {
    requests.emplace_back(face->uniqueID, record.storedObjects);
  }
  std::map<uint64_t, std::vector<DecalBlocker>> blockers;
  std::vector<uint64_t> asked;
  std::vector<std::pair<uint64_t, uint64_t>> removals;
  std::vector<std::pair<uint64_t, std::set<uint64_t>>> requests;
};

TEST_F(ClientTerrainTest, DecalCountsFollowTheFaceHashAndARebuildGivesTheSameBytes) {
  ClientTerrainRig& rig = makeRig();
  ClientTerrain& terrain = *rig.terrain;
  const DecalInstanceType type = tuftType();
  useDecalGroup(terrain, {type});
  rig.update(withDecals());

  const std::vector<TerrainFace*> faces = decalFaces(rig);
  ASSERT_GT(faces.size(), 20u);
  std::set<size_t> counts;
  size_t total = 0;
  for (TerrainFace* face : faces) {
    // min 3, max 9, multiplier 1: R in 0..5, so 1 or 2 quads per corner.
    size_t expected = 0;
    for (uint32_t j = 0; j < 3; ++j) {
      const uint32_t r = murmurHash3Bucket(face->uniqueID, terrain.seed + 1258u + j, 6);
      ASSERT_LE(r, 5u);
      expected += (3 + r) / 3;
    }
    ASSERT_EQ(face->decals->size(), expected) << std::hex << face->uniqueID;
    counts.insert(face->decals->size());
    total += face->decals->size();
  }
  EXPECT_GE(*counts.begin(), 3u);
  EXPECT_LE(*counts.rbegin(), 6u);
  EXPECT_GT(counts.size(), 1u);
  EXPECT_EQ(terrain.liveDecalCount, static_cast<int32_t>(total));
  EXPECT_EQ(terrain.decalSlotsUsed, terrain.liveDecalCount);
  EXPECT_EQ(terrain.decalVertices.size(), 4 * static_cast<size_t>(terrain.decalSlotsUsed));

  // The quads: upright on the face's normal, their foot on the face, (u, v, s, t) per corner.
  TerrainFace* face = faces.front();
  for (const TerrainDecal& decal : *face->decals) {
    const glm::dvec3 up = face->normal;
    const double width = glm::length(decal.corners[1] - decal.corners[0]);
    EXPECT_GE(width, 0.5 * 0.4 * kMetre * 0.999);
    EXPECT_LE(width, 1.5 * 0.4 * kMetre * 1.001);
    const double height = glm::length(decal.corners[3] - decal.corners[0]);
    EXPECT_NEAR(height / width, 0.3 / 0.4, 1e-6);
    EXPECT_NEAR(glm::length(decal.corners[2] - decal.corners[1] - height * up), 0.0, 1e-15);
    EXPECT_NEAR(glm::length((decal.corners[0] + decal.corners[1]) / 2.0 - decal.foot), 0.0, 1e-14);
    const glm::dvec3 blended = decal.weights.x * face->verts[0]->pos + decal.weights.y * face->verts[1]->pos +
                               decal.weights.z * face->verts[2]->pos;
    EXPECT_NEAR(glm::length(blended - decal.foot), 0.0, 1e-15);
    EXPECT_NEAR(decal.weights.x + decal.weights.y + decal.weights.z, 1.0, 1e-12);

    const DecalVertex* v = &terrain.decalVertices[4 * decal.slot];
    const float expectedUV[4][4] = {{0.25f, 0.5f, 0, 0}, {0.375f, 0.5f, 1, 0}, {0.375f, 0.75f, 1, 1}, {0.25f, 0.75f, 0, 1}};
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(v[c].u, expectedUV[c][0]);
      EXPECT_EQ(v[c].v, expectedUV[c][1]);
      EXPECT_EQ(v[c].s, expectedUV[c][2]);
      EXPECT_EQ(v[c].t, expectedUV[c][3]);
      const glm::vec3 corner((decal.corners[c] - terrain.origin) * 100000.0);
      EXPECT_EQ(glm::vec3(v[c].x, v[c].y, v[c].z), corner);
      const glm::vec3 foot((decal.foot - terrain.origin) * 100000.0);
      EXPECT_EQ(glm::vec3(v[c].footX, v[c].footY, v[c].footZ), foot);
      EXPECT_EQ(v[c].normal, v[0].normal);
      EXPECT_EQ(v[c].vertexColour, decal.vertexColour);
    }
    // The packed normal: the byte truncation of the foot's normal times 127.
    EXPECT_EQ(static_cast<int8_t>(v[0].normal & 0xff), static_cast<int8_t>(decal.normal.x));
    EXPECT_EQ(v[0].normal >> 24, 0u);
  }

  // Remove and build again: the same quads, byte for byte, in recycled slots.
  const int32_t slotsUsed = terrain.decalSlotsUsed;
  for (TerrainFace* f : faces) {
    const std::vector<DecalVertex> before = faceDecalVertices(terrain, f);
    terrain.removeDecals(f);
    ASSERT_TRUE(f->decals->empty());
    terrain.buildDecals(f, true);
    ASSERT_TRUE(sameBytes(before, faceDecalVertices(terrain, f))) << std::hex << f->uniqueID;
  }
  EXPECT_EQ(terrain.decalSlotsUsed, slotsUsed);
  EXPECT_EQ(terrain.liveDecalCount, static_cast<int32_t>(total));
}

TEST_F(ClientTerrainTest, TheDecalDistanceSwitchesDecalsOffAndOnAndParksTheirQuads) {
  ClientTerrainRig& rig = makeRig();
  ClientTerrain& terrain = *rig.terrain;
  useDecalGroup(terrain, {tuftType()});
  settle(rig);
  ASSERT_GT(terrain.liveDecalCount, 0);
  EXPECT_EQ(terrain.decalNearDistanceSquared, (10.0 * kMetre) * (10.0 * kMetre));
  EXPECT_EQ(terrain.decalFarDistanceSquared, (11.0 * kMetre) * (11.0 * kMetre));

  // A change below 0.01 m is no change.
  terrain.decalsDirty = 0;
  rig.update(withDecals(10.005));
  EXPECT_EQ(terrain.decalDistance, 10.0);
  EXPECT_EQ(terrain.decalsDirty, 0);

  for (double off : {0.5, 0.0}) {
    rig.update(withDecals(12.0));
    ASSERT_GT(terrain.liveDecalCount, 0);
    rig.update(withDecals(off));
    EXPECT_TRUE(terrain.decalsDisabled);
    EXPECT_EQ(terrain.liveDecalCount, 0) << off;
    EXPECT_TRUE(decalFaces(rig).empty());
    EXPECT_EQ(terrain.freeDecalSlots.size(), static_cast<size_t>(terrain.decalSlotsUsed));
    for (const DecalVertex& v : terrain.decalVertices) {
      ASSERT_EQ(v.x, 0.0f);
      ASSERT_EQ(v.y, -999999.0f);
      ASSERT_EQ(v.z, 0.0f);
    }
  }

  // Back on: slots come from the free stack, the mesh does not grow.
  const int32_t slotsUsed = terrain.decalSlotsUsed;
  rig.update(withDecals(10.0));
  EXPECT_FALSE(terrain.decalsDisabled);
  EXPECT_GT(terrain.liveDecalCount, 0);
  EXPECT_LE(terrain.decalSlotsUsed, slotsUsed);
}

TEST_F(ClientTerrainTest, VerticesWithoutADecalGroupSpawnNothing) {
  ClientTerrainRig& rig = makeRig();
  ClientTerrain& terrain = *rig.terrain;
  // Group 1 is used by every vertex but has no entry; group 0 means none.
  for (int32_t group : {0, 1}) {
    terrain.decalGroups = {{2, {tuftType()}}};
    std::fill(terrain.decalGroupIndexByBaseType.begin(), terrain.decalGroupIndexByBaseType.end(), group);
    terrain.decalRefreshRequested = true;
    rig.update(withDecals());
    EXPECT_EQ(terrain.liveDecalCount, 0) << group;
  }
  // A kind whose maximum is below its minimum keeps the count at min / 3.
  DecalInstanceType type = tuftType();
  type.min = 6;
  type.max = 2;
  useDecalGroup(terrain, {type});
  terrain.decalRefreshRequested = true;
  rig.update(withDecals());
  const std::vector<TerrainFace*> faces = decalFaces(rig);
  ASSERT_FALSE(faces.empty());
  for (TerrainFace* face : faces) EXPECT_EQ(face->decals->size(), 6u);
}

TEST_F(ClientTerrainTest, TheQuantityMultiplierScalesTheBucketsAndRejectsBadValues) {
  ClientTerrainRig& rig = makeRig();
  ClientTerrain& terrain = *rig.terrain;
  DecalInstanceType type = tuftType();
  type.min = 0;
  type.max = 3;
  useDecalGroup(terrain, {type});
  rig.update(withDecals());
  // R lies in 0..2: no quads at all.
  const int32_t single = terrain.liveDecalCount;
  EXPECT_EQ(single, 0);

  terrain.setDecalQuantityMultiplier(0.0);
  rig.update(withDecals());
  EXPECT_EQ(terrain.liveDecalCount, 0);
  terrain.setDecalQuantityMultiplier(4.0);
  rig.update(withDecals());
  EXPECT_GT(terrain.liveDecalCount, single);
  for (double bad : {std::nan(""), double(INFINITY), -1.0}) {
    EXPECT_THROW(terrain.setDecalQuantityMultiplier(bad), std::invalid_argument);
  }
  EXPECT_EQ(terrain.decalQuantityMultiplier, 4.0);
}

TEST_F(ClientTerrainTest, HidingAVertexRemovesItsDecalsOnceAndShowingBringsThemBack) {
  ClientTerrainRig& rig = makeRig();
  ClientTerrain& terrain = *rig.terrain;
  useDecalGroup(terrain, {tuftType()});
  settle(rig);
  const int32_t all = terrain.liveDecalCount;

  TerrainFace* face = decalFaces(rig).front();
  TerrainFaceVert* vert = face->verts[0];
  ASSERT_EQ(vert->level, terrain.levels - 1);

  // A coarser vertex is ignored.
  TerrainFaceVert* coarse = rig.slotFaces(terrain.levels - 4).front()->verts[0];
  ASSERT_LT(coarse->level, terrain.levels - 1);
  terrain.setDecalsHiddenForVert(coarse, true);
  EXPECT_TRUE(terrain.pendingHideVertIDs.empty());

  terrain.setDecalsHiddenForVert(vert, true);
  rig.update(withDecals());
  EXPECT_TRUE(terrain.decalHiddenVertIDs.count(vert->uniqueID));
  EXPECT_LT(terrain.liveDecalCount, all);
  // Every face around the vertex lost the quads of that corner only.
  for (const auto& [id, around] : vert->faces) {
    if (around->level != terrain.levels - 1 || !(around->lodDistance < terrain.decalNearDistanceSquared)) continue;
    size_t expected = 0;
    for (uint32_t j = 0; j < 3; ++j) {
      if (around->verts[j] == vert) continue;
      expected += (3 + murmurHash3Bucket(id, terrain.seed + 1258u + j, 6)) / 3;
    }
    EXPECT_EQ(around->decals->size(), expected);
  }

  // Hiding again, or showing a vertex that is not hidden, rebuilds nothing.
  const int32_t hidden = terrain.liveDecalCount;
  TerrainFaceVert* other = nullptr;
  for (TerrainFaceVert* v : face->verts) {
    if (v != vert) other = v;
  }
  terrain.decalsDirty = 0;
  terrain.setDecalsHiddenForVert(vert, true);
  terrain.setDecalsHiddenForVert(other, false);
  rig.update(withDecals());
  EXPECT_EQ(terrain.decalsDirty, 0);
  EXPECT_EQ(terrain.liveDecalCount, hidden);

  terrain.setDecalsHiddenForVert(vert, false);
  rig.update(withDecals());
  EXPECT_FALSE(terrain.decalHiddenVertIDs.count(vert->uniqueID));
  EXPECT_EQ(terrain.liveDecalCount, all);
}

TEST_F(ClientTerrainTest, ABlockerOverADecalsFootSkipsItWithoutUsingASlot) {
  ClientTerrainRig& rig = makeRig();
  ClientTerrain& terrain = *rig.terrain;
  RecordingObjectHooks hooks;
  terrain.objectHooks = &hooks;
  useDecalGroup(terrain, {tuftType()});
  rig.update(withDecals());

  TerrainFace* face = decalFaces(rig).front();
  const TerrainDecal blockedDecal = face->decals->front();
  const size_t before = face->decals->size();
  const int32_t slotsUsed = terrain.decalSlotsUsed;
  const int32_t live = terrain.liveDecalCount;

  // An object on a neighbouring face (through a shared corner) blocks a tiny circle at one foot;
  // another object has an empty list, a third is unknown to the manager.
  TerrainFace* neighbour = nullptr;
  for (const auto& [id, around] : face->verts[1]->faces) {
    if (around != face) neighbour = around;
  }
  ASSERT_NE(neighbour, nullptr);
  hooks.blockers[0xb1] = {DecalBlocker{blockedDecal.foot, (0.001 * kMetre) * (0.001 * kMetre)}};
  hooks.blockers[0xb2] = {};
  neighbour->objectIDs->insert(0xb1);
  face->objectIDs->insert(0xb2);
  face->objectIDs->insert(0xb3);
  terrain.addDecalRebuildFaceID(face->uniqueID);
  rig.update(withDecals());

  EXPECT_EQ(face->decals->size(), before - 1);
  for (const TerrainDecal& decal : *face->decals) EXPECT_NE(decal.foot, blockedDecal.foot);
  EXPECT_EQ(terrain.liveDecalCount, live - 1);
  EXPECT_EQ(terrain.decalSlotsUsed, slotsUsed);
  EXPECT_EQ(terrain.freeDecalSlots.size(), 1u);
  EXPECT_EQ(std::count(hooks.asked.begin(), hooks.asked.end(), 0xb1u), 1);
  EXPECT_TRUE(terrain.decalRebuildFaceIDs.empty());

  neighbour->objectIDs->erase(0xb1);
  face->objectIDs->clear();
  terrain.objectHooks = nullptr;
}

TEST_F(ClientTerrainTest, DecalsAreBuiltWithinTheDistanceAndRemovedOnlyBeyondItPlusAMetre) {
  ClientTerrainRig& rig = makeRig();
  ClientTerrain& terrain = *rig.terrain;
  useDecalGroup(terrain, {tuftType()});
  rig.update(withDecals(10.0));
  TerrainFace* face = decalFaces(rig).front();

  // The face's distance is set through the player's altitude above the face's centre.
  struct Case {
    double metres;
    bool hasDecals;
  };
  const Case cases[] = {{10.5, true}, {11.2, false}, {10.5, false}, {9.5, true}, {10.9, true}};
  for (const Case& c : cases) {
    terrain.playerDirection = face->centerNormalized;
    terrain.altitudeSquared = (c.metres * kMetre) * (c.metres * kMetre);
    terrain.updateTargetLevelForFace(face);
    EXPECT_EQ(!face->decals->empty(), c.hasDecals) << c.metres;
  }
  // Decals built by coming near have their vertices written.
  const TerrainDecal& decal = face->decals->front();
  EXPECT_EQ(terrain.decalVertices[4 * decal.slot].x, float((decal.corners[0] - terrain.origin).x * 100000.0));
}

}  // namespace
}  // namespace client_terrain_test
