/*
 * Loads native libraries through DynamicLibrary and checks its results. The tests copy prebuilt
 * test modules into temporary folders under chosen names, construct a DynamicLibrary, and check
 * moduleHandle, getSymbol's results, the captured log, and the platform's counters of symbol
 * lookups and library closes. The tests show that getSymbol asks the loader about each name only
 * once, whether it is found or not. A library that failed to load never reaches the loader, and
 * each loaded object releases its own reference when destroyed.
 */
#include "scripting/DynamicLibrary.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "NativeInterface.h"
#include "common/TestSupport.h"
#include "platform/NativeLibrary.h"
#include "scripting/NativeTestSupport.h"
#include "scripting/ZIDuzidu.h"

using native_test::LogCapture;

namespace {

class DynamicLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copies outside bin/ find ZIDuzidu only as the copy the process has already loaded.
    ASSERT_TRUE(zidFunctions().complete());
    // A fresh folder per test, so files left by other tests cannot be loaded.
    dir_ = pelmora_test::makeTempDir("dynlib");
  }
  std::string dir_;
};

// Matches the rainfall function type and is used only as a non-null starting value, so the test
// can see getSymbol reset the pointer to null.
void unusedRainfall(qbNoise*, const double*, const double*, const WorldGenOptions*, double, double,
                    double, double, double*, double*) {}

// True only when the lookup succeeds and also yields a non-null address.
bool exportsHeightGet(DynamicLibrary& library) {
  qbHeightGetFn function = nullptr;
  return library.getSymbol("qbHeightGet", function) && function != nullptr;
}

// Which file a path loads: the platform's suffix is kept, other platforms' suffixes load nothing,
// anything else gets ".so" appended to the whole path.
TEST_F(DynamicLibraryTest, ExtensionRuleDecidesTheFileLoaded) {
  struct Case {
    const char* requested;          // path given, below the temporary folder
    const char* heightLibraryFile;  // where the library exporting qbHeightGet lies (or "")
    const char* emptyLibraryFile;   // a decoy exporting nothing (or "")
    bool loads;
    bool findsHeight;
    const char* failedPath;  // the path logged as failed, or "" when nothing is logged
  };
  // Examples: "plugin.beta" has no recognised suffix, so ".so" is appended and plugin.beta.so
  // loads. "plugin.so" keeps its suffix, so the decoy plugin.so.so is never opened. ".dll" and
  // ".dylib" load nothing and log nothing. The check is case-sensitive, so "plugin.SO" becomes
  // plugin.SO.so, and that path is logged as failed.
  const Case cases[] = {
      {"plugin", "plugin.so", "", true, true, ""},
      {"plugin.so", "plugin.so", "plugin.so.so", true, true, ""},
      {"plugin.beta", "plugin.beta.so", "", true, true, ""},
      {"plugin.beta.so", "plugin.beta.so.so", "plugin.beta.so", true, true, ""},
      {"plugin.dll", "plugin.dll", "plugin.dll.so", false, false, ""},
      {"plugin.dylib", "plugin.dylib", "plugin.dylib.so", false, false, ""},
      {"plugin.SO", "plugin.SO", "", false, false, "plugin.SO.so"},
      {"missing", "", "", false, false, "missing.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    // Each case gets its own folder, so files copied for earlier cases cannot satisfy a later one.
    std::string dir = pelmora_test::makeTempDir("dynlib-case");
    if (*c.heightLibraryFile) {
      native_test::copyFile(native_test::testModPath("heightGetOnly"), dir + "/" + c.heightLibraryFile);
    }
    if (*c.emptyLibraryFile) {
      native_test::copyFile(native_test::testModPath("empty"), dir + "/" + c.emptyLibraryFile);
    }
    LogCapture log;
    DynamicLibrary library(dir + "/" + c.requested);
    EXPECT_EQ(library.moduleHandle != nullptr, c.loads);
    EXPECT_EQ(exportsHeightGet(library), c.findsHeight);
    std::vector<std::string> lines = log.messages();
    if (*c.failedPath) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0], "Failed to load dll at path:" + dir + "/" + c.failedPath);
    } else {
      EXPECT_TRUE(lines.empty()) << lines[0];
    }
  }
}

TEST_F(DynamicLibraryTest, FileThatIsNotALibraryFailsAndAnswersEveryLookupWithFalse) {
  // A text file under the name the loader will try: requesting "broken" appends ".so".
  std::ofstream(dir_ + "/broken.so") << "not a shared object";
  LogCapture log;
  uint64_t lookupsBefore = platform::nativeSymbolLookupCount();
  uint64_t closesBefore = platform::nativeLibraryCloseCount();
  {
    DynamicLibrary library(dir_ + "/broken");
    EXPECT_EQ(library.moduleHandle, nullptr);
    // Starts as a non-null address, so the check below shows that a failed lookup writes nullptr.
    void* address = reinterpret_cast<void*>(0x1);
    EXPECT_FALSE(library.getSymbol("qbHeightGet", address));
    EXPECT_EQ(address, nullptr);
    EXPECT_FALSE(library.getSymbol("qbHeightGet", address));
  }
  // Neither the lookups nor the destruction of a library that did not load reach the loader.
  EXPECT_EQ(platform::nativeSymbolLookupCount(), lookupsBefore);
  EXPECT_EQ(platform::nativeLibraryCloseCount(), closesBefore);
  std::vector<std::string> lines = log.messages();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Failed to load dll at path:" + dir_ + "/broken.so");
}

TEST_F(DynamicLibraryTest, EachNameGoesToTheLoaderOnceFoundOrNot) {
  DynamicLibrary library(native_test::testModPath("heightAdd"));
  ASSERT_NE(library.moduleHandle, nullptr);
  uint64_t before = platform::nativeSymbolLookupCount();

  qbHeightGetFn height = nullptr;
  ASSERT_TRUE(library.getSymbol("qbHeightGet", height));
  qbHeightGetFn again = nullptr;
  ASSERT_TRUE(library.getSymbol("qbHeightGet", again));
  EXPECT_EQ(height, again);
  // The second lookup of the same name is answered without the loader, so the counter rises by one
  // only.
  EXPECT_EQ(platform::nativeSymbolLookupCount(), before + 1);

  qbRainfallGetFn rainfall = &unusedRainfall;
  EXPECT_FALSE(library.getSymbol("qbRainfallGet", rainfall));
  EXPECT_EQ(rainfall, nullptr);
  EXPECT_FALSE(library.getSymbol("qbRainfallGet", rainfall));
  // A name that was not found is remembered too: two failed lookups add one more loader call.
  EXPECT_EQ(platform::nativeSymbolLookupCount(), before + 2);

  // The address found is the library's working function.
  double previous[4] = {0.5, 1, 2, 3};
  double out[4] = {};
  // The function returns its out pointer; the checks expect out[0] to become 0.502 and out[3] to
  // keep previous[3].
  EXPECT_EQ(height(out, previous, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0), out);
  EXPECT_DOUBLE_EQ(out[0], 0.502);
  EXPECT_EQ(out[3], 3.0);
}

TEST_F(DynamicLibraryTest, DestroyingALoadedLibraryReleasesIt) {
  uint64_t before = platform::nativeLibraryCloseCount();
  auto library = std::make_unique<DynamicLibrary>(native_test::testModPath("empty"));
  ASSERT_NE(library->moduleHandle, nullptr);
  library.reset();
  // Destroying a loaded library closes it exactly once.
  EXPECT_EQ(platform::nativeLibraryCloseCount(), before + 1);
}

TEST_F(DynamicLibraryTest, PathWithoutFolderIsTakenFromTheWorkingDirectory) {
  native_test::copyFile(native_test::testModPath("heightGetOnly"), dir_ + "/localplugin.so");
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
  // Changes the process working directory so that the bare name "localplugin", with ".so"
  // appended, resolves inside dir_. It is restored afterwards.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  {
    DynamicLibrary library("localplugin");
    EXPECT_NE(library.moduleHandle, nullptr);
    EXPECT_TRUE(exportsHeightGet(library));
  }
  ASSERT_EQ(chdir(previous), 0);
}

TEST_F(DynamicLibraryTest, TwoObjectsOfOneFileHoldTheirOwnReference) {
  std::string path = native_test::testModPath("heightGetOnly");
  auto first = std::make_unique<DynamicLibrary>(path);
  DynamicLibrary second(path);
  ASSERT_NE(first->moduleHandle, nullptr);
  qbHeightGetFn fromFirst = nullptr;
  ASSERT_TRUE(first->getSymbol("qbHeightGet", fromFirst));
  // Destroying the first object must not unload the code that the second object still uses.
  first.reset();
  // The second object's reference keeps the library mapped.
  qbHeightGetFn fromSecond = nullptr;
  ASSERT_TRUE(second.getSymbol("qbHeightGet", fromSecond));
  double previous[4] = {0.25, 0, 0, 0};
  double out[4];
  // The expected values show this module writing 0.001 to out[0], copying previous[0] to out[1],
  // and storing the two trailing arguments in out[2] and out[3].
  fromSecond(out, previous, nullptr, nullptr, nullptr, nullptr, nullptr, 7.0, 8.0);
  EXPECT_EQ(out[0], 0.001);
  EXPECT_EQ(out[1], 0.25);
  EXPECT_EQ(out[2], 7.0);
  EXPECT_EQ(out[3], 8.0);
}

}  // namespace
