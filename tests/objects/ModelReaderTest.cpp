/*
 * Tests for the reader that turns glTF binary files into a Model: faces with reversed corners,
 * flipped texture coordinates, material colours, morph targets, bounds, skins, key frames,
 * composites, instancing and logged failures. Each test gets a ModelWorld, which reads a file
 * named by a Lua table of model information (load) or raw bytes (loadBytes) and keeps every logged
 * line for later checks. Some inputs are resource files and others are built in memory with the
 * modelgen writer, so a test controls every accessor. The memory tests depend on call order,
 * because large_block keeps freed blocks between reads and a read hands the unused ones back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>

#include <glm/gtc/quaternion.hpp>

#include "GlbWriter.h"
#include "ModelTestSupport.h"
#include "Shapes.h"
#include "foundation/Paths.h"
#include "objects/Model.h"
#include "scripting/VXLuaModule.h"

namespace {

using objects_test::expectVec3;

using objects_test::ModelWorld;

// Builds the full resource path that the reader prints in its messages, so expected message
// prefixes can be built from a relative name.
std::string modelPath(const std::string& relative) { return getResourcePath("models/" + relative); }

// gtest builds a new fixture for each test, so every test starts with its own ModelWorld and its
// own message log.
class ModelReaderTest : public testing::Test {
 protected:
  ModelWorld world;
};

// The file's one triangle has indices 0, 1, 2; the reader stores them as corners 2, 1, 0, so every
// per-corner array is read backwards.
TEST_F(ModelReaderTest, TriangleCornersAreStoredInReverseIndexOrder) {
  const Model model = world.load("{ path = 'tests/triangle.glb' }");
  ASSERT_EQ(model.faces.size(), 1u);
  ASSERT_EQ(model.completeFaces.size(), 1u);
  const ModelFace& face = model.faces[0];
  expectVec3(face.positions[0], {0, 1, 0});  // index 2
  expectVec3(face.positions[1], {1, 0, 0});
  expectVec3(face.positions[2], {0, 0, 0});  // index 0
  EXPECT_FLOAT_EQ(face.texCoords[2].x, 0.25f);
  // A flipped v of 0.25 means the file stores 0.75, since the reader keeps 1 - v.
  EXPECT_FLOAT_EQ(face.texCoords[2].y, 0.25f) << "v is flipped";
  expectVec3(face.faceNormal, {0, 0, 1});
  expectVec3(face.normals[1], {0, 0, 1});
  // With texture coordinates the tangent follows them and is not normalised.
  for (const glm::vec3& tangent : face.tangents) expectVec3(tangent, {4.0f / 3.0f, 0, 0}, 1e-5f);

  // The face's material index is looked up by the material name the primitive carries, here rock.
  const int32_t rock = static_cast<int32_t>(world.materials().materialIndexForName("rock"));
  EXPECT_EQ(face.materialIndex, rock);
  const VXMaterial* material = world.materials().materialWithIndex(rock);
  // Both colours are copied as 4 packed bytes from the material, so a byte compare over exactly 4
  // bytes checks them.
  EXPECT_EQ(std::memcmp(face.colorA, &material->packedColor, 4), 0);
  EXPECT_EQ(std::memcmp(face.colorB, &material->packedColorB, 4), 0);

  EXPECT_EQ(model.morphTargetCount, 1);
  // Morph target corners follow the same reversed order: positions[0] belongs to index 2 and
  // positions[2] to index 0.
  const std::span<const MorphTriangle> morphTargets = model.morphTargetsOf(face);
  ASSERT_EQ(morphTargets.size(), 1u);
  expectVec3(morphTargets[0].positions[0], {0, 0, 1.5f});
  expectVec3(morphTargets[0].positions[2], {0, 0, 0.5f});
  expectVec3(morphTargets[0].normals[0], {0, 0.3f, 0});

  expectVec3(model.boundsMin, {0, 0, 0});
  expectVec3(model.boundsMax, {1, 1, 0});
  // The centre is the midpoint of the bounds: ((0+1)/2, (0+1)/2, 0) = (0.5, 0.5, 0).
  expectVec3(model.boundsCentre, {0.5f, 0.5f, 0});
  EXPECT_EQ(model.name, "triangle.glb");
  EXPECT_TRUE(model.hasTexCoords);
  EXPECT_FALSE(model.skinned);
  EXPECT_TRUE(model.rootBones.empty());
  EXPECT_TRUE(model.inverseBindMatrices.empty());
  // Without a windStrength in the model information the reader uses (1, 1); the failure table
  // shows it stays (0, 0) when no information is found at all.
  EXPECT_EQ(model.windStrength, glm::vec2(1.0f, 1.0f));
  // The OR is zero only when every operand is zero, so an unskinned face has no bone indices and
  // no weight.
  EXPECT_EQ(face.boneIndices[0][0] | face.boneIndices[2][1] | face.boneWeights[1], 0);
}

TEST_F(ModelReaderTest, InterleavedFileWithAccessorOffsetsGivesThePackedModel) {
  const Model packed = world.load("{ path = 'tests/box_packed.glb' }");
  const Model interleaved = world.load("{ path = 'tests/box_interleaved.glb' }");
  ASSERT_EQ(packed.faces.size(), 13u);
  ASSERT_EQ(interleaved.faces.size(), packed.faces.size());
  for (size_t i = 0; i < packed.faces.size(); ++i) {
    // The byte compare covers every field before morphTargets, padding included, so both readings
    // must write each face completely; the targets are compared through morphTargetsOf instead.
    EXPECT_EQ(std::memcmp(&packed.faces[i], &interleaved.faces[i], offsetof(ModelFace, morphTargets)), 0)
        << "face " << i;
    const std::span<const MorphTriangle> packedTargets = packed.morphTargetsOf(packed.faces[i]);
    const std::span<const MorphTriangle> interleavedTargets = interleaved.morphTargetsOf(interleaved.faces[i]);
    ASSERT_EQ(packedTargets.size(), interleavedTargets.size());
    for (size_t m = 0; m < packedTargets.size(); ++m) {
      EXPECT_EQ(std::memcmp(&packedTargets[m], &interleavedTargets[m], sizeof(MorphTriangle)), 0);
    }
  }
  EXPECT_EQ(packed.boundsMin, interleaved.boundsMin);
  EXPECT_EQ(packed.boundsMax, interleaved.boundsMax);
}

// A skinned triangle with texture coordinates and weights stored as the given formats.
std::string normalisedFile(modelgen::ComponentFormat texCoords, modelgen::ComponentFormat weights) {
  modelgen::GlbDocument document;
  modelgen::Primitive primitive;
  primitive.material = "rock";
  primitive.texCoords = true;
  primitive.skinned = true;
  primitive.texCoordFormat = texCoords;
  primitive.weightFormat = weights;
  for (int i = 0; i < 3; ++i) {
    modelgen::Vertex vertex;
    // The booleans give the corners (0,0,0), (1,0,0) and (0,1,0).
    vertex.position = glm::vec3(i == 1, i == 2, 0);
    vertex.uv = glm::vec2(0.2f, 0.6f);
    vertex.joints = glm::u16vec4(0, 1, 0, 0);
    vertex.weights = glm::vec4(0.8f, 0.2f, 0, 0);
    primitive.vertices.push_back(vertex);
    primitive.indices.push_back(static_cast<uint32_t>(i));
  }
  modelgen::Node mesh;
  mesh.mesh = document.addMesh({primitive});
  mesh.skin = 0;
  document.addNode(mesh);
  modelgen::Node root;
  root.name = "root";
  root.children = {2};
  document.addNode(root);
  modelgen::Node child;
  child.name = "child";
  document.addNode(child);
  document.addSkin({1, 2}, {glm::mat4(1.0f), glm::mat4(1.0f)});
  return document.toGlb();
}

TEST_F(ModelReaderTest, TexCoordsAndWeightsMayBeNormalisedIntegers) {
  using modelgen::ComponentFormat;
  // A scale of 0 marks floats, which are stored without rounding; otherwise the scale is the
  // largest value of the integer type.
  struct Case {
    ComponentFormat texCoords, weights;
    float scale;  // of the texture coordinates' integers
    float weightScale;
  };
  const Case cases[] = {
      {ComponentFormat::Float, ComponentFormat::Float, 0.0f, 0.0f},
      {ComponentFormat::UnsignedByteNormalised, ComponentFormat::UnsignedShortNormalised, 255.0f, 65535.0f},
      {ComponentFormat::UnsignedShortNormalised, ComponentFormat::UnsignedByteNormalised, 65535.0f, 255.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    const Model model = world.loadBytes(normalisedFile(c.texCoords, c.weights));
    ASSERT_EQ(model.faces.size(), 1u);
    ASSERT_TRUE(model.skinned);
    // value / 255 or value / 65535 of the stored integers; floats as they are.
    auto stored = [](float value, float scale) { return scale ? std::round(value * scale) / scale : value; };
    const ModelFace& face = model.faces[0];
    EXPECT_FLOAT_EQ(face.texCoords[0].x, stored(0.2f, c.scale));
    EXPECT_FLOAT_EQ(face.texCoords[0].y, 1.0f - stored(0.6f, c.scale));
    EXPECT_EQ(face.boneIndices[0][0], 0);
    EXPECT_EQ(face.boneIndices[0][1], 1);
    // With 65535, 0.8 becomes 52428 / 65535, just under 0.8; the weight the reader keeps is the
    // second joint's share, (1 - 0.8) * 255 = 51 before truncation.
    const float weight = c.weightScale ? std::round(0.8f * c.weightScale) / c.weightScale : 0.8f;
    EXPECT_EQ(face.boneWeights[0], static_cast<int>((1.0f - weight) * 255.0f));
    // Float rounding can leave 50.99... before truncation, so 50 is accepted too.
    EXPECT_NEAR(face.boneWeights[0], 51, 1);
  }
}

// walkerWithHat is a composite entry whose second file is bound to a named bone; its index comes
// from the Lua model module.
TEST_F(ModelReaderTest, CompositeFileIsBoundWholeToItsBone) {
  const int32_t walkerWithHat = world.environment()
                                    .getModule("common/model")
                                    ->callFunction("modelIndexForName", std::string("walkerWithHat"))
                                    .cast<int32_t>();
  const Model walker = world.load("{ path = 'walker.glb' }");
  const Model model(walkerWithHat, world.environment(), world.materials(), {});
  // A composite's name joins the file names with " + ".
  EXPECT_EQ(model.name, "walker.glb + hat.glb");
  ASSERT_GT(model.faces.size(), walker.faces.size());
  const int head = model.jointIndexByName.at("head");
  EXPECT_EQ(head, 2);
  // Faces after the walker's come from the hat; each corner is bound to the head joint alone, with
  // both indices equal and weight 0.
  for (size_t i = walker.faces.size(); i < model.faces.size(); ++i) {
    for (int corner = 0; corner < 3; ++corner) {
      EXPECT_EQ(model.faces[i].boneIndices[corner][0], head);
      EXPECT_EQ(model.faces[i].boneIndices[corner][1], head);
      EXPECT_EQ(model.faces[i].boneWeights[corner], 0);
    }
  }

  // A bone name that is no joint binds nothing.
  const Model unbound = world.load(
      "{ compositeInfo = { { path = 'walker.glb' }, { path = 'hat.glb', boneName = 'tail' } } }");
  ASSERT_EQ(unbound.faces.size(), model.faces.size());
  EXPECT_EQ(unbound.faces.back().boneIndices[0][0], 0);
}

TEST_F(ModelReaderTest, SkinGivesBonesWeightsBindOffsetsAndKeyFrames) {
  const Model model = world.load("{ path = 'tests/skin_weights.glb' }");
  ASSERT_TRUE(model.skinned);
  ASSERT_EQ(model.faces.size(), 2u);

  // The mesh node before the skinned one was read while the model was not yet skinned.
  const ModelFace& before = model.faces[0];
  // The OR is zero only when both indices and the weight are all zero.
  for (int corner = 0; corner < 3; ++corner) {
    EXPECT_EQ(before.boneIndices[corner][0] | before.boneIndices[corner][1] | before.boneWeights[corner], 0);
  }
  // Corner 2 is index 0 (0.75 / 0.25 on joints 2 and 5), corner 1 index 1 (0.995), corner 0
  // index 2 (joint 9, which the skin does not have).
  const ModelFace& face = model.faces[1];
  EXPECT_EQ(face.boneIndices[2][0], 2);
  EXPECT_EQ(face.boneIndices[2][1], 5);
  // (1 - 0.75) * 255 = 63.75, truncated to 63.
  EXPECT_EQ(face.boneWeights[2], 63);
  EXPECT_EQ(face.boneIndices[1][0], 2);
  EXPECT_EQ(face.boneIndices[1][1], 2);
  // With 0.995 on one joint the corner is bound to joint 2 alone: both indices 2 and weight 0.
  EXPECT_EQ(face.boneWeights[1], 0);
  EXPECT_EQ(face.boneIndices[0][0], 0);
  EXPECT_EQ(face.boneIndices[0][1], 0);

  ASSERT_EQ(model.inverseBindMatrices.size(), 6u);
  ASSERT_EQ(model.jointBindOffsets.size(), 6u);
  expectVec3(model.jointBindOffsets[1], {0, -2, 0});
  expectVec3(model.jointBindOffsets[3], {0, 0, 0});

  ASSERT_EQ(model.rootBones.size(), 1u);
  EXPECT_EQ(model.rootBoneByJoint.at(0), 0u);
  const ModelBone* bone = &model.rootBones[0];
  // The six joints form a chain with one child each, so following children[0] visits joints 0 to
  // 5, named j0 to j5.
  for (int joint = 0; joint < 6; ++joint) {
    ASSERT_NE(bone, nullptr);
    EXPECT_EQ(bone->jointIndex, joint);
    EXPECT_EQ(model.jointIndexByName.at("j" + std::to_string(joint)), joint);
    bone = bone->children.empty() ? nullptr : &bone->children[0];
  }

  // Key times 0.4 and 1.6 are frames 0 and 1; joint 2 is keyed only in frame 1.
  ASSERT_EQ(model.keyFrames.size(), 2u);
  const ModelKeyFrame& frame0 = model.keyFrames.at(0);
  const ModelKeyFrame& frame1 = model.keyFrames.at(1);
  expectVec3(frame0.bone(1)->translation, {0, 0.7f, 0});
  expectVec3(frame1.bone(1)->translation, {0, 0.9f, 0});
  // Joint 2 is the third bone in the chain; with no key in frame 0 it keeps its rest rotation.
  EXPECT_EQ(frame0.bone(2)->rotation, model.rootBones[0].children[0].children[0].rotation);
  const glm::quat turned = glm::angleAxis(0.5f, glm::vec3(0, 0, 1));
  // q and -q are the same rotation, so only the absolute dot product is checked.
  EXPECT_NEAR(std::fabs(glm::dot(frame1.bone(2)->rotation, turned)), 1.0f, 1e-6f);
  expectVec3(frame1.bone(3)->translation, {0, 0.5f, 0});
  // Frame 0 has an entry for every joint, keyed or not.
  EXPECT_EQ(frame0.boneByJoint.size(), 6u);
}

TEST_F(ModelReaderTest, KeyTimesNameFramesCountedFromOne) {
  const std::string file = objects_test::modelFileBytes("tests/skin_weights.glb");
  // Finds the first sampler's time accessor and its byte offset in the file, so its first two
  // floats can be overwritten.
  const int input = static_cast<int>(objects_test::jsonInteger(file, {"animations", 0, "samplers", 0, "input"}));
  const size_t times = objects_test::accessorFileOffset(file, input);
  struct Case {
    float time;
    int frame;  // -1: the key is skipped
  };
  // Per the table, a time maps to its whole part (1.6 → 1, 2.5 → 2), a negative time lands in
  // frame 0, and NaN, infinity and 1e12 add no frame.
  const Case cases[] = {{0.4f, 0}, {1.6f, 1}, {0.5f, 0}, {2.5f, 2}, {-7.0f, 0},
                        {NAN, -1}, {INFINITY, -1}, {1e12f, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    std::string bytes = file;
    objects_test::pokeFloat(bytes, times, c.time);
    // The second key is always 1.6, so frame 1 exists in every case and a skipped first key leaves
    // exactly one frame.
    objects_test::pokeFloat(bytes, times + 4, 1.6f);
    const Model model = world.loadBytes(bytes);
    ASSERT_TRUE(model.keyFrames.count(1));
    if (c.frame < 0) {
      EXPECT_EQ(model.keyFrames.size(), 1u);
    } else {
      ASSERT_TRUE(model.keyFrames.count(c.frame));
      // When the first key also falls in frame 1 that frame holds the second key as well, so the
      // first key's translation of 0.7 is checked only in other frames.
      if (c.frame != 1) expectVec3(model.keyFrames.at(c.frame).bone(1)->translation, {0, 0.7f, 0});
    }
  }
}

TEST_F(ModelReaderTest, RotationKeysAsNormalisedIntegersAreReportedAndChangeNothing) {
  const Model model = world.load("{ path = 'tests/rotation_short.glb' }");
  // The unsupported rotation keys log three messages, and the three key frames still exist.
  EXPECT_EQ(world.messagesContaining("unsupported rotation type:5122").size(), 3u);
  ASSERT_EQ(model.keyFrames.size(), 3u);
  for (const auto& [frame, keyFrame] : model.keyFrames) {
    // Every frame leaves bone 1 at its rest rotation, since the integer rotations are not read.
    EXPECT_EQ(keyFrame.bone(1)->rotation, model.rootBones[0].children[0].rotation) << frame;
  }
}

TEST_F(ModelReaderTest, SkinsAndAnimationsOfLaterFilesAreIgnored) {
  // The first file decides skinning: triangle.glb has no skin, so the walker's skin and animation
  // are not taken.
  const Model model = world.load("{ compositeInfo = { { path = 'tests/triangle.glb' }, { path = 'walker.glb' } } }");
  EXPECT_FALSE(model.skinned);
  EXPECT_TRUE(model.rootBones.empty());
  EXPECT_TRUE(model.keyFrames.empty());
  EXPECT_TRUE(model.inverseBindMatrices.empty());
  ASSERT_GT(model.faces.size(), 1u);
  // The walker's faces are appended without bones.
  EXPECT_EQ(model.faces.back().boneIndices[0][0], 0);
}

TEST_F(ModelReaderTest, ModelInformationSetsVolumeWindAndMaterialRemap) {
  const Model model = world.load(
      "{ path = 'tests/triangle.glb', hasVolume = 1, windStrength = vxrequire('common/vxm').vec2(0.25, 3), materialRemap = { rock = 'gold' } }");
  EXPECT_TRUE(model.hasVolume);
  EXPECT_EQ(model.windStrength, glm::vec2(0.25f, 3.0f));
  ASSERT_EQ(model.faces.size(), 1u);
  EXPECT_EQ(model.faces[0].materialIndex, static_cast<int32_t>(world.materials().materialIndexForName("gold")));
}

// Every line of the reader's failure table, with the state each leaves behind.
TEST_F(ModelReaderTest, FailuresAreReportedAndLeaveWhatTheyShould) {
  // Kept as bytes so two cases can corrupt the JSON chunk of a known-good file.
  const std::string triangle = objects_test::modelFileBytes("tests/triangle.glb");
  struct Case {
    const char* name;
    std::function<Model()> load;
    // An empty message requires every newly logged line to be empty.
    std::string message;  // "" for a silent case
    std::function<void(const Model&)> check;
  };
  const Case cases[] = {
      {"no model information",
       [&] { return Model(987654, world.environment(), world.materials(), {}); },
       "no model found with index:987654",
       [](const Model& m) {
         // The index is kept, but all other state stays at its initial value, including
         // windStrength (0, 0) rather than the default (1, 1).
         EXPECT_EQ(m.modelIndex, 987654);
         EXPECT_TRUE(m.faces.empty() && m.placeholders.empty() && m.name.empty());
         EXPECT_EQ(m.boundsMax, glm::vec3(0.0f));
         EXPECT_EQ(m.windStrength, glm::vec2(0.0f));
       }},
      {"missing file, next file read",
       [&] { return world.load("{ compositeInfo = { { path = 'tests/missing.glb' }, { path = 'tests/triangle.glb' } } }"); },
       "Can't find model file at path:" + modelPath("tests/missing.glb"),
       [](const Model& m) {
         // The missing file is logged and skipped, and its path is left out of the name.
         EXPECT_EQ(m.faces.size(), 1u);
         EXPECT_EQ(m.name, "triangle.glb");
       }},
      {"second extension skipped silently",
       [&] { return world.load("{ compositeInfo = { { path = 'tests/triangle.glb' }, { path = 'tests/x.lod1.glb' } } }"); },
       "",
       [](const Model& m) {
         // A file whose name has a second extension is skipped without a message and without
         // joining the name.
         EXPECT_EQ(m.faces.size(), 1u);
         EXPECT_EQ(m.name, "triangle.glb");
       }},
      {"external buffer stops the model",
       [&] {
         return world.load("{ materialRemap = { decal = 'grass' }, compositeInfo = { { path = 'tests/decal_pair.glb' }, "
                           "{ path = 'tests/dynamic_box.glb' }, { path = 'tests/external_buffer.glb' } } }");
       },
       "external buffers in GLTF files are not supported. Found while loading " + modelPath("tests/external_buffer.glb"),
       [](const Model& m) {
         // Reading stops at the third file, but the name and what the first two files gave are
         // kept.
         EXPECT_EQ(m.name, "decal_pair.glb + dynamic_box.glb + external_buffer.glb");
         EXPECT_TRUE(m.hasDynamicBox);
         // The box and path collider fallbacks, the flaps and the bounds centre are not produced
         // when reading stops there.
         EXPECT_TRUE(m.staticBoxes.empty()) << "no collider fallbacks";
         EXPECT_TRUE(m.pathColliderBoxes.empty());
         EXPECT_EQ(m.edgeDecals.size(), 5u) << "every fin as collected, no flaps";
         EXPECT_EQ(m.boundsCentre, glm::vec3(0.0f));
       }},
      {"too many joints",
       [&] { return world.load("{ path = 'tests/joints17.glb' }"); },
       "ERROR loading GLTF file, too many bones: 17 (of 16 allowed) file:" + modelPath("tests/joints17.glb"),
       [](const Model& m) {
         // With 17 joints against a limit of 16 the whole file is dropped: no skin and no faces.
         EXPECT_FALSE(m.skinned);
         EXPECT_TRUE(m.faces.empty());
         EXPECT_TRUE(m.inverseBindMatrices.empty());
       }},
      {"lines skipped",
       [&] { return world.load("{ path = 'tests/lines.glb' }"); },
       "WARNING: only triangles supported, primitives of type:1 will be skipped in GLTF file:" +
           modelPath("tests/lines.glb"),
       [&](const Model& m) {
         // The line primitive is skipped and the file's triangle primitive, using wood, is still
         // read.
         ASSERT_EQ(m.faces.size(), 1u);
         EXPECT_EQ(m.faces[0].materialIndex, static_cast<int32_t>(world.materials().materialIndexForName("wood")));
       }},
      {"primitive without a material",
       [&] { return world.load("{ path = 'tests/no_material.glb' }"); },
       "failed to load GLTF file, probably due to it missing some expected data. Did you remember to assign "
       "materials? " + modelPath("tests/no_material.glb") +
           " - primitive 0 of mesh 0 has no \"material\", which this reader needs",
       [](const Model& m) { EXPECT_TRUE(m.faces.empty()); }},
      {"unknown material",
       [&] { return world.load("{ path = 'tests/triangle.glb', materialRemap = { rock = 'unobtainium' } }"); },
       "WARNING: material not found:unobtainium for model:" + modelPath("tests/triangle.glb"),
       [&](const Model& m) {
         ASSERT_EQ(m.faces.size(), 1u);
         // An unknown material name falls back to index 0, and the material library logs its own
         // error as well.
         EXPECT_EQ(m.faces[0].materialIndex, 0);
         EXPECT_EQ(world.messagesContaining("ERROR:No material named:unobtainium").size(), 1u);
       }},
      {"JSON that does not parse",
       [&] {
         objects_test::GlbParts parts = objects_test::splitGlb(triangle);
         // Overwrites the opening quote of the "nodes" key with '{', so the JSON no longer parses.
         parts.json[parts.json.find("\"nodes\"")] = '{';
         return world.loadBytes(objects_test::joinGlb(parts));
       },
       "error parsing json within glb file ",
       [](const Model& m) { EXPECT_TRUE(m.faces.empty()); }},
      {"JSON that is no object",
       [&] {
         objects_test::GlbParts parts = objects_test::splitGlb(triangle);
         parts.json = "[1, 2, 3]";
         return world.loadBytes(objects_test::joinGlb(parts));
       },
       "",
       [](const Model& m) {
         EXPECT_TRUE(m.faces.empty());
         // The name given to the bytes is set before the JSON is read and is still there when
         // reading gives up.
         EXPECT_EQ(m.name.rfind("written", 0), 0u) << "the file was named before it was read";
       }},
      {"time and value counts differ",
       [&] {
         const std::string skin = objects_test::modelFileBytes("tests/skin_weights.glb");
         const int output = static_cast<int>(objects_test::jsonInteger(skin, {"animations", 0, "samplers", 0, "output"}));
         return world.loadBytes(objects_test::editJson(
             skin, [&](objects_test::JsonEditor& json) { json.setNumber({"accessors", output, "count"}, 1); }));
       },
       "ERROR:timeAccessor->count != valueAccessor->count in ",
       [](const Model& m) {
         ASSERT_EQ(m.keyFrames.size(), 1u) << "only the rotation channel's frame";
         // Bone 1 keeps the translation 0.5 in frame 1, not the keyed 0.9.
         expectVec3(m.keyFrames.at(1).bone(1)->translation, {0, 0.5f, 0});
       }},
      {"channel moving a node that is no joint",
       [&] {
         const std::string skin = objects_test::modelFileBytes("tests/skin_weights.glb");
         return world.loadBytes(objects_test::editJson(
             skin, [&](objects_test::JsonEditor& json) { json.setNumber({"animations", 0, "channels", 0, "target", "node"}, 0); }));
       },
       "could not find bone with node index 0. Pelmora requires that all bones are in a heirachy with a single "
       "root/body bone at the top level.",
       [](const Model& m) {
         ASSERT_EQ(m.keyFrames.size(), 2u);
         expectVec3(m.keyFrames.at(0).bone(0)->translation, {0, 0, 0});
         // Bone 1 keeps 0.5 in frame 0 instead of the keyed 0.7.
         expectVec3(m.keyFrames.at(0).bone(1)->translation, {0, 0.5f, 0});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only lines logged during this case count, since the world's log keeps growing across cases.
    const size_t before = world.messages().size();
    const Model model = c.load();
    const std::vector<std::string> all = world.messages();
    const std::vector<std::string> logged(all.begin() + static_cast<long>(before), all.end());
    if (c.message.empty()) {
      for (const std::string& line : logged) EXPECT_TRUE(line.empty()) << line;
    } else {
      bool found = false;
      // rfind with position 0 is a prefix test, because messages end with details the table does
      // not fix.
      for (const std::string& line : logged) found = found || line.rfind(c.message, 0) == 0;
      EXPECT_TRUE(found) << "expected a line starting " << c.message;
    }
    c.check(model);
  }
}

// Nodes that draw one mesh get the same triangles, lists and fins as nodes that each have their
// own copy of it: a mesh of a "grass" grid and a plain box drawn by three nodes (one of them a
// shadow volume) and a second mesh between them, against the same file with a mesh per node.
TEST(ModelReaderInstancing, NodesSharingAMeshReadAsNodesWithTheirOwnCopies) {
  ModelWorld world;
  // A 3 by 3 grid of two triangles per cell gives 18 faces; the box gives 12.
  const modelgen::Primitive grass = modelgen::gridPrimitive("grass", 2.0f, 3);
  modelgen::Primitive box = modelgen::boxPrimitive("wood", glm::vec3(0.5f));
  modelgen::MorphTarget lift;  // a morph target that differs per vertex
  for (size_t v = 0; v < box.vertices.size(); ++v) {
    lift.positions.push_back(glm::vec3(0.0f, 0.1f * static_cast<float>(v), 0.0f));
    lift.normals.push_back(glm::vec3(0.0f, 0.0f, 0.01f * static_cast<float>(v)));
  }
  box.targets = {lift};
  modelgen::Primitive rock = modelgen::gridPrimitive("rock", 1.0f, 2);
  // Raising the rock grid by 1 keeps it off the grass grid.
  for (modelgen::Vertex& vertex : rock.vertices) vertex.position.y += 1.0f;
  const std::vector<std::pair<std::string, bool>> nodes = {
      {"a", false}, {"other", true}, {"shadowVolume", false}, {"b", false}};  // (name, second mesh)

  auto file = [&](bool shareMeshes) {
    modelgen::GlbDocument document;
    const int shared = shareMeshes ? document.addMesh({grass, box}) : -1;
    for (const auto& [name, second] : nodes) {
      modelgen::Node node;
      node.name = name;
      // Every node has the same translation, so the shared mesh's drawings lie exactly on each
      // other.
      node.translation = glm::vec3(3.0f, 0.0f, 0.0f);
      // Shared files reuse one mesh index for each grass-and-box node; the other file adds a fresh
      // copy for each.
      node.mesh = second ? document.addMesh({rock}) : shareMeshes ? shared : document.addMesh({grass, box});
      document.addNode(node);
    }
    return world.loadBytes(document.toGlb());
  };
  const Model instanced = file(true);
  const Model copies = file(false);

  auto expectSameFaces = [&](const auto& got, const auto& expected, const char* list) {
    ASSERT_EQ(got.size(), expected.size()) << list;
    for (size_t i = 0; i < got.size(); ++i) {
      // Every field up to the colours, then the material (the bytes between are padding).
      ASSERT_EQ(std::memcmp(&got[i], &expected[i], offsetof(ModelFace, colorB) + 4), 0) << list << " face " << i;
      ASSERT_EQ(got[i].materialIndex, expected[i].materialIndex) << list << " face " << i;
      // Morph targets are resolved through each face's own model, since the two models keep
      // separate triangle lists.
      const std::span<const MorphTriangle> gotTargets = instanced.morphTargetsOf(got[i]);
      const std::span<const MorphTriangle> expectedTargets = copies.morphTargetsOf(expected[i]);
      ASSERT_EQ(gotTargets.size(), expectedTargets.size()) << list << " face " << i;
      for (size_t m = 0; m < gotTargets.size(); ++m) {
        ASSERT_EQ(std::memcmp(&gotTargets[m], &expectedTargets[m], sizeof(MorphTriangle)), 0) << list << " face " << i;
      }
    }
  };
  // 18 grid faces plus 12 box faces per drawing of the shared mesh.
  const size_t perMesh = 2 * 3 * 3 + 12;
  // The shadowVolume node's faces go to shadowVolumeFaces, so faces hold the a and b drawings (2 ×
  // 30) plus the rock grid's 2 × 2 × 2 = 8.
  EXPECT_EQ(instanced.faces.size(), 2 * perMesh + 2 * 2 * 2);
  // The face list reports repeated content, storing the shared mesh's faces once: 30 + 8 = 38.
  EXPECT_TRUE(instanced.faces.repeats());
  EXPECT_EQ(instanced.faces.stored().size(), perMesh + 2 * 2 * 2) << "the shared mesh is stored once";
  expectSameFaces(instanced.faces, copies.faces, "faces");
  expectSameFaces(instanced.completeFaces, copies.completeFaces, "completeFaces");
  expectSameFaces(instanced.shadowVolumeFaces, copies.shadowVolumeFaces, "shadowVolumeFaces");
  EXPECT_EQ(instanced.shadowVolumeFaces.size(), perMesh);
  // Every face of the shared mesh has a morph target (the box's lift, the writer's still target for
  // the grid); the copies made for the second drawing of the mesh read the first one's triangles.
  size_t morphing = 0;
  for (const ModelFace& face : instanced.faces) morphing += !instanced.morphTargetsOf(face).empty();
  EXPECT_EQ(morphing, 2 * perMesh);
  EXPECT_EQ(instanced.morphTriangles.size(), 2 * perMesh) << "one set for faces, one for the shadow volume";
  // The copies keep one set per drawing: a, shadowVolume and b, so 3 × 30.
  EXPECT_EQ(copies.morphTriangles.size(), 3 * perMesh);

  // Both drawings of the grid lie on each other: every edge of it, the border too, is shared.
  const size_t gridEdges = 2 * 3 * 4 + 3 * 3;
  ASSERT_EQ(instanced.edgeDecals.size(), gridEdges * 3) << "a fin and two flaps per edge";
  ASSERT_EQ(copies.edgeDecals.size(), instanced.edgeDecals.size());
  for (size_t i = 0; i < instanced.edgeDecals.size(); ++i) {
    // Quads are compared byte for byte up to the shared field.
    ASSERT_EQ(std::memcmp(&instanced.edgeDecals[i], &copies.edgeDecals[i], offsetof(EdgeDecalQuad, shared)), 0)
        << "quad " << i;
  }
  expectVec3(instanced.boundsMin, copies.boundsMin);
  expectVec3(instanced.boundsMax, copies.boundsMax);
}

}  // namespace

namespace {

// Freed face lists are kept for the next read only: once a model has been read, the blocks it did
// not take go back to the system.
TEST(ModelReaderMemory, ReadingAModelGivesBackTheBlocksItLeftKept) {
  ModelWorld world;
  // Allocating and releasing one block of the smallest large size leaves that block retained
  // before the read.
  const size_t large = large_block::kSmallestLargeBlock;
  large_block::release(large_block::allocate(large), large);
  ASSERT_GE(large_block::retainedBytes(), large);

  const Model model = world.load("{ path = 'tests/box_packed.glb' }");
  EXPECT_EQ(model.faces.size(), 13u);
  // The 13-face model needs no large block, and after the read nothing is retained.
  EXPECT_EQ(large_block::retainedBytes(), 0u);
}

// Faces and fins are written in place over whatever their block held: a model read into the
// blocks of a fuller model (texture coordinates, other positions and fins) has the bytes of the
// same model read into fresh memory, padding included.
TEST(ModelReaderMemory, ListsReadIntoAFreedModelsBlocksHoldOnlyTheirOwnBytes) {
  ModelWorld world;
  // 160 × 160 cells × 2 = 51,200 triangles.
  constexpr int kCells = 160;  // 51,200 triangles: faces and fins both in large blocks
  auto grassGrid = [&](float size, bool texCoords) {
    modelgen::Primitive grid = modelgen::gridPrimitive("grass", size, kCells);
    grid.texCoords = texCoords;
    for (modelgen::Vertex& vertex : grid.vertices) {
      // The UVs are set for every vertex but are written to the file only when texCoords is true.
      vertex.uv = glm::vec2(vertex.position.x + 0.5f, vertex.position.z * 0.25f + 0.5f);
    }
    modelgen::GlbDocument document;
    modelgen::Node node;
    node.mesh = document.addMesh({grid});
    document.addNode(node);
    return document.toGlb();
  };
  const std::string plainFile = grassGrid(2.0f, false);
  // Drops any retained block so fresh is read into new memory.
  large_block::releaseRetained();
  const Model fresh = world.loadBytes(plainFile);
  ASSERT_EQ(fresh.faces.size(), 2u * kCells * kCells);
  // Guarantees the face list is big enough to use a large block.
  ASSERT_GE(fresh.faces.size() * sizeof(ModelFace), large_block::kSmallestLargeBlock);
  ASSERT_FALSE(fresh.edgeDecals.empty());

  uintptr_t fullerFaces = 0;
  {
    const Model fuller = world.loadBytes(grassGrid(3.0f, true));
    ASSERT_EQ(fuller.faces.size(), fresh.faces.size());
    ASSERT_EQ(fuller.edgeDecals.size(), fresh.edgeDecals.size());
    fullerFaces = reinterpret_cast<uintptr_t>(fuller.faces.data());
  }
  ASSERT_GT(large_block::retainedBytes(), 0u);
  const Model reused = world.loadBytes(plainFile);
  // Equal addresses show reused was read into fuller's freed face block.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(reused.faces.data()), fullerFaces) << "the freed block was not taken";
  ASSERT_EQ(reused.faces.size(), fresh.faces.size());
  for (size_t i = 0; i < fresh.faces.size(); ++i) {
    // The compare covers the whole ModelFace, padding included, so no byte from the fuller model
    // may remain.
    ASSERT_EQ(std::memcmp(&reused.faces[i], &fresh.faces[i], sizeof(ModelFace)), 0) << "face " << i;
  }
  ASSERT_EQ(reused.edgeDecals.size(), fresh.edgeDecals.size());
  for (size_t i = 0; i < fresh.edgeDecals.size(); ++i) {
    // Quads are compared in full as well, since fins are written into reused blocks too.
    ASSERT_EQ(std::memcmp(&reused.edgeDecals[i], &fresh.edgeDecals[i], sizeof(EdgeDecalQuad)), 0) << "quad " << i;
  }
}

}  // namespace
