// Shared main of every test binary: each run gets its own save folder (SDL's preference path
// follows XDG_DATA_HOME) and message boxes never block.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/MessageBox.h"
#include "common/TestSupport.h"

#if defined(__SANITIZE_THREAD__)
#include <dlfcn.h>
#endif

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
#if defined(__SANITIZE_THREAD__)
  // The Vulkan loader unloads the validation layer with each instance it destroys, and the thread
  // sanitizer ends the process when a library that its suppressions name (tools/tsan.supp) is
  // unloaded. Opened here and never closed, the layer stays loaded for the whole run; where it is
  // not installed, nothing is opened and the tests that want it say so themselves.
  dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
#endif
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
