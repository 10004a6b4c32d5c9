// The vertices and keys of model views and game-object views: recolouring, attachments at named
// nodes and skinned models, on model records built here and the main thread's material table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <glm/gtc/quaternion.hpp>

#include "render/CacheTestSupport.h"
#include "render/ModelViewVertices.h"
#include "render/RenderTestSupport.h"

namespace {

// Builds a face whose corners sit at at, at plus one and at plus two along x. colorA is four bytes
// of colour and colorB four bytes of colour + 1, so a test can tell which word reached a vertex.
// Every corner uses bone index 3 with weight 200, which the skinned case reads back.
ModelFace face(int32_t material, const glm::vec3& at, uint8_t colour) {
  ModelFace f{};
  for (int c = 0; c < 3; ++c) {
    f.positions[c] = at + glm::vec3(float(c), 0.0f, 0.0f);
    f.normals[c] = glm::vec3(1.0f, 0.0f, 0.0f);
    f.tangents[c] = glm::vec3(0.0f, 0.0f, 1.0f);
    f.texCoords[c] = glm::vec2(0.5f, float(c));
    f.boneIndices[c][0] = 3;
    f.boneWeights[c] = 200;
  }
  std::memset(f.colorA, colour, 4);
  std::memset(f.colorB, colour + 1, 4);
  f.materialIndex = material;
  return f;
}

// Builds a decal whose far corners are the edge a–b raised by 1 on z. Its colour words 77 and 78
// differ from every face word, so a decal that took a face's or a material's word would show.
EdgeDecalQuad decal(const glm::vec3& a, const glm::vec3& b) {
  EdgeDecalQuad d{};
  d.corners[0] = a;
  d.corners[1] = b;
  d.corners[2] = a + glm::vec3(0, 0, 1);
  d.corners[3] = b + glm::vec3(0, 0, 1);
  d.startNormal = glm::vec3(1, 0, 0);
  d.endNormal = glm::vec3(1, 0, 0);
  d.quadNormal = glm::vec3(1, 0, 0);
  std::memset(d.colorA, 77, 4);
  std::memset(d.colorB, 78, 4);
  return d;
}

// Widens the four bytes to int, so a failed EXPECT_EQ prints numbers rather than characters and
// can be compared with brace lists; there is one overload for unsigned and one for signed bytes.
std::vector<int> bytes(const uint8_t v[4]) { return {v[0], v[1], v[2], v[3]}; }
std::vector<int> bytes(const int8_t v[4]) { return {v[0], v[1], v[2], v[3]}; }

// Gives the four bytes of a table material's packedColor in memory order. These are the bytes a
// remapped or overridden face is expected to carry in materialA.
std::vector<int> word(const MaterialTable& materials, int32_t index) {
  const VXMaterial* m = materials.materialWithIndex(index);
  EXPECT_NE(m, nullptr) << index;
  uint8_t w[4];
  std::memcpy(w, &m->packedColor, 4);
  return bytes(w);
}

TEST(ModelViewVertices, Keys) {
  // The model-view key is the model index, then the override, then each remap pair in ascending
  // source order: {9,1} is written after {3,7}. Each item is followed by '_'.
  EXPECT_EQ(modelViewBuffersKey(12, {{3, 7}}, -1), "12_-1_3_7_");
  EXPECT_EQ(modelViewBuffersKey(12, {{9, 1}, {3, 7}}, 2), "12_2_3_7_9_1_");
  EXPECT_EQ(modelViewBuffersKey(-4, {}, -1), "-4_-1_");
  // The game-object key is the model index and '_', then per node its name, model index, '_' and
  // the scale with two decimals.
  EXPECT_EQ(gameObjectViewBuffersKey(12, {{"hat", {5, 0.5}}}), "12_hat5_0.50");
  // Nodes come in name order, so arm precedes hat, and 1/3 is written as 0.33.
  EXPECT_EQ(gameObjectViewBuffersKey(12, {{"hat", {5, 0.5}}, {"arm", {3, 1.0 / 3.0}}}), "12_arm3_0.33hat5_0.50");
  EXPECT_EQ(gameObjectViewBuffersKey(7, {}), "7_");
}

TEST(ModelViewVertices, RemapWinsOverTheOverrideAndWordBIsZero) {
  const MaterialTable& materials = *render_test::sharedCache().materials;
  Model model;
  model.modelIndex = 12;
  model.faces = {face(5, {0, 0, 0}, 10), face(6, {0, 1, 0}, 20), face(5, {0, 2, 0}, 30)};
  model.edgeDecals = {decal({0, 0, 0}, {1, 0, 0})};

  // The remap applies to faces by their own material: 5 covers faces 0 and 2, and 6 covers face 1.
  // The override fills whatever the remap leaves, so with {5→9} and 2, face 1 gets material 2.
  // With neither, each face's own colorA bytes pass through.
  struct Case {
    const char* name;
    std::map<int32_t, int32_t> remap;
    int32_t overrideMaterial;
    std::vector<std::vector<int>> faceWords;
  } cases[] = {
      {"remap and override", {{5, 9}}, 2, {word(materials, 9), word(materials, 2), word(materials, 9)}},
      {"override alone", {}, 2, {word(materials, 2), word(materials, 2), word(materials, 2)}},
      {"remap alone", {{6, 9}}, -1, {{10, 10, 10, 10}, word(materials, 9), {30, 30, 30, 30}}},
      {"neither", {}, -1, {{10, 10, 10, 10}, {20, 20, 20, 20}, {30, 30, 30, 30}}},
  };
  for (const Case& c : cases) {
    const ModelViewVertices v = modelViewVertices(model, materials, c.remap, c.overrideMaterial);
    // Three faces of three corners give nine vertices, and i / 3 picks the face a vertex came
    // from.
    ASSERT_EQ(v.triangles.size(), 9u) << c.name;
    for (size_t i = 0; i < 9; ++i) {
      EXPECT_EQ(bytes(v.triangles[i].materialA), c.faceWords[i / 3]) << c.name << " vertex " << i;
      // In a model view, materialB is zero in every case, whatever colorB the face held.
      EXPECT_EQ(bytes(v.triangles[i].materialB), (std::vector<int>{0, 0, 0, 0})) << c.name;
    }
    // One decal gives six vertices, two triangles. Its own colorA survives remap and override
    // alike, while materialB is zeroed as for faces.
    ASSERT_EQ(v.decals.size(), 6u);
    EXPECT_EQ(bytes(v.decals[0].materialA), (std::vector<int>{77, 77, 77, 77})) << "decals keep their own word";
    EXPECT_EQ(bytes(v.decals[5].materialB), (std::vector<int>{0, 0, 0, 0}));
  }

  // A material the table lacks keeps the faces' own words, with one line.
  const int lines = render_test::mainLogCount("names a material the material table lacks");
  const ModelViewVertices missing = modelViewVertices(model, materials, {{5, 100000}}, 100001);
  EXPECT_EQ(bytes(missing.triangles[0].materialA), (std::vector<int>{10, 10, 10, 10}));
  EXPECT_EQ(bytes(missing.triangles[3].materialA), (std::vector<int>{20, 20, 20, 20}));
  EXPECT_EQ(render_test::mainLogCount("names a material the material table lacks"), lines + 1);
}

// The parent, model 1, has one face at the origin and two nodes. "hat" turns a quarter about z and
// moves by (1,0,0), and "arm" is the identity. The attached model 5 has one face starting at x = 1
// and a decal along x from 1 to 3.
class GameObjectViewVerticesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parent.modelIndex = 1;
    parent.faces = {face(1, {0, 0, 0}, 1)};
    NodeTransform hat;
    hat.rotation = glm::angleAxis(float(M_PI / 2), glm::vec3(0, 0, 1));
    hat.translation = glm::vec3(1, 0, 0);
    hat.scale = glm::vec3(7.0f);  // the node's own scale plays no part
    parent.placeholders["hat"] = hat;
    parent.placeholders["arm"] = NodeTransform{};
    attached.modelIndex = 5;
    attached.faces = {face(2, {1, 0, 0}, 2)};
    attached.edgeDecals = {decal({1, 0, 0}, {3, 0, 0})};
  }
  // The loader records every index it is asked for in asked. It returns the attached model only
  // for its index 5 and nullptr for any other.
  GameObjectViewVertices build(const Model& model, const std::map<std::string, SubModelAttachment>& subModels) {
    return gameObjectViewVertices(model, subModels, [&](int32_t index) -> const Model* {
      asked.push_back(index);
      return index == attached.modelIndex ? &attached : nullptr;
    });
  }
  Model parent, attached;
  std::vector<int32_t> asked;
};

TEST_F(GameObjectViewVerticesTest, AttachmentIsTurnedScaledAndMovedIntoTheParent) {
  const GameObjectViewVertices v = build(parent, {{"hat", {5, 2.0}}});
  // The loader is asked exactly once, for model 5.
  EXPECT_EQ(asked, std::vector<int32_t>{5});
  // The parent's three vertices come first, then the attachment's three.
  ASSERT_EQ(v.triangles.size(), 6u);
  EXPECT_TRUE(v.bonedTriangles.empty());
  EXPECT_EQ(v.triangles[0].position, glm::vec3(0, 0, 0)) << "the parent's own vertices come first, unchanged";
  // Corner (1,0,0) is scaled by 2 to (2,0,0), turned to (0,2,0) and moved to (1,2,0). The normal
  // (1,0,0) turns to +y, and the +z tangent is unchanged by a turn about z.
  const ObjectVertex& moved = v.triangles[3];  // the attached corner at (1, 0, 0)
  EXPECT_NEAR(moved.position.x, 1.0f, 1e-6f);
  EXPECT_NEAR(moved.position.y, 2.0f, 1e-6f);
  EXPECT_NEAR(moved.position.z, 0.0f, 1e-6f);
  EXPECT_EQ(bytes(moved.normal), (std::vector<int>{0, 127, 0, 0}));
  EXPECT_EQ(bytes(moved.tangent), (std::vector<int>{0, 0, 127, 0}));
  EXPECT_EQ(moved.uv, attached.faces[0].texCoords[0]);
  // Unlike a model view, the game-object view keeps colorB in materialB: 2 + 1 = 3.
  EXPECT_EQ(bytes(moved.materialA), (std::vector<int>{2, 2, 2, 2})) << "both words are the attached face's";
  EXPECT_EQ(bytes(moved.materialB), (std::vector<int>{3, 3, 3, 3}));

  ASSERT_EQ(v.decals.size(), 6u);
  // Corners (1,0,0) and (3,0,0) land at (1,2,0) and (1,6,0): the centre is (1,4,0).
  for (const ObjectDecalVertex& d : v.decals) {
    EXPECT_NEAR(glm::length(d.edgeCentre - glm::vec3(1, 4, 0)), 0.0f, 1e-5f);
    EXPECT_EQ(bytes(d.edgeVector), (std::vector<int>{0, 127, 0, 0}));
  }
  // Decal vertex 1 is corner 1, the point (3,0,0), which lands at (1,6,0).
  EXPECT_NEAR(glm::length(v.decals[1].position - glm::vec3(1, 6, 0)), 0.0f, 1e-5f);
  // Vertex 2 is corner 2, on the raised side of the strip, so its side value is 1.
  EXPECT_EQ(v.decals[2].uvSide.z, 1.0f);
}

TEST_F(GameObjectViewVerticesTest, UnknownNodesAddNothingAndSkinnedModelsStayAlone) {
  // No placeholder is named "tail", so the loader is never called and only the parent's three
  // vertices remain.
  const GameObjectViewVertices none = build(parent, {{"tail", {5, 1.0}}});
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(none.triangles.size(), 3u);
  EXPECT_NE(gameObjectViewBuffersKey(1, {{"tail", {5, 1.0}}}), gameObjectViewBuffersKey(1, {}))
      << "the attachment still counts in the key";
  // The map visits arm before hat, so the loader is asked for 5 and then 6. Model 6 yields
  // nullptr, so only the identity-placed model at arm adds its three vertices and six decal
  // vertices.
  const GameObjectViewVertices unloadable = build(parent, {{"hat", {6, 1.0}}, {"arm", {5, 1.0}}});
  EXPECT_EQ(asked, (std::vector<int32_t>{5, 6}));
  EXPECT_EQ(unloadable.triangles.size(), 6u) << "a model that cannot be loaded adds nothing at its node";
  EXPECT_EQ(unloadable.decals.size(), 6u);
  // Cleared so the skinned case can show that no load is asked for.
  asked.clear();

  // A skinned parent sends everything to the boned lists and skips attachments entirely.
  parent.skinned = true;
  parent.edgeDecals = {decal({0, 0, 0}, {0, 1, 0})};
  const GameObjectViewVertices skinned = build(parent, {{"hat", {5, 2.0}}});
  EXPECT_TRUE(asked.empty()) << "attachments are not used for a skinned model";
  EXPECT_TRUE(skinned.triangles.empty());
  EXPECT_TRUE(skinned.decals.empty());
  // The single face gives three boned vertices carrying the helper's bone 3 and weight 200.
  // materialB is colorB, 1 + 1 = 2.
  ASSERT_EQ(skinned.bonedTriangles.size(), 3u);
  EXPECT_EQ(skinned.bonedTriangles[1].boneIndices[0], 3);
  EXPECT_EQ(skinned.bonedTriangles[1].boneWeight, 200);
  EXPECT_EQ(bytes(skinned.bonedTriangles[1].materialB), (std::vector<int>{2, 2, 2, 2}));
  // The decal also goes to the boned list as six vertices.
  EXPECT_EQ(skinned.bonedDecals.size(), 6u);
}

}  // namespace
