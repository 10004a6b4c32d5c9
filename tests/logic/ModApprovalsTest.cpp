// The SHA-256 of a file and the player's approvals of server mods.
#include <gtest/gtest.h>

#include <string>

#include "LogicHarness.h"
#include "common/TestSupport.h"
#include "foundation/Files.h"
#include "foundation/LogCapture.h"
#include "foundation/Paths.h"
#include "logic/ModApprovals.h"

namespace logic_test {
namespace {

TEST(ModApprovals, TheHashOfAFileIsItsSha256InLowerCaseHex) {
  const std::string folder = pelmora_test::makeTempDir("pelmora-hash");
  struct Case {
    std::string contents;
    std::string sha256;
  };
  // Every case overwrites the same file in the temp folder.
  for (const Case& c :
       {Case{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        Case{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Longer than one read of the file: the system's own tool gives the answer.
        Case{std::string(200000, 'a'), ""}}) {
    const std::string path = folder + "/file";
    ASSERT_TRUE(writeToFile(path, c.contents));
    // An empty expected digest means the answer comes from sha256sum on the same file; otherwise
    // the listed digest is used.
    EXPECT_EQ(sha256OfFile(path), c.sha256.empty() ? sha256sum(path) : c.sha256);
  }
  foundation_test::LogCapture log;
  // A missing file yields an empty string and an error log line rather than an exception.
  EXPECT_EQ(sha256OfFile(folder + "/missing"), "");
  EXPECT_TRUE(log.contains("ERROR:Could not read"));
}

TEST(ModApprovals, ApprovalsAreKeptByHashInThePlayersFolder) {
  const std::string playerID = "approver";
  // 64 lowercase hex characters form a well-formed digest for the approval checks.
  const std::string sha(64, 'a');
  const std::string other(64, 'b');
  {
    // This object goes out of scope before the file is read, so the checks below see what it
    // saved.
    ModApprovals approvals(playerID);
    EXPECT_FALSE(approvals.isApproved(sha));
    EXPECT_TRUE(approvals.approve(sha, "mod", "1.0"));
    // A repeat approval still returns true, and the reopened record below holds one entry.
    EXPECT_TRUE(approvals.approve(sha, "mod", "1.0"));  // once is enough
    EXPECT_TRUE(approvals.isApproved(sha));
  }
  const std::string path = getSavePath("players/approver/approvedMods.json");
  EXPECT_EQ(ModApprovals(playerID).path(), path);
  const std::string text = pelmora_test::fileContents(path);
  EXPECT_NE(text.find("\"cereal_class_version\": 1"), std::string::npos) << text;
  EXPECT_NE(text.find("\"name\": \"mod\""), std::string::npos) << text;

  // Read back by the next user; name and version do not decide.
  ModApprovals again(playerID);
  EXPECT_TRUE(again.isApproved(sha));
  EXPECT_FALSE(again.isApproved(other));
  ASSERT_EQ(again.record().approvedMods.size(), 1u);
  EXPECT_TRUE(again.approve(other, "mod", "1.0"));
  // A fresh object rereads the file, showing the second approval was saved and not only kept in
  // memory.
  EXPECT_EQ(ModApprovals(playerID).record().approvedMods.size(), 2u);
}

TEST(ModApprovals, NoApprovalForWhatIsNotAHashOrAPlayerFolder) {
  foundation_test::LogCapture log;
  ModApprovals approvals("refuser");
  // Empty, 63 characters, uppercase hex and a non-hex letter are each refused; only 64 lowercase
  // hex characters pass.
  for (const std::string& text : {std::string(""), std::string(63, 'a'), std::string(64, 'A'), std::string(64, 'g')}) {
    EXPECT_FALSE(approvals.approve(text, "mod", "1")) << text;
  }
  EXPECT_FALSE(fileExistsAtPath(approvals.path()));
  EXPECT_TRUE(log.contains("is not a SHA-256"));

  // A player ID that climbs out of the players folder yields an empty path, and every operation
  // then fails without writing a file.
  ModApprovals outside("../outside");
  EXPECT_EQ(outside.path(), "");
  EXPECT_FALSE(outside.approve(std::string(64, 'a'), "mod", "1"));
  EXPECT_FALSE(outside.isApproved(std::string(64, 'a')));
  EXPECT_FALSE(fileExistsAtPath(getSavePath("players/../outside/approvedMods.json")));
}

}  // namespace
}  // namespace logic_test
