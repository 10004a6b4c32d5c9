// The world UI view manager: placement, facing, fades, scaling, distance callbacks, hiding,
// removal and input routing of view trees placed in the world, and a colour view's pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "SceneTestSupport.h"
#include "WorldUITestSupport.h"
#include "foundation/LogCapture.h"
#include "render/CacheTestSupport.h"
#include "scene/GameObjectRenderer.h"
#include "scene/WorldUIViewManager.h"
#include "scripting/bind/Bind.h"
#include "ui/VXView.h"
#include "ui/ViewTestSupport.h"

namespace {

using ui_test::eval;
using ui_test::run;
using ui_test::runError;
using ui_test::takeCalls;

using scene_test::kStep;
constexpr double kModelUnits = 8388608.0;

class WorldUIViewManagerTest : public ui_test::ViewTest {
 protected:
  void SetUp() override {
    ui_test::ViewTest::SetUp();
    world = parts.makeWorld();
    world->localPlayer = std::make_unique<LocalPlayer>(parts.environment.get(), LuaRef(parts.environment->state()));
    world->localPlayer->interpolatedPose.position = viewer;
    parts.host.pointerHidden = true;  // the pointer ray runs from (0, 0, 100) along -z in UI space
    manager = std::make_unique<WorldUIViewManager>(render_test::sharedCache().environment.get(), &screen, nullptr,
                                                   nullptr, world.get());
    manager->registerLua();
    vxbind::setGlobal(ui_test::luaState(), "views", manager.get());
    globals.push_back("views");
  }
  void TearDown() override {
    manager.reset();
    objects.reset();
    ui_test::ViewTest::TearDown();
  }
  // A manager over a real game-object renderer (render origin at `renderOrigin`) and its
  // animation manager, in place of the one without them.
  void useObjectRenderer() {
    objects = std::make_unique<scene_test::WorldObjectRenderer>(*world, renderOrigin);
    manager = std::make_unique<WorldUIViewManager>(render_test::sharedCache().environment.get(), &screen,
                                                   objects->renderer, world->animationManager.get(), world.get());
    manager->registerLua();
    vxbind::setGlobal(ui_test::luaState(), "views", manager.get());
  }

  // A view at `pos` (world units) made by the scripts, held by the Lua global `name`, with a
  // recording subview that logs "<name> render" when the tree is drawn.
  WorldViewRecord* addView(const std::string& name, const glm::dvec3& pos, const std::string& options = "nil",
                           int group = 0) {
    run(name + " = views:addView(vec3(" + std::to_string(pos.x) + ", " + std::to_string(pos.y) + ", " +
        std::to_string(pos.z) + "), " + std::to_string(group) + ", " + options + ")");
    globals.push_back(name);
    WorldViewRecord* record = manager->find(manager->lastUniqueID);
    record->rootView->addSubview(new ui_test::RecordingView(ui_test::luaState(), &screen, name, &drawLog));
    return record;
  }
  // One frame of the world: views prepared, drawn, then their transforms updated.
  std::vector<std::string> frame() {
    drawLog.clear();
    FrameCommandBuffers& buffers = *render_test::sharedWindowContext().context->frameCommandBuffers;
    manager->prepareViews(buffers, render_test::sharedWindowContext().context->mainRenderPassInfo, 0, kStep, 0.0, 0.0);
    manager->drawViews(buffers, 0);
    manager->updateViewTransforms(camera, viewer, forward, forward, up, renderOrigin);
    std::vector<std::string> drawn;
    for (const std::string& line : drawLog) {
      if (line.size() > 7 && line.compare(line.size() - 7, 7, " render") == 0) drawn.push_back(line.substr(0, line.size() - 7));
    }
    std::sort(drawn.begin(), drawn.end());
    return drawn;
  }
  // The view "panel" at `place`: a 40 x 40 unit green square on a root of the same size, and the
  // harness's hooks running the manager's frame work.
  WorldViewRecord* addGreenPanel(scene_test::WorldUIFrame& harness, const glm::dvec3& place, const std::string& options) {
    WorldViewRecord* record = addView("panel", place, options);
    run("panel.view.size = vec2(40, 40); panel.view.relativePosition = ViewPosition(VXPositionCenter, VXPositionCenter)");
    run("swatch = ColorView.new(panel.view); swatch.size = vec2(40, 40); "
        "swatch.relativePosition = ViewPosition(VXPositionCenter, VXPositionCenter); swatch.color = vec4(0, 1, 0, 1)");
    globals.push_back("swatch");
    harness.prepareHook = [&](FrameCommandBuffers& f, const RenderPassInfo& target) {
      manager->prepareViews(f, target, 0, kStep, 0.0, 0.0);
    };
    harness.drawHook = [&](FrameCommandBuffers& f) { manager->drawViews(f, 0); };
    harness.uniformsHook = [&] { manager->updateViewTransforms(camera, viewer, forward, forward, up, renderOrigin); };
    return record;
  }
  void steps(int n) {
    for (int i = 0; i < n; ++i) manager->update(kStep);
  }
  // Moves the viewer (and the camera) and updates the placement.
  void viewerAt(const glm::dvec3& position) {
    viewer = camera = position;
    world->localPlayer->interpolatedPose.position = position;
    manager->updateViewTransforms(camera, viewer, forward, forward, up, renderOrigin);
  }

  foundation_test::LogCapture log;
  scene_test::WorldParts parts{true};
  std::unique_ptr<World> world;
  std::unique_ptr<scene_test::WorldObjectRenderer> objects;
  std::unique_ptr<WorldUIViewManager> manager;
  glm::dvec3 viewer{0.0, 0.0, 2.0};
  glm::dvec3 camera{0.0, 0.0, 2.0};
  glm::dvec3 forward{1.0, 0.0, 0.0};
  glm::dvec3 up{0.0, 0.0, 1.0};
  glm::dvec3 renderOrigin{0.0, 0.0, 2.0};
};

using Names = std::vector<std::string>;

TEST_F(WorldUIViewManagerTest, ViewsAreDrawnFromTheFrameAfterATransformUpdateFindsThemInFront) {
  addView("ahead", {1.0, 0.1, 2.0});
  addView("edge", {0.6, 0.8, 2.0});  // the direction's dot product with forward is exactly 0.6
  addView("inside", {0.61, 0.79, 2.0});
  addView("behind", {-1.0, 0.0, 2.0});
  addView("always", {-1.0, 0.5, 2.0}, "{renderWhenCenterBehindCamera = true}");
  EXPECT_TRUE(manager->find(5)->visible);
  EXPECT_EQ(frame(), Names{}) << "nothing is drawn before the first transform update";
  EXPECT_EQ(frame(), (Names{"ahead", "always", "inside"}));
  EXPECT_FALSE(manager->find(2)->inFront);

  addView("late", {2.0, 0.0, 2.0});
  EXPECT_EQ(frame(), (Names{"ahead", "always", "inside"}));
  EXPECT_EQ(frame(), (Names{"ahead", "always", "inside", "late"}));
  // Sorted nearest first after the update; drawn farthest first.
  ASSERT_EQ(manager->sortedViews.size(), 6u);
  EXPECT_EQ(manager->sortedViews.front()->uniqueID, 3u);
  drawLog.clear();
  manager->drawViews(*render_test::sharedWindowContext().context->frameCommandBuffers, 0);
  Names order;
  for (const std::string& line : drawLog)
    if (line.find(" render") != std::string::npos) order.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ(order, (Names{"late", "always", "ahead", "inside"}));
}

TEST_F(WorldUIViewManagerTest, MinimumDistanceFadesInBeyondItsBandAndOutInsideIt) {
  WorldViewRecord* view = addView("near", {3.0, 0.0, 2.0}, "{minDistance = 1}");
  EXPECT_EQ(view->fadeAlpha, 0.0);
  EXPECT_DOUBLE_EQ(view->minDistanceLowSquared, 0.81);
  EXPECT_DOUBLE_EQ(view->minDistanceHighSquared, 1.21);

  viewerAt({1.0, 0.0, 2.0});  // 2 away: beyond 1.1
  steps(14);
  EXPECT_LT(view->fadeAlpha, 1.0);
  steps(1);
  EXPECT_NEAR(view->fadeAlpha, 1.0, 1e-12) << "fully in within 15 steps";
  steps(1);
  EXPECT_EQ(view->fadeAlpha, 1.0);

  viewerAt({2.0, 0.0, 2.0});  // 1 away: inside the band, keeps rising
  steps(3);
  EXPECT_EQ(view->fadeAlpha, 1.0);
  viewerAt({2.15, 0.0, 2.0});  // 0.85 away: fades out
  steps(14);
  EXPECT_GT(view->fadeAlpha, 0.0);
  EXPECT_FALSE(view->fadedOut);
  steps(2);
  EXPECT_EQ(view->fadeAlpha, 0.0);
  EXPECT_TRUE(view->fadedOut);
  viewerAt({2.0, 0.0, 2.0});  // back inside the band: stays out
  steps(3);
  EXPECT_TRUE(view->fadedOut);
  viewerAt({1.5, 0.0, 2.0});  // 1.5 away: comes back
  steps(1);
  EXPECT_FALSE(view->fadedOut);
  EXPECT_GT(view->fadeAlpha, 0.0);
}

TEST_F(WorldUIViewManagerTest, OnlyViewsWithDistanceOptionsAreDrawnByTheirAlpha) {
  WorldViewRecord* far = addView("far", {1.5, 0.0, 2.0}, "{maxDistance = 1}");
  WorldViewRecord* plain = addView("plain", {1.4, 0.0, 2.0});
  frame();
  EXPECT_EQ(frame(), Names{"plain"}) << "a view with a maximum distance starts at alpha 0";
  viewerAt({1.0, 0.0, 2.0});  // 0.5 away
  steps(1);
  EXPECT_EQ(frame(), (Names{"far", "plain"}));
  far->fadeAlpha = 0.0009;
  plain->fadeAlpha = 0.0;
  EXPECT_EQ(frame(), Names{"plain"});
  // Beyond 1.1 x maxDistance it fades out and then counts as faded out.
  far->fadeAlpha = 1.0;
  viewerAt({0.0, 0.0, 2.0});
  steps(16);
  EXPECT_TRUE(far->fadedOut);
  EXPECT_FALSE(far->withinMaxDistance);
}

TEST_F(WorldUIViewManagerTest, GrowsWithDepthBeyondItsScalingDistance) {
  // t = 0.25: at a depth of 0.5 along the camera's forward direction the view is drawn twice as
  // large; the script's question measures the straight distance from the head instead.
  WorldViewRecord* view = addView("sign", {0.5, 0.3, 2.0}, "{startScalingDistance = 0.25}");
  EXPECT_EQ(view->startScalingDistance, 0.25 * kModelUnits);
  EXPECT_EQ(view->renderedScale, 0.01);
  frame();
  frame();
  EXPECT_NEAR(view->renderedScale, 2.0, 1e-12);
  EXPECT_NEAR(ui_test::evalNumber("views:scaleForViewAtPos('1', vec3(0.6, 0.8, 2))"), 4.0, 1e-12);
  EXPECT_EQ(ui_test::evalNumber("views:scaleForViewAtPos('1', vec3(0.1, 0, 2))"), 1.0);
  EXPECT_EQ(ui_test::evalNumber("views:scaleForViewAtPos('77', vec3(5, 0, 2))"), 1.0);
  // The transform carries the scale: the root's first column has length s x 2^23 / 2^23 after V.
  EXPECT_NEAR(glm::length(glm::dvec3(view->rootView->windowTransform[0])), 2.0, 1e-9);
}

// The tree's transform V · T · S(s) · R, exactly: V's rotation turns s · R, and V moves the place
// (entry for entry, for a view facing the camera at scale 1 and beyond its scaling distance, and
// for one at a fixed rotation), with a camera and render origin off every axis.
TEST_F(WorldUIViewManagerTest, TreeTransformsAreTheViewTimesThePlacementExactly) {
  camera = viewer = glm::dvec3(0.3, -0.8, 1.9);
  renderOrigin = glm::dvec3(0.31, -0.79, 1.905);
  forward = glm::normalize(glm::dvec3(0.7, 0.6, -0.2));
  up = glm::normalize(camera);
  world->localPlayer->interpolatedPose.position = viewer;
  const glm::dvec3 ahead = camera + 3e-6 * forward;
  WorldViewRecord* near = addView("near", ahead);
  WorldViewRecord* grown = addView("grown", camera + 9e-6 * forward + glm::dvec3(1e-7, -2e-7, 3e-7),
                                   "{startScalingDistance = 0.000002}");
  WorldViewRecord* fixed =
      addView("fixed", ahead + glm::dvec3(0, 1e-6, 0), "{constantRotationMatrix = mat3(0.36, 0.48, -0.8, -0.8, 0.6, 0, 0.48, 0.64, 0.6)}");
  frame();
  frame();
  const glm::dvec3 eye = (camera - renderOrigin) * kModelUnits;
  const glm::dmat4 v = glm::lookAt(eye, eye + forward, up);
  const glm::dvec3 b = -glm::normalize(forward);
  const glm::dvec3 x = glm::normalize(glm::cross(up, b));
  const glm::dmat3 facing(x, glm::normalize(glm::cross(b, x)), b);
  struct Case {
    const char* name;
    WorldViewRecord* record;
    glm::dmat3 rotation;
  };
  for (const Case& c : {Case{"near", near, facing}, Case{"grown", grown, facing},
                        Case{"fixed", fixed, fixed->constantRotationMatrix}}) {
    ASSERT_TRUE(c.record->visible) << c.name;
    const double s = c.record->renderedScale;
    glm::dmat4 expected(glm::dmat3(v) * (c.rotation * s));
    expected[3] = glm::dvec4(glm::dmat3(v) * ((c.record->pos - renderOrigin) * kModelUnits) + glm::dvec3(v[3]), 1.0);
    const glm::dmat4& actual = c.record->rootView->windowTransform;
    for (int col = 0; col < 4; ++col) {
      for (int row = 0; row < 4; ++row) EXPECT_EQ(actual[col][row], expected[col][row]) << c.name << " " << col << "," << row;
    }
  }
  EXPECT_EQ(near->renderedScale, 1.0);
  EXPECT_GT(grown->renderedScale, 4.0);
}

TEST_F(WorldUIViewManagerTest, PlacesAViewAtTheNearestOfItsOffsets) {
  WorldViewRecord* view = addView(
      "post", {3.0, 0.0, 2.0},
      "{offsets = {{localOffset = vec3(0, 1, 0)}, {localOffset = vec3(-1, 0, 0)}, {localOffset = vec3(0, -1, 0)}}}");
  ASSERT_EQ(view->offsets.size(), 3u);
  frame();
  EXPECT_EQ(view->pos, glm::dvec3(2.0, 0.0, 2.0));
  EXPECT_DOUBLE_EQ(view->distanceSquared, 4.0);
  // The base rotation turns the local offsets; a world offset wins over a local one and is taken
  // in the viewer's frame (x right, y up, z toward the viewer).
  run("views:updateView(post.uniqueID, vec3(3, 0, 2), mat3(0, 1, 0, -1, 0, 0, 0, 0, 1), "
      "{{localOffset = vec3(1, 0, 0)}, {worldOffset = vec3(0, 0, 1), localOffset = vec3(5, 0, 0)}})");
  frame();
  EXPECT_NEAR(glm::distance(view->pos, glm::dvec3(2.0, 0.0, 2.0)), 0.0, 1e-12);
  // An empty list behaves like none.
  run("views:updateView(post.uniqueID, vec3(3, 0, 2), nil, {})");
  frame();
  ASSERT_EQ(view->offsets.size(), 1u);
  EXPECT_EQ(view->pos, glm::dvec3(3.0, 0.0, 2.0));
  EXPECT_EQ(eval("post.pos.x"), "3");
}

// The list is nearest first after every transform update, whether the views or the viewer moved
// or nothing did.
TEST_F(WorldUIViewManagerTest, TheListStaysNearestFirstAsViewsAndTheViewerMove) {
  WorldViewRecord* a = addView("a", {5.0, 0.0, 2.0});
  WorldViewRecord* b = addView("b", {3.0, 0.0, 2.0});
  WorldViewRecord* c = addView("c", {4.0, 0.0, 2.0});
  using Order = std::vector<WorldViewRecord*>;
  frame();
  EXPECT_EQ(manager->sortedViews, (Order{b, c, a}));
  frame();
  EXPECT_EQ(manager->sortedViews, (Order{b, c, a}));
  // One view moves between two others.
  run("views:updateView(a.uniqueID, vec3(3.5, 0, 2), nil, nil)");
  frame();
  EXPECT_EQ(manager->sortedViews, (Order{b, a, c}));
  // The viewer walks past them all: the order turns round.
  viewerAt({10.0, 0.0, 2.0});
  EXPECT_EQ(manager->sortedViews, (Order{c, a, b}));
  // Only the nearest changes.
  run("views:updateView(b.uniqueID, vec3(9, 0, 2), nil, nil)");
  frame();
  EXPECT_EQ(manager->sortedViews, (Order{b, c, a}));
}

TEST_F(WorldUIViewManagerTest, DistanceCallbacksReportCrossingsOnce) {
  addView("beacon", {8.0, 0.0, 2.0});
  viewerAt({0.0, 0.0, 2.0});
  run("views:addDistanceCallback(beacon.uniqueID, 5, recorder('five'))");
  steps(1);
  EXPECT_EQ(takeCalls(), Names{"five false"});
  steps(3);
  EXPECT_EQ(takeCalls(), Names{});
  viewerAt({4.0, 0.0, 2.0});  // 4 away
  steps(2);
  EXPECT_EQ(takeCalls(), Names{"five true"});
  // A replacement under the same distance keeps the side it was on.
  run("views:addDistanceCallback(beacon.uniqueID, 5, recorder('again'))");
  steps(1);
  EXPECT_EQ(takeCalls(), Names{});
  viewerAt({0.0, 0.0, 2.0});
  steps(1);
  EXPECT_EQ(takeCalls(), Names{"again false"});
}

TEST_F(WorldUIViewManagerTest, HiddenGroupsKeepFadingAndAHiddenManagerStopsEverything) {
  WorldViewRecord* grouped = addView("grouped", {1.5, 0.0, 2.0}, "{maxDistance = 5}", 7);
  addView("other", {1.2, 0.0, 2.0});
  run("grouped.view.update = recorder('update')");
  frame();
  run("views:setGroupHidden(7, true)");
  steps(3);
  EXPECT_EQ(takeCalls(), Names{});
  EXPECT_NEAR(grouped->fadeAlpha, 12.0 / 60.0, 1e-12) << "fades go on in a hidden group";
  EXPECT_EQ(frame(), Names{"other"});
  run("views:setGroupHidden(7, false)");
  steps(1);
  EXPECT_EQ(takeCalls().size(), 1u);

  // A hidden manager does nothing in its step, removals included, and draws nothing.
  run("views:setHidden(true)");
  run("views:removeView(other.uniqueID)");
  steps(2);
  EXPECT_NE(manager->find(2), nullptr);
  EXPECT_TRUE(takeCalls().empty());
  EXPECT_EQ(frame(), Names{});
  EXPECT_TRUE(manager->drawSuppressed);
  run("views:setHidden(false)");
  steps(1);
  EXPECT_EQ(manager->find(2), nullptr);
}

TEST_F(WorldUIViewManagerTest, RemovalDeletesOnceAndEmptiesTheScriptHandle) {
  addView("gone", {1.0, 0.0, 2.0});
  addView("stays", {2.0, 0.0, 2.0});
  run("goneID = gone.uniqueID");
  globals.push_back("goneID");
  run("views:removeView(goneID)");
  run("views:removeView(goneID)");
  EXPECT_TRUE(manager->find(1)->removed);
  EXPECT_EQ(frame(), Names{}) << "removed views are neither prepared nor drawn";
  steps(1);
  EXPECT_EQ(manager->find(1), nullptr);
  EXPECT_EQ(manager->sortedViews.size(), 1u);
  EXPECT_FALSE(log.contains("removeView not found"));
  EXPECT_NE(runError("local x = gone.pos"), "");
  EXPECT_NE(runError("gone.view:getDescription()").find("nil"), std::string::npos);
  // Unknown IDs are ignored by the functions that take one.
  run("views:removeView('99'); views:updateView('99', vec3(0, 0, 0)); "
      "views:setMouseInteractionsEnabledForView('99', false); views:addDistanceCallback('99', 1, print)");
  steps(1);
  EXPECT_EQ(manager->viewsByID.size(), 1u);
  // "WorldView" writes store into the record without moving it in the map.
  run("stays.uniqueID = 'ff'; stays.renderedScale = 3");
  EXPECT_EQ(manager->find(2)->uniqueID, 0xffu);
  EXPECT_EQ(manager->find(2)->renderedScale, 3.0);
  EXPECT_NE(runError("stays.view = stays.view"), "") << "the root view is read-only";
}

TEST_F(WorldUIViewManagerTest, CallbacksMayAddAndRemoveViewsDuringTheStep) {
  addView("first", {1.0, 0.0, 2.0});
  addView("second", {2.0, 0.0, 2.0});
  frame();
  // first's update removes second and adds a third view; second's distance callback replaces
  // itself while it runs.
  run(R"lua(
    first.view.update = function()
      if not added then
        added = views:addView(vec3(3, 0, 2), 0, nil)
        views:removeView(second.uniqueID)
      end
    end
    views:addDistanceCallback(first.uniqueID, 0.5, function(closer)
      views:addDistanceCallback(first.uniqueID, 0.5, recorder('replacement'))
      collectgarbage()
      calls[#calls + 1] = 'replaced ' .. tostring(closer)
    end)
  )lua");
  globals.push_back("added");
  steps(1);
  EXPECT_EQ(manager->viewsByID.size(), 2u);
  EXPECT_EQ(manager->find(2), nullptr);
  EXPECT_NE(manager->find(3), nullptr);
  EXPECT_EQ(takeCalls(), Names{"replaced false"}) << "the replaced function finished its own call";
  steps(1);
  EXPECT_EQ(takeCalls(), Names{});
  EXPECT_EQ(manager->sortedViews.size(), 2u);
}

TEST_F(WorldUIViewManagerTest, PressesGoNearestFirstAndViewsOutOfSightGetAPressFarAway) {
  // Two views straight ahead, one behind the camera; each root a 200 x 200 square centred on its
  // place, facing the camera.
  for (const char* name : {"near", "far", "back"}) {
    const double x = std::string(name) == "near" ? 1.0 : std::string(name) == "far" ? 2.0 : -1.0;
    addView(name, {x, 0.0, 2.0});
    run(std::string(name) + ".view.size = vec2(200, 200); " + name +
        ".view.relativePosition = ViewPosition(VXPositionCenter, VXPositionCenter); " + name +
        ".view.masksEvents = true; " + name + ".view.mouseDown = recorder('" + name + " down'); " + name +
        ".view.clickDownOutside = recorder('" + name + " outside')");
  }
  frame();
  frame();
  EXPECT_EQ(eval("views:mouseDown(vec2(0, 0), 0)"), "true");
  Names calls = takeCalls();
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find("near down"), std::string::npos);
  // The near view no longer takes presses: the far one does; the one behind is pressed far away.
  run("near.view.masksEvents = false; near.view.mouseDown = nil");
  run("views:mouseUp(vec2(0, 0), 0)");
  takeCalls();
  EXPECT_EQ(eval("views:mouseDown(vec2(0, 0), 0)"), "true");
  calls = takeCalls();
  EXPECT_NE(std::find_if(calls.begin(), calls.end(), [](auto& c) { return c.find("far down") == 0; }), calls.end());
  // With the manager hidden nothing is pressed.
  run("views:setHidden(true)");
  EXPECT_EQ(eval("views:mouseDown(vec2(0, 0), 0)"), "false");
  EXPECT_EQ(eval("views:keyChanged(true, 4, 0, false)"), "false");
}

TEST_F(WorldUIViewManagerTest, AColourViewFiveMetresAheadAppearsAtItsProjectedPlace) {
  scene_test::WorldUIFrame harness(ui_test::luaState());
  // 500 model units ahead, a 40 x 40 unit square in green on a root of the same size.
  const double ahead = 5.0 * 100.0 / kModelUnits;
  const glm::dvec3 place = camera + forward * ahead;
  addGreenPanel(harness, place, "nil");
  ui_test::TargetPixels pixels;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(harness.runFrame({0.0f, 0.0f, 0.5f, 1.0f}));
  }
  pixels = harness.readTarget();
  int column = 0, row = 0;
  ASSERT_TRUE(scene_test::projectToPixel(harness, place, camera, forward, up, column, row));
  EXPECT_EQ(pixels.at(column, row), glm::vec4(0.0f, 1.0f, 0.0f, 1.0f));
  // 40 units at 500 units' distance: about 22 pixels across at this projection.
  EXPECT_EQ(pixels.at(column + 20, row), glm::vec4(0.0f, 0.0f, 0.5f, 1.0f));
  EXPECT_EQ(pixels.at(column, row - 20), glm::vec4(0.0f, 0.0f, 0.5f, 1.0f));
  const int green = scene_test::countColour(pixels, glm::vec4(0.0f, 1.0f, 0.0f, 1.0f));
  EXPECT_GT(green, 300);
  EXPECT_LT(green, 700);
}

TEST_F(WorldUIViewManagerTest, AFadingViewIsDrawnWithItsFadeAlpha) {
  // The fade reaches the tree's drawing: a view that is fading in is drawn see-through, not at
  // once at full strength.
  scene_test::WorldUIFrame harness(ui_test::luaState());
  const double ahead = 5.0 * 100.0 / kModelUnits;
  const glm::dvec3 place = camera + forward * ahead;
  WorldViewRecord* view = addGreenPanel(harness, place, "{minDistance = " + std::to_string(ahead * 0.5) + "}");
  int column = 0, row = 0;
  ASSERT_TRUE(scene_test::projectToPixel(harness, place, camera, forward, up, column, row));
  struct Case {
    int steps;  // further fixed steps beyond the band
    float green;
  };
  viewerAt(viewer);  // the first placement finds it beyond its band
  for (const Case& c : {Case{7, 7.0f / 15.0f}, Case{8, 1.0f}}) {
    steps(c.steps);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(harness.runFrame({0.0f, 0.0f, 0.5f, 1.0f}));
    const glm::vec4 shown = harness.readTarget().at(column, row);
    SCOPED_TRACE(view->fadeAlpha);
    EXPECT_NEAR(shown.g, c.green, 0.03f);
    EXPECT_NEAR(shown.b, 0.5f * (1.0f - c.green), 0.03f) << "the background shows through by the rest";
  }
}

// ---- With the world's game-object renderer ----

TEST_F(WorldUIViewManagerTest, AViewOnAnObjectFollowsItsSettledTransform) {
  useObjectRenderer();
  GameObjectRenderer& renderer = *objects->renderer;
  const glm::dvec3 start = viewer + glm::dvec3(1e-5, 0.0, 0.0);
  const glm::dmat3 turned(glm::rotate(glm::dmat4(1.0), M_PI / 2.0, glm::dvec3(0.0, 0.0, 1.0)));
  ClientGOMRenderData announce;
  announce.filled = 1;
  announce.origin = renderer.origin;
  DynamicObjectRenderRecord object;
  object.pos = start;
  object.rotation = turned;
  object.modelIndex = 1;
  announce.dynamicObjects[0x42] = object;
  objects->apply(std::move(announce));
  ClientGOMRenderData detach;  // from now on drawn along its snapshots
  detach.origin = renderer.origin;
  detach.childDetachments[0x42] = 0x43;
  objects->apply(std::move(detach));
  WorldViewRecord* tag =
      addView("tag", {0.0, 0.0, 0.0}, "{attachObjectUniqueID = '42', offsets = {{localOffset = vec3(1e-6, 0, 0)}}}");
  frame();
  const glm::dvec3 offset(1e-6, 0.0, 0.0);
  EXPECT_NEAR(glm::length(tag->pos - (start + turned * offset)), 0.0, 1e-15) << "the object's rotation turns the offset";

  // The object moves and turns back: the view goes where the renderer draws the object, between
  // snapshots, and ends where the object settles.
  const ObjectRenderRecord& drawn = renderer.dynamicRecords.at(0x42);
  const glm::dvec3 end = start + glm::dvec3(0.0, 2e-6, 0.0);
  ClientGOMRenderData move;
  move.origin = renderer.origin;
  const double shown = renderer.renderTime + drawn.renderClockOffset;
  move.transforms.set(0x42, ObjectTransformRecord{.pos = end, .rotation = glm::dmat3(1.0), .time = shown + 0.3});
  objects->apply(std::move(move));
  for (int i = 0; i < 40; ++i) {
    ClientGOMRenderData nothing;
    nothing.origin = renderer.origin;
    objects->apply(std::move(nothing));
    frame();
    const glm::dvec3 expected = drawn.renderPos + glm::mat3_cast(drawn.renderRotation) * offset;
    ASSERT_NEAR(glm::length(tag->pos - expected), 0.0, 1e-15) << "frame " << i;
  }
  EXPECT_NEAR(glm::length(drawn.renderPos - end), 0.0, 1e-15) << "settled";
  EXPECT_NEAR(glm::length(tag->pos - (end + offset)), 0.0, 1e-15);
}

TEST_F(WorldUIViewManagerTest, AnOriginShiftMovesViewsWithTheRenderOrigin) {
  useObjectRenderer();
  GameObjectRenderer& renderer = *objects->renderer;
  const glm::dvec3 pos = camera + glm::dvec3(1e-5, 2e-6, 0.0);
  WorldViewRecord* view = addView("ahead", pos);
  // Where the tree's origin lands in the camera's frame (model units), with the renderer's origin.
  auto place = [&] {
    manager->updateViewTransforms(camera, viewer, forward, forward, up, renderer.renderOrigin());
    return glm::dvec3(view->rootView->windowTransform * glm::dvec4(0.0, 0.0, 0.0, 1.0));
  };
  // Where the camera sees the view's world place.
  const glm::dvec3 seen = glm::dvec3(glm::lookAt(glm::dvec3(0.0), forward, up) * glm::dvec4((pos - camera) * kModelUnits, 1.0));
  frame();
  frame();
  for (const glm::dvec3& shift : {glm::dvec3(0.0), glm::dvec3(3e-4, -2e-4, 1e-4), glm::dvec3(-0.01, 0.02, 0.0)}) {
    ClientGOMRenderData batch;
    batch.origin = renderer.origin + shift;
    objects->apply(std::move(batch));
    SCOPED_TRACE(glm::length(renderer.renderOrigin() - renderOrigin));
    EXPECT_NEAR(glm::length(place() - seen), 0.0, 1e-6 * glm::length(seen));
  }
  EXPECT_GT(glm::length(renderer.renderOrigin() - renderOrigin), 0.01) << "the origin moved";
}

}  // namespace
