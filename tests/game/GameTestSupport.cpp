/*
 * Starts the real program in a throwaway data home and talks to the driver mod through files.
 * GameHome copies the mod into the save folder and enables it. PelmoraRun spawns the program with
 * XDG_DATA_HOME set to that home and its output sent to a file. It hands over commands by writing
 * command.txt and reads events.txt from a cursor that only moves forward. The exit state is cached
 * after the child is reaped, so waitForExit, kill, threadCount and the destructor agree from then
 * on. The free functions convert screenshots to and from PNG through stb and read positions out of
 * event words.
 */
#include "game/GameTestSupport.h"

#include <signal.h>
#include <stb_image.h>
#include <stb_image_write.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "common/ProcessSupport.h"
#include "common/TestSupport.h"
#include "foundation/ConfigFiles.h"

namespace game_test {

namespace fs = std::filesystem;

namespace {

// Scales a world-unit distance to metres: a gap of 0.001 units gives 8388.608 metres.
constexpr double kMetresPerUnit = 8388608.0;

// Seconds become whole milliseconds by truncation, so 1.5 gives 1500 ms and 0.0005 gives 0 ms.
bool waitFor(const std::function<bool()>& condition, double seconds) {
  return pelmora_test::waitUntil(condition, std::chrono::milliseconds(int64_t(seconds * 1000)));
}

// The text goes to a sibling ".tmp" file that is then renamed over the target, so a reader polling
// the path sees either no file or the whole text, never a partial write; fs::rename throws if the
// rename fails.
void writeWhole(const std::string& path, const std::string& contents) {
  const std::string temporary = path + ".tmp";
  std::ofstream(temporary, std::ios::binary) << contents;
  fs::rename(temporary, path);
}

// Splits on any run of whitespace, so repeated spaces give no empty words and a blank line gives
// an empty vector, which waitForEvent skips.
std::vector<std::string> wordsOf(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream stream(line);
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

}  // namespace

// The save folder sits under the temporary home, so the program finds it through XDG_DATA_HOME.
// The gameTest folder is created up front so the command and event files have a place from the
// start, and the copied driver becomes the only enabled app mod.
GameHome::GameHome() : home(pelmora_test::makeTempDir("pelmora-game")) {
  saveFolder = home + "/dorvanquill/pelmora/";
  fs::create_directories(saveFolder + "gameTest");
  fs::create_directories(saveFolder + "mods");
  fs::copy(PELMORA_GAME_DRIVER_MOD, saveFolder + "mods/gameTestDriver", fs::copy_options::recursive);
  EnabledAppModsConfig mods;
  mods.enabledAppMods = {"gameTestDriver"};
  saveEnabledAppModsConfig(mods, saveFolder + "enabledAppMods.xml");
}

GameHome::~GameHome() {
  // PELMORA_KEEP_TEMP keeps it as it keeps every temporary folder: its save folder, the logs and
  // the program's output stay for a look after the run.
  if (std::getenv("PELMORA_KEEP_TEMP")) {
    std::fprintf(stderr, "kept the game home %s\n", home.c_str());
    return;
  }
  // Removal errors are swallowed so the destructor cannot throw; a partly removed folder is left
  // as it is.
  std::error_code ignored;
  fs::remove_all(home, ignored);
}

PelmoraRun::PelmoraRun(const GameHome& home) : home_(home) {
  // The steady-clock count in the name gives each run in the same home its own output file.
  outputPath_ = home.home + "/output-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  // Events of an earlier run in the same home are not this run's.
  eventsTaken_ = events().size();
  // The program runs from the test binary's folder with the data home set to the test home and
  // VK_INSTANCE_LAYERS empty, so no extra Vulkan layer is named; its standard output and error go
  // to outputPath_.
  pid_ = pelmora_test::spawnProcess(binaryFolder() + "/pelmora", {},
               {"XDG_DATA_HOME=" + home.home, "VK_INSTANCE_LAYERS=", "PELMORA_KEEP_XDG_DATA_HOME="}, outputPath_);
}

PelmoraRun::~PelmoraRun() {
  // Only a started child that has not yet been reaped is killed, so a run already waited for is
  // left alone.
  if (pid_ > 0 && !ended_) kill();
}

std::string PelmoraRun::output() const { return pelmora_test::fileContents(outputPath_); }

void PelmoraRun::command(const std::string& text) {
  // The driver takes one command at a time, between its tasks.
  const std::string path = home_.saveFolder + "gameTest/command.txt";
  // Waits until the driver has consumed the previous file, or until the program has ended so a
  // dead driver cannot hold up the test. After 300 seconds the write goes ahead regardless and
  // replaces any command still pending.
  waitFor([&] { return !fs::exists(path) || waitForExit(0) != -1; }, 300);
  writeWhole(path, text);
}

std::vector<std::string> PelmoraRun::events() const {
  std::vector<std::string> lines;
  // Rereads the whole file on each call; callers index into the result with eventsTaken_.
  std::istringstream stream(pelmora_test::fileContents(home_.saveFolder + "gameTest/events.txt"));
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> PelmoraRun::waitForEvent(const std::string& name, double seconds) {
  std::vector<std::string> found;
  problem_.clear();
  waitFor(
      [&] {
        const std::vector<std::string> lines = events();
        // eventsTaken_ moves past every line examined, matching or not, so an event with another
        // name that arrives before `name` is never seen by a later wait.
        while (eventsTaken_ < lines.size()) {
          std::vector<std::string> words = wordsOf(lines[eventsTaken_++]);
          if (words.empty()) continue;
          if (words[0] == name) {
            found = words;
            return true;
          }
          // A "failed" line ends the wait whatever name is awaited, and the whole line is kept as
          // the problem.
          if (words[0] == "failed") {
            problem_ = lines[eventsTaken_ - 1];
            return true;
          }
        }
        // The exit check comes only after every pending line has been consumed, so events written
        // just before the program ended are still found.
        if (waitForExit(0) != -1) {
          problem_ = "the program ended with " + std::to_string(exitCode_);
          return true;
        }
        return false;
      },
      seconds);
  // Neither a match nor a problem means the wait timed out.
  if (found.empty() && problem_.empty()) problem_ = "no \"" + name + "\" event in time";
  return found;
}

int PelmoraRun::waitForExit(double seconds) {
  if (pid_ <= 0) return -1;
  if (ended_) return exitCode_;
  int status = 0;
  // WNOHANG makes each poll non-blocking; waitpid returns the pid only once the child has
  // terminated.
  const bool done = waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, seconds);
  if (!done) return -1;
  ended_ = true;
  // For example, exit(3) gives 3 and death by signal 11 gives 1011, which keeps signal deaths
  // apart from exit statuses 0 to 255.
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  return exitCode_;
}

void PelmoraRun::kill() {
  if (pid_ <= 0 || ended_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // The blocking wait reaps the child so no zombie remains; a death by SIGKILL (9) records 1009.
  waitpid(pid_, &status, 0);
  ended_ = true;
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

int PelmoraRun::threadCount() const {
  if (pid_ <= 0 || ended_) return 0;
  std::error_code error;
  int count = 0;
  // Each entry of /proc/<pid>/task is one thread. An unreadable folder, as when the process has
  // just vanished, stops the loop with the count so far, possibly 0.
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error);
       !error && it != fs::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

bool writePng(const Screenshot& shot, const std::string& path) {
  // The row stride is width*3 bytes: tightly packed RGB with no row padding.
  return stbi_write_png(path.c_str(), shot.width, shot.height, 3, shot.rgb.data(), shot.width * 3) != 0;
}

bool readPng(const std::string& path, Screenshot& shot) {
  int width = 0, height = 0, channels = 0;
  // Asking for 3 channels makes stb convert any PNG, grey or RGBA, to RGB; `channels` receives the
  // file's own count and is not used.
  unsigned char* pixels = stbi_load(path.c_str(), &width, &height, &channels, 3);
  if (!pixels) return false;
  shot.width = width;
  shot.height = height;
  shot.rgb.assign(pixels, pixels + size_t(width) * height * 3);
  shot.black.assign(size_t(width) * height, false);
  // OR-ing the three bytes gives zero only when all of them are 0, so only pure black pixels are
  // marked.
  for (size_t i = 0; i < shot.black.size(); ++i) shot.black[i] = (pixels[i * 3] | pixels[i * 3 + 1] | pixels[i * 3 + 2]) == 0;
  stbi_image_free(pixels);
  return true;
}

// Resolves the link of the running executable, so the result does not depend on the working
// directory.
std::string binaryFolder() { return fs::canonical("/proc/self/exe").parent_path().string(); }

Vec3 vec3At(const std::vector<std::string>& words, size_t first) {
  Vec3 v;
  // Too few words give the zero vector; a word that is not a number makes std::stod throw.
  if (words.size() < first + 3) return v;
  v.x = std::stod(words[first]);
  v.y = std::stod(words[first + 1]);
  v.z = std::stod(words[first + 2]);
  return v;
}

double metresBetween(const Vec3& a, const Vec3& b) {
  // Euclidean distance in world units, scaled once by kMetresPerUnit.
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z)) *
         kMetresPerUnit;
}

}  // namespace game_test
