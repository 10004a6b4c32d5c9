#pragma once
// A view tree drawn in the application's frame, for tests of drawing views: the screen root of
// the application (the main render target's size, relative position (Center, Center)) driven in
// the desktop order: prepareFrame before the main pass, draw inside it, the camera block, then
// updateTransforms(1, 0, 0) before the submission. The camera is the application's projection
// (vertical field of view kFovY, infinite reversed depth, y negated) with the identity as view,
// and the root stands at windowZOffset -(renderHeight / 2) / tan(kFovY / 2), where one tree unit
// is one pixel of the main render target. Tree point (x, y) lands on the target's pixel
// (width / 2 + x, height / 2 - y) (row 0 at the top).
//
// Built on the renderer tests' shared window context and resource cache (whose Lua state must
// have the view classes registered, ui_test::luaState()). While the harness lives, the main render
// target is kTargetWidth x kTargetHeight (the shared context's own is smaller); the destructor
// builds the previous size again. Main thread only.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec4.hpp>

#include "render/FrameHarness.h"
#include "render/ScreenInfo.h"
#include "render/TextureReader.h"
#include "ui/VXView.h"
#include "ui/ViewTestSupport.h"

namespace ui_test {

// The main render target's colour, read after a frame: four floats per pixel, row 0 at the top.
struct TargetPixels {
  int width = 0;
  int height = 0;
  std::vector<float> texels;
  glm::vec4 at(int x, int y) const;
  // The pixel whose centre is nearest to tree point (x, y) of the screen tree.
  glm::vec4 atTreePoint(double x, double y) const;
};

// Every pixel whose centre lies inside `rect` (tree units of the screen tree) by more than
// `margin` is `inside`, every one outside it by more than `margin` is `outside`, each channel
// within 1/255.
::testing::AssertionResult rectangleIs(const TargetPixels& pixels, const Rect& rect, const glm::vec4& inside,
                                       const glm::vec4& outside, double margin = 1.0);

class ViewFrameHarness : public render_test::FrameLayer {
 public:
  static constexpr float kFovY = 1.221731f;
  static constexpr uint32_t kTargetWidth = 512;
  static constexpr uint32_t kTargetHeight = 384;

  explicit ViewFrameHarness(lua_State* luaState);
  ~ViewFrameHarness() override;

  // One application frame with the main target cleared to `clearColour`; false when the frame
  // was refused. The running time advances by dt each frame.
  bool runFrame(const std::array<float, 4>& clearColour = {0.0f, 0.0f, 0.0f, 1.0f});
  // The main render target after the last frame (waits for the device).
  TargetPixels readTarget();
  // Writes the last frame's main target as an 8-bit PNG (colours clamped to 0..1).
  void writeTargetPng(const std::string& path);

  void prepare(FrameCommandBuffers& frame, const RenderPassInfo& mainTarget) override;
  void draw(FrameCommandBuffers& frame) override;
  void updateUniforms() override;

  VulkanContext& context;
  uint32_t previousTargetWidth;
  uint32_t previousTargetHeight;
  ScreenInfo screen;
  render_test::FrameHarness frameHarness;
  render_test::TextureReader reader;
  std::unique_ptr<VXView> root;
  // Recorded before the root's prepareFrame, outside any render pass (the world's off-screen
  // passes stand there in the application).
  std::function<void(FrameCommandBuffers&)> offscreenPasses;
  double dt = 1.0 / 60.0;
  double time = 0.0;
};

// A view test with a harness whose root is the Lua global "screen".
class ViewFrameTest : public ViewTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The pixels after one more frame (which must run).
  TargetPixels frameAndRead(const std::array<float, 4>& clearColour = {0.0f, 0.0f, 0.0f, 1.0f});

  std::unique_ptr<ViewFrameHarness> harness;
  VXView* screenRoot = nullptr;
};

}  // namespace ui_test
