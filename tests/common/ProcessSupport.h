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

}  // namespace pelmora_test
