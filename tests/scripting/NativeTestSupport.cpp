/*
 * Builds paths to the test libraries beside the running executable and copies files, failing the
 * calling test when a copy does not succeed.
 */
#include "scripting/NativeTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "common/TestSupport.h"
#include "foundation/Log.h"
#include "platform/NativeLibrary.h"

namespace native_test {

std::string testModPath(const std::string& name) {
  return platform::executableFolder() + "testmods/" + name + ".so";
}

void copyFile(const std::string& from, const std::string& to) {
  std::error_code error;
  // Overwrites an existing target and reports failure through `error` instead of throwing.
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
  ASSERT_FALSE(error) << "copying " << from << " to " << to << ": " << error.message();
}

}  // namespace native_test
