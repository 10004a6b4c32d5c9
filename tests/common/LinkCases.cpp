/*
 * Supplies the cases of entries a folder copy must not read through, and a search for the bytes
 * such a read would bring in. filesHolding walks a tree for regular files holding a text. Each
 * place function of the static table first fills the outside folder, then makes one link or a
 * pipe. A PipeFeeder's closer thread holds the pipe's write end, with the marker in it, until a
 * scaled timeout or until the destructor signals stop.
 */
#include "common/LinkCases.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "common/TestSupport.h"

namespace pelmora_test {

std::vector<std::string> filesHolding(const std::string& folder, const std::string& text) {
  std::vector<std::string> found;
  std::error_code error;
  // The error_code forms make a failing walk end with what was found so far instead of throwing.
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    std::error_code kindError;
    // This check follows links, so a link to a file counts as that file and a dangling link is
    // skipped.
    if (!it->is_regular_file(kindError)) continue;
    if (fileContents(it->path().string()).find(text) == std::string::npos) continue;
    found.push_back(std::filesystem::relative(it->path(), folder).string());
  }
  // Sorted so a test can compare the result with an expected list.
  std::sort(found.begin(), found.end());
  return found;
}

namespace {
struct FeederState {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
};
}  // namespace

PipeFeeder::PipeFeeder(const std::string& path) {
  // Opening for reading and writing never waits, even with no reader yet.
  const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open the pipe " + path + ": " + std::strerror(errno));
  const std::string marker = kOutsideMarker;
  // On a short write the descriptor is closed before throwing, so it does not stay open.
  if (write(fd, marker.data(), marker.size()) != static_cast<ssize_t>(marker.size())) {
    close(fd);
    throw std::runtime_error("cannot fill the pipe " + path);
  }
  auto state = std::make_shared<FeederState>();
  stop = [state] {
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->changed.notify_all();
  };
  // The thread owns the descriptor and closes it when the wait ends; the predicate also catches a
  // stop that came before the wait began.
  closer = std::thread([state, descriptor = fd] {
    std::unique_lock lock(state->mutex);
    state->changed.wait_for(lock, scaledWait(std::chrono::milliseconds(2000)), [&] { return state->done; });
    close(descriptor);
  });
}

PipeFeeder::~PipeFeeder() {
  // Signalling first lets the join return at once instead of after the timeout.
  stop();
  closer.join();
}

const std::vector<UnreadableEntry>& unreadableEntries() {
  namespace fs = std::filesystem;
  static const auto fillOutside = [](const std::string& outside) {
    fs::create_directories(outside + "/folder");
    std::ofstream(outside + "/secret.txt", std::ios::binary) << kOutsideMarker;
    std::ofstream(outside + "/folder/secret.txt", std::ios::binary) << kOutsideMarker;
  };
  // Built once, on the first call.
  static const std::vector<UnreadableEntry> entries = {
      {"a link to a file outside", "sub/data", "a symbolic link",
       [](const std::string& folder, const std::string& outside) -> std::unique_ptr<PipeFeeder> {
         fillOutside(outside);
         fs::create_symlink(outside + "/secret.txt", folder + "/sub/data");
         return nullptr;
       }},
      {"a link to a folder outside", "linked", "a symbolic link",
       [](const std::string& folder, const std::string& outside) -> std::unique_ptr<PipeFeeder> {
         fillOutside(outside);
         fs::create_directory_symlink(outside + "/folder", folder + "/linked");
         return nullptr;
       }},
      {"a dangling link", "sub/dangling", "a symbolic link",
       [](const std::string& folder, const std::string& outside) -> std::unique_ptr<PipeFeeder> {
         fillOutside(outside);
         // Nothing creates outside/none, so this link dangles.
         fs::create_symlink(outside + "/none", folder + "/sub/dangling");
         return nullptr;
       }},
      {"a link that stays inside", "sub/inner", "a symbolic link",
       [](const std::string& folder, const std::string& outside) -> std::unique_ptr<PipeFeeder> {
         fillOutside(outside);
         // Resolved from the link's own folder, this names folder/a.txt.
         fs::create_symlink("../a.txt", folder + "/sub/inner");
         return nullptr;
       }},
      {"a named pipe", "sub/pipe", "a named pipe, device or socket",
       [](const std::string& folder, const std::string& outside) -> std::unique_ptr<PipeFeeder> {
         fillOutside(outside);
         if (mkfifo((folder + "/sub/pipe").c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
         return std::make_unique<PipeFeeder>(folder + "/sub/pipe");
       }},
  };
  return entries;
}

}  // namespace pelmora_test
