#pragma once
// Opens a fresh log file for the calling thread so a test can read what it logged. The one log
// helper of every test binary.

#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "foundation/Log.h"

namespace foundation_test {

// Set on a thread once a capture has taken its log: the log it wrote before is no longer written
// (a binary's shared fixtures may open their own log again for the next test).
inline thread_local bool threadLogCaptured = false;

class LogCapture {
 public:
  LogCapture() : path_(pelmora_test::makeTempDir("pelmora-log") + "/capture.log") {
    openThreadLog(path_);
    threadLogCaptured = true;
  }
  const std::string& path() const { return path_; }
  // The whole file, banner and time prefixes included.
  std::string contents() const {
    std::string text;
    pelmora_test::readWholeFile(path_, text);
    return text;
  }
  bool contains(const std::string& text) const { return contents().find(text) != std::string::npos; }
  // Every line after the banner, without its time prefix ("1.234567:").
  std::vector<std::string> messages() const {
    std::string text = contents();
    std::vector<std::string> result;
    size_t start = text.find('\n');
    if (start == std::string::npos) return result;
    ++start;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      size_t colon = line.find(':');
      result.push_back(colon == std::string::npos ? line : line.substr(colon + 1));
      start = end + 1;
    }
    return result;
  }

 private:
  std::string path_;
};

}  // namespace foundation_test
