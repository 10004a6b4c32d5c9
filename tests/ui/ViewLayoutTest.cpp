// View layout: placement by the relative position codes, offsets and scale, the single-precision
// size of the relative view, thresholds, cycles and the window transform of world-space trees.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include <glm/gtc/matrix_transform.hpp>

#include "foundation/LogCapture.h"
#include "ui/ViewLua.h"
#include "ui/ViewTestSupport.h"

namespace ui_test {
namespace {

using LayoutTest = ViewTest;

TEST_F(LayoutTest, PositionCodesPlaceTheChildAgainstItsParent) {
  struct Case {
    int32_t h, v;
    Rect expected;
  };
  const Case cases[] = {
      {VXPositionCenter, VXPositionCenter, {90, 110, 45, 55}},
      {VXPositionInnerLeft, VXPositionBottom, {0, 20, 0, 10}},
      {VXPositionOuterRight, VXPositionAbove, {200, 220, 100, 110}},
      {VXPositionOuterLeft, VXPositionBelow, {-20, 0, -10, 0}},
      {VXPositionInnerRight, VXPositionTop, {180, 200, 90, 100}},
      // A code of the other axis places like InnerLeft or Bottom.
      {VXPositionTop, VXPositionOuterLeft, {0, 20, 0, 10}},
      {42, -1, {0, 20, 0, 10}},
  };
  VXView* parent = makeCornerRoot(200, 100);
  run("child = View.new(root); child.size = vec2(20, 10)");
  VXView* child = viewNamed("child");
  for (const Case& c : cases) {
    child->setRelativePosition(VXViewPosition(c.h, c.v));
    Rect r = windowRect(*child);
    EXPECT_DOUBLE_EQ(r.minX, c.expected.minX) << c.h << "," << c.v;
    EXPECT_DOUBLE_EQ(r.maxX, c.expected.maxX) << c.h << "," << c.v;
    EXPECT_DOUBLE_EQ(r.minY, c.expected.minY) << c.h << "," << c.v;
    EXPECT_DOUBLE_EQ(r.maxY, c.expected.maxY) << c.h << "," << c.v;
  }
  // A change of the parent's size moves the child in the same call.
  child->setRelativePosition(VXViewPosition(VXPositionInnerRight, VXPositionTop));
  parent->setSize(glm::dvec2(300, 200));
  Rect r = windowRect(*child);
  EXPECT_DOUBLE_EQ(r.maxX, 300);
  EXPECT_DOUBLE_EQ(r.maxY, 200);
}

TEST_F(LayoutTest, OffsetsFollowTheRelativeViewsScaleAndThePivotTheViewsOwn) {
  VXView* parent = makeCornerRoot(200, 100);
  parent->setScale(2);
  run("child = View.new(root); child.size = vec2(20, 10); child.baseOffset = vec3(5, 5, 0)");
  VXView* child = viewNamed("child");
  EXPECT_DOUBLE_EQ(child->effectiveScale, 2);
  // Centre of the parent (scaled 2) is (200, 100); the child spans 40 x 20 around (210, 110).
  Rect r = windowRect(*child);
  EXPECT_DOUBLE_EQ(r.minX, 190);
  EXPECT_DOUBLE_EQ(r.maxX, 230);
  EXPECT_DOUBLE_EQ(r.minY, 100);
  EXPECT_DOUBLE_EQ(r.maxY, 120);

  // Own scale 2 under the parent's 2: effectiveScale 4, pivot (-40, -20), anchor unchanged.
  child->setBaseOffset(glm::dvec3(0.0));
  child->setScale(2);
  EXPECT_DOUBLE_EQ(child->effectiveScale, 4);
  const glm::dvec4 pivot = glm::inverse(child->anchorTransform) * glm::dvec4(200, 100, 0, 1);
  EXPECT_DOUBLE_EQ(pivot.x, 40);
  EXPECT_DOUBLE_EQ(pivot.y, 20);
  EXPECT_DOUBLE_EQ(child->anchorTransform[3][0], 200 - 40);
  EXPECT_DOUBLE_EQ(child->anchorTransform[3][1], 100 - 20);

  // A scale change reaches the whole subtree's effectiveScale.
  run("grandchild = View.new(child)");
  parent->setScale(3);
  EXPECT_DOUBLE_EQ(child->effectiveScale, 6);
  EXPECT_DOUBLE_EQ(viewNamed("grandchild")->effectiveScale, 6);

  // additionalOffset moves the view and, through treeTransform, its subviews; baseOffset moves
  // its anchor.
  child->setAdditionalOffset(glm::dvec3(1, 0, 0));
  EXPECT_DOUBLE_EQ(child->treeTransform[3][0] - child->anchorTransform[3][0], 3);
  EXPECT_DOUBLE_EQ(viewNamed("grandchild")->anchorTransform[3][0],
                   child->treeTransform[3][0] + (child->size.x * 6 + 100 * 6) * 0.5);
}

TEST_F(LayoutTest, ARelativeViewsSizeIsReadInSinglePrecision) {
  VXView* parent = makeCornerRoot(0.1, 1);
  parent->setScale(3);
  run("child = View.new(root); child.size = vec2(0, 0)");
  const double a = 3;
  EXPECT_EQ(viewNamed("child")->finalTransform[3][0], 0.05000000074505806 * a);
}

TEST_F(LayoutTest, TheScreenRootIsCentredOnTheOrigin) {
  VXView* root = makeRoot(800, 600);
  Rect r = windowRect(*root);
  EXPECT_EQ(r.minX, -400);
  EXPECT_EQ(r.maxX, 400);
  EXPECT_EQ(r.minY, -300);
  EXPECT_EQ(r.maxY, 300);
}

TEST_F(LayoutTest, ChangesBelowTheThresholdLayNothingOut) {
  VXView* root = makeCornerRoot(200, 100);
  // Sizes small enough for a change of 1e-16 to be representable.
  run("child = View.new(root); child.size = vec2(0.001, 0.002)");
  VXView* child = viewNamed("child");
  auto laidOut = [&](const std::function<void()>& change) {
    root->needsHoverRetest = false;
    change();
    return root->needsHoverRetest;
  };
  EXPECT_FALSE(laidOut([&] { child->setSize(child->size + glm::dvec2(1e-16, 1e-16)); }));
  EXPECT_TRUE(laidOut([&] { child->setSize(child->size + glm::dvec2(0, 1e-14)); }));
  EXPECT_FALSE(laidOut([&] { child->setScale(1 + 4 * std::numeric_limits<double>::epsilon()); }));
  EXPECT_TRUE(laidOut([&] { child->setScale(1 + 1e-14); }));
  EXPECT_FALSE(laidOut([&] { child->setBaseOffset(glm::dvec3(1e-16, 0, 0)); }));
  EXPECT_TRUE(laidOut([&] { child->setBaseOffset(glm::dvec3(0, 0, 1e-14)); }));
  EXPECT_FALSE(laidOut([&] { child->setAdditionalOffset(glm::dvec3(0, 1e-16, 0)); }));
  EXPECT_TRUE(laidOut([&] { child->setAdditionalOffset(glm::dvec3(1e-14, 0, 0)); }));
  EXPECT_FALSE(laidOut([&] { child->setRelativePosition(child->relativePosition); }));
  // Rotations and window placement always lay out.
  EXPECT_TRUE(laidOut([&] { child->setRotation(child->rotation); }));
  EXPECT_TRUE(laidOut([&] { child->setWindowPosition(child->windowPosition); }));
  // The alpha threshold compares in double precision.
  child->setAlpha(0.5);
  child->setAlpha(0.5 + 1e-16);
  EXPECT_EQ(child->alpha, 0.5f);
}

TEST_F(LayoutTest, RotationsAndWindowPlacementTurnAboutTheAnchor) {
  makeCornerRoot(200, 100);
  run("child = View.new(root); child.size = vec2(20, 10)");
  VXView* child = viewNamed("child");
  // A quarter turn about z keeps the child's centre on the parent's centre.
  const glm::dmat3 quarter(glm::dvec3(0, 1, 0), glm::dvec3(-1, 0, 0), glm::dvec3(0, 0, 1));
  child->setRotation(quarter);
  glm::dvec4 centre = child->finalTransform * glm::dvec4(10, 5, 0, 1);
  EXPECT_NEAR(centre.x, 100, 1e-12);
  EXPECT_NEAR(centre.y, 50, 1e-12);
  Rect r = windowRect(*child);
  EXPECT_NEAR(r.maxX - r.minX, 10, 1e-12);
  // windowPosition moves the whole frame, the anchor with it; windowZOffset adds depth.
  child->setWindowPosition(glm::dvec3(0, 0, -30));
  child->setWindowZOffset(-5);
  centre = child->finalTransform * glm::dvec4(10, 5, 0, 1);
  EXPECT_NEAR(centre.z, -35, 1e-12);
  EXPECT_EQ(child->inheritedWindowZOffset, -5);
}

TEST_F(LayoutTest, AViewRelativeToItsOwnSubviewLogsTheCycle) {
  foundation_test::LogCapture log;
  makeCornerRoot(200, 100);
  run("a = View.new(root); b = View.new(a); a.relativeView = b");
  int count = 0;
  for (const std::string& line : log.messages()) {
    if (line == "ERROR:Circular view heirachy or > 1000 views") ++count;
  }
  EXPECT_EQ(count, 1);
  // The tree stays usable; breaking the cycle lays out normally again.
  run("a.relativeView = root; a.size = vec2(10, 10)");
  EXPECT_DOUBLE_EQ(windowRect(*viewNamed("a")).minX, 95);
}

TEST_F(LayoutTest, ViewsOtherThanSubviewsAreLaidOutAgainstTheAnchorFrame) {
  makeCornerRoot(200, 100);
  run(R"(
    a = View.new(root); a.size = vec2(20, 10); a.relativePosition = ViewPosition(VXPositionInnerLeft, VXPositionBottom)
    a.additionalOffset = vec3(7, 0, 0)
    sub = View.new(a); sub.size = vec2(2, 2); sub.relativePosition = ViewPosition(VXPositionInnerLeft, VXPositionBottom)
    other = View.new(root); other.size = vec2(2, 2); other.relativeView = a
    other.relativePosition = ViewPosition(VXPositionOuterRight, VXPositionBottom)
  )");
  // The subview inherits the additional offset, the other view does not.
  EXPECT_DOUBLE_EQ(windowRect(*viewNamed("sub")).minX, 7);
  EXPECT_DOUBLE_EQ(windowRect(*viewNamed("other")).minX, 20);
  // Both move with a's size, in the same call.
  run("a.size = vec2(30, 10)");
  EXPECT_DOUBLE_EQ(windowRect(*viewNamed("other")).minX, 30);
}

TEST_F(LayoutTest, WindowTransformReachesEveryDependentWithoutLayout) {
  VXView* root = makeCornerRoot(200, 100);
  root->isWorldView = true;
  run(R"(
    child = View.new(root); child.size = vec2(20, 10)
    grandchild = View.new(child); grandchild.size = vec2(2, 2)
    beside = View.new(root); beside.size = vec2(1, 1); beside.relativeView = grandchild
  )");
  VXView* child = viewNamed("child");
  VXView* grandchild = viewNamed("grandchild");
  VXView* beside = viewNamed("beside");
  const glm::dmat4 tree = grandchild->treeTransform;
  const glm::dmat4 m = glm::translate(glm::dmat4(1.0), glm::dvec3(1, 2, 3));
  root->applyWindowTransform(m);
  for (VXView* view : {root, child, grandchild, beside}) {
    EXPECT_TRUE(view->hasWindowTransform);
    EXPECT_EQ(view->finalTransform, m * view->treeTransform);
  }
  EXPECT_EQ(grandchild->treeTransform, tree);
  // A view laid out later against a view with a window transform takes it over.
  run("late = View.new(root); late.relativeView = beside");
  EXPECT_EQ(viewNamed("late")->finalTransform, m * viewNamed("late")->treeTransform);
  // World trees do not ask their root for a hover retest.
  root->needsHoverRetest = false;
  run("child.size = vec2(3, 3)");
  EXPECT_FALSE(root->needsHoverRetest);
}

// Every view's finalTransform is exactly (entry for entry) the window transform times its tree
// transform, whichever kind the window transform is, after the window transform arrives and after a
// later layout alike.
TEST_F(LayoutTest, WindowedFinalTransformsEqualTheFullProductExactly) {
  const double units = 8388608.0;
  const glm::dvec3 eye = glm::dvec3(0.31, -0.72, 0.62) * units;
  const glm::dvec3 forward = glm::normalize(glm::dvec3(0.4, 0.9, -0.2));
  const glm::dmat4 lookAt = glm::lookAt(eye, eye + forward, glm::dvec3(0.3, -0.7, 0.65));
  // A world view's transform: look-at, place, scale, then a rotation parallel to the screen.
  const glm::dmat4 worldView = glm::rotate(
      glm::scale(glm::translate(lookAt, glm::dvec3(0.3100012, -0.7200007, 0.6200001) * units), glm::dvec3(3.7)), 0.83,
      glm::dvec3(0.2, 0.5, -0.84));
  // Axis swaps and mirrors: many exact zeros and negative entries.
  glm::dmat4 swapped(0.0);
  swapped[0] = glm::dvec4(0, 1, 0, 0);
  swapped[1] = glm::dvec4(-1, 0, 0, 0);
  swapped[2] = glm::dvec4(0, 0, -1, 0);
  swapped[3] = glm::dvec4(5, -6, 7, 1);
  struct Case {
    const char* name;
    glm::dmat4 window;
  };
  const Case cases[] = {
      {"identity", glm::dmat4(1.0)},
      {"translation", glm::translate(glm::dmat4(1.0), glm::dvec3(1e7, -3.25, 0.1))},
      {"world view", worldView},
      {"axis swap", swapped},
      {"mirror and uneven scale", glm::scale(swapped, glm::dvec3(-0.3, 7.0, 1e-3))},
      // Not affine: a projection gets the full product too.
      {"projection", glm::perspective(1.1, 16.0 / 9.0, 0.1, 1e5) * lookAt},
  };
  VXView* root = makeCornerRoot(200, 100);
  root->isWorldView = true;
  run(R"(
    child = View.new(root); child.size = vec2(20, 10); child.scale = 2.5
    child.relativePosition = ViewPosition(VXPositionCenter, VXPositionCenter)
    child.baseOffset = vec3(3.3, -1.7, 0.25); child.additionalOffset = vec3(0.1, 0.2, 0.3)
    child.rotation = mat3(0.36, 0.48, -0.8, -0.8, 0.6, 0, 0.48, 0.64, 0.6)
    grandchild = View.new(child); grandchild.size = vec2(2.2, 3.3); grandchild.windowZOffset = 0.7
    grandchild.relativePosition = ViewPosition(VXPositionInnerRight, VXPositionTop)
  )");
  VXView* child = viewNamed("child");
  VXView* grandchild = viewNamed("grandchild");
  auto expectFullProduct = [&](const Case& c, const char* when) {
    for (VXView* view : {root, child, grandchild}) {
      const glm::dmat4 full = c.window * view->treeTransform;
      for (int col = 0; col < 4; ++col) {
        for (int row = 0; row < 4; ++row) {
          EXPECT_EQ(view->finalTransform[col][row], full[col][row])
              << c.name << ", " << when << ", view " << view->size.x << ", entry " << col << "," << row;
        }
      }
    }
  };
  for (const Case& c : cases) {
    root->applyWindowTransform(c.window);
    expectFullProduct(c, "applied");
    run("child.size = vec2(21, 11); grandchild.size = vec2(2.3, 3.1)");
    expectFullProduct(c, "laid out");
    run("child.size = vec2(20, 10); grandchild.size = vec2(2.2, 3.3)");
  }
}

TEST_F(LayoutTest, AViewLaidOutAgainstADeletedViewForgetsIt) {
  VXView* first = makeCornerRoot(200, 100, "first");
  VXView* second = makeCornerRoot(50, 50, "second");
  (void)first;
  run(R"(
    target = View.new(first); target.size = vec2(10, 10)
    first:removeSubview(target)
    -- made relative to target after its removal
    follower = View.new(second); follower.relativeView = target
  )");
  VXView* follower = viewNamed("follower");
  EXPECT_EQ(follower->relativeView, viewNamed("target"));
  prepare(first);  // deletes target
  EXPECT_EQ(follower->relativeView, nullptr);
  const glm::dmat4 before = follower->finalTransform;
  EXPECT_EQ(eval("follower.relativeView"), "nil");
  // Later layouts use no reference frame instead of freed memory.
  run("follower.size = vec2(4, 4)");
  EXPECT_NE(follower->finalTransform, before);
  (void)second;
}

}  // namespace
}  // namespace ui_test
