// Object vertex layouts: the direction encoding, faces and edge decals turned into vertices, the
// vertex input descriptions, the model buffer builders on lavapipe, and the perpendicular vector.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "render/ObjectVertices.h"
#include "render/RenderTestSupport.h"

namespace {

// Every field differs per corner, so a vertex taken from the wrong corner shows. Corner c is
// placed at (x+c, 10+c, 20+c), with bone indices c and c+5 and weight 100+c.
ModelFace makeFace(float x) {
  ModelFace face{};
  for (int c = 0; c < 3; ++c) {
    face.positions[c] = glm::vec3(x + c, 10.0f + c, 20.0f + c);
    face.normals[c] = glm::vec3(0.0f, 0.0f, 1.0f);
    face.tangents[c] = glm::vec3(1.0f, 0.0f, 0.0f);
    face.texCoords[c] = glm::vec2(0.25f * c, 1.0f - 0.25f * c);
    face.boneIndices[c][0] = uint8_t(c);
    face.boneIndices[c][1] = uint8_t(c + 5);
    face.boneWeights[c] = uint8_t(100 + c);
  }
  const uint8_t a[4] = {10, 20, 30, 0x85};
  const uint8_t b[4] = {40, 50, 60, 7};
  std::memcpy(face.colorA, a, 4);
  std::memcpy(face.colorB, b, 4);
  face.materialIndex = 3;
  return face;
}

// Corners at x = 0, 1, 0, 1 (y and z 0 at the base, y 1 at the tip).
EdgeDecalQuad makeDecal() {
  EdgeDecalQuad decal{};
  decal.corners[0] = glm::vec3(0.0f, 0.0f, 0.0f);
  decal.corners[1] = glm::vec3(1.0f, 0.0f, 0.0f);
  decal.corners[2] = glm::vec3(0.0f, 0.0f, 0.0f);
  decal.corners[3] = glm::vec3(1.0f, 0.0f, 0.0f);
  for (int c = 0; c < 4; ++c) decal.texCoords[c] = glm::vec2(0.1f * c, 0.2f * c);
  // The end normal is half length and negative, so it encodes as -63 (-63.5 truncated), not -127.
  decal.startNormal = glm::vec3(0.0f, 1.0f, 0.0f);
  decal.endNormal = glm::vec3(0.0f, -0.5f, 0.0f);
  decal.quadNormal = glm::vec3(0.0f, 0.0f, -1.0f);
  const uint8_t a[4] = {1, 2, 3, 4};
  const uint8_t b[4] = {5, 6, 7, 8};
  std::memcpy(decal.colorA, a, 4);
  std::memcpy(decal.colorB, b, 4);
  // Bone slot 0 serves the even corners and slot 1 the odd corners, as the decal test checks.
  decal.boneIndices[0][0] = 1;
  decal.boneIndices[0][1] = 2;
  decal.boneIndices[1][0] = 3;
  decal.boneIndices[1][1] = 4;
  decal.boneWeights[0] = 11;
  decal.boneWeights[1] = 22;
  return decal;
}

// Widens signed bytes to int for readable comparisons.
std::vector<int> byteValues(const int8_t v[4]) { return {v[0], v[1], v[2], v[3]}; }

TEST(ObjectVertices, EncodesDirectionsAsTruncatedSignedBytes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    glm::vec3 v;
    std::vector<int> expected;
  } cases[] = {
      {{0.0f, 0.0f, 1.0f}, {0, 0, 127, 0}},
      {{1.0f, 0.0f, 0.0f}, {127, 0, 0, 0}},
      {{-0.5f, 0.5f, -1.0f}, {-63, 63, -127, 0}},   // 63.5 truncated toward zero
      {{0.999f, -0.001f, 0.0f}, {126, 0, 0, 0}},
      {{1.5f, -3.0f, nan}, {127, -127, 0, 0}},      // outside [-1, 1] saturates, NaN gives 0
      {{-inf, nan, inf}, {-127, 0, 127, 0}},
  };
  for (const Case& c : cases) {
    // The bytes start at 9, so a zero in the fourth byte shows that it was written.
    int8_t out[4] = {9, 9, 9, 9};
    encodeVector(c.v, out);
    EXPECT_EQ(byteValues(out), c.expected) << c.v.x << " " << c.v.y << " " << c.v.z;
  }
  int8_t fromDouble[4];
  // The double-precision overload must give the same bytes as the float one.
  encodeVector(glm::dvec3(-0.5, 0.0, 1.0), fromDouble);
  EXPECT_EQ(byteValues(fromDouble), (std::vector<int>{-63, 0, 127, 0}));
}

TEST(ObjectVertices, FaceCornersBecomeVerticesInOrder) {
  const ModelFaceList faces = {makeFace(0.0f), makeFace(100.0f)};
  const std::vector<ObjectVertex> vertices = objectVerticesForFaces(faces);
  ASSERT_EQ(vertices.size(), 6u);
  for (size_t i = 0; i < vertices.size(); ++i) {
    const ModelFace& face = faces[i / 3];
    const int corner = int(i % 3);
    const ObjectVertex& v = vertices[i];
    EXPECT_EQ(v.position, face.positions[corner]);
    EXPECT_EQ(v.uv, face.texCoords[corner]);
    EXPECT_EQ(byteValues(v.normal), (std::vector<int>{0, 0, 127, 0}));
    EXPECT_EQ(byteValues(v.tangent), (std::vector<int>{127, 0, 0, 0}));
    EXPECT_EQ(std::memcmp(v.materialA, face.colorA, 4), 0);
    EXPECT_EQ(std::memcmp(v.materialB, face.colorB, 4), 0);
  }
  // Corner 2 carries bone indices 2 and 2 + 5 = 7 and weight 100 + 2. Its padding byte is zeroed.
  const ObjectBonedVertex boned = objectBonedVertexForCorner(faces[0], 2);
  EXPECT_EQ(boned.position, faces[0].positions[2]);
  EXPECT_EQ(boned.boneIndices[0], 2);
  EXPECT_EQ(boned.boneIndices[1], 7);
  EXPECT_EQ(boned.boneWeight, 102);
  EXPECT_EQ(boned.padding, 0);
}

// A face list that names stored faces again (an instanced mesh) gives the vertices of the same
// faces stored one after the other.
TEST(ObjectVertices, RepeatedFacesGiveTheVerticesOfTheirCopies) {
  ModelFaceList repeating;
  // appendUnwritten(n) returns the n new faces to fill. Judging by the expected list,
  // appendRepeat(start, count) names count stored faces from start again: (1, 2) repeats the faces
  // at 10 and 20.
  ModelFace* stored = repeating.appendUnwritten(3);
  for (int f = 0; f < 3; ++f) stored[f] = makeFace(10.0f * f);
  repeating.appendRepeat(0, 3);
  repeating.appendUnwritten(1)[0] = makeFace(50.0f);
  repeating.appendRepeat(1, 2);
  ASSERT_TRUE(repeating.repeats());
  const ModelFaceList plain = {makeFace(0.0f),  makeFace(10.0f), makeFace(20.0f), makeFace(0.0f), makeFace(10.0f),
                               makeFace(20.0f), makeFace(50.0f), makeFace(10.0f), makeFace(20.0f)};
  const std::vector<ObjectVertex> got = objectVerticesForFaces(repeating);
  const std::vector<ObjectVertex> expected = objectVerticesForFaces(plain);
  ASSERT_EQ(got.size(), expected.size());
  // The whole arrays are compared byte for byte, so every field of every vertex must match, in the
  // same order.
  ASSERT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(ObjectVertex)), 0);
}

TEST(ObjectVertices, EdgeDecalBecomesTwoTrianglesOfTheQuadStrip) {
  const EdgeDecalQuad decal = makeDecal();
  const std::vector<ObjectDecalVertex> vertices = objectDecalVerticesForDecals({decal});
  ASSERT_EQ(vertices.size(), 6u);
  // The strip order is corners 0,1,2 and then 1,2,3. Corners 0 and 1 are side 0, and 2 and 3 are
  // side 1.
  const int expectedCorner[6] = {0, 1, 2, 1, 2, 3};
  const float expectedSide[6] = {0, 0, 1, 0, 1, 1};
  for (int i = 0; i < 6; ++i) {
    const ObjectDecalVertex& v = vertices[i];
    const int corner = expectedCorner[i];
    EXPECT_EQ(v.position, decal.corners[corner]) << i;
    EXPECT_EQ(v.uvSide, glm::vec3(decal.texCoords[corner], expectedSide[i])) << i;
    // The centre is the midpoint of corners 0 and 1.
    EXPECT_EQ(v.edgeCentre, glm::vec3(0.5f, 0.0f, 0.0f)) << i;
    // Even corners take the normal at the edge's start, odd ones the normal at its end.
    EXPECT_EQ(byteValues(v.normal), corner % 2 ? (std::vector<int>{0, -63, 0, 0}) : (std::vector<int>{0, 127, 0, 0}))
        << i;
    // edgeVector is the encoded quadNormal, not the direction of the edge.
    EXPECT_EQ(byteValues(v.edgeVector), (std::vector<int>{0, 0, -127, 0})) << i;
    EXPECT_EQ(std::memcmp(v.materialA, decal.colorA, 4), 0);
    EXPECT_EQ(std::memcmp(v.materialB, decal.colorB, 4), 0);
    const ObjectBonedDecalVertex boned = objectBonedDecalVertex(decal, i);
    EXPECT_EQ(boned.boneIndices[0], corner % 2 ? 3 : 1) << i;
    EXPECT_EQ(boned.boneIndices[1], corner % 2 ? 4 : 2) << i;
    EXPECT_EQ(boned.boneWeight, corner % 2 ? 22 : 11) << i;
    // Comparing the first sizeof(ObjectDecalVertex) bytes shows that the plain decal vertex is a
    // prefix of the skinned one.
    EXPECT_EQ(std::memcmp(&boned, &v, sizeof(v)), 0) << "the skinned vertex starts as the plain one";
  }
}

// Every description matches its record: stride = size, consecutive locations, attributes inside
// the record and not overlapping.
TEST(ObjectVertices, DescriptionsMatchTheRecords) {
  // Gives the bytes per format. Any unlisted format returns 1000, which makes the size check fail.
  auto formatSize = [](VkFormat f) -> uint32_t {
    switch (f) {
      case VK_FORMAT_R32G32B32_SFLOAT: return 12;
      case VK_FORMAT_R32G32_SFLOAT: return 8;
      case VK_FORMAT_R8G8B8A8_SNORM:
      case VK_FORMAT_R8G8B8A8_UINT: return 4;
      case VK_FORMAT_R8G8_UINT: return 2;
      case VK_FORMAT_R8_UNORM: return 1;
      default: return 1000;
    }
  };
  struct Case {
    const char* name;
    std::vector<VkVertexInputBindingDescription> bindings;
    std::vector<VkVertexInputAttributeDescription> attributes;
    uint32_t size;
    size_t attributeCount;
    uint32_t padBytes;
  } cases[] = {
      {"object", objectVertexBindingDescription(), objectVertexAttributeDescriptions(), 36, 6, 0},
      {"boned", objectBonedVertexBindingDescription(), objectBonedVertexAttributeDescriptions(), 40, 8, 1},
      {"decal", objectDecalVertexBindingDescription(), objectDecalVertexAttributeDescriptions(), 52, 7, 0},
      {"boned decal", objectBonedDecalVertexBindingDescription(), objectBonedDecalVertexAttributeDescriptions(),
       56, 9, 1},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.bindings.size(), 1u) << c.name;
    EXPECT_EQ(c.bindings[0].binding, 0u);
    EXPECT_EQ(c.bindings[0].stride, c.size) << c.name;
    EXPECT_EQ(c.bindings[0].inputRate, VK_VERTEX_INPUT_RATE_VERTEX);
    ASSERT_EQ(c.attributes.size(), c.attributeCount) << c.name;
    // end is one past the previous attribute. Offsets must not fall below it, so attributes
    // neither overlap nor go backward.
    uint32_t end = 0;
    for (size_t i = 0; i < c.attributes.size(); ++i) {
      EXPECT_EQ(c.attributes[i].location, i) << c.name;
      EXPECT_EQ(c.attributes[i].binding, 0u);
      EXPECT_GE(c.attributes[i].offset, end) << c.name << " attribute " << i;
      end = c.attributes[i].offset + formatSize(c.attributes[i].format);
    }
    // The last attribute's end plus the pad byte must equal the stride, so nothing else is
    // unaccounted.
    EXPECT_EQ(end + c.padBytes, c.size) << c.name << ": only the pad byte is left over";
  }
  // These offsets are tied to the struct members themselves, not just to a sum of sizes.
  EXPECT_EQ(objectBonedVertexAttributeDescriptions()[6].offset, offsetof(ObjectBonedVertex, boneIndices));
  EXPECT_EQ(objectBonedDecalVertexAttributeDescriptions()[8].offset, offsetof(ObjectBonedDecalVertex, boneWeight));

  // Binding 0 is the 36-byte per-vertex record, and binding 1 a 64-byte record stepped per
  // instance.
  const std::vector<VkVertexInputBindingDescription> list = objectVertexBindingDescriptionList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].stride, 36u);
  EXPECT_EQ(list[1].binding, 1u);
  EXPECT_EQ(list[1].stride, 64u);
  EXPECT_EQ(list[1].inputRate, VK_VERTEX_INPUT_RATE_INSTANCE);
}

TEST(ObjectVertices, PerpendicularUnitVector) {
  struct Case {
    glm::dvec3 d, expected;
  } cases[] = {
      {{0, 1, 0}, {0, 0, -1}},
      {{0, -1, 0}, {0, 0, 1}},
      {{1, 0, 0}, {0, 0, 1}},
      {{0, 0, 1}, {-1, 0, 0}},
  };
  // The axis cases pin the exact direction chosen, for example +y gives -z and +x gives +z.
  for (const Case& c : cases) {
    const glm::dvec3 p = perpendicularUnitVector(c.d);
    EXPECT_NEAR(glm::length(p - c.expected), 0.0, 1e-15) << c.d.x << " " << c.d.y << " " << c.d.z;
  }
  const glm::dvec3 d = glm::normalize(glm::dvec3(0.3, -0.8, 0.52));
  const glm::dvec3 p = perpendicularUnitVector(d);
  // For a general direction, the result only has to be orthogonal to it and of unit length.
  EXPECT_NEAR(glm::dot(p, d), 0.0, 1e-15);
  EXPECT_NEAR(glm::length(p), 1.0, 1e-15);
}

class ModelBufferTest : public render_test::ValidatedTest {
 protected:
  void SetUp() override {
    ValidatedTest::SetUp();
    ctx = render_test::sharedWindowContext().context;
  }
  // Maps the buffer through VMA, copies its first size bytes and unmaps, so it relies on the
  // allocation being host-mappable.
  std::vector<uint8_t> contents(const VMABuffer& buffer, size_t size) {
    void* mapped = nullptr;
    EXPECT_EQ(vmaMapMemory(ctx->vmaAllocator, buffer.allocation, &mapped), VK_SUCCESS);
    std::vector<uint8_t> byteValues(static_cast<uint8_t*>(mapped), static_cast<uint8_t*>(mapped) + size);
    vmaUnmapMemory(ctx->vmaAllocator, buffer.allocation);
    return byteValues;
  }
  VulkanContext* ctx = nullptr;
};

TEST_F(ModelBufferTest, BuildersUploadTheVerticesOfEachList) {
  Model model;
  model.faces = {makeFace(0.0f), makeFace(5.0f)};
  model.shadowVolumeFaces = {makeFace(-3.0f)};
  model.edgeDecals = {makeDecal()};

  // All three builders record into one command buffer, and the contents are read only after
  // endSingleTimeCommands has run it.
  VkCommandBuffer cmd = ctx->beginSingleTimeCommands();
  VMABuffer a = createModelBufferA_(ctx, cmd, model);
  VMABuffer shadow = createModelShadowBufferA_(ctx, cmd, model);
  VMABuffer edges = createModelEdgeBuffer_(ctx, cmd, model);
  ctx->endSingleTimeCommands(cmd);

  const auto expectSame = [&](const VMABuffer& buffer, const void* expected, size_t size, const char* what) {
    ASSERT_NE(buffer.buffer, VK_NULL_HANDLE) << what;
    const std::vector<uint8_t> got = contents(buffer, size);
    EXPECT_EQ(std::memcmp(got.data(), expected, size), 0) << what;
  };
  const std::vector<ObjectVertex> faceVertices = objectVerticesForFaces(model.faces);
  const std::vector<ObjectVertex> shadowVertices = objectVerticesForFaces(model.shadowVolumeFaces);
  const std::vector<ObjectDecalVertex> decalVertices = objectDecalVerticesForDecals(model.edgeDecals);
  // Two faces give six vertices, one shadow face three, and one decal six. Each buffer must hold
  // the same bytes as the CPU conversion.
  expectSame(a, faceVertices.data(), 6 * sizeof(ObjectVertex), "faces");
  expectSame(shadow, shadowVertices.data(), 3 * sizeof(ObjectVertex), "shadow faces");
  expectSame(edges, decalVertices.data(), 6 * sizeof(ObjectDecalVertex), "edge decals");
  // Destroyed here because the test owns the buffers it built.
  ctx->destroySingleBuffer(a);
  ctx->destroySingleBuffer(shadow);
  ctx->destroySingleBuffer(edges);
}

TEST_F(ModelBufferTest, EmptyListsGiveEmptyBuffersAndRecordNothing) {
  Model model;  // no faces, no shadow faces, no decals
  size_t releases;
  {
    // The release list is shared, so its size is read under releaseMutex, before the builders run.
    std::lock_guard lock(ctx->releaseMutex);
    releases = ctx->bufferReleaseList.size();
  }
  // The log count is also taken first, so the later check is relative to earlier lines.
  const int zeroLines = render_test::mainLogCount("don't allocate zero sized buffers");
  VkCommandBuffer cmd = ctx->beginSingleTimeCommands();
  for (VMABuffer b : {createModelBufferA_(ctx, cmd, model), createModelShadowBufferA_(ctx, cmd, model),
                      createModelEdgeBuffer_(ctx, cmd, model)}) {
    // An empty list yields null buffer and allocation handles.
    EXPECT_EQ(b.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(b.allocation, VK_NULL_HANDLE);
  }
  ctx->endSingleTimeCommands(cmd);
  // No zero-size allocation was attempted, so no warning was logged.
  EXPECT_EQ(render_test::mainLogCount("don't allocate zero sized buffers"), zeroLines);
  // The lock is held to the end of the test while the release list is compared.
  std::lock_guard lock(ctx->releaseMutex);
  EXPECT_EQ(ctx->bufferReleaseList.size(), releases) << "no staging buffer was made";
}

}  // namespace
