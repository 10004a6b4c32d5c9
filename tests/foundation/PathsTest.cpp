/*
 * Checks the path helpers by table, each input with its expected result: separator clean-up,
 * splitting, extensions, parents, file names and appended components. A second group runs each
 * helper under a LogCapture on the calling thread to check the exact error lines written when a
 * helper gives up and returns an empty string. The save folder is checked in-process for a stable,
 * slash-ended result, and in a child process started from this same test binary with HOME and
 * XDG_DATA_HOME removed, whose standard error the parent reads back to count the failures.
 */
#include <gtest/gtest.h>

#include "foundation/Paths.h"

namespace {

struct PathCase {
  const char* input;
  const char* expected;
};

// Backslashes become slashes and doubled separators collapse, but as the cases show a run of three
// or four slashes loses only one slash.
TEST(StandardizePath, CollapsesInOneLeftToRightPass) {
  const PathCase cases[] = {
      {"a\\b\\c", "a/b/c"}, {"a\\\\b", "a/b"}, {"a//b", "a/b"},
      {"a///b", "a//b"},    {"////", "///"},   {"", ""},
  };
  for (const PathCase& c : cases) EXPECT_EQ(standardizePath(c.input), c.expected) << c.input;
}

// An empty piece between two separators and a leading one are kept; a trailing separator adds no
// empty last piece, and an empty string gives no pieces at all.
TEST(SplitString, KeepsInnerEmptyPiecesButNoTrailingOne) {
  EXPECT_EQ(splitString("a//b", '/'), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(splitString("/a", '/'), (std::vector<std::string>{"", "a"}));
  EXPECT_EQ(splitString("a/b/", '/'), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(splitString("", '/').empty());
}

TEST(PathComponents, GiveTheDocumentedResults) {
  // The extension starts at the first dot of the file name, not the last: "archive.tar.gz" gives
  // ".tar.gz" and "a..b" gives "..b". A name ending in a dot has none; a leading-dot name is all
  // extension.
  const PathCase extensions[] = {
      {"x/archive.tar.gz", ".tar.gz"}, {"lib.dll", ".dll"}, {"file", ""},
      {"file.", ""},                   {".hidden", ".hidden"}, {"a..b", "..b"},
  };
  for (const PathCase& c : extensions) EXPECT_EQ(fileExtensionFromPath(c.input), c.expected) << c.input;

  // Separators are standardised too, and only a dot in the last component counts ("a.b/c" is
  // unchanged); "dir/.hidden" keeps only "dir/".
  const PathCase removed[] = {
      {"D:\\a\\b.tar.gz", "D:/a/b"}, {"/a/b.txt", "/a/b"}, {"a.b/c", "a.b/c"},
      {"dir/.hidden", "dir/"},       {"a\\b.c.d", "a/b"},  {"/", ""},
  };
  for (const PathCase& c : removed) EXPECT_EQ(removeExtensionForPath(c.input), c.expected) << c.input;

  // The parent keeps its trailing slash, and a trailing slash in the input is passed over first,
  // so "a/b/" gives "a/".
  const PathCase parents[] = {{"a/b/c", "a/b/"}, {"a/b/", "a/"}, {"/a", "/"}, {"file", ""}, {"a/b", "a/"}};
  for (const PathCase& c : parents)
    EXPECT_EQ(pathByRemovingLastPathComponent(c.input), c.expected) << c.input;

  EXPECT_EQ(fileNameFromPath("a/b/c.txt"), "c.txt");
  EXPECT_EQ(fileNameFromPath("a/b/"), "b");
  EXPECT_EQ(fileNameFromPath("/"), "");
  EXPECT_EQ(fileNameFromPath(""), "");

  // One slash is added only when the base lacks one, backslashes in the base are standardised, a
  // leading slash on the component is kept ("a//c"), and an empty base gives "".
  EXPECT_EQ(pathByAppendingPathComponent("a/", "b"), "a/b");
  EXPECT_EQ(pathByAppendingPathComponent("a\\x", "b"), "a/x/b");
  EXPECT_EQ(pathByAppendingPathComponent("a", "/c"), "a//c");
  EXPECT_EQ(pathByAppendingPathComponent("", "b"), "");
}

// Two calls must return the same string ending in '/', so the player paths below are plain
// concatenations of it.
TEST(SaveFolder, ResolvesOnceWithTrailingSeparator) {
  std::string first = getSavePath("");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back(), '/');
  EXPECT_EQ(getSavePath(""), first);
  EXPECT_EQ(getPlayerWorldPath("p", "w", ""), first + "players/p/worlds/w");
  EXPECT_EQ(getPlayerWorldPath("p", "w", "info.json"), first + "players/p/worlds/w/info.json");
}

}  // namespace

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/TestSupport.h"
#include "foundation/LogCapture.h"

// The process environment, copied below into the child's.
extern char** environ;

namespace {

// Each call gets its own LogCapture, so messages() holds only that call's lines.
// fileExtensionFromPath("") logs the fileNameFromPath error first, and "a/" returns "" with no
// line at all.
TEST(PathComponents, LogTheirErrorLines) {
  struct Case {
    std::string (*operation)(const std::string&);
    const char* input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {fileNameFromPath, "", {"Error finding fileNameFromPath for input path:"}},
      {fileExtensionFromPath,
       "",
       {"Error finding fileNameFromPath for input path:", "Error finding fileExtensionFromPath for input path:"}},
      {fileExtensionFromPath, "a/", {}},
      {fileExtensionFromPath, "/", {"Error finding fileExtensionFromPath for input path:/"}},
      {removeExtensionForPath, "", {"Error in changeExtensionForPath for input path:"}},
      {pathByRemovingLastPathComponent, "", {"Error pathByRemovingLastPathComponent for input path:"}},
      {pathByRemovingLastPathComponent, "file", {}},
  };
  for (const Case& c : cases) {
    foundation_test::LogCapture log;
    EXPECT_EQ(c.operation(c.input), "") << c.input;
    EXPECT_EQ(log.messages(), c.lines) << c.input;
  }
  foundation_test::LogCapture log;
  EXPECT_EQ(pathByAppendingPathComponent("", "b"), "");
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Error pathByAppendingPathComponent for input path:"}));
}

// The child writes this just before its own calls; the parent counts errors only from this point.
constexpr const char* kChildMark = "-- the save folder test's own calls --\n";

// Runs in a child started by the test below, with neither HOME nor XDG_DATA_HOME set.
TEST(SaveFolderChild, FailsUntilSdlCanGiveThePath) {
  // Skipped in ordinary runs: only the spawn in the test below sets this variable.
  if (!std::getenv("PELMORA_TEST_SAVE_FOLDER_CHILD")) GTEST_SKIP() << "run by SaveFolder.FailureIsNotCachedAndGoesToStandardErrorEachTime";
  // What the process wrote before this test (a static object linked in may ask for the folder at
  // start-up) is not this test's: the parent counts from the mark on.
  std::fputs(kChildMark, stderr);
  std::fflush(stderr);
  // With no HOME and no XDG_DATA_HOME both calls return "", and the parent expects one error per
  // call, which shows a failure is not remembered.
  EXPECT_EQ(getSavePath("x"), "");
  EXPECT_EQ(getSavePath(""), "");
  std::string home = pelmora_test::makeTempDir("pelmora-home");
  // Once XDG_DATA_HOME is set the next call succeeds, so the earlier failures did not stick.
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  EXPECT_EQ(getSavePath(""), home + "/dorvanquill/pelmora/");
}

TEST(SaveFolder, FailureIsNotCachedAndGoesToStandardErrorEachTime) {
  std::string dir = pelmora_test::makeTempDir("pelmora-savefolder");
  std::string errors = dir + "/stderr.txt";
  std::vector<std::string> environment;
  // The child inherits everything except HOME and XDG_DATA_HOME.
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    if (text.rfind("HOME=", 0) == 0 || text.rfind("XDG_DATA_HOME=", 0) == 0) continue;
    environment.push_back(text);
  }
  environment.push_back("PELMORA_TEST_SAVE_FOLDER_CHILD=1");
  environment.push_back("PELMORA_KEEP_XDG_DATA_HOME=1");
  std::vector<char*> envp;
  for (std::string& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  // On Linux this path re-runs the current test binary; the filter limits the child to the
  // SaveFolderChild test.
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=SaveFolderChild.*";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard error goes to a file for the parent to read; its standard output is
  // discarded.
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::string text;
  pelmora_test::readWholeFile(errors, text);
  // The child's exit status is 0 only when its gtest run passed, so its own expectations count
  // here too.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  const size_t mark = text.find(kChildMark);
  ASSERT_NE(mark, std::string::npos) << text;
  size_t count = 0;
  for (size_t at = text.find("Error getting save path: ", mark); at != std::string::npos;
       at = text.find("Error getting save path: ", at + 1))
    ++count;
  // Two lines after the mark: one for each failing call in the child.
  EXPECT_EQ(count, 2u) << text;
}

}  // namespace
