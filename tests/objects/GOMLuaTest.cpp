// The script class "GameObjectManager" as scripts use it, the calls into the manager module, and
// the manager's own bookkeeping behind them.

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "GOMTestFixture.h"
#include "foundation/Hash.h"
#include "objects/Model.h"
#include "terrain/IcoFaceLookup.h"

namespace gom_test {
namespace {

// Fixture whose constructor splits the ocean area down to level 21, so every test starts with a
// fine face (the fixture's face, direction and ground) to place objects on; run puts the manager
// module and the vec3 and mat3 constructors in scope as locals before each snippet.
class GOMLuaTest : public GOMTest {
 protected:
  GOMLuaTest() { splitOcean(21); }
  // Lua text run with the manager as the local "gom".
  LuaRef run(const std::string& code) {
    // The prefix takes two lines of the chunk, so line numbers in script errors count from after
    // them.
    return lua("local gom = package.loaded['test/gomManager'].manager\n"
               "local vxm = vxrequire('common/vxm') local vec3, mat3 = vxm.vec3, vxm.mat3\n" + code);
  }
  // The snippet must return something that casts to a string, which is why the snippets below end
  // in concatenations or tostring.
  std::string text(const std::string& code) { return run(code).cast<std::string>(); }
};

TEST_F(GOMLuaTest, NamedSetsGetIndicesFromOneAndKeepThem) {
  // Indices count from 1 in the order the names are first created, and creating 'trees' a second
  // time hands back its index 1 instead of a new one, so the result is "1,1,2".
  EXPECT_EQ(text("local a = gom:createObjectSet('trees') local b = gom:createObjectSet('rocks')\n"
                 "return a .. ',' .. gom:createObjectSet('trees') .. ',' .. b"),
            "1,1,2");
  placeStored(0x45, face, surfaceAt(direction));
  placeStored(0x25, face, surfaceAt(direction, 1.0));
  // '99' names no loaded object and is left out: the count is 2, not 3. The list comes out 25
  // before 45 although 45 was added first. Set 2 ('rocks') exists but is empty, so the containment
  // test for it is false.
  EXPECT_EQ(text("gom:addObjectToSet('45', 1) gom:addObjectToSet('25', 1) gom:addObjectToSet('99', 1)\n"
                 "local all = gom:getAllGameObjectsInSet(1)\n"
                 "return gom:countOfObjectsInSet(1) .. ':' .. table.concat(all, ',') .. ':' ..\n"
                 "  tostring(gom:setContainsObjectWithID(1, '45')) .. tostring(gom:setContainsObjectWithID(2, '45'))"),
            "2:25,45:truefalse");
  // Membership is recorded on the object as well as in the set.
  EXPECT_EQ(gom.getObject(0x45)->setIndices, std::set<int32_t>{1});
  // A set never created counts nothing, lists nothing, and exists from then on.
  EXPECT_EQ(text("return gom:countOfObjectsInSet(40) .. ':' .. #gom:getAllGameObjectsInSet(41)"), "0:0");
  // Merely asking about indices 40 and 41 leaves entries for them in gom.sets.
  EXPECT_EQ(gom.sets.count(40) + gom.sets.count(41), 2u);
}

TEST_F(GOMLuaTest, RandomMembersComeFromTheHashOfTheCounter) {
  // Taken before any draw so the expected buckets can be computed from it below.
  const int32_t counter = gom.randomCounter;
  // An empty set answers "0" and does not consume a counter value, as the next line checks.
  EXPECT_EQ(text("return gom:getRandomGameObjectInSet(gom:createObjectSet('empty'))"), "0");
  EXPECT_EQ(gom.randomCounter, counter);

  // Kept in ascending id order, the order in which the bucket index is expected to pick members.
  const std::vector<uint64_t> members{0x15, 0x35, 0x55};
  for (uint64_t id : members) {
    placeStored(id, face, surfaceAt(direction));
    gom.addObjectToSet(id, 7);
  }
  for (int draw = 0; draw < 5; ++draw) {
    // Each draw hashes the counter value the manager holds at that draw (start plus draw number)
    // with the same fixed seed into one of 3 buckets, and the bucket indexes the members.
    const uint32_t k = murmurHash3Bucket(98364573223ULL, static_cast<uint32_t>(counter + draw), 3);
    EXPECT_EQ(text("return gom:getRandomGameObjectInSet(7)"), uniqueIDToString(members[k]));
  }
  // Five successful draws advance the counter by exactly five.
  EXPECT_EQ(gom.randomCounter, counter + 5);
}

TEST_F(GOMLuaTest, CallbackPropertiesHoldFunctionsOnly) {
  // For each property the value starts as nil, holds the very function it is given, and goes back
  // to nil when given false, so a non-function value is not kept.
  EXPECT_EQ(text("local f = function() end\n"
                 "local results = {}\n"
                 "for _, name in ipairs({ 'objectDynamicPhysicsChangedFunction',\n"
                 "    'objectMatrixChangedFunction', 'objectModelIndexFunction' }) do\n"
                 "  local before = gom[name]\n"
                 "  gom[name] = f\n"
                 "  local held = gom[name] == f\n"
                 "  gom[name] = false\n"
                 "  results[#results + 1] = tostring(before) .. '/' .. tostring(held) .. '/' .. tostring(gom[name])\n"
                 "end\n"
                 "return table.concat(results, ' ')"),
            "nil/true/nil nil/true/nil nil/true/nil");
  // The C++ side sees the clearing too: no model-index function is left behind.
  EXPECT_EQ(gom.objectModelIndexFunction, nullptr);
}

TEST_F(GOMLuaTest, FaceListsAreReadThroughFaceAndVertexIDs) {
  placeStored(0x35, face, surfaceAt(face->centerNormalized));
  placeStored(0x15, face, surfaceAt(face->centerNormalized, 1.0));
  // This id has no loaded object behind it, and the script call skips it: only 15 and 35 come
  // back.
  face->objectIDs->insert(0x75);  // gone
  const std::string faceID = uniqueIDToString(face->uniqueID);
  EXPECT_EQ(text("return table.concat(gom:getGameObjectsBelongingToFace('" + faceID + "'), ',')"), "15,35");
  // A face that is not loaded holds nothing.
  const FaceID unloaded = faceIDForDirectionAtLevel(-direction, 21);
  ASSERT_EQ(terrain.getFaceWithID(unloaded), nullptr);
  // Appending '' turns the length into a string for text().
  EXPECT_EQ(text("return #gom:getGameObjectsBelongingToFace('" + uniqueIDToString(unloaded) + "') .. ''"), "0");

  // Around a corner: the lists of its faces, one after the other.
  const TerrainFaceVert* corner = face->verts[0];
  // The expectation walks the corner's faces in their map order and each face's ids in set order,
  // keeping only ids whose object is loaded. The trailing comma on every entry matches the ',' the
  // script appends.
  std::string expected;
  for (const auto& [id, cornerFace] : corner->faces) {
    for (uint64_t objectID : *cornerFace->objectIDs) {
      if (gom.getObject(objectID)) expected += uniqueIDToString(objectID) + ",";
    }
  }
  // The placed objects sit on a face around this corner, so an empty expectation would mean the
  // comparison proves nothing.
  ASSERT_NE(expected, "");
  EXPECT_EQ(text("local ids = gom:getGameObjectsBelongingToFacesAroundVertex('" +
                 uniqueIDToString(corner->uniqueID) + "')\n"
                 "return table.concat(ids, ',') .. ','"),
            expected);
  // A vertex id that is not loaded gives an empty table and one log line, which shows the id in
  // decimal.
  ASSERT_EQ(terrain.getVert(0xfffffffffff), nullptr);
  EXPECT_EQ(text("return #gom:getGameObjectsBelongingToFacesAroundVertex('fffffffffff') .. ''"), "0");
  EXPECT_EQ(logLinesContaining("No vert found with id:17592186044415 in "
                               "luaGetGameObjectsBelongingToFacesAroundVertex").size(),
            1u);
}

TEST_F(GOMLuaTest, ObjectFunctionsAnswerForObjectsWithAndWithoutFaces) {
  placeStored(0x35, face, surfaceAt(direction));
  // Loaded straight into the manager with null current and owner faces, unlike placeStored.
  gom.loadObject(0x55, nullptr, nullptr, false, nullptr, nullptr, PHYSICS_TYPE_NONE, false,
                 RENDER_TYPE_STATIC, 4, surfaceAt(direction), glm::dmat3(1.0), glm::dvec3(0.0), 1.0f);
  // An object on a face reports the id of that face's first vertex.
  EXPECT_EQ(text("return gom:getCloseTerrainVertID('35')"), uniqueIDToString(face->verts[0]->uniqueID));
  // An object without a face and an id with no object both answer "0".
  EXPECT_EQ(text("return gom:getCloseTerrainVertID('55') .. gom:getCloseTerrainVertID('99')"), "00");
  // Only the object placed through placeStored counts as stored. The directly loaded 0x55 and the
  // unknown id do not.
  EXPECT_EQ(text("return tostring(gom:isStored('35')) .. tostring(gom:isStored('55')) .. tostring(gom:isStored('99'))"),
            "truefalsefalse");
  // Functions given an id that names no object do nothing.
  EXPECT_EQ(text("local p = vec3(0, 1, 0) local m = mat3()\n"
                 "gom:setPos('99', p) gom:updateMatrix('99', p, m) gom:setRotation('99', m)\n"
                 "gom:setDynamicPhysics('99', true) gom:removeAllSubmodels('99') gom:reloadModelIfNeededForObject('99')\n"
                 "return 'done'"),
            "done");

  const glm::dvec3 moved = surfaceAt(direction, 2.0);
  // Seventeen significant digits carry each double through the text of the script unchanged, which
  // the exact comparison on pos needs.
  run(fmt::format("gom:setPos('35', vec3({:.17g}, {:.17g}, {:.17g}))", moved.x, moved.y, moved.z));
  EXPECT_EQ(gom.getObject(0x35)->pos, moved);
}

TEST_F(GOMLuaTest, VelocitiesAndImpulsesReachOnlyBodiesThePhysicsWorldHas) {
  placeStored(0x35, face, surfaceAt(direction, 10.0), "crate");
  // 0x35 gets a dynamic body, while 0x55 below keeps the static one placeStored gives it.
  gom.getObject(0x35)->setDynamicPhysics(true);
  placeStored(0x55, face, surfaceAt(direction, 20.0), "crate");  // static
  // Emptied so the check further down sees only ids that the impulses themselves record.
  world.physics->dynamicObjectIDs.clear();

  // An unknown id gives the zero vector rather than an error.
  EXPECT_EQ(text("local v = gom:getLinearVelocity('99') return v.x .. v.y .. v.z"), "000");
  run("gom:applyImpulse('35', vec3(2, 0, 0)) gom:applyImpulse('35', vec3(0, 1, 0))\n"
      "gom:applyImpulse('55', vec3(5, 0, 0))");
  // The two impulses accumulate: (2,0,0) plus (0,1,0) leaves the velocity at 2,1,0.
  EXPECT_EQ(text("local v = gom:getLinearVelocity('35') return v.x .. ',' .. v.y .. ',' .. v.z"), "2,1,0");
  // Only the dynamic body is recorded. The impulse on the static 0x55 reaches no body, and its
  // velocity stays 0 below.
  EXPECT_EQ(world.physics->dynamicObjectIDs, std::set<uint64_t>{0x35});
  EXPECT_EQ(text("local v = gom:getLinearVelocity('55') return v.x .. ''"), "0");

  run("gom:setLinearVelocity('35', vec3(0, 0, 3)) gom:setAngularVelocity('35', vec3(1, 0, 0))");
  EXPECT_EQ(text("local v = gom:getLinearVelocity('35') local w = gom:getAngularVelocity('35')\n"
                 "return v.z .. ',' .. w.x"),
            "3,1");

  // Not finite: refused with a line each; the body keeps its motion and its place.
  world.physics->dynamicObjectIDs.clear();
  // Kept to show later that a physics step still moves the body after the refused calls.
  const btVector3 origin = world.physics->objectRecords.at(0x35).bodies.front()->getWorldTransform().getOrigin();
  // NaN, positive infinity and negative infinity, one in each call.
  for (const char* call : {"gom:setLinearVelocity('35', vec3(0/0, 0, 0))",
                           "gom:setAngularVelocity('35', vec3(0, math.huge, 0))",
                           "gom:applyImpulse('35', vec3(0, 0, -math.huge))"}) {
    SCOPED_TRACE(call);
    run(call);
    EXPECT_EQ(text("local v = gom:getLinearVelocity('35') local w = gom:getAngularVelocity('35')\n"
                   "return v.x .. ',' .. v.y .. ',' .. v.z .. ',' .. w.x .. ',' .. w.y .. ',' .. w.z"),
              "0,0,3,1,0,0");
  }
  // The two velocity setters share one message, so two lines are expected; the impulse gets its
  // own.
  EXPECT_EQ(logLinesContaining("ERROR: non-finite velocity for game object 35 refused").size(), 2u);
  EXPECT_EQ(logLinesContaining("ERROR: non-finite impulse for game object 35 refused").size(), 1u);
  EXPECT_TRUE(world.physics->dynamicObjectIDs.empty());
  // A step after the refusals must leave a finite position that has moved from the recorded
  // origin.
  world.stepPhysics(0.1);
  ASSERT_TRUE(world.physics->objectRecords.count(0x35));
  const btVector3 after = world.physics->objectRecords.at(0x35).bodies.front()->getWorldTransform().getOrigin();
  EXPECT_TRUE(std::isfinite(after.x()) && std::isfinite(after.y()) && std::isfinite(after.z()));
  EXPECT_NE(after, origin);
}

TEST_F(GOMLuaTest, FunctionsForSetsAndSubModelsReachTheManager) {
  for (uint64_t id : {0x15, 0x35}) {
    placeStored(id, face, surfaceAt(direction), "crate");
    gom.addObjectToSet(id, 3);
  }
  // The function is called once per member with its id, 15 before 35.
  EXPECT_EQ(text("local seen = {}\n"
                 "gom:callFunctionForObjectsInSet(3, function(id) seen[#seen + 1] = id end)\n"
                 "return table.concat(seen, ',')"),
            "15,35");

  // 'lid' goes on no placeholder and 'cap' on 'static_box'. The "or 1" falls back to 1 if the
  // render-type global is not defined in this state.
  run("gom:setSubModelForKey('15', 'lid', nil, " + std::to_string(modelIndex("barrel")) +
      ", 1, RENDER_TYPE_STATIC or 1, vec3(0, 0, 0), mat3(), true, nil)\n"
      "gom:setSubModelForKey('15', 'cap', 'static_box', " + std::to_string(modelIndex("hat")) +
      ", 1, 1, vec3(0, 1, 0), mat3(), false, nil)");
  EXPECT_EQ(gom.getObject(0x15)->subModels.size(), 2u);
  // Emptied so only the removals below show up in the queue.
  gom.readdQueue.clear();
  // Removing the absent key 'none' changes nothing. Removing 'lid' queues 0x15 once and leaves one
  // sub-model.
  run("gom:removeSubModelForKey('15', 'none') gom:removeSubModelForKey('15', 'lid')");
  EXPECT_EQ(gom.readdQueue, std::set<uint64_t>{0x15});
  EXPECT_EQ(gom.getObject(0x15)->subModels.size(), 1u);
  gom.readdQueue.clear();
  // 0x35 has no sub-models, so clearing them queues nothing for it.
  run("gom:removeAllSubmodels('15') gom:removeAllSubmodels('35')");
  EXPECT_EQ(gom.readdQueue, std::set<uint64_t>{0x15});
  EXPECT_TRUE(gom.getObject(0x15)->subModels.empty());
}

TEST_F(GOMLuaTest, QueriesGiveTablesOfIDsAndDistances) {
  const glm::dvec3 ground = surfaceAt(direction);
  // An empty model name with the rock type, so the type query below has something to match.
  placeStored(0x35, face, ground, "", typeIndex("rock"));
  gom.addObjectToSet(0x35, 2);
  // The exact surface point in full precision, so every query below is centred on the object
  // itself.
  const std::string p = "vec3(" + fmt::format("{:.17g}, {:.17g}, {:.17g}", ground.x, ground.y, ground.z) + ")";
  // At the object's own position the squared distance is 0. The sets query gives an (empty) entry
  // for set 5 too. The types query yields plain ids. The direction query runs from just below the
  // point to just above it, so the object lies straight ahead with a dot of 1.
  EXPECT_EQ(text("local all = gom:getAllGameObjectsWithinRadiusOfPos(" + p + ", 1e-5)\n"
                 "local inSet = gom:getGameObjectsInSetWithinRadiusOfPos(2, " + p + ", 1e-5)\n"
                 "local bySet = gom:getGameObjectsInSetsWithinNormalizedRadiusOfPos({ 2, 5 }, " + p +
                 ":normalize(), 1e-5)\n"
                 "local types = gom:getGameObjectsOfTypesWithinRadiusOfPos({ " + std::to_string(typeIndex("rock")) +
                 " }, " + p + ", 1e-6)\n"
                 "local ahead = gom:findObjectsInDirectionInSet(" + p + " * 0.999, " + p + " * 1.001, 0.5, 2, 0)\n"
                 "return all[1].objectID .. ':' .. all[1].distance2 .. ' ' .. inSet[1].objectID .. ' ' ..\n"
                 "  bySet[2][1].objectID .. ':' .. #bySet[5] .. ' ' .. types[1] .. ' ' ..\n"
                 "  ahead[1].objectID .. ':' .. string.format('%.3f', ahead[1].dot) .. ' ' ..\n"
                 "  tostring(gom:getGameObjectExistsInSetWithinRadiusOfPos(2, " + p + ", 1e-5))"),
            "35:0 35 35:0 35 35:1.000 true");
}

TEST_F(GOMLuaTest, BadArgumentsRaiseScriptErrors) {
  // A missing set name, and below a table where an id string belongs, must raise a Lua error
  // rather than be ignored.
  EXPECT_THROW(run("gom:createObjectSet()"), LuaException);
  EXPECT_THROW(run("gom:addObjectToSet({}, 1)"), LuaException);
  try {
    // Calling the method through a plain function value passes nil as the manager, which must fail
    // with this message.
    run("local f = gom.countOfObjectsInSet f(nil, 1)");
    ADD_FAILURE() << "no error";
  } catch (const LuaException& error) {
    EXPECT_NE(std::string(error.what()).find("calling function on nil object"), std::string::npos);
  }
}

// ---- The manager module and the manager's own steps ---------------------------------------------

TEST_F(GOMTest, TheModuleHearsOfEveryLoadedObjectWithItsLevelAndItsFacesTags) {
  // A direction on grassland, so the tag check below is not only about ocean.
  const glm::dvec3 grassland = directionWithBiomeTag(terrain, "grassland", 50 * kModelUnit);
  ASSERT_NE(grassland, glm::dvec3(0.0));
  // Splitting to 21 there lets the spawners place transient objects, each of which the module is
  // told about.
  splitAround(grassland, 21, 1e-6);
  LuaRef loaded = world.managerModule()["loaded"];
  ASSERT_GT(loaded.length(), 0);
  // One entry per object the manager holds, so no load went unreported.
  ASSERT_EQ(static_cast<size_t>(loaded.length()), gom.objects.size());
  const uint16_t grasslandTag = world.table->biomeTagIndexForName(world.table, "grassland");
  int withGrassland = 0;
  for (int i = 1; i <= loaded.length(); ++i) {
    LuaRef entry = loaded[i];
    // Ids reach the module as hex strings.
    const uint64_t id = std::stoull(LuaRef(entry["id"]).cast<std::string>(), nullptr, 16);
    // A transient id carries its face, which faceOfTransient recovers.
    const TerrainFace* face = terrain.getFaceWithID(faceOfTransient(id));
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(LuaRef(entry["level"]).cast<int>(), face->level);
    // The spawners of the base library placed it: its face is one of their levels.
    EXPECT_GE(face->level, 20);
    // The expected tags are those of the face's first vertex.
    std::set<int> expectedTags(face->verts[0]->biomeTags.begin(), face->verts[0]->biomeTags.end());
    std::set<int> tags;
    LuaRef table = entry["tags"];
    // Only the expected tags are looked up, so extra tags in the table are not caught here.
    for (int tag : expectedTags) {
      if (!LuaRef(table[static_cast<double>(tag)]).isNil()) tags.insert(tag);
    }
    EXPECT_EQ(tags, expectedTags);
    if (expectedTags.count(grasslandTag)) ++withGrassland;
  }
  // At least one object is on grassland, so the grassland tag was really exercised.
  EXPECT_GT(withGrassland, 0);
}

TEST_F(GOMTest, ASecondUnloadingOfAnObjectDoesNothing) {
  splitOcean(21);
  GameObject* object = placeStored(0x35, face, ground, "crate");
  gom.addObjectToSet(0x35, 4);
  // The first unloading marks the object, drops it from set 4 and from physics, but leaves its own
  // setIndices as they were.
  gom.objectWillBeUnloaded(object);
  EXPECT_TRUE(object->isUnloading);
  EXPECT_FALSE(gom.objectSet(4).objectIDs.count(0x35));
  EXPECT_EQ(object->setIndices, std::set<int32_t>{4});  // kept
  EXPECT_FALSE(object->inPhysics);
  // Put back by hand, so a second unloading that still did its work would remove it again.
  gom.objectSet(4).objectIDs.insert(0x35);
  // This time the object is already marked as unloading, and the membership survives.
  gom.objectWillBeUnloaded(object);
  EXPECT_TRUE(gom.objectSet(4).objectIDs.count(0x35));
}

TEST_F(GOMTest, ModelsAreBuiltOncePerIndex) {
  const Model* crate = gom.getModel(modelIndex("crate"));
  // The same pointer comes back, so the model is built once and cached under its index.
  EXPECT_EQ(gom.getModel(modelIndex("crate")), crate);
  EXPECT_FALSE(crate->faces.empty());
  // An index without model information: an empty model, never a failure.
  const Model* none = gom.getModel(4000);
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->faces.empty());
}

}  // namespace
}  // namespace gom_test
