/*
 * Gives Lua scripts access to the engine's key-value databases. Each bound function turns its Lua
 * key, and for writes its value, into bytes with serializeLuaValue and passes them to Database.
 * Reads come back through deserializeLuaValue. allData is a raw C function: it walks an LMDB
 * cursor itself inside one read transaction and builds the result table pair by pair.
 * registerDatabaseClasses binds both classes into an environment's global namespace.
 */
#include "scripting/DatabaseLua.h"

#include <cmath>

#include "foundation/Database.h"
#include "foundation/Log.h"
#include "scripting/LuaSerialization.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/bind/Bind.h"

namespace {

Database* getDatabase(DatabaseEnvironment* environment, const std::string& name) {
  // A script's name "save" opens the table "L_save".
  return environment->getDatabase("L_" + name);
}

// The value comes first and the key second, matching the Lua call setDataForKey(value, key).
bool setDataForKey(Database* database, LuaRef value, LuaRef key) {
  std::string valueBytes = serializeLuaValue(value);
  std::string keyBytes = serializeLuaValue(key);
  return database->setData(std::move(valueBytes), std::move(keyBytes));
}

bool removeDataForKey(Database* database, LuaRef key) {
  return database->removeDataForKey(serializeLuaValue(key));
}

bool hasKey(Database* database, LuaRef key) { return database->hasKey(serializeLuaValue(key)); }

// Returns nil when nothing is stored under the key, because the bytes are then empty. It also
// returns nil when the stored bytes fail to deserialise, since deserializeLuaValue assigns value
// only on success.
LuaRef dataForKey(Database* database, LuaRef key) {
  std::string bytes = database->dataForKey(serializeLuaValue(key));
  LuaRef value(key.state());
  if (!bytes.empty()) deserializeLuaValue(value, std::move(bytes));
  return value;
}

// A value that can be a Lua table key (not nil, not NaN).
bool usableAsKey(const LuaRef& key) {
  // nil and NaN cannot index a Lua table; assigning table[key] with either would raise a Lua
  // error.
  if (key.isNil()) return false;
  if (key.isNumber()) return !std::isnan(key.cast<double>());
  return true;
}

// The walk is made here, in the calling state: the table's pairs, each deserialised into it.
LuaRef allDataOf(lua_State* L, Database* database) {
  // One transaction covers the whole walk, and every way out below finishes it. A null transaction
  // gives the script nil.
  MDB_txn* txn = database->startTransaction();
  if (!txn) return LuaRef(L);
  MDB_cursor* cursor = nullptr;
  int rc = mdb_cursor_open(txn, database->lmdbHandle(), &cursor);
  if (rc != 0) {
    VXLog("mdb allData failed:%d - %s", rc, mdb_strerror(rc));
    database->finishTransaction(txn);
    return LuaRef(L);
  }
  // The table is made only after the cursor opened, so a failed open returns nil rather than an
  // empty table.
  LuaRef table = LuaRef::newTable(L);
  try {
    MDB_val keyValue{0, nullptr};
    MDB_val dataValue{0, nullptr};
    // MDB_NEXT on a fresh cursor starts at the first entry. The loop therefore visits every pair
    // in key-byte order and stops at the end or on any error code.
    while (mdb_cursor_get(cursor, &keyValue, &dataValue, MDB_NEXT) == 0) {
      LuaRef key(L);
      LuaRef value(L);
      // The bytes are copied into strings because MDB_val points into database memory that is
      // valid only while the transaction is open.
      deserializeLuaValue(key, std::string(static_cast<const char*>(keyValue.mv_data), keyValue.mv_size));
      deserializeLuaValue(value,
                          std::string(static_cast<const char*>(dataValue.mv_data), dataValue.mv_size));
      // A key whose bytes fail to deserialise stays nil and lands here too. It is logged and
      // skipped instead of ending the walk.
      if (!usableAsKey(key)) {
        VXLog("ERROR:Database %s: skipped a stored key that reads back as nil or NaN",
              database->tableName().c_str());
        continue;
      }
      table[key] = value;
    }
  } catch (...) {
    // A script error in the unserializer: the transaction must not stay open.
    mdb_cursor_close(cursor);
    database->finishTransaction(txn);
    // Any exception from the walk closes the cursor and finishes the transaction before it
    // propagates to the caller.
    throw;
  }
  mdb_cursor_close(cursor);
  database->finishTransaction(txn);
  return table;
}

int allData(lua_State* L) {
  // As a raw function, allData fetches its Database from the call's self argument itself.
  auto* database = static_cast<Database*>(vxbind::getSelf(L, vxbind::classInfo<Database>()));
  // The table is built against the main thread of L's state and then pushed onto L as the single
  // result.
  allDataOf(vxbind::mainThreadOf(L), database).push(L);
  return 1;
}

bool startBulkTransaction(Database* database) { return database->startBulkTransaction(); }
bool finishBulkTransaction(Database* database) { return database->finishBulkTransaction(); }

}  // namespace

// Added for every environment as a Bindings setup in LuaEnvironmentSetups.cpp.
void registerDatabaseClasses(VXLuaEnvironment& environment) {
  vxbind::getGlobalNamespace(environment.state())
      .beginClass<DatabaseEnvironment>("DatabaseEnvironment")
      .addFunction("getDatabase", &getDatabase)
      .endClass()
      .beginClass<Database>("Database")
      .addFunction("setDataForKey", &setDataForKey)
      .addFunction("removeDataForKey", &removeDataForKey)
      .addFunction("dataForKey", &dataForKey)
      .addFunction("hasKey", &hasKey)
      .addFunction("allData", &allData)
      .addFunction("startBulkTransaction", &startBulkTransaction)
      .addFunction("finishBulkTransaction", &finishBulkTransaction)
      .endClass();
}
