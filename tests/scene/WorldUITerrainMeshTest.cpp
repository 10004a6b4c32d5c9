// The world UI terrain meshes: outlines of terrain vertex cells taken from the physics snapshot,
// their life from pending to drawn to removed, and their pixels in the application's frame.
#include <gtest/gtest.h>

#include "SceneTestSupport.h"
#include "WorldUITestSupport.h"
#include "foundation/LogCapture.h"
#include "render/CacheTestSupport.h"
#include "scene/WorldUITerrainMeshRenderer.h"
#include "scripting/VXLuaRef.h"
#include "scripting/bind/Bind.h"
#include "ui/ViewTestSupport.h"

namespace {

using scene_test::FanSnapshot;
using ui_test::eval;
using ui_test::run;

const glm::vec4 kOutlineColour(1.0f, 0.85f, 0.2f, 1.0f);

class WorldUITerrainMeshTest : public ui_test::ViewTest {
 protected:
  void SetUp() override {
    ui_test::ViewTest::SetUp();
    world = parts.makeWorld();
    world->localPlayer = std::make_unique<LocalPlayer>(parts.environment.get(), LuaRef(parts.environment->state()));
    world->localPlayer->pos = fans.frame.point(0.0, 0.0, 0.0);
    fiveFaces = fans.addFan(1000, -20.0, 0.0, 5);
    sixFaces = fans.addFan(2000, 20.0, 0.0, 6);
    deepFaces = fans.addFan(3000, 0.0, 20.0, 6, 3.0, 23);
    smallFan = fans.addFan(4000, 0.0, -20.0, 4);
    fans.fill();
    renderer = std::make_unique<WorldUITerrainMeshRenderer>(&environment(), world.get(),
                                                            render_test::sharedCache().cache.get(), &fans.queries);
    renderer->registerLua();
    vxbind::setGlobal(ui_test::luaState(), "meshes", renderer.get());
    globals.push_back("meshes");
  }
  void TearDown() override {
    vkDeviceWaitIdle(render_test::sharedWindowContext().context->device);
    renderer.reset();
    ui_test::ViewTest::TearDown();
  }
  static VXLuaEnvironment& environment() { return *render_test::sharedCache().environment; }

  // The Lua vertex table of a vertex.
  static std::string table(VertID id) { return "{'" + uniqueIDToString(id) + "'}"; }
  std::string add(VertID id) { return eval("meshes:addUITerrainMesh('uiTerrainMesh', " + table(id) + ")"); }
  void update(const std::string& meshID, VertID id) {
    run("meshes:updateUITerrainMesh('" + meshID + "', " + table(id) + ")");
  }
  // prepareFrame inside a recorded frame, as the world's off-screen passes do.
  void prepareFrame() {
    render_test::recordFrame(*render_test::sharedWindowContext().context,
                             [&](FrameCommandBuffers& frame) { renderer->prepareFrame(frame); });
  }

  foundation_test::LogCapture log;
  scene_test::WorldParts parts;
  std::unique_ptr<World> world;
  FanSnapshot fans{glm::dvec3(0.3, 0.9, 0.2)};
  VertID fiveFaces = 0, sixFaces = 0, deepFaces = 0, smallFan = 0;
  std::unique_ptr<WorldUITerrainMeshRenderer> renderer;
};

TEST_F(WorldUITerrainMeshTest, BuildsOutlinesFromTheSnapshotAndIgnoresWhatItCannotOutline) {
  EXPECT_EQ(add(fiveFaces), "1");
  EXPECT_EQ(add(sixFaces), "2");
  ASSERT_EQ(renderer->pendingMeshes.size(), 2u);
  EXPECT_EQ(renderer->pendingMeshes.at(1).vertexCount, 40);
  EXPECT_EQ(renderer->pendingMeshes.at(2).vertexCount, 48);
  // The origin is the local player's position, and the first vertex is the centre of the fan's
  // first face relative to it.
  EXPECT_EQ(renderer->pendingMeshes.at(1).origin, world->localPlayer->pos);
  EXPECT_TRUE(renderer->pendingMeshes.at(1).dirty);

  // A face deeper than level 22 leaves the mesh as it was, logged; fewer than five faces, a
  // missing first element and unknown IDs change nothing and report nothing.
  update("2", deepFaces);
  EXPECT_TRUE(log.contains("ERROR:faceIDAndFace.second->level > 22"));
  EXPECT_EQ(renderer->pendingMeshes.at(2).vertexCount, 48);
  const size_t lines = log.messages().size();
  update("2", smallFan);
  run("meshes:updateUITerrainMesh('2', {})");
  run("meshes:updateUITerrainMesh('2', {nil, '7d0'})");
  update("99", fiveFaces);
  run("meshes:setTerrainMeshHidden('99', true)");
  run("meshes:removeUITerrainMesh('99')");
  EXPECT_EQ(renderer->pendingMeshes.at(2).vertexCount, 48);
  EXPECT_EQ(log.messages().size(), lines);
  // A mesh of a vertex the snapshot lacks is made (its ID used) but has nothing to draw.
  EXPECT_EQ(add(777777), "3");
  EXPECT_EQ(renderer->pendingMeshes.at(3).vertexCount, 0);
}

TEST_F(WorldUITerrainMeshTest, UploadsOnlyWhatSurvivesTheFrameAndTheLastOutline) {
  const std::string kept = add(fiveFaces);
  const std::string dropped = add(sixFaces);
  // Removed in the frame it was added: destroyed at once, never uploaded.
  run("meshes:removeUITerrainMesh('" + dropped + "')");
  EXPECT_EQ(renderer->pendingMeshes.count(2), 0u);
  // Updated twice in one frame: only the second outline is uploaded.
  update(kept, sixFaces);
  update(kept, fiveFaces);
  update(kept, sixFaces);
  prepareFrame();
  ASSERT_EQ(renderer->activeMeshes.size(), 1u);
  const UITerrainMesh& mesh = renderer->activeMeshes.at(1);
  EXPECT_TRUE(mesh.uploaded);
  EXPECT_FALSE(mesh.dirty);
  EXPECT_EQ(mesh.vertexCount, 48);
  EXPECT_TRUE(mesh.vertices.empty());
  EXPECT_GE(mesh.vertices.capacity(), 144u);  // kept for the next outline
  const VkBuffer first = mesh.vertexBuffer.buffer;

  // An update of an uploaded mesh uploads it again into a new buffer and releases the old one.
  update(kept, fiveFaces);
  const std::set<VkBuffer> released = render_test::buffersReleasedBy(
      *render_test::sharedWindowContext().context, {first}, [&] { prepareFrame(); });
  EXPECT_EQ(released.count(first), 1u);
  EXPECT_EQ(renderer->activeMeshes.at(1).vertexCount, 40);
  EXPECT_NE(renderer->activeMeshes.at(1).vertexBuffer.buffer, first);

  // Removing an active mesh waits for the next frame's preparation.
  run("meshes:removeUITerrainMesh('" + kept + "')");
  EXPECT_EQ(renderer->removedMeshIDs.count(1), 1u);
  EXPECT_EQ(renderer->activeMeshes.count(1), 1u);
  prepareFrame();
  EXPECT_TRUE(renderer->activeMeshes.empty());
  EXPECT_TRUE(renderer->removedMeshIDs.empty());
}

TEST_F(WorldUITerrainMeshTest, DrawsAnOutlineFromTheFrameAfterItsUploadAndSkipsAFrameAfterShowing) {
  scene_test::WorldUIFrame frame(ui_test::luaState());
  // The camera 12 physics units above the six-face fan, looking down, north up.
  const glm::dvec3 target = fans.frame.point(20.0, 0.0, 0.0);
  const glm::dvec3 eye = fans.frame.point(20.0, 0.0, 12.0 * services_test::kToWorld);
  const glm::dvec3 forward = -fans.frame.up;
  const glm::dvec3 up = fans.frame.north;
  frame.prepareHook = [&](FrameCommandBuffers& f, const RenderPassInfo&) { renderer->prepareFrame(f); };
  frame.drawHook = [&](FrameCommandBuffers& f) { renderer->drawMeshes(f, 0); };
  frame.uniformsHook = [&] { renderer->updateUniforms(eye, forward, up); };

  const std::string id = add(sixFaces);
  auto outlinePixels = [&] {
    EXPECT_TRUE(frame.runFrame());
    return scene_test::countColour(frame.readTarget(), kOutlineColour);
  };
  EXPECT_EQ(outlinePixels(), 0) << "uploaded in this frame, its block written only after the passes";
  const ui_test::TargetPixels pixels = [&] {
    EXPECT_TRUE(frame.runFrame());
    return frame.readTarget();
  }();
  EXPECT_GT(scene_test::countColour(pixels, kOutlineColour), 40);
  // The outline runs around the vertex: its outer ring (face centres and edge midpoints, 1.5 to
  // 1.8 physics units away, about 35 to 42 pixels here); its inner ring, 2 % of the way out, is
  // under a pixel from the vertex here and may leave no pixel at all.
  int column = 0, row = 0;
  ASSERT_TRUE(scene_test::projectToPixel(frame, target, eye, forward, up, column, row));
  int outer = 0, elsewhere = 0;
  for (int y = 0; y < pixels.height; ++y) {
    for (int x = 0; x < pixels.width; ++x) {
      if (scene_test::countColour(ui_test::TargetPixels{1, 1, {pixels.at(x, y).r, pixels.at(x, y).g,
                                                                pixels.at(x, y).b, pixels.at(x, y).a}},
                                  kOutlineColour) == 0) {
        continue;
      }
      const double r = std::hypot(x + 0.5 - column, y + 0.5 - row);
      if (r < 4.0) continue;
      if (r > 28.0 && r < 48.0) ++outer;
      else ++elsewhere;
    }
  }
  EXPECT_GT(outer, 40);
  EXPECT_EQ(elsewhere, 0);

  // Hidden and shown again between two frames: undrawn in the next one, drawn from the one after.
  run("meshes:setTerrainMeshHidden('" + id + "', true)");
  run("meshes:setTerrainMeshHidden('" + id + "', false)");
  EXPECT_EQ(outlinePixels(), 0);
  EXPECT_GT(outlinePixels(), 40);
  // Hidden: neither drawn nor given uniforms.
  run("meshes:setTerrainMeshHidden('" + id + "', true)");
  EXPECT_EQ(outlinePixels(), 0);
  EXPECT_FALSE(renderer->activeMeshes.at(1).uniformsWritten);
}

}  // namespace
