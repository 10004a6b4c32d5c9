#pragma once
// Other programs that tests run: a child process with a changed environment, and the X display's
// picture through xwd.

#include <cstdint>
#include <string>
#include <vector>

namespace pelmora_test {

// Runs `program` with `arguments` and this process's environment changed by `environment`
// ("NAME=value"; "NAME=" with no value removes NAME), standard output and error into `outputPath`;
// the process id, or -1.
int spawnProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment, const std::string& outputPath);

// The whole X display (xwd -root), as RGB rows from the top, and which pixels are black (no bit of
// the colour masks set).
struct Screenshot {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  std::vector<bool> black;
  const uint8_t* pixel(int x, int y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};
bool takeScreenshot(Screenshot& shot, std::string& problem);

// An X server of the test's own: Xvfb with one screen of `screen` ("1600x1200x24") on a display
// number the server picks itself, free when it starts. For a test that changes what the whole
// display does (a window manager on it) while other tests use the test script's display. The
// server ends with the object.
class OwnXServer {
 public:
  explicit OwnXServer(const std::string& screen);
  ~OwnXServer();
  OwnXServer(const OwnXServer&) = delete;
  OwnXServer& operator=(const OwnXServer&) = delete;
  // ":N", or empty when the server did not start (`problem` says why).
  const std::string& display() const { return display_; }
  const std::string& problem() const { return problem_; }

 private:
  int pid_ = -1;
  std::string display_;
  std::string problem_;
};

// Ends a process this test started (SIGTERM, SIGKILL after `seconds`) and reaps it.
void stopProcess(int pid, double seconds = 5.0);

}  // namespace pelmora_test
