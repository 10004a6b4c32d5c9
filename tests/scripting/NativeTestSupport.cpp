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
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
  ASSERT_FALSE(error) << "copying " << from << " to " << to << ": " << error.message();
}

LogCapture::LogCapture() : path_(pelmora_test::makeTempDir("native-log") + "/thread.log") {
  openThreadLog(path_);
}

std::vector<std::string> LogCapture::lines() const {
  std::string contents;
  pelmora_test::readWholeFile(path_, contents);
  std::vector<std::string> result;
  std::istringstream in(contents);
  std::string line;
  std::getline(in, line);  // the banner
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    result.push_back(colon == std::string::npos ? line : line.substr(colon + 1));
  }
  return result;
}

}  // namespace native_test
