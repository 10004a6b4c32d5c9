#include "game/GameTestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stb_image_write.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "common/TestSupport.h"
#include "foundation/ConfigFiles.h"

extern char** environ;

namespace game_test {

namespace fs = std::filesystem;

namespace {

constexpr double kMetresPerUnit = 8388608.0;

bool waitFor(const std::function<bool()>& condition, double seconds) {
  return pelmora_test::waitUntil(condition, std::chrono::milliseconds(int64_t(seconds * 1000)));
}

void writeWhole(const std::string& path, const std::string& contents) {
  const std::string temporary = path + ".tmp";
  std::ofstream(temporary, std::ios::binary) << contents;
  fs::rename(temporary, path);
}

std::vector<std::string> wordsOf(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream stream(line);
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

// This process's environment with the changes ("NAME=value"; "NAME=" removes NAME).
std::vector<std::string> changedEnvironment(const std::vector<std::string>& changes) {
  std::vector<std::string> result;
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    bool replaced = false;
    for (const std::string& change : changes) replaced |= nameOf(change) == nameOf(text);
    if (!replaced) result.push_back(text);
  }
  for (const std::string& change : changes) {
    if (change.back() != '=') result.push_back(change);
  }
  return result;
}

int spawn(const std::string& program, const std::vector<std::string>& arguments,
          const std::vector<std::string>& environmentChanges, const std::string& outputPath) {
  std::vector<std::string> environmentText = changedEnvironment(environmentChanges);
  std::vector<char*> envp;
  for (std::string& entry : environmentText) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argumentText = {program};
  argumentText.insert(argumentText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : argumentText) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

uint8_t maskedChannel(uint32_t value, uint32_t mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1u) == 0) ++shift;
  return static_cast<uint8_t>(((value & mask) >> shift) * 255u / (mask >> shift));
}

uint32_t bigEndian32(const std::string& bytes, size_t at) {
  return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
         (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
}

}  // namespace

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
  std::error_code ignored;
  fs::remove_all(home, ignored);
}

PelmoraRun::PelmoraRun(const GameHome& home) : home_(home) {
  outputPath_ = home.home + "/output-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  // Events of an earlier run in the same home are not this run's.
  eventsTaken_ = events().size();
  pid_ = spawn(binaryFolder() + "/pelmora", {},
               {"XDG_DATA_HOME=" + home.home, "VK_INSTANCE_LAYERS=", "PELMORA_KEEP_XDG_DATA_HOME="}, outputPath_);
}

PelmoraRun::~PelmoraRun() {
  if (pid_ > 0 && !ended_) kill();
}

std::string PelmoraRun::output() const { return pelmora_test::fileContents(outputPath_); }

void PelmoraRun::command(const std::string& text) {
  // The driver takes one command at a time, between its tasks.
  const std::string path = home_.saveFolder + "gameTest/command.txt";
  waitFor([&] { return !fs::exists(path) || waitForExit(0) != -1; }, 300);
  writeWhole(path, text);
}

std::vector<std::string> PelmoraRun::events() const {
  std::vector<std::string> lines;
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
        while (eventsTaken_ < lines.size()) {
          std::vector<std::string> words = wordsOf(lines[eventsTaken_++]);
          if (words.empty()) continue;
          if (words[0] == name) {
            found = words;
            return true;
          }
          if (words[0] == "failed") {
            problem_ = lines[eventsTaken_ - 1];
            return true;
          }
        }
        if (waitForExit(0) != -1) {
          problem_ = "the program ended with " + std::to_string(exitCode_);
          return true;
        }
        return false;
      },
      seconds);
  if (found.empty() && problem_.empty()) problem_ = "no \"" + name + "\" event in time";
  return found;
}

int PelmoraRun::waitForExit(double seconds) {
  if (pid_ <= 0) return -1;
  if (ended_) return exitCode_;
  int status = 0;
  const bool done = waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, seconds);
  if (!done) return -1;
  ended_ = true;
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  return exitCode_;
}

void PelmoraRun::kill() {
  if (pid_ <= 0 || ended_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  ended_ = true;
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

int PelmoraRun::threadCount() const {
  if (pid_ <= 0 || ended_) return 0;
  std::error_code error;
  int count = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error);
       !error && it != fs::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

bool takeScreenshot(Screenshot& shot, std::string& problem) {
  const std::string folder = pelmora_test::makeTempDir("pelmora-xwd");
  const std::string file = folder + "/root.xwd";
  const int pid = spawn("/usr/bin/xwd", {"-root", "-silent", "-out", file}, {}, folder + "/output.txt");
  int status = 0;
  const bool ran = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const std::string bytes = pelmora_test::fileContents(file);
  const std::string output = pelmora_test::fileContents(folder + "/output.txt");
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  if (!ran) {
    problem = "xwd failed: " + output;
    return false;
  }
  if (bytes.size() < 100) {
    problem = "xwd wrote " + std::to_string(bytes.size()) + " bytes";
    return false;
  }
  // The header's 25 fields are big-endian 32-bit values.
  auto field = [&](int index) { return bigEndian32(bytes, size_t(index) * 4); };
  const uint32_t headerSize = field(0), width = field(4), height = field(5), byteOrder = field(7),
                 bitsPerPixel = field(11), bytesPerLine = field(12), redMask = field(14), greenMask = field(15),
                 blueMask = field(16), colours = field(19);
  if (bitsPerPixel != 32) {
    problem = "unexpected pixel size " + std::to_string(bitsPerPixel);
    return false;
  }
  const size_t pixelsAt = headerSize + size_t(colours) * 12;
  if (bytes.size() < pixelsAt + size_t(bytesPerLine) * height) {
    problem = "short xwd file";
    return false;
  }
  shot.width = int(width);
  shot.height = int(height);
  shot.rgb.resize(size_t(width) * height * 3);
  for (uint32_t row = 0; row < height; ++row) {
    for (uint32_t column = 0; column < width; ++column) {
      const size_t at = pixelsAt + size_t(row) * bytesPerLine + size_t(column) * 4;
      uint32_t value = 0;
      for (int b = 0; b < 4; ++b) {
        const uint32_t byte = uint8_t(bytes[at + b]);
        value |= byteOrder == 0 ? byte << (8 * b) : byte << (8 * (3 - b));
      }
      uint8_t* rgb = &shot.rgb[(size_t(row) * width + column) * 3];
      rgb[0] = maskedChannel(value, redMask);
      rgb[1] = maskedChannel(value, greenMask);
      rgb[2] = maskedChannel(value, blueMask);
    }
  }
  return true;
}

bool writePng(const Screenshot& shot, const std::string& path) {
  return stbi_write_png(path.c_str(), shot.width, shot.height, 3, shot.rgb.data(), shot.width * 3) != 0;
}

std::string binaryFolder() { return fs::canonical("/proc/self/exe").parent_path().string(); }

Vec3 vec3At(const std::vector<std::string>& words, size_t first) {
  Vec3 v;
  if (words.size() < first + 3) return v;
  v.x = std::stod(words[first]);
  v.y = std::stod(words[first + 1]);
  v.z = std::stod(words[first + 2]);
  return v;
}

double metresBetween(const Vec3& a, const Vec3& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z)) *
         kMetresPerUnit;
}

}  // namespace game_test
