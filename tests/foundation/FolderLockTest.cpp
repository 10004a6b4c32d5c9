// The lock a process holds on a folder for the rest of its life: another process is kept out
// until the holder ends, while the holder itself may ask again.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/TestSupport.h"
#include "platform/FolderLock.h"

namespace {

using platform::FolderLockResult;

// What lockFolderForThisProcess answers for `folder` in a forked child process.
FolderLockResult folderLockInAChild(const std::string& folder) {
  const pid_t child = fork();
  if (child == 0) _exit(static_cast<int>(platform::lockFolderForThisProcess(folder)));
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  return static_cast<FolderLockResult>(WEXITSTATUS(status));
}

TEST(FolderLock, KeepsOtherProcessesOutUntilTheHolderEnds) {
  const std::string folder = pelmora_test::makeTempDir("pelmora-folder-lock");
  // A child takes the lock and holds it until it is killed.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    const char answer = platform::lockFolderForThisProcess(folder) == FolderLockResult::Locked ? 'y' : 'n';
    (void)!write(ready[1], &answer, 1);
    while (true) pause();
  }
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'y');
  EXPECT_EQ(platform::lockFolderForThisProcess(folder), FolderLockResult::HeldElsewhere);
  EXPECT_EQ(folderLockInAChild(folder), FolderLockResult::HeldElsewhere);
  EXPECT_EQ(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator())
      << "the lock made a file in the folder";

  // Killed, the holder lets it go; this process takes it then, and asking again (by another
  // path to the same folder) finds it held by this process.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(platform::lockFolderForThisProcess(folder), FolderLockResult::Locked);
  EXPECT_EQ(platform::lockFolderForThisProcess(folder + "/."), FolderLockResult::Locked);
}

TEST(FolderLock, AFolderThatCannotBeOpenedFailsWithItsError) {
  const std::string folder = pelmora_test::makeTempDir("pelmora-folder-lock");
  int error = 0;
  EXPECT_EQ(platform::lockFolderForThisProcess(folder + "/missing", &error), FolderLockResult::Failed);
  EXPECT_EQ(error, ENOENT);
  error = 0;
  const std::string file = folder + "/file";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(platform::lockFolderForThisProcess(file, &error), FolderLockResult::Failed);
  EXPECT_EQ(error, ENOTDIR);
}

}  // namespace
