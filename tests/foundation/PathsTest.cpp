#include <gtest/gtest.h>

#include "foundation/Paths.h"

namespace {

struct PathCase {
  const char* input;
  const char* expected;
};

TEST(StandardizePath, CollapsesInOneLeftToRightPass) {
  const PathCase cases[] = {
      {"a\\b\\c", "a/b/c"}, {"a\\\\b", "a/b"}, {"a//b", "a/b"},
      {"a///b", "a//b"},    {"////", "///"},   {"", ""},
  };
  for (const PathCase& c : cases) EXPECT_EQ(standardizePath(c.input), c.expected) << c.input;
}

TEST(SplitString, KeepsInnerEmptyPiecesButNoTrailingOne) {
  EXPECT_EQ(splitString("a//b", '/'), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(splitString("/a", '/'), (std::vector<std::string>{"", "a"}));
  EXPECT_EQ(splitString("a/b/", '/'), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(splitString("", '/').empty());
}

TEST(PathComponents, GiveTheDocumentedResults) {
  const PathCase extensions[] = {
      {"x/archive.tar.gz", ".tar.gz"}, {"lib.dll", ".dll"}, {"file", ""},
      {"file.", ""},                   {".hidden", ".hidden"}, {"a..b", "..b"},
  };
  for (const PathCase& c : extensions) EXPECT_EQ(fileExtensionFromPath(c.input), c.expected) << c.input;

  const PathCase removed[] = {
      {"D:\\a\\b.tar.gz", "D:/a/b"}, {"/a/b.txt", "/a/b"}, {"a.b/c", "a.b/c"},
      {"dir/.hidden", "dir/"},       {"a\\b.c.d", "a/b"},  {"/", ""},
  };
  for (const PathCase& c : removed) EXPECT_EQ(removeExtensionForPath(c.input), c.expected) << c.input;

  const PathCase parents[] = {{"a/b/c", "a/b/"}, {"a/b/", "a/"}, {"/a", "/"}, {"file", ""}, {"a/b", "a/"}};
  for (const PathCase& c : parents)
    EXPECT_EQ(pathByRemovingLastPathComponent(c.input), c.expected) << c.input;

  EXPECT_EQ(fileNameFromPath("a/b/c.txt"), "c.txt");
  EXPECT_EQ(fileNameFromPath("a/b/"), "b");
  EXPECT_EQ(fileNameFromPath("/"), "");
  EXPECT_EQ(fileNameFromPath(""), "");

  EXPECT_EQ(pathByAppendingPathComponent("a/", "b"), "a/b");
  EXPECT_EQ(pathByAppendingPathComponent("a\\x", "b"), "a/x/b");
  EXPECT_EQ(pathByAppendingPathComponent("a", "/c"), "a//c");
  EXPECT_EQ(pathByAppendingPathComponent("", "b"), "");
}

TEST(SaveFolder, ResolvesOnceWithTrailingSeparator) {
  std::string first = getSavePath("");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back(), '/');
  EXPECT_EQ(getSavePath(""), first);
  EXPECT_EQ(getPlayerWorldPath("p", "w", ""), first + "players/p/worlds/w");
  EXPECT_EQ(getPlayerWorldPath("p", "w", "info.json"), first + "players/p/worlds/w/info.json");
}

}  // namespace
