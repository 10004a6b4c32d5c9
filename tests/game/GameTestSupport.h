#pragma once
// Running the real `pelmora` program in tests, played by the test driver mod.
//
// The driver ("tests/game/driverMod/") is an application mod: GameHome installs it into a fresh
// save folder and enables it through "enabledAppMods.xml", as a player enables a mod. The game's
// own scripts run its main-thread script each time they start; it takes commands from
// "<save folder>/gameTest/command.txt" and appends what it saw to "gameTest/events.txt" (the
// driver's header lists both). The program itself runs as the README's command runs it: no
// validation layer, nothing of the test's but the display and the save folder's home.
//
// Everything here runs on the test's thread.

#include <string>
#include <vector>

#include "common/ProcessSupport.h"

namespace game_test {

// A fresh XDG_DATA_HOME with the driver mod installed and enabled in its save folder
// ("<home>/dorvanquill/pelmora/"); removed with everything in it at the end, unless PELMORA_KEEP_TEMP
// is set (common/TestSupport), which keeps it and names it on standard error.
struct GameHome {
  std::string home;
  std::string saveFolder;
  GameHome();
  ~GameHome();
  GameHome(const GameHome&) = delete;
  GameHome& operator=(const GameHome&) = delete;
};

// One run of `pelmora` in a GameHome. A run still going when the object goes is killed.
class PelmoraRun {
 public:
  explicit PelmoraRun(const GameHome& home);
  ~PelmoraRun();
  PelmoraRun(const PelmoraRun&) = delete;
  PelmoraRun& operator=(const PelmoraRun&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // The program's standard output and error so far.
  std::string output() const;

  // Hands the driver its next command (whole, through a rename) once it has taken the one before.
  void command(const std::string& text);
  // The words of the next event line (after those taken before) that starts with `name`, waiting
  // up to `seconds`; empty when none came, or when the program ended or the driver reported a
  // failure first (the failure's words are then in lastProblem()).
  std::vector<std::string> waitForEvent(const std::string& name, double seconds);
  const std::string& lastProblem() const { return problem_; }
  // Every event line so far.
  std::vector<std::string> events() const;

  // Waits up to `seconds` for the program to end: its exit code, 1000 + the signal that ended
  // it, or -1 when it still runs.
  int waitForExit(double seconds);
  // SIGKILL, then waits for the end.
  void kill();
  // The threads the running program has (0 when it has ended).
  int threadCount() const;

 private:
  const GameHome& home_;
  int pid_ = -1;
  bool ended_ = false;
  int exitCode_ = -1;
  std::string outputPath_;
  size_t eventsTaken_ = 0;
  std::string problem_;
};

// The whole X display through xwd (common/ProcessSupport.h), and its PNG file.
using pelmora_test::Screenshot;
using pelmora_test::takeScreenshot;
bool writePng(const Screenshot& shot, const std::string& path);
// A PNG file's pixels as a screenshot's (false when it cannot be read).
bool readPng(const std::string& path, Screenshot& shot);

// The folder of the test binary, where `pelmora` and "GameResources/" are.
std::string binaryFolder();

// Three numbers of an event's words from `first` on.
struct Vec3 {
  double x = 0, y = 0, z = 0;
};
Vec3 vec3At(const std::vector<std::string>& words, size_t first);
// The distance between two points given in world units (1 is the planet's radius), in metres.
double metresBetween(const Vec3& a, const Vec3& b);

}  // namespace game_test
