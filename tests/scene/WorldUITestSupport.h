#pragma once
// What the world-space interface tests share: the view tests' application frame with the world's
// three UI hooks (prepare before the passes, draw in the main pass after the views' screen root,
// uniforms after the camera block), counting pixels of a colour, and a physics snapshot of small
// hand-made terrain fans laid on the tangent plane under a player.

#include <cstdint>
#include <functional>
#include <memory>

#include "SnapshotTestSupport.h"
#include "logic/ClientGOMRenderData.h"
#include "scene/LocalPlayer.h"
#include "scene/World.h"
#include "services/PhysicsQueries.h"
#include "ui/ViewFrameHarness.h"

class GameObjectRenderer;

namespace scene_test {

// The application's frame with hooks for the world's UI work. The camera block holds the
// application's projection and the identity view: world UI geometry brings its own view matrix.
class WorldUIFrame : public ui_test::ViewFrameHarness {
 public:
  explicit WorldUIFrame(lua_State* L) : ui_test::ViewFrameHarness(L) {}
  void prepare(FrameCommandBuffers& frame, const RenderPassInfo& mainTarget) override {
    ui_test::ViewFrameHarness::prepare(frame, mainTarget);
    if (prepareHook) prepareHook(frame, mainTarget);
  }
  void draw(FrameCommandBuffers& frame) override {
    ui_test::ViewFrameHarness::draw(frame);
    if (drawHook) drawHook(frame);
  }
  void updateUniforms() override {
    ui_test::ViewFrameHarness::updateUniforms();
    if (uniformsHook) uniformsHook();
  }
  std::function<void(FrameCommandBuffers&, const RenderPassInfo&)> prepareHook;
  std::function<void(FrameCommandBuffers&)> drawHook;
  std::function<void()> uniformsHook;
};

// Pixels whose every channel is within 0.02 of the colour.
int countColour(const ui_test::TargetPixels& pixels, const glm::vec4& colour);
// The pixel a world point lands on through a look-at camera and the harness's projection; false
// when it lies behind the camera.
bool projectToPixel(const ui_test::ViewFrameHarness& harness, const glm::dvec3& point, const glm::dvec3& eye,
                    const glm::dvec3& forward, const glm::dvec3& up, int& column, int& row);

// A physics snapshot under a player on the unit sphere, with terrain fans: a centre vertex and a
// ring of `n` vertices `radius` physics units around it, n faces.
class FanSnapshot {
 public:
  explicit FanSnapshot(const glm::dvec3& playerDirection);
  // A fan centred `east`, `north` physics units from the player; its centre vertex gets
  // `firstID`, the ring firstID + 1 ..., the faces firstID + 100 ...; the last face gets
  // `lastFaceLevel`.
  VertID addFan(uint64_t firstID, double east, double north, int n, double radius = 3.0,
                int32_t lastFaceLevel = 21);
  // Lets the queries take what was written.
  void fill();

  services_test::ModelShelf shelf;
  services_test::TestWorldSource worldSource;
  services_test::TestRendererSource rendererSource;
  services_test::TestAnimationSource animationSource{shelf};
  PhysicsQueries queries;
  services_test::SnapshotWriter writer{queries};
  glm::dvec3 player;
  services_test::TangentFrame frame;
};

// A real game-object renderer on a world with a cache, with the lighting and animation managers
// it needs, its render origin at `origin`. Batches are applied in frames of their own, as the
// world's frame applies them. Destroys the three (renderer first) when it goes.
class WorldObjectRenderer {
 public:
  WorldObjectRenderer(World& world, const glm::dvec3& origin);
  ~WorldObjectRenderer();
  // Queues `batch`, then runs `frames` frames of 1/60 s of the render clock.
  void apply(ClientGOMRenderData batch, int frames = 1);

  World& world;
  GameObjectRenderer* renderer = nullptr;
};

}  // namespace scene_test
