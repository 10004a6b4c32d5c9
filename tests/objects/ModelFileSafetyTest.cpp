// Model files from outside: cut short or corrupted, they are reported and never read outside
// their bytes (run these under PELMORA_SANITIZE=address to have every stray read caught).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "ModelTestSupport.h"

namespace {

using objects_test::JsonEditor;
using objects_test::ModelWorld;

// The line the reader logs for a rejected file. The specific reason follows it after " - ".
constexpr const char* kReaderFailure = "failed to load GLTF file, probably due to it missing some expected data.";

// Reader failures and JSON parse errors are added together, because a cut can fall inside the JSON
// chunk.
size_t countFailures(ModelWorld& world) {
  return world.messagesContaining(kReaderFailure).size() + world.messagesContaining("error parsing json").size();
}

// Each file is cut at every length from 1 to size - 1 and the prefix is loaded. Every load must
// log one failure and yield no faces, so the failure count grows by exactly size - 1.
TEST(ModelFileSafety, EveryTruncationIsReportedAndAddsNoTriangle) {
  ModelWorld world;
  for (const char* file : {"tests/triangle.glb", "tests/skin_weights.glb"}) {
    SCOPED_TRACE(file);
    const std::string bytes = objects_test::modelFileBytes(file);
    ASSERT_GT(bytes.size(), 100u);
    const size_t failuresBefore = countFailures(world);
    size_t withFaces = 0;
    // Length 0 is a missing file (reported as such); every other cut is a damaged file.
    for (size_t length = 1; length < bytes.size(); ++length) {
      const Model model = world.loadBytes(bytes.substr(0, length));
      if (!model.faces.empty() || !model.completeFaces.empty()) ++withFaces;
    }
    EXPECT_EQ(withFaces, 0u);
    EXPECT_EQ(countFailures(world) - failuresBefore, bytes.size() - 1);
  }
}

// One corruption case: the file it starts from, a function that turns that file's bytes into
// damaged bytes, and the expected start of the reason.
struct Corruption {
  const char* name;
  const char* file;
  std::function<std::string(const std::string&)> corrupt;
  const char* reason;  // the start of the failure line's reason
};

// Lets each case edit the JSON chunk in a single expression.
std::string json(const std::string& bytes, const std::function<void(JsonEditor&)>& edit) {
  return objects_test::editJson(bytes, edit);
}

// The first index of the triangle file's only primitive set to `value`.
std::string withIndex(const std::string& bytes, uint16_t value) {
  // Copies the file and writes value as a 16-bit number two bytes past the start of the index
  // accessor's data. The rest of the file is left unchanged.
  std::string corrupted = bytes;
  const int indices = static_cast<int>(objects_test::jsonInteger(bytes, {"meshes", 0, "primitives", 0, "indices"}));
  objects_test::pokeU16(corrupted, objects_test::accessorFileOffset(bytes, indices) + 2, value);
  return corrupted;
}

// Each case damages one count, offset, reference, type or required member of an otherwise valid
// file. The load must add exactly one failure line naming the expected reason.
TEST(ModelFileSafety, CorruptedCountsOffsetsAndIndicesRejectTheFile) {
  const Corruption cases[] = {
      {"JSON length past the end", "tests/triangle.glb",
       [](std::string b) { objects_test::pokeU32(b, 12, 0x7FFFFFF0u); return b; },
       "the JSON chunk runs past the end of the file"},
      {"binary length past the end", "tests/triangle.glb",
       [](std::string b) { objects_test::pokeU32(b, objects_test::binaryChunkStart(b) - 8, 0xFFFFFFF0u); return b; },
       "the binary chunk runs past the end of the file"},
      {"accessor one element too long", "tests/triangle.glb",
       [](const std::string& b) { return json(b, [](JsonEditor& j) { j.setNumber({"accessors", 0, "count"}, 4); }); },
       "accessor 0 (4 elements"},
      {"accessor count near 2^62", "tests/triangle.glb",
       [](const std::string& b) { return json(b, [](JsonEditor& j) { j.setNumber({"accessors", 0, "count"}, 4.6e18); }); },
       "accessor 0 ("},
      {"negative accessor count", "tests/triangle.glb",
       [](const std::string& b) { return json(b, [](JsonEditor& j) { j.setNumber({"accessors", 1, "count"}, -3); }); },
       "accessor 1 has count -3"},
      {"accessor byte offset past its view", "tests/triangle.glb",
       [](const std::string& b) { return json(b, [](JsonEditor& j) { j.setNumber({"accessors", 0, "byteOffset"}, 4); }); },
       "accessor 0 (3 elements of 12 bytes from byte 4)"},
      {"view past the chunk", "tests/triangle.glb",
       [](const std::string& b) { return json(b, [](JsonEditor& j) { j.setNumber({"bufferViews", 2, "byteOffset"}, 170); }); },
       "buffer view 2 (offset 170, length 24) lies outside the binary chunk"},
      {"view length near 2^63", "tests/triangle.glb",
       [](const std::string& b) {
         // The expected reason prints this length in full as 9200000000000000000.
         return json(b, [](JsonEditor& j) { j.setNumber({"bufferViews", 0, "byteLength"}, 9.2e18); });
       },
       "buffer view 0 (offset 0, length 9200000000000000000) lies outside"},
      {"view naming a second buffer", "tests/triangle.glb",
       [](const std::string& b) { return json(b, [](JsonEditor& j) { j.setNumber({"bufferViews", 1, "buffer"}, 1); }); },
       "buffer view 1 names buffer 1 of 1"},
      {"negative byte stride", "tests/triangle.glb",
       [](const std::string& b) { return json(b, [](JsonEditor& j) { j.setNumber({"bufferViews", 0, "byteStride"}, -12); }); },
       "buffer view 0 has a byte stride of -12"},
      {"stride walking off the view", "tests/triangle.glb",
       [](const std::string& b) { return json(b, [](JsonEditor& j) { j.setNumber({"bufferViews", 0, "byteStride"}, 16); }); },
       "accessor 0 (3 elements"},
      {"accessor naming no view", "tests/triangle.glb",
       [](const std::string& b) { return json(b, [](JsonEditor& j) { j.setNumber({"accessors", 2, "bufferView"}, 99); }); },
       "accessor 2 names buffer view 99"},
      {"primitive naming no accessor", "tests/triangle.glb",
       [](const std::string& b) {
         return json(b, [](JsonEditor& j) { j.setNumber({"meshes", 0, "primitives", 0, "attributes", "NORMAL"}, 40); });
       },
       "NORMAL accessor 40 of 6"},
      {"primitive naming no material", "tests/triangle.glb",
       [](const std::string& b) { return json(b, [](JsonEditor& j) { j.setNumber({"meshes", 0, "primitives", 0, "material"}, 3); }); },
       "primitive names material 3 of 1"},
      {"node naming no mesh", "tests/triangle.glb",
       [](const std::string& b) { return json(b, [](JsonEditor& j) { j.setNumber({"nodes", 0, "mesh"}, 2); }); },
       "node 0 names mesh 2 of 1"},
      {"scene naming no node", "tests/triangle.glb",
       [](const std::string& b) { return json(b, [](JsonEditor& j) { j.setIntArray({"scenes", 0, "nodes"}, {0, 7}); }); },
       "rapidjson internal assertion failure: index < data_.a.size"},
      {"mesh node in a file without buffers", "tests/triangle.glb",
       [](const std::string& b) { return json(b, [](JsonEditor& j) { j.remove({"buffers"}); }); },
       "node 0 names mesh 0 of 0"},
      {"positions with two components", "tests/triangle.glb",
       [](const std::string& b) { return json(b, [](JsonEditor& j) { j.setString({"accessors", 0, "type"}, "VEC2"); }); },
       "POSITION accessor 0 holds 2 components of type 5126, 3 floats expected"},
      {"normals as shorts", "tests/triangle.glb",
       [](const std::string& b) { return json(b, [](JsonEditor& j) { j.setNumber({"accessors", 1, "componentType"}, 5122); }); },
       "NORMAL accessor 1 holds 3 components of type 5122"},
      {"texture coordinates as 32-bit integers", "tests/triangle.glb",
       [](const std::string& b) { return json(b, [](JsonEditor& j) { j.setNumber({"accessors", 2, "componentType"}, 5125); }); },
       "TEXCOORD_0 accessor 2 holds 2 components of type 5125, 2 floats or normalised integers expected"},
      {"vertex index past the positions", "tests/triangle.glb",
       [](const std::string& b) { return withIndex(b, 7); },
       "vertex index 7 is past the 3 elements of the POSITION accessor"},
      {"negative vertex index", "tests/triangle.glb",
       [](const std::string& b) {
         // The index accessor is switched to signed shorts, so the 0xFFFF written by withIndex
         // reads as -1.
         return json(withIndex(b, 0xFFFF),
                     [](JsonEditor& j) { j.setNumber({"accessors", 3, "componentType"}, 5122); });
       },
       "vertex index -1 is negative"},
      {"vertex index past a morph target", "tests/triangle.glb",
       [](const std::string& b) { return json(b, [](JsonEditor& j) { j.setNumber({"accessors", 4, "count"}, 2); }); },
       "vertex index 2 is past the 2 elements of the morph POSITION accessor"},
      {"joint naming no node", "tests/skin_weights.glb",
       [](const std::string& b) { return json(b, [](JsonEditor& j) { j.setIntArray({"skins", 0, "joints"}, {2, 3, 40}); }); },
       "joint 2 of skin 0 names node 40 of 8"},
      {"fewer inverse bind matrices than joints", "tests/skin_weights.glb",
       [](const std::string& b) {
         // Finds the skin's inverse bind matrix accessor and sets its count to 5, one fewer than
         // the six joints the reason names.
         const int matrices = static_cast<int>(objects_test::jsonInteger(b, {"skins", 0, "inverseBindMatrices"}));
         return json(b, [&](JsonEditor& j) { j.setNumber({"accessors", matrices, "count"}, 5); });
       },
       "skin 0 has 6 joints but 5 inverse bind matrices"},
      {"bone tree with a cycle", "tests/skin_weights.glb",
       [](const std::string& b) { return json(b, [](JsonEditor& j) { j.setIntArray({"nodes", 7, "children"}, {2}); }); },
       "joint node 2 appears twice in the bone tree"},
      {"weights as 32-bit integers", "tests/skin_weights.glb",
       [](const std::string& b) {
         const int weights = static_cast<int>(
             objects_test::jsonInteger(b, {"meshes", 1, "primitives", 0, "attributes", "WEIGHTS_0"}));
         return json(b, [&](JsonEditor& j) { j.setNumber({"accessors", weights, "componentType"}, 5125); });
       },
       "WEIGHTS_0 accessor"},
      {"sparse accessor", "tests/triangle.glb",
       [](const std::string& b) {
         return json(b, [](JsonEditor& j) {
           // Adds a sparse block to accessor 0. The reader refuses sparse accessors whatever the
           // block holds.
           j.setJson({"accessors", 0, "sparse"},
                     R"({"count":1,"indices":{"bufferView":3,"componentType":5123},"values":{"bufferView":0}})");
         });
       },
       "accessor 0 is sparse, which this reader does not read"},
      {"accessor without a buffer view", "tests/triangle.glb",
       [](const std::string& b) { return json(b, [](JsonEditor& j) { j.remove({"accessors", 2, "bufferView"}); }); },
       "accessor 2 has no buffer view, which this reader needs"},
      {"required extensions", "tests/triangle.glb",
       [](const std::string& b) {
         return json(b, [](JsonEditor& j) {
           // Declares two required compression extensions. The reason lists both names in the
           // order given.
           j.setJson({"extensionsRequired"}, R"(["KHR_draco_mesh_compression","EXT_meshopt_compression"])");
         });
       },
       "the file requires extensions this reader does not read: KHR_draco_mesh_compression, EXT_meshopt_compression"},
      {"primitive without indices", "tests/triangle.glb",
       [](const std::string& b) { return json(b, [](JsonEditor& j) { j.remove({"meshes", 0, "primitives", 0, "indices"}); }); },
       "primitive 0 of mesh 0 has no \"indices\", which this reader needs"},
      {"primitive without a material", "tests/triangle.glb",
       [](const std::string& b) { return json(b, [](JsonEditor& j) { j.remove({"meshes", 0, "primitives", 0, "material"}); }); },
       "primitive 0 of mesh 0 has no \"material\", which this reader needs"},
      {"primitive without normals", "tests/triangle.glb",
       [](const std::string& b) {
         return json(b, [](JsonEditor& j) { j.remove({"meshes", 0, "primitives", 0, "attributes", "NORMAL"}); });
       },
       "primitive 0 of mesh 0 has no \"NORMAL\" attribute, which this reader needs"},
      {"morph target without normals", "tests/triangle.glb",
       [](const std::string& b) {
         return json(b, [](JsonEditor& j) { j.remove({"meshes", 0, "primitives", 0, "targets", 0, "NORMAL"}); });
       },
       "primitive 0 of mesh 0 has no \"NORMAL\" in a morph target, which this reader needs"},
      {"node matrix of 12 numbers", "tests/special_nodes.glb",
       [](const std::string& b) {
         return json(b, [](JsonEditor& j) { j.setJson({"nodes", 0, "matrix"}, "[1,0,0,0,1,0,0,0,1,0,0,0]"); });
       },
       "a node's \"matrix\" does not hold 16 numbers"},
      {"animation reading no accessor", "tests/skin_weights.glb",
       [](const std::string& b) {
         return json(b, [](JsonEditor& j) { j.setNumber({"animations", 0, "samplers", 1, "output"}, 300); });
       },
       "animation output accessor 300"},
  };

  // One world serves all cases and its failure lines accumulate, so each case compares against the
  // count taken before its load.
  ModelWorld world;
  for (const Corruption& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.corrupt(objects_test::modelFileBytes(c.file));
    const size_t before = world.messagesContaining(kReaderFailure).size();
    const Model model = world.loadBytes(bytes);
    const std::vector<std::string> failures = world.messagesContaining(kReaderFailure);
    ASSERT_EQ(failures.size(), before + 1);
    // Searching for " - " followed by the reason ties the match to the separator after the fixed
    // failure text.
    EXPECT_NE(failures.back().find(std::string(" - ") + c.reason), std::string::npos) << failures.back();
    // Only triangle-file cases check that no faces were produced.
    if (std::string(c.file) == "tests/triangle.glb") {
      EXPECT_TRUE(model.completeFaces.empty());
    }
  }
}

// Writes index 3 four bytes into the second primitive's index data. That primitive is checked
// whole and dropped before any of its triangles are added. The 12 triangles of the first primitive
// remain, and one message is logged.
TEST(ModelFileSafety, APrimitiveIsCheckedWholeBeforeItsFirstTriangle) {
  ModelWorld world;
  // The box file's second primitive (one triangle) gets a bad index; the first stays whole.
  const std::string bytes = objects_test::modelFileBytes("tests/box_packed.glb");
  std::string corrupted = bytes;
  const int indices = static_cast<int>(objects_test::jsonInteger(bytes, {"meshes", 0, "primitives", 1, "indices"}));
  objects_test::pokeU16(corrupted, objects_test::accessorFileOffset(bytes, indices) + 4, 3);
  const Model model = world.loadBytes(corrupted);
  EXPECT_EQ(world.messagesContaining("vertex index 3 is past the 3 elements of the POSITION accessor").size(), 1u);
  EXPECT_EQ(model.faces.size(), 12u) << "the box's own triangles stay, none of the broken primitive's";
}

TEST(ModelFileSafety, PositionsThatAreNotFiniteLeaveTheirPrimitiveOut) {
  // The box file: the box (12 triangles, x from -0.5 to 0.5, y 0 to 0.5, z -1 to 1) and then the
  // test triangle (x and y 0 to 1). Bounds always hold the origin.
  const std::string bytes = objects_test::modelFileBytes("tests/box_packed.glb");
  struct Case {
    const char* name;
    int primitive;
    float value;
    size_t faces;  // what stays
    glm::vec3 boundsMin, boundsMax;
  };
  // A NaN in the triangle drops it, leaving 12 faces with the box's bounds. An infinity in the box
  // drops the box, leaving 1 face; the bounds span the triangle in x and y and stay 0 in z because
  // they always include the origin.
  const Case cases[] = {
      {"NaN in the triangle", 1, std::nanf(""), 12, {-0.5f, 0.0f, -1.0f}, {0.5f, 0.5f, 1.0f}},
      {"infinity in the box", 0, std::numeric_limits<float>::infinity(), 1, {0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 0.0f}},
      {"minus infinity in the box", 0, -std::numeric_limits<float>::infinity(), 1, {0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 0.0f}},
  };
  ModelWorld world;
  const Model whole = world.loadBytes(bytes);
  ASSERT_EQ(whole.faces.size(), 13u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int positions = static_cast<int>(
        objects_test::jsonInteger(bytes, {"meshes", 0, "primitives", c.primitive, "attributes", "POSITION"}));
    std::string corrupted = bytes;
    // Overwrites the second float of the chosen primitive's position data.
    objects_test::pokeFloat(corrupted, objects_test::accessorFileOffset(bytes, positions) + 4, c.value);
    // The count before the load lets the test demand exactly one new "not finite" line per case.
    const size_t before = world.messagesContaining("has positions that are not finite; it is skipped").size();
    const Model model = world.loadBytes(corrupted);
    const std::vector<std::string> lines = world.messagesContaining("has positions that are not finite; it is skipped");
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_NE(lines.back().find("ERROR: a primitive of "), std::string::npos);
    EXPECT_NE(lines.back().find(".glb"), std::string::npos) << lines.back();
    EXPECT_EQ(model.faces.size(), c.faces);
    objects_test::expectVec3(model.boundsMin, c.boundsMin);
    objects_test::expectVec3(model.boundsMax, c.boundsMax);
  }
}

// Writes 200 and 6 into the first two joint bytes of the JOINTS_0 data. Neither names one of the
// skin's six joints. The test expects those entries on face 1, corner 2, to read 0, with the
// weight there at 63.
TEST(ModelFileSafety, JointValuesNamingNoJointAreStoredAsZero) {
  ModelWorld world;
  const std::string bytes = objects_test::modelFileBytes("tests/skin_weights.glb");
  const int joints = static_cast<int>(objects_test::jsonInteger(bytes, {"meshes", 1, "primitives", 0, "attributes", "JOINTS_0"}));
  std::string corrupted = bytes;
  const size_t at = objects_test::accessorFileOffset(bytes, joints);
  corrupted[at] = static_cast<char>(200);   // index 0, first joint
  corrupted[at + 1] = static_cast<char>(6);  // index 0, second joint: one past the skin's six
  const Model model = world.loadBytes(corrupted);
  ASSERT_EQ(model.faces.size(), 2u);
  EXPECT_EQ(model.faces[1].boneIndices[2][0], 0);
  EXPECT_EQ(model.faces[1].boneIndices[2][1], 0);
  EXPECT_EQ(model.faces[1].boneWeights[2], 63);
}

TEST(ModelFileSafety, DeeplyNestedJsonIsParsedWithoutRecursion) {
  ModelWorld world;
  objects_test::GlbParts parts = objects_test::splitGlb(objects_test::modelFileBytes("tests/triangle.glb"));
  const size_t depth = 200000;
 // Inserts 200000 nested empty arrays as an "extras" member just before the JSON's final closing
 // brace.
 parts.json.insert(parts.json.rfind('}'), ",\"extras\":" + std::string(depth, '[') + std::string(depth, ']'));
  const Model model = world.loadBytes(objects_test::joinGlb(parts));
  // The file still loads with the triangle's one face, so the nesting depth is accepted.
  EXPECT_EQ(model.faces.size(), 1u);
}

}  // namespace
