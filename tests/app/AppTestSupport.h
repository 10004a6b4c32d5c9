#pragma once
// Shared pieces of the application tests.
//
// - One Controller per test process (sharedController): the real start-up in the test's save
//   folder, under the test script's Xvfb on lavapipe, with the validation layer on; every message
//   of the layer fails the test that was running (AppTest).
// - A fake clock for the frame and step timers.
// - Recorders put into the cached script module tables, to see what the engine calls; a probe in
//   "mainThread/controller" of every main-thread environment (installed with the shared
//   Controller) that records the engine's calls across rebuilds and runs Lua text in a fixed step.
// - Child processes that run the start-up (or a part of it) in a save folder of their own and
//   report back: start-up failures, killed runs and the migration of the legacy layout end or
//   change a process, so they never run in the test process itself.

#include <SDL2/SDL_events.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/Controller.h"
#include "foundation/Timer.h"

class VXLuaEnvironment;

namespace app_test {

// Validation messages (warnings and errors) reported by the layer so far in this process, and
// their texts.
int validationMessageCount();
std::string validationMessages();

// The device memory the controller's allocator holds, in bytes (its blocks of every heap).
uint64_t deviceMemoryInUse(Controller& c);
// The bytes of the allocations living in those blocks and beside them (every heap).
uint64_t deviceMemoryAllocated(Controller& c);

// The process's Controller, started on first use (a start-up that ends the process fails the
// test with exit code 1).
Controller& sharedController();

// Puts `event` on SDL's queue as the test's own input; SDL_PushEvent's result.
int pushEvent(SDL_Event event);

// Fails the test when the validation layer said anything while it ran; drains the window events
// SDL has queued (the window's own appearance) before the test starts. While it runs, pointer
// events and changes of the window's focus reach SDL's queue only through pushEvent: every test
// process shares one X display, where other windows come and go over this one and other programs
// warp the pointer, and the X server's pointer crossing this window would move the menus' hover
// and focus under the test.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  Controller& controller() { return sharedController(); }
  // Puts the shared Controller back into the screen mode it started in, where an earlier test of
  // the process left another (applying a mode rebuilds the main-thread Lua environment), and
  // drains the window events that brought.
  void useStartScreen();
  int messagesAtStart = 0;
};

// A clock of nanoseconds the test moves by hand.
struct FakeClock {
  std::shared_ptr<int64_t> now = std::make_shared<int64_t>(1'000'000'000);
  std::unique_ptr<Timer> makeTimer() const {
    std::shared_ptr<int64_t> time = now;
    return std::make_unique<Timer>([time] { return *time; });
  }
  void advanceSeconds(double seconds) const { *now += static_cast<int64_t>(seconds * 1e9); }
};

// Replaces the functions `names` of the cached module `modulePath` with recorders. Each call is
// kept as "name(arg, arg, ...)", numbers with 17 significant digits, vectors as "vec2(x, y)".
void recordCalls(VXLuaEnvironment& environment, const std::string& modulePath,
                 const std::vector<std::string>& names);
// Puts back what recordCalls replaced in `environment` (AppTest does so after every test) and drops
// the calls not taken.
void restoreRecordedCalls(VXLuaEnvironment& environment);
// The calls recorded since the last take, oldest first.
std::vector<std::string> takeCalls(VXLuaEnvironment& environment);

// The calls the engine made of "setBridge", "gameStateChanged" and "presentConnectionLostAlert"
// of "mainThread/controller", in every main-thread environment of the process (across rebuilds),
// since the last take, oldest first: "gameStateChanged(1)", "setBridge(userdata, false, {a=1})"
// (numbers with 17 significant digits, strings quoted, tables with sorted keys). The module's own
// functions still run.
std::vector<std::string> takeControllerCalls();
// Lua text run once at the start of the next fixed step's "update" of "mainThread/controller",
// with the controller object as `...` (in whatever environment is current then).
// Nothing such is left waiting (a probe replaced by a test's own recorder runs none). The probe
// in the current environment is `__appTestProbeUpdate`, the module's "update" while it is there.
void runInNextStep(const std::string& code);
void dropStepActions();

// The text of the save folder's "mainLog.log".
std::string mainLog();
bool mainLogContains(const std::string& text);

// The game's own interface (the menu and the other screens of "mainThread/ui/") in the
// main-thread environments built from now on. Off by default: the shared Controller's tests see a
// root view with nothing on it, as the application alone makes it; the tests of the game's screens
// turn it on for their time (and rebuild the environment).
void showGameInterface(bool shown);

// ---- Child processes ----

struct ChildResult {
  bool exited = false;
  int exitCode = -1;
  int signal = 0;
  // The message boxes the child showed, as "title|text".
  std::vector<std::string> messageBoxes;
  // What the child wrote into its report ("key=value" lines).
  std::map<std::string, std::string> report;
  std::string output;  // standard output and error
};

// A fresh XDG_DATA_HOME and the save folder it gives ("<home>/dorvanquill/pelmora/").
struct ChildHome {
  std::string home;
  std::string saveFolder;
  ChildHome();
};

// Runs this test binary again as a child in `mode` (see AppChild.Run in StartUpTest.cpp) with
// XDG_DATA_HOME = `home`, and the extra environment variables given ("NAME=value"; "NAME=" with
// no value removes NAME). Waits for it to end.
ChildResult runChild(const std::string& mode, const std::string& home,
                     const std::vector<std::string>& environment = {});

// Starts such a child without waiting; `reportPath` receives its report.
struct StartedChild {
  int pid = -1;
  std::string reportPath;
  std::string outputPath;
};
StartedChild startChild(const std::string& mode, const std::string& home,
                        const std::vector<std::string>& environment = {});
// Waits up to `seconds` (longer in a sanitizer build, as scaledWait) for the child to end; false
// when it is still running.
bool waitForChild(StartedChild& child, ChildResult& result, double seconds);
std::map<std::string, std::string> readReport(const std::string& path);
// In a child: appends "key=value" to its report (newlines and backslashes escaped).
void report(const std::string& key, const std::string& value);
// The child of mode "displayChanges" (DisplayChangeTest.cpp): plays display changes on the
// started Controller and reports what the window, the renderer and the pointer say after each.
void playDisplayChanges(Controller& controller);

// Runs `program` with `arguments` and the environment changes, output into `outputPath`; the
// process id.
int spawnProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment, const std::string& outputPath);

// The folder of this test binary (where "pelmora" and "GameResources/" are).
std::string binaryFolder();

}  // namespace app_test
