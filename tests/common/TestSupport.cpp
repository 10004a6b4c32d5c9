#include "common/TestSupport.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace pelmora_test {
namespace {
std::mutex boxMutex;
std::vector<std::string>& boxes() {
  static std::vector<std::string> shown;
  return shown;
}
}  // namespace

std::string makeTempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  return pattern;
}

std::chrono::milliseconds scaledWait(std::chrono::milliseconds wait) {
  return wait * PELMORA_TEST_TIMEOUT_SCALE;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + scaledWait(wait);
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
  readWholeFile(path, contents);
  return contents;
}

}  // namespace pelmora_test
