#pragma once
// A fresh LMDB folder and a captured thread log for each database test.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/TestSupport.h"
#include "foundation/Log.h"

namespace pelmora_test {

class DatabaseTestBase : public testing::Test {
 protected:
  void SetUp() override {
    folder = makeTempDir("pelmora-db");
    logPath = folder + "/thread.log";
    openThreadLog(logPath);
  }
  void TearDown() override {
    openThreadLog(folder + "/closing.log");
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  // An environment folder below the test's folder.
  std::string envPath(const std::string& name = "env") const { return folder + "/" + name; }

  // Everything logged on this thread since SetUp.
  std::string logText() const {
    std::string text;
    readWholeFile(logPath, text);
    return text;
  }
  // Everything logged since the previous call.
  std::string newLogText() {
    std::string text = logText();
    std::string fresh = text.substr(std::min(seenLogBytes, text.size()));
    seenLogBytes = text.size();
    return fresh;
  }

  // Whether the bytes appear in the environment's data file on disk.
  bool dataFileContains(const std::string& env, const std::string& bytes) const {
    std::string contents;
    readWholeFile(env + "/data.mdb", contents);
    return contents.find(bytes) != std::string::npos;
  }

  std::string folder;
  std::string logPath;
  size_t seenLogBytes = 0;
};

}  // namespace pelmora_test
