/*
 * Loads glTF files through ModelWorld and checks what a Model keeps of specially named nodes:
 * collider spheres, boxes and cones with their named groups, placeholder transforms, and the
 * bounds they extend. One test edits a file's JSON with editJson and loads the result with
 * loadBytes. It compares a node given as translation, rotation and scale with the same node given
 * as a matrix. The other tests load resource files from Lua model information text. Each load
 * takes a fresh model index, so every test and case can share one world.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>

#include <glm/gtc/constants.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "ModelTestSupport.h"

namespace {

using objects_test::expectSameRotation;
using objects_test::expectVec3;

using objects_test::ModelWorld;

// A turn of -pi/2 about x, which sends +y to -z and +z to +y. Cone colliders and the nested camera
// icon are both expected to carry it.
const glm::quat kConeTurn = glm::angleAxis(-glm::half_pi<float>(), glm::vec3(1, 0, 0));

TEST(ModelSpecialNodes, NamedRootNodesBecomeShapesPlaceholdersAndBounds) {
  ModelWorld world;
  const Model model = world.load("{ path = 'tests/special_nodes.glb' }");

  // static_sphere at (1, 2, 3) with scale (0.5, 2, 2); static_sphere.001 with scale x -0.25.
  ASSERT_EQ(model.staticSpheres.size(), 2u);
  expectVec3(model.staticSpheres[0].centre, {1, 2, 3});
  EXPECT_FLOAT_EQ(model.staticSpheres[0].radius, 0.5f);
  // The radius comes from the magnitude of the x scale. The x scale -0.25 gives 0.25, and the
  // first sphere's x scale 0.5 gives 0.5 even though its y and z scales are 2.
  EXPECT_FLOAT_EQ(model.staticSpheres[1].radius, 0.25f) << "a negative scale gives a positive radius";
  ASSERT_EQ(model.sphereGroups.at("static").size(), 2u);
  EXPECT_EQ(model.pathColliderSpheres.size(), 2u) << "a copy of the static spheres";

  // pathNode_box is a path node and in its group, not a static box.
  ASSERT_EQ(model.pathNodeBoxes.size(), 1u);
  EXPECT_EQ(model.boxGroups.at("pathNode").size(), 1u);
  // The half extents come from the node's scale, as the matrix test below also shows.
  expectVec3(model.pathNodeBoxes[0].halfExtents, {1, 0.5f, 1});
  EXPECT_TRUE(model.staticBoxes.empty()) << "the mesh node named static_box is an ordinary mesh";
  EXPECT_TRUE(model.pathColliderBoxes.empty());
  // The single face is the triangle of that ordinary mesh; the special nodes add no faces here.
  EXPECT_EQ(model.faces.size(), 1u);

  // terrainClear_box1: a box of group "terrainClear", turned a quarter about y.
  ASSERT_EQ(model.boxGroups.at("terrainClear").size(), 1u);
  const ColliderBox& clear = model.boxGroups.at("terrainClear")[0];
  // glm matrices are indexed column first, so rotation[0] is the image of +x. A quarter turn about
  // y sends (1, 0, 0) to (0, 0, -1), which makes its z entry -1.
  EXPECT_NEAR(clear.rotation[0][2], -1.0, 1e-6) << "x turns to -z";
  // Rotation times inverseRotation must be the identity to within 1e-6. This shows that the stored
  // inverse matches the stored rotation.
  const glm::dmat3 product = clear.rotation * clear.inverseRotation;
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 3; ++r) EXPECT_NEAR(product[c][r], c == r ? 1.0 : 0.0, 1e-6);
  }

  // Named root nodes keep their transforms as placeholders; "Lamp" is ignored.
  for (const char* name : {"static_sphere", "pathNode_box", "terrainClear_box1", "static_sph"}) {
    EXPECT_TRUE(model.placeholders.count(name)) << name;
  }
  EXPECT_FALSE(model.placeholders.count("Lamp"));
  EXPECT_FALSE(model.placeholders.count("cameraRig")) << "a root with children is no special node";

  // static_sph makes no shape: its box (5, 0, 0) +- (1, 2, 3) grows the triangle's bounds.
  expectVec3(model.boundsMax, {6, 2, 3});
  expectVec3(model.boundsMin, {0, -2, -3});

  // icon_camera nested under cameraRig is found, turned by -pi/2 about x as cones are.
  ASSERT_TRUE(model.placeholders.count("icon_camera"));
  const NodeTransform& camera = model.placeholders.at("icon_camera");
  expectVec3(camera.translation, {0, 0, 4});
  expectSameRotation(camera.rotation, kConeTurn);
}

// Node 1 of the stone wall file is rewritten twice for each case. The static box built from the
// matrix form must match the one built from the parts in centre, half extents and each rotation
// column.
TEST(ModelSpecialNodes, ANodeMatrixIsReadAsTranslationRotationAndScale) {
  // The stone wall's static_box (node 1), once as translation, rotation and scale and once as the
  // matrix T * R * S of the same values: the two boxes agree.
  const std::string wall = objects_test::modelFileBytes("stoneWall.glb");
  struct Case {
    const char* name;
    glm::vec3 translation;
    glm::quat rotation;
    glm::vec3 scale;
    glm::vec3 halfExtents;  // what the box gets: the scale's magnitudes
  };
  // In the mirrored case the x scale is -2 and the half extent is 2. The matrix reading must
  // recover that magnitude and the rotation despite the reflection folded into the matrix.
  const Case cases[] = {
      {"translated and scaled", {0.0f, 1.5f, 0.0f}, glm::quat(1.0f, 0.0f, 0.0f, 0.0f), {3.0f, 1.5f, 0.25f}, {3.0f, 1.5f, 0.25f}},
      {"turned", {2.0f, -1.0f, 0.5f}, glm::angleAxis(0.6f, glm::normalize(glm::vec3(1, 2, 3))), {1.0f, 2.0f, 0.5f},
       {1.0f, 2.0f, 0.5f}},
      {"mirrored", {0.0f, 1.0f, 0.0f}, glm::angleAxis(-1.1f, glm::vec3(0, 1, 0)), {-2.0f, 1.0f, 1.0f}, {2.0f, 1.0f, 1.0f}},
  };
  ModelWorld world;
  // Formats floats as a JSON array, for example {0, 1.5, 0} as [0,1.5,0]. %.9g gives nine
  // significant digits, which is enough for any float to read back as the same float, so both
  // loads start from identical values.
  auto numbers = [](const float* values, int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
      char number[32];
      std::snprintf(number, sizeof number, "%s%.9g", i ? "," : "", static_cast<double>(values[i]));
      text += number;
    }
    return text + "]";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // glTF lists a rotation as x, y, z, w, so the components are copied out by name into that
    // order. The identity quat(1, 0, 0, 0) has w = 1 and becomes [0,0,0,1].
    const float q[4] = {c.rotation.x, c.rotation.y, c.rotation.z, c.rotation.w};
    const Model byParts = world.loadBytes(objects_test::editJson(wall, [&](objects_test::JsonEditor& j) {
      j.setJson({"nodes", 1, "translation"}, numbers(&c.translation.x, 3));
      j.setJson({"nodes", 1, "rotation"}, numbers(q, 4));
      j.setJson({"nodes", 1, "scale"}, numbers(&c.scale.x, 3));
    }));
    // glm multiplies column vectors, so T * R * S scales first, then turns, then moves.
    // &matrix[0][0] reads the 16 floats column by column, which is the order glTF uses for a node
    // matrix.
    const glm::mat4 matrix = glm::translate(glm::mat4(1.0f), c.translation) * glm::mat4_cast(c.rotation) *
                             glm::scale(glm::mat4(1.0f), c.scale);
    const Model byMatrix = world.loadBytes(objects_test::editJson(wall, [&](objects_test::JsonEditor& j) {
      j.remove({"nodes", 1, "translation"});
      j.remove({"nodes", 1, "scale"});
      j.setJson({"nodes", 1, "matrix"}, numbers(&matrix[0][0], 16));
    }));
    ASSERT_EQ(byParts.staticBoxes.size(), 1u);
    ASSERT_EQ(byMatrix.staticBoxes.size(), 1u);
    const ColliderBox& expected = byParts.staticBoxes[0];
    const ColliderBox& actual = byMatrix.staticBoxes[0];
    // The parts load is first checked against the case's own numbers. The matrix load is then
    // compared with a box already known to be right.
    expectVec3(expected.centre, c.translation);
    expectVec3(expected.halfExtents, c.halfExtents);
    expectVec3(actual.centre, expected.centre);
    expectVec3(actual.halfExtents, expected.halfExtents);
    for (int column = 0; column < 3; ++column) {
      expectVec3(glm::vec3(actual.rotation[column]), glm::vec3(expected.rotation[column]));
    }
  }
}

// Each case's info string serves both as the model information handed to Lua and as the trace
// label.
TEST(ModelSpecialNodes, ColliderFallbacks) {
  ModelWorld world;
  struct Case {
    const char* info;
    std::function<void(const Model&)> check;
  };
  const Case cases[] = {
      {"{ path = 'tests/dynamic_box.glb' }",
       [](const Model& m) {
         ASSERT_TRUE(m.hasDynamicBox);
         ASSERT_EQ(m.staticBoxes.size(), 1u) << "a lone dynamic box is the static box";
         ASSERT_EQ(m.pathColliderBoxes.size(), 1u) << "and the path collider";
         expectVec3(m.staticBoxes[0].halfExtents, {0.5f, 1, 0.5f});
         expectVec3(m.pathColliderBoxes[0].centre, {0, 1, 0});
         EXPECT_EQ(m.boxGroups.at("dynamic").size(), 1u);
         EXPECT_TRUE(m.staticSpheres.empty());
       }},
      {"{ path = 'barrel.glb' }",
       [](const Model& m) {
         // The box fallback is taken first, so the dynamic sphere is copied into neither the
         // static spheres nor the path-collider spheres.
         ASSERT_TRUE(m.hasDynamicBox && m.hasDynamicSphere);
         EXPECT_FLOAT_EQ(m.dynamicSphere.radius, 0.5f);
         EXPECT_EQ(m.staticBoxes.size(), 1u);
         EXPECT_TRUE(m.staticSpheres.empty()) << "the box fallback came first";
         EXPECT_TRUE(m.pathColliderSpheres.empty());
         EXPECT_EQ(m.sphereGroups.at("dynamic").size(), 1u);
       }},
      {"{ path = 'rock.glb' }",
       [](const Model& m) {
         // For the rock, its one static sphere is also its only path collider, and it has no
         // path-collider boxes.
         ASSERT_EQ(m.staticSpheres.size(), 1u);
         EXPECT_EQ(m.pathColliderSpheres.size(), 1u);
         EXPECT_TRUE(m.pathColliderBoxes.empty());
       }},
      {"{ path = 'buildPlatform.glb' }",
       [](const Model& m) {
         EXPECT_TRUE(m.staticBoxes.empty());
         ASSERT_EQ(m.pathColliderBoxes.size(), 1u) << "its own path collider, not the static boxes";
         expectVec3(m.pathColliderBoxes[0].halfExtents, {1, 0.1f, 1});
         EXPECT_EQ(m.pathNodeBoxes.size(), 1u);
         EXPECT_EQ(m.walkNodeBoxes.size(), 1u);
         for (const char* group : {"terrainClear", "terrainProbe", "rayTestLimits", "pathNode", "walkNode", "pathCollider"}) {
           // count() guards at(), which would throw for a missing group. A missing group then
           // reads as size 0 and fails with the group's name.
           EXPECT_EQ(m.boxGroups.count(group) ? m.boxGroups.at(group).size() : 0u, 1u) << group;
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    c.check(world.load(c.info));
  }
}

TEST(ModelSpecialNodes, OurModelsCarryTheirNodes) {
  ModelWorld world;
  const Model crate = world.load("{ path = 'crate.glb' }");
  EXPECT_EQ(crate.faces.size(), 12u);
  EXPECT_EQ(crate.shadowVolumeFaces.size(), 12u) << "the shadowVolume mesh node";
  EXPECT_EQ(crate.completeFaces.size(), 12u);
  ASSERT_TRUE(crate.hasBoundingSphere);
  expectVec3(crate.boundingSphereCentre, {0, 0.5f, 0});
  EXPECT_FLOAT_EQ(crate.boundingSphereRadius, 0.87f);
  EXPECT_EQ(crate.staticBoxes.size(), 1u);
  EXPECT_TRUE(crate.placeholders.count("icon_camera"));
  expectVec3(crate.boundsCentre, {0, 0.5f, 0});

  const Model tree = world.load("{ path = 'tree.glb' }");
  ASSERT_EQ(tree.staticCones.size(), 1u);
  const ColliderCone& cone = tree.staticCones[0];
  EXPECT_FLOAT_EQ(cone.radius, 0.6f);
  EXPECT_FLOAT_EQ(cone.height, 1.4f);
  // The tree's cone carries the same -pi/2 turn about x as the camera icon in the first test.
  expectSameRotation(cone.rotation, kConeTurn);
  EXPECT_EQ(tree.coneGroups.at("static").size(), 1u);
  // The trunk (8 segments: 16 sides and two 8-triangle caps) and the canopy (10 sides and a cap);
  // the helper plane of the "discard" material is nowhere.
  EXPECT_EQ(tree.faces.size(), 52u);
  EXPECT_EQ(tree.completeFaces.size(), 52u);

  const Model walker = world.load("{ path = 'walker.glb' }");
  ASSERT_TRUE(walker.placeholders.count("hatPoint"));
  // The hatPoint placeholder is tied to the head joint by the joint's index.
  EXPECT_EQ(walker.placeholders.at("hatPoint").jointIndex, walker.jointIndexByName.at("head"));
  expectVec3(walker.placeholders.at("hatPoint").translation, {0, 0.15f, 0});
  EXPECT_EQ(walker.rootBones.size(), 1u);
  EXPECT_EQ(walker.keyFrames.size(), 5u);
}

}  // namespace
