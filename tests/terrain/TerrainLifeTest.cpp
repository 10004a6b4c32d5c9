// The terrain's life: splitting and merging faces as target levels change, the order of the hooks,
// the purge of orphaned vertices, the season changes, and the tree's consistency throughout.

#include <cmath>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <map>
#include <thread>
#include <malloc.h>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <gtest/gtest.h>

#include "TerrainTestSupport.h"
#include "TestTerrains.h"
#include "scripting/VXLuaRef.h"
#include "scripting/bind/Bind.h"
#include "terrain/IcoFaceLookup.h"
#include "terrain/TerrainGenerator.h"

using namespace terrain_test;

namespace {

constexpr int32_t kSeed = 4242;

class TerrainLife : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new TestTerrainWorld(kSeed); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  // A server terrain initialised at the world time with the year speed (no season change
  // running unless the time says so).
  static std::unique_ptr<TestServerTerrain> makeServer(double worldTime = 0.0,
                                                       double yearSpeed = 0.0) {
    auto terrain = std::make_unique<TestServerTerrain>(kSeed);
    world_->init(*terrain, worldTime, yearSpeed);
    terrain->transitionActive = false;
    terrain->transitionStep = 0;
    return terrain;
  }

  static TestTerrainWorld* world_;
};
TestTerrainWorld* TerrainLife::world_ = nullptr;

// The recorder the scripts' "recordHook"(id) writes to, as hook "lua".
HookRecorder* scriptRecorder = nullptr;
void recordFromScript(uint64_t id) {
  if (scriptRecorder) scriptRecorder->record("lua", id);
}

// Makes the face class known to the state (with its ID) and "recordHook" callable.
void prepareScripts(lua_State* L) {
  vxbind::getGlobalNamespace(L)
      .beginClass<TerrainFace>("TerrainFace")
      .addProperty("uniqueID", &TerrainFace::uniqueID, false)
      .endClass()
      .addFunction("recordHook", &recordFromScript);
}

LuaRef scriptFunction(lua_State* L, const char* code) {
  if (luaL_loadstring(L, code) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
    ADD_FAILURE() << lua_tostring(L, -1);
    lua_pop(L, 1);
    return LuaRef(L);
  }
  return LuaRef::popFromStack(L);
}

// The leaf of `level` holding the direction.
TerrainFace* leafAt(Terrain& terrain, const glm::dvec3& direction) {
  TerrainFace* face = terrain.baseFaces[icoFaceForDirection(direction)];
  while (face->isSplit()) {
    face = face->children[childIndexForPointInTriangle(direction, face->verts[0]->normalizedVert,
                                                       face->verts[1]->normalizedVert,
                                                       face->verts[2]->normalizedVert)];
  }
  return face;
}

// The other leaf on edge `edge` of a leaf of the same level.
TerrainFace* neighbourAcross(TerrainFace* face, int edge) {
  TerrainFaceVert* a = face->verts[edge];
  TerrainFaceVert* b = face->verts[(edge + 1) % 3];
  for (auto& [id, other] : a->faces) {
    if (other == face) continue;
    for (TerrainFaceVert* corner : other->verts) {
      if (corner == b) return other;
    }
  }
  return nullptr;
}

std::vector<HookEvent> splitEvents(const Terrain& terrain, const TerrainFace* face,
                                   const std::vector<VertID>& newMidpoints, bool withScript) {
  std::vector<HookEvent> expected{{"faceWillSubdivide", face->uniqueID}};
  for (VertID id : newMidpoints) expected.push_back({"vertWasCreated", id});
  for (int k = 0; k < 4; ++k) {
    const FaceID child = childFaceID(face->uniqueID, face->level, k);
    expected.push_back({"faceWasCreated", child});
    expected.push_back({"gom.faceWasCreated", child});
    if (withScript) expected.push_back({"lua", child});
  }
  (void)terrain;
  return expected;
}

VertID midpointID(const Terrain& terrain, const TerrainFace* face, int edge) {
  return midpointVertID(face->verts[edge]->uniqueID, face->verts[(edge + 1) % 3]->uniqueID,
                        static_cast<uint32_t>(faceIDBaseFace(face->uniqueID)), terrain.levels,
                        static_cast<uint32_t>(terrain.vertCoordMask));
}

// Whether the face is `ancestor` (a level-5 face) or lies below it.
bool isUnder(const TerrainFace& face, FaceID ancestor) {
  if (face.level < 5) return false;
  // Base face and the child indices of levels 1 to 5.
  const uint64_t mask = 0x1full | (((1ull << 22) - 1) & ~0x3ffull);
  return (face.uniqueID & mask) == (ancestor & mask);
}

// World time at which x = (t * yearSpeed + 0.125) * 4 takes the value `x` with year speed 1.
double worldTimeForX(double x) { return x / 4.0 - 0.125; }

TEST_F(TerrainLife, FirstUpdateBuildsTheTreeAtTheServersLevel) {
  auto terrain = makeServer();
  terrain->tick();
  const TreeCounts counts = countTree(*terrain);
  EXPECT_EQ(counts.leafFaces, 20480u);  // 20 * 4^5
  EXPECT_EQ(counts.verts, 10242u);      // 10 * 4^5 + 2
  EXPECT_EQ(counts.deepestLevel, 5);
  EXPECT_TRUE(terrain->initialSubdivisionDone);
  EXPECT_EQ(checkTree(*terrain), "");
  // Each vertex lists its leaves: five around the twelve base vertices, six elsewhere.
  size_t five = 0;
  for (const auto& [id, v] : terrain->verts) {
    ASSERT_TRUE(v.faces.size() == 5 || v.faces.size() == 6) << std::hex << id;
    if (v.faces.size() == 5) ++five;
    for (const auto& [faceID, face] : v.faces) EXPECT_EQ(face->level, 5);
    // Made for (or raised to) the finest level of their faces.
    EXPECT_EQ(v.level, 5);
  }
  EXPECT_EQ(five, 12u);
}

TEST_F(TerrainLife, SplitsTellTheHooksInOrderAndShareEdgeMidpoints) {
  auto terrain = makeServer();
  HookRecorder recorder;
  TestObjectManager objects(&recorder);
  terrain->gameObjectManager = &objects;
  terrain->recorder = &recorder;
  terrain->tick();
  lua_State* L = world_->world.environment->state();
  prepareScripts(L);
  scriptRecorder = &recorder;
  terrain->setSubdivisionFunction(6, scriptFunction(L, "return function(face) recordHook(face.uniqueID) end"));

  TerrainFace* face = leafAt(*terrain, glm::dvec3(0.3, 0.8, 0.2));
  TerrainFace* neighbour = neighbourAcross(face, 0);
  ASSERT_NE(neighbour, nullptr);
  const FaceID faceID = face->uniqueID;
  const FaceID neighbourID = neighbour->uniqueID;

  // New midpoints are announced before their generation; the children are announced after the
  // types of all six vertices are in (poisoned beforehand, so an early announcement shows).
  for (auto& [id, v] : terrain->verts) v.baseType = -1;
  int ungeneratedAtCreation = 0;
  int typedCornersAtCreation = 0;
  recorder.onVertHook = [&](const char* hook, TerrainFaceVert* v) {
    if (std::string(hook) == "vertWasCreated" && v->pos == glm::dvec3(0.0) &&
        v->baseAltitude == 0.0 && v->normalizedVert != glm::dvec3(0.0)) {
      ++ungeneratedAtCreation;
    }
  };
  recorder.onFaceHook = [&](const char* hook, TerrainFace* f) {
    if (std::string(hook) != "faceWasCreated") return;
    for (TerrainFaceVert* corner : f->verts) typedCornersAtCreation += corner->baseType != -1;
  };
  terrain->setAnchorLevels([&](const TerrainFace& f) {
    return f.uniqueID == faceID || f.uniqueID == neighbourID ? 6 : 0;
  });
  recorder.clear();
  terrain->tick();

  // The face's three midpoints are new; the neighbour finds the shared one and makes two.
  std::vector<VertID> faceMidpoints = {midpointID(*terrain, face, 0), midpointID(*terrain, face, 1),
                                       midpointID(*terrain, face, 2)};
  std::vector<VertID> neighbourMidpoints;
  for (int e = 0; e < 3; ++e) {
    const VertID id = midpointID(*terrain, neighbour, e);
    if (id != faceMidpoints[0]) neighbourMidpoints.push_back(id);
  }
  ASSERT_EQ(neighbourMidpoints.size(), 2u);
  const std::set<std::string> hooks = {"faceWillSubdivide", "vertWasCreated", "faceWasCreated",
                                        "gom.faceWasCreated", "lua"};
  std::vector<HookEvent> expected = splitEvents(*terrain, face, faceMidpoints, true);
  std::vector<HookEvent> second = splitEvents(*terrain, neighbour, neighbourMidpoints, true);
  // The pass visits the level's faces in its map's order.
  bool faceFirst = true;
  for (auto& [id, f] : terrain->facesByLevel[5]) {
    if (id == faceID || id == neighbourID) {
      faceFirst = id == faceID;
      break;
    }
  }
  if (!faceFirst) {
    second = splitEvents(*terrain, neighbour, {midpointID(*terrain, neighbour, 0),
                                               midpointID(*terrain, neighbour, 1),
                                               midpointID(*terrain, neighbour, 2)}, true);
    std::vector<VertID> rest;
    for (VertID id : faceMidpoints) {
      if (id != faceMidpoints[0]) rest.push_back(id);
    }
    expected = splitEvents(*terrain, face, rest, true);
    std::swap(expected, second);
  }
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(recorder.only(hooks), expected);
  EXPECT_EQ(ungeneratedAtCreation, 5);
  EXPECT_EQ(typedCornersAtCreation, 8 * 3);

  // Both faces' children share the midpoint of the shared edge.
  TerrainFaceVert* shared = face->verts[0]->edgeMidpoints.at(face->verts[1]);
  EXPECT_EQ(face->children[0]->verts[0], shared);
  EXPECT_EQ(face->verts[1]->edgeMidpoints.at(face->verts[0]), shared);
  int neighbourChildrenUsingIt = 0;
  for (TerrainFace* child : neighbour->children) {
    for (TerrainFaceVert* corner : child->verts) neighbourChildrenUsingIt += corner == shared;
  }
  EXPECT_EQ(neighbourChildrenUsingIt, 3);
  EXPECT_EQ(shared->faces.size(), 6u);
  EXPECT_FALSE(face->verts[0]->faces.count(faceID));
  EXPECT_EQ(checkTree(*terrain), "");
  scriptRecorder = nullptr;
}

TEST_F(TerrainLife, FacesAroundARecomputedVertexNormalAreTold) {
  auto terrain = makeServer();
  terrain->tick();
  HookRecorder recorder;
  recorder.recordNormalChanges = true;
  terrain->recorder = &recorder;
  TerrainFace* face = leafAt(*terrain, glm::dvec3(-0.8, 0.1, -0.4));
  const FaceID faceID = face->uniqueID;
  terrain->setAnchorLevels([&](const TerrainFace& f) { return f.uniqueID == faceID ? 6 : 0; });
  terrain->tick();
  std::set<FaceID> told;
  for (const HookEvent& e : recorder.only({"faceNormalsChanged"})) told.insert(e.id);
  // Every leaf on the face's corners and on its new midpoints had a normal recomputed.
  std::set<FaceID> around;
  for (TerrainFace* child : face->children) {
    for (TerrainFaceVert* v : child->verts) {
      for (auto& [id, f] : v->faces) around.insert(id);
    }
  }
  for (FaceID id : around) EXPECT_TRUE(told.count(id)) << std::hex << id;
  // And the recomputed normals are the normalised sums of their faces' normals.
  for (TerrainFace* child : face->children) {
    for (TerrainFaceVert* v : child->verts) {
      glm::dvec3 sum(0.0);
      for (auto& [id, f] : v->faces) sum += f->normal;
      EXPECT_EQ(v->normal, glm::normalize(sum));
    }
  }
  TerrainFaceVert* m = face->verts[0]->edgeMidpoints.at(face->verts[1]);
  EXPECT_EQ(m->edgeNormal, glm::normalize(face->verts[1]->normal + face->verts[0]->normal));
}

TEST_F(TerrainLife, MergingRemovesDescendantsDeepestFirst) {
  auto terrain = makeServer();
  HookRecorder recorder;
  TestObjectManager objects(&recorder);
  terrain->gameObjectManager = &objects;
  terrain->recorder = &recorder;
  terrain->tick();
  TerrainFace* face = leafAt(*terrain, glm::dvec3(-0.5, -0.2, 0.7));
  const FaceID faceID = face->uniqueID;
  const std::array<TerrainFaceVert*, 3> corners = {face->verts[0], face->verts[1], face->verts[2]};
  // Down to level 7 under the face only.
  terrain->setAnchorLevels([&](const TerrainFace& f) { return isUnder(f, faceID) ? 7 : 0; });
  terrain->tick();
  ASSERT_EQ(countTree(*terrain).deepestLevel, 7);
  ASSERT_EQ(checkTree(*terrain), "");
  constexpr int64_t kFacesBelowBase = 20 * (4 + 16 + 64 + 256 + 1024);
  EXPECT_EQ(objects.liveFaces, kFacesBelowBase + 4 + 16);

  recorder.clear();
  terrain->setAnchorLevels(nullptr);
  terrain->tick();
  std::vector<HookEvent> expected;
  for (int k = 0; k < 4; ++k) {
    const FaceID child = childFaceID(faceID, 5, k);
    for (int j = 0; j < 4; ++j) {
      const FaceID grandchild = childFaceID(child, 6, j);
      expected.push_back({"faceWillBeRemoved", grandchild});
      expected.push_back({"gom.faceWillBeRemoved", grandchild});
    }
    expected.push_back({"faceWillBeRemoved", child});
    expected.push_back({"gom.faceWillBeRemoved", child});
  }
  expected.push_back({"faceWasMerged", faceID});
  expected.push_back({"faceDataChanged", faceID});
  EXPECT_EQ(recorder.only({"faceWillBeRemoved", "gom.faceWillBeRemoved", "faceWasMerged",
                           "faceDataChanged"}),
            expected);
  EXPECT_EQ(objects.liveFaces, kFacesBelowBase);

  // The face is back in its corners' lists; the midpoints only its children used are orphans
  // waiting for the purge after next.
  for (TerrainFaceVert* corner : corners) EXPECT_EQ(corner->faces.at(faceID), face);
  EXPECT_EQ(countTree(*terrain).leafFaces, 20480u);
  // A level-5 face split twice holds 15 vertices, 12 of them new.
  EXPECT_EQ(terrain->verts.size(), 10242u + 12u);
  EXPECT_EQ(terrain->removedVerts[1 - terrain->removalSetIndex].size(),
            terrain->verts.size() - 10242u);
  EXPECT_EQ(checkTree(*terrain), "");
}

TEST_F(TerrainLife, SplitOnlyPassesReportNoMerge) {
  auto terrain = makeServer();
  terrain->tick();
  terrain->setAnchorLevels([](const TerrainFace& f) { return f.level == 5 ? 6 : 0; });
  EXPECT_FALSE(terrain->updateFacesAtLevel(5));
  EXPECT_EQ(countTree(*terrain).leafFaces, 4u * 20480u);
  terrain->setAnchorLevels(nullptr);
  EXPECT_TRUE(terrain->updateFacesAtLevel(5));
  EXPECT_FALSE(terrain->updateFacesAtLevel(5));
  EXPECT_EQ(checkTree(*terrain), "");
  // A split face is not split again.
  TerrainFace* face = terrain->baseFaces[3];
  EXPECT_FALSE(terrain->subdivideFace(face));
}

TEST_F(TerrainLife, ReplacingASubdivisionFunctionWarns) {
  auto terrain = makeServer();
  lua_State* L = world_->world.environment->state();
  LogCapture log;
  terrain->setSubdivisionFunction(7, scriptFunction(L, "return function() end"));
  EXPECT_FALSE(log.contains("overriding"));
  terrain->setSubdivisionFunction(7, scriptFunction(L, "return function() end"));
  EXPECT_TRUE(log.contains(
      "WARNING:Terrain::setSubdivisionFunction is overriding level:7. This probably isn't "
      "intended."));
  terrain->setSubdivisionFunction(7, LuaRef(L));
  EXPECT_EQ(terrain->subdivisionFunctions[7], nullptr);
  // Removing a function that is set counts as overriding it too.
  const std::string text = log.contents();
  EXPECT_NE(text.find("overriding level:7"), text.rfind("overriding level:7"));
  EXPECT_THROW(terrain->setSubdivisionFunction(22, LuaRef(L)), std::out_of_range);
  EXPECT_THROW(terrain->setSubdivisionFunction(-1, LuaRef(L)), std::out_of_range);
}

// --- Purging orphaned vertices -------------------------------------------------------------------

TEST_F(TerrainLife, PurgeRunsOnlyAfterAHundredUpdates) {
  auto terrain = makeServer();
  terrain->tick();
  terrain->updateCount = 100;
  terrain->purgeRemovedVerts();
  EXPECT_EQ(terrain->updateCount, 100);
  EXPECT_EQ(terrain->removalSetIndex, 0);
  terrain->updateCount = 101;
  terrain->purgeRemovedVerts();
  EXPECT_EQ(terrain->updateCount, 0);
  EXPECT_EQ(terrain->removalSetIndex, 1);
}

TEST_F(TerrainLife, OrphansDieAtTheSecondPurgeAfterOrphaning) {
  struct Case {
    const char* name;
    int ticksAfterPurge;  // before the tick that orphans them
    bool takenBack;       // split again before the second purge
  };
  const Case cases[] = {{"orphaned right after a purge", 0, false},
                        {"orphaned right before a purge", 100, false},
                        {"taken back between purges", 50, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto terrain = makeServer();
    terrain->tick();
    TerrainFace* face = leafAt(*terrain, glm::dvec3(0.1, -0.9, 0.3));
    const FaceID faceID = face->uniqueID;
    const std::vector<VertID> midpoints = {midpointID(*terrain, face, 0),
                                           midpointID(*terrain, face, 1),
                                           midpointID(*terrain, face, 2)};
    auto split = [&] { terrain->setAnchorLevels([&](const TerrainFace& f) {
                         return f.uniqueID == faceID ? 6 : 0;
                       }); };
    split();
    terrain->tick();
    ASSERT_TRUE(face->isSplit());
    while (terrain->updateCount != 0) terrain->tick();  // up to a purge
    for (int i = 0; i < c.ticksAfterPurge; ++i) terrain->tick();
    terrain->setAnchorLevels(nullptr);
    terrain->tick();  // merges: the midpoints are orphans now
    ASSERT_FALSE(face->isSplit());
    int purges = terrain->updateCount == 0 ? 1 : 0;  // a purge in the orphaning tick itself
    bool tookBack = false;
    while (purges < 4) {
      for (VertID id : midpoints) ASSERT_NE(terrain->getVert(id), nullptr) << purges;
      if (c.takenBack && purges == 1 && !tookBack) {
        split();
        tookBack = true;
      }
      terrain->tick();
      if (terrain->updateCount == 0) {
        ++purges;
        const bool alive = terrain->getVert(midpoints[0]) != nullptr;
        if (!c.takenBack && purges == 2) {
          for (VertID id : midpoints) EXPECT_EQ(terrain->getVert(id), nullptr);
          break;
        }
        EXPECT_TRUE(alive) << purges;
        ASSERT_EQ(checkTree(*terrain), "");
      }
    }
    EXPECT_EQ(checkTree(*terrain), "");
  }
}

// --- Stored modifications ------------------------------------------------------------------------

TEST_F(TerrainLife, NewMidpointsTakeTheirStoredModifications) {
  auto terrain = makeServer();
  HookRecorder recorder;
  terrain->recorder = &recorder;
  terrain->tick();
  TerrainFace* face = leafAt(*terrain, glm::dvec3(0.7, 0.1, -0.7));
  const VertID dug = midpointID(*terrain, face, 1);
  StoredVert stored;
  stored.fillOffset = -3;  // three steps dug
  stored.modifications = {2};
  stored.fillObjectType = 5;
  lua_State* L = world_->world.environment->state();
  stored.sharedState = std::make_shared<LuaRef>(scriptFunction(L, "return { note = 'dug' }"));
  terrain->storedVerts[dug] = stored;
  EXPECT_EQ(terrain->getFillOffsetForVert(dug), 0xFFFD);
  const FaceID faceID = face->uniqueID;
  terrain->setAnchorLevels([&](const TerrainFace& f) { return f.uniqueID == faceID ? 6 : 0; });
  terrain->tick();

  const TerrainFaceVert* v = terrain->getVert(dug);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->offset, -3);
  EXPECT_EQ(v->modifications, std::set<int32_t>{2});
  EXPECT_EQ(v->fillObjectType, 5);
  ASSERT_NE(v->sharedLuaState, nullptr);
  EXPECT_EQ(v->sharedLuaState->get()["note"].get().cast<std::string>(), "dug");
  EXPECT_EQ(v->privateLuaState, nullptr);
  EXPECT_EQ(v->altitude, v->baseAltitude - 3 * TerrainGenerator::kHeightStep);
  EXPECT_EQ(v->pos, v->normalizedVert * (1.0 + v->altitude));
  // Its neighbours were made without a record.
  EXPECT_EQ(terrain->getVert(midpointID(*terrain, face, 0))->offset, 0);

  // Making a vertex's data again marks its faces' levels and tells about its faces.
  recorder.clear();
  terrain->levelDirty.fill(false);
  TerrainFaceVert* corner = face->verts[0];
  terrain->generateVertData(corner);
  std::set<int> dirty;
  for (int l = 0; l < kTerrainMaxLevels; ++l) {
    if (terrain->levelDirty[l]) dirty.insert(l);
  }
  std::set<int> levels;
  for (auto& [id, f] : corner->faces) levels.insert(f->level);
  EXPECT_EQ(dirty, levels);
  EXPECT_EQ(recorder.count("faceDataChanged"), corner->faces.size());
}

// --- Seasons -------------------------------------------------------------------------------------

struct Types {
  int32_t baseType, material, typeValue;
  uint8_t typeFlag;
  std::set<int32_t> variations;
  bool operator==(const Types&) const = default;
};
Types typesOf(const TerrainFaceVert& v) {
  return {v.baseType, v.material, v.typeValue, v.typeFlag, v.variations};
}
// The types the vertex would get for a season.
Types typesFor(Terrain& terrain, const TerrainFaceVert& v, int32_t season) {
  TerrainFaceVert copy;
  copy.uniqueID = v.uniqueID;
  copy.normalizedVert = v.normalizedVert;
  copy.basePos = v.basePos;
  copy.baseAltitude = v.baseAltitude;
  copy.heightDeviation = v.heightDeviation;
  copy.offset = v.offset;
  copy.modifications = v.modifications;
  copy.fillObjectType = v.fillObjectType;
  for (int i = 0; i < 4; ++i) copy.extraData[i] = v.extraData[i];
  for (int s = 0; s < 2; ++s) {
    copy.baseTemperature[s] = v.baseTemperature[s];
    copy.rainfall[s] = v.rainfall[s];
  }
  terrain.getGenerator()->assignTerrainTypesForVert(copy, season);
  return typesOf(copy);
}

TEST_F(TerrainLife, SeasonIndexFollowsTheStepOfEachVertex) {
  auto terrain = makeServer();
  TerrainFaceVert v;
  struct Case {
    int season, step, changeStep;
    bool firstHemisphere, running;
    int expected;
  };
  const Case cases[] = {
      {1, 10, 10, true, true, 1},   {1, 10, 11, true, true, 0},   // first half: k <= s
      {3, 10, 246, true, true, 3},  {3, 10, 245, true, true, 2},  // second half: k > 255 - s
      {1, 10, 10, false, true, 3},  {1, 10, 11, false, true, 2},  // other hemisphere: season - 2
      {0, 0, 0, true, true, 0},     {0, 0, 1, false, true, 1},    // previous of 2 is 1
      {2, 200, 0, true, false, 2},  {2, 200, 0, false, false, 0}, // no change running
  };
  for (const Case& c : cases) {
    terrain->season = c.season;
    terrain->otherHemisphereSeason = (c.season - 2) & 3;
    terrain->transitionStep = c.step;
    terrain->transitionActive = c.running;
    v.seasonChangeStep = static_cast<uint8_t>(c.changeStep);
    EXPECT_EQ(terrain->seasonIndexForVert(v, c.firstHemisphere), c.expected)
        << "season " << c.season << " step " << c.step << " k " << c.changeStep;
  }
}

TEST_F(TerrainLife, UpdateRunsTheDueSeasonSteps) {
  struct Case {
    const char* name;
    double fromX, toX;
    std::vector<int> steps;  // seasonTransitionStep arguments of the second update
    int season;
    bool runningAfter;
  };
  auto range = [](int first, int last) {
    std::vector<int> r;
    for (int s = first; first <= last ? s <= last : s >= last; first <= last ? ++s : --s) {
      r.push_back(s);
    }
    return r;
  };
  const std::vector<Case> cases = {
      {"a change replacing a running one completes at once", 0.9, 1.1, range(0, 255), 1, false},
      {"second half of the year counts down", 2.0, 2.5, range(255, 126), 2, true},
      {"due steps are capped at 256", 3.0, 3.99, range(255, 0), 3, false},
      {"first half counts up to the due step", 1.0, 1.5, range(0, 129), 1, true},
      {"no change at the end of a season", 1.99, 1.995, {}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto terrain = std::make_unique<TestServerTerrain>(kSeed);
    world_->init(*terrain, worldTimeForX(c.fromX), 1.0);
    HookRecorder recorder;
    terrain->recorder = &recorder;
    terrain->tick(worldTimeForX(c.fromX));
    recorder.clear();
    terrain->tick(worldTimeForX(c.toX));
    std::vector<HookEvent> expected;
    for (int s : c.steps) expected.push_back({"seasonTransitionStep", static_cast<uint64_t>(s)});
    EXPECT_EQ(recorder.only({"seasonTransitionStep"}), expected);
    EXPECT_EQ(terrain->season, c.season);
    EXPECT_EQ(terrain->otherHemisphereSeason, (c.season - 2) & 3);
    EXPECT_EQ(terrain->transitionActive, c.runningAfter);
  }
}

TEST_F(TerrainLife, EachHemisphereChangesToItsOwnSeason) {
  auto terrain = std::make_unique<TestServerTerrain>(kSeed);
  world_->init(*terrain, worldTimeForX(0.99), 1.0);  // season 0, no change running
  terrain->tick(worldTimeForX(0.99));
  ASSERT_FALSE(terrain->transitionActive);
  terrain->tick(worldTimeForX(1.99));  // season 1 (3 in the other hemisphere), all steps done
  ASSERT_EQ(terrain->season, 1);
  ASSERT_FALSE(terrain->transitionActive);
  int checked = 0, seasonMatters = 0;
  for (const auto& stepSet : terrain->vertsByTransitionStep) {
    for (const TerrainFaceVert* v : stepSet) {
      const bool first = v->normalizedVert.y > 0.0;
      const Types own = typesFor(*terrain, *v, first ? 1 : 3);
      EXPECT_EQ(typesOf(*v), own) << std::hex << v->uniqueID;
      if (!(typesFor(*terrain, *v, first ? 3 : 1) == own)) ++seasonMatters;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 10242 - 12);
  EXPECT_GT(seasonMatters, 0) << "the seasons give the same types everywhere";
}

TEST_F(TerrainLife, FacesSplitDuringAChangeTakeEachVertexsSeason) {
  struct Case {
    int season, step;
    bool running;
  };
  for (const Case c : {Case{1, 128, true}, Case{3, 60, true}, Case{2, 0, false}}) {
    SCOPED_TRACE("season " + std::to_string(c.season) + " step " + std::to_string(c.step));
    auto terrain = makeServer();
    terrain->tick();
    terrain->season = c.season;
    terrain->otherHemisphereSeason = (c.season - 2) & 3;
    terrain->transitionActive = c.running;
    terrain->transitionStep = c.step;
    terrain->setAnchorLevels([](const TerrainFace& f) { return f.level <= 6 ? 6 : 0; });
    terrain->updateFacesAtLevel(5);
    int checked = 0, previousSeason = 0;
    for (auto& [id, face] : terrain->facesByLevel[5]) {
      const int32_t a = face->centerNormalized.y > 0.0 ? c.season : (c.season - 2) & 3;
      const int32_t p = (a + 3) & 3;
      for (TerrainFace* child : face->children) {
        for (const TerrainFaceVert* v : child->verts) {
          const int k = v->seasonChangeStep;
          const bool switched =
              !c.running || (c.season <= 1 ? k <= c.step : k > 255 - c.step);
          ASSERT_EQ(typesOf(*v), typesFor(*terrain, *v, switched ? a : p)) << std::hex << v->uniqueID;
          previousSeason += !switched;
          ++checked;
        }
      }
      if (checked > 3000) break;
    }
    if (c.running) {
      EXPECT_GT(previousSeason, 0);
      EXPECT_LT(previousSeason, checked);
    } else {
      EXPECT_EQ(previousSeason, 0);
    }
  }
}

TEST_F(TerrainLife, SplitsGiveCornersTheTypesOfTheirCurrentInputs) {
  // A split leaves a corner's types alone only while what they were assigned from stands; a
  // corner whose offset, modifications, fill object or season changed since gets new ones.
  struct Case {
    const char* name;
    std::function<void(TestServerTerrain&, TerrainFaceVert&)> change;
    bool typesChange;  // the change is known to give the corner other types
  };
  const Case cases[] = {
      {"nothing", [](TestServerTerrain&, TerrainFaceVert&) {}, false},
      {"offset", [](TestServerTerrain&, TerrainFaceVert& v) { v.offset = -3; }, true},
      {"modifications", [](TestServerTerrain&, TerrainFaceVert& v) { v.modifications = {2}; },
       false},
      {"fill object", [](TestServerTerrain&, TerrainFaceVert& v) { v.fillObjectType = 5; },
       false},
      {"season",
       [](TestServerTerrain& t, TerrainFaceVert&) {
         t.season = (t.season + 3) & 3;
         t.otherHemisphereSeason = (t.season - 2) & 3;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto terrain = makeServer();
    terrain->tick();
    // A level-6 leaf whose corners have their types, split once more after the change.
    const glm::dvec3 direction = glm::normalize(glm::dvec3(0.2, 0.5, -0.8));
    const FaceID parentID = leafAt(*terrain, direction)->uniqueID;
    terrain->setAnchorLevels([&](const TerrainFace& f) { return f.uniqueID == parentID ? 6 : 0; });
    terrain->tick();
    TerrainFace* leaf = leafAt(*terrain, direction);
    ASSERT_EQ(leaf->level, 6);
    TerrainFaceVert& corner = *leaf->verts[0];
    const Types before = typesOf(corner);
    c.change(*terrain, corner);
    const FaceID leafID = leaf->uniqueID;
    terrain->setAnchorLevels([&](const TerrainFace& f) {
      return f.uniqueID == parentID ? 6 : f.uniqueID == leafID ? 7 : 0;
    });
    terrain->updateFacesAtLevel(6);
    ASSERT_TRUE(leaf->isSplit());
    const bool firstHemisphere = leaf->centerNormalized.y > 0.0;
    const Types expected =
        typesFor(*terrain, corner, terrain->seasonIndexForVert(corner, firstHemisphere));
    EXPECT_EQ(typesOf(corner), expected);
    if (c.typesChange) {
      EXPECT_FALSE(expected == before) << "the change gives the same types; pick another";
    }
  }
}

TEST_F(TerrainLife, NormalsFollowTheirFacesThroughSplitsAndMerges) {
  // Regions split to level 9 and moved about, merging behind them: every vertex's normal is the
  // normalised sum of its faces' normals, and every linked midpoint's edge normal the normalised
  // sum of its edge's ends.
  auto terrain = makeServer();
  terrain->tick();
  for (int step = 0; step < 6; ++step) {
    const glm::dvec3 point = glm::normalize(glm::dvec3(0.3 + 0.004 * step, -0.2, 0.9));
    subdivideAroundPoint(*terrain, point, 9 + step % 2, 0.004);
  }
  ASSERT_EQ(checkTree(*terrain), "");
  int midpoints = 0;
  for (const auto& [id, v] : terrain->verts) {
    if (v.faces.empty()) continue;
    glm::dvec3 sum(0.0);
    for (const auto& [faceID, face] : v.faces) sum += face->normal;
    ASSERT_EQ(v.normal, glm::normalize(sum)) << std::hex << id;
    for (const auto& [neighbour, m] : v.edgeMidpoints) {
      if (neighbour->faces.empty()) continue;
      ASSERT_EQ(m->edgeNormal, glm::normalize(v.normal + neighbour->normal)) << std::hex << id;
      ++midpoints;
    }
  }
  EXPECT_GT(midpoints, 1000);
}

// --- Deep regions and long runs ------------------------------------------------------------------

// Directions along a great circle through `from` and `to`, `count` steps apart from `from` on.
std::vector<glm::dvec3> pathAcross(const glm::dvec3& from, const glm::dvec3& to, int count,
                                   double turn) {
  const glm::dvec3 a = glm::normalize(from);
  const glm::dvec3 b = glm::normalize(to - a * glm::dot(to, a));
  std::vector<glm::dvec3> points;
  for (int i = 0; i < count; ++i) {
    const double angle = turn * i / count;
    points.push_back(a * std::cos(angle) + b * std::sin(angle));
  }
  return points;
}

TEST_F(TerrainLife, AFinestRegionFollowsAPointAcrossThePlanet) {
  auto terrain = makeServer();
  TestObjectManager objects;
  terrain->gameObjectManager = &objects;
  terrain->tick();
  // Half way round, crossing base edges and vertices on the way; each move ends in a purge.
  for (const glm::dvec3& point :
       pathAcross(glm::dvec3(0.0, 0.0, 1.0), glm::dvec3(1.0, 0.6, 0.0), 24, 3.14159)) {
    subdivideAroundPoint(*terrain, point, 21, 1e-6);
    TerrainFace* leaf = leafAt(*terrain, point);
    ASSERT_EQ(leaf->level, 21);
    ASSERT_EQ(countTree(*terrain).deepestLevel, 21);
    ASSERT_EQ(checkTree(*terrain), "");
    terrain->updateCount = 101;
    terrain->purgeRemovedVerts();
    ASSERT_EQ(checkTree(*terrain), "");
    ASSERT_EQ(objects.liveFaces, static_cast<int64_t>(countTree(*terrain).loadedFaces - 20));
  }
  removeAnchors(*terrain);
  for (int purge = 0; purge < 2; ++purge) {
    terrain->updateCount = 101;
    terrain->purgeRemovedVerts();
  }
  EXPECT_EQ(countTree(*terrain).leafFaces, 20480u);
  EXPECT_EQ(terrain->verts.size(), 10242u);
  EXPECT_EQ(checkTree(*terrain), "");
}

TEST_F(TerrainLife, AFinestRegionCreepsOverABaseVertex) {
  auto terrain = makeServer();
  terrain->firstUpdateLevel = 2;  // a light tree around the region
  terrain->tick();
  // Base vertex 0, where five base faces meet, crossed in steps of about one finest face.
  const glm::dvec3 corner = terrain->getVert(0)->normalizedVert;
  const glm::dvec3 start = glm::normalize(corner + glm::dvec3(0.0, 3e-5, 1e-5));
  const glm::dvec3 end = glm::normalize(corner - glm::dvec3(0.0, 3e-5, 1e-5));
  const double span = std::acos(glm::dot(start, end));
  for (const glm::dvec3& point : pathAcross(start, end, 120, span)) {
    subdivideAroundPoint(*terrain, point, 21, 2e-7);
    ASSERT_EQ(leafAt(*terrain, point)->level, 21);
    ASSERT_EQ(checkTree(*terrain), "");
    terrain->updateCount = 101;
    terrain->purgeRemovedVerts();
  }
  EXPECT_EQ(checkTree(*terrain), "");
}

TEST_F(TerrainLife, TargetsBeyondTheFinestLevelStopThere) {
  auto terrain = makeServer();
  terrain->tick();
  LogCapture log;
  const glm::dvec3 point = glm::normalize(glm::dvec3(0.6, -0.2, 0.4));
  subdivideAroundPoint(*terrain, point, 25, 1e-6);
  terrain->tick();
  EXPECT_EQ(leafAt(*terrain, point)->level, 21);
  EXPECT_EQ(countTree(*terrain).deepestLevel, 21);
  EXPECT_EQ(checkTree(*terrain), "");
  const std::string text = log.contents();
  const std::string line = "of the finest level 21 cannot be split (target level 25)";
  const size_t first = text.find(line);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("cannot be split", first + line.size()), std::string::npos)
      << "logged once";
  EXPECT_THROW(terrain->updateFacesAtLevel(22), std::out_of_range);
}

TEST_F(TerrainLife, SplittingBeforeInitIsRefused) {
  TestServerTerrain terrain(kSeed);
  EXPECT_THROW(terrain.tick(), std::logic_error);
  EXPECT_EQ(countTree(terrain).loadedFaces, 20u);
}

TEST_F(TerrainLife, TheClientsLevelsFollowItsViewer) {
  auto terrain = std::make_unique<TestClientTerrain>(kSeed);
  world_->init(*terrain, 0.0, 0.0);
  terrain->setViewer(glm::dvec3(0.0, 1.0, 0.0));
  terrain->tick();
  for (const glm::dvec3& point :
       pathAcross(glm::dvec3(0.0, 1.0, 0.0), glm::dvec3(0.3, 0.0, 1.0), 4, 0.02)) {
    terrain->setViewer(point);
    terrain->tick();
    ASSERT_EQ(leafAt(*terrain, point)->level, 21);
    ASSERT_EQ(checkTree(*terrain), "");
    // Once every level has had its pass, no leaf is coarser than the viewer's distance asks.
    terrain->levelDirty.fill(true);
    terrain->tick();
    for (auto& faces : terrain->facesByLevel) {
      for (auto& [id, face] : faces) {
        if (face->level < terrain->firstUpdateLevel || face->isSplit()) continue;
        terrain->updateTargetLevelForFace(face);
        ASSERT_LE(face->targetLevel, face->level) << std::hex << id;
      }
    }
  }
  // Far above the planet only the coarsest pass level remains.
  terrain->setViewer(glm::dvec3(0.0, 30.0, 0.0));
  terrain->tick();
  EXPECT_EQ(countTree(*terrain).deepestLevel, 3);
  EXPECT_EQ(countTree(*terrain).leafFaces, 20u * 64u);
  EXPECT_EQ(checkTree(*terrain), "");
}

// Bytes the heap has handed out and not yet taken back.
// The heap's bytes and the terrain's face blocks and vertex chunks, mapped apart from it.
size_t heapBytesInUse(const Terrain& t) { return mallinfo2().uordblks + t.mappedBytes(); }

struct HeldFaces {
  uint32_t facesUsed, faceCapacity;
  size_t freeSlots, blocks;
  bool operator==(const HeldFaces&) const = default;
};
HeldFaces heldFaces(const Terrain& t) {
  return {t.facesUsed, t.faceCapacity, t.freeFaceSlots.size(), t.faceBlocks.size()};
}

// Splits to level 8 where `anchorsForCycle` anchors, merges everything back to the 20 base faces
// and purges, `cycles` times; the anchors repeat every `round` cycles. After the first round
// neither the pool nor the heap may grow.
void splitAndMergeCycles(TestTerrainWorld& world,
                         const std::function<glm::dvec3(int cycle)>& centreForCycle,
                         const std::function<int(const TerrainFace&, const glm::dvec3& centre)>&
                             anchorLevel,
                         int cycles, int round) {
  // The server's rule with every pass level down to the base faces, so that a merge can take the
  // tree back to them.
  auto terrain = std::make_unique<TestServerTerrain>(kSeed);
  world.init(*terrain, 0.0, 0.0);
  terrain->firstUpdateLevel = 0;
  terrain->tick();
  ASSERT_EQ(countTree(*terrain).leafFaces, 20u);
  // Base faces enter their corners' face lists at their first split; split them all once.
  subdivideEverywhereToLevel(*terrain, 1);
  removeAnchors(*terrain);
  const auto purgeTwice = [&] {
    for (int purge = 0; purge < 2; ++purge) {
      do terrain->tick();
      while (terrain->updateCount != 0);
    }
  };
  size_t heapAfterFirstRound = 0;
  HeldFaces heldAfterFirstRound{};
  for (int cycle = 0; cycle < cycles; ++cycle) {
    const glm::dvec3 centre = centreForCycle(cycle);
    terrain->setAnchorLevels([&](const TerrainFace& f) { return anchorLevel(f, centre); });
    terrain->tick();
    ASSERT_EQ(leafAt(*terrain, centre)->level, 8);
    if (cycle < round) {
      ASSERT_EQ(checkTree(*terrain), "");
    }
    removeAnchors(*terrain);
    purgeTwice();

    // Back to the 20 base faces and the 12 base vertices, every base vertex on five faces.
    ASSERT_EQ(countTree(*terrain).loadedFaces, 20u) << cycle;
    ASSERT_EQ(terrain->verts.size(), 12u) << cycle;
    for (const auto& [id, v] : terrain->verts) {
      ASSERT_EQ(v.faces.size(), 5u);
      ASSERT_TRUE(v.edgeMidpoints.empty());
    }
    ASSERT_TRUE(terrain->removedVerts[0].empty() && terrain->removedVerts[1].empty());
    for (const auto& stepSet : terrain->vertsByTransitionStep) ASSERT_TRUE(stepSet.empty());
    ASSERT_EQ(terrain->facesUsed - terrain->freeFaceSlots.size(), 20u);
    if (cycle < round) {
      ASSERT_EQ(checkTree(*terrain), "");
    }

    // Once each region was made (the generator remembers every vertex it made, by design), neither
    // the pool nor the heap grows. The pool keeps its slots for reuse: it never shrinks.
    if (cycle == round - 1) {
      heapAfterFirstRound = heapBytesInUse(*terrain);
      heldAfterFirstRound = heldFaces(*terrain);
    } else if (cycle >= round) {
      ASSERT_EQ(heldFaces(*terrain), heldAfterFirstRound) << cycle;
    }
  }
  const size_t heapNow = heapBytesInUse(*terrain);
  EXPECT_LE(heapNow, heapAfterFirstRound + 16 * 1024)
      << "heap grew by " << heapNow - heapAfterFirstRound << " bytes over " << cycles - round
      << " cycles";
}

TEST_F(TerrainLife, SplittingRegionsToLevelEightAndMergingBackHoldsNoMemory) {
  // Regions on four sides of the planet, taken in turn.
  const glm::dvec3 centres[] = {{0.0, 0.0, 1.0}, {0.9, 0.4, -0.2}, {-0.5, -0.8, 0.1},
                                {0.0, 1.0, 0.0}};
  splitAndMergeCycles(
      *world_, [&](int cycle) { return centres[cycle % 4]; },
      [](const TerrainFace& f, const glm::dvec3& centre) {
        return anchorsAroundPoint(centre, 8, 0.2)(f);
      },
      100, 4);
}

// The whole planet, 100 times: about half a minute and 2 GB per cycle, so it runs only when
// PELMORA_LONG_TESTS is set.
TEST_F(TerrainLife, SplittingThePlanetToLevelEightAndMergingBackHoldsNoMemory) {
  if (!std::getenv("PELMORA_LONG_TESTS")) GTEST_SKIP() << "set PELMORA_LONG_TESTS to run";
  splitAndMergeCycles(
      *world_, [](int) { return glm::normalize(glm::dvec3(0.3, -0.4, 0.8)); },
      [](const TerrainFace&, const glm::dvec3&) { return 8; }, 100, 1);
}

// --- Script functions of new faces ---------------------------------------------------------------

TEST_F(TerrainLife, AFailingSubdivisionFunctionDoesNotStopTheSplit) {
  auto terrain = makeServer();
  HookRecorder recorder;
  TestObjectManager objects(&recorder);
  terrain->gameObjectManager = &objects;
  terrain->tick();
  lua_State* L = world_->world.environment->state();
  prepareScripts(L);
  scriptRecorder = &recorder;
  LogCapture log;
  // Fails on the second child only; every child is still announced to the object manager and
  // the script.
  terrain->setSubdivisionFunction(
      6, scriptFunction(L, R"LUA(
        local calls = 0
        return function(face)
          recordHook(face.uniqueID)
          calls = calls + 1
          if calls == 2 then error("no such face kind") end
        end)LUA"));
  terrain->setSubdivisionFunction(7, LuaRef(L, false));
  TerrainFace* face = leafAt(*terrain, glm::dvec3(0.2, 0.3, -0.9));
  const FaceID faceID = face->uniqueID;
  terrain->setAnchorLevels([&](const TerrainFace& f) { return isUnder(f, faceID) ? 7 : 0; });
  recorder.clear();
  terrain->tick();
  EXPECT_EQ(recorder.count("gom.faceWasCreated"), 4u + 16u);
  EXPECT_EQ(recorder.count("lua"), 4u);
  EXPECT_TRUE(log.contains("no such face kind"));
  // A function set to false is reported when it would be called.
  EXPECT_TRUE(log.contains("Trying to call nil function"));
  EXPECT_EQ(checkTree(*terrain), "");
  scriptRecorder = nullptr;
  terrain->setSubdivisionFunction(6, LuaRef(L));
  terrain->setSubdivisionFunction(7, LuaRef(L));
}

// --- Reading terrain data at a direction ---------------------------------------------------------

TEST_F(TerrainLife, NormalizedCentresOfLoadedAndUnloadedFaces) {
  auto terrain = makeServer();
  terrain->tick();
  const TerrainFace* leaf = leafAt(*terrain, glm::dvec3(-0.3, 0.5, 0.8));
  EXPECT_EQ(terrain->getNormalizedCenterForFaceID(leaf->uniqueID), leaf->centerNormalized);
  EXPECT_EQ(terrain->getNormalizedCenterForFaceID(leaf->parent->uniqueID),
            leaf->parent->centerNormalized);
  // Not loaded: from the leaf's unit corners, one child step per level.
  const glm::dvec3 t0 = leaf->verts[0]->normalizedVert, t1 = leaf->verts[1]->normalizedVert,
                   t2 = leaf->verts[2]->normalizedVert;
  for (int k = 0; k < 4; ++k) {
    const FaceID child = childFaceID(leaf->uniqueID, 5, k);
    const auto c = childTriangleCorners(k, t0, t1, t2);
    EXPECT_EQ(terrain->getNormalizedCenterForFaceID(child), glm::normalize(c[0] + c[1] + c[2]));
    const FaceID grandchild = childFaceID(child, 6, 3);
    const auto g = childTriangleCorners(3, c[0], c[1], c[2]);
    EXPECT_EQ(terrain->getNormalizedCenterForFaceID(grandchild),
              glm::normalize(g[0] + g[1] + g[2]));
  }
  EXPECT_THROW(terrain->getNormalizedCenterForFaceID(20), std::out_of_range);
  EXPECT_THROW(terrain->getNormalizedCenterForFaceID(22u << 5), std::out_of_range);
}

TEST_F(TerrainLife, RainfallAndBiomeTagsAtADirection) {
  auto terrain = makeServer();
  terrain->tick();
  // At a vertex the blend is that vertex's own value.
  int withTags = 0;
  for (VertID id : {VertID{0x10000020}, VertID{0x4000018000040}, VertID{5}}) {
    const TerrainFaceVert* v = terrain->getVert(id);
    ASSERT_NE(v, nullptr) << std::hex << id;
    const std::array<double, 2> rainfall = terrain->getRainfallForNormalizedPoint(v->normalizedVert);
    EXPECT_NEAR(rainfall[0], v->rainfall[0], 1e-9 * (1.0 + std::fabs(v->rainfall[0])));
    EXPECT_NEAR(rainfall[1], v->rainfall[1], 1e-9 * (1.0 + std::fabs(v->rainfall[1])));

    TerrainFaceVert copy = *v;
    copy.faces.clear();
    copy.edgeMidpoints.clear();
    terrain->getGenerator()->assignTerrainTypesForVert(copy, 0);
    std::vector<std::string> names;
    for (uint16_t tag : copy.biomeTags) names.push_back(terrain->getGenerator()->biomeTagName(tag));
    EXPECT_EQ(terrain->getBiomeTagsForNormalizedPoint(v->normalizedVert), names);
    withTags += !names.empty();
  }
  EXPECT_GT(withTags, 0);
  // Between vertices the rainfall lies within the corners' range.
  const glm::dvec3 point = glm::normalize(glm::dvec3(0.41, -0.33, 0.7));
  const TerrainFace* leaf = leafAt(*terrain, point);
  const double r = terrain->getRainfallForNormalizedPoint(point)[0];
  double lo = 1e300, hi = -1e300;
  for (const TerrainFaceVert* c : leaf->verts) {
    lo = std::min(lo, c->rainfall[0]);
    hi = std::max(hi, c->rainfall[0]);
  }
  EXPECT_GE(r, lo - 1e-12);
  EXPECT_LE(r, hi + 1e-12);
}

// --- Determinism ---------------------------------------------------------------------------------

struct VertBits {
  glm::dvec3 pos, normal, edgeNormal;
  uint8_t seasonChangeStep;
  int32_t baseType, material;
  bool operator==(const VertBits& o) const {
    return std::memcmp(&pos, &o.pos, sizeof pos) == 0 &&
           std::memcmp(&normal, &o.normal, sizeof normal) == 0 &&
           std::memcmp(&edgeNormal, &o.edgeNormal, sizeof edgeNormal) == 0 &&
           seasonChangeStep == o.seasonChangeStep && baseType == o.baseType &&
           material == o.material;
  }
};

// The same tree on any thread: level 5 everywhere, the finest level around a point.
std::map<VertID, VertBits> buildAndRead(TestTerrainWorld& world) {
  TestServerTerrain terrain(kSeed);
  world.init(terrain, 0.0, 0.0);
  terrain.tick();
  subdivideAroundPoint(terrain, glm::dvec3(-0.2, 0.7, -0.6), 21, 1e-5);
  std::map<VertID, VertBits> bits;
  for (const auto& [id, v] : terrain.verts) {
    bits[id] = {v.pos, v.normal, v.edgeNormal, v.seasonChangeStep, v.baseType, v.material};
  }
  return bits;
}

TEST_F(TerrainLife, TheTreeIsBitIdenticalOnAnotherThread) {
  std::map<VertID, VertBits> there;
  std::thread other([&] {
    TestTerrainWorld otherWorld(kSeed);
    there = buildAndRead(otherWorld);
  });
  other.join();
  const std::map<VertID, VertBits> here = buildAndRead(*world_);
  ASSERT_GT(here.size(), 10242u);
  ASSERT_EQ(here.size(), there.size());
  for (const auto& [id, bits] : here) {
    auto found = there.find(id);
    ASSERT_NE(found, there.end()) << std::hex << id;
    ASSERT_TRUE(found->second == bits) << std::hex << id;
  }
}

}  // namespace
