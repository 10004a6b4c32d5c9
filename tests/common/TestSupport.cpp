/*
 * Test helpers shared by the binaries. makeTempDir creates a uniquely named folder with mkdtemp
 * and records it with the creating process's pid. On its first call it also registers an atexit
 * handler that removes that process's folders. waitUntil polls a condition against a deadline
 * stretched by scaledWait. Message boxes are kept as "title: message" strings in a mutex-guarded
 * list, and the file readers return a file's bytes unchanged.
 */
#include "common/TestSupport.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace pelmora_test {
namespace {
// Held by each of the three message-box functions around every access to the list.
std::mutex boxMutex;
std::vector<std::string>& boxes() {
  static std::vector<std::string> shown;
  return shown;
}
}  // namespace

namespace {

// The folders a process made, removed when it exits normally. A forked child inherits the list
// but removes only what it made itself, so a death test ending with exit() leaves its parent's
// folders alone. PELMORA_KEEP_TEMP keeps everything for a look after the run.
struct TempDirRegistry {
  std::mutex mutex;
  std::vector<std::pair<pid_t, std::string>> folders;
};

TempDirRegistry& tempDirRegistry() {
  static TempDirRegistry* registry = new TempDirRegistry;  // outlives every static destructor
  return *registry;
}

// Runs from atexit, so only on normal exit. Errors from remove_all are dropped, so a folder that
// cannot be removed does not stop the rest.
void removeTempDirsOfThisProcess() {
  if (std::getenv("PELMORA_KEEP_TEMP")) return;
  TempDirRegistry& registry = tempDirRegistry();
  std::lock_guard lock(registry.mutex);
  const pid_t self = getpid();
  for (const auto& [owner, folder] : registry.folders) {
    if (owner != self) continue;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
}

}  // namespace

std::string makeTempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  // With TMPDIR unset or empty and prefix "pelmora-xdg", the pattern is "/tmp/pelmora-xdg-XXXXXX".
  // mkdtemp overwrites the six X in the string's own buffer, so pattern becomes the folder's real
  // path.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  static std::once_flag cleanUpAtExit;
  // Registered after the first folder exists, and only once however many threads or calls reach
  // here.
  std::call_once(cleanUpAtExit, [] { std::atexit(removeTempDirsOfThisProcess); });
  TempDirRegistry& registry = tempDirRegistry();
  std::lock_guard lock(registry.mutex);
  registry.folders.emplace_back(getpid(), pattern);
  return pattern;
}

std::chrono::milliseconds scaledWait(std::chrono::milliseconds wait) {
  return wait * PELMORA_TEST_TIMEOUT_SCALE;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + scaledWait(wait);
  // The condition is checked before the deadline, so one that already holds returns true even when
  // the wait is zero.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void recordMessageBox(const std::string& title, const std::string& message) {
  std::lock_guard lock(boxMutex);
  boxes().push_back(title + ": " + message);
}

std::vector<std::string> shownMessageBoxes() {
  std::lock_guard lock(boxMutex);
  return boxes();
}

void clearShownMessageBoxes() {
  std::lock_guard lock(boxMutex);
  boxes().clear();
}

bool readWholeFile(const std::string& path, std::string& contents) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  contents = buffer.str();
  return true;
}

std::string fileContents(const std::string& path) {
  std::string contents;
  // The result of readWholeFile is ignored: an unreadable file and an empty one both give "".
  readWholeFile(path, contents);
  return contents;
}

}  // namespace pelmora_test
