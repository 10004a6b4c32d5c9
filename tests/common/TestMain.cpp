// Shared main of every test binary: each run gets its own save folder (SDL's preference path
// follows XDG_DATA_HOME) and message boxes never block.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/MessageBox.h"
#include "common/TestSupport.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("PELMORA_KEEP_XDG_DATA_HOME")) {
    std::string folder = pelmora_test::makeTempDir("pelmora-xdg");
    setenv("XDG_DATA_HOME", folder.c_str(), 1);
  }
  platform::setMessageBoxHook([](platform::MessageBoxKind, const std::string& title,
                                 const std::string& message) {
    pelmora_test::recordMessageBox(title, message);
  });
  return RUN_ALL_TESTS();
}
