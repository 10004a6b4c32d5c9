#pragma once
// Pieces shared by the world scene's tests: a recording host, a fresh main-thread environment over
// the resource scripts, a world with the application's other parts made in the test, and a world
// taken through its staged load with its logic queues read by the test.

#include <memory>
#include <string>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "logic/LogicMessages.h"
#include "render/RenderTestSupport.h"
#include "render/ScreenInfo.h"
#include "render/VXAudio.h"
#include "render/VRState.h"
#include "scene/World.h"
#include "scene/WorldHost.h"
#include "scripting/RandomNumbers.h"
#include "scripting/VXLuaEnvironment.h"

namespace scene_test {

// Answers as the test sets it and counts what the world asked.
class RecordingHost : public WorldHost {
 public:
  double hostFieldOfViewY() const override { ++fovReads; return fovY; }
  std::string hostLocale() const override { ++localeReads; return locale; }
  bool hostPointerHidden() const override { return pointerHidden; }
  glm::dvec2 hostPointerPosition() const override { return pointerPosition; }

  double fovY = 1.221731;
  std::string locale = "en_us";
  bool pointerHidden = false;
  glm::dvec2 pointerPosition{0.0};
  mutable int fovReads = 0;
  mutable int localeReads = 0;
};

// A main-thread environment of its own over the resource scripts, with "common/vxm" loaded
// (the global vxm).
std::unique_ptr<VXLuaEnvironment> makeEnvironment();

// The application's side of one world: screen (1920 x 1080 unless changed), VR state, random
// generator, host and environment; `withCache` lends the renderer tests' shared resource cache
// (its Vulkan context is what a logic interface needs).
struct WorldParts {
  explicit WorldParts(bool withCache = false);
  ~WorldParts();
  ApplicationWorldArguments arguments();
  // A world made as the application's factory makes it.
  std::unique_ptr<World> makeWorld();

  ScreenInfo screen;
  VRState vrState;
  RandomNumberGenerator generator;
  RecordingHost host;
  std::unique_ptr<VXLuaEnvironment> environment;
  VXCache* cache = nullptr;
  std::string playerID = "76561198000000042";
};

// The server's world information of a world "Home" of seed "abc" (seed hash 461137560): time 250
// at speed 2 (index 2), sun rotation speed 0.01, year speed 0.002, detail reduction 1 (23 - 1 = 22
// levels), one mod "trees" 1.2, type map 3.
ClientWorldInfo validWorldInfo(const std::string& worldID);

// The fixed step the tests drive worlds with.
inline constexpr double kStep = 1.0 / 60.0;

// Waits for the device, then runs out the GPU objects released for later as the presents of
// that many frames would: the tests present no frames, and loaded worlds release large targets.
void releaseDeferredGpuObjects(VulkanContext* context);

// The number of threads of this process, the test's own included.
int processThreadCount();

// The thread count once it reaches `expected`, or after three seconds, whichever comes first. A
// joined thread can still be listed for a moment: the kernel wakes the joiner before it removes
// the exited thread, and a loaded machine may not run that last step at once. A thread that is
// really left behind stays listed and still fails the comparison.
int processThreadCountSettlingAt(int expected);

// A world as far as the start of its load: its logic interface made but its thread not started
// (the test reads what the world posts to it), a virtual-clock audio, the server's world
// information applied (initial data with the player at (0, 0, 1.5), a global time zone) and the
// application's rebuilt environment for the load. The validation layer must stay quiet until the
// world is gone: TearDown destroys it and waits for the device before it counts.
class LoadingWorldTest : public render_test::ValidatedTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A fresh world (the previous one destroyed first), as SetUp makes it.
  void makeWorld();
  // startLoading with the rebuilt environment, then `steps` fixed steps of 1/60 s.
  void startLoadingAndStep(int steps);
  // startLoading and the 13 steps that load the world; fails the test unless it is loaded.
  void load();
  // The two conditions a loaded world waits for before it is shown: the terrain renderer has taken
  // a terrain frame and the logic side said the world is ready to display.
  void makeDisplayable();
  // Destroys the world and waits until the device has finished with what it released.
  void destroyWorld();
  // Posted inputs since the last call: types, and whether every one was empty.
  std::vector<uint8_t> takeInputs(bool& allEmpty);
  // The frame records posted since the last call (other inputs are dropped).
  std::vector<LogicFrameInput> takeFrameRecords();
  std::string settingsPath() const;

  WorldParts parts{true};
  std::unique_ptr<VXAudio> audio;
  // The application's rebuilt environment outlives the world, as in the game.
  std::unique_ptr<VXLuaEnvironment> loadingEnvironment;
  std::unique_ptr<World> world;
  RandomNumberGenerator loadingGenerator{7};
  std::string worldID;
};

// The sun's direction as the world works it out: the row vector (0, 0, 1) turned by the
// declination about x, then by the rotation about y, with the rotation matrices glm builds.
glm::dvec3 sunDirectionFor(double declination, double rotation);

}  // namespace scene_test
