// The start-up: its failures and the run-in-progress marker in child processes, what it builds in
// the test process's own Controller, and `pelmora` itself run as the README runs it.
#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <cereal/archives/binary.hpp>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <functional>
#include <sstream>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/AppTestSupport.h"
#include "app/EventManager.h"
#include "app/PlayerStorage.h"
#include "common/ProcessSupport.h"
#include "common/TestSupport.h"
#include "foundation/ConfigFiles.h"
#include "foundation/Database.h"
#include "foundation/Hash.h"
#include "foundation/Paths.h"
#include "render/CameraUBO.h"
#include "render/ScreenInfo.h"
#include "render/Textures.h"
#include "render/VRState.h"
#include "render/VulkanContext.h"
#include "scripting/ModManager.h"
#include "scripting/ScriptingTestSupport.h"
#include "scripting/VXLuaEnvironment.h"

#include <glm/geometric.hpp>
#include <glm/vec3.hpp>

namespace {

namespace fs = std::filesystem;
using app_test::ChildHome;
using app_test::ChildResult;

// The temporary ofstream is destroyed at the end of the statement, so the contents are flushed and
// closed before the caller goes on.
void writeFile(const std::string& path, const std::string& contents) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

// Shared by the two failure boxes about the save folder.
const std::string kSaveFolderText =
    "You might be able to work around this by running Pelmora as an administrator, or by fixing issues with file "
    "permissions.";

TEST(StartUpFailures, EndTheProcessWithCodeZeroAfterTheirMessage) {
  struct Case {
    const char* name;
    // The literal "-" means no user file is written; any other value, including "\n", is written
    // as the file's contents.
    std::string userFile;  // "-": none
    // Extra NAME=value entries for the child's environment.
    std::vector<std::string> environment;
    // Moves the save folder's home below a regular file, so nothing under it can be created.
    bool saveFolderIsAFile;
    // Puts a folder where "running.txt.tmp" would go; the cases that set this expect the "Failed
    // to write" box.
    bool runningTempIsAFolder;
    std::vector<std::string> boxes;  // "title|text", the text compared up to its length
    std::string logged;              // "" : the log must hold no "ERROR:" line
    // Whether a "players" folder must exist after the run.
    bool playersFolder;
    bool runningLeftOver = false;    // an earlier run left "running.txt" behind
    bool runningRemoved = false;     // the failure removes "running.txt"
  };
  // Trailing fields are positional: playersFolder, then runningLeftOver and runningRemoved where
  // given. The two-digit identifier case expects no box and no logged error, yet still no
  // playerID, so the start-up ends quietly.
  const Case cases[] = {
      {"no save folder", "-", {}, true, false, {"Failed to find save files location|" + kSaveFolderText}, "", false},
      {"no storefront user", "\n", {}, false, false,
       {"Error initializing Steam|Please try updating your Steam client.\n"}, "ERROR:Steam user is not initialized.",
       false},
      {"a user file the storefront refuses", "not a user", {}, false, false,
       {"Failed to initialize Steam|Please update your Steam client, and ensure you are launching via Steam."},
       "ERROR:Failed to initialize Steam", false},
      {"a refused user file after an unclean run", "not a user", {}, false, false,
       {"Failed to initialize Steam|Please update your Steam client, and ensure you are launching via Steam."},
       "ERROR:Failed to initialize Steam", false, true, true},
      {"an identifier of two digits", "12", {}, false, false, {}, "", false},
      {"a video driver without Vulkan", "-", {"SDL_VIDEODRIVER=dummy"}, false, false,
       {"Failed to create game window|Please try updating both your GPU and CPU drivers.\n"},
       "Failed to create SDL window:", true},
      {"running.txt cannot be written", "-", {}, false, true,
       {"Failed to write to save files location|" + kSaveFolderText}, "", true},
      {"running.txt cannot be written over an earlier one", "-", {}, false, true,
       {"Failed to write to save files location|" + kSaveFolderText}, "", true, true},
  };
  for (const Case& c : cases) {
    // A fresh home for each case, so one case's files cannot affect the next.
    ChildHome home;
    std::string xdgHome = home.home;
    if (c.saveFolderIsAFile) {
      writeFile(home.home + "/file", "a file where a folder must be");
      // The save folder lies below "file", which is a regular file; the check further down
      // confirms this path was never created.
      xdgHome = home.home + "/file/data";
    }
    if (c.userFile != "-") writeFile(home.saveFolder + "storefront/userID", c.userFile);
    if (c.runningTempIsAFolder) fs::create_directories(home.saveFolder + "running.txt.tmp");
    if (c.runningLeftOver) writeFile(home.saveFolder + "running.txt", "true");

    // runChild runs the child to completion and collects its exit status, output, message boxes
    // and report.
    const ChildResult result = app_test::runChild("start", xdgHome, c.environment);
    EXPECT_TRUE(result.exited) << c.name << "\n" << result.output;
    EXPECT_EQ(result.exitCode, 0) << c.name << "\n" << result.output;
    EXPECT_EQ(result.report.count("playerID"), 0u) << c.name << ": the start-up completed";
    ASSERT_EQ(result.messageBoxes.size(), c.boxes.size()) << c.name << "\n" << result.output;
    for (size_t i = 0; i < c.boxes.size(); ++i) {
      // Each expected box is compared only up to its own length, so an actual text that continues
      // past it still passes.
      EXPECT_EQ(result.messageBoxes[i].substr(0, c.boxes[i].size()), c.boxes[i]) << c.name;
    }
    const std::string log = pelmora_test::fileContents(home.saveFolder + "mainLog.log");
    // When the save folder cannot exist, no log can be written either, so only the missing folder
    // is checked.
    if (c.saveFolderIsAFile) {
      EXPECT_FALSE(fs::exists(xdgHome)) << c.name;
    } else if (c.logged.empty()) {
      EXPECT_EQ(log.find("ERROR:"), std::string::npos) << c.name << "\n" << log;
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << "\n" << log;
    }
    EXPECT_EQ(fs::exists(home.saveFolder + "players"), c.playersFolder) << c.name;
    if (c.runningRemoved) {
      EXPECT_FALSE(fs::exists(home.saveFolder + "running.txt")) << c.name;
    }
  }
}

TEST(StartUpRuns, AThreadPriorityThatCannotBeSetIsLoggedWithTheLogsTime) {
  ChildHome home;
  // The child may not raise its priority.
  const ChildResult result = app_test::runChild("start", home.home, {"PELMORA_APP_CHILD_NO_PRIORITY=1"});
  ASSERT_TRUE(result.exited && result.exitCode == 0) << result.output;
  const std::string log = pelmora_test::fileContents(home.saveFolder + "mainLog.log");
  const std::string warning = ":WARNING: Failed to set the given thread priority.";
  const size_t at = log.find(warning);
  ASSERT_NE(at, std::string::npos) << log;
  // If the warning is on the log's first line, rfind returns npos and npos + 1 wraps to 0, which
  // is that line's start.
  const size_t lineStart = log.rfind('\n', at) + 1;
  // The text between the line's start and ":WARNING:" is the time in seconds; std::stod throws if
  // that text is not a number.
  const double seconds = std::stod(log.substr(lineStart, at - lineStart));
  EXPECT_GE(seconds, 0.0);
  EXPECT_LT(seconds, 60.0) << "the line's time counts from the log's start";
}

// The report of a child started with "hold", once it says it is ready (or after 30 s).
std::map<std::string, std::string> reportOnceReady(const app_test::StartedChild& child) {
  std::map<std::string, std::string> report;
  for (int i = 0; i < 3000 && !report.count("ready"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    report = app_test::readReport(child.reportPath);
  }
  return report;
}

TEST(StartUpRuns, EachRunKnowsWhetherThePreviousOneEndedInOrder) {
  ChildHome home;
  // The first run is given an extra mod folder: the mod manager built at start-up must not use it.
  GameClientConfigurationData config;
  // Non-default window settings, so the test writes a real config file with the extra mod folder.
  config.resolutionType = 2;
  config.windowMode = 2;
  config.additionalModSearchPaths = {home.home + "/extraMods"};
  fs::create_directories(home.saveFolder);
  ASSERT_TRUE(saveGameConfig(config, home.saveFolder + "gameConfig.xml"));
  // It also finds a legacy layout whose player was "abc", which it takes into its own folder.
  const std::string player = "76561197960287930";
  writeFile(home.saveFolder + "storefront/userID", player + "\n");
  writeFile(home.saveFolder + "players/abc/worlds/w1/marker.txt", "legacy world");
  {
    std::ostringstream record;
    {
      cereal::BinaryOutputArchive archive(record);
      PlayerInfoSaveData legacy{"abc"};
      archive(legacy);
    }
    // The environment is scoped so it is closed before the child opens the same files.
    DatabaseEnvironment environment(home.saveFolder + "player", 1, 1);
    ASSERT_TRUE(environment.getDatabase("player")->setData(record.str(), "player"));
  }

  app_test::StartedChild first = app_test::startChild("hold", home.home);
  ASSERT_GT(first.pid, 0);
  std::map<std::string, std::string> report = reportOnceReady(first);
  ASSERT_EQ(report["ready"], "true") << pelmora_test::fileContents(first.outputPath);
  EXPECT_EQ(report["exitedCleanlyLastRun"], "true");
  EXPECT_EQ(report["additionalModSearchPaths"], home.home + "/extraMods");
  // The configured extra folder is reported back by the child, yet the mod manager was given none.
  EXPECT_EQ(report["modManagerExtraFolders"], "");
  EXPECT_TRUE(fs::exists(home.saveFolder + "running.txt"));
  EXPECT_EQ(report["playerID"], player);
  EXPECT_TRUE(fs::exists(home.saveFolder + "players/" + player + "/appdb"));
  EXPECT_EQ(pelmora_test::fileContents(home.saveFolder + "players/" + player + "/worlds/w1/marker.txt"),
            "legacy world");
  // After the move into the player's own folder, the legacy "player" database folder no longer
  // exists.
  EXPECT_FALSE(fs::exists(home.saveFolder + "player"));
  // SIGKILL ends the run without any cleanup, so "running.txt" stays behind for the next run to
  // find.
  kill(first.pid, SIGKILL);
  ChildResult killed;
  ASSERT_TRUE(app_test::waitForChild(first, killed, 10.0));
  EXPECT_EQ(killed.signal, SIGKILL);

  // This run sees the leftover marker, reports an unclean last run, and removes the marker when it
  // quits.
  const ChildResult afterKill = app_test::runChild("quit", home.home);
  EXPECT_EQ(afterKill.exitCode, 0) << afterKill.output;
  EXPECT_EQ(afterKill.report.at("exitedCleanlyLastRun"), "false");
  EXPECT_EQ(afterKill.report.at("loop"), "0");
  EXPECT_FALSE(fs::exists(home.saveFolder + "running.txt"));

  // The previous run quit normally, so this run reports a clean end; the player ID carries over
  // from the first run.
  const ChildResult afterQuit = app_test::runChild("quit", home.home);
  EXPECT_EQ(afterQuit.exitCode, 0) << afterQuit.output;
  EXPECT_EQ(afterQuit.report.at("exitedCleanlyLastRun"), "true");
  EXPECT_EQ(afterQuit.report.at("playerID"), report["playerID"]);
}

// One program per save folder: a second copy started while the first runs says so and ends with
// code 0 before it touches the first one's log, its "running.txt" or its databases. The lock
// goes with the first program, also when it is killed.
TEST(StartUpRuns, ASecondCopyOnTheSameSaveFolderStopsBeforeItTouchesAnything) {
  ChildHome home;
  app_test::StartedChild first = app_test::startChild("hold", home.home);
  ASSERT_GT(first.pid, 0);
  std::map<std::string, std::string> report = reportOnceReady(first);
  ASSERT_EQ(report["ready"], "true") << pelmora_test::fileContents(first.outputPath);
  // Snapshots of the marker and log before the second copy starts, to compare with afterwards.
  const std::string running = pelmora_test::fileContents(home.saveFolder + "running.txt");
  const std::string log = pelmora_test::fileContents(home.saveFolder + "mainLog.log");
  ASSERT_EQ(running, "true");
  ASSERT_NE(log.find("SDL version:"), std::string::npos);

  const ChildResult second = app_test::runChild("quit", home.home);
  EXPECT_TRUE(second.exited) << second.output;
  EXPECT_EQ(second.exitCode, 0) << second.output;
  EXPECT_EQ(second.messageBoxes,
            std::vector<std::string>{"Save files location in use|Pelmora is already running with this save folder."});
  EXPECT_EQ(second.report.count("playerID"), 0u) << "the second copy went on with its start-up";
  // The second copy left the marker exactly as the first one wrote it.
  EXPECT_EQ(pelmora_test::fileContents(home.saveFolder + "running.txt"), running);
  // The first program may still be writing to its log: what it had written stays at the start.
  EXPECT_EQ(pelmora_test::fileContents(home.saveFolder + "mainLog.log").substr(0, log.size()), log);
  EXPECT_FALSE(fs::exists(home.saveFolder + "prevMainLog.log")) << "the first one's log was rotated";

  // Killing the holder frees the lock, so the next run shows no box and finds the first run's
  // leftover marker.
  kill(first.pid, SIGKILL);
  ChildResult killed;
  ASSERT_TRUE(app_test::waitForChild(first, killed, 10.0));
  ChildResult afterKill = app_test::runChild("quit", home.home);
  EXPECT_EQ(afterKill.exitCode, 0) << afterKill.output;
  EXPECT_EQ(afterKill.messageBoxes, std::vector<std::string>{});
  EXPECT_EQ(afterKill.report["exitedCleanlyLastRun"], "false");
  EXPECT_EQ(afterKill.report["loop"], "0");
}

// Tests that use this fixture share the Controller that AppTest builds in the test process.
class StartUpTest : public app_test::AppTest {};

TEST_F(StartUpTest, BuildsTheMainThreadComponentsInTheSaveFolder) {
  Controller& c = controller();
  // The userID file may end in a newline, so only as many characters as playerID holds are
  // compared.
  EXPECT_EQ(c.playerID, pelmora_test::fileContents(getSavePath("storefront/userID")).substr(0, c.playerID.size()));
  ASSERT_NE(c.appDatabase, nullptr);
  EXPECT_TRUE(c.appDatabase->isOpen());
  EXPECT_EQ(c.appDatabaseEnvironment->directoryPath(), getSavePath("players/" + c.playerID + "/appdb"));
  EXPECT_TRUE(c.exitedCleanlyLastRun);
  EXPECT_TRUE(fs::exists(getSavePath("running.txt")));
  EXPECT_EQ(c.gameState, GameStateMainMenu);
  EXPECT_EQ(c.worldCreationCountdown, -1);
  EXPECT_TRUE(app_test::mainLogContains(getSavePath("mainLog.log") + " 0.4.2.5"));

  // One camera: a 288-byte, mapped "CameraUBO" buffer per swapchain image.
  ASSERT_NE(c.cameraUBOs, nullptr);
  EXPECT_FALSE(c.cameraUBOs->twoCameras);
  // Slot 0 holds one buffer per swapchain image; slot 1 stays empty because twoCameras is false.
  ASSERT_EQ(c.cameraUBOs->buffers[0].size(), size_t(c.vulkanContext->swapchainImageCount()));
  EXPECT_TRUE(c.cameraUBOs->buffers[1].empty());
  for (const VMABuffer& buffer : c.cameraUBOs->buffers[0]) {
    EXPECT_NE(buffer.buffer, VK_NULL_HANDLE);
    // The allocation may be larger than the block but never smaller, and it must be mapped for the
    // CPU to write the camera data.
    EXPECT_GE(buffer.allocInfo.size, CAMERA_BLOCK_SIZE);
    EXPECT_NE(buffer.allocInfo.pMappedData, nullptr);
  }

  ASSERT_NE(c.randomDirectionTexture, nullptr);
  EXPECT_EQ(c.randomDirectionTexture->width, 2048);
  EXPECT_EQ(c.randomDirectionTexture->height, 2048);
  EXPECT_NE(c.randomDirectionTexture->view, VK_NULL_HANDLE);

  // The VR state: inactive, identity poses, no eye targets, and the registration's links.
  const VRState& vr = *c.vrState;
  EXPECT_FALSE(vr.active);
  EXPECT_EQ(vr.eyeTargets[0], nullptr);
  EXPECT_EQ(vr.eyeTargets[1], nullptr);
  // Each pose must be the identity matrix.
  for (const glm::mat4& pose : {vr.headPose, vr.teleportHandPose, vr.pointerHandPose}) EXPECT_EQ(pose, glm::mat4(1.0f));
  EXPECT_EQ(vr.luaEnvironment, c.luaEnvironment.get());
  EXPECT_EQ(vr.eventManager, c.eventManager.get());
  EXPECT_EQ(vr.uiObjectManager, nullptr);
  EXPECT_TRUE(vr.actionHandles.empty() && vr.trackedDevicePoses.empty() && vr.digitalActionStates.empty() &&
              vr.worldPointerTargets.empty());

  // The scripts were handed the controller, VR off and no kept state, and the locale.
  VXLuaEnvironment& lua = *c.luaEnvironment;
  EXPECT_EQ(scripting_test::eval(lua, "vxrequire('mainThread/controller').bridge ~= nil"), "true");
  EXPECT_EQ(scripting_test::eval(lua, "vxrequire('mainThread/controller').vrActive"), "false");
  EXPECT_EQ(scripting_test::eval(lua, "vxrequire('mainThread/controller').keptState"), "nil");
  EXPECT_EQ(scripting_test::eval(lua, "vxrequire('mainThread/eventManager').bridge ~= nil"), "true");
  // The locale in the config is "", and the scripts receive that same value.
  EXPECT_EQ(scripting_test::eval(lua, "vxrequire('common/locale'):getLocale()"), "");
  EXPECT_EQ(scripting_test::eval(lua, "LuaEnvironment ~= nil"), "true");
}

TEST_F(StartUpTest, FirstRunWritesTheDefaultWindowSettings) {
  const Controller& c = controller();
  GameClientConfigurationData record;
  ASSERT_TRUE(loadGameConfig(record, getSavePath("gameConfig.xml")));
  // Xvfb's one screen of 1280 x 1024 is the desktop.
  EXPECT_EQ(c.desktopSize, glm::ivec2(1280, 1024));
  EXPECT_EQ(record.resolution, glm::ivec2(1280, 1024));
  EXPECT_EQ(record.windowSize, glm::ivec2(1280, 1024));
  EXPECT_EQ(record.resolutionType, 2);
  EXPECT_EQ(record.windowMode, 2);
  EXPECT_TRUE(record.vsync);
  // Compared exactly as a double, so the written and read-back value must round-trip bit for bit.
  EXPECT_EQ(record.fovY, 1.2217310000000001);
  EXPECT_EQ(record.locale, "");
  EXPECT_EQ(c.renderResolution, glm::ivec2(1280, 1024));
  EXPECT_EQ(c.screenInfo->renderWidth, 1280.0f);
  // Half of the 1024-pixel render height is 512, and half of the 1280-pixel window width is 640.
  EXPECT_EQ(c.screenInfo->halfRenderHeight, 512.0f);
  EXPECT_EQ(c.screenInfo->windowWidth, 1280.0f);
  EXPECT_EQ(c.screenInfo->halfWindowWidth, 640.0f);
  EXPECT_EQ(c.vulkanContext->mainRenderTarget->width, 1280);
}

TEST(RandomDirectionTexture, IsTheSameOnEveryRun) {
  const std::vector<uint8_t> pixels = randomDirectionPixels();
  // 2048 × 2048 = 4194304 pixels, with 4 RGBA bytes each.
  ASSERT_EQ(pixels.size(), size_t(2048) * 2048 * 4);
  auto pixel = [&](size_t i) {
    return std::vector<int>{pixels[i * 4], pixels[i * 4 + 1], pixels[i * 4 + 2], pixels[i * 4 + 3]};
  };
  EXPECT_EQ(pixel(0), (std::vector<int>{162, 136, 107, 255}));
  // 4194303 is the last pixel's index.
  EXPECT_EQ(pixel(4194303), (std::vector<int>{157, 104, 178, 255}));
  // Every pixel as the definition reads: n = d / |d|, s = pow(u3, 1.5), ((n * s) * 0.5 + 0.5) * 255.
  constexpr uint32_t kSeeds[4] = {48916u, 3454633u, 6753657u, 545437653u};
  size_t differing = 0;
  for (size_t i = 0; i < 4194304; ++i) {
    double u[4];
    for (uint32_t k = 0; k < 4; ++k) {
      // Each pixel draws on four consecutive keys, one per seed; for example, pixel 1 uses keys 4,
      // 5, 6 and 7.
      const uint64_t key = 4 * i + k;
      unsigned char bytes[8];
      // The key is hashed as 8 little-endian bytes, written out explicitly so the result does not
      // depend on the host's byte order.
      for (int b = 0; b < 8; ++b) bytes[b] = static_cast<unsigned char>(key >> (8 * b));
      uint32_t hash = 0;
      murmurHash3_x86_32(bytes, 8, kSeeds[k], &hash);
      // Dividing by 2^32 − 1 maps each hash onto [0, 1].
      u[k] = hash / 4294967295.0;
    }
    const glm::dvec3 d(u[0] - 0.5, u[1] - 0.5, u[2] - 0.5);
    const glm::dvec3 n = d / glm::length(d);
    // With u[3] in [0, 1], s is also in [0, 1], so each component of n * s stays within [-1, 1].
    const double s = std::pow(u[3], 1.5);
    // This maps [-1, 1] onto [0, 255], and the int cast truncates; for example, a component of 0
    // gives 127.5, which becomes 127.
    const uint8_t expected[4] = {static_cast<uint8_t>(static_cast<int>(((n.x * s) * 0.5 + 0.5) * 255)),
                                 static_cast<uint8_t>(static_cast<int>(((n.y * s) * 0.5 + 0.5) * 255)),
                                 static_cast<uint8_t>(static_cast<int>(((n.z * s) * 0.5 + 0.5) * 255)), 255};
    // differing grows only on a mismatch; only the first four mismatching pixels get their own
    // failure (the fifth makes the test 5 < 5, which is false), but all mismatches are counted.
    if (std::memcmp(expected, &pixels[i * 4], 4) != 0 && ++differing < 5) ADD_FAILURE() << "pixel " << i;
  }
  EXPECT_EQ(differing, 0u);
}

// ---- pelmora run as the README runs it ----

// The top-level window of a process on the display, its place and what lies above it.
struct ScreenState {
  bool found = false;
  std::string title;
  int x = 0, y = 0, width = 0, height = 0;
  std::vector<std::array<int, 4>> coveredBy;  // rectangles of viewable windows stacked above it
};

// Reads the window's _NET_WM_PID; it gives -1 when that atom has never been interned or the
// property is missing or has another shape.
long windowPid(Display* display, Window window) {
  Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
  if (pidAtom == None) return -1;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data && count == 1 && format == 32) {
    // Xlib returns format-32 data as longs, so the value is read at long width.
    pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) XFree(data);
  return pid;
}

// XQueryTree lists the root's children from bottom to top. The first viewable window owned by pid
// is taken as the window, and every viewable window after it counts as covering it, including
// further windows of the same process.
ScreenState findWindowOf(int pid) {
  ScreenState state;
  Display* display = XOpenDisplay(nullptr);
  // Without a display, the state comes back with found left false.
  if (!display) return state;
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int count = 0;
  XQueryTree(display, root, &root, &parent, &children, &count);
  for (unsigned int i = 0; i < count; ++i) {  // bottom to top
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
    if (!state.found && windowPid(display, children[i]) == pid && attributes.map_state == IsViewable) {
      state.found = true;
      char* name = nullptr;
      if (XFetchName(display, children[i], &name) && name) {
        state.title = name;
        XFree(name);
      }
      state.x = attributes.x;
      state.y = attributes.y;
      state.width = attributes.width;
      state.height = attributes.height;
    } else if (state.found && attributes.map_state == IsViewable) {
      state.coveredBy.push_back({attributes.x, attributes.y, attributes.width, attributes.height});
    }
  }
  if (children) XFree(children);
  XCloseDisplay(display);
  return state;
}

// Paints the root window white while it lives: Xvfb's own root is black, so only a root of
// another colour shows whether a window covers it. The connection stays open meanwhile (the
// server resets the root when its last client leaves).
class WhiteRoot {
 public:
  // The root is painted at construction and painted black again on destruction.
  WhiteRoot() : display(XOpenDisplay(nullptr)) { paint(true); }
  ~WhiteRoot() {
    paint(false);
    if (display) XCloseDisplay(display);
  }

 private:
  void paint(bool white) {
    if (!display) return;
    const int screen = DefaultScreen(display);
    XSetWindowBackground(display, DefaultRootWindow(display),
                         white ? WhitePixel(display, screen) : BlackPixel(display, screen));
    // Clearing repaints the root with its new background, and XSync waits until the server has
    // done so, so a screenshot taken next sees the new colour.
    XClearWindow(display, DefaultRootWindow(display));
    XSync(display, False);
  }
  Display* display;
};

using pelmora_test::Screenshot;
using pelmora_test::takeScreenshot;

// Pixels of the window that no other window covers and that are not black.
int litPixels(const Screenshot& shot, const ScreenState& window) {
  int lit = 0;
  for (int y = std::max(0, window.y); y < std::min(shot.height, window.y + window.height); ++y) {
    for (int x = std::max(0, window.x); x < std::min(shot.width, window.x + window.width); ++x) {
      bool covered = false;
      // A pixel counts as covered if it lies inside any rectangle of a window stacked above.
      for (const auto& r : window.coveredBy) covered |= x >= r[0] && x < r[0] + r[2] && y >= r[1] && y < r[1] + r[3];
      if (!covered && !shot.black[size_t(y) * shot.width + x]) ++lit;
    }
  }
  return lit;
}

struct PelmoraRun {
  int pid = -1;
  std::string output;
};

PelmoraRun startPelmora(const std::string& home) {
  PelmoraRun run;
  // The program's output goes to a file in a fresh temporary folder, so a failing check can print
  // it.
  run.output = pelmora_test::makeTempDir("pelmora-run") + "/output.txt";
  // As the README's command runs it: no validation layer, nothing but the display and the
  // save folder's home from the test script's environment.
  run.pid = app_test::spawnProcess(app_test::binaryFolder() + "/pelmora", {},
                                   {"XDG_DATA_HOME=" + home, "VK_INSTANCE_LAYERS=", "PELMORA_KEEP_XDG_DATA_HOME="},
                                   run.output);
  return run;
}

// The condition is checked before the deadline on each pass, every 20 ms; once the deadline has
// passed, this returns false without checking again.
bool waitFor(const std::function<bool()>& condition, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// SIGTERM (SDL's quit event) and the exit code.
int terminate(const PelmoraRun& run) {
  kill(run.pid, SIGTERM);
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs, so this polls until it returns the
  // child's pid.
  bool ended = waitFor([&] { return waitpid(run.pid, &status, WNOHANG) == run.pid; }, 20.0);
  if (!ended) {
    kill(run.pid, SIGKILL);
    waitpid(run.pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

TEST(Pelmora, RunsAsTheReadmeSaysAndEndsCleanlyOnSigterm) {
  ChildHome home;
  WhiteRoot whiteRoot;
  Screenshot before;
  std::string problem;
  ASSERT_TRUE(takeScreenshot(before, problem)) << problem;
  // A whole-screen rectangle with nothing covering it; lit pixels here show the white root is
  // visible before the program starts.
  ScreenState wholeScreen;
  wholeScreen.width = before.width;
  wholeScreen.height = before.height;
  EXPECT_GT(litPixels(before, wholeScreen), 0) << "the root's pattern is not visible";

  PelmoraRun first = startPelmora(home.home);
  ASSERT_GT(first.pid, 0);
  // "running.txt" is written once SDL (which turns SIGTERM into its quit event) has started.
  ASSERT_TRUE(waitFor([&] { return fs::exists(home.saveFolder + "running.txt"); }, 30.0))
      << pelmora_test::fileContents(first.output);
  // On the first run there is no earlier log to keep.
  EXPECT_FALSE(fs::exists(home.saveFolder + "prevMainLog.log"));

  ScreenState window;
  Screenshot shot;
  // The window fills the screen and, once presented, shows the main menu: the title lit at the
  // top centre on a black background (the root's white pattern is gone from the corners).
  ScreenState title;
  // The title area spans x 440 to 840, centred on the 1280-pixel width (440 + 200 = 640), and y 20
  // to 140.
  title.x = 440;
  title.y = 20;
  title.width = 400;
  title.height = 120;
  ScreenState corner;
  // A 120 × 120 square at the top-left corner, which must be fully black once the window covers
  // the white root.
  corner.width = 120;
  corner.height = 120;
  int titleLit = -1, cornerLit = -1;
  // The result is not checked here; the expectations below report which part of the condition was
  // not met.
  waitFor(
      [&] {
        window = findWindowOf(first.pid);
        if (!window.found || !takeScreenshot(shot, problem)) return false;
        titleLit = litPixels(shot, title);
        cornerLit = litPixels(shot, corner);
        return titleLit > 200 && cornerLit == 0;
      },
      30.0);
  EXPECT_TRUE(window.found);
  EXPECT_EQ(window.title, "Pelmora");
  EXPECT_EQ(std::vector<int>({window.x, window.y, window.width, window.height}), std::vector<int>({0, 0, 1280, 1024}));
  EXPECT_EQ(shot.width, 1280);
  EXPECT_EQ(shot.height, 1024);
  EXPECT_GT(titleLit, 200) << "the title's glyphs " << problem;
  EXPECT_EQ(cornerLit, 0) << problem;
  if (!shot.rgb.empty()) {
    const std::string png = app_test::binaryFolder() + "/menu.png";
    // Writes a 3-channel PNG with a stride of width × 3 bytes, and records its path as a test
    // property.
    EXPECT_NE(stbi_write_png(png.c_str(), shot.width, shot.height, 3, shot.rgb.data(), shot.width * 3), 0) << png;
    RecordProperty("screenshot", png);
  }

  EXPECT_EQ(terminate(first), 0) << pelmora_test::fileContents(first.output);
  EXPECT_FALSE(fs::exists(home.saveFolder + "running.txt"));
  GameClientConfigurationData record;
  ASSERT_TRUE(loadGameConfig(record, home.saveFolder + "gameConfig.xml"));
  EXPECT_EQ(record.resolution, glm::ivec2(1280, 1024));
  EXPECT_EQ(record.windowSize, glm::ivec2(1280, 1024));
  EXPECT_EQ(record.resolutionType, 2);
  EXPECT_EQ(record.windowMode, 2);
  EXPECT_EQ(record.windowPos, glm::ivec2(kCentredWindowPosition, kCentredWindowPosition));
  EXPECT_TRUE(record.vsync);
  EXPECT_EQ(record.fovY, 1.2217310000000001);
  EXPECT_EQ(record.locale, "");
  std::string user = pelmora_test::fileContents(home.saveFolder + "storefront/userID");
  // Strips trailing newlines; a file holding nothing but newlines gives npos + 1 = 0, which erases
  // everything.
  user.erase(user.find_last_not_of("\n") + 1);
  EXPECT_TRUE(fs::exists(home.saveFolder + "players/" + user + "/appdb"));
  const std::string firstLog = pelmora_test::fileContents(home.saveFolder + "mainLog.log");
  EXPECT_NE(firstLog.find("SDL version:"), std::string::npos);

  // The second run keeps the first run's log as the previous one.
  PelmoraRun second = startPelmora(home.home);
  ASSERT_TRUE(waitFor([&] { return fs::exists(home.saveFolder + "running.txt"); }, 30.0))
      << pelmora_test::fileContents(second.output);
  EXPECT_EQ(terminate(second), 0) << pelmora_test::fileContents(second.output);
  // The second run keeps the first run's whole log as the previous log.
  EXPECT_EQ(pelmora_test::fileContents(home.saveFolder + "prevMainLog.log"), firstLog);
}

// The viewable top-level windows titled `title`, with their processes (-1 where none is named).
std::vector<std::pair<Window, long>> windowsTitled(const std::string& title) {
  std::vector<std::pair<Window, long>> found;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return found;
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int count = 0;
  XQueryTree(display, root, &root, &parent, &children, &count);
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    char* name = nullptr;
    if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    if (XFetchName(display, children[i], &name) && name) {
      if (title == name) found.emplace_back(children[i], windowPid(display, children[i]));
      XFree(name);
    }
  }
  if (children) XFree(children);
  XCloseDisplay(display);
  return found;
}

// A click of the first mouse button in the middle of the first child window of `box` (its button),
// sent as the X server would deliver it.
bool clickButtonOf(Window box) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  bool sent = false;
  XWindowAttributes attributes;
  if (XQueryTree(display, box, &root, &parent, &children, &count) && count > 0 &&
      XGetWindowAttributes(display, children[0], &attributes)) {
    for (int type : {ButtonPress, ButtonRelease}) {
      XEvent event{};
      event.xbutton.type = type;
      event.xbutton.display = display;
      event.xbutton.window = children[0];
      event.xbutton.root = root;
      // The click lands at the centre of the child window, in its own coordinates.
      event.xbutton.x = attributes.width / 2;
      event.xbutton.y = attributes.height / 2;
      event.xbutton.button = Button1;
      event.xbutton.same_screen = True;
      sent = XSendEvent(display, children[0], False, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask,
                        &event) != 0;
    }
    // Sends both events to the server before the connection is closed.
    XSync(display, False);
  }
  if (children) XFree(children);
  XCloseDisplay(display);
  return sent;
}

// A second `pelmora` on the save folder of a running one shows why it stops in a box of its own
// (found by its title, owned by the second program), leaves the first one's files alone, and ends
// with code 0 when OK is clicked. A third one killed while its box is up takes the box with it.
TEST(Pelmora, ASecondCopyOnTheSameSaveFolderShowsWhyInABoxThatOKCloses) {
  const std::string boxTitle = "Save files location in use";
  ChildHome home;
  PelmoraRun first = startPelmora(home.home);
  ASSERT_GT(first.pid, 0);
  ASSERT_TRUE(waitFor([&] { return fs::exists(home.saveFolder + "running.txt"); }, 30.0))
      << pelmora_test::fileContents(first.output);
  const std::string log = pelmora_test::fileContents(home.saveFolder + "mainLog.log");

  PelmoraRun second = startPelmora(home.home);
  std::vector<std::pair<Window, long>> boxes;
  EXPECT_TRUE(waitFor([&] { return !(boxes = windowsTitled(boxTitle)).empty(); }, 30.0))
      << pelmora_test::fileContents(second.output);
  if (!boxes.empty()) {
    // The box must carry the second program's own pid, so it is the second program's window and
    // not the first one's.
    EXPECT_EQ(boxes[0].second, second.pid) << "the box is the second program's own window";
    EXPECT_TRUE(clickButtonOf(boxes[0].first));
  }
  int status = -1;
  // After OK is clicked, the second program has up to 20 s to exit; otherwise it is killed so the
  // test does not leave it running.
  const bool ended = waitFor([&] { return waitpid(second.pid, &status, WNOHANG) == second.pid; }, 20.0);
  EXPECT_TRUE(ended) << "OK did not close the box";
  if (!ended) {
    kill(second.pid, SIGKILL);
    waitpid(second.pid, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(windowsTitled(boxTitle).empty());
  // The first program's log may have grown, but what it had written before the second copy started
  // must be unchanged.
  EXPECT_EQ(pelmora_test::fileContents(home.saveFolder + "mainLog.log").substr(0, log.size()), log);
  EXPECT_FALSE(fs::exists(home.saveFolder + "prevMainLog.log"));

  PelmoraRun third = startPelmora(home.home);
  EXPECT_TRUE(waitFor([&] { return !windowsTitled(boxTitle).empty(); }, 30.0))
      << pelmora_test::fileContents(third.output);
  // The third copy is killed while its box is showing; the box must then disappear within 10 s.
  kill(third.pid, SIGKILL);
  waitpid(third.pid, &status, 0);
  EXPECT_TRUE(waitFor([&] { return windowsTitled(boxTitle).empty(); }, 10.0))
      << "the box outlived its program";

  // The first program still holds the save folder, so its marker is still there.
  EXPECT_TRUE(fs::exists(home.saveFolder + "running.txt"));
  EXPECT_EQ(terminate(first), 0) << pelmora_test::fileContents(first.output);
  EXPECT_FALSE(fs::exists(home.saveFolder + "running.txt")) << "the first one ended cleanly";
}

}  // namespace
