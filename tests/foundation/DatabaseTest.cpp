#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <memory>

#include "foundation/Database.h"
#include "foundation/DatabaseTestSupport.h"

namespace {

using pelmora_test::DatabaseTestBase;
using Pairs = std::map<std::string, std::string>;

class DatabaseTest : public DatabaseTestBase {
 protected:
  void SetUp() override {
    DatabaseTestBase::SetUp();
    env = std::make_unique<DatabaseEnvironment>(envPath(), 32, 4);
    table = env->getDatabase("table");
    newLogText();
  }
  void TearDown() override {
    env.reset();
    DatabaseTestBase::TearDown();
  }
  std::unique_ptr<DatabaseEnvironment> env;
  Database* table = nullptr;
};

TEST_F(DatabaseTest, StoresReplacesAndRemovesValues) {
  ASSERT_TRUE(table->isOpen());
  EXPECT_TRUE(table->setData("one", "key"));
  EXPECT_EQ(table->dataForKey("key"), "one");
  EXPECT_TRUE(table->setData("two", "key"));
  EXPECT_EQ(table->dataForKey("key"), "two");
  EXPECT_TRUE(table->hasKey("key"));

  EXPECT_TRUE(table->removeDataForKey("key"));
  EXPECT_FALSE(table->hasKey("key"));
  EXPECT_EQ(table->dataForKey("key"), "");

  // An empty value removes the key, and reports success also when it was absent.
  ASSERT_TRUE(table->setData("three", "key"));
  EXPECT_TRUE(table->setData("", "key"));
  EXPECT_FALSE(table->hasKey("key"));
  EXPECT_TRUE(table->setData("", "key"));
  EXPECT_EQ(newLogText(), "");
}

TEST_F(DatabaseTest, AbsentKeysAreQuietlyEmpty) {
  EXPECT_TRUE(table->removeDataForKey("missing"));
  EXPECT_EQ(table->dataForKey("missing"), "");
  EXPECT_FALSE(table->hasKey("missing"));
  EXPECT_TRUE(table->allData().empty());
  EXPECT_EQ(newLogText(), "");
}

TEST_F(DatabaseTest, KeysAndValuesKeepZeroBytes) {
  const std::string key("a\0b", 3);
  const std::string value("\0\0x\0", 4);
  ASSERT_TRUE(table->setData(value, key));
  EXPECT_EQ(table->dataForKey(key), value);
  EXPECT_FALSE(table->hasKey("a"));  // the key is not cut at its zero byte
  EXPECT_EQ(table->allData(), (Pairs{{key, value}}));
}

TEST_F(DatabaseTest, ListsPairsInKeyOrder) {
  for (const char* key : {"b", "a", "ab"}) ASSERT_TRUE(table->setData(std::string("v") + key, key));
  Pairs all = table->allData();
  std::vector<std::string> keys;
  for (const auto& pair : all) keys.push_back(pair.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "b"}));
  EXPECT_EQ(all["ab"], "vab");
}

TEST_F(DatabaseTest, EmptyKeysAreRefusedWithTheOperationsLine) {
  struct Case {
    const char* operation;
    std::function<bool()> call;  // true when the refusal result came back
  };
  const Case cases[] = {
      {"setData", [&] { return !table->setData("value", ""); }},
      {"setData", [&] { return !table->setData("", ""); }},  // the key is tested first
      {"removeDataForKey", [&] { return !table->removeDataForKey(""); }},
      {"dataForKey", [&] { return table->dataForKey("").empty(); }},
      {"hasKey", [&] { return !table->hasKey(""); }},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.call()) << c.operation;
    EXPECT_NE(newLogText().find(std::string(":Error, nil key in ") + c.operation + "\n"),
              std::string::npos)
        << c.operation;
  }
  EXPECT_TRUE(table->allData().empty());
}

TEST_F(DatabaseTest, KeysLongerThan511BytesFailAtTheLibrary) {
  const std::string longest(511, 'k');
  EXPECT_TRUE(table->setData("fits", longest));
  EXPECT_EQ(table->dataForKey(longest), "fits");

  const std::string tooLong(512, 'k');
  EXPECT_FALSE(table->setData("too long", tooLong));
  std::string expected = std::string(":mdb setData failed:") + std::to_string(MDB_BAD_VALSIZE) +
                         " - " + mdb_strerror(MDB_BAD_VALSIZE);
  EXPECT_NE(newLogText().find(expected), std::string::npos) << logText();
  EXPECT_EQ(table->dataForKey(tooLong), "");
  EXPECT_FALSE(table->hasKey(tooLong));
  EXPECT_EQ(newLogText(), "");
  // The failed write left the table usable.
  EXPECT_TRUE(table->setData("after", "next"));
  EXPECT_EQ(table->allData().size(), 2u);
}

TEST_F(DatabaseTest, TablesOfOneEnvironmentAreSeparate) {
  Database* other = env->getDatabase("other");
  ASSERT_TRUE(table->setData("mine", "k"));
  ASSERT_TRUE(other->setData("theirs", "k"));
  EXPECT_EQ(table->dataForKey("k"), "mine");
  EXPECT_EQ(other->dataForKey("k"), "theirs");
  ASSERT_TRUE(other->removeDataForKey("k"));
  EXPECT_EQ(table->dataForKey("k"), "mine");
}

TEST_F(DatabaseTest, ReadsInsideTheBulkTransactionSeeItsWrites) {
  ASSERT_TRUE(table->setData("before", "a"));
  ASSERT_TRUE(table->startBulkTransaction());
  ASSERT_TRUE(table->setData("during", "b"));
  ASSERT_TRUE(table->removeDataForKey("a"));
  EXPECT_EQ(table->allData(), (Pairs{{"b", "during"}}));
  ASSERT_TRUE(table->finishBulkTransaction());
  EXPECT_EQ(table->allData(), (Pairs{{"b", "during"}}));
}

// A table that cannot be created must not leave its transaction open: that transaction would
// hold the environment's write lock, and the next operation on any table would wait forever. Run
// in a child so that a regression fails on the alarm instead of hanging the test binary.
TEST_F(DatabaseTest, FailedTableCreationReleasesTheWriteLock) {
  std::string path = envPath("onetable");
  EXPECT_EXIT(
      {
        alarm(20);
        DatabaseEnvironment single(path, 1, 4);
        Database* first = single.getDatabase("first");
        if (!first->setData("v", "k")) std::exit(3);
        Database* second = single.getDatabase("second");  // only one named table allowed
        if (second->isOpen()) std::exit(4);
        // The refused table fails at the library and never writes into the main table.
        if (second->setData("v", "first")) std::exit(5);
        if (!second->dataForKey("k").empty()) std::exit(6);
        if (first->dataForKey("k") != "v" || !first->setData("w", "k2")) std::exit(7);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "mdb_dbi_open failed:-30791 - MDB_DBS_FULL");
}

}  // namespace
