// Objects on terrain faces: the face lists through moves, splits and merges, static bodies by
// level, and the model and detail callbacks of a detail change, on the server's terms (bodies
// stay) and on the client's (bodies follow every change).

#include <set>
#include <string>
#include <vector>

#include "GOMTestFixture.h"

namespace gom_test {
namespace {

constexpr uint64_t kOwnedCoarse = 0x35;  // owned by a face of level 18 (or 19)
constexpr uint64_t kOwnedFine = 0x55;    // owned by a face of level 21

// Every loaded face whose object set lists the id.
std::set<FaceID> facesListing(const Terrain& terrain, uint64_t id) {
  std::set<FaceID> faces;
  for (const auto& level : terrain.facesByLevel) {
    for (const auto& [faceID, face] : level) {
      if (face->objectIDs->count(id)) faces.insert(faceID);
    }
  }
  return faces;
}

// The faces from the object's current face up to its owner face.
std::set<FaceID> expectedFaces(const GameObject& object) {
  std::set<FaceID> faces;
  for (const TerrainFace* face = object.currentFace; face; face = face->parent) {
    faces.insert(face->uniqueID);
    if (face == object.ownerFace) break;
  }
  return faces;
}

class GOMFacesTest : public GOMTest {
 protected:
  explicit GOMFacesTest(bool detailChangeRemovesPhysics = false)
      : GOMTest({{}, detailChangeRemovesPhysics}) {
    direction = directionWithBiomeTag(terrain, "ocean");
    lua("fired = {}");
  }
  std::vector<std::string> firedAndClear() {
    LuaRef list = lua("local l = fired fired = {} return l");
    std::vector<std::string> values;
    for (int i = 1; i <= list.length(); ++i) values.push_back(LuaRef(list[i]).cast<std::string>());
    return values;
  }
  bool hasBody(uint64_t id) { return world.physics->objectRecords.count(id) != 0; }
};

// ---- Detail changes: server and client -------------------------------------------------------

struct DetailCase {
  const char* name;
  bool removesPhysics;
  std::vector<std::string> callbacksOnMerge;
  bool bodyAfterMerge;
};
void PrintTo(const DetailCase& c, std::ostream* out) { *out << c.name; }


class DetailChangeTest : public GOMFacesTest, public testing::WithParamInterface<DetailCase> {
 protected:
  DetailChangeTest() : GOMFacesTest(GetParam().removesPhysics) {}
};

TEST_P(DetailChangeTest, StaticBodiesComeOnceTheFaceIsFineEnoughAndFollowTheMerge) {
  const DetailCase& c = GetParam();
  lua("local manager = package.loaded['test/gomManager'].manager\n"
      "manager:setObjectDetailLevelChangedCallbackFunctionForObjectType(" +
      std::to_string(typeIndex("rock")) + ", function(id, level) fired[#fired + 1] = id .. ':' .. level end)");
  splitAround(direction, 18);
  TerrainFace* coarse = faceAt(direction);
  ASSERT_EQ(coarse->level, 18);
  GameObject* rock = placeStored(kOwnedCoarse, coarse, surfaceAt(direction), "rock", typeIndex("rock"));
  // Two levels coarser than the finest bodies get (subdivisions - 2 = 20): no body.
  EXPECT_FALSE(rock->inPhysics);
  EXPECT_FALSE(hasBody(kOwnedCoarse));

  splitAround(direction, 21);
  EXPECT_EQ(rock->currentFace->level, 21);
  EXPECT_EQ(rock->detailLevel, 21);
  EXPECT_EQ(rock->ownerFace, coarse);
  EXPECT_EQ(facesListing(terrain, kOwnedCoarse), expectedFaces(*rock));
  EXPECT_EQ(facesListing(terrain, kOwnedCoarse).size(), 4u);
  EXPECT_TRUE(rock->inPhysics);
  EXPECT_TRUE(hasBody(kOwnedCoarse));
  EXPECT_EQ(firedAndClear(), (std::vector<std::string>{"35:19", "35:20", "35:21"}));

  GameObject* fine = placeStored(kOwnedFine, rock->currentFace, surfaceAt(direction, 1.0), "crate");
  ASSERT_TRUE(fine->inPhysics);

  // Merging the owner face of one and only the current face of the other.
  splitAround(direction, 18);
  EXPECT_EQ(gom.getObject(kOwnedFine), nullptr);
  EXPECT_FALSE(hasBody(kOwnedFine));
  EXPECT_EQ(rock->currentFace, coarse);
  EXPECT_EQ(rock->detailLevel, 18);
  EXPECT_EQ(firedAndClear(), c.callbacksOnMerge);
  EXPECT_EQ(hasBody(kOwnedCoarse), c.bodyAfterMerge);
  EXPECT_EQ(rock->inPhysics, c.bodyAfterMerge);
}

INSTANTIATE_TEST_SUITE_P(
    Sides, DetailChangeTest,
    testing::Values(
        // A coarser level without a model change does nothing on the server, not even the
        // type's callback; the body it got stays.
        DetailCase{"server", false, {}, true},
        // The client rebuilds the object for every level and so loses the body.
        DetailCase{"client", true, {"35:20", "35:19", "35:18"}, false}),
    [](const testing::TestParamInfo<DetailCase>& info) { return std::string(info.param.name); });

TEST_F(GOMFacesTest, TheModelIndexFunctionChoosesTheModelForEachLevel) {
  const int32_t rockModel = modelIndex("rock");
  const int32_t crateModel = modelIndex("crate");
  splitAround(direction, 19);
  TerrainFace* owner = faceAt(direction);
  ASSERT_EQ(owner->level, 19);
  GameObject* object = placeStored(kOwnedCoarse, owner, surfaceAt(direction), "rock");
  const uint16_t oceanTag = world.table->biomeTagIndexForName(world.table, "ocean");
  lua("calls = {}\n"
      "package.loaded['test/gomManager'].manager.objectModelIndexFunction = function(id, level, tags)\n"
      "  calls[#calls + 1] = id .. ':' .. level .. ':' .. tostring(tags and tags[" +
      std::to_string(oceanTag) + "])\n"
      "  if level >= 21 then return " + std::to_string(crateModel) + " end\n"
      "  if level == 20 then return " + std::to_string(rockModel) + " end\n"
      "  return nil\n"
      "end");

  splitAround(direction, 21);
  // Level 20 names the model the object already has: no change, and it gets its body there.
  EXPECT_EQ(object->modelIndex, crateModel);
  EXPECT_EQ(object->model, gom.getModel(crateModel));
  ASSERT_TRUE(hasBody(kOwnedCoarse));
  EXPECT_NE(dynamic_cast<btBoxShape*>(world.physics->objectRecords.at(kOwnedCoarse).shapes.front().get()),
            nullptr);
  LuaRef calls = lua("return calls");
  ASSERT_EQ(calls.length(), 2);
  EXPECT_EQ(LuaRef(calls[1]).cast<std::string>(), "35:20:true");
  EXPECT_EQ(LuaRef(calls[2]).cast<std::string>(), "35:21:true");

  // Merging back: at level 20 the function names rock, another model than the crate, so the
  // model changes even on the way up; nil at 19 changes nothing.
  splitAround(direction, 19);
  EXPECT_EQ(object->modelIndex, rockModel);
  EXPECT_EQ(object->currentFace, owner);

  // Without a function every model stays.
  lua("package.loaded['test/gomManager'].manager.objectModelIndexFunction = nil");
  EXPECT_EQ(gom.modelIndexForObject(object), -1);
}

TEST_F(GOMFacesTest, StoredObjectsKeepTheirFaceListsWhenMovedAndCannotLeaveAboveTheirOwner) {
  splitAround(direction, 19, 8e-6);
  TerrainFace* owner = faceAt(direction);
  ASSERT_EQ(owner->level, 19);
  GameObject* object = placeStored(kOwnedCoarse, owner, surfaceAt(direction));
  splitAround(direction, 21, 8e-6);
  ASSERT_EQ(object->currentFace->level, 21);

  // Within the owner face, near another corner of it.
  const glm::dvec3 inside = glm::normalize(0.8 * owner->verts[1]->normalizedVert +
                                           0.1 * owner->verts[0]->normalizedVert +
                                           0.1 * owner->verts[2]->normalizedVert);
  const TerrainFace* before = object->currentFace;
  object->setPos(surfaceAt(inside));
  EXPECT_NE(object->currentFace, before);
  EXPECT_EQ(object->currentFace->level, 21);
  EXPECT_EQ(object->ownerFace, owner);
  EXPECT_EQ(facesListing(terrain, kOwnedCoarse), expectedFaces(*object));

  // Far away the terrain is coarse: above the owner face, so refused.
  const glm::dvec3 kept = object->pos;
  const std::set<FaceID> keptFaces = facesListing(terrain, kOwnedCoarse);
  object->setPos(surfaceAt(-direction));
  EXPECT_EQ(object->pos, kept);
  EXPECT_EQ(facesListing(terrain, kOwnedCoarse), keptFaces);
  EXPECT_EQ(logLinesContaining("WARNING:failed to update tri owner for moved object:35").size(), 1u);

  // Into the neighbouring face of the owner's level: it changes owner.
  TerrainFace* neighbour = terrain.getNeighborFace(owner, 0);
  ASSERT_EQ(neighbour->level, 19);
  object->setPos(surfaceAt(neighbour->centerNormalized));
  EXPECT_EQ(object->ownerFace, neighbour);
  EXPECT_EQ(facesListing(terrain, kOwnedCoarse), expectedFaces(*object));
  EXPECT_EQ(object->detailLevel, object->currentFace->level);
}

TEST_F(GOMFacesTest, TransientObjectsKeepTheirFacesWhereverTheyMove) {
  splitOcean(21);
  GameObject* object = gom.loadObject(0x700000000000035, face, face, false, nullptr, nullptr,
                                      PHYSICS_TYPE_NONE, false, RENDER_TYPE_STATIC, 3,
                                      surfaceAt(direction), glm::dmat3(1.0), glm::dvec3(0.0), 1.0f);
  face->objectIDs->insert(object->uniqueID);
  object->setPos(surfaceAt(-direction));
  EXPECT_EQ(object->pos, surfaceAt(-direction));
  EXPECT_EQ(object->currentFace, face);
  EXPECT_EQ(object->ownerFace, face);
  EXPECT_EQ(facesListing(terrain, object->uniqueID), std::set<FaceID>{face->uniqueID});
  EXPECT_TRUE(logLinesContaining("failed to update tri owner").empty());
}

TEST_F(GOMFacesTest, TerrainVariationChangesReloadOnlyTheRegisteredTypes) {
  splitOcean(21);
  GameObject* rock = placeStored(1, face, surfaceAt(direction), "rock", typeIndex("rock"));
  GameObject* crate = placeStored(2, face, surfaceAt(direction, 2.0), "crate", typeIndex("crate"));
  lua("package.loaded['test/gomManager'].manager.objectModelIndexFunction = function() return " +
      std::to_string(modelIndex("tree")) + " end");

  gom.reloadModelsForTerrainVariationChange({face});
  EXPECT_EQ(rock->modelIndex, modelIndex("rock"));  // no type registered yet

  lua("package.loaded['test/gomManager'].manager:setReloadModelOnTerrainVariationChangedForObjectType(" +
      std::to_string(typeIndex("rock")) + ")");
  gom.reloadModelsForTerrainVariationChange({face});
  EXPECT_EQ(rock->modelIndex, modelIndex("tree"));
  EXPECT_EQ(crate->modelIndex, modelIndex("crate"));
  // Rebuilt for the new model: a tree's cone in place of the rock's sphere.
  ASSERT_TRUE(hasBody(1));
  EXPECT_NE(dynamic_cast<btConeShape*>(world.physics->objectRecords.at(1).shapes.front().get()), nullptr);
}

TEST_F(GOMFacesTest, AScriptThatRemovesTheObjectEndsTheModelChangeThatCalledIt) {
  // removeNow(id): the object goes at once, as it does when its owner face merges away.
  lua_State* L = world.environment().state();
  lua_pushlightuserdata(L, &gom);
  lua_pushcclosure(
      L,
      [](lua_State* state) -> int {
        auto* manager = static_cast<GOM*>(lua_touserdata(state, lua_upvalueindex(1)));
        manager->removeObject(std::stoull(lua_tostring(state, 1), nullptr, 16));
        return 0;
      },
      1);
  lua_setglobal(L, "removeNow");
  const uint32_t rockType = typeIndex("rock");
  lua("local manager = package.loaded['test/gomManager'].manager\n"
      "manager:setReloadModelOnTerrainVariationChangedForObjectType(" + std::to_string(rockType) + ")\n"
      "manager:setObjectDetailLevelChangedCallbackFunctionForObjectType(" + std::to_string(rockType) +
      ", function(id, level) fired[#fired + 1] = id end)\n"
      "local model = vxrequire('common/model')\n"
      "local info = model.modelInfoForModelIndex\n"
      "model.modelInfoForModelIndex = function(self, index)\n"
      "  if removeWhenBuilt then local id = removeWhenBuilt; removeWhenBuilt = nil; removeNow(id) end\n"
      "  return info(self, index)\n"
      "end");

  struct Case {
    const char* name;
    uint64_t id;
    // The model the function names (not built before, so its first use runs the scripts), and
    // whether the function removes the object itself or the model's first build does.
    const char* model;
    bool removedByModelBuild;
    bool byDetailChange;  // else by a terrain variation change
  };
  const Case cases[] = {
      {"removed by the model-index function, terrain variation", 0x135, "crate", false, false},
      {"removed by the model-index function, detail change", 0x235, "tree", false, true},
      {"removed while the new model is built, terrain variation", 0x335, "barrel", true, false},
      {"removed while the new model is built, detail change", 0x435, "post", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Level 20 gives static bodies; a split to 21 is a detail change.
    splitAround(direction, 20);
    TerrainFace* owner = faceAt(direction);
    ASSERT_EQ(owner->level, 20);
    lua("package.loaded['test/gomManager'].manager.objectModelIndexFunction = nil");
    placeStored(c.id, owner, surfaceAt(direction), "rock", rockType, PHYSICS_TYPE_STATIC_BOX);
    ASSERT_TRUE(hasBody(c.id));
    lua(std::string("package.loaded['test/gomManager'].manager.objectModelIndexFunction = function(id)\n") +
        (c.removedByModelBuild ? "  removeWhenBuilt = id\n" : "  removeNow(id)\n") + "  return " +
        std::to_string(modelIndex(c.model)) + "\nend");
    ASSERT_EQ(gom.models.count(modelIndex(c.model)), 0u);
    if (c.byDetailChange) {
      splitAround(direction, 21);
    } else {
      gom.reloadModelsForTerrainVariationChange({owner});
    }
    EXPECT_EQ(gom.getObject(c.id), nullptr);
    EXPECT_FALSE(hasBody(c.id));
    EXPECT_EQ(firedAndClear(), std::vector<std::string>{});
  }
  lua("package.loaded['test/gomManager'].manager.objectModelIndexFunction = nil");
}

TEST_F(GOMFacesTest, ANilDetailCallbackIsLoggedAtEachUse) {
  lua("package.loaded['test/gomManager'].manager:setObjectDetailLevelChangedCallbackFunctionForObjectType(" +
      std::to_string(typeIndex("rock")) + ", nil)");
  splitAround(direction, 19);
  placeStored(kOwnedCoarse, faceAt(direction), surfaceAt(direction), "rock", typeIndex("rock"));
  splitAround(direction, 21);
  EXPECT_EQ(logLinesContaining("Trying to call nil function").size(), 2u);
}

}  // namespace
}  // namespace gom_test
