/*
 * Starts other programs for tests and reads back what they produce. spawnProcess builds the
 * child's environment from this process's own plus changes, sends its standard output and error to
 * one file, and returns without waiting. takeScreenshot runs xwd through it and decodes the image
 * header and 32-bit pixels. OwnXServer runs Xvfb through it and learns the display number from a
 * pipe, and its destructor ends the server through stopProcess.
 */
#include "common/ProcessSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "common/TestSupport.h"

extern char** environ;

namespace pelmora_test {

namespace {

// A std::map keeps one value per name, lets later changes win and hands the result back sorted by
// name; a change with no '=' or an empty value removes its name.
std::vector<std::string> changedEnvironment(const std::vector<std::string>& changes) {
  std::map<std::string, std::string> values;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const size_t equals = text.find('=');
    if (equals != std::string::npos) values[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const std::string& change : changes) {
    const size_t equals = change.find('=');
    const std::string name = change.substr(0, equals);
    const std::string value = equals == std::string::npos ? std::string() : change.substr(equals + 1);
    if (value.empty()) {
      values.erase(name);
    } else {
      values[name] = value;
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : values) result.push_back(name + "=" + value);
  return result;
}

// The channel of a pixel value under an xwd colour mask, scaled to 0..255.
uint8_t maskedChannel(uint32_t value, uint32_t mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1u) == 0) ++shift;
  // Example: with mask 0xF800 the shift is 11, and the full field 31 scales to 31*255/31 = 255; an
  // empty mask returns early, so the search for the lowest set bit always ends.
  return static_cast<uint8_t>(((value & mask) >> shift) * 255u / (mask >> shift));
}

uint32_t bigEndian32(const std::string& bytes, size_t at) {
  // Each char goes through uint8_t first, so bytes of 0x80 and above are not sign-extended into
  // the higher bits.
  return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
         (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
}

}  // namespace

int spawnProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment, const std::string& outputPath) {
  std::vector<std::string> environmentText = changedEnvironment(environment);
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
  // Opens outputPath as descriptor 1 in the child; the dup2 then makes descriptor 2 a copy of it,
  // so both streams share one file.
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so program must be a path; a nonzero error gives -1.
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

bool takeScreenshot(Screenshot& shot, std::string& problem) {
  const std::string folder = makeTempDir("pelmora-xwd");
  const std::string file = folder + "/root.xwd";
  const int pid = spawnProcess("/usr/bin/xwd", {"-root", "-silent", "-out", file}, {}, folder + "/output.txt");
  int status = 0;
  const bool ran = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const std::string bytes = fileContents(file);
  const std::string output = fileContents(folder + "/output.txt");
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  if (!ran) {
    problem = "xwd failed: " + output;
    return false;
  }
  // 100 bytes is the 25 header fields of 4 bytes each; anything shorter cannot hold a header to
  // read.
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
  // The colour map follows the header at 12 bytes per entry, and the pixel rows start after it;
  // rows are bytesPerLine apart, which may be more than width*4.
  const size_t pixelsAt = headerSize + size_t(colours) * 12;
  if (bytes.size() < pixelsAt + size_t(bytesPerLine) * height) {
    problem = "short xwd file";
    return false;
  }
  shot.width = int(width);
  shot.height = int(height);
  shot.black.assign(size_t(width) * height, false);
  shot.rgb.resize(size_t(width) * height * 3);
  for (uint32_t row = 0; row < height; ++row) {
    for (uint32_t column = 0; column < width; ++column) {
      const size_t at = pixelsAt + size_t(row) * bytesPerLine + size_t(column) * 4;
      uint32_t value = 0;
      for (int b = 0; b < 4; ++b) {
        const uint32_t byte = uint8_t(bytes[at + b]);
        // byteOrder 0 means least significant byte first: bytes 20 40 80 00 give 0x00804020, and
        // otherwise the same bytes read as 0x20408000.
        value |= byteOrder == 0 ? byte << (8 * b) : byte << (8 * (3 - b));
      }
      shot.black[size_t(row) * width + column] = (value & (redMask | greenMask | blueMask)) == 0;
      uint8_t* rgb = &shot.rgb[(size_t(row) * width + column) * 3];
      rgb[0] = maskedChannel(value, redMask);
      rgb[1] = maskedChannel(value, greenMask);
      rgb[2] = maskedChannel(value, blueMask);
    }
  }
  return true;
}

OwnXServer::OwnXServer(const std::string& screen) {
  // Xvfb writes the display number it took into the descriptor of -displayfd, then a newline.
  int channel[2];
  if (pipe(channel) != 0) {
    problem_ = "no pipe";
    return;
  }
  const std::string folder = makeTempDir("pelmora-xvfb");
  pid_ = spawnProcess("/usr/bin/Xvfb",
                      {"-displayfd", std::to_string(channel[1]), "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
                      {}, folder + "/output.txt");
  // Xvfb inherits the write end; closing the parent's copy lets the read see EOF once Xvfb exits
  // or closes it, instead of waiting for the deadline.
  close(channel[1]);
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd wait{channel[0], POLLIN, 0};
    if (poll(&wait, 1, 100) <= 0) continue;
    char c = 0;
    // Reads one byte at a time and stops at the newline, at EOF or on a read error, keeping any
    // digits gathered so far.
    if (read(channel[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(channel[0]);
  if (number.empty()) {
    problem_ = pid_ > 0 ? "Xvfb named no display: " + fileContents(folder + "/output.txt") : "Xvfb did not start";
    return;
  }
  display_ = ":" + number;
}

OwnXServer::~OwnXServer() {
  if (pid_ > 0) stopProcess(pid_);
}

void stopProcess(int pid, double seconds) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  // Checks every 10 ms without blocking; once the deadline passes, SIGKILL and a blocking waitpid
  // reap the child so it leaves no zombie.
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace pelmora_test
