/*
 * Tests how DatabaseEnvironment sizes its LMDB map, caches tables by name, keeps data across
 * reopening and shares one bulk transaction among all its tables. The map size is checked two
 * ways: by the static rule directly, and through the log line and currentMapSizeMB after opening
 * or at a bulk start. Bulk tests read the raw data.mdb file to tell written-but-uncommitted data
 * from committed data. They also cover what commits a bulk: finishing it, creating or destroying a
 * table, and the environment's destructor. Each TEST_F gets a fresh folder and a captured thread
 * log from DatabaseTestBase.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "foundation/Database.h"
#include "foundation/DatabaseTestSupport.h"

namespace {

using pelmora_test::DatabaseTestBase;
// Bytes in one megabyte, so the storedBytes cases can be written as multiples of it.
constexpr uint64_t MB = 1048576;

class DatabaseEnvironmentTest : public DatabaseTestBase {};

// A plain TEST, since mapSizeForStoredData is called statically and needs no folder or log.
TEST(DatabaseMapSize, DoublesUntilFourMegabytesAreFreeAndStopsAt16384) {
  struct Case {
    uint64_t requestedMB;
    uint64_t storedBytes;
    uint64_t expectedMB;
  };
  // The rows pin this rule: raise the request to at least 4, then double while storedBytes exceeds
  // the size minus 4 MB, stopping once the size reaches 16384. For {0, 8192}: 4 − 4 = 0 and 8192 >
  // 0, so the size doubles to 8; 8192 ≤ 4 MB, so it stops.
  const Case cases[] = {
      {0, 8192, 8},                      // below 4 behaves as 4
      {1, 8192, 8},         {4, 8192, 8},     {16, 8192, 16},
      {4, 10 * MB, 16},                  // 4 -> 8 (10 > 4) -> 16 (10 <= 12)
      {8, 4 * MB, 8},                    // exactly size - 4 MB: the test is strictly greater
      {8, 4 * MB + 1, 16},
      {10000, 40000 * MB, 20000},        // not a power of two: ends above 16384, no further
      {8192, 100000 * MB, 16384},        // the doubling stops even though the data exceed it
      {16384, 100000 * MB, 16384},
  };
  // The streamed message names the failing row, which EXPECT_EQ alone would not show.
  for (const Case& c : cases) {
    EXPECT_EQ(DatabaseEnvironment::mapSizeForStoredData(c.requestedMB, c.storedBytes), c.expectedMB)
        << c.requestedMB << " MB with " << c.storedBytes << " bytes";
  }
}

TEST_F(DatabaseEnvironmentTest, NewEnvironmentOpensWithEightMegabytesForSmallRequests) {
  // A new file already holds 8192 bytes, more than the zero headroom of a 4 MB map, so every
  // request up to 4 ends at 8 MB.
  for (uint64_t requested : {0, 1, 2, 4}) {
    std::string path = envPath("small" + std::to_string(requested));
    DatabaseEnvironment env(path, 1, requested);
    ASSERT_TRUE(env.isOpen());
    EXPECT_EQ(env.currentMapSizeMB(), 8u);
    // 0.0078 is 8192 bytes in MB. newLogText returns only lines logged since its last call, so
    // each pass checks its own line.
    EXPECT_NE(newLogText().find("Found DB map size:0.0078MB Setting max map size to:8MB - " + path),
              std::string::npos)
        << logText();
  }
  // A 16 MB map leaves 12 MB free, so there is no doubling.
  DatabaseEnvironment large(envPath("large"), 1, 16);
  EXPECT_EQ(large.currentMapSizeMB(), 16u);
}

TEST_F(DatabaseEnvironmentTest, ReopeningSizesTheMapFromTheStoredData) {
  std::string path = envPath();
  // 105 values of 100000 bytes come to about 10 MB. That is more than an 8 MB map leaves free, but
  // within the 12 MB a 16 MB map leaves.
  std::string value(100000, 'v');
  {
    // The scope closes this environment, releasing the file before the reopen below.
    DatabaseEnvironment env(path, 32, 16);
    Database table(&env, "worldData");
    ASSERT_TRUE(table.startBulkTransaction());
    for (int i = 0; i < 105; ++i) ASSERT_TRUE(table.setData(value, "key" + std::to_string(i)));
    ASSERT_TRUE(table.finishBulkTransaction());
  }
  // Drops the first environment's log lines, so the check below sees only the reopening.
  newLogText();
  // Only 4 MB is requested; the 16 MB comes from the stored data.
  DatabaseEnvironment env(path, 32, 4);
  EXPECT_EQ(env.currentMapSizeMB(), 16u);
  EXPECT_NE(newLogText().find("Setting max map size to:16MB - " + path), std::string::npos);
  Database table(&env, "worldData");
  EXPECT_EQ(table.allData().size(), 105u);
}

TEST_F(DatabaseEnvironmentTest, BulkStartDoublesTheMapOnceWhenHeadroomIsShort) {
  DatabaseEnvironment env(envPath(), 4, 4);
  ASSERT_EQ(env.currentMapSizeMB(), 8u);
  Database* table = env.getDatabase("t");
  std::string value(100000, 'x');
  ASSERT_TRUE(env.startBulkTransaction());
  EXPECT_EQ(env.currentMapSizeMB(), 8u);  // nearly nothing stored yet
  // 50 × 100000 = 5,000,000 bytes, about 4.8 MB, which is more than the 4 MB that the 8 MB map
  // leaves free.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(table->setData(value, "k" + std::to_string(i)));
  // Already open: true, no growth check, no second transaction.
  EXPECT_TRUE(env.startBulkTransaction());
  EXPECT_EQ(env.currentMapSizeMB(), 8u);
  ASSERT_TRUE(env.finishBulkTransaction());
  EXPECT_TRUE(env.finishBulkTransaction());  // none open

  ASSERT_TRUE(env.startBulkTransaction());  // about 5 MB stored in an 8 MB map
  // 4.8 MB stored exceeds 8 − 4 = 4, so the map doubles once; 16 − 4 = 12 covers it, so it does
  // not double again.
  EXPECT_EQ(env.currentMapSizeMB(), 16u);
  ASSERT_TRUE(env.finishBulkTransaction());
  ASSERT_TRUE(env.startBulkTransaction());  // 5 MB in 16 MB: enough room
  EXPECT_EQ(env.currentMapSizeMB(), 16u);
  // The grown map takes more than the old 8 MB would have held.
  for (int i = 50; i < 100; ++i) ASSERT_TRUE(table->setData(value, "k" + std::to_string(i)));
  ASSERT_TRUE(env.finishBulkTransaction());
  EXPECT_EQ(table->allData().size(), 100u);
}

TEST_F(DatabaseEnvironmentTest, GetDatabaseCachesTablesByName) {
  DatabaseEnvironment env(envPath(), 32, 4);
  Database* settings = env.getDatabase("settings");
  // The same name gives the same pointer. The test holds only raw pointers and never frees them.
  EXPECT_EQ(env.getDatabase("settings"), settings);
  Database* other = env.getDatabase("other");
  EXPECT_NE(other, settings);
  EXPECT_EQ(settings->tableName(), "settings");

  ASSERT_TRUE(settings->setData("dark", "theme"));
  EXPECT_FALSE(other->hasKey("theme"));
}

TEST_F(DatabaseEnvironmentTest, DataSurvivesClosingAndReopening) {
  std::string path = envPath();
  {
    DatabaseEnvironment env(path, 32, 2);
    ASSERT_TRUE(env.getDatabase("app")->setData("1", "launches"));
    // A table built directly on the environment, outside its cache, is still a named table that
    // getDatabase finds after reopening.
    Database own(&env, "serverInternal");
    ASSERT_TRUE(own.setData("abc", "seed"));
  }
  DatabaseEnvironment env(path, 32, 2);
  EXPECT_EQ(env.getDatabase("app")->dataForKey("launches"), "1");
  EXPECT_EQ(env.getDatabase("serverInternal")->dataForKey("seed"), "abc");
}

TEST_F(DatabaseEnvironmentTest, BulkWritesAreSharedByTablesAndReachTheFileOnlyWhenFinished) {
  std::string path = envPath();
  DatabaseEnvironment env(path, 32, 4);
  Database* a = env.getDatabase("a");
  Database* b = env.getDatabase("b");
  const std::string marker = "marker-written-in-bulk-0123456789abcdef";

  // The bulk belongs to the environment, so starting it through b also takes a's writes.
  ASSERT_TRUE(b->startBulkTransaction());
  ASSERT_TRUE(a->setData(marker, "key"));
  EXPECT_EQ(a->dataForKey("key"), marker);  // readable at once through A
  EXPECT_TRUE(a->hasKey("key"));
  // dataFileContains scans data.mdb as raw bytes, so the marker is absent until the commit writes
  // it there.
  EXPECT_FALSE(dataFileContains(path, marker));
  ASSERT_TRUE(b->finishBulkTransaction());
  EXPECT_TRUE(dataFileContains(path, marker));
  EXPECT_EQ(a->dataForKey("key"), marker);
}

TEST_F(DatabaseEnvironmentTest, CommitListenersWriteIntoTheBulkTransactionJustBeforeItCommits) {
  std::string path = envPath();
  int runs = 0;
  {
    DatabaseEnvironment env(path, 8, 4);
    Database* table = env.getDatabase("t");
    // The listener runs while the bulk is still open, so its write joins the same commit and
    // replaces "early".
    env.addBulkCommitListener([&] {
      ++runs;
      EXPECT_TRUE(env.bulkTransactionIsOpen());
      table->setData("late" + std::to_string(runs), "k");
    });
    EXPECT_TRUE(env.finishBulkTransaction());  // nothing open: nothing to run
    EXPECT_EQ(runs, 0);
    ASSERT_TRUE(env.startBulkTransaction());
    table->setData("early", "k");
    EXPECT_TRUE(env.finishBulkTransaction());
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(table->dataForKey("k"), "late1");
    ASSERT_TRUE(env.startBulkTransaction());  // committed by the environment's destructor
    table->setData("early", "k");
  }
  // The destructor ran the listener once more before committing, which is why the reopened file
  // holds "late2".
  EXPECT_EQ(runs, 2);
  {
    DatabaseEnvironment env(path, 8, 4);
    EXPECT_EQ(env.getDatabase("t")->dataForKey("k"), "late2");
    // removeBulkCommitListener takes the token that add returned; once the listener is removed,
    // the finish below runs nothing and runs stays 2.
    const uint64_t token = env.addBulkCommitListener([&] { ++runs; });
    env.removeBulkCommitListener(token);
    ASSERT_TRUE(env.startBulkTransaction());
    EXPECT_TRUE(env.finishBulkTransaction());
  }
  EXPECT_EQ(runs, 2);
}

TEST_F(DatabaseEnvironmentTest, CreatingATableCommitsTheBulkTransaction) {
  std::string path = envPath();
  DatabaseEnvironment env(path, 32, 4);
  Database* a = env.getDatabase("a");
  const std::string first = "first-bulk-value-fedcba9876543210";
  const std::string later = "later-single-value-0011223344556677";

  ASSERT_TRUE(env.startBulkTransaction());
  ASSERT_TRUE(a->setData(first, "first"));
  EXPECT_FALSE(dataFileContains(path, first));
  Database* c = env.getDatabase("c");  // commits the bulk, does not restart it
  EXPECT_TRUE(c->isOpen());
  EXPECT_FALSE(env.bulkTransactionIsOpen());
  EXPECT_TRUE(dataFileContains(path, first));

  ASSERT_TRUE(a->setData(later, "later"));  // commits on its own
  EXPECT_TRUE(dataFileContains(path, later));
  // No bulk is open here, so finishing reports success.
  EXPECT_TRUE(env.finishBulkTransaction());
  EXPECT_EQ(a->dataForKey("first"), first);
}

TEST_F(DatabaseEnvironmentTest, DestroyingATableCommitsTheBulkTransaction) {
  std::string path = envPath();
  DatabaseEnvironment env(path, 32, 4);
  // Held in a unique_ptr so the table can be destroyed while the environment lives on.
  auto own = std::make_unique<Database>(&env, "own");
  const std::string value = "value-committed-by-destruction-42";
  ASSERT_TRUE(own->startBulkTransaction());
  ASSERT_TRUE(own->setData(value, "k"));
  own.reset();
  EXPECT_FALSE(env.bulkTransactionIsOpen());
  EXPECT_TRUE(dataFileContains(path, value));
}

TEST_F(DatabaseEnvironmentTest, BulkTransactionBelongsToTheThreadThatStartedIt) {
  DatabaseEnvironment env(envPath(), 32, 4);
  Database* table = env.getDatabase("t");
  ASSERT_TRUE(env.startBulkTransaction());
  ASSERT_TRUE(table->setData("bulk", "mine"));

  // Another thread can neither finish nor join it: it cannot commit, and its own write waits for
  // the write lock that the bulk transaction holds.
  std::promise<void> refused;
  std::future<void> refusedDone = refused.get_future();
  // env and table are captured by reference; both outlive the thread because join comes before the
  // scope ends.
  std::thread other([&] {
    EXPECT_FALSE(env.finishBulkTransaction());
    EXPECT_FALSE(env.startBulkTransaction());
    // Reported before the blocking write, so the main thread can wait on the refusals without
    // waiting on the write.
    refused.set_value();
    EXPECT_TRUE(table->setData("single", "theirs"));
  });
  // A bounded wait, so a thread stuck before its refusals fails the test instead of hanging it.
  ASSERT_EQ(refusedDone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(env.bulkTransactionIsOpen());
  // Gives the other thread's write time to run if it were not blocked, so a write that skipped the
  // lock would likely show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(table->hasKey("theirs"));  // still waiting
  // Committing releases the write lock, which lets the other thread's single write finish before
  // join.
  ASSERT_TRUE(env.finishBulkTransaction());
  other.join();
  EXPECT_EQ(table->dataForKey("mine"), "bulk");
  EXPECT_EQ(table->dataForKey("theirs"), "single");
}

TEST_F(DatabaseEnvironmentTest, EnvironmentThatCannotOpenRefusesEveryOperation) {
  std::string path = envPath("not-a-directory");
  { std::ofstream(path) << "a plain file"; }
  // The path is a plain file, so opening it as an environment folder fails.
  DatabaseEnvironment env(path, 32, 4);
  EXPECT_FALSE(env.isOpen());
  EXPECT_NE(newLogText().find(":mdb_env_open failed:20 - Not a directory"), std::string::npos)
      << logText();

  // getDatabase still returns a table object, which reports itself closed.
  Database* table = env.getDatabase("t");
  EXPECT_FALSE(table->isOpen());
  EXPECT_NE(newLogText().find(":mdb_txn_begin failed:22 - Invalid argument"), std::string::npos);
  EXPECT_FALSE(table->setData("v", "k"));
  EXPECT_EQ(table->dataForKey("k"), "");
  EXPECT_FALSE(table->hasKey("k"));
  EXPECT_TRUE(table->allData().empty());
  EXPECT_FALSE(env.startBulkTransaction());
  EXPECT_NE(newLogText().find(":mdb startTransaction failed:22 - Invalid argument"),
            std::string::npos);
  // Finishing with nothing open reports success even on an environment that failed to open.
  EXPECT_TRUE(env.finishBulkTransaction());
}

}  // namespace
