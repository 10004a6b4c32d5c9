// Paths that end a process: the map-full stop and a kill in the middle of writing. Each runs the
// writer in a child process and checks in the parent what the next opening finds.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "foundation/Database.h"
#include "foundation/DatabaseTestSupport.h"

namespace {

using pelmora_test::DatabaseTestBase;

class DatabaseProcessTest : public DatabaseTestBase {};

std::string indexedKey(const char* prefix, int i) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%06d", prefix, i);
  return text;
}

// A value whose every byte depends on the index, so a torn or misplaced page shows.
std::string indexedValue(int i, size_t size) {
  std::string value(size, '\0');
  for (size_t b = 0; b < size; ++b) value[b] = static_cast<char>('a' + (i * 7 + b) % 26);
  return value;
}

constexpr size_t kLargeValue = 100000;
constexpr int kCommittedBeforeBulk = 55;  // about 5.5 MB

TEST_F(DatabaseProcessTest, MapFullInsideBulkExitsCleanlyAndTheNextOpeningGrows) {
  std::string path = envPath();
  EXPECT_EXIT(
      {
        DatabaseEnvironment env(path, 32, 4);  // an 8 MB map
        Database* table = env.getDatabase("world");
        env.startBulkTransaction();
        for (int i = 0; i < kCommittedBeforeBulk; ++i)
          table->setData(indexedValue(i, kLargeValue), indexedKey("pre", i));
        if (!env.finishBulkTransaction()) std::exit(3);
        env.startBulkTransaction();  // grows to 16 MB, which the loop overfills
        for (int i = 0; i < 1000; ++i)
          table->setData(indexedValue(i, kLargeValue), indexedKey("bulk", i));
        std::exit(4);
      },
      testing::ExitedWithCode(0), "Database map is full\\. Exiting, will resize on next launch\\.");

  DatabaseEnvironment env(path, 32, 4);
  EXPECT_EQ(env.currentMapSizeMB(), 16u);
  EXPECT_NE(logText().find("Setting max map size to:16MB - " + path), std::string::npos);
  auto all = env.getDatabase("world")->allData();
  ASSERT_EQ(all.size(), static_cast<size_t>(kCommittedBeforeBulk));  // nothing of the lost bulk
  for (int i = 0; i < kCommittedBeforeBulk; ++i)
    EXPECT_EQ(all[indexedKey("pre", i)], indexedValue(i, kLargeValue)) << i;
  // The grown map takes what did not fit before.
  Database* table = env.getDatabase("world");
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(table->setData(indexedValue(i, kLargeValue), indexedKey("more", i)));
}

TEST_F(DatabaseProcessTest, MapFullOnSingleWritesKeepsEveryCommittedWrite) {
  std::string path = envPath();
  EXPECT_EXIT(
      {
        DatabaseEnvironment env(path, 32, 4);
        Database* table = env.getDatabase("world");
        for (int i = 0; i < 1000; ++i) {
          if (!table->setData(indexedValue(i, kLargeValue), indexedKey("single", i))) std::exit(3);
        }
        std::exit(4);
      },
      testing::ExitedWithCode(0), "Database map is full\\. Exiting, will resize on next launch\\.");

  DatabaseEnvironment env(path, 32, 4);
  EXPECT_EQ(env.currentMapSizeMB(), 16u);
  auto all = env.getDatabase("world")->allData();
  ASSERT_GT(all.size(), 60u);
  int i = 0;
  for (const auto& pair : all) {  // a gapless prefix of the writes, each intact
    EXPECT_EQ(pair.first, indexedKey("single", i));
    EXPECT_EQ(pair.second, indexedValue(i, kLargeValue));
    ++i;
  }
}

// Runs a child that writes key i to table "alpha" and then to "beta", each its own committed
// transaction, reporting i through the pipe once both returned; kills it with SIGKILL after
// `killAfter` reports. Returns the last index the child reported, or -1.
int writeUntilKilled(const std::string& path, int firstIndex, int killAfter) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    DatabaseEnvironment env(path, 32, 64);
    Database* alpha = env.getDatabase("alpha");
    Database* beta = env.getDatabase("beta");
    for (int i = firstIndex;; ++i) {
      if (!alpha->setData(indexedValue(i, 200), indexedKey("k", i))) _exit(3);
      if (!beta->setData(indexedValue(i + 1, 300 + i % 50), indexedKey("k", i))) _exit(3);
      if (write(fds[1], &i, sizeof i) != sizeof i) _exit(4);
    }
  }
  close(fds[1]);
  int last = -1;
  int reports = 0;
  int value = 0;
  while (read(fds[0], &value, sizeof value) == sizeof value) {
    last = value;
    if (++reports == killAfter) kill(child, SIGKILL);
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
  return last;
}

TEST_F(DatabaseProcessTest, KillDuringSingleWritesLosesAtMostTheWriteInFlight) {
  std::string path = envPath();
  int next = 0;
  for (int round = 0; round < 3; ++round) {
    int last = writeUntilKilled(path, next, 150 + 70 * round);
    ASSERT_GE(last, next) << "round " << round;

    DatabaseEnvironment env(path, 32, 64);
    auto alpha = env.getDatabase("alpha")->allData();
    auto beta = env.getDatabase("beta")->allData();
    // Every reported write is there; beyond it at most the one in flight (alpha first).
    size_t reported = static_cast<size_t>(last + 1);
    EXPECT_GE(alpha.size(), reported);
    EXPECT_LE(alpha.size(), reported + 1);
    EXPECT_GE(beta.size(), reported);
    EXPECT_LE(beta.size(), alpha.size());
    int i = 0;
    for (const auto& pair : alpha) {
      ASSERT_EQ(pair.first, indexedKey("k", i));
      ASSERT_EQ(pair.second, indexedValue(i, 200)) << i;
      ++i;
    }
    i = 0;
    for (const auto& pair : beta) {
      ASSERT_EQ(pair.first, indexedKey("k", i));
      ASSERT_EQ(pair.second, indexedValue(i + 1, 300 + i % 50)) << i;
      ++i;
    }
    // The reopened tables take writes again; the next child goes on after the last full pair.
    next = static_cast<int>(beta.size());
    ASSERT_TRUE(env.getDatabase("alpha")->setData(indexedValue(next, 200), indexedKey("k", next)));
  }
}

}  // namespace
