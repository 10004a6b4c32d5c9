// Pointer and key events of views: clicks, hover, drags, hit shapes, ray intersections, the VR
// flag and keys, driven through the root as the application's input does.
#include <gtest/gtest.h>

#include "render/CacheTestSupport.h"
#include "ui/ViewLua.h"
#include "ui/ViewTestSupport.h"

namespace ui_test {
namespace {

using Calls = std::vector<std::string>;

// The screen root of an 800 x 600 window and a 100 x 50 button at its centre (window x -50..50,
// y -25..25) recording its pointer callbacks.
class EventsTest : public ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    root = makeRoot(800, 600);
    run(R"(
      button = View.new(root); button.size = vec2(100, 50); button.masksEvents = true
      for _, slot in ipairs({ 'hoverStart', 'hoverMoved', 'hoverEnd', 'mouseDown', 'mouseUp', 'mouseDragged',
                              'mouseWheel', 'click', 'rightClick', 'clickOutside', 'clickDownOutside' }) do
        button[slot] = recorder(slot)
      end
    )");
    button = viewNamed("button");
  }
  // Pointer input as the application makes it with the pointer hidden (the window-point ray).
  bool move(double x, double y) {
    PointerRay ray = pointerRay(screen, glm::dvec2(0), true);
    return root->pointerMoved(ray.origin + glm::dvec3(x, y, 0), ray.direction, false, false);
  }
  bool press(double x, double y, int button = 0) { return root->mouseDownAtWindowPoint(glm::dvec2(x, y), button, false); }
  bool release(double x, double y, int button = 0) { return root->mouseUpAtWindowPoint(glm::dvec2(x, y), button); }

  VXView* root = nullptr;
  VXView* button = nullptr;
};

TEST_F(EventsTest, APressAndReleaseInsideClicks) {
  EXPECT_TRUE(press(0, 0));
  EXPECT_TRUE(move(1, 0));
  EXPECT_TRUE(release(1, 0));
  EXPECT_EQ(takeCalls(), (Calls{"mouseDown 0 (50,25)", "hoverStart (51,25)", "mouseDragged (51,25)", "click (51,25)",
                                "mouseUp 0 (51,25) true"}));
  EXPECT_FALSE(button->isPressed[0] || button->isPressedInside[0] || button->sawMouseDown[0]);

  // Leaving the button between press and release: no click, the release still reports the press.
  press(0, 0);
  move(200, 0);
  move(0, 0);
  release(0, 0);
  EXPECT_EQ(takeCalls(), (Calls{"mouseDown 0 (50,25)", "hoverEnd (250,25)", "mouseDragged (250,25)",
                                "hoverStart (50,25)", "mouseDragged (50,25)", "mouseUp 0 (50,25) true"}));

  // The right button.
  press(0, 0, 1);
  release(0, 0, 1);
  EXPECT_EQ(takeCalls(), (Calls{"mouseDown 1 (50,25)", "rightClick (50,25)", "mouseUp 1 (50,25) true"}));
}

TEST_F(EventsTest, ClickOutsideNeedsAStillPointer) {
  EXPECT_FALSE(press(200, 0));
  release(200, 0);
  EXPECT_EQ(takeCalls(), (Calls{"clickDownOutside 0 (250,25)", "clickOutside 0 (250,25)"}));

  press(200, 0);
  move(203, 0);
  release(203, 0);
  EXPECT_EQ(takeCalls(), (Calls{"clickDownOutside 0 (250,25)"}));

  // A press the view never saw (it was hidden) gives no click outside either.
  run("button.hidden = true");
  press(200, 0);
  run("button.hidden = false");
  release(200, 0);
  EXPECT_EQ(takeCalls(), Calls{});
}

TEST_F(EventsTest, AViewWithoutMasksEventsSeesThePressButDoesNotConsumeIt) {
  run(R"(
    behind = View.new(root); behind.size = vec2(100, 50); behind.masksEvents = true
    behind.mouseDown = recorder('behind down')
    root:orderBack(behind)
    button.masksEvents = false
  )");
  EXPECT_TRUE(press(0, 0));  // consumed by the view behind
  EXPECT_TRUE(button->isPressed[0]);
  // Inside a view that does not mask events the press also counts as one outside its hit area.
  EXPECT_EQ(takeCalls(), (Calls{"mouseDown 0 (50,25)", "clickDownOutside 0 (50,25)", "behind down 0 (50,25)"}));
  // Released outside without moving: the pressed view that does not mask events clicks outside.
  release(200, 0);
  EXPECT_EQ(takeCalls(), (Calls{"mouseUp 0 (250,25) true", "clickOutside 0 (250,25)"}));
}

TEST_F(EventsTest, TheFrontSiblingTakesTheHover) {
  run(R"(
    front = View.new(root); front.size = vec2(100, 50); front.masksEvents = true
    front.baseOffset = vec3(300, 0, 0)
    front.hoverStart = recorder('front start'); front.hoverEnd = recorder('front end')
  )");
  move(0, 0);
  EXPECT_EQ(takeCalls(), Calls{"hoverStart (50,25)"});
  // The front view moves under the pointer: at the next frame the covered view ends its hover,
  // the front one starts only when the pointer moves again.
  run("front.baseOffset = vec3(0, 0, 0)");
  EXPECT_TRUE(root->needsHoverRetest);
  prepare(root);
  EXPECT_FALSE(root->needsHoverRetest);
  EXPECT_EQ(takeCalls(), Calls{"hoverEnd (50,25)"});
  move(1, 0);
  EXPECT_EQ(takeCalls(), Calls{"front start (51,25)"});
  EXPECT_FALSE(button->isHovered);
}

TEST_F(EventsTest, EachHeldButtonDrags) {
  press(0, 0, 0);
  press(0, 0, 1);
  takeCalls();
  move(5, 0);
  EXPECT_EQ(takeCalls(), (Calls{"hoverStart (55,25)", "mouseDragged (55,25)", "mouseDragged (55,25)"}));
  release(5, 0, 1);
  takeCalls();
  move(6, 0);
  EXPECT_EQ(takeCalls(), (Calls{"hoverMoved (56,25)", "mouseDragged (56,25)"}));
}

TEST_F(EventsTest, ANearlyTransparentViewFailsHitTestsButGetsItsCallbacks) {
  run("button.alpha = 0.0005");
  EXPECT_FALSE(root->hitTestAtWindowPoint(glm::dvec2(0, 0)));
  move(0, 0);
  press(0, 0);
  release(0, 0);
  // Failing its own hit test, the press also counts as one outside it.
  EXPECT_EQ(takeCalls(), (Calls{"hoverStart (50,25)", "mouseDown 0 (50,25)", "clickDownOutside 0 (50,25)",
                                "click (50,25)", "mouseUp 0 (50,25) true"}));
}

TEST_F(EventsTest, HitShapesAreStrictRectanglesOrCircles) {
  // 40 x 40 at scale 2: 80 x 80 scaled units around the window's origin, centre (40, 40) locally.
  run("disc = View.new(root); disc.scale = 2; disc.size = vec2(40, 40); disc.masksEvents = true");
  run("button.hidden = true");
  VXView* disc = viewNamed("disc");
  struct Case {
    double x, y;
    bool rectangle, circle;
  };
  const Case cases[] = {
      {0, 0, true, true},        {9.9, 0, true, true},     {10.1, 0, true, false},   {7, 7, true, true},
      {7.1, 7.1, true, false},   {39.9, 39.9, true, false}, {-40, 0, false, false},   {40, 0, false, false},
      {0, 40, false, false},     {-39.9, -39.9, true, false},
  };
  for (const Case& c : cases) {
    disc->removeCircleHitRadius();
    EXPECT_EQ(root->hitTestAtWindowPoint(glm::dvec2(c.x, c.y)), c.rectangle) << c.x << "," << c.y;
    run("disc:setCircleHitRadius(10)");
    EXPECT_EQ(root->hitTestAtWindowPoint(glm::dvec2(c.x, c.y)), c.circle) << c.x << "," << c.y;
  }
}

TEST_F(EventsTest, PointsReachCallbacksInTheViewsUnscaledUnits) {
  run("root.scale = 2");
  press(0, 0);
  EXPECT_EQ(takeCalls(), Calls{"mouseDown 0 (50,25)"});
  // 2 units of window space are 1 of the view's.
  move(40, 0);
  EXPECT_EQ(takeCalls(), (Calls{"hoverStart (70,25)", "mouseDragged (70,25)"}));
  EXPECT_TRUE(button->movedSincePress);
}

TEST_F(EventsTest, GetIntersectionReportsTheNearestMaskingViewOfTheSubtree) {
  run(R"(
    holder = View.new(root); holder.size = vec2(100, 100)
    near = View.new(holder); near.size = vec2(10, 10); near.masksEvents = true; near.windowZOffset = -20
    far = View.new(holder); far.size = vec2(10, 10); far.masksEvents = true; far.windowZOffset = -50
    origin, down = vec3(0, 0, 100), vec3(0, 0, -1)
  )");
  EXPECT_NEAR(evalNumber("holder:getIntersection(origin, down).distance"), 120, 1e-4);
  EXPECT_EQ(eval("next(holder:getIntersection(origin, down), 'distance')"), "nil");
  EXPECT_EQ(eval("holder:getIntersection(vec3(30, 0, 100), down)"), "nil");
  run("far:removeCircleHitRadius(); near.hidden = true");
  EXPECT_NEAR(evalNumber("holder:getIntersection(origin, down).distance"), 150, 1e-4);
  // Alpha is not consulted; the holder's own rectangle counts once it masks events.
  run("far.alpha = 0; holder.masksEvents = true");
  EXPECT_NEAR(evalNumber("holder:getIntersection(origin, down).distance"), 100, 1e-4);
  // Vectors of the wrong size are argument errors.
  EXPECT_NE(runError("holder:getIntersection(vec2(0, 0), down)").find("vec3 expected"), std::string::npos);
}

TEST_F(EventsTest, TheVRFlagStopsTheWindowPointEventsButNotHitTests) {
  VXCache& cache = *render_test::sharedCache().cache;
  cache.vrActive = true;
  const bool down = press(0, 0);
  const bool moved = root->pointerMovedAtWindowPoint(glm::dvec2(0, 0), false);
  const bool up = release(0, 0);
  const bool hit = root->hitTestAtWindowPoint(glm::dvec2(0, 0));
  cache.vrActive = false;
  EXPECT_FALSE(down || moved || up);
  EXPECT_TRUE(hit);
  EXPECT_FALSE(button->isPressed[0] || button->sawMouseDown[0] || button->isHovered);
  EXPECT_EQ(takeCalls(), Calls{});
}

TEST_F(EventsTest, KeysGoToTheFrontMostDeepestViewFirst) {
  run(R"(
    back = View.new(root); front = View.new(root); inner = View.new(front)
    answers = {}
    for _, name in ipairs({ 'root', 'back', 'front', 'inner' }) do
      _G[name].keyChanged = function(isDown, key, modifiers, isRepeat)
        calls[#calls + 1] = string.format('%s %s %d %d %s', name, tostring(isDown), key, modifiers, tostring(isRepeat))
        return answers[name]
      end
    end
  )");
  struct Case {
    const char* answers;
    bool consumed;
    Calls calls;
  };
  const Calls all{"inner true 65 2 false", "front true 65 2 false", "back true 65 2 false", "root true 65 2 false"};
  const Case cases[] = {
      {"{}", false, all},
      {"{ inner = true }", true, {"inner true 65 2 false"}},
      {"{ front = true }", true, {"inner true 65 2 false", "front true 65 2 false"}},
      {"{ root = true }", true, all},
      // Only exactly true consumes.
      {"{ inner = 1, front = {}, back = 'yes', root = 1 }", false, all},
  };
  for (const Case& c : cases) {
    run(std::string("answers = ") + c.answers);
    EXPECT_EQ(eval("root:keyChangedInput(true, 65, 2, false)"), c.consumed ? "true" : "false") << c.answers;
    EXPECT_EQ(takeCalls(), c.calls) << c.answers;
  }
  // Hidden views get no keys.
  run("front.hidden = true; answers = {}");
  EXPECT_EQ(eval("root:keyChangedInput(false, 66, 0, true)"), "false");
  EXPECT_EQ(takeCalls(), (Calls{"back false 66 0 true", "root false 66 0 true"}));
}

TEST_F(EventsTest, WheelEventsReachTheViewsUnderThePointer) {
  run("inner = View.new(button); inner.size = vec2(10, 10); inner.masksEvents = true; inner.mouseWheel = recorder('inner')");
  EXPECT_TRUE(root->mouseWheel(glm::dvec3(0, 0, 100), glm::dvec3(0, 0, -1), glm::dvec2(0, 3)));
  EXPECT_EQ(takeCalls(), (Calls{"mouseWheel (50,25) (0,3)", "inner (5,5) (0,3)"}));
  EXPECT_FALSE(root->mouseWheel(glm::dvec3(300, 0, 100), glm::dvec3(0, 0, -1), glm::dvec2(1, 0)));
  EXPECT_EQ(takeCalls(), Calls{});
}

TEST_F(EventsTest, AViewRemovedByItsOwnClickLivesUntilTheNextFrame) {
  run("button.click = function() root:removeSubview(button); calls[#calls + 1] = 'removed in click' end");
  press(0, 0);
  takeCalls();
  release(0, 0);
  EXPECT_EQ(takeCalls(), Calls{"removed in click"});
  EXPECT_TRUE(button->removed);
  EXPECT_EQ(eval("button.size.x"), "100");  // still there
  prepare(root);
  EXPECT_NE(runError("return button.size").find("calling function on nil object"), std::string::npos);
}

TEST_F(EventsTest, OtherButtonsReachCallbacksWithoutPressState) {
  press(0, 0, 2);
  release(0, 0, 2);
  EXPECT_EQ(takeCalls(), (Calls{"mouseDown 2 (50,25)", "mouseUp 2 (50,25) false"}));
  EXPECT_FALSE(button->isPressed[0] || button->isPressed[1]);
}

TEST_F(EventsTest, ThePerspectivePointerRayHitsTheViewUnderThePointer) {
  // The root placed at the depth where one unit is one pixel of the render size.
  const double depth = screen.projectionMatrix[1][1] * screen.halfRenderHeight;
  root->setWindowPosition(glm::dvec3(0, 0, -depth));
  // 30 pixels right of the centre and 10 down: window (30, -10), the button's (80, 15).
  PointerRay ray = pointerRay(screen, glm::dvec2(30, 10), false);
  EXPECT_TRUE(root->pointerMoved(ray.origin, ray.direction, false, false));
  const glm::dvec2 p = button->localPointForRay(ray.origin, ray.direction);
  EXPECT_NEAR(p.x, 80, 1e-2);
  EXPECT_NEAR(p.y, 15, 1e-2);
  EXPECT_TRUE(button->isHovered);
  ray = pointerRay(screen, glm::dvec2(60, 0), false);
  EXPECT_FALSE(root->pointerMoved(ray.origin, ray.direction, false, false));
  EXPECT_FALSE(button->isHovered);
}

TEST_F(EventsTest, LocalPointToWindowRoundsToSinglePrecision) {
  // The button's frame is a translation by (-50, -25).
  EXPECT_EQ(eval("button:localPointToWindow(vec3(50, 25, 0))"), "vec2(0, 0)");
  EXPECT_EQ(eval("string.format('%.17g', button:localPointToWindow(vec3(0.1, 0, 0)).x + 50)"), "0.10000000149011612");
}

}  // namespace
}  // namespace ui_test
