#pragma once
// What the view tests share: the renderer tests' main-thread environment and resource cache with
// the view classes registered in it, Lua helpers that record callback calls, the pointer ray the
// application builds, a view that records the drawing calls the base makes, and a fixture that
// owns the roots of a test.

#include <memory>
#include <string>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "render/RenderTestSupport.h"
#include "render/ScreenInfo.h"
#include "ui/VXView.h"

namespace ui_test {

// The shared environment's state, with "VXCache", the view classes and these Lua helpers:
//   vec2, vec3, vec4, mat3   the constructors of "common/vxm"
//   recorder(name)           a function that appends "name arg1 arg2 ..." to the global `calls`
//                            (numbers as %g, vec2 as (x,y), others through tostring)
lua_State* luaState();
// Runs Lua text that must succeed (fails the test otherwise).
void run(const std::string& code);
// Runs Lua text and returns its error message, "" when it succeeded.
std::string runError(const std::string& code);
// tostring of a Lua expression ("" after a failure, which fails the test).
std::string eval(const std::string& expression);
double evalNumber(const std::string& expression);
// The recorded calls since the last take (the global `calls` is emptied).
std::vector<std::string> takeCalls();

// The pointer ray of the application's mouse input: with the pointer hidden the ray from
// (0, 0, 100) along (0, 0, -1); otherwise from the eye (0, 0, 0) through the pointer (pixels from
// the window centre, y down) under the screen record's projection.
struct PointerRay {
  glm::dvec3 origin;
  glm::dvec3 direction;
};
PointerRay pointerRay(const ScreenInfo& screen, const glm::dvec2& pointer, bool pointerHidden);
// The screen record's projection as the application computes it (infinite reversed depth).
glm::dmat4 screenProjection(float verticalFieldOfView, float renderWidth, float renderHeight);

// A view that appends "<name> <call>" to a log for the base's drawing calls and its deletion.
class RecordingView : public VXView {
 public:
  RecordingView(lua_State* L, ScreenInfo* screen, std::string name, std::vector<std::string>* log)
      : VXView(L, screen), name_(std::move(name)), log_(log) {}
  ~RecordingView() override { log_->push_back(name_ + " deleted"); }
  void render(FrameCommandBuffers*, int32_t) override { log_->push_back(name_ + " render"); }
  void ensureDrawable(const RenderPassInfo& target, int32_t variant) override {
    log_->push_back(name_ + " ensure " + std::to_string(target.width) + " " + std::to_string(variant));
  }
  void releaseDrawable() override { log_->push_back(name_ + " release"); }

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

// The extent of a view's rectangle in window space (its corners through finalTransform).
struct Rect {
  double minX, maxX, minY, maxY;
};
Rect windowRect(const VXView& view);

class ViewTest : public render_test::ValidatedTest {
 protected:
  void SetUp() override;
  // Empties the Lua globals the test set, deletes the roots and collects garbage.
  void TearDown() override;

  // A root of the test (deleted in TearDown), sized and positioned as the application's screen
  // root: relative position (Center, Center), so it spans -w/2..w/2 and -h/2..h/2. Also the Lua
  // global `name`.
  VXView* makeRoot(double width, double height, const std::string& name = "root");
  // A root whose frame is the identity: relative position (InnerLeft, Bottom), spanning 0..w and
  // 0..h.
  VXView* makeCornerRoot(double width, double height, const std::string& name = "root");
  // The view held by a Lua global.
  VXView* viewNamed(const std::string& global);
  // prepareFrame on a root with the main render target's description.
  void prepare(VXView* root);

  ScreenInfo screen;
  std::vector<std::string> drawLog;
  std::vector<std::unique_ptr<VXView>> roots;
  std::vector<std::string> globals;
};

}  // namespace ui_test
