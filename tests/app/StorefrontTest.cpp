// The local storefront stand-in: the player's identity and the installed workshop folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/storefront/LocalStorefront.h"
#include "app/storefront/VXSteam.h"
#include "common/TestSupport.h"
#include "foundation/Files.h"
#include "scripting/ScriptingTestSupport.h"

namespace {

namespace fs = std::filesystem;

// Keeps the save folder's user file as it was before the test.
class StorefrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    userFile = LocalStorefront::userFilePath();
    hadUser = pelmora_test::readWholeFile(userFile, savedUser);
    fs::create_directories(fs::path(userFile).parent_path());
    fs::remove_all(LocalStorefront::workshopFolderPath());
  }
  void TearDown() override {
    if (hadUser) writeToFile(userFile, savedUser);
    else fs::remove(userFile);
    fs::remove_all(LocalStorefront::workshopFolderPath());
  }

  scripting_test::LogCapture log;
  std::string userFile;
  std::string savedUser;
  bool hadUser = false;
};

TEST_F(StorefrontTest, FirstStartCreatesAUserThatLaterStartsKeep) {
  fs::remove(userFile);
  LocalStorefront first;
  ASSERT_TRUE(first.init());
  EXPECT_GE(first.userID(), 10000000000000000ull);
  EXPECT_EQ(pelmora_test::fileContents(userFile), std::to_string(first.userID()) + "\n");
  LocalStorefront second;
  ASSERT_TRUE(second.init());
  EXPECT_EQ(second.userID(), first.userID());

  VXSteam steam;
  EXPECT_TRUE(steam.initialised);
  EXPECT_EQ(steam.userID(), first.userID());
}

TEST_F(StorefrontTest, UserFileThatHoldsNoIdentifierMeansNoUser) {
  struct Case {
    const char* contents;
    uint64_t expected;  // 0: refused
  };
  const Case cases[] = {
      {"76561197960287930\n", 76561197960287930ull},
      {"  123 \r\n", 123},
      {"0\n", 0},
      {"", 0},
      {"12ab", 0},
      {"-5", 0},
      {"99999999999999999999999", 0},  // beyond 64 bits
  };
  for (const Case& c : cases) {
    writeToFile(userFile, c.contents);
    LocalStorefront storefront;
    EXPECT_EQ(storefront.init(), c.expected != 0) << c.contents;
    EXPECT_EQ(storefront.userID(), c.expected) << c.contents;
    // A refused file is reported and left for the player to fix, never replaced.
    EXPECT_EQ(pelmora_test::fileContents(userFile), c.contents);
  }
  EXPECT_TRUE(log.contains("does not hold a non-zero decimal user identifier"));
  VXSteam steam;
  EXPECT_FALSE(steam.initialised);
  EXPECT_EQ(steam.userID(), 0u);
  // Without a user no installed item is listed, even when one is there.
  fs::create_directories(LocalStorefront::workshopFolderPath() + "/installed");
  steam.updateWorkshopFolders();
  EXPECT_TRUE(steam.workshopFolders.empty());
}

TEST_F(StorefrontTest, WorkshopFoldersAreTheInstalledItemFoldersRebuiltOnUpdate) {
  VXSteam steam;
  steam.updateWorkshopFolders();
  EXPECT_TRUE(steam.workshopFolders.empty());  // none by default

  const std::string workshop = LocalStorefront::workshopFolderPath();
  fs::create_directories(workshop + "/zebra");
  fs::create_directories(workshop + "/alpha");
  std::ofstream(workshop + "/notes.txt") << "not an item";
  // Listed only once the storefront is asked again.
  EXPECT_TRUE(steam.workshopFolders.empty());
  steam.updateWorkshopFolders();
  EXPECT_EQ(steam.workshopFolders,
            (std::vector<std::string>{workshop + "/alpha", workshop + "/zebra"}));
  fs::remove_all(workshop + "/zebra");
  steam.updateWorkshopFolders();
  EXPECT_EQ(steam.workshopFolders, (std::vector<std::string>{workshop + "/alpha"}));
}

}  // namespace
