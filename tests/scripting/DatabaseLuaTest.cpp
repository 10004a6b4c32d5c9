// The "DatabaseEnvironment" and "Database" Lua classes over real LMDB files.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "ScriptingTestSupport.h"
#include "common/TestSupport.h"
#include "foundation/Database.h"
#include "scripting/LuaSerialization.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/bind/Bind.h"

using namespace scripting_test;

namespace {

// A deep comparison the tests' Lua code uses.
const char* kDeepEqual =
    "function deepEqual(a, b)\n"
    "  if type(a) ~= type(b) then return false end\n"
    "  if type(a) ~= 'table' then return a == b end\n"
    "  for k, v in pairs(a) do if not deepEqual(v, b[k]) then return false end end\n"
    "  for k in pairs(b) do if a[k] == nil then return false end end\n"
    "  return true\n"
    "end\n";

// Each test gets a fresh temporary store and a Lua environment whose global "env" points at it, so
// no test sees data written by another.
class DatabaseLuaTest : public ::testing::Test {
 protected:
  // The order matters: the store must exist before its pointer is published as env, and deepEqual
  // and the global db must be defined before any test body runs Lua that uses them.
  void SetUp() override {
    store = std::make_unique<DatabaseEnvironment>(pelmora_test::makeTempDir("lua-db") + "/db", 8, 4);
    environment = std::make_unique<VXLuaEnvironment>(scriptsFolder(), "Test");
    vxbind::setGlobal(environment->state(), "env", store.get());
    run(*environment, kDeepEqual);
    run(*environment, "db = env:getDatabase('settings')");
  }
  // Wraps the statement in pcall and returns eval's rendering of pcall's second result, which on
  // failure is the error message; callers only check that it differs from "" or contains an
  // expected text.
  std::string errorOf(const std::string& statement) {
    return eval(*environment, "select(2, pcall(function() " + statement + " end))");
  }

  // Declared first, so it is built before the store and environment and destroyed after them,
  // capturing messages from SetUp through teardown.
  LogCapture log;
  std::unique_ptr<DatabaseEnvironment> store;
  // Declared after the store, so it is destroyed first and no Lua state outlives the
  // DatabaseEnvironment it points at.
  std::unique_ptr<VXLuaEnvironment> environment;
};

TEST_F(DatabaseLuaTest, ClassesExistAndCannotBeCreatedByScripts) {
  EXPECT_EQ(eval(*environment, "type(DatabaseEnvironment)"), "table");
  EXPECT_EQ(eval(*environment, "type(Database)"), "table");
  EXPECT_NE(errorOf("Database()"), "");
  EXPECT_NE(errorOf("DatabaseEnvironment()"), "");
  // Taking each method as a plain function and calling it with nil as self bypasses the colon
  // syntax, checking that every listed binding rejects a missing object.
  for (const char* method : {"hasKey", "allData", "setDataForKey", "startBulkTransaction"}) {
    EXPECT_NE(errorOf(std::string("local f = db.") + method + "; f(nil, 1)").find("calling function on nil object"),
              std::string::npos) << method;
  }
  // Passing env as self checks that the type check names both the expected and the actual class.
  EXPECT_NE(errorOf("local f = db.allData; f(env)").find("Database expected, got DatabaseEnvironment"),
            std::string::npos);
}

TEST_F(DatabaseLuaTest, GetDatabaseOpensTheScriptsTableOnce) {
  EXPECT_EQ(eval(*environment, "env:getDatabase('settings') == db"), "true");
  // Arguments are value first, then key: 'on' is stored under the key 'sound'.
  EXPECT_EQ(eval(*environment, "db:setDataForKey('on', 'sound')"), "true");
  // The engine sees the table under its prefixed name.
  Database* table = store->getDatabase("L_settings");
  EXPECT_FALSE(table->allData().empty());
  // The unprefixed name opens a different, empty table, so the script's write did not land there.
  EXPECT_TRUE(store->getDatabase("settings")->allData().empty());
  // A number name is treated the same as its string form, while a table name is rejected.
  EXPECT_EQ(eval(*environment, "env:getDatabase(5) == env:getDatabase('5')"), "true");
  EXPECT_NE(errorOf("env:getDatabase({})").find("string expected"), std::string::npos);
}

TEST_F(DatabaseLuaTest, ValuesRoundTripAndEqualKeysAreOneKey) {
  // Keys may be strings, tables or numbers, and values are stored whole, nested tables included.
  run(*environment,
      "t = { name = 'Tavi', age = 3, tags = { 'a', 'b' }, pos = { x = 1.5, y = -2 } }\n"
      "assert(db:setDataForKey(t, 'sapien'))\n"
      "assert(db:setDataForKey('by table', { 1, 2 }))\n"
      "assert(db:setDataForKey(42, 7))");
  EXPECT_EQ(eval(*environment, "deepEqual(db:dataForKey('sapien'), t)"), "true");
  EXPECT_EQ(eval(*environment, "db:dataForKey({ 1, 2 })"), "by table");
  EXPECT_EQ(eval(*environment, "db:dataForKey(7)"), "42");
  // The number 7 and the string '7' are different keys.
  EXPECT_EQ(eval(*environment, "db:dataForKey('7')"), "nil");
  // Tables built in different orders (different hash layouts) are the same key.
  run(*environment,
      "local k = {} for i = 1, 12 do k['f' .. i] = i end\n"
      "assert(db:setDataForKey('many', k))");
  // This table starts with fields f1 to f30 and then drops f13 to f30, leaving the same twelve
  // fields as the stored key but inserted in reverse. The lookup succeeds only if the key's stored
  // form does not depend on table traversal order.
  EXPECT_EQ(eval(*environment,
                 "(function() local k = {} for i = 30, 1, -1 do k['f' .. i] = i end "
                 "for i = 13, 30 do k['f' .. i] = nil end return db:dataForKey(k) end)()"),
            "many");
  // Absent keys.
  EXPECT_EQ(eval(*environment, "db:dataForKey('never')"), "nil");
  EXPECT_EQ(eval(*environment, "db:hasKey('never')"), "false");
  // Removing a key that was never stored still reports success.
  EXPECT_EQ(eval(*environment, "db:removeDataForKey('never')"), "true");
  // A nil value is stored like any other; removing takes removeDataForKey.
  EXPECT_EQ(eval(*environment, "db:setDataForKey(nil, 'empty')"), "true");
  EXPECT_EQ(eval(*environment, "db:hasKey('empty')"), "true");
  EXPECT_EQ(eval(*environment, "db:removeDataForKey('empty')"), "true");
  EXPECT_EQ(eval(*environment, "db:hasKey('empty')"), "false");
}

TEST_F(DatabaseLuaTest, AllDataReturnsEveryPair) {
  // An empty database gives an empty table rather than nil; nil comes only from a store that could
  // not open, as the last test shows.
  EXPECT_EQ(eval(*environment, "next(env:getDatabase('empty'):allData())"), "nil");
  EXPECT_EQ(eval(*environment, "type(env:getDatabase('empty'):allData())"), "table");
  run(*environment,
      "db:setDataForKey(1, 'a') db:setDataForKey({ z = true }, 'b') db:setDataForKey('x', 3)");
  // For example, the number 3 used as a key comes back as [3], next to the string keys a and b.
  EXPECT_EQ(eval(*environment, "deepEqual(db:allData(), { a = 1, b = { z = true }, [3] = 'x' })"), "true");
  // A stored nil key cannot be a table key: it is left out and the table stays usable.
  run(*environment, "db:setDataForKey('for nil', nil)");
  EXPECT_EQ(eval(*environment, "deepEqual(db:allData(), { a = 1, b = { z = true }, [3] = 'x' })"), "true");
  EXPECT_EQ(eval(*environment, "db:dataForKey(nil)"), "for nil");
  // The write after allData shows the database still accepts changes.
  EXPECT_EQ(eval(*environment, "db:setDataForKey(2, 'c')"), "true");
}

// A record whose stored value or key states a body too short for a value (here: eight zero bytes,
// an empty body) reads as nothing; before the fix the key just serialised for the lookup came
// back as the value.
TEST_F(DatabaseLuaTest, RecordsWithEmptyBodiesReadAsNothing) {
  run(*environment, "db:setDataForKey('kept', 'good')");
  Database* table = store->getDatabase("L_settings");
  // This record is written straight through the engine table, so it bypasses Lua serialization.
  const std::string emptyBody(8, '\0');
  // Serializing the Lua string 'broken' gives exactly the key bytes that dataForKey('broken') will
  // look up.
  const std::string key = serializeLuaValue(evalRef(*environment, "'broken'"));
  // setData takes the value first and the key second, the same order as the Lua binding.
  ASSERT_TRUE(table->setData(emptyBody, key));
  EXPECT_EQ(eval(*environment, "db:dataForKey('broken')"), "nil");
  EXPECT_TRUE(log.contains("Failed to unserialize object - "));

  const std::string value = serializeLuaValue(evalRef(*environment, "'orphan'"));
  // Now the key is the empty body and the value is valid; allData must drop this pair and still
  // return the good one.
  ASSERT_TRUE(table->setData(value, emptyBody));
  EXPECT_EQ(eval(*environment, "deepEqual(db:allData(), { good = 'kept' })"), "true");
}

TEST_F(DatabaseLuaTest, ABulkTransactionCoversEveryTableOfTheEnvironment) {
  run(*environment, "other = env:getDatabase('other')");
  // The transaction is opened through db but is the environment's, as bulkTransactionIsOpen on the
  // store shows.
  EXPECT_EQ(eval(*environment, "db:startBulkTransaction()"), "true");
  EXPECT_TRUE(store->bulkTransactionIsOpen());
  run(*environment, "assert(other:setDataForKey('in bulk', 1)) assert(db:setDataForKey('too', 2))");
  // Reads made while the transaction is open see writes made earlier in it.
  EXPECT_EQ(eval(*environment, "other:dataForKey(1)"), "in bulk");
  // Finishing through a different Database object closes the same transaction.
  EXPECT_EQ(eval(*environment, "other:finishBulkTransaction()"), "true");
  EXPECT_FALSE(store->bulkTransactionIsOpen());
  // After the finish, the write made through db inside the transaction is still readable.
  EXPECT_EQ(eval(*environment, "db:dataForKey(2)"), "too");
}

TEST_F(DatabaseLuaTest, ValuesWrittenInOneEnvironmentAreReadInAnotherOnAnotherThread) {
  run(*environment, "db:setDataForKey({ level = 4, name = 'north' }, { world = 1 })");
  std::string seen;
  // The second Lua environment shares only the DatabaseEnvironment with the first, so the value
  // can reach it only through storage.
  std::thread reader([&] {
    LogCapture threadLog;
    VXLuaEnvironment other(scriptsFolder(), "Logic");
    vxbind::setGlobal(other.state(), "env", store.get());
    seen = eval(other, "(function() local v = env:getDatabase('settings'):dataForKey({ world = 1 }) "
                       "return v.name .. ' ' .. v.level end)()");
  });
  // Joining before reading seen makes the thread's assignment visible here.
  reader.join();
  EXPECT_EQ(seen, "north 4");
}

}  // namespace

namespace {

// A store that could not be opened: every operation fails quietly for the script (logged), none
// raises a Lua error, and allData gives nil.
TEST(DatabaseLua, AStoreThatCannotOpenGivesFalseAndNil) {
  LogCapture log;
  const std::string folder = pelmora_test::makeTempDir("lua-db-bad");
  // A regular file named "file" makes folder/file/db an impossible path, so the store cannot open.
  std::FILE* blocker = std::fopen((folder + "/file").c_str(), "w");
  ASSERT_NE(blocker, nullptr);
  std::fclose(blocker);
  DatabaseEnvironment store(folder + "/file/db", 4, 4);
  ASSERT_FALSE(store.isOpen());
  VXLuaEnvironment environment(scriptsFolder(), "Test");
  vxbind::setGlobal(environment.state(), "env", &store);
  // getDatabase still returns an object, and each call on it is checked below.
  run(environment, "db = env:getDatabase('settings')");
  // Writes report false instead of raising a Lua error.
  EXPECT_EQ(eval(environment, "db:setDataForKey(1, 'a')"), "false");
  EXPECT_EQ(eval(environment, "db:dataForKey('a')"), "nil");
  EXPECT_EQ(eval(environment, "db:hasKey('a')"), "false");
  EXPECT_EQ(eval(environment, "db:allData()"), "nil");
}

}  // namespace
