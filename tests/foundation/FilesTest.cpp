/*
 * Tests the file helpers against what ends up on disk. Writes are expected to go through a sibling
 * ".tmp" file and leave none behind. A read adopts a lone ".tmp" but ignores one that sits beside
 * the target. Failures are logged or silent exactly as each test checks. Each test works in its
 * own temporary directory. Tests that need a process-wide limit, a kill or a read that might block
 * run it in a forked child, and the parent then inspects the files and any log the child wrote.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "common/TestSupport.h"
#include "foundation/Files.h"
#include "foundation/LogCapture.h"
#include "platform/FileSystem.h"

namespace {

using foundation_test::LogCapture;

// Reads the bytes on disk directly, so a test can see a ".tmp" file that getFileContents would
// adopt or ignore.
std::string readRaw(const std::string& path) {
  std::string contents;
  pelmora_test::readWholeFile(path, contents);
  return contents;
}

// Plants files with plain stdio, so a ".tmp" can be laid down without going through writeToFile.
void writeRaw(const std::string& path, const std::string& contents) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  std::fwrite(contents.data(), 1, contents.size(), file);
  std::fclose(file);
}

class FilesTest : public testing::Test {
 protected:
  // A fresh directory is made for every test when the fixture is constructed.
  std::string dir = pelmora_test::makeTempDir("pelmora-files");
};

TEST_F(FilesTest, WriteThenReadKeepsEveryByteAndLeavesNoTemporaryFile) {
  std::string path = dir + "/data.bin";
  // The explicit length of 9 keeps the embedded NULs, which would otherwise end the string at the
  // first '\0'. Together with the 0xff byte and the CR/LF pairs, it shows that no byte is altered
  // or translated.
  const std::string contents("a\0b\0\xff\n\r\nz", 9);
  writeToFile(path, contents);
  EXPECT_EQ(getFileContents(path), contents);
  EXPECT_FALSE(fileExistsAtPath(path + ".tmp"));

  // An empty write must still leave an existing, empty file, so the empty read below comes from a
  // file and not from a missing one.
  writeToFile(path, "");
  EXPECT_TRUE(fileExistsAtPath(path));
  EXPECT_EQ(getFileContents(path), "");
}

TEST_F(FilesTest, ReaderTakesUpALoneTemporaryFileButIgnoresItBesideTheTarget) {
  std::string path = dir + "/x";
  // With no target present, reading promotes the ".tmp": afterwards the target exists and the
  // ".tmp" is gone.
  writeRaw(path + ".tmp", "from tmp");
  EXPECT_EQ(getFileContents(path), "from tmp");
  EXPECT_TRUE(fileExistsAtPath(path));
  EXPECT_FALSE(fileExistsAtPath(path + ".tmp"));

  // Once the target exists, a newer ".tmp" beside it is neither read nor removed.
  writeRaw(path + ".tmp", "newer tmp");
  EXPECT_EQ(getFileContents(path), "from tmp");
  EXPECT_EQ(readRaw(path + ".tmp"), "newer tmp");

  // Both a missing path and a directory read as an empty string.
  EXPECT_EQ(getFileContents(dir + "/missing"), "");
  EXPECT_EQ(getFileContents(dir), "") << "a directory is not a readable file";
}

TEST_F(FilesTest, WriteWhoseTemporaryFileCannotBeCreatedDoesNothingSilently) {
  LogCapture log;
  // writeToFile does not create parent folders, and this failure is expected to log nothing.
  writeToFile(dir + "/no/such/folder/file", "x");
  EXPECT_FALSE(fileExistsAtPath(dir + "/no"));
  EXPECT_TRUE(log.messages().empty());
}

// A write that fails part-way (here: the file size limit) must not leave a partial ".tmp" that a
// later reader would take up, and must leave the old target alone. Run in a child process because
// the limit applies to the whole process.
TEST_F(FilesTest, FailedWriteLogsRemovesThePartialTemporaryFileAndKeepsTheTarget) {
  // The child opens its own log so the parent can look for the error message afterwards.
  std::string path = dir + "/config.xml";
  writeToFile(path, "old");
  std::string logPath = dir + "/child.log";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    openThreadLog(logPath);
    // With SIGXFSZ ignored, writing past the limit makes the write fail with an error instead of
    // killing the child.
    signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limits are both 1000 bytes, so the 5000-byte write fails part-way through.
    rlimit limit{1000, 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
    writeToFile(path, std::string(5000, 'n'));
    // _exit leaves the child without running exit handlers or test teardown that belong to the
    // parent.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A normal exit shows the child was not killed by the file size signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_FALSE(fileExistsAtPath(path + ".tmp"));
  EXPECT_EQ(getFileContents(path), "old");
  std::string log = readRaw(logPath);
  EXPECT_NE(log.find(":ERROR: writeToFile failed to write " + path), std::string::npos) << log;

  // With the target missing too, nothing partial is left for a reader to take.
  removeFile(path);
  // The second child opens no log; only the state of the files is checked.
  child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1000, 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
    writeToFile(path, std::string(5000, 'n'));
    _exit(0);
  }
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(getFileContents(path), "");
  EXPECT_FALSE(fileExistsAtPath(path));
}

// Kill a writer at random moments: what a reader finds afterwards is always one whole version.
TEST_F(FilesTest, KilledWriterNeverLeavesATruncatedFile) {
  std::string path = dir + "/world.json";
  // version(n) is a header carrying n, then 200000 + 37n copies of one letter, then a trailer. For
  // example, version(2) is "begin 2\n" followed by 200074 'c' and "\nend 2". Every version
  // therefore has a distinct length.
  auto version = [](int n) {
    std::string text = "begin " + std::to_string(n) + "\n";
    text += std::string(200000 + n * 37, static_cast<char>('a' + n % 26));
    return text + "\nend " + std::to_string(n);
  };
  // Parses n from the header and compares against the fully regenerated text, so a truncated file
  // or a mix of two versions fails.
  auto isWholeVersion = [&](const std::string& text) {
    size_t space = text.find(' ');
    size_t line = text.find('\n');
    if (text.rfind("begin ", 0) != 0 || line == std::string::npos) return false;
    int n = std::stoi(text.substr(space + 1, line - space - 1));
    return text == version(n);
  };
  // How long one write takes here, so the kills land inside writes and renames.
  auto started = std::chrono::steady_clock::now();
  writeToFile(path, version(1));
  // The +1 keeps the modulus in the sleep below from being zero when a write takes under a
  // microsecond.
  auto writeTime = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - started).count() + 1;
  // A fixed seed makes the kill delays the same on every run.
  std::mt19937 random(12345);
  int sawSecondVersion = 0;
  for (int round = 0; round < 25; ++round) {
    // The parent resets the target to version 0 at the start of each round.
    writeToFile(path, version(0));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      // The child finishes version 1 before signalling the parent, so every round has at least one
      // completed write before the kill. That is why all 25 rounds must find something other than
      // version 0.
      writeToFile(path, version(1));
      // Tell the parent one write is done; from now on it kills at a random moment.
      (void)!write(ready[1], "x", 1);
      // The child writes endlessly until it is killed; n % 1000 keeps the version sizes bounded.
      for (int n = 2;; ++n) writeToFile(path, version(n % 1000));
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    // Sleeping up to three write times spreads the kill over moments inside writes and renames.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (3 * writeTime)));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::string found = getFileContents(path);
    ASSERT_TRUE(isWholeVersion(found)) << "round " << round << ": " << found.size() << " bytes";
    if (found != version(0)) ++sawSecondVersion;
    // Clears any ".tmp" a killed write left behind, so each round starts with only the target.
    removeFile(path + ".tmp");
  }
  EXPECT_EQ(sawSecondVersion, 25) << "a completed write was lost";
}

TEST_F(FilesTest, MoveReplacesTheDestinationAndAMissingSourceKeepsIt) {
  writeRaw(dir + "/a", "A");
  writeRaw(dir + "/b", "B");
  // Moving onto an existing file replaces it. The second move below has no source and must leave
  // the destination unchanged.
  moveFileAtPathToPath(dir + "/a", dir + "/b");
  EXPECT_EQ(readRaw(dir + "/b"), "A");
  EXPECT_FALSE(fileExistsAtPath(dir + "/a"));
  moveFileAtPathToPath(dir + "/a", dir + "/b");
  EXPECT_EQ(readRaw(dir + "/b"), "A");
}

TEST_F(FilesTest, DirectoryListingHasEveryEntryButDotAndDotDot) {
  // A missing directory lists as empty.
  EXPECT_TRUE(getDirectoryContents(dir + "/missing").empty());
  writeRaw(dir + "/a", "");
  ASSERT_EQ(mkdir((dir + "/b").c_str(), 0755), 0);
  writeRaw(dir + "/.hidden", "");
  std::vector<std::string> names = getDirectoryContents(dir);
  // Sorted because the test does not depend on listing order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a", "b"}));
  EXPECT_TRUE(getDirectoryContents(dir + "/a").empty()) << "a file is not a directory";
}

TEST_F(FilesTest, RemoveDirectoryDeletesTheTreeButNotWhatLinksPointTo) {
  // A second directory outside the tree holds what the links point to.
  std::string outside = pelmora_test::makeTempDir("pelmora-outside");
  writeRaw(outside + "/keep.txt", "keep");
  std::string tree = dir + "/tree";
  createDirectoriesIfNeededForDirPath(tree + "/x/y");
  writeRaw(tree + "/x/y/f", "f");
  writeRaw(tree + "/g", "g");
  // One link to a directory, one to a file and one dangling. Removal must delete the links
  // themselves, not follow them.
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/x/dirlink").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (tree + "/filelink").c_str()), 0);
  ASSERT_EQ(symlink("/nowhere", (tree + "/dangling").c_str()), 0);

  EXPECT_TRUE(removeDirectory(tree));
  EXPECT_FALSE(fileExistsAtPath(tree));
  EXPECT_EQ(readRaw(outside + "/keep.txt"), "keep");
  // Removing a tree that is already gone reports false.
  EXPECT_FALSE(removeDirectory(tree));

  EXPECT_TRUE(removeFile(outside + "/keep.txt"));
  EXPECT_FALSE(removeFile(outside + "/keep.txt"));
}

// A link handed to removeDirectory (as a world folder or a mod folder can be) goes, and the folder
// it points to stays whole, with or without a trailing slash.
TEST_F(FilesTest, RemoveDirectoryOfALinkRemovesOnlyTheLink) {
  std::string outside = pelmora_test::makeTempDir("pelmora-outside");
  createDirectoriesIfNeededForDirPath(outside + "/sub");
  writeRaw(outside + "/keep.txt", "keep");
  writeRaw(outside + "/sub/deep.txt", "deep");
  // The link is recreated on each pass because the previous pass removed it.
  for (const char* suffix : {"", "/"}) {
    SCOPED_TRACE(suffix);
    std::string link = dir + "/link";
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    EXPECT_TRUE(removeDirectory(link + suffix));
    EXPECT_FALSE(fileExistsAtPath(link));
    EXPECT_EQ(readRaw(outside + "/keep.txt"), "keep");
    EXPECT_EQ(readRaw(outside + "/sub/deep.txt"), "deep");
  }
  // A plain file is not a folder: left alone.
  writeRaw(dir + "/file", "f");
  // removeDirectory on a regular file reports false and leaves its contents intact.
  EXPECT_FALSE(removeDirectory(dir + "/file"));
  EXPECT_EQ(readRaw(dir + "/file"), "f");
}

// A folder cannot be replaced by a file: the write reports it, and no complete ".tmp" stays behind
// for a later reader to take up.
TEST_F(FilesTest, WriteThatCannotReplaceTheTargetFailsAndRemovesTheTemporaryFile) {
  std::string path = dir + "/folder";
  // The target is a non-empty directory, so the finished ".tmp" cannot be renamed over it.
  createDirectoriesIfNeededForDirPath(path + "/inside");
  LogCapture log;
  EXPECT_FALSE(writeToFile(path, "x"));
  EXPECT_TRUE(isDirectoryAtPath(path + "/inside"));
  EXPECT_FALSE(fileExistsAtPath(path + ".tmp"));
  // Exactly one message is expected, and rfind(prefix, 0) == 0 checks that it starts with the
  // prefix.
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].rfind("ERROR: writeToFile failed to replace " + path + ": ", 0), 0u)
      << log.messages()[0];
  // A later write to a plain path still succeeds, so the failure left nothing in the way.
  EXPECT_TRUE(writeToFile(dir + "/plain", "y"));
}

// Reading whole files is for regular files: a FIFO would wait for a writer for ever and a device
// such as /dev/zero would never end. Each read runs in a child process that is killed if it does
// not return at once.
TEST_F(FilesTest, ReadingRefusesAnythingButARegularFileAtOnce) {
  // A link to the FIFO must be refused too, so the check applies to what the path resolves to.
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink((dir + "/fifo").c_str(), (dir + "/fifolink").c_str()), 0);
  for (const std::string& path : {dir + "/fifo", dir + "/fifolink", dir, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    const std::string logPath = dir + "/child.log";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      openThreadLog(logPath);
      // Caps the child's address space at 1 GiB, so a read that keeps growing fails in the child
      // instead of exhausting memory.
      rlimit memory{1ull << 30, 1ull << 30};
      setrlimit(RLIMIT_AS, &memory);
      // Exit code 0 means the read returned an empty result.
      _exit(getFileContents(path).empty() ? 0 : 1);
    }
    int status = 0;
    pid_t done = 0;
    // Polls for up to 500 × 10 ms = 5 s before treating the read as stuck.
    for (int i = 0; i < 500 && (done = waitpid(child, &status, WNOHANG)) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A child that is still running is killed and reaped before the failure is recorded, so no
    // process is left behind.
    if (done == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ADD_FAILURE() << "getFileContents did not return";
      continue;
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string log = readRaw(logPath);
    EXPECT_NE(log.find(":ERROR: getFileContents refused " + path + ": not a regular file"),
              std::string::npos)
        << log;
  }
}

TEST_F(FilesTest, AttributeQueries) {
  writeRaw(dir + "/ten", "0123456789");
  ASSERT_EQ(symlink((dir + "/ten").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(symlink(dir.c_str(), (dir + "/dirlink").c_str()), 0);
  // A size of -1 marks a missing path.
  struct Case {
    std::string path;
    int64_t size;
    bool exists, directory, symlink;
  };
  // The expected values show that size, existence and directory checks follow links, while
  // isSymLinkAtPath reports on the link itself.
  const Case cases[] = {
      {dir + "/missing", -1, false, false, false},
      {dir, 0, true, true, false},
      {dir + "/ten", 10, true, false, false},
      {dir + "/link", 10, true, false, true},
      {dir + "/dirlink", 0, true, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fileSizeAtPath(c.path), c.size) << c.path;
    EXPECT_EQ(fileExistsAtPath(c.path), c.exists) << c.path;
    EXPECT_EQ(isDirectoryAtPath(c.path), c.directory) << c.path;
    EXPECT_EQ(isSymLinkAtPath(c.path), c.symlink) << c.path;
  }
}

TEST_F(FilesTest, FileSizeIsTheRealSizeBeyondTwoGigabytes) {
  std::string path = dir + "/sparse";
  // 3 GiB + 5 = 3221225477 bytes, which is past the range of a signed 32-bit size.
  const int64_t size = (int64_t{3} << 30) + 5;
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  // ftruncate sets the size without writing data, so the large file costs little disk space.
  ASSERT_EQ(ftruncate(fileno(file), size), 0);
  std::fclose(file);
  EXPECT_EQ(fileSizeAtPath(path), size);
  removeFile(path);
}

TEST_F(FilesTest, CreateDirectoriesLogsEachOneItCreates) {
  ASSERT_EQ(mkdir((dir + "/a").c_str(), 0755), 0);
  // Backslashes are accepted as separators and build the same tree as slashes.
  for (std::string separator : {"/", "\\"}) {
    SCOPED_TRACE(separator);
    // Removing b on each pass makes both mkdir messages appear again. The directory a already
    // exists, so only b and c are logged.
    removeDirectory(dir + "/a/b");
    std::string input = dir + separator + "a" + separator + "b" + separator + "c";
    LogCapture log;
    createDirectoriesIfNeededForDirPath(input);
    EXPECT_TRUE(isDirectoryAtPath(dir + "/a/b/c"));
    // The messages use forward slashes even when the input used backslashes.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"mkdir:" + dir + "/a/b", "mkdir:" + dir + "/a/b/c"}));
  }

  LogCapture log;
  // For a file path, only the parent directories are created, never the file.
  createDirectoriesIfNeededForFilePath(dir + "/a/d/f.txt");
  EXPECT_TRUE(isDirectoryAtPath(dir + "/a/d"));
  EXPECT_FALSE(fileExistsAtPath(dir + "/a/d/f.txt"));
  // A bare file name has no directory part, so it creates and logs nothing.
  createDirectoriesIfNeededForFilePath("f.txt");
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"mkdir:" + dir + "/a/d"}));
}

TEST_F(FilesTest, CreateDirectoriesGoesOnPastOneItCannotCreate) {
  writeRaw(dir + "/file", "");
  LogCapture log;
  // dir/file is a regular file, so nothing can be created beneath it.
  std::string input = dir + "/file/x";
  createDirectoriesIfNeededForDirPath(input);
  // The attempt is logged first and the error second, and creation then stops without throwing.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"mkdir:" + input,
                                      "Error createDirectoriesIfNeededForDirPath for input path:" + input}));
}

// openFile goes through spawnDetached; a program that records its arguments shows that the path
// arrives as one argument, untouched by any shell.
TEST_F(FilesTest, SpawnedProgramGetsThePathAsOneArgument) {
  // If this path passed through a shell, the separators and substitutions would create extra files
  // or fail.
  const std::string tricky = dir + "/a b; touch injected $(id) `x` 'q\" | > &";
  ASSERT_TRUE(platform::spawnDetached("touch", {tricky}));
  for (int i = 0; i < 500 && !fileExistsAtPath(tricky); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fileExistsAtPath(tricky));
  // A single entry shows that nothing besides the one intended file was created.
  EXPECT_EQ(getDirectoryContents(dir).size(), 1u);
  // A program that cannot be started reports false.
  EXPECT_FALSE(platform::spawnDetached("pelmora-no-such-program", {"x"}));

  // An argument starting with '-' gets a "./" prefix so it cannot be read as an option. Absolute
  // and plain names pass through unchanged.
  EXPECT_EQ(platform::desktopOpenArgument("-rf"), "./-rf");
  EXPECT_EQ(platform::desktopOpenArgument("/a/-b"), "/a/-b");
  EXPECT_EQ(platform::desktopOpenArgument("a"), "a");
}

}  // namespace
