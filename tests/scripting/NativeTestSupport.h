#pragma once
// Helpers for the tests of native libraries: where the built libraries are, and a capture of the
// calling thread's log lines.

#include <string>
#include <vector>

namespace native_test {

// build/bin/testmods/<name>.so
std::string testModPath(const std::string& name);
// Copies `from` to `to`; fails the test when it cannot.
void copyFile(const std::string& from, const std::string& to);

// Sends the calling thread's log to a fresh file; lines() gives the messages written since, with
// the leading time stamp ("%.6f:") taken off.
class LogCapture {
 public:
  LogCapture();
  std::vector<std::string> lines() const;

 private:
  std::string path_;
};

}  // namespace native_test
