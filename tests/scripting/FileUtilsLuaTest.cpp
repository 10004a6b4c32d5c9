// The scripts' `fileUtils` table, driven from Lua against real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "ScriptingTestSupport.h"
#include "common/TestSupport.h"
#include "foundation/Paths.h"
#include "scripting/VXLuaEnvironment.h"

using namespace scripting_test;

namespace {

// Each test gets a fresh environment named Test, a new temporary folder and a Lua global dir
// holding that folder's path, so scripts can build paths with dir .. '/name'.
class FileUtilsLuaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment = std::make_unique<VXLuaEnvironment>(scriptsFolder(), "Test");
    folder = pelmora_test::makeTempDir("lua-fileutils");
    run(*environment, "dir = '" + folder + "'");
  }
  // The error text of a call, "" when it raised none.
  std::string errorOf(const std::string& call) {
    // On an error pcall gives false and the message, so select(2, ...) picks the message. On
    // success the wrapper returns nothing, so select gives nil and the or turns it into "".
    return eval(*environment, "select(2, pcall(function() " + call + " end)) or ''");
  }
  void writeFile(const std::string& name, const std::string& bytes) {
    // Binary mode keeps zero bytes exact. The temporary stream closes at the end of the statement,
    // so the file is complete before the next line reads it.
    std::ofstream(folder + "/" + name, std::ios::binary) << bytes;
  }

  LogCapture log;
  std::unique_ptr<VXLuaEnvironment> environment;
  std::string folder;
};

TEST_F(FileUtilsLuaTest, TableHoldsExactlyTheFileFunctions) {
  // Twenty-one names; comparing sets fails on any extra entry as well as on any missing one.
  const std::set<std::string> expected = {
      "fileSizeAtPath", "fileExistsAtPath", "getDirectoryContents", "getFileContents",
      "writeToFile", "getSavePath", "getResourcePath", "createDirectoriesIfNeededForDirPath",
      "createDirectoriesIfNeededForFilePath", "fileExtensionFromPath", "removeExtensionForPath",
      "fileNameFromPath", "isDirectoryAtPath", "isSymLinkAtPath", "zipDirectory", "unzipArchive",
      "removeDirectory", "removeFile", "openFile", "serializeToFile", "unserializeFromFile"};
  // The assert raises inside the script if any entry is not a function; the names are then sorted
  // and joined with commas so one eval returns them all.
  run(*environment,
      "names = {} for k, v in pairs(fileUtils) do\n"
      "  assert(type(v) == 'function', k) names[#names + 1] = k end\n"
      "table.sort(names) names = table.concat(names, ',')");
  std::set<std::string> actual;
  for (const std::string& name : splitString(eval(*environment, "names"), ',')) actual.insert(name);
  EXPECT_EQ(actual, expected);
}

TEST_F(FileUtilsLuaTest, ReadsAndWritesWholeFilesWithZeroBytes) {
  // Six bytes, three of them zero; the reads check that length and contents come back whole
  // instead of stopping at the first zero.
  writeFile("zeros.bin", std::string("a\0b\0\0c", 6));
  EXPECT_EQ(eval(*environment, "#fileUtils.getFileContents(dir .. '/zeros.bin')"), "6");
  // The C++ literal hands Lua the escape \0, which Lua reads as a zero byte, so the comparison is
  // byte for byte.
  EXPECT_EQ(eval(*environment, "fileUtils.getFileContents(dir .. '/zeros.bin') == 'a\\0b\\0\\0c'"), "true");
  EXPECT_EQ(eval(*environment, "fileUtils.fileSizeAtPath(dir .. '/zeros.bin')"), "6");

  // A number as contents is written in its string form; the write is atomic (no ".tmp" left).
  run(*environment, "fileUtils.writeToFile(dir .. '/n.txt', 42)");
  EXPECT_EQ(pelmora_test::fileContents(folder + "/n.txt"), "42");
  EXPECT_FALSE(std::filesystem::exists(folder + "/n.txt.tmp"));
  run(*environment, "fileUtils.writeToFile(dir .. '/z.bin', 'x\\0y')");
  EXPECT_EQ(pelmora_test::fileContents(folder + "/z.bin"), std::string("x\0y", 3));

  // Sizes beyond 32 bits stay exact instead of wrapping to a negative "unreadable" size.
  writeFile("big.bin", "");
  // 3ull << 30 is 3221225472 bytes, above 2147483647, the largest signed 32-bit value.
  std::filesystem::resize_file(folder + "/big.bin", 3ull << 30);  // sparse: nothing is written
  // '%.0f' prints the size as plain whole digits.
  EXPECT_EQ(eval(*environment, "string.format('%.0f', fileUtils.fileSizeAtPath(dir .. '/big.bin'))"),
            "3221225472");
  std::filesystem::remove(folder + "/big.bin");

  // A left-over temporary file is taken up by the reader.
  writeFile("only.txt.tmp", "recovered");
  // With only only.txt.tmp present, reading only.txt returns the temporary file's contents and
  // leaves only.txt in place.
  EXPECT_EQ(eval(*environment, "fileUtils.getFileContents(dir .. '/only.txt')"), "recovered");
  EXPECT_TRUE(std::filesystem::exists(folder + "/only.txt"));

  // Failures come back as values, not errors.
  EXPECT_EQ(eval(*environment, "fileUtils.getFileContents(dir .. '/missing') == ''"), "true");
  // A missing file reads as the empty string and has size -1.
  EXPECT_EQ(eval(*environment, "fileUtils.fileSizeAtPath(dir .. '/missing')"), "-1");
}

TEST_F(FileUtilsLuaTest, ListsFoldersAndTellsWhatAPathIs) {
  writeFile("a.txt", "1");
  std::filesystem::create_directory(folder + "/sub");
  // The folder now holds one file, one subfolder and one link to the file.
  std::filesystem::create_symlink(folder + "/a.txt", folder + "/link");
  run(*environment,
      "list = fileUtils.getDirectoryContents(dir) seen = {}\n"
      "for i = 1, #list do seen[list[i]] = true end");
  // Three entries shows that the listing leaves out "." and "..".
  EXPECT_EQ(eval(*environment, "#list"), "3");
  EXPECT_EQ(eval(*environment, "seen['a.txt'] and seen.sub and seen.link"), "true");
  // A missing folder gives an empty table, not nil.
  EXPECT_EQ(eval(*environment, "type(fileUtils.getDirectoryContents(dir .. '/none'))"), "table");
  EXPECT_EQ(eval(*environment, "#fileUtils.getDirectoryContents(dir .. '/none')"), "0");

  EXPECT_EQ(eval(*environment, "fileUtils.fileExistsAtPath(dir .. '/a.txt')"), "true");
  EXPECT_EQ(eval(*environment, "fileUtils.fileExistsAtPath(dir .. '/none')"), "false");
  EXPECT_EQ(eval(*environment, "fileUtils.isDirectoryAtPath(dir .. '/sub')"), "true");
  EXPECT_EQ(eval(*environment, "fileUtils.isDirectoryAtPath(dir .. '/a.txt')"), "false");
  // A link to a file counts as a link, while the file itself does not.
  EXPECT_EQ(eval(*environment, "fileUtils.isSymLinkAtPath(dir .. '/link')"), "true");
  EXPECT_EQ(eval(*environment, "fileUtils.isSymLinkAtPath(dir .. '/a.txt')"), "false");
}

TEST_F(FileUtilsLuaTest, PathNamesAndFolders) {
  struct Case {
    const char* expression;
    const char* expected;
  };
  const Case cases[] = {
      {"fileUtils.fileNameFromPath('a/b/c.tar.gz')", "c.tar.gz"},
      {"fileUtils.fileExtensionFromPath('a/b/c.tar.gz')", ".tar.gz"},
      {"fileUtils.removeExtensionForPath('a/b/c.tar.gz')", "a/b/c"},
      {"fileUtils.fileNameFromPath(12)", "12"},
  };
  // The extension is taken from the first dot of the file name, so 'c.tar.gz' gives '.tar.gz' and
  // removing it leaves 'a/b/c'; a number argument is accepted in its string form.
  for (const Case& c : cases) EXPECT_EQ(eval(*environment, c.expression), c.expected) << c.expression;

  // The script functions must agree exactly with the C++ getSavePath and getResourcePath for the
  // same input.
  EXPECT_EQ(eval(*environment, "fileUtils.getSavePath('')"), getSavePath(""));
  EXPECT_EQ(eval(*environment, "fileUtils.getSavePath('x/y')"), getSavePath("x/y"));
  EXPECT_EQ(eval(*environment, "fileUtils.getResourcePath('scripts/')"), getResourcePath("scripts/"));

  run(*environment, "fileUtils.createDirectoriesIfNeededForDirPath(dir .. '/d1/d2')");
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/d1/d2"));
  // Only the parent folders of a file path are made; the file itself is not created.
  run(*environment, "fileUtils.createDirectoriesIfNeededForFilePath(dir .. '/f1/f2/file.txt')");
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/f1/f2"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/f1/f2/file.txt"));
}

TEST_F(FileUtilsLuaTest, ZipsUnzipsAndRemoves) {
  std::filesystem::create_directories(folder + "/src/sub");
  writeFile("src/a.txt", "alpha");
  writeFile("src/sub/b.txt", "beta");
  // zipDirectory and unzipArchive report success as true, and the nested file keeps its sub folder
  // through the round trip.
  EXPECT_EQ(eval(*environment, "fileUtils.zipDirectory(dir .. '/src', dir .. '/out.zip')"), "true");
  EXPECT_EQ(eval(*environment, "fileUtils.unzipArchive(dir .. '/out.zip', dir .. '/dst')"), "true");
  EXPECT_EQ(pelmora_test::fileContents(folder + "/dst/a.txt"), "alpha");
  EXPECT_EQ(pelmora_test::fileContents(folder + "/dst/sub/b.txt"), "beta");
  // A missing source folder gives false and writes no archive.
  EXPECT_EQ(eval(*environment, "fileUtils.zipDirectory(dir .. '/none', dir .. '/none.zip')"), "false");
  EXPECT_FALSE(std::filesystem::exists(folder + "/none.zip"));
  EXPECT_EQ(eval(*environment, "fileUtils.unzipArchive(dir .. '/none.zip', dir .. '/x')"), "false");

  EXPECT_EQ(eval(*environment, "fileUtils.removeFile(dir .. '/out.zip')"), "true");
  EXPECT_FALSE(std::filesystem::exists(folder + "/out.zip"));
  // Removing a second time gives false, since the path is already gone.
  EXPECT_EQ(eval(*environment, "fileUtils.removeFile(dir .. '/out.zip')"), "false");
  EXPECT_EQ(eval(*environment, "fileUtils.removeDirectory(dir .. '/dst')"), "true");
  EXPECT_FALSE(std::filesystem::exists(folder + "/dst"));
  EXPECT_EQ(eval(*environment, "fileUtils.removeDirectory(dir .. '/dst')"), "false");
}

// A script removing a tree that holds a link to a folder outside it, or removing such a link
// itself, leaves the outside folder whole.
TEST_F(FileUtilsLuaTest, RemoveDirectoryNeverFollowsALink) {
  const std::string outside = pelmora_test::makeTempDir("lua-outside");
  std::filesystem::create_directories(outside + "/sub");
  std::ofstream(outside + "/sub/keep.txt") << "keep";
  std::filesystem::create_directories(folder + "/tree/inner");
  // One link to the outside folder sits two levels inside the tree; a second, direct link is
  // itself the path being removed.
  std::filesystem::create_directory_symlink(outside, folder + "/tree/inner/link");
  std::filesystem::create_directory_symlink(outside, folder + "/direct");

  EXPECT_EQ(eval(*environment, "fileUtils.removeDirectory(dir .. '/tree')"), "true");
  EXPECT_FALSE(std::filesystem::exists(folder + "/tree"));
  EXPECT_EQ(eval(*environment, "fileUtils.removeDirectory(dir .. '/direct')"), "true");
  // symlink_status looks at the link itself, so this checks that the link is gone even though its
  // target still exists.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder + "/direct")));
  // The file in the outside folder is unchanged, so neither removal went through a link.
  EXPECT_EQ(pelmora_test::fileContents(outside + "/sub/keep.txt"), "keep");
}

TEST_F(FileUtilsLuaTest, WrongOrMissingArgumentsRaiseLuaErrors) {
  // Every function, called with a table or with an argument left out, raises the standard
  // bad-argument error instead of crashing or running with an empty path.
  const char* calls[] = {
      "fileUtils.fileSizeAtPath()",
      "fileUtils.fileExistsAtPath({})",
      "fileUtils.getDirectoryContents()",
      "fileUtils.getFileContents(nil)",
      "fileUtils.writeToFile(dir .. '/w.txt')",
      "fileUtils.writeToFile(nil, 'x')",
      "fileUtils.getSavePath()",
      "fileUtils.getResourcePath(true)",
      "fileUtils.createDirectoriesIfNeededForDirPath()",
      "fileUtils.createDirectoriesIfNeededForFilePath({})",
      "fileUtils.fileExtensionFromPath()",
      "fileUtils.removeExtensionForPath()",
      "fileUtils.fileNameFromPath(print)",
      "fileUtils.isDirectoryAtPath()",
      "fileUtils.isSymLinkAtPath()",
      "fileUtils.zipDirectory(dir)",
      "fileUtils.unzipArchive(dir .. '/a.zip')",
      "fileUtils.removeDirectory()",
      "fileUtils.removeFile({})",
      "fileUtils.openFile()",
      "fileUtils.serializeToFile(1)",
      "fileUtils.unserializeFromFile()",
  };
  for (const char* call : calls) {
    // errorOf runs each call under pcall; both the argument-position text and the expected type
    // must appear in the message.
    std::string error = errorOf(call);
    EXPECT_NE(error.find("bad argument #"), std::string::npos) << call << ": " << error;
    EXPECT_NE(error.find("string expected"), std::string::npos) << call << ": " << error;
  }
  // The writeToFile call that left out its contents raised before creating w.txt.
  EXPECT_FALSE(std::filesystem::exists(folder + "/w.txt"));
  // The environment stays usable after the errors.
  EXPECT_EQ(eval(*environment, "fileUtils.fileExistsAtPath(dir)"), "true");
}

}  // namespace
