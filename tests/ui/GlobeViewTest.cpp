// The globe view in the application's frame with its own preview thread: the planet drawn in the
// view's disc with the sky around it, the requests that seed and custom-value changes send and
// hold back during a fade-out, a change of world mods starting a new thread, dragging and the
// sphere hit test.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <fmt/printf.h>

#include "foundation/LogCapture.h"
#include "render/RenderTestSupport.h"
#include "ui/GlobeViewGeometry.h"
#include "ui/VXGlobeView.h"
#include "ui/ViewFrameHarness.h"

namespace ui_test {
namespace {

constexpr double kSide = 80.0;

class GlobeViewTest : public ViewFrameTest {
 protected:
  void SetUp() override {
    ViewFrameTest::SetUp();
    globals.push_back("globe");
    run(R"lua(
      globe = GlobeView.new(screen)
      globe.size = vec2(80, 80)
    )lua");
    globe = static_cast<VXGlobeView*>(viewNamed("globe"));
  }
  void TearDown() override {
    run("globe = nil");
    harness.reset();
    // The thread's streams and texture go through the deferred release, which presented frames drive.
    VulkanContext& context = *render_test::sharedWindowContext().context;
    for (int i = 0; i <= context.releaseWait() + 1; ++i) render_test::presentClearFrame(context);
    ViewFrameTest::TearDown();
  }

  // Frames with an update step of `step` seconds each, until `done` holds (false after 120 s).
  template <class F>
  bool runUntil(F done, float step = 4.0f) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!harness->runFrame()) return false;
      globe->update(step);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  bool idleWithOutput() { return globe->hasOutput && !globe->transitionActive && globe->fade == 1.0f; }

  // The frame of the sphere as it is drawn.
  glm::dmat4 drawnFrame() const {
    return globeDrawnFrame(globeSphereFrame(globe->finalTransform, globe->effectiveScale, globe->size));
  }
  // A ray from in front of the view towards the point (x, y) of the drawn sphere's disc, in units
  // of its radius about its centre.
  std::pair<glm::dvec3, glm::dvec3> rayAt(double x, double y) const {
    const glm::dmat4 frame = drawnFrame();
    const glm::dvec3 target(frame * glm::dvec4(x, y, 0.0, 1.0));
    return {target + glm::dvec3(0, 0, 1000), glm::dvec3(0, 0, -1)};
  }

  VXGlobeView* globe = nullptr;
};

bool isGrey(const glm::vec4& p) { return p.r == p.g && p.g == p.b; }

TEST_F(GlobeViewTest, ThePlanetFillsTheViewsDiscWithTheSkyAroundIt) {
  // No seed, no thread.
  ASSERT_TRUE(harness->runFrame());
  EXPECT_EQ(globe->globeThread, nullptr);
  EXPECT_EQ(globe->globeDrawable, nullptr);

  run("globe:setSeedString('pelmora')");
  ASSERT_TRUE(runUntil([&] { return idleWithOutput(); })) << "the preview arrives and fades in";
  EXPECT_NE(globe->globeThread, nullptr);
  EXPECT_EQ(globe->requestCounter, 0) << "the thread's own first computation needs no request";
  EXPECT_EQ(globe->intro, 0.0f);
  EXPECT_GT(globe->currentMesh.vertexCount, 0);

  const TargetPixels pixels = frameAndRead();
  if (const char* out = std::getenv("PELMORA_GLOBE_PNG")) harness->writeTargetPng(out);
  const double radius = kSide / 2.0;
  int inside = 0, planet = 0, outsideNotGrey = 0, outside = 0;
  for (int y = 0; y < pixels.height; ++y) {
    for (int x = 0; x < pixels.width; ++x) {
      const double tx = x + 0.5 - pixels.width / 2.0, ty = pixels.height / 2.0 - (y + 0.5);
      const double d = std::hypot(tx, ty);
      const glm::vec4 p = pixels.at(x, y);
      if (d < radius * 0.97) {
        ++inside;
        if (p.r + p.g + p.b > 0.02f) ++planet;
      } else if (d > radius * 1.03) {
        ++outside;
        if (!isGrey(p)) ++outsideNotGrey;
      }
    }
  }
  EXPECT_EQ(planet, inside) << "every pixel of the disc shows the planet";
  EXPECT_EQ(outsideNotGrey, 0) << "around the disc only black or white stars, of " << outside;
  EXPECT_EQ(eval("globe:getDescription()"),
            fmt::sprintf("VXGlobeView %p (80.00,80.00)\nsubviews:\n", static_cast<void*>(globe)));
  EXPECT_EQ(eval("globe.masksEvents"), "true");
}

// The camera is a perspective one: a sphere away from the middle of the picture would be seen as
// an ellipse stretched outwards, past its view's side. Wherever the view stands the planet is
// drawn round, its outline the view's, and the pointer finds it where it is drawn.
TEST_F(GlobeViewTest, ThePlanetIsRoundAndInsideItsViewWhereverTheViewStands) {
  run("globe:setSeedString('pelmora')");
  ASSERT_TRUE(runUntil([&] { return idleWithOutput(); }));
  const struct {
    const char* name;
    double x, y;  // the view's centre in tree units from the target's centre
  } places[] = {{"near the right side", 200.0, 0.0}, {"in the top left corner", -200.0, 140.0}};
  const double radius = kSide / 2.0;
  for (const auto& place : places) {
    SCOPED_TRACE(place.name);
    run(fmt::sprintf("globe.baseOffset = vec3(%f, %f, 0)", place.x, place.y));
    const TargetPixels pixels = frameAndRead();
    // The planet's pixels (the stars around it are grey).
    double left = 1e9, right = -1e9, bottom = 1e9, top = -1e9;
    int planet = 0, inside = 0;
    for (int y = 0; y < pixels.height; ++y) {
      for (int x = 0; x < pixels.width; ++x) {
        const double tx = x + 0.5 - pixels.width / 2.0, ty = pixels.height / 2.0 - (y + 0.5);
        const glm::vec4 p = pixels.at(x, y);
        const double d = std::hypot(tx - place.x, ty - place.y);
        if (d < radius * 0.95 && p.r + p.g + p.b > 0.02f) ++planet;
        if (d < radius * 0.95) ++inside;
        if (isGrey(p)) continue;
        left = std::min(left, tx);
        right = std::max(right, tx);
        bottom = std::min(bottom, ty);
        top = std::max(top, ty);
      }
    }
    EXPECT_EQ(planet, inside) << "the planet fills the view's disc";
    EXPECT_NEAR(right - left, kSide, 3.0) << "as wide as the view";
    EXPECT_NEAR(top - bottom, kSide, 3.0) << "as tall as the view";
    EXPECT_NEAR((left + right) / 2.0, place.x, 1.5) << "centred on the view";
    EXPECT_NEAR((bottom + top) / 2.0, place.y, 1.5);
    // The pointer's ray (from the camera) through the outline's outer side meets the globe just
    // inside it, and misses it just outside.
    const glm::dvec2 out = glm::normalize(glm::dvec2(place.x, place.y));
    for (double along : {radius - 1.5, radius + 1.5}) {
      const glm::dvec3 through(place.x + out.x * along, place.y + out.y * along, globe->finalTransform[3].z);
      EXPECT_EQ(globe->rayIntersection(glm::dvec3(0.0), glm::normalize(through), nullptr), along < radius)
          << along << " from the centre";
    }
  }
}

TEST_F(GlobeViewTest, RequestsFollowTheSeedAndValuesAndAreHeldDuringAFadeOut) {
  run("globe:setCustomValue('rainfall', 0.4)");  // before the thread: kept in the table only
  run("globe:setSeedString('first')");
  ASSERT_TRUE(runUntil([&] { return idleWithOutput(); }));
  ASSERT_EQ(globe->requestCounter, 0);

  foundation_test::LogCapture log;
  run("globe:setSeedString('first')");
  EXPECT_EQ(globe->requestCounter, 0) << "the same seed sends nothing";
  run("globe:setSeedString('second')");
  EXPECT_EQ(globe->requestCounter, 1);
  EXPECT_TRUE(globe->transitionActive);
  // Both changes of one fade-out are held together and reach the thread after the swap.
  run("globe:setSeedString('third')");
  run("globe:setCustomValue('rainfall', 0.6)");
  EXPECT_EQ(globe->requestCounter, 1);
  EXPECT_TRUE(globe->hasQueuedRequest);
  ASSERT_TRUE(runUntil([&] { return globe->requestCounter == 3 && idleWithOutput(); }, 0.05f));
  const std::vector<std::string> lines = log.messages();
  auto count = [&](const std::string& text) { return std::count(lines.begin(), lines.end(), text); };
  EXPECT_EQ(count("requesting:1"), 1);
  EXPECT_EQ(count("queuedInput"), 2);
  EXPECT_EQ(count("requesting:2"), 1);
  EXPECT_EQ(count("requesting:3"), 1);
  EXPECT_EQ(globe->globeThread->seed, globeSeedForString("third")) << "the held seed reached the thread";
  EXPECT_FALSE(log.contains("ERROR")) << log.contents();

  // A result of an older request is dropped with a line.
  GlobeThreadResult stale;
  stale.requestNumber = -5;
  globe->resultQueue->push(stale);
  EXPECT_TRUE(runUntil([&] { return log.contains("got invalid output:-5"); }, 0.0f));
  EXPECT_TRUE(globe->hasOutput);
}

TEST_F(GlobeViewTest, AValueTheThreadCannotTakeIsRefusedAndLaterValuesStillGo) {
  auto valueOf = [&](const char* key) {
    lua_State* L = luaState();
    globe->customValues->push(L);
    lua_getfield(L, -1, key);
    const std::string text = lua_isnil(L, -1) ? "nil" : lua_tostring(L, -1);
    lua_pop(L, 2);
    return text;
  };
  // Before the thread exists: refused at once instead of kept to fail every later change.
  EXPECT_NE(runError("globe:setCustomValue('shape', function() end)").find("cannot serialize a value of type function"),
            std::string::npos);
  run("globe:setCustomValue('rainfall', 0.4)");
  EXPECT_EQ(valueOf("shape"), "nil");
  run("globe:setSeedString('refusals')");
  ASSERT_TRUE(runUntil([&] { return idleWithOutput(); }));

  // With the thread: a function inside a table is refused too, the key keeps its value and
  // nothing is sent; the next good value goes to the thread.
  foundation_test::LogCapture log;
  EXPECT_NE(runError("globe:setCustomValue('rainfall', { f = print })").find("rainfall"), std::string::npos);
  EXPECT_EQ(valueOf("rainfall"), "0.4");
  EXPECT_EQ(globe->requestCounter, 0);
  run("globe:setCustomValue('rainfall', 0.6)");
  EXPECT_EQ(globe->requestCounter, 1);
  EXPECT_EQ(valueOf("rainfall"), "0.6");
  ASSERT_TRUE(runUntil([&] { return idleWithOutput(); }, 0.05f)) << "the thread answers the request";
  EXPECT_TRUE(log.contains("requesting:1"));
}

TEST_F(GlobeViewTest, NewWorldModsEndTheThreadAndTheNextFrameStartsANewOne) {
  run("globe:setSeedString('mods')");
  ASSERT_TRUE(runUntil([&] { return idleWithOutput(); }));
  run("globe:setEnabledWorldMods(nil)");
  EXPECT_NE(globe->globeThread, nullptr) << "nil is the mods it has";

  run("globe:setEnabledWorldMods({ someMod = true })");
  EXPECT_EQ(globe->globeThread, nullptr);
  EXPECT_EQ(globe->globeDrawable, nullptr);
  EXPECT_FALSE(globe->hasOutput) << "nothing of the old thread is drawn";
  EXPECT_EQ(globe->currentMesh.vertexCount, 0);
  EXPECT_EQ(globe->currentTexture.slot, -1);
  ASSERT_TRUE(harness->runFrame());
  EXPECT_NE(globe->globeThread, nullptr);
  EXPECT_NE(globe->globeDrawable, nullptr);
  ASSERT_TRUE(runUntil([&] { return globe->hasOutput; }));

  // Drawables the tree lets go of (a new render target) come back while the thread lives on.
  GlobeThread* thread = globe->globeThread.get();
  globe->releaseDrawable();
  ASSERT_TRUE(harness->runFrame());
  EXPECT_EQ(globe->globeThread.get(), thread);
  EXPECT_NE(globe->globeDrawable, nullptr);
  EXPECT_NE(globe->riverDrawable, nullptr);
  EXPECT_NE(globe->starsDrawable, nullptr);
}

TEST_F(GlobeViewTest, DraggingTurnsTheGlobeAndStopsAtTheHorizon) {
  run("globe:setSeedString('drag')");
  ASSERT_TRUE(harness->runFrame());
  const auto [centreOrigin, down] = rayAt(0.0, 0.0);
  double distance = 0.0;
  ASSERT_TRUE(globe->rayIntersection(centreOrigin, down, &distance));
  // The front of the drawn sphere lies one of its radii before the view's plane.
  EXPECT_NEAR(distance, 1000.0 - glm::length(glm::dvec3(drawnFrame()[0])), 1e-6);
  const auto [outsideOrigin, outsideDirection] = rayAt(1.02, 0.0);
  EXPECT_FALSE(globe->rayIntersection(outsideOrigin, outsideDirection, nullptr));

  // From below the middle to above it: a turn of more than a quarter about x, stopped with the
  // north axis just above the horizon.
  const auto [lowOrigin, lowDirection] = rayAt(0.0, -0.9);
  const auto [highOrigin, highDirection] = rayAt(0.0, 0.9);
  globe->mouseDown(lowOrigin, lowDirection, false, 0);
  ASSERT_TRUE(globe->dragging);
  const float spin = globe->spinAngle;
  globe->update(1.0f);
  EXPECT_EQ(globe->spinAngle, spin) << "no spin while dragging";
  globe->pointerMoved(highOrigin, highDirection, false, false);
  const glm::dvec3 up = globe->globeRotation[1];
  EXPECT_EQ(up.x, 0.0);
  const double turn = -2.0 * std::asin(0.9);  // more than a quarter: the up column's y would be negative
  ASSERT_LT(std::cos(turn), 0.0);
  EXPECT_NEAR(up.y, 0.01 / std::hypot(0.01, std::sin(turn)), 1e-9) << "y at 0.01 before normalising";
  EXPECT_NEAR(glm::length(up), 1.0, 1e-12);
  EXPECT_NEAR(glm::dot(globe->globeRotation[0], up), 0.0, 1e-12);
  globe->mouseUp(highOrigin, highDirection, 0);
  EXPECT_FALSE(globe->dragging);

  // A press that misses the sphere starts no drag; a hidden view hits nothing.
  globe->mouseDown(outsideOrigin, outsideDirection, false, 0);
  EXPECT_FALSE(globe->dragging);
  run("globe.hidden = true");
  EXPECT_FALSE(globe->rayIntersection(centreOrigin, down, &distance));
}

}  // namespace
}  // namespace ui_test
