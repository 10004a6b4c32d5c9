// The world UI object manager: UI models by index with their vertex lists and transforms, shader
// meshes with the layouts the scripts declare, placeholders, and a shader mesh's pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "SceneTestSupport.h"
#include "WorldUITestSupport.h"
#include "foundation/LogCapture.h"
#include "objects/Model.h"
#include "render/CacheTestSupport.h"
#include "render/VXDrawable.h"
#include "render/VulkanContext.h"
#include "render/memory/MemoryAllocator.h"
#include "scene/GameObjectRenderer.h"
#include "scene/WorldUIObjectManager.h"
#include "scripting/VXLuaRef.h"
#include "scripting/bind/Bind.h"
#include "terrain/MaterialTable.h"
#include "ui/ViewTestSupport.h"

namespace {

using ui_test::eval;
using ui_test::run;
using ui_test::runError;

// Model positions are in units of 1/8388608 of a world unit and render space has 100000 units per
// world unit, so this factor turns model units into render units: a model x of 8388608 becomes
// 100000.
constexpr int32_t kCrate = 1;   // "crate" of common/model
constexpr int32_t kWalker = 7;  // "walker": has the placeholder "hatPoint"
constexpr double kModelToRenderScale = 100000.0 / 8388608.0;

// Each test gets a fresh world and a manager over the shared cache's environment and cache, with
// no game-object renderer, bound into Lua as the global "ui" so that scripts can call it.
class WorldUIObjectManagerTest : public ui_test::ViewTest {
 protected:
  void SetUp() override {
    ui_test::ViewTest::SetUp();
    world = parts.makeWorld();
    manager = std::make_unique<WorldUIObjectManager>(render_test::sharedCache().environment.get(), world.get(),
                                                     render_test::sharedCache().cache.get(), nullptr);
    manager->registerLua();
    vxbind::setGlobal(ui_test::luaState(), "ui", manager.get());
    globals.push_back("ui");
  }
  // Waits for the device to go idle first, so that buffers still used by submitted frames are not
  // released under them when the manager goes.
  void TearDown() override {
    vkDeviceWaitIdle(render_test::sharedWindowContext().context->device);
    manager.reset();
    ui_test::ViewTest::TearDown();
  }
  // Records one frame on the shared window context around the manager's prepareFrame; this is
  // where pending models and meshes become active and get their buffers.
  void prepareFrame() {
    render_test::recordFrame(*render_test::sharedWindowContext().context,
                             [&](FrameCommandBuffers& frame) { manager->prepareFrame(frame); });
  }
  // Every model is placed at (1, 0, 0) with the identity rotation; the result is eval's text, so
  // an ID compares as a string and a refusal reads "0".
  static std::string addModel(int32_t index, const std::string& scale = "vec3(1, 1, 1)", int material = 0) {
    return eval("ui:addUIModel(" + std::to_string(index) + ", " + scale + ", vec3(1, 0, 0), mat3(1, 0, 0, 0, 1, 0, 0, 0, 1), " +
                std::to_string(material) + ")");
  }
  // addUIShaderMesh with one triangle near (1, 0, 0) and the given arguments' text.
  static std::string addMesh(const std::string& floatsPerVertex, const std::string& triangles,
                             const std::string& positions, const std::string& data, const std::string& types) {
    // Positions go in a separate argument, so floatsPerVertex counts only the data floats that
    // follow each position.
    return eval("ui:addUIShaderMesh('uiShaderMesh', " + floatsPerVertex + ", false, " + triangles + ", " + positions +
                ", " + data + ", " + types + ")");
  }

  foundation_test::LogCapture log;
  scene_test::WorldParts parts{true};
  std::unique_ptr<World> world;
  std::unique_ptr<WorldUIObjectManager> manager;
};

// With floatsPerVertex 4 and the layout {'vec3', 'vec4'}, kColours gives each of the three corners
// one RGBA colour: 3 × 4 = 12 floats.
const std::string kTriangle = "{vec3(1, 0, 0), vec3(1, 0.001, 0), vec3(1, 0, 0.001)}";
const std::string kColours = "{1, 0, 0, 1,  1, 0, 0, 1,  1, 0, 0, 1}";

// Traces the counter: the two failed loads give "0" and leave it at 0, the crate takes 1, the mat4
// mesh is refused but uses 2, the empty mesh takes 3, then 4 and 5.
TEST_F(WorldUIObjectManagerTest, ModelsAndMeshesShareOneCounterAndRefusalsSayZero) {
  // A model that cannot be loaded: "0", the counter untouched, logged at each request.
  EXPECT_EQ(addModel(99999), "0");
  EXPECT_EQ(addModel(99999), "0");
  EXPECT_EQ(manager->lastUniqueID, 0u);
  const auto lines = log.messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Failed to load model with index:99999"), 2);
  EXPECT_EQ(addModel(kCrate), "1");
  // An unknown attribute type: "0", but the ID is used.
  EXPECT_EQ(addMesh("4", "1", kTriangle, kColours, "{'vec3', 'mat4'}"), "0");
  EXPECT_TRUE(log.contains(
      "ERROR: unimplemented attribute type:mat4 specifed in call to WorldUIObjectManager:addUIShaderMesh"));
  EXPECT_EQ(manager->lastUniqueID, 2u);
  // No triangles: a fresh ID that names nothing; removing it does nothing.
  EXPECT_EQ(addMesh("4", "0", "{}", "{}", "{'vec3', 'vec4'}"), "3");
  // ID 3 was handed out but nothing was queued for it, so removing it leaves the pending list as
  // it was.
  run("ui:removeUIMesh('3')");
  EXPECT_TRUE(manager->pendingShaderMeshes.empty());
  EXPECT_EQ(addMesh("4", "1", kTriangle, kColours, "{'vec3', 'vec4'}"), "4");
  EXPECT_EQ(addModel(kCrate), "5");
  // IDs 1 and 5 both use the crate, yet it is loaded only once; the pending list holds models 1
  // and 5 and mesh 4.
  EXPECT_EQ(manager->modelsByIndex.size(), 1u) << "one load per model index";
  EXPECT_EQ(manager->pendingUIModels.size(), 2u);
  EXPECT_EQ(manager->pendingShaderMeshes.size(), 1u);
}

// Every malformed call must be refused with "0" and still use up one ID, queue nothing, and end
// the log with an ERROR line.
TEST_F(WorldUIObjectManagerTest, RefusesShaderMeshesTheGPUWouldReadPast) {
  struct Case {
    const char* what;
    std::string floatsPerVertex, triangles, positions, data, types;
  };
  // "attributes past the stride" declares 2 data floats for a vec4; "positions short" asks for 2
  // triangles (6 corners) with 3 positions but 24 data floats, so only the positions fall short.
  const Case cases[] = {
      {"too many floats", "65", "1", kTriangle, kColours, "{'vec3', 'vec4'}"},
      {"negative floats", "-1", "1", kTriangle, kColours, "{'vec3'}"},
      {"negative triangles", "4", "-2", kTriangle, kColours, "{'vec3', 'vec4'}"},
      {"attributes past the stride", "2", "1", kTriangle, "{1, 0, 1, 0, 1, 0}", "{'vec3', 'vec4'}"},
      {"positions short", "4", "2", kTriangle, kColours.substr(0, kColours.size() - 1) + ", 1,0,0,1, 1,0,0,1, 1,0,0,1}", "{'vec3', 'vec4'}"},
      {"data short", "4", "1", kTriangle, "{1, 0, 0, 1}", "{'vec3', 'vec4'}"},
      {"position not a vec3", "4", "1", "{vec3(1, 0, 0), 5, vec3(1, 0, 0.001)}", kColours, "{'vec3', 'vec4'}"},
      {"data not numbers", "4", "1", kTriangle, "{1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 'x'}", "{'vec3', 'vec4'}"},
  };
  // Refusals still advance the counter, so the expected ID goes up by one for each case.
  uint64_t expectedID = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t lines = log.messages().size();
    EXPECT_EQ(addMesh(c.floatsPerVertex, c.triangles, c.positions, c.data, c.types), "0");
    EXPECT_EQ(manager->lastUniqueID, ++expectedID);
    EXPECT_TRUE(manager->pendingShaderMeshes.empty());
    const auto messages = log.messages();
    ASSERT_GT(messages.size(), lines);
    // rfind from position 0 checks only whether the last message starts with "ERROR:".
    EXPECT_EQ(messages.back().rfind("ERROR:", 0), 0u) << messages.back();
  }
  // Vectors and matrices of the other functions are checked as script values.
  EXPECT_NE(runError("ui:addUIModel(1, 3, vec3(1, 0, 0), mat3(1, 0, 0, 0, 1, 0, 0, 0, 1), 0)").find("vec3"),
            std::string::npos);
  EXPECT_NE(runError("ui:updateUIModel('1', vec3(1, 0, 0), {}, true)").find("mat3"), std::string::npos);
}

// With 4 data floats and {vec3, vec4}: the vec3 is at location 0, offset 0, and the vec4 at
// location 1, offset 12, giving a stride of (3 + 4) × 4 = 28 bytes.
TEST_F(WorldUIObjectManagerTest, DeclaredLayoutsGiveStrideOffsetsAndLocations) {
  ShaderMeshLayout layout;
  std::string unknown;
  ASSERT_TRUE(shaderMeshLayout(4, {"vec3", "vec4"}, layout, unknown));
  EXPECT_EQ(layout.binding.binding, 0u);
  EXPECT_EQ(layout.binding.stride, 28u);
  EXPECT_EQ(layout.binding.inputRate, VK_VERTEX_INPUT_RATE_VERTEX);
  ASSERT_EQ(layout.attributes.size(), 2u);
  EXPECT_EQ(layout.attributes[0].location, 0u);
  EXPECT_EQ(layout.attributes[0].offset, 0u);
  EXPECT_EQ(layout.attributes[0].format, VK_FORMAT_R32G32B32_SFLOAT);
  EXPECT_EQ(layout.attributes[1].location, 1u);
  EXPECT_EQ(layout.attributes[1].offset, 12u);
  EXPECT_EQ(layout.attributes[1].format, VK_FORMAT_R32G32B32A32_SFLOAT);
  // vec2 and float fill exactly 3 data floats: the float comes after 12 bytes of vec3 and 8 bytes
  // of vec2, at offset 20.
  ASSERT_TRUE(shaderMeshLayout(3, {"vec3", "vec2", "float"}, layout, unknown));
  EXPECT_EQ(layout.attributes[2].offset, 20u);
  EXPECT_EQ(layout.attributes[2].format, VK_FORMAT_R32_SFLOAT);
  // A vec4 does not fit in 3 data floats; this fails on size, so no type name is reported as
  // unknown.
  EXPECT_FALSE(shaderMeshLayout(3, {"vec3", "vec4"}, layout, unknown));
  EXPECT_EQ(unknown, "");
  // An unrecognised type fails, and its name is passed back through the out parameter.
  EXPECT_FALSE(shaderMeshLayout(4, {"vec3", "ivec2"}, layout, unknown));
  EXPECT_EQ(unknown, "ivec2");
}

// The main vertices come 3 per face, the shadow vertices 3 per shadow-volume face, and the decal
// vertices 6 per edge decal.
TEST_F(WorldUIObjectManagerTest, ModelVerticesAreScaledInModelSpaceAndTakeTheMaterialColour) {
  Model* crate = manager->modelForIndex(kCrate);
  ASSERT_NE(crate, nullptr);
  ASSERT_FALSE(crate->faces.empty());
  const MaterialTable& materials = *render_test::sharedCache().cache->materialTable;
  const UIModelVertices plain = uiModelVertices(*crate, glm::dvec3(1.0), 0, materials);
  const UIModelVertices wide = uiModelVertices(*crate, glm::dvec3(2.0, 1.0, 1.0), 0, materials);
  ASSERT_EQ(plain.main.size(), crate->faces.size() * 3);
  ASSERT_EQ(plain.shadow.size(), crate->shadowVolumeFaces.size() * 3);
  ASSERT_EQ(plain.edgeDecals.size(), crate->edgeDecals.size() * 6);
  for (size_t i = 0; i < plain.main.size(); ++i) {
    const ModelFace& face = crate->faces[i / 3];
    const ObjectVertex& v = plain.main[i];
    // Scale is applied per axis in model space before conversion to render units: (2, 1, 1)
    // doubles x only and leaves y and z bit-identical.
    EXPECT_FLOAT_EQ(v.position.x, float(double(face.positions[i % 3].x) * kModelToRenderScale));
    EXPECT_FLOAT_EQ(wide.main[i].position.x, float(2.0 * double(face.positions[i % 3].x) * kModelToRenderScale));
    EXPECT_EQ(wide.main[i].position.y, v.position.y);
    EXPECT_EQ(wide.main[i].position.z, v.position.z);
    EXPECT_EQ(v.normal[3], 1);
    EXPECT_EQ(v.tangent[3], 1);
    // All three corners of a triangle carry the tangent of its first corner, at index i - i % 3.
    EXPECT_EQ(std::memcmp(v.tangent, plain.main[i - i % 3].tangent, 4), 0) << "the first corner's tangent";
    // Material 0 keeps each face's own two colours.
    EXPECT_EQ(std::memcmp(v.materialA, face.colorA, 4), 0);
    EXPECT_EQ(std::memcmp(v.materialB, face.colorB, 4), 0);
  }
  // A material index puts that material's first packed colour in both slots; an unknown one 0.
  const auto& [index, material] = *materials.materials().begin();
  const UIModelVertices tinted = uiModelVertices(*crate, glm::dvec3(1.0), index, materials);
  const UIModelVertices unknown = uiModelVertices(*crate, glm::dvec3(1.0), 100000, materials);
  for (size_t i = 0; i < tinted.main.size(); ++i) {
    uint32_t a = 0, b = 0, c = 0;
    std::memcpy(&a, tinted.main[i].materialA, 4);
    std::memcpy(&b, tinted.main[i].materialB, 4);
    // Only materialB is checked for the unknown index 100000, which comes out as 0.
    std::memcpy(&c, unknown.main[i].materialB, 4);
    EXPECT_EQ(a, material.packedColor);
    EXPECT_EQ(b, material.packedColor);
    EXPECT_EQ(c, 0u);
  }
  // Decal vertices, when the model has edge decals: scaled corners, normals' fourth byte 0.
  for (const ObjectDecalVertex& v : wide.edgeDecals) {
    EXPECT_EQ(v.normal[3], 0);
    EXPECT_EQ(v.edgeVector[3], 0);
  }
}

// A snap moves the drawn place at once; otherwise the new place is queued as snapshot 1 and
// reached only when advanceSnapshots runs.
TEST_F(WorldUIObjectManagerTest, MovesSnapAtOnceOrSettleAtTheNextStep) {
  ASSERT_EQ(addModel(kCrate), "1");
  ObjectRenderRecord& render = manager->pendingUIModels.at(1).render;
  EXPECT_EQ(render.renderPos, glm::dvec3(1.0, 0.0, 0.0));
  EXPECT_EQ(render.snapshot(0).position, glm::dvec3(1.0, 0.0, 0.0));
  EXPECT_EQ(render.snapshotCount, 0);
  // Column-major, the first column (0, 1, 0) sends x to y: a quarter turn about z, whose
  // quaternion has |z| = sin(45°) = sqrt(0.5); abs() allows for either quaternion sign.
  const std::string turned = "mat3(0, 1, 0, -1, 0, 0, 0, 0, 1)";
  run("ui:updateUIModel('1', vec3(2, 0, 0), " + turned + ", true)");
  EXPECT_EQ(render.renderPos, glm::dvec3(2.0, 0.0, 0.0));
  EXPECT_EQ(render.snapshot(0).position, glm::dvec3(1.0, 0.0, 0.0)) << "a snap leaves snapshot 0";
  EXPECT_NEAR(std::abs(render.renderRotation.z), std::sqrt(0.5), 1e-12);

  prepareFrame();  // registered from now on (no renderer here to lend it to)
  ObjectRenderRecord& active = manager->uiModels.at(1).render;
  EXPECT_TRUE(manager->uiModels.at(1).registered);
  EXPECT_GT(active.meshVertexCount, 0);
  EXPECT_NE(active.mesh.buffer, VK_NULL_HANDLE);
  // A move that is not a snap adds a second snapshot, while renderPos stays where the snap left
  // it.
  run("ui:updateUIModel('1', vec3(3, 0, 0), mat3(1, 0, 0, 0, 1, 0, 0, 0, 1), false)");
  EXPECT_EQ(active.snapshotCount, 2);
  EXPECT_EQ(active.snapshot(1).position, glm::dvec3(3.0, 0.0, 0.0));
  EXPECT_EQ(active.renderPos, glm::dvec3(2.0, 0.0, 0.0)) << "drawn from snapshot 0 towards it until the step";
  // One step drops the old snapshot, so the target becomes snapshot 0 and the drawn place.
  manager->advanceSnapshots();
  EXPECT_EQ(active.snapshotCount, 1);
  EXPECT_EQ(active.renderPos, glm::dvec3(3.0, 0.0, 0.0));
  EXPECT_EQ(active.snapshot(0).position, glm::dvec3(3.0, 0.0, 0.0));

  // Removed: released at the next preparation; added and removed before one: never built.
  const VkBuffer buffer = active.mesh.buffer;
  // Model 1 is active and holds a buffer; model 2 is still pending when it is removed, so it never
  // gets one; the unknown ID '77' is removed without error.
  run("ui:removeUIModel('1')");
  ASSERT_EQ(addModel(kCrate), "2");
  run("ui:removeUIModel('2'); ui:removeUIModel('77')");
  EXPECT_TRUE(manager->pendingUIModels.empty());
  // The active model's buffer is released only during the next preparation.
  const std::set<VkBuffer> released = render_test::buffersReleasedBy(
      *render_test::sharedWindowContext().context, {buffer}, [&] { prepareFrame(); });
  EXPECT_EQ(released.count(buffer), 1u);
  EXPECT_TRUE(manager->uiModels.empty());
}

// Offsets come back in world units: the placeholder's translation divided by 8388608. Rotations
// come back as the mat3 of its quaternion.
TEST_F(WorldUIObjectManagerTest, PlaceholdersOfAModelOrNeutralValues) {
  Model* walker = manager->modelForIndex(kWalker);
  ASSERT_NE(walker, nullptr);
  ASSERT_EQ(walker->placeholders.count("hatPoint"), 1u);
  const NodeTransform& hat = walker->placeholders.at("hatPoint");
  run("offset = ui:getPlaceholderOffset(7, 'hatPoint'); rotation = ui:getPlaceholderRotation(7, 'hatPoint')");
  globals.push_back("offset");
  globals.push_back("rotation");
  EXPECT_DOUBLE_EQ(ui_test::evalNumber("offset.y"), double(hat.translation.y) / 8388608.0);
  const glm::dmat3 expected = glm::mat3_cast(glm::dquat(hat.rotation));
  EXPECT_NEAR(ui_test::evalNumber("rotation.m[0]"), expected[0][0], 1e-12);

  // Both an unknown placeholder and an unknown model index give a zero offset; only the unknown
  // placeholder on a known model is logged as a warning.
  for (const std::string call : {"ui:getPlaceholderOffset(7, 'nowhere')", "ui:getPlaceholderOffset(99999, 'x')"}) {
    EXPECT_EQ(eval(call + ".x"), "0");
    EXPECT_EQ(eval(call + ".z"), "0");
  }
  EXPECT_TRUE(log.contains("WARNING: no model placeholder found:nowhere"));
  // A missing placeholder's rotation is the identity: m[0] is 1 and m[1] is 0.
  EXPECT_EQ(eval("ui:getPlaceholderRotation(7, 'nowhere').m[0]"), "1");
  EXPECT_EQ(eval("ui:getPlaceholderRotation(7, 'nowhere').m[1]"), "0");
}

// This triangle has legs of 0.01, ten times those of kTriangle, so seen from 0.05 away it covers
// enough pixels to count.
TEST_F(WorldUIObjectManagerTest, AShaderMeshTriangleIsDrawnInItsVertexColours) {
  scene_test::WorldUIFrame frame(ui_test::luaState());
  // The camera 0.05 world units from the triangle's plane, looking at its centroid.
  const glm::dvec3 centroid(1.0, 0.01 / 3.0, 0.01 / 3.0);
  const glm::dvec3 eye = centroid + glm::dvec3(0.05, 0.0, 0.0);
  const glm::dvec3 forward(-1.0, 0.0, 0.0);
  const glm::dvec3 up(0.0, 0.0, 1.0);
  frame.prepareHook = [&](FrameCommandBuffers& f, const RenderPassInfo&) { manager->prepareFrame(f); };
  frame.drawHook = [&](FrameCommandBuffers& f) { manager->drawShaderMeshes(f, 0); };
  frame.uniformsHook = [&] { manager->updateUniforms(eye, forward, up); };
  // The triangle's corners share x = 1 and the camera looks along -x, so the triangle faces the
  // camera.
  ASSERT_EQ(addMesh("4", "1", "{vec3(1, 0, 0), vec3(1, 0.01, 0), vec3(1, 0, 0.01)}",
                    "{1, 0, 0, 1,  1, 0, 0, 1,  1, 0, 0, 1}", "{'vec3', 'vec4'}"),
            "1");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(frame.runFrame());
  const ui_test::TargetPixels pixels = frame.readTarget();
  int column = 0, row = 0;
  ASSERT_TRUE(scene_test::projectToPixel(frame, centroid, eye, forward, up, column, row));
  // The pixel under the projected centroid shows the vertex colour unchanged, exactly red.
  EXPECT_EQ(pixels.at(column, row), glm::vec4(1.0f, 0.0f, 0.0f, 1.0f));
  EXPECT_GT(scene_test::countColour(pixels, glm::vec4(1.0f, 0.0f, 0.0f, 1.0f)), 500);
  // Once the vertex buffer is built, the CPU copy of the floats is cleared.
  EXPECT_TRUE(manager->shaderMeshes.at(1).vertexData.empty()) << "dropped from the CPU once uploaded";

  // Removed: gone from the next frame on.
  run("ui:removeUIMesh('1')");
  ASSERT_TRUE(frame.runFrame());
  EXPECT_EQ(scene_test::countColour(frame.readTarget(), glm::vec4(1.0f, 0.0f, 0.0f, 1.0f)), 0);
}

// While it lives, the context's buffers come from an allocator on the same device that is refused
// every piece of new device memory: no buffer can be made. The context's own allocator is back
// when it goes.
class RefusedDeviceMemory {
 public:
  // Builds a VMA allocator whose vkAllocateMemory always fails with out-of-device-memory, then
  // swaps it into the context; refusing_ then holds the context's own allocator.
  explicit RefusedDeviceMemory(VulkanContext& context) : context_(context) {
    VmaVulkanFunctions functions;
    functions.vkAllocateMemory = [](VkDevice, const VkMemoryAllocateInfo*, const VkAllocationCallbacks*,
                                    VkDeviceMemory*) { return VK_ERROR_OUT_OF_DEVICE_MEMORY; };
    VmaAllocatorCreateInfo info;
    info.physicalDevice = context.physicalDevice;
    info.device = context.device;
    info.instance = context.instance;
    info.pVulkanFunctions = &functions;
    EXPECT_EQ(vmaCreateAllocator(&info, &refusing_), VK_SUCCESS);
    std::swap(context_.vmaAllocator, refusing_);
  }
  // Swapping back returns the context's allocator, which leaves the refusing allocator in
  // refusing_ to be destroyed.
  ~RefusedDeviceMemory() {
    std::swap(context_.vmaAllocator, refusing_);
    vmaDestroyAllocator(refusing_);
  }

 private:
  VulkanContext& context_;
  VmaAllocator refusing_ = VK_NULL_HANDLE;
};

TEST_F(WorldUIObjectManagerTest, AShaderMeshWhoseBufferCannotBeMadeSaysSoAndIsDrawnOnceItCanBe) {
  VulkanContext& context = *render_test::sharedWindowContext().context;
  scene_test::WorldUIFrame frame(ui_test::luaState());
  const glm::dvec3 centroid(1.0, 0.01 / 3.0, 0.01 / 3.0);
  const glm::dvec3 eye = centroid + glm::dvec3(0.05, 0.0, 0.0);
  const glm::dvec3 forward(-1.0, 0.0, 0.0);
  const glm::dvec3 up(0.0, 0.0, 1.0);
  bool refuse = true;
  // The refusal is scoped to one prepareFrame call, so only buffer creation inside the manager's
  // preparation fails.
  frame.prepareHook = [&](FrameCommandBuffers& f, const RenderPassInfo&) {
    if (!refuse) return manager->prepareFrame(f);
    RefusedDeviceMemory refused(context);
    manager->prepareFrame(f);
  };
  frame.drawHook = [&](FrameCommandBuffers& f) { manager->drawShaderMeshes(f, 0); };
  frame.uniformsHook = [&] { manager->updateUniforms(eye, forward, up); };
  ASSERT_EQ(addMesh("4", "1", "{vec3(1, 0, 0), vec3(1, 0.01, 0), vec3(1, 0, 0.01)}",
                    "{1, 0, 0, 1,  1, 0, 0, 1,  1, 0, 0, 1}", "{'vec3', 'vec4'}"),
            "1");

  ASSERT_TRUE(frame.runFrame());
  // The failed upload is logged with the mesh's ID and does not stop the frame.
  EXPECT_TRUE(log.contains("ERROR: the vertex buffer of shader mesh 1 could not be made")) << log.contents();
  const UIShaderMesh& mesh = manager->shaderMeshes.at(1);
  EXPECT_FALSE(mesh.bufferCreated);
  // 3 corners × (3 position floats + 4 colour floats) = 21 floats stay on the CPU so that the next
  // preparation can try again.
  EXPECT_EQ(mesh.vertexData.size(), 3u * 7u) << "kept for the next attempt";

  // With memory allowed again, a later preparation builds the buffer, drops the CPU copy, and the
  // triangle draws.
  refuse = false;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(frame.runFrame());
  EXPECT_TRUE(mesh.bufferCreated);
  EXPECT_TRUE(mesh.vertexData.empty());
  EXPECT_GT(scene_test::countColour(frame.readTarget(), glm::vec4(1.0f, 0.0f, 0.0f, 1.0f)), 500);
}

// The manager is rebuilt over a real game-object renderer whose render origin starts at (1, 0, 0).
TEST_F(WorldUIObjectManagerTest, ModelsAndShaderMeshesKeepTheirWorldPlaceAcrossAnOriginShift) {
  // A manager over the world's real game-object renderer, its render origin beside the geometry.
  scene_test::WorldObjectRenderer objects(*world, glm::dvec3(1.0, 0.0, 0.0));
  manager.reset();
  manager = std::make_unique<WorldUIObjectManager>(render_test::sharedCache().environment.get(), world.get(),
                                                   render_test::sharedCache().cache.get(), objects.renderer);
  manager->registerLua();
  vxbind::setGlobal(ui_test::luaState(), "ui", manager.get());
  GameObjectRenderer& renderer = *objects.renderer;

  scene_test::WorldUIFrame frame(ui_test::luaState());
  const glm::dvec3 centroid(1.0, 0.01 / 3.0, 0.01 / 3.0);
  const glm::dvec3 eye = centroid + glm::dvec3(0.05, 0.0, 0.0);
  const glm::dvec3 forward(-1.0, 0.0, 0.0);
  const glm::dvec3 up(0.0, 0.0, 1.0);
  frame.prepareHook = [&](FrameCommandBuffers& f, const RenderPassInfo&) { manager->prepareFrame(f); };
  frame.drawHook = [&](FrameCommandBuffers& f) { manager->drawShaderMeshes(f, 0); };
  // Both uniform sets follow the same camera: the manager's for shader meshes and the renderer's
  // for the UI model's record.
  frame.uniformsHook = [&] {
    manager->updateUniforms(eye, forward, up);
    renderer.updateUniformBuffers(eye, forward, up);
  };
  // Moves the origin by applying a render-data batch that carries only the new origin.
  auto shift = [&](const glm::dvec3& by) {
    ClientGOMRenderData batch;
    batch.origin = renderer.origin + by;
    objects.apply(std::move(batch));
  };

  // A red triangle added before a shift of the origin, a green one beside it after.
  ASSERT_EQ(addMesh("4", "1", "{vec3(1, 0, 0), vec3(1, 0.01, 0), vec3(1, 0, 0.01)}",
                    "{1, 0, 0, 1,  1, 0, 0, 1,  1, 0, 0, 1}", "{'vec3', 'vec4'}"),
            "1");
  ASSERT_EQ(addModel(kCrate), "2");  // at (1, 0, 0)
  ASSERT_TRUE(frame.runFrame());
  // After this shift the origin is (1, 0.02, -0.01), so geometry added from now on is placed
  // against the new origin.
  shift(glm::dvec3(0.0, 0.02, -0.01));
  ASSERT_EQ(addMesh("4", "1", "{vec3(1, 0, 0), vec3(1, -0.01, 0), vec3(1, 0, -0.01)}",
                    "{0, 1, 0, 1,  0, 1, 0, 1,  0, 1, 0, 1}", "{'vec3', 'vec4'}"),
            "3");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(frame.runFrame());
  const ui_test::TargetPixels pixels = frame.readTarget();
  int column = 0, row = 0;
  ASSERT_TRUE(scene_test::projectToPixel(frame, centroid, eye, forward, up, column, row));
  EXPECT_EQ(pixels.at(column, row), glm::vec4(1.0f, 0.0f, 0.0f, 1.0f));
  // The green triangle mirrors the red one in y and z, so its centroid is (1, -0.01/3, -0.01/3).
  ASSERT_TRUE(scene_test::projectToPixel(frame, glm::dvec3(1.0, -0.01 / 3.0, -0.01 / 3.0), eye, forward, up, column, row));
  EXPECT_EQ(pixels.at(column, row), glm::vec4(0.0f, 1.0f, 0.0f, 1.0f));

  // The UI model is one of the renderer's records: its block places it against the new origin,
  // and its view-model matrix still brings its world place to the same point before the camera.
  const ObjectRenderRecord& model = manager->uiModels.at(2).render;
  ASSERT_EQ(renderer.externalRecords.count(2), 1u);
  // The model's first descriptor slot picks its dynamic uniform block; a negative slot would mean
  // it has none.
  const int32_t slot = model.descriptorSlots[0];
  ASSERT_GE(slot, 0);
  VXDrawable* object = renderer.drawable(ObjectPipeline::object);
  // Reads a value at a byte offset in the mapped "v0" block for this slot and the current
  // swapchain image.
  auto block = [&](size_t offset, auto value) {
    const VMABuffer& buffer = object->dynamicUBOs.at("v0")[size_t(slot)][object->context->frameCommandBuffers->currentImageIndex];
    std::memcpy(&value, static_cast<const unsigned char*>(buffer.allocInfo.pMappedData) + offset, sizeof(value));
    return value;
  };
  // Offset 560 holds the model's place relative to the origin in render units: ((1, 0, 0) - (1,
  // 0.02, -0.01)) × 100000 = (0, -2000, 1000).
  const glm::vec4 position = block(560, glm::vec4(0.0f));
  const glm::dvec3 expected = (glm::dvec3(1.0, 0.0, 0.0) - renderer.origin) * 100000.0;
  EXPECT_NEAR(position.x, expected.x, 1e-2);
  EXPECT_NEAR(position.y, expected.y, 1e-2);
  EXPECT_NEAR(position.z, expected.z, 1e-2);
  // Offset 0 holds the view-model matrix; applied to the model's own origin, it must match the
  // camera-relative world place seen through a lookAt from the origin.
  const glm::vec4 seen = block(0, glm::mat4(0.0f)) * glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
  const glm::dvec3 want = glm::dvec3(glm::lookAt(glm::dvec3(0.0), forward, up) *
                                     glm::dvec4((glm::dvec3(1.0, 0.0, 0.0) - eye) * 100000.0, 1.0));
  EXPECT_NEAR(glm::length(glm::dvec3(seen) - want), 0.0, 1e-2);
  manager.reset();  // hands its records back before the renderer goes
}

}  // namespace
