// pelmora_world_screenshot [path]: renders the coast scene of the world's pixel test (a new local
// world of seed "pelmora" with the test mod's red crate, 320 x 180) and writes the window's pixels,
// three frames after the world became displayable, as a PNG to `path` ("world-frame.png" when
// left out). The world is made in a save folder of its own, removed afterwards. Exit code 0 when
// the image was written, 1 otherwise (with the reason on standard error): a frame that shows
// nothing drawn (one colour, or a black sky) is refused, and no image is left at `path`.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "CoastScene.h"
#include "common/TestSupport.h"
#include "platform/MessageBox.h"
#include "render/RenderTestSupport.h"

namespace {

int render(const std::string& path) {
  scene_test::CoastScene scene;
  std::string failure;
  if (!scene.start(failure)) {
    std::fprintf(stderr, "pelmora_world_screenshot: %s\n", failure.c_str());
    return 1;
  }
  for (int i = 0; i < 3; ++i) scene.step();
  int width = 0, height = 0;
  const std::vector<uint32_t> pixels = scene.captureWindow(width, height);
  const std::string fault = scene_test::undrawnFrameFault(pixels, width, height);
  if (!fault.empty()) {
    std::fprintf(stderr, "pelmora_world_screenshot: refused: %s\n", fault.c_str());
    return 1;
  }
  std::vector<uint8_t> rgba(pixels.size() * 4);
  for (size_t i = 0; i < pixels.size(); ++i) {
    rgba[i * 4 + 0] = uint8_t(pixels[i] >> 16);
    rgba[i * 4 + 1] = uint8_t(pixels[i] >> 8);
    rgba[i * 4 + 2] = uint8_t(pixels[i]);
    rgba[i * 4 + 3] = 255;
  }
  render_test::writePng(path, width, height, 4, rgba);
  std::error_code error;
  if (std::filesystem::file_size(path, error) == 0 || error) {
    std::fprintf(stderr, "pelmora_world_screenshot: %s could not be written\n", path.c_str());
    return 1;
  }
  std::printf("pelmora_world_screenshot: wrote %s (%d x %d); sun %.1f degrees above the horizon\n", path.c_str(),
              width, height, scene.sunElevationDegrees());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "world-frame.png";
  const std::string saveFolder = pelmora_test::makeTempDir("pelmora-screenshot");
  setenv("XDG_DATA_HOME", saveFolder.c_str(), 1);
  // A message box under a virtual display would wait for a click that never comes.
  platform::setMessageBoxHook([](platform::MessageBoxKind, const std::string& title, const std::string& message) {
    std::fprintf(stderr, "pelmora_world_screenshot: message box %s: %s\n", title.c_str(), message.c_str());
  });
  // An image left by an earlier run must not pass for this one's.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  int status = 1;
  try {
    status = render(path);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "pelmora_world_screenshot: %s\n", error.what());
  }
  std::filesystem::remove_all(saveFolder, ignored);
  return status;
}
