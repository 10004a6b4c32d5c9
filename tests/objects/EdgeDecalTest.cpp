#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "GlbWriter.h"
#include "ModelTestSupport.h"
#include "Shapes.h"
#include "objects/ModelEdgeDecals.h"

namespace {

using objects_test::expectVec3;

using objects_test::ModelWorld;

// Edge-decal materials our material list lacks.
constexpr const char* kExtraMaterials = R"LUA({
  { key = "oneTuft", color = vxrequire('common/vxm').vec3(0, 1, 0), roughness = 1, metal = 0,
    edgeDecal = { textureLocations = { vxrequire('common/vxm').vec4(0, 0, 0.5, 0.5) },
                  size = vxrequire('common/vxm').vec2(0.5, 0.5) } },
  { key = "oneTuftDiscarded", color = vxrequire('common/vxm').vec3(0, 1, 0), roughness = 1, metal = 0,
    edgeDecal = { textureLocations = { vxrequire('common/vxm').vec4(0, 0, 0.5, 0.5) },
                  size = vxrequire('common/vxm').vec2(0.5, 0.5), discardFaces = true } },
  { key = "noLocations", color = vxrequire('common/vxm').vec3(0, 1, 0), roughness = 1, metal = 0,
    edgeDecal = { textureLocations = {}, size = vxrequire('common/vxm').vec2(0.5, 0.5) } },
  { key = "grassDiscarded", color = vxrequire('common/vxm').vec3(0.22, 0.40, 0.12), roughness = 1.0, metal = 0.0,
    colorB = vxrequire('common/vxm').vec3(0.40, 0.42, 0.16),
    edgeDecal = { textureLocations = { vxrequire('common/vxm').vec4(0.0, 0.0, 0.25, 0.25),
                                       vxrequire('common/vxm').vec4(0.25, 0.0, 0.5, 0.25),
                                       vxrequire('common/vxm').vec4(0.5, 0.0, 0.75, 0.25) },
                  size = vxrequire('common/vxm').vec2(0.6, 0.35), discardFaces = true } },
})LUA";

class EdgeDecalTest : public testing::Test {
 protected:
  // The two triangles sharing the edge (1,0,0)-(0,0,-1), with their materials remapped.
  Model pair(const std::string& first, const std::string& second = "") {
    const std::string file = second.empty() ? "tests/decal_pair.glb" : "tests/decal_mixed.glb";
    const std::string remap = "decal = '" + first + "'" + (second.empty() ? "" : ", decalB = '" + second + "'");
    return world.load("{ path = '" + file + "', materialRemap = { " + remap + " } }", {}, materials.get());
  }

  ModelWorld world;
  std::unique_ptr<MaterialTable> materials = world.materialsWith(kExtraMaterials);
};

TEST_F(EdgeDecalTest, SharedEdgeGivesOneFinAndTwoFlaps) {
  // "grass": size 0.6 x 0.35 and three texture locations.
  const Model model = pair("grass");
  EXPECT_EQ(model.faces.size(), 2u);
  ASSERT_EQ(model.edgeDecals.size(), 3u) << "the open boundary edges get nothing";
  const EdgeDecalQuad& fin = model.edgeDecals[0];
  // Without texture coordinates the start is the higher corner by y * 100 + x + z * 0.13.
  expectVec3(fin.edgeStart, {1, 0, 0});
  expectVec3(fin.edgeEnd, {0, 0, -1});
  expectVec3(fin.corners[0], {1, -0.001f, 0});
  expectVec3(fin.corners[2], {1, 1.199f, 0});
  expectVec3(fin.corners[3], {0, 1.199f, -1});
  EXPECT_TRUE(fin.shared);
  EXPECT_EQ(fin.textureLocationIndex, 0);
  EXPECT_EQ(fin.texCoords[3], glm::vec2(0.25f, 0.25f));
  EXPECT_FLOAT_EQ(fin.extentScale, 2.0f);
  EXPECT_EQ(fin.materialIndex, static_cast<int32_t>(materials->materialIndexForName("grass")));
  const float quadLength = glm::length(fin.quadNormal);
  EXPECT_NEAR(quadLength, 1.0f, 1e-6f);

  // Flaps lean to either side from a base 0.35 * 0.6 * 2 up the normals, with the next location.
  for (int side = 1; side <= 2; ++side) {
    const EdgeDecalQuad& flap = model.edgeDecals[side];
    EXPECT_EQ(flap.textureLocationIndex, 1);
    expectVec3(flap.corners[0], {1, 0.42f, 0});
    expectVec3(flap.corners[1], {0, 0.42f, -1});
    EXPECT_EQ(flap.texCoords[0], glm::vec2(0.25f, 0.125f));
    EXPECT_EQ(flap.texCoords[2], glm::vec2(0.25f, side == 1 ? 0.0f : 0.25f));
    EXPECT_NEAR(glm::length(flap.corners[2] - flap.corners[0]), 1.2f, 1e-5f);
  }
  // The two flaps lean to opposite sides of the fin's plane (which holds the edge and +y).
  const glm::vec3 across = glm::normalize(glm::vec3(1, 0, -1));
  const float lean1 = glm::dot(model.edgeDecals[1].corners[2] - model.edgeDecals[1].corners[0], across);
  const float lean2 = glm::dot(model.edgeDecals[2].corners[2] - model.edgeDecals[2].corners[0], across);
  EXPECT_GT(std::fabs(lean1), 0.5f);
  EXPECT_NEAR(lean1, -lean2, 1e-5f);
}

TEST_F(EdgeDecalTest, WhatEachMaterialGives) {
  struct Case {
    const char* first;
    const char* second;  // "" for both triangles in `first`
    size_t quads;
    size_t faces;
  };
  const Case cases[] = {
      {"grass", "dryGrass", 0, 2},   // an edge between two decal materials
      {"dryGrass", "grass", 0, 2},   // whichever comes first
      {"grass", "rock", 0, 2},       // a plain neighbour leaves the edge unshared
      {"oneTuft", "", 1, 2},         // one location: the fin only
      {"oneTuftDiscarded", "", 0, 0},
      {"noLocations", "", 0, 2},
      {"snow", "", 0, 0},            // one location and discarded faces
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " " + c.second);
    const Model model = pair(c.first, c.second);
    EXPECT_EQ(model.edgeDecals.size(), c.quads);
    EXPECT_EQ(model.faces.size(), c.faces);
    EXPECT_EQ(model.completeFaces.size(), 2u) << "every triangle stays complete";
  }
}

TEST_F(EdgeDecalTest, CompleteFacesHoldEveryTriangleInFileOrder) {
  const auto samePositions = [](const ModelFace& a, const ModelFace& b) {
    return std::memcmp(a.positions, b.positions, sizeof a.positions) == 0;
  };
  // Nothing discarded: the complete list is faces itself, not a copy of it.
  const Model plain = pair("rock", "mud");
  ASSERT_EQ(plain.faces.size(), 2u);
  ASSERT_FALSE(samePositions(plain.faces[0], plain.faces[1]));
  EXPECT_TRUE(plain.completeFaces.sharesFaces());
  EXPECT_EQ(plain.completeFaces.data(), plain.faces.data());
  EXPECT_EQ(plain.completeFaces.size(), 2u);

  // A discarded triangle, first or second: faces lose it, the complete list keeps both in order.
  struct Case {
    const char* first;
    const char* second;
    size_t keptTriangle;  // the triangle of the file that stays in faces
  };
  for (const Case& c : {Case{"oneTuftDiscarded", "rock", 1}, Case{"rock", "oneTuftDiscarded", 0}}) {
    SCOPED_TRACE(std::string(c.first) + " " + c.second);
    const Model model = pair(c.first, c.second);
    ASSERT_EQ(model.faces.size(), 1u);
    EXPECT_TRUE(samePositions(model.faces[0], plain.faces[c.keptTriangle]));
    ASSERT_EQ(model.completeFaces.size(), 2u);
    EXPECT_FALSE(model.completeFaces.sharesFaces());
    for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(samePositions(model.completeFaces[i], plain.faces[i])) << i;
  }

  // A copy of a model keeps triangles of its own; a moved model still reads its own faces.
  Model copy = plain;
  ASSERT_EQ(copy.completeFaces.size(), 2u);
  EXPECT_NE(copy.completeFaces.data(), plain.faces.data());
  for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(samePositions(copy.completeFaces[i], plain.faces[i])) << i;
  Model shared = pair("rock", "mud");
  const ModelFace* storage = shared.faces.data();
  const Model moved = std::move(shared);
  EXPECT_EQ(moved.faces.data(), storage);
  EXPECT_EQ(moved.completeFaces.data(), storage);
  EXPECT_TRUE(shared.completeFaces.empty()) << "the moved-from model reads nothing";
}

TEST_F(EdgeDecalTest, GrassTuftGetsAFinAndTwoFlapsPerSpoke) {
  const Model model = world.load("{ path = 'grass.glb' }");
  EXPECT_EQ(model.faces.size(), 6u);
  EXPECT_EQ(model.edgeDecals.size(), 18u);
}

// Two grids of "grass", one primitive each, side by side: 10 x 10 cells and 20 x 20 cells of the
// same size, sharing the ten edges of the column between them. Each grid keeps its inner edges
// (280 and 1,160); the second primitive makes the builder's tables grow while they hold the first one's
// edges, and must still find the ten it shares.
TEST_F(EdgeDecalTest, EdgesSurviveTheGrowthOfTheEdgeTable) {
  modelgen::GlbDocument document;
  const modelgen::Primitive left = modelgen::gridPrimitive("grass", 2.0f, 10);  // x from -1 to 1
  modelgen::Primitive right = modelgen::gridPrimitive("grass", 4.0f, 20);       // x from 1 to 5
  for (modelgen::Vertex& vertex : right.vertices) vertex.position.x += 3.0f;
  modelgen::Node node;
  node.name = "grids";
  node.mesh = document.addMesh({left, right});
  document.addNode(node);

  const Model model = world.loadBytes(document.toGlb());
  EXPECT_EQ(model.faces.size(), 1000u);
  EXPECT_EQ(model.edgeDecals.size(), (280u + 1160u + 10u) * 3) << "a fin and two flaps per shared edge";
}

// Upright "grass" triangles in the plane z = 0 whose vertex normals all point along +y: the
// diagonal (1,0,0)-(0,1,0) shared by the first two is an ordinary edge; the edge x = 1 shared by
// the last two runs along its vertex normals, so the plane of its fin is not defined there.
std::string uprightGrassFile(bool withLastTriangle) {
  modelgen::Primitive primitive;
  primitive.material = "grass";
  const glm::vec3 triangles[][3] = {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
                                    {{1, 0, 0}, {1, 1, 0}, {0, 1, 0}},
                                    {{1, 0, 0}, {2, 0, 0}, {1, 1, 0}}};
  for (const auto& triangle : triangles) {
    if (!withLastTriangle && &triangle == &triangles[2]) break;
    for (const glm::vec3& corner : triangle) {
      primitive.indices.push_back(static_cast<uint32_t>(primitive.vertices.size()));
      primitive.vertices.push_back({.position = corner, .normal = glm::vec3(0, 1, 0)});
    }
  }
  modelgen::GlbDocument document;
  modelgen::Node node;
  node.name = "blades";
  node.mesh = document.addMesh({primitive});
  document.addNode(node);
  return document.toGlb();
}

bool finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

void expectFinite(const EdgeDecalQuad& quad) {
  for (const glm::vec3& corner : quad.corners) EXPECT_TRUE(finite(corner)) << corner.x << " " << corner.y << " " << corner.z;
  EXPECT_TRUE(finite(quad.quadNormal));
  EXPECT_NEAR(glm::length(quad.quadNormal), 1.0f, 1e-6f);
}

// The model of uprightGrassFile with its "grass" read as `material`; a model stopped by a later
// file when `stopped`.
Model loadUpright(ModelWorld& world, const MaterialTable& materials, bool withLastTriangle,
                  const std::string& material = "grass", bool stopped = false) {
  const std::string path = testing::TempDir() + "upright_grass.glb";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string bytes = uprightGrassFile(withLastTriangle);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(out.good()) << path;
  }
  const std::string remap = "materialRemap = { grass = '" + material + "' }";
  const std::string info = stopped ? "{ " + remap + ", compositeInfo = { { path = 'upright.glb' }, "
                                                    "{ path = 'tests/external_buffer.glb' } } }"
                                   : "{ " + remap + ", path = 'upright.glb' }";
  return world.load(info, {{"models/upright.glb", path}}, &materials);
}

TEST_F(EdgeDecalTest, EdgeAlongItsVertexNormalsTurnsAcrossTheFace) {
  const Model model = loadUpright(world, *materials, true);
  ASSERT_EQ(model.edgeDecals.size(), 6u) << "the diagonal's fin and flaps, then those of x = 1";
  const EdgeDecalQuad* const edge = &model.edgeDecals[3];
  ASSERT_EQ(edge[0].edgeStart.x, 1.0f);
  ASSERT_EQ(edge[0].edgeEnd.x, 1.0f);
  for (int q = 0; q < 3; ++q) {
    SCOPED_TRACE(q);
    expectFinite(edge[q]);
  }
  // The fin lies along the edge; its normal and the flaps turn across the face (along x).
  EXPECT_NEAR(std::fabs(edge[0].quadNormal.x), 1.0f, 1e-6f);
  const float lean1 = edge[1].corners[2].x - edge[1].corners[0].x;
  const float lean2 = edge[2].corners[2].x - edge[2].corners[0].x;
  EXPECT_GT(std::fabs(lean1), 0.5f);
  EXPECT_NEAR(lean1, -lean2, 1e-5f) << "one flap to either side";
  EXPECT_NEAR(edge[1].corners[2].z, 0.0f, 1e-6f) << "the flaps stay in the face's plane";

  // The ordinary edge beside it comes out exactly as without the upright one.
  const Model alone = loadUpright(world, *materials, false);
  ASSERT_EQ(alone.edgeDecals.size(), 3u);
  for (int q = 0; q < 3; ++q) {
    EXPECT_EQ(std::memcmp(&model.edgeDecals[q], &alone.edgeDecals[q], sizeof(EdgeDecalQuad)), 0) << q;
  }

  // A material with one texture location: fins only, the upright one across the face as well.
  const Model fins = loadUpright(world, *materials, true, "oneTuft");
  ASSERT_EQ(fins.edgeDecals.size(), 2u);
  for (const EdgeDecalQuad& fin : fins.edgeDecals) expectFinite(fin);
  EXPECT_EQ(std::memcmp(&fins.edgeDecals[1].quadNormal, &edge[0].quadNormal, sizeof(glm::vec3)), 0);
}

// A model stopped by a later file keeps its fins as collected: the fin along its vertex normals
// gets the same normal there as after the last file.
TEST_F(EdgeDecalTest, StoppedModelKeepsTheSameFinNormals) {
  const Model stopped = loadUpright(world, *materials, true, "grass", true);
  const Model finished = loadUpright(world, *materials, true);
  ASSERT_EQ(stopped.edgeDecals.size(), 7u) << "every fin collected, shared or not";
  ASSERT_EQ(finished.edgeDecals.size(), 6u);
  for (const EdgeDecalQuad& fin : stopped.edgeDecals) expectFinite(fin);
  // The fins of the diagonal and of the edge x = 1.
  for (const size_t kept : {0u, 3u}) {
    SCOPED_TRACE(kept);
    const EdgeDecalQuad& fin = finished.edgeDecals[kept];
    const auto collected = std::find_if(stopped.edgeDecals.begin(), stopped.edgeDecals.end(), [&](const EdgeDecalQuad& q) {
      return q.edgeStart == fin.edgeStart && q.edgeEnd == fin.edgeEnd;
    });
    ASSERT_NE(collected, stopped.edgeDecals.end());
    EXPECT_EQ(std::memcmp(collected->corners, fin.corners, sizeof fin.corners), 0);
    EXPECT_EQ(std::memcmp(&collected->quadNormal, &fin.quadNormal, sizeof fin.quadNormal), 0);
  }
}

// Two flat triangles sharing the edge (0,0,0)-(1,0,0), every vertex normal up, in `material` on a
// node named `nodeName`.
std::string flatPairFile(const std::string& material, const std::string& nodeName) {
  modelgen::Primitive primitive;
  primitive.material = material;
  const glm::vec3 corners[] = {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {1, 0, 0}, {0, 0, 0}, {0.5f, 0, -1}};
  for (const glm::vec3& corner : corners) {
    primitive.indices.push_back(static_cast<uint32_t>(primitive.vertices.size()));
    primitive.vertices.push_back({.position = corner, .normal = glm::vec3(0, 1, 0)});
  }
  modelgen::GlbDocument document;
  modelgen::Node node;
  node.name = nodeName;
  node.mesh = document.addMesh({primitive});
  document.addNode(node);
  return document.toGlb();
}

// The model whose files are `files`, in that order, read with `materials`.
Model loadFiles(ModelWorld& world, const MaterialTable& materials, const std::vector<std::string>& files) {
  static int written = 0;
  std::string entries;
  std::map<std::string, std::string> overrides;
  for (const std::string& bytes : files) {
    const std::string name = "edge_decal_files_" + std::to_string(written++) + ".glb";
    const std::string path = testing::TempDir() + name;
    EXPECT_TRUE(modelgen::writeFile(path, bytes)) << path;
    overrides["models/" + name] = path;
    entries += "{ path = '" + name + "' }, ";
  }
  return world.load("{ compositeInfo = { " + entries + "} }", overrides, &materials);
}

// A fin is made from the triangle that first had its edge, wherever that triangle is kept: in
// faces, in completeFaces only (a material that discards its faces), in the shadow volume, or
// nowhere (a shadow volume whose material discards its faces). "grassDiscarded" is "grass" but
// for that: its flaps have the bytes of grass's flaps but for the material. A later file that
// moves the list holding a first file's triangles leaves that file's fins as they were.
TEST_F(EdgeDecalTest, FinsAreTheSameWhereverTheirTriangleIsKept) {
  const Model reference = loadFiles(world, *materials, {flatPairFile("grass", "pair")});
  ASSERT_EQ(reference.edgeDecals.size(), 3u);
  expectVec3(reference.edgeDecals[0].edgeStart, {1, 0, 0});  // the higher end by y * 100 + x + z * 0.13
  expectVec3(reference.edgeDecals[0].edgeEnd, {0, 0, 0});

  struct Case {
    const char* material;
    const char* node;
    size_t firstQuad;  // the reference's quad the model's first one equals (1: no fin)
  };
  const Case cases[] = {
      {"grass", "shadowVolume", 0},
      {"grassDiscarded", "pair", 1},
      {"grassDiscarded", "shadowVolume", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.material) + " on " + c.node);
    const Model model = loadFiles(world, *materials, {flatPairFile(c.material, c.node)});
    ASSERT_EQ(model.edgeDecals.size(), 3 - c.firstQuad);
    for (size_t q = 0; q < model.edgeDecals.size(); ++q) {
      const EdgeDecalQuad& got = model.edgeDecals[q];
      const EdgeDecalQuad& expected = reference.edgeDecals[c.firstQuad + q];
      EXPECT_EQ(std::memcmp(&got, &expected, offsetof(EdgeDecalQuad, materialIndex)), 0) << "quad " << q;
      EXPECT_EQ(got.materialIndex, static_cast<int32_t>(materials->materialIndexForName(c.material)));
      EXPECT_EQ(got.textureLocationIndex, expected.textureLocationIndex);
    }
  }

  // A second file of 800 triangles away from the pair: the face list grows and moves.
  modelgen::Primitive grid = modelgen::gridPrimitive("grass", 2.0f, 20);
  for (modelgen::Vertex& vertex : grid.vertices) vertex.position.x += 10.0f;
  modelgen::GlbDocument second;
  modelgen::Node node;
  node.name = "grid";
  node.mesh = second.addMesh({grid});
  second.addNode(node);
  const Model both = loadFiles(world, *materials, {flatPairFile("grass", "pair"), second.toGlb()});
  ASSERT_EQ(both.faces.size(), 802u);
  ASSERT_GT(both.edgeDecals.size(), 3u);
  for (size_t q = 0; q < 3; ++q) {
    EXPECT_EQ(std::memcmp(&both.edgeDecals[q], &reference.edgeDecals[q], sizeof(EdgeDecalQuad)), 0) << "quad " << q;
  }
}

// Kept edges go through the arithmetic of their quads eight at a time where the processor has
// AVX2; each model below must give the same bytes through the four-lane arithmetic. The grids cover
// full and partial batches, fins whose vertex normals run along their edge (the grid is stood
// upright with its normals left pointing up, as the benchmark's figure is), texture coordinates,
// materials with one, two and three texture locations and one that discards its faces.
TEST_F(EdgeDecalTest, BothWidthsOfTheArithmeticGiveTheSameQuads) {
  struct Case {
    const char* name;
    std::vector<std::string> materials;  // one grid primitive each
    bool upright;
    bool texCoords;
  };
  const Case cases[] = {
      {"upright grass", {"grass"}, true, false},
      {"flat grass with texture coordinates", {"grass"}, false, true},
      {"four materials side by side", {"grass", "dryGrass", "snow", "gravel"}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    modelgen::GlbDocument document;
    std::vector<modelgen::Primitive> primitives;
    for (size_t m = 0; m < c.materials.size(); ++m) {
      modelgen::Primitive grid = modelgen::gridPrimitive(c.materials[m], 2.0f, 23);
      grid.texCoords = c.texCoords;
      for (modelgen::Vertex& vertex : grid.vertices) {
        const glm::vec3 p = vertex.position;
        vertex.position = c.upright ? glm::vec3(p.x + 2.5f * m, p.z + 1.0f, 0.05f * p.x * p.x)
                                    : glm::vec3(p.x + 2.5f * m, 0.1f * p.x * p.z, p.z);
      }
      primitives.push_back(grid);
    }
    modelgen::Node node;
    node.name = "grids";
    node.mesh = document.addMesh(primitives);
    document.addNode(node);
    const std::string bytes = document.toGlb();

    const Model wide = world.loadBytes(bytes);
    const bool hasEightLanes = allowEightLaneEdgeDecals(false);
    const Model narrow = world.loadBytes(bytes);
    allowEightLaneEdgeDecals(true);
    if (!hasEightLanes) GTEST_SKIP() << "the processor has no AVX2: one arithmetic only";
    ASSERT_GT(narrow.edgeDecals.size(), 1000u);
    ASSERT_EQ(wide.edgeDecals.size(), narrow.edgeDecals.size());
    for (size_t q = 0; q < wide.edgeDecals.size(); ++q) {
      ASSERT_EQ(std::memcmp(&wide.edgeDecals[q], &narrow.edgeDecals[q], sizeof(EdgeDecalQuad)), 0) << "quad " << q;
    }
  }
}

// A large model's quads are written around the cache, a line at a time where the processor has
// AVX-512 (with their arithmetic sixteen edges wide); every way of storing them must give the bytes
// of the plain one. The model is skinned (bones and weights differ along it) and has three
// materials: flaps beside the fin, a fin only, and flaps only. In the first grid's left half the
// vertex normals point straight up, along the grid's upright edges: those edges' fins and flaps
// turn across the face, lane by lane among ordinary ones. Its quads take more than 8 MB, so the
// list starts on a line.
TEST_F(EdgeDecalTest, EveryWayOfStoringTheQuadsGivesTheSameBytes) {
  modelgen::GlbDocument document;
  std::vector<modelgen::Primitive> primitives;
  const char* const decals[] = {"grass", "oneTuft", "grassDiscarded"};
  for (int m = 0; m < 3; ++m) {
    modelgen::Primitive grid = modelgen::gridPrimitive(decals[m], 2.0f, 60);
    grid.texCoords = true;
    grid.skinned = true;
    for (modelgen::Vertex& vertex : grid.vertices) {
      const glm::vec3 p = vertex.position;
      vertex.position = glm::vec3(p.x + 2.5f * static_cast<float>(m), p.z + 1.0f, 0.05f * p.x * p.x);
      vertex.normal =
          m == 0 && p.x < 0.0f ? glm::vec3(0.0f, 1.0f, 0.0f) : glm::normalize(glm::vec3(p.x, 1.0f, p.z));
      const float along = (p.z + 1.0f) * 1.5f;  // 0..3
      const int joint = std::min(2, static_cast<int>(along));
      vertex.joints = glm::u16vec4(joint, joint + 1, 0, 0);
      vertex.weights = glm::vec4(1.0f - (along - static_cast<float>(joint)) * 0.5f, 0.0f, 0.0f, 0.0f);
      vertex.weights.y = 1.0f - vertex.weights.x;
    }
    primitives.push_back(grid);
  }
  modelgen::Node mesh;
  mesh.name = "grids";
  mesh.mesh = document.addMesh(primitives);
  mesh.skin = 0;
  document.addNode(mesh);
  std::vector<int> joints;
  for (int j = 0; j < 4; ++j) {
    modelgen::Node joint;
    joint.name = "joint" + std::to_string(j);
    if (j < 3) joint.children.push_back(2 + j);
    joints.push_back(document.addNode(joint));
  }
  document.addSkin(joints, std::vector<glm::mat4>(4, glm::mat4(1.0f)));
  const std::string path = testing::TempDir() + "stored_quads.glb";
  ASSERT_TRUE(modelgen::writeFile(path, document.toGlb()));
  const auto load = [&] {
    return world.load("{ path = 'stored.glb' }", {{"models/stored.glb", path}}, materials.get());
  };

  struct BackToAutomatic {
    ~BackToAutomatic() { chooseEdgeDecalStores(EdgeDecalStores::Automatic); }
  } backToAutomatic;
  chooseEdgeDecalStores(EdgeDecalStores::Cached);
  const Model cached = load();
  ASSERT_GT(cached.edgeDecals.size() * sizeof(EdgeDecalQuad), size_t{8} << 20);
  ASSERT_TRUE(cached.skinned);
  const auto differentBones = [&](size_t q) {
    return std::memcmp(cached.edgeDecals[q].boneIndices, cached.edgeDecals[0].boneIndices, 4) != 0;
  };
  ASSERT_TRUE(differentBones(cached.edgeDecals.size() - 1)) << "the bones must differ along the model";
  const auto alongNormals = [](const EdgeDecalQuad& quad) {
    const glm::vec3 up(0.0f, 1.0f, 0.0f);
    return quad.startNormal == up && quad.endNormal == up && quad.edgeStart.x == quad.edgeEnd.x &&
           quad.edgeStart.z == quad.edgeEnd.z;
  };
  ASSERT_GT(std::count_if(cached.edgeDecals.begin(), cached.edgeDecals.end(), alongNormals), 100)
      << "edges along their vertex normals";
  const struct {
    EdgeDecalStores stores;
    const char* name;
  } ways[] = {{EdgeDecalStores::Streamed, "streamed"},
              {EdgeDecalStores::StreamedLines, "streamed a line at a time"},
              {EdgeDecalStores::Automatic, "as the model's size asks"}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    chooseEdgeDecalStores(way.stores);
    const Model model = load();
    ASSERT_EQ(model.edgeDecals.size(), cached.edgeDecals.size());
    for (size_t q = 0; q < model.edgeDecals.size(); ++q) {
      ASSERT_EQ(std::memcmp(&model.edgeDecals[q], &cached.edgeDecals[q], sizeof(EdgeDecalQuad)), 0) << "quad " << q;
    }
  }
}

// Every triangle of twenty points, all "grass": each of the 190 edges is shared by 18 triangles
// and 19 edges meet at each point, more than a point lists of its own. Each edge must give one
// fin (and its flaps), in the order the faces first have it, whether the points are shared
// vertices or each corner is a vertex of its own at the same place.
TEST_F(EdgeDecalTest, EdgesWhereManyTrianglesMeetAreEachFoundOnce) {
  constexpr int kPoints = 20;
  std::vector<glm::vec3> points;
  for (int i = 0; i < kPoints; ++i) {
    const float angle = 0.7f * static_cast<float>(i);
    points.push_back({std::cos(angle), 0.1f * static_cast<float>(i), std::sin(angle)});
  }
  std::vector<std::array<int, 3>> triangles;
  for (int a = 0; a < kPoints; ++a) {
    for (int b = a + 1; b < kPoints; ++b) {
      for (int c = b + 1; c < kPoints; ++c) triangles.push_back({(a * 7 + c) % 2 ? a : c, b, (a * 7 + c) % 2 ? c : a});
    }
  }
  for (const bool sharedVertices : {true, false}) {
    SCOPED_TRACE(sharedVertices ? "shared vertices" : "a vertex per corner");
    modelgen::Primitive primitive;
    primitive.material = "grass";
    if (sharedVertices) {
      for (const glm::vec3& p : points) primitive.vertices.push_back({.position = p, .normal = glm::normalize(p)});
    }
    for (const auto& triangle : triangles) {
      for (const int corner : triangle) {
        if (sharedVertices) {
          primitive.indices.push_back(static_cast<uint32_t>(corner));
          continue;
        }
        primitive.indices.push_back(static_cast<uint32_t>(primitive.vertices.size()));
        primitive.vertices.push_back({.position = points[corner], .normal = glm::normalize(points[corner])});
      }
    }
    modelgen::GlbDocument document;
    modelgen::Node node;
    node.name = "all";
    node.mesh = document.addMesh({primitive});
    document.addNode(node);
    const Model model = world.loadBytes(document.toGlb());
    ASSERT_EQ(model.faces.size(), triangles.size());

    // The edges as the faces first have them, each as its pair of keys (smaller first).
    std::vector<std::pair<uint64_t, uint64_t>> expected;
    for (const ModelFace& face : model.faces) {
      for (int i = 0; i < 3; ++i) {
        const uint64_t a = edgeDecalPositionKey(face.positions[i]);
        const uint64_t b = edgeDecalPositionKey(face.positions[(i + 1) % 3]);
        const std::pair<uint64_t, uint64_t> edge{std::min(a, b), std::max(a, b)};
        if (std::find(expected.begin(), expected.end(), edge) == expected.end()) expected.push_back(edge);
      }
    }
    ASSERT_EQ(expected.size(), size_t{kPoints * (kPoints - 1) / 2});
    ASSERT_EQ(model.edgeDecals.size(), expected.size() * 3) << "a fin and two flaps per edge";
    for (size_t e = 0; e < expected.size(); ++e) {
      for (size_t q = e * 3; q < e * 3 + 3; ++q) {
        const EdgeDecalQuad& quad = model.edgeDecals[q];
        EXPECT_EQ(std::min(quad.startKey, quad.endKey), expected[e].first) << "quad " << q;
        EXPECT_EQ(std::max(quad.startKey, quad.endKey), expected[e].second) << "quad " << q;
        EXPECT_TRUE(quad.shared);
      }
    }
  }
}

TEST(EdgeDecalPositionKey, PointsWithinAThousandthShareAKey) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    glm::vec3 point;
    uint64_t key;
  };
  const Case cases[] = {
      {{0, 0, 0}, 0},
      {{0.0004f, 0.0004f, 0.0004f}, 0},
      {{0.0006f, 0, 0}, 1},
      {{0, 0.0016f, 0}, 2ull << 16},
      {{0, 0, 1.0f}, 1000ull << 32},
      {{-1.0f, 0, 0}, static_cast<uint64_t>(-999) & 0xFFFF},       // truncated toward zero
      {{65.536f, 0, 0}, (65536 & 0xFFFF)},                        // only the low 16 bits
      {{NAN, 0, 0}, 0},
      {{inf, 0, 0}, 0xFFFF},
      {{-inf, 0, 0}, 0},
      {{1e30f, 0, 0}, 0xFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.point.x << " " << c.point.y << " " << c.point.z);
    EXPECT_EQ(edgeDecalPositionKey(c.point), c.key);
  }
}

}  // namespace
