// A new local world drawn whole: the engine's internal server, logic thread, client terrain and
// objects, and the world's passes in the application's frame, at 320 x 180 in the shared window,
// with the validation layer failing the test on any message. The scene is the coast of the
// planet "pelmora" seen level from 2 m up, with the red crate of the test mod 6 m ahead.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "CoastScene.h"
#include "render/CacheTestSupport.h"
#include "render/FrameHarness.h"
#include "render/RenderTestSupport.h"
#include "render/VulkanContext.h"
#include "scene/LocalPlayer.h"
#include "services/ParticleManager.h"

namespace {

using scene_test::CoastScene;

struct Rgb {
  float r, g, b;
  float sum() const { return r + g + b; }
};

// The process's resident memory in megabytes, from /proc/self/statm (-1 when it cannot be read).
double residentMegabytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = -1;
  if (!(statm >> pages >> resident)) return -1.0;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Starting the world takes most of the suite's time, so its tests share one: the frame check reads
// the first frames after the world is displayable, and the teardown test, declared after it, runs
// the same world on and destroys it. A test that runs alone, or finds the world already stepped
// when it needs a fresh one, starts its own.
struct SharedCoast {
  std::unique_ptr<CoastScene> scene;
  int threadsBefore = 0;
  std::string failure;
};
SharedCoast& sharedCoast() {
  static SharedCoast shared;
  return shared;
}

class WorldCoastTest : public render_test::ValidatedTest {
 protected:
  static void TearDownTestSuite() { sharedCoast().scene.reset(); }
  void SetUp() override { ValidatedTest::SetUp(); }
  // The suite's world; a new one when there is none or `fresh` is asked of one already stepped.
  CoastScene* coastScene(bool fresh) {
    SharedCoast& shared = sharedCoast();
    if (shared.scene && fresh && shared.scene->steps > 0) shared.scene.reset();
    if (!shared.scene) {
      shared.scene = std::make_unique<CoastScene>();
      // Counted once the shared window and cache exist, which live to the end of the run.
      shared.threadsBefore = scene_test::processThreadCount();
      shared.failure.clear();
      bool started = false;
      try {
        started = shared.scene->start(shared.failure);
      } catch (const std::exception& error) {
        shared.failure = error.what();
      }
      if (!started) shared.scene.reset();
    }
    scene = shared.scene.get();
    threadsBefore = shared.threadsBefore;
    EXPECT_NE(scene, nullptr) << shared.failure;
    return scene;
  }
  Rgb at(int x, int y) const {
    const uint32_t p = pixels[size_t(y) * size_t(width) + size_t(x)];
    return Rgb{float((p >> 16) & 0xff) / 255.0f, float((p >> 8) & 0xff) / 255.0f, float(p & 0xff) / 255.0f};
  }
  static std::string text(const Rgb& c) {
    return std::to_string(c.r) + " " + std::to_string(c.g) + " " + std::to_string(c.b);
  }
  void capture() { pixels = scene->captureWindow(width, height); }

  CoastScene* scene = nullptr;
  int threadsBefore = 0;
  std::vector<uint32_t> pixels;
  int width = 0, height = 0;
};

// The rows the sea must fill come from the height query's geometry: between the far sea's row (3 km
// out, near the horizon) and the row of the land's top edge (the land point ahead highest in the
// view, beyond which the view's rays meet the sea), a row kept clear of each for the terrain's levels
// of detail, in the columns around the middle, along which the coast was searched. The scene's mod
// keeps the world bare, so no tree or rock of the base library stands in them. A frame that fails is
// written to "world-coast-failed.png" in the working folder for a person to look at.
TEST_F(WorldCoastTest, ThreeFramesAfterItIsDisplayableTheWindowShowsSkySeaLandAndTheCrate) {
  ASSERT_NE(coastScene(true), nullptr);
  EXPECT_GE(scene->sunElevationDegrees(), 30.0);
  for (int i = 0; i < 3; ++i) scene->step();
  capture();
  ASSERT_EQ(width, int(CoastScene::kWidth));
  ASSERT_EQ(height, int(CoastScene::kHeight));
  ASSERT_EQ(scene_test::undrawnFrameFault(pixels, width, height), "");

  // The top quarter: sky, blue at least red and at least 0.25, never black.
  int skyFaults = 0;
  std::string firstSkyFault;
  for (int y = 0; y < height / 4; ++y) {
    for (int x = 0; x < width; ++x) {
      const Rgb c = at(x, y);
      if (c.b >= c.r && c.b >= 0.25f && c.sum() > 0.0f) continue;
      if (skyFaults++ == 0) firstSkyFault = std::to_string(x) + "," + std::to_string(y) + ": " + text(c);
    }
  }
  EXPECT_EQ(skyFaults, 0) << "first at " << firstSkyFault;

  // The sea: bluer than red and darker than the sky just above the horizon.
  const int middle = width / 2;
  const int farSeaRow = int(std::lround(scene->pixelOf(scene->view.farSea).y));
  const int landEdgeRow = int(std::floor(scene->pixelOf(scene->view.landEdge).y));
  ASSERT_GE(farSeaRow, height / 4) << "the horizon is in the sky's rows";
  ASSERT_GE(landEdgeRow - farSeaRow, 4) << "the sea takes too few rows to be checked";
  int seaPixels = 0;
  for (int x = middle - 8; x <= middle + 8; ++x) {
    const Rgb sky = at(x, farSeaRow - 3);
    for (int y = farSeaRow + 1; y < landEdgeRow - 1; ++y) {
      const Rgb sea = at(x, y);
      EXPECT_GT(sea.b, sea.r) << x << "," << y << ": " << text(sea);
      EXPECT_LT(sea.sum(), sky.sum()) << x << "," << y << ": " << text(sea) << " under the sky " << text(sky);
      ++seaPixels;
    }
  }

  // The bottom rows: the land the player stands on.
  for (int y = height - 6; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Rgb c = at(x, y);
      EXPECT_GT(c.r + c.g, 1.5f * c.b) << x << "," << y << ": " << text(c);
    }
  }

  // The crate: red around its projected centre.
  const glm::dvec2 centre = scene->crateCentrePixel();
  const int cx = int(std::lround(centre.x)), cy = int(std::lround(centre.y));
  ASSERT_TRUE(cx >= 2 && cx < width - 2 && cy >= 2 && cy < height - 2) << cx << "," << cy;
  for (int y = cy - 2; y <= cy + 2; ++y) {
    for (int x = cx - 2; x <= cx + 2; ++x) {
      const Rgb c = at(x, y);
      EXPECT_GT(c.r, 2.0f * c.g) << x << "," << y << ": " << text(c);
      EXPECT_GT(c.r, 2.0f * c.b) << x << "," << y << ": " << text(c);
    }
  }
  if (HasFailure()) {
    std::vector<uint8_t> rgb(pixels.size() * 3);
    for (size_t i = 0; i < pixels.size(); ++i) {
      rgb[i * 3 + 0] = uint8_t(pixels[i] >> 16);
      rgb[i * 3 + 1] = uint8_t(pixels[i] >> 8);
      rgb[i * 3 + 2] = uint8_t(pixels[i]);
    }
    render_test::writePng("world-coast-failed.png", width, height, 3, rgb);
    ADD_FAILURE() << "sea rows " << farSeaRow + 1 << ".." << landEdgeRow - 2 << " (" << seaPixels
                  << " pixels), crate at " << cx << "," << cy << "; the frame is in world-coast-failed.png";
  }
}

// A displayed world's frames rewrite its uniform buffers every frame. A driver that compiles a
// shader again for the buffer values its branches and loop bounds depend on alone (lavapipe does,
// and keeps every copy) would grow the process by megabytes each frame if any lit shader branched
// on them so; the world's frames after the first few must not grow it.
TEST_F(WorldCoastTest, FramesOfADisplayedWorldDoNotGrowTheProcess) {
  ASSERT_NE(coastScene(false), nullptr);
  // The first frames' work (pipelines, targets, the terrain's first levels) is done first.
  for (int i = 0; i < 5; ++i) scene->step();
  const double before = residentMegabytes();
  ASSERT_GT(before, 0.0);
  constexpr int kFrames = 20;
  for (int i = 0; i < kFrames; ++i) scene->step();
  const double grown = residentMegabytes() - before;
  EXPECT_LT(grown, 48.0) << kFrames << " frames grew the process by " << grown << " MB";
}

// The smoke's particles are in flight and in the draw data when the world goes. The fixed steps
// between run without frames (the particle thread's uploads are submitted as a frame would submit
// them), one frame then draws the smoke.
TEST_F(WorldCoastTest, AWorldTornDownWhileDisplayableWithAnEmitterLeavesNoThread) {
  ASSERT_NE(coastScene(false), nullptr);
  World& world = *scene->world;
  ASSERT_NE(world.particleManager, nullptr);
  // The base library's smoke, a metre above the crate: two puffs a second, each living half a
  // minute (the thread's first step after the slow frames before it may take a whole second).
  const glm::dvec3 at = scene->crateCentre + glm::normalize(scene->crateCentre) * scene_test::kMetre;
  const double position[3] = {at.x, at.y, at.z};
  const double rotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const double values[4] = {2.0, 30.0, 2.0, 0.0};
  world.particleManager->addEmitter(0, position, rotation, values, false);
  VulkanContext& context = *render_test::sharedWindowContext().context;
  const auto smokeDrawn = [&world] {
    const auto& groups = world.particleManager->renderGroups;
    return std::any_of(groups.begin(), groups.end(), [](const auto& group) { return group.drawData.indexCount > 0; });
  };
  // The particle thread steps on the time that passes; the steps keep about the game's pace.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!smokeDrawn() && std::chrono::steady_clock::now() < deadline) {
    world.update(scene_test::kStep);
    context.submitAsyncTransfers();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(smokeDrawn()) << "no particle of the smoke reached the draw data";
  scene->step();
  ASSERT_TRUE(world.isDisplayable());

  // The particle thread, the logic thread and the internal server go with the world.
  sharedCoast().scene.reset();
  scene = nullptr;
  EXPECT_EQ(scene_test::processThreadCountSettlingAt(threadsBefore), threadsBefore);
}

// What the screenshot tool refuses: frames that show nothing of the world.
TEST(CoastFrameRefusal, AFrameWithNothingDrawnOrABlackSkyIsRefusedAndADrawnOneIsNot) {
  constexpr int kW = 8, kH = 8;
  const uint32_t sky = 0x5a8ad0, land = 0x6a5a30;
  std::vector<uint32_t> drawn(kW * kH, sky);
  std::fill(drawn.begin() + kW * kH / 2, drawn.end(), land);
  std::vector<uint32_t> blackSky = drawn;
  blackSky[3] = 0;
  std::vector<uint32_t> blackBelow = drawn;
  blackBelow[kW * kH - 1] = 0;
  struct Case {
    const char* name;
    std::vector<uint32_t> pixels;
    int width, height;
    const char* fault;  // a part of the reason, or empty when the frame passes
  };
  const Case cases[] = {
      {"drawn", drawn, kW, kH, ""},
      {"a black pixel below the sky's rows", blackBelow, kW, kH, ""},
      {"nothing read", {}, 0, 0, "could not be read"},
      {"fewer pixels than the size", drawn, kW, kH + 1, "could not be read"},
      {"all black", std::vector<uint32_t>(kW * kH, 0), kW, kH, "one colour, 000000"},
      // The alpha byte of the read-back plays no part.
      {"all one grey", std::vector<uint32_t>(kW * kH, 0xff808080u), kW, kH, "one colour, 808080"},
      {"a black pixel in the sky", blackSky, kW, kH, "3,0 in the sky is black"},
  };
  for (const Case& c : cases) {
    const std::string fault = scene_test::undrawnFrameFault(c.pixels, c.width, c.height);
    if (std::string(c.fault).empty()) {
      EXPECT_EQ(fault, "") << c.name;
    } else {
      EXPECT_NE(fault.find(c.fault), std::string::npos) << c.name << ": " << fault;
    }
  }
}

class SharedWindowReadBackTest : public render_test::ValidatedTest {};

// Tests running side by side share one X display, and each one's window opens at its corner, so
// another test's window is often over it: the frame read back must still be the frame drawn.
TEST_F(SharedWindowReadBackTest, AFrameDrawnUnderAnotherWindowReadsBackAsDrawn) {
  render_test::WindowContext& shared = render_test::sharedWindowContext();
  render_test::FrameHarness harness(*shared.context, *render_test::sharedCache().cache);
  render_test::CoveringWindow cover;
  ASSERT_TRUE(cover.open());
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
  bool green = false;
  // The X server may show a presented image a little later.
  for (int attempt = 0; attempt < 50 && !green; ++attempt) {
    ASSERT_TRUE(harness.runFrame({0.1f, 0.5f, 0.1f, 1.0f}));
    vkDeviceWaitIdle(shared.context->device);
    pixels = render_test::captureWindow(shared.window, width, height);
    ASSERT_FALSE(pixels.empty());
    green = std::all_of(pixels.begin(), pixels.end(), [](uint32_t p) {
      const uint32_t r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
      return g > r + 32 && g > b + 32;
    });
  }
  EXPECT_TRUE(green) << "the top left pixel reads " << std::hex << (pixels.front() & 0xffffff);
}

}  // namespace
