// The client terrain's level of detail: the player and the origin, the map modes' level cap, the
// level gate, each face's target and the neighbour balance, the per-frame inputs and the season
// steps.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include "ClientTerrainTestSupport.h"
#include "GOMTestSupport.h"

namespace {

using client_terrain_test::ClientTerrainTest;
using client_terrain_test::FrameInput;
using client_terrain_test::RigOptions;

// The direction `d` turned by `chord` (the distance between the two unit vectors) about an axis
// across it.
glm::dvec3 movedBy(const glm::dvec3& d, double chord) {
  const double angle = 2.0 * std::asin(chord / 2.0);
  const glm::dvec3 axis = glm::normalize(glm::cross(d, glm::dvec3(0.0, 0.0, 1.0)));
  return glm::normalize(glm::angleAxis(angle, axis) * d);
}

TEST_F(ClientTerrainTest, TheOriginFollowsThePlayerOnlyOnceItHasMovedFarEnough) {
  ClientTerrain& terrain = *makeRig({.placePlayer = false}).terrain;
  const glm::dvec3 start = client_terrain_test::defaultPlayerDirection();
  // The first call always shifts.
  const int shifts = render_test::mainLogCount("client terrain origin shift");
  terrain.setPlayerInfo(start, 0.0);
  EXPECT_EQ(render_test::mainLogCount("client terrain origin shift"), shifts + 1);
  EXPECT_TRUE(terrain.originShifted && terrain.originInitialised);
  EXPECT_EQ(terrain.origin, start);

  // Within (100 a)^2 + 1.5e-4 of the origin it stays; beyond, it moves to the player.
  struct Case {
    double altitude, chord;
    bool shifts;
  } cases[] = {{0.0, 1.4e-4, false}, {0.0, 1.6e-4, true}, {0.001, 0.0100, false}, {0.001, 0.0103, true}};
  for (const Case& c : cases) {
    terrain.setPlayerInfo(start, 0.0);  // the origin back at the start (a shift when it was away)
    terrain.originShifted = false;
    terrain.levelDirty.fill(false);
    const glm::dvec3 moved = movedBy(start, c.chord);
    terrain.setPlayerInfo(moved * (1.0 + c.altitude), c.altitude);
    EXPECT_EQ(terrain.originShifted, c.shifts) << c.altitude << " " << c.chord;
    EXPECT_EQ(terrain.origin, c.shifts ? glm::normalize(moved * (1.0 + c.altitude)) : start);
    EXPECT_EQ(terrain.levelDirty[10], c.shifts);
    EXPECT_DOUBLE_EQ(terrain.altitudeSquared, std::pow(std::max(0.0, c.altitude - 1e-6), 2.0));
    EXPECT_EQ(terrain.playerPosition, moved * (1.0 + c.altitude));
  }

  // A position that would poison every vertex changes nothing.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Bad {
    glm::dvec3 position;
    double altitude;
  } bad[] = {{glm::dvec3(0.0), 0.0}, {{nan, 1.0, 0.0}, 0.0}, {{0.0, inf, 0.0}, 0.0},
             {start, nan}, {start, -inf}};
  const glm::dvec3 position = terrain.playerPosition, origin = terrain.origin;
  const double altitudeSquared = terrain.altitudeSquared;
  const int errors = render_test::mainLogCount("ERROR:ClientTerrain::setPlayerInfo ignores the player");
  for (const Bad& b : bad) terrain.setPlayerInfo(b.position, b.altitude);
  EXPECT_EQ(render_test::mainLogCount("ERROR:ClientTerrain::setPlayerInfo ignores the player"), errors + 5);
  EXPECT_EQ(terrain.playerPosition, position);
  EXPECT_EQ(terrain.origin, origin);
  EXPECT_EQ(terrain.altitudeSquared, altitudeSquared);
}

TEST_F(ClientTerrainTest, TheMapModesCapTheLevelsByTheCameraAltitude) {
  ClientTerrain& terrain = *makeRig().terrain;
  struct Case {
    int32_t mapMode;
    double altitude;
    double mapDetailFactor;
    int32_t cap;
  } cases[] = {
      {1, 0.0, 0.2, 15},          // near the ground: L-6, less one
      {2, 0.0, 0.2, 15},
      {3, 0.0, 0.2, 18},          // L-3, less one
      {6, 0.0, 0.2, 18},
      {6, 0.01 + 1e-6, 0.2, 10},  // mode 6 uses 0.59 ...
      {3, 0.01 + 1e-6, 0.2, 11},  // ... the others the map's factor
      {1, 0.01 + 1e-6, 0.2, 11},
      {6, 1.0, 0.2, 6},           // never below 6
      {0, 1.0, 0.2, 6},           // the normal view keeps the cap it had
  };
  for (const Case& c : cases) {
    terrain.levelCap = 6;
    terrain.mapMode = c.mapMode;
    terrain.mapDetailFactor = c.mapDetailFactor;
    terrain.setPlayerInfo(terrain.playerDirection * (1.0 + c.altitude), c.altitude);
    EXPECT_EQ(terrain.levelCap, c.cap) << c.mapMode << " at " << c.altitude;
  }
  terrain.levelCap = 13;
  terrain.mapMode = 0;
  terrain.updateLevelCap();
  EXPECT_EQ(terrain.levelCap, 13);
}

TEST_F(ClientTerrainTest, FacesAimAtTheLevelTheirDistanceAsks) {
  client_terrain_test::ClientTerrainRig& rig = makeRig();
  ClientTerrain& terrain = *rig.terrain;
  rig.update();
  const int L = terrain.levels;
  TerrainFace* under = terrain.findFaceContainingPoint(terrain.playerDirection, nullptr, 99, true);
  TerrainFace* far = nullptr;  // the coarse face farthest from the player
  for (TerrainFace* face : rig.slotFaces(3)) {
    if (!far || glm::distance(face->centerNormalized, terrain.playerDirection) >
                    glm::distance(far->centerNormalized, terrain.playerDirection)) {
      far = face;
    }
  }
  TerrainFace* base = terrain.baseFaces[0];
  EXPECT_EQ(under->level, L - 1) << "the normal view reaches the finest level under the player";

  struct Case {
    const char* what;
    int32_t mapMode;
    double altitude;
    TerrainFace* face;
    int target;
  } cases[] = {
      {"under the player", 0, 0.0, under, L - 1},
      {"below the minimum level", 0, 0.0, base, 3},
      {"no map mode yet", -1, 0.0, under, 6},
      {"beyond every distance", 0, 30.0, under, 1},
      {"map mode near the ground", 1, 0.0, under, 15},
      {"map mode far away", 3, 0.0, far, 6},
  };
  for (const Case& c : cases) {
    terrain.mapMode = c.mapMode;
    terrain.setPlayerInfo(terrain.playerDirection * (1.0 + c.altitude), c.altitude);
    // Neighbours aiming coarser than the face leave its own target alone.
    for (TerrainFaceVert* corner : c.face->verts) {
      for (auto& [id, n] : corner->faces) n->targetLevel = 0;
    }
    c.face->targetLevel = 0;
    terrain.updateTargetLevelForFace(c.face);
    EXPECT_EQ(c.face->targetLevel, c.target) << c.what;
    const glm::dvec3 d = terrain.playerDirection - c.face->centerNormalized;
    const double expectedDistance = c.mapMode < 0         ? terrain.altitudeSquared
                                    : c.face->level < 3 ? 100.0
                                                          : glm::dot(d, d) + terrain.altitudeSquared;
    EXPECT_DOUBLE_EQ(c.face->lodDistance, expectedDistance) << c.what;
  }

  // Neighbours end at most one level apart: the face pulls coarser neighbours up to one level
  // below its target and marks their levels; a finer neighbour pulls the face up.
  terrain.mapMode = -1;  // every face aims at 6
  TerrainFace* face = rig.slotFaces(12).front();
  std::set<TerrainFace*> neighbours;
  for (TerrainFaceVert* corner : face->verts) {
    for (auto& [id, n] : corner->faces) {
      if (n != face) neighbours.insert(n);
    }
  }
  ASSERT_GE(neighbours.size(), 3u);
  for (TerrainFace* n : neighbours) n->targetLevel = 2;
  face->targetLevel = 0;
  terrain.levelDirty.fill(false);
  terrain.updateTargetLevelForFace(face);
  EXPECT_EQ(face->targetLevel, 6);
  for (TerrainFace* n : neighbours) {
    EXPECT_EQ(n->targetLevel, 5) << std::hex << n->uniqueID;
    EXPECT_TRUE(terrain.levelDirty[n->level]);
  }

  TerrainFace* fine = *neighbours.begin();
  fine->targetLevel = 20;
  face->targetLevel = 0;
  terrain.updateTargetLevelForFace(face);
  EXPECT_GT(face->targetLevel, 6);
  EXPECT_LE(face->targetLevel, 19);
  EXPECT_EQ(fine->targetLevel, 20);

  // An unchanged target leaves the neighbours alone.
  face->targetLevel = 6;
  fine->targetLevel = 18;
  terrain.updateTargetLevelForFace(face);
  EXPECT_EQ(face->targetLevel, 6);
}

TEST_F(ClientTerrainTest, ALevelIsExaminedWhenDirtyOrWhenThePlayerMovedItsStepAndNeverWhileAFrameWaits) {
  ClientTerrain& terrain = *makeRig().terrain;
  const int L = terrain.levels;
  const glm::dvec3 start = terrain.playerPosition;
  const glm::dvec3 across = glm::normalize(glm::cross(start, glm::dvec3(0.0, 0.0, 1.0)));
  struct Case {
    int level;
    bool dirty, waiting;
    double moved;  // times the level's step, 2^(L - level) * 2^-21
    bool examined;
  } cases[] = {
      {L - 1, true, false, 0.0, true},   {L - 1, false, false, 0.9, false}, {L - 1, false, false, 1.1, true},
      {10, false, false, 0.9, false},    {10, false, false, 1.1, true},     {10, true, true, 5.0, false},
  };
  for (const Case& c : cases) {
    const double step = std::ldexp(1.0, L - c.level - 21);
    terrain.levelUpdatePositions[c.level] = start;
    terrain.playerPosition = start + across * (c.moved * step);
    terrain.levelDirty[c.level] = c.dirty;
    terrain.uploadsRecorded = c.waiting;
    EXPECT_EQ(terrain.levelNeedsUpdate(c.level), c.examined) << c.level << " moved " << c.moved;
    EXPECT_EQ(terrain.levelUpdatePositions[c.level], c.examined ? terrain.playerPosition : start);
    EXPECT_EQ(terrain.levelDirty[c.level], c.dirty && !c.examined);
  }
}

// The map mode and the detail factor reopen the levels; the level positions are read back before
// any level pass can store new ones (a recorded upload holds every level).
TEST_F(ClientTerrainTest, MapModeAndDetailChangesReopenTheLevels) {
  client_terrain_test::ClientTerrainRig& rig = makeRig();
  ClientTerrain& terrain = *rig.terrain;
  rig.update();
  const glm::dvec3 marked(0.5, 0.5, 0.5);
  auto hold = [&] {
    terrain.levelUpdatePositions.fill(marked);
    terrain.levelDirty.fill(false);
    terrain.uploadsRecorded = true;
  };

  hold();
  rig.update({.uploadInFlight = true, .detailFactor = 4.0, .mapMode = 3});
  EXPECT_EQ(terrain.mapMode, 3);
  for (int level = 0; level < terrain.levels; ++level) {
    EXPECT_EQ(terrain.levelUpdatePositions[level], level >= 7 ? glm::dvec3(0.0) : marked) << level;
    EXPECT_EQ(terrain.levelDirty[level], level >= 7) << level;
  }
  EXPECT_EQ(terrain.levelCap, 18) << "the cap follows the new mode";

  struct Case {
    double factor;
    bool changes;
  } cases[] = {{4.0 + 0.9e-4, false}, {4.0 - 0.99e-4, false}, {4.5, true}, {1.2, true}};
  for (const Case& c : cases) {
    const double before = terrain.detailDistanceFactor;
    hold();
    rig.update({.uploadInFlight = true, .detailFactor = c.factor, .mapMode = 3});
    EXPECT_EQ(terrain.detailDistanceFactor, c.changes ? c.factor : before) << c.factor;
    EXPECT_EQ(terrain.levelUpdatePositions[4], c.changes ? glm::dvec3(0.0) : marked) << c.factor;
    if (c.changes) {
      EXPECT_EQ(terrain.detailDistanceFactorSquared, c.factor * c.factor);
      EXPECT_EQ(terrain.mapDetailFactor, std::max(0.2, (0.33 * c.factor) * (0.33 * c.factor)));
    }
  }
  EXPECT_EQ(terrain.mapDetailFactor, 0.2) << "(0.33 * 1.2)^2 is below the floor";
}

// A moved corner makes the faces around it wait for their bounds, which the next update sets up.
TEST_F(ClientTerrainTest, FacesWaitingForTheirBoundsAreSetUpByTheNextUpdate) {
  client_terrain_test::ClientTerrainRig& rig = makeRig();
  ClientTerrain& terrain = *rig.terrain;
  rig.update();
  TerrainFace* face = rig.slotFaces(terrain.levels - 1).front();
  for (TerrainFaceVert* corner : face->verts) {
    corner->altitude += 1e-6;
    corner->pos = corner->normalizedVert * (1.0 + corner->altitude);
  }
  const double before = face->maxAltitude;
  terrain.setupPendingFaceIDs.insert(face->uniqueID);
  const TerrainFace* coarse = rig.slotFaces(12).front();
  terrain.setupPendingFaceIDs.insert(childFaceID(coarse->uniqueID, coarse->level, 0));  // not loaded
  rig.update({.uploadInFlight = true});
  EXPECT_TRUE(terrain.setupPendingFaceIDs.empty());
  EXPECT_DOUBLE_EQ(face->maxAltitude, before + 1e-6);
}

// Records what the per-frame update hands to the base's tick.
class TickRecordingClientTerrain final : public ClientTerrain {
 public:
  using ClientTerrain::ClientTerrain;
  using ClientTerrain::update;
  void update(double dt, double worldTime, double speedMultiplier) override {
    ticks.push_back({dt, worldTime, speedMultiplier});
    ClientTerrain::update(dt, worldTime, speedMultiplier);
  }
  std::vector<std::array<double, 3>> ticks;
};

TEST_F(ClientTerrainTest, TheBaseTickGetsTheFramesTimeStepWorldTimeAndSpeedMultiplier) {
  client_terrain_test::ClientTerrainRig& rig = makeRig({.placePlayer = false});
  const glm::dvec3 position = client_terrain_test::defaultPlayerDirection();
  auto recording = std::make_unique<TickRecordingClientTerrain>(
      nullptr, context, &rig.frames, rig.snapshot.get(), client_terrain_test::world().seed, 22, position, false);
  TickRecordingClientTerrain& terrain = *recording;
  rig.terrain = std::move(recording);
  client_terrain_test::world().init(terrain);
  terrain.setPlayerInfo(position, 0.0);
  // Paused, the game's speeds and a fast-forward.
  for (const double speed : {0.0, 1.0, 2.5, 100.0}) {
    rig.update({.dt = 0.02, .worldTime = 30.0 + speed, .speedMultiplier = speed, .uploadInFlight = true});
    ASSERT_FALSE(terrain.ticks.empty());
    EXPECT_EQ(terrain.ticks.back(), (std::array<double, 3>{0.02, 30.0 + speed, speed}));
  }
  EXPECT_EQ(terrain.ticks.size(), 4u);
}

// A season change re-types the vertices of each step; the faces of vertices whose variations
// changed are rewritten with their new colours, and the object manager hears of them.
TEST_F(ClientTerrainTest, SeasonStepsRewriteTheFacesOfVerticesWhoseVariationsChanged) {
  client_terrain_test::ClientTerrainRig& rig = makeRig();
  ClientTerrain& terrain = *rig.terrain;
  rig.update();
  rig.uploadAndPublish();

  std::set<TerrainFace*, ClientTerrain::FaceIDLess> expected;
  std::set<int> dirtyLevels;
  for (int season = 1; season < 4 && expected.empty(); ++season) {
    terrain.season = season;
    terrain.otherHemisphereSeason = (season - 2) & 3;
    terrain.dataChangedFaces.clear();
    terrain.levelDirty.fill(false);
    for (int step = 0; step < 256; ++step) {
      std::map<TerrainFaceVert*, std::set<int32_t>> before;
      for (TerrainFaceVert* vert : terrain.vertsByTransitionStep[step]) before[vert] = vert->variations;
      terrain.seasonTransitionStep(step);
      for (auto& [vert, variations] : before) {
        dirtyLevels.insert(vert->level);
        if (vert->variations == variations) continue;
        for (auto& [id, face] : vert->faces) expected.insert(face);
      }
    }
  }
  ASSERT_FALSE(expected.empty()) << "some vertex of the fixture changes with the seasons";
  EXPECT_TRUE(terrain.dataChangedFaces == expected);
  for (int level : dirtyLevels) EXPECT_TRUE(terrain.levelDirty[level]) << level;

  rig.update({.uploadInFlight = true});
  for (TerrainFace* face : expected) {
    if (!face->hasMeshData || face->level != terrain.levels - 1) continue;
    const FinestTerrainVertex& v = terrain.finestVertices[3 * face->meshSlot];
    EXPECT_EQ(v.colour0, uint32_t(face->verts[0]->materialInfoA));
    EXPECT_EQ(v.colourB2, uint32_t(face->verts[2]->materialInfoB));
  }
}

// The attached object manager hears of every new face, once the face holds its mesh slot; without
// one the terrain runs alone.
TEST_F(ClientTerrainTest, TheAttachedObjectManagerHearsOfEachNewFace) {
  class FaceRecordingGOM : public gom_test::TestGOM {
   public:
    using TestGOM::TestGOM;
    void faceWasCreated(TerrainFace* face) override {
      if (!face->hasMeshData) ++withoutSlot;
      ++live[face->level];
      TestGOM::faceWasCreated(face);
    }
    void faceWillBeRemoved(TerrainFace* face) override {
      --live[face->level];
      TestGOM::faceWillBeRemoved(face);
    }
    std::map<int, int> live;
    int withoutSlot = 0;
  };
  client_terrain_test::ClientTerrainRig& rig = makeRig();
  FaceRecordingGOM gom(client_terrain_test::world().seed, rig.terrain->levels);
  gom.terrain = rig.terrain.get();
  rig.terrain->gameObjectManager = &gom;
  rig.update();
  rig.terrain->gameObjectManager = nullptr;
  EXPECT_EQ(gom.withoutSlot, 0);
  size_t faces = 0;
  for (int level = 1; level < rig.terrain->levels; ++level) {
    EXPECT_EQ(size_t(gom.live[level]), rig.terrain->facesByLevel[level].size()) << level;
    faces += rig.terrain->facesByLevel[level].size();
  }
  EXPECT_GT(faces, 1000u);
}

}  // namespace
