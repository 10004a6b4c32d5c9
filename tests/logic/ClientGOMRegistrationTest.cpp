// Registering client objects with the renderer: render groups, instance records and slots,
// sub-model instances, and the baking of dynamic objects' vertices.
#include <cstring>
#include <functional>

#include <glm/gtc/quaternion.hpp>

#include "ClientGOMTestFixture.h"

namespace cgom_test {
namespace {

// Tests of how client objects are registered with the renderer. Static objects get a 16-float
// record in an instance set keyed by render group and model, with a slot that records its owner
// and, for sub-models, the sub-model's name. Dynamic objects instead have their faces, morph
// targets, edge decals or bone weights baked into vertex arrays. Each test builds models with the
// fixture, loads objects with `world.load`, and triggers registration through `gom.setModelIndex`
// or the other calls that add an object to the world. It then reads back `renderGroup`,
// `instanceKey`, `instanceSlot`, the sets' records or the baked vertices. `kToRender` is the
// factor that model-space lengths are multiplied by when baked or stored, as the scale checks
// below show.
constexpr double kToRender = ClientGOM::kModelToRender;
// Two triangles of grass, whose shared edge grows edge decals.
constexpr const char* kGrassDecals = "materialRemap = { decal = 'grass' }";

class ClientGOMRegistrationTest : public ClientGOMTest {
 protected:
  // The 16 floats of a record.
  static std::array<float, 16> floatsOf(const ObjectInstanceRecord& record) {
    std::array<float, 16> values;
    std::memcpy(values.data(), &record, sizeof(record));
    return values;
  }
  const ObjectInstanceRecord& recordOf(const ClientGameObject* o) {
    // Looks up the record through the object's own group, key and slot, so it also checks that
    // these three stay consistent with the set.
    return instanceSet(o->renderGroup, static_cast<uint32_t>(o->instanceKey)).records[static_cast<size_t>(o->instanceSlot)];
  }
  SubModel subModelOf(const Model* model, const std::string& node = "", glm::dvec3 offset = glm::dvec3(0.0)) {
    SubModel subModel;
    subModel.model = model;
    subModel.placeholderName = node;
    subModel.offset = offset;
    subModel.renderType = RENDER_TYPE_STATIC;
    return subModel;
  }
};

// Each case uses a fresh model, so the object always lands in slot 0 of its set. Its sub-model
// `part` uses the same model but may be put in a different group.
TEST_F(ClientGOMRegistrationTest, StaticRecordsGoToTheGroupTheirLevelAndSizeChoose) {
  struct Case {
    const char* name;
    float diagonal;
    float scale;
    int levelBelowFinest;
    bool hasVolume;
    int32_t renderType;
    int objectGroup;
    int subModelGroup;
  } cases[] = {
      {"small and coarse", 3.0f, 1.0f, 3, true, RENDER_TYPE_STATIC, 0, 3},
      {"without volume", 3.0f, 1.0f, 3, false, RENDER_TYPE_STATIC, 5, 5},
      {"transparent build", 3.0f, 1.0f, 3, true, RENDER_TYPE_STATIC_TRANSPARENT_BUILD, 6, 3},
      {"large and far", 4.0f, 1.0f, 6, true, RENDER_TYPE_STATIC, 2, 2},
      {"large at the fine edge of far", 4.0f, 1.0f, 5, true, RENDER_TYPE_STATIC, 3, 3},
      {"scaled up", 1.0f, 4.0f, 2, true, RENDER_TYPE_STATIC, 3, 3},
      {"fine and small", 1.5f, 1.0f, 1, true, RENDER_TYPE_STATIC, 1, 1},
      {"fine and large", 1.0f, 2.0f, 0, true, RENDER_TYPE_STATIC, 4, 4},
      {"coarsest drawn", 1.0f, 1.0f, 8, true, RENDER_TYPE_STATIC, 0, 0},
  };
  uint64_t id = 0x35;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t model = gom.addTestModel(triangleModel(1, glm::vec3(c.diagonal, 0.0f, 0.0f), c.hasVolume));
    ClientGameObject* o = world.load(id, faceOfLevel(finest() - c.levelBelowFinest), at(1.0), c.renderType,
                                     false, 4, glm::dmat3(1.0), c.scale);
    o->subModels["part"] = subModelOf(gom.getModel(model));
    gom.setModelIndex(id, model);
    ASSERT_TRUE(o->inRenderer);
    EXPECT_EQ(o->instanceKey, model);
    EXPECT_EQ(o->renderGroup, c.objectGroup);
    ASSERT_EQ(o->subModelInstances.count("part"), 1u);
    EXPECT_EQ(o->subModelInstances.at("part").renderGroup, c.subModelGroup);
    EXPECT_EQ(instanceSet(c.objectGroup, static_cast<uint32_t>(model)).slotOwners[0], id);
    id += 0x20;
  }
}

TEST_F(ClientGOMRegistrationTest, ObjectsMoreThanEightLevelsAboveTheFinestAreNotRegistered) {
  const int32_t model = gom.addTestModel(triangleModel());
  // Nine levels above the finest is one past the coarsest drawn level (eight below, group 0 in the
  // table above).
  ClientGameObject* o = placeWithModel(0x35, model, finest() - 9);
  EXPECT_FALSE(o->inRenderer);
  EXPECT_EQ(o->instanceKey, -1);
  // Group 0's sets stay empty, so not even an instance set is created for the model.
  EXPECT_TRUE(gom.instanceSets[0].empty());
}

TEST_F(ClientGOMRegistrationTest, AModelWithoutGeometryRegistersOnlyItsSubModels) {
  Model empty;
  empty.hasVolume = true;
  empty.placeholders["top"].translation = glm::vec3(0.0f, 3.0f, 0.0f);
  // The model has volume and a placeholder but no faces, so only its sub-models have anything to
  // draw.
  const int32_t emptyModel = gom.addTestModel(std::move(empty));
  const int32_t part = gom.addTestModel(triangleModel());
  ClientGameObject* o = world.load(0x35, leaf, at(1.0));
  o->subModels["lamp"] = subModelOf(gom.getModel(part), "top");
  o->subModels["lamp"].children["bulb"] = subModelOf(gom.getModel(part));
  gom.setModelIndex(0x35, emptyModel);
  EXPECT_TRUE(o->inRenderer);
  EXPECT_EQ(o->instanceKey, -1);
  ASSERT_EQ(o->subModelInstances.count("lamp"), 1u);
  // A nested child's instance is named after its parent with `_sub_` between the two keys.
  EXPECT_EQ(o->subModelInstances.count("lamp_sub_bulb"), 1u);
  // The lamp and its nested bulb share one model and one group, so both records go to the same
  // set.
  EXPECT_EQ(instanceSet(o->subModelInstances.at("lamp").renderGroup, static_cast<uint32_t>(part)).count, 2);
}

TEST_F(ClientGOMRegistrationTest, AnObjectsRecordHoldsItsPlacementRotationAndExtraData) {
  const int32_t model = gom.addTestModel(triangleModel());
  const glm::dmat3 quarterTurn(glm::rotate(glm::dmat4(1.0), glm::half_pi<double>(), glm::dvec3(0.0, 0.0, 1.0)));
  ClientGameObject* o = world.load(0x35, leaf, at(1.0), RENDER_TYPE_STATIC, false, 4, quarterTurn);
  // The origin sits a tiny step from the object along x only, so the record's position offset
  // should be non-zero in x and near zero in y and z.
  gom.origin = o->pos - glm::dvec3(1e-5, 0.0, 0.0);
  const float extra[4] = {1.5f, -2.0f, 3.25f, 4.0f};
  std::memcpy(o->extraRenderData, extra, sizeof(extra));
  gom.setModelIndex(0x35, model);
  const std::array<float, 16> f = floatsOf(recordOf(o));
  EXPECT_FLOAT_EQ(f[0], 1.0f);
  EXPECT_NEAR(f[1], 0.0f, 1e-6f);
  EXPECT_NEAR(f[2], 0.0f, 1e-6f);
  EXPECT_FLOAT_EQ(f[3], 0.011920929f);
  // Fixes the quaternion's sign by its w component, since q and -q are the same rotation and
  // either may be stored.
  const float sign = f[7] < 0.0f ? -1.0f : 1.0f;
  EXPECT_NEAR(sign * f[4], 0.0f, 1e-7f);
  EXPECT_NEAR(sign * f[5], 0.0f, 1e-7f);
  EXPECT_FLOAT_EQ(sign * f[6], -0.70710677f);
  EXPECT_FLOAT_EQ(sign * f[7], 0.70710677f);
  // Floats 8 to 11 hold a sub-model's offset and stay zero for the object's own record.
  for (int i = 8; i < 12; ++i) EXPECT_EQ(f[static_cast<size_t>(i)], 0.0f);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f[static_cast<size_t>(12 + i)], extra[i]);
  // Writing a record must mark its set as changed so that it is uploaded again.
  EXPECT_TRUE(instanceSet(o->renderGroup, static_cast<uint32_t>(model)).changed);
}

TEST_F(ClientGOMRegistrationTest, ASubModelsRecordHoldsItsOffsetFromTheObjectAtItsNode) {
  Model parent = triangleModel();
  parent.placeholders["node"].translation = glm::vec3(0.0f, 2.0f, 0.0f);
  const int32_t parentModel = gom.addTestModel(std::move(parent));
  const int32_t part = gom.addTestModel(triangleModel());
  ClientGameObject* o = world.load(0x35, leaf, at(1.0), RENDER_TYPE_STATIC, false, 4, glm::dmat3(1.0), 2.0f);
  o->subModels["hat"] = subModelOf(gom.getModel(part), "node", glm::dvec3(1.0, 0.0, 0.0));
  gom.setModelIndex(0x35, parentModel);
  const SubModelInstance& instance = o->subModelInstances.at("hat");
  const std::array<float, 16> f =
      floatsOf(instanceSet(instance.renderGroup, static_cast<uint32_t>(part)).records[static_cast<size_t>(instance.slot)]);
  EXPECT_FLOAT_EQ(f[8], 0.023841858f);
  // The offset (1, 0, 0) plus the node's (0, 2, 0), scaled by 2, is (2, 4, 0), and floats 8 and 9
  // keep that 1 : 2 ratio with float 10 at zero.
  EXPECT_FLOAT_EQ(f[9], 0.047683716f);
  EXPECT_EQ(f[10], 0.0f);
  EXPECT_FLOAT_EQ(f[11], 4.0f);
  // The record's scale float is the object's scale 2 times `kToRender`.
  EXPECT_FLOAT_EQ(f[3], static_cast<float>(2.0 * kToRender));
  // The instance's world position is the object's position plus that scaled offset (2, 4, 0)
  // divided by 2^23.
  expectNear(instance.pos, o->pos + glm::dvec3(2.0, 4.0, 0.0) / 8388608.0);
}

TEST_F(ClientGOMRegistrationTest, AFreedSlotTakesTheLastRecordAndItsOwnerFollows) {
  const int32_t model = gom.addTestModel(triangleModel());
  for (bool lastIsSubModel : {false, true}) {
    SCOPED_TRACE(lastIsSubModel ? "the last record is a sub-model's" : "the last record is an object's");
    // Each pass uses a different ID range, so the objects of the first pass never clash with those
    // of the second.
    const uint64_t base = lastIsSubModel ? 0x1000 : 0x2000;
    ClientGameObject* a = world.load(base + 0x15, leaf, at(1.0));
    ClientGameObject* b = world.load(base + 0x35, leaf, at(2.0));
    // With a sub-model on b, the three records are a's, b's and b's `part`, and the last is a
    // sub-model's. Without one, a third object c fills the last slot.
    if (lastIsSubModel) b->subModels["part"] = subModelOf(gom.getModel(model));
    gom.setModelIndex(a->uniqueID, model);
    gom.setModelIndex(b->uniqueID, model);
    ClientGameObject* c = lastIsSubModel ? b : world.load(base + 0x55, leaf, at(3.0));
    if (!lastIsSubModel) gom.setModelIndex(c->uniqueID, model);
    InstanceSet& set = instanceSet(a->renderGroup, static_cast<uint32_t>(model));
    ASSERT_EQ(set.count, 3);
    const std::array<float, 16> last = floatsOf(set.records[2]);
    // Cleared so that the check after the removal shows the removal itself marked the set.
    set.changed = false;

    gom.removeObject(a->uniqueID);
    EXPECT_EQ(set.count, 2);
    EXPECT_TRUE(set.changed);
    // Removing a, in slot 0, moves the last record into slot 0. Its owner's slot, or its
    // sub-model's slot and name, must follow it.
    EXPECT_EQ(floatsOf(set.records[0]), last);
    EXPECT_EQ(set.slotOwners[0], c->uniqueID);
    if (lastIsSubModel) {
      EXPECT_EQ(b->subModelInstances.at("part").slot, 0);
      EXPECT_EQ(set.slotSubModels.at(0), "part");
      EXPECT_EQ(b->instanceSlot, 1);
    } else {
      EXPECT_EQ(c->instanceSlot, 0);
      EXPECT_EQ(set.slotSubModels.count(0), 0u);
    }
    gom.removeObject(b->uniqueID);
    if (!lastIsSubModel) gom.removeObject(c->uniqueID);
    EXPECT_EQ(set.count, 0);
    // Once every owner is removed the set is empty, with no stale sub-model names left behind.
    EXPECT_TRUE(set.slotSubModels.empty());
  }
}

TEST_F(ClientGOMRegistrationTest, SecondRegistrationsAreRefusedWithTheirLines) {
  const int32_t model = gom.addTestModel(triangleModel());
  ClientGameObject* o = world.load(0x35, leaf, at(1.0));
  o->subModels["part"] = subModelOf(gom.getModel(model));
  gom.setModelIndex(0x35, model);
  gom.addObjectToRenderer(o);
  gom.addSubModelToRenderer(o, o->model, o->rotation, o->pos, o->scale, "part", o->subModels.at("part"));
  // Each duplicate call logs its own error line once.
  EXPECT_EQ(logLinesContaining("Error, object already added to renderer").size(), 1u);
  EXPECT_EQ(logLinesContaining("ERROR: Trying to addSubModelToRenderer already added.").size(), 1u);
  // The refused calls add no records: the set still holds only the object's record and its
  // sub-model's.
  EXPECT_EQ(instanceSet(o->renderGroup, static_cast<uint32_t>(model)).count, 2);
}

// An object can enter the world before it has a model (a switch of its physics or transparency, or
// shown again): it is then registered without one, and the model it gets later replaces that.
TEST_F(ClientGOMRegistrationTest, AModelGivenAfterTheObjectEnteredTheWorldWithoutOneIsRegistered) {
  // Installs scripts under which the objects get no model of their own.
  lua(kRecordFunctionProperties);  // the scripts give the objects no model of their own
  const int32_t model = gom.addTestModel(triangleModel());
  struct Case {
    const char* name;
    bool loadedDynamic;
    std::function<void(ClientGameObject*)> enter;
    int32_t renderType;
  };
  const Case cases[] = {
      {"a switch to dynamic physics", false, [](ClientGameObject* o) { o->setDynamicPhysics(true); },
       RENDER_TYPE_DYNAMIC},
      {"a switch to static physics", true, [](ClientGameObject* o) { o->setDynamicPhysics(false); },
       RENDER_TYPE_STATIC},
      {"a server update switching to dynamic physics", false,
       [&](ClientGameObject* o) {
         ObjectUpdateData update;
         update.objectTypeIndex = o->objectTypeIndex;
         update.pos = o->pos;
         update.renderType = RENDER_TYPE_DYNAMIC;
         update.dynamicPhysics = true;
         update.stored = true;
         gom.applyObjectUpdate(o->uniqueID, update);
       },
       RENDER_TYPE_DYNAMIC},
      {"a transparent build", false,
       [&](ClientGameObject* o) { lua(manager() + ":setTransparentBuildObject('" + uniqueIDToString(o->uniqueID) + "', true)"); },
       RENDER_TYPE_STATIC_TRANSPARENT_BUILD},
      {"shown again", false,
       [&](ClientGameObject* o) {
         const std::string id = uniqueIDToString(o->uniqueID);
         lua(manager() + ":setHidden('" + id + "', true) " + manager() + ":setHidden('" + id + "', false)");
       },
       RENDER_TYPE_STATIC},
  };
  uint64_t id = 0x15;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    id += 0x20;
    ClientGameObject* o = world.load(id, leaf, at(1.0), c.loadedDynamic ? RENDER_TYPE_DYNAMIC : RENDER_TYPE_STATIC,
                                     c.loadedDynamic);
    c.enter(o);
    ASSERT_EQ(gom.getClientObject(id), o);
    ASSERT_EQ(o->renderType, c.renderType);
    ASSERT_EQ(o->model, nullptr);
    ASSERT_TRUE(o->inRenderer) << "registered without a model";
    // Cleared so that the check for dynamic objects below reflects only what `setModelIndex`
    // marks.
    gom.renderChangedObjectIDs.clear();

    gom.setModelIndex(id, model);
    EXPECT_EQ(o->model, gom.getModel(model));
    EXPECT_TRUE(o->inRenderer);
    if (c.renderType == RENDER_TYPE_DYNAMIC) {
      EXPECT_EQ(o->renderGroup, kDynamicObjectRenderGroup);
      // The triangle model has one face, so baking it gives three vertices.
      EXPECT_EQ(o->bakedVertices.size(), 3u);
      EXPECT_TRUE(gom.renderChangedObjectIDs.count(id));
    } else {
      EXPECT_EQ(o->instanceKey, model);
      // Stops this case here if the key is wrong, since the set looked up below would belong to
      // another model.
      if (o->instanceKey != model) continue;
      // A transparent build goes to group 6. Any other static object on the leaf goes to group 1,
      // the group of fine, small objects.
      EXPECT_EQ(o->renderGroup, c.renderType == RENDER_TYPE_STATIC_TRANSPARENT_BUILD ? 6 : 1);
      const InstanceSet& set = instanceSet(o->renderGroup, static_cast<uint32_t>(model));
      ASSERT_LT(o->instanceSlot, set.count);
      EXPECT_EQ(set.slotOwners[static_cast<size_t>(o->instanceSlot)], id);
    }
  }
  // Replacing the model-less registration must not be taken for a second registration.
  EXPECT_TRUE(logLinesContaining("Error, object already added to renderer").empty());
}

// --- Baking ----------------------------------------------------------------------------------------

Model morphingModel() {
  Model model = triangleModel();
  MorphTriangle first{}, second{};
  for (int c = 0; c < 3; ++c) {
    first.positions[c] = glm::vec3(0.0f, 1.0f, 0.0f);
    first.normals[c] = glm::vec3(1.0f, 0.0f, 0.0f);
    second.positions[c] = glm::vec3(0.0f, 0.0f, 5.0f);
    second.normals[c] = glm::vec3(0.0f, 0.0f, 1.0f);
  }
  // The face points at two morph triangles, appended after any the model already has. The first
  // moves each corner by (0, 1, 0) and its normal by (1, 0, 0), the second by (0, 0, 5) and (0, 0,
  // 1).
  model.faces[0].morphTargets = {static_cast<uint32_t>(model.morphTriangles.size()), 2};
  model.morphTriangles.insert(model.morphTriangles.end(), {first, second});
  model.morphTargetCount = 2;
  return model;
}

TEST_F(ClientGOMRegistrationTest, DynamicObjectsAreBakedWithTheScriptsMorphWeights) {
  const int32_t model = gom.addTestModel(morphingModel());
  const Model& source = *gom.getModel(model);
  struct Case {
    const char* weights;
    float first;
    float second;
  } cases[] = {{"{ 0.5 }", 0.5f, 0.0f}, {"{ 0/0, 1 }", 0.0f, 1.0f}, {"{ 'much', math.huge }", 0.0f, 0.0f},
               {"nil", 0.0f, 0.0f}};
  uint64_t id = 0x35;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.weights);
    lua(std::string("clientGOMTest.hooks.initialMorphTargetWeightsForObject = function(id, n) weightArgs = { id, n } "
                    "return ") + c.weights + " end");
    ClientGameObject* o = placeWithModel(id, model, -1, RENDER_TYPE_DYNAMIC, true, 2.0f);
    EXPECT_EQ(lua("return weightArgs[1] .. ' ' .. weightArgs[2]").cast<std::string>(), uniqueIDToString(id) + " 2");
    ASSERT_EQ(o->bakedVertices.size(), 3u);
    EXPECT_EQ(o->renderGroup, kDynamicObjectRenderGroup);
    EXPECT_TRUE(gom.renderChangedObjectIDs.count(id));
    const bool morphed = std::string(c.weights) != "nil";
    for (int corner = 0; corner < 3; ++corner) {
      const ObjectVertex& v = o->bakedVertices[static_cast<size_t>(corner)];
      // The morph triangles act as offsets added to the base, each times its weight. For weight
      // 0.5 on the first target a corner rises by 0.5 in y.
      const glm::vec3 p = source.faces[0].positions[corner] + c.first * glm::vec3(0, 1, 0) + c.second * glm::vec3(0, 0, 5);
      const float factor = static_cast<float>(2.0 * kToRender);
      EXPECT_EQ(v.position, p * factor);
      glm::vec3 n = glm::vec3(0, 1, 0) + c.first * glm::vec3(1, 0, 0) + c.second * glm::vec3(0, 0, 1);
      // Only morphed normals are renormalised. The weight-0.5 case gives (0.5, 1, 0), which has
      // length about 1.118 before scaling.
      if (morphed) n *= 1.0f / glm::length(n);
      int8_t expected[4];
      encodeVector(n, expected);
      EXPECT_EQ(std::vector<int8_t>(v.normal, v.normal + 4), std::vector<int8_t>(expected, expected + 4));
      EXPECT_EQ(v.uv, source.faces[0].texCoords[corner]);
    }
    id += 0x20;
  }
  // A script that unloads the object while it is registered leaves nothing behind.
  lua("clientGOMTest.hooks.initialMorphTargetWeightsForObject = function(id) " + manager() +
      ":setHidden(id, true) return nil end");
  ClientGameObject* hidden = placeWithModel(0x1035, model, -1, RENDER_TYPE_DYNAMIC, true);
  EXPECT_FALSE(hidden->inRenderer);
  // Registration is then expected to undo itself, leaving the object outside the renderer with
  // nothing baked.
  EXPECT_TRUE(hidden->bakedVertices.empty());
}

TEST_F(ClientGOMRegistrationTest, EdgeDecalsAreScaledAroundAnUnscaledCentre) {
  const int32_t model = fileModel("tests/decal_pair.glb", kGrassDecals);
  ClientGameObject* o = placeWithModel(0x35, model, -1, RENDER_TYPE_DYNAMIC, true, 3.0f);
  const Model& source = *o->model;
  ASSERT_FALSE(source.edgeDecals.empty());
  // Each decal quad is baked as two triangles, six vertices.
  ASSERT_EQ(o->bakedEdgeDecalVertices.size(), source.edgeDecals.size() * 6);
  const float factor = static_cast<float>(3.0 * kToRender);
  for (size_t d = 0; d < source.edgeDecals.size(); ++d) {
    const EdgeDecalQuad& decal = source.edgeDecals[d];
    for (int i = 0; i < 6; ++i) {
      const ObjectDecalVertex& v = o->bakedEdgeDecalVertices[d * 6 + static_cast<size_t>(i)];
      EXPECT_EQ(v.position, decal.corners[kDecalCorners[i]] * factor);
      // The edge centre is the midpoint of corners 0 and 1 taken before scaling, while the
      // position is scaled by 3 times `kToRender`.
      EXPECT_EQ(v.edgeCentre, (decal.corners[0] + decal.corners[1]) * 0.5f);
    }
  }
  EXPECT_EQ(o->renderGroup, kDynamicObjectRenderGroup);
}

TEST_F(ClientGOMRegistrationTest, SkinnedModelsBakeTheBonedVertexKinds) {
  ClientGameObject* walker = placeWithModel(0x35, namedModel("walker"), -1, RENDER_TYPE_DYNAMIC, true);
  const Model& source = *walker->model;
  ASSERT_TRUE(source.skinned);
  EXPECT_TRUE(walker->boned);
  // A skinned model fills only the boned vertex array and leaves the plain one empty.
  EXPECT_TRUE(walker->bakedVertices.empty());
  ASSERT_EQ(walker->bakedBonedVertices.size(), source.faces.size() * 3);
  // Checks every 97th face only, which keeps the loop short on a large model.
  for (size_t f = 0; f < source.faces.size(); f += 97) {
    for (int c = 0; c < 3; ++c) {
      const ObjectBonedVertex& v = walker->bakedBonedVertices[f * 3 + static_cast<size_t>(c)];
      EXPECT_EQ(v.boneIndices[0], source.faces[f].boneIndices[c][0]);
      EXPECT_EQ(v.boneIndices[1], source.faces[f].boneIndices[c][1]);
      EXPECT_EQ(v.boneWeight, source.faces[f].boneWeights[c]);
      EXPECT_EQ(v.position, source.faces[f].positions[c] * static_cast<float>(kToRender));
    }
  }
  EXPECT_TRUE(gom.bonedDynamicObjects.count(walker));

  // A copy of the decal model marked skinned, with one corner's bone index and weight set to
  // values that cannot come from the file.
  Model skinnedDecals = *gom.getModel(fileModel("tests/decal_pair.glb", kGrassDecals));
  skinnedDecals.skinned = true;
  skinnedDecals.edgeDecals[0].boneIndices[1][0] = 3;
  skinnedDecals.edgeDecals[0].boneWeights[1] = 77;
  ClientGameObject* o = placeWithModel(0x55, gom.addTestModel(std::move(skinnedDecals)), -1, RENDER_TYPE_DYNAMIC, true);
  ASSERT_FALSE(o->bakedBonedEdgeDecalVertices.empty());
  // Skinned decals go only to the boned decal array.
  EXPECT_TRUE(o->bakedEdgeDecalVertices.empty());
  const ObjectBonedDecalVertex& odd = o->bakedBonedEdgeDecalVertices[1];  // corner 1: the edge's end
  EXPECT_EQ(odd.boneIndices[0], 3);
  EXPECT_EQ(odd.boneWeight, 77);
  // Checks the boned decal vertex stays 56 bytes.
  EXPECT_EQ(sizeof(odd), 56u);
}

TEST(ClientGOMBaking, NestedSubModelsArePlacedInTheirParentsSpace) {
  Model parent = triangleModel();
  parent.placeholders["node"].translation = glm::vec3(0.0f, 2.0f, 0.0f);
  Model part = triangleModel();
  SubModel nested;
  nested.model = &part;
  nested.placeholderName = "node";
  nested.offset = glm::dvec3(1.0, 0.0, 0.0);
  nested.scale = 2.0;
  nested.rotation = glm::angleAxis(glm::half_pi<float>(), glm::vec3(0.0f, 0.0f, 1.0f));
  nested.children["inner"].model = &part;
  // The nested sub-model hangs at the parent's node, offset by (1, 0, 0), doubled and turned a
  // quarter about z. It has a child of its own with default placement.
  std::map<std::string, SubModel> children{{"n", nested}};

  std::vector<ObjectVertex> vertices;
  std::vector<ObjectDecalVertex> decals;
  // The parent's own face is baked first, so the nested vertices start at index 3.
  bakeFaces(parent, 1.0, nullptr, vertices);
  flattenNestedSubModels(parent, children, glm::dmat3(1.0), glm::dvec3(0.0), 1.0, vertices, decals);
  // Each of the three triangle models adds three vertices, 3 × 3 = 9.
  ASSERT_EQ(vertices.size(), 9u) << "the parent's face, the nested one and its own nested one";
  // Corner 1 of the nested triangle, (1, 0, 0): turned back a quarter, doubled, moved to the node.
  const ObjectVertex& v = vertices[4];
  EXPECT_NEAR(v.position.x, static_cast<float>(1.0 * kToRender), 1e-7f);
  EXPECT_NEAR(v.position.y, 0.0f, 1e-7f);
  EXPECT_NEAR(v.position.z, 0.0f, 1e-7f);
  // The encoded normal is a signed byte per axis, so a unit x normal encodes as about 127.
  EXPECT_NEAR(v.normal[0], 127, 1) << "the up normal turned a quarter back";
  EXPECT_EQ(v.normal[1], 0);
  EXPECT_EQ(v.uv, part.faces[0].texCoords[1]);
  // Triangle models have no edge decals, so nesting adds none.
  EXPECT_TRUE(decals.empty());
}

}  // namespace
}  // namespace cgom_test
