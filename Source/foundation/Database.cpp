/*
 * Runs each table operation in LMDB. An operation gets a transaction from startTransaction, does
 * one put, delete, get or cursor walk, and hands the transaction back to finishTransaction.
 * finishTransaction commits it unless it is the calling thread's bulk transaction, which only the
 * environment commits. The constructor and destructor both ask the environment to finish its bulk
 * transaction before touching the table handle. A map-full result from a put or a commit ends the
 * process through mapFullStop.
 */
#include "foundation/Database.h"

#include "foundation/Log.h"

namespace {

void logStepFailure(const char* step, int code) {
  VXLog("%s failed:%d - %s", step, code, mdb_strerror(code));
}

MDB_val valueOf(std::string_view bytes) {
  // MDB_val carries a non-const pointer, so the view's const is cast away. No bytes are copied, so
  // the view's storage must outlive the LMDB call.
  return MDB_val{bytes.size(), const_cast<char*>(bytes.data())};
}

}  // namespace

Database::Database(DatabaseEnvironment* environment_, std::string name_)
    : name(std::move(name_)), environment(environment_) {
  // The table is opened in a transaction of its own, never inside the bulk transaction.
  environment->finishBulkTransaction();

  MDB_txn* txn = nullptr;
  // Opening a named table needs a write transaction. On every failure below, opened stays false,
  // so handle() keeps giving the unusable handle.
  int rc = environment->beginWriteTransaction(&txn);
  if (rc != 0) {
    logStepFailure("mdb_txn_begin", rc);
    return;
  }
  MDB_dbi opening = 0;
  rc = mdb_dbi_open(txn, name.c_str(), MDB_CREATE, &opening);
  if (rc != 0) {
    logStepFailure("mdb_dbi_open", rc);
    // Left open, the transaction would hold the environment's write lock for good.
    mdb_txn_abort(txn);
    return;
  }
  // dbi is stored before the commit, but it is only used once opened becomes true.
  dbi = opening;
  rc = mdb_txn_commit(txn);
  if (rc != 0) {
    logStepFailure("mdb_txn_commit", rc);
    return;
  }
  opened = true;
}

Database::~Database() {
  environment->finishBulkTransaction();
  // The handle is closed only when the table really opened and the environment is still open.
  if (opened && environment->mdbEnv) mdb_dbi_close(environment->mdbEnv, dbi);
}

MDB_txn* Database::startTransaction() {
  // Joining the bulk transaction means this operation's writes are visible to later reads on this
  // thread but are committed only by finishBulkTransaction.
  if (MDB_txn* bulk = environment->bulkTransactionOfThisThread()) return bulk;
  MDB_txn* txn = nullptr;
  int rc = environment->beginWriteTransaction(&txn);
  if (rc != 0) {
    logStepFailure("mdb startTransaction", rc);
    return nullptr;
  }
  return txn;
}

bool Database::finishTransaction(MDB_txn* transaction) {
  // Committing the bulk transaction here would free it while the environment still points to it,
  // so this only reports success.
  if (transaction == environment->bulkTransactionOfThisThread()) return true;
  int rc = mdb_txn_commit(transaction);
  if (rc == 0) return true;
  VXLog("finishTransaction failed:%d - %s", rc, mdb_strerror(rc));
  if (rc == MDB_MAP_FULL) DatabaseEnvironment::mapFullStop();
  return false;
}

bool Database::setData(std::string_view data, std::string_view key) {
  if (key.empty()) {
    VXLog("Error, nil key in setData");
    return false;
  }
  // Empty values are never stored, so hasKey and dataForKey can treat a zero-length value as
  // absent.
  if (data.empty()) return removeDataForKey(key);

  MDB_txn* txn = startTransaction();
  if (!txn) return false;
  MDB_val keyValue = valueOf(key);
  MDB_val dataValue = valueOf(data);
  int rc = mdb_put(txn, handle(), &keyValue, &dataValue, 0);
  if (rc == 0) return finishTransaction(txn);

  VXLog("mdb setData failed:%d - %s", rc, mdb_strerror(rc));
  // The transaction is still handed back so that a standalone one does not stay open holding the
  // write lock. Its result is ignored because the put already failed.
  finishTransaction(txn);
  if (rc == MDB_MAP_FULL) DatabaseEnvironment::mapFullStop();
  return false;
}

bool Database::removeDataForKey(std::string_view key) {
  if (key.empty()) {
    VXLog("Error, nil key in removeDataForKey");
    return false;
  }
  MDB_txn* txn = startTransaction();
  if (!txn) return false;
  MDB_val keyValue = valueOf(key);
  int rc = mdb_del(txn, handle(), &keyValue, nullptr);
  const bool committed = finishTransaction(txn);
  // A missing key counts as removed. Removing a never-stored key returns true when the commit
  // succeeds.
  if (rc == 0 || rc == MDB_NOTFOUND) return committed;
  VXLog("mdb removeObject failed:%d - %s", rc, mdb_strerror(rc));
  return false;
}

std::string Database::dataForKey(std::string_view key) {
  if (key.empty()) {
    VXLog("Error, nil key in dataForKey");
    return std::string();
  }
  MDB_txn* txn = startTransaction();
  if (!txn) return std::string();
  MDB_val keyValue = valueOf(key);
  MDB_val dataValue{0, nullptr};
  std::string result;
  // The library's pointer is valid only until the transaction ends: copy first.
  if (mdb_get(txn, handle(), &keyValue, &dataValue) == 0 && dataValue.mv_size > 0) {
    result.assign(static_cast<const char*>(dataValue.mv_data), dataValue.mv_size);
  }
  finishTransaction(txn);
  return result;
}

bool Database::hasKey(std::string_view key) {
  if (key.empty()) {
    VXLog("Error, nil key in hasKey");
    return false;
  }
  MDB_txn* txn = startTransaction();
  if (!txn) return false;
  MDB_val keyValue = valueOf(key);
  MDB_val dataValue{0, nullptr};
  // A stored zero-length value would count as absent, which matches setData's rule.
  bool found = mdb_get(txn, handle(), &keyValue, &dataValue) == 0 && dataValue.mv_size > 0;
  finishTransaction(txn);
  return found;
}

std::map<std::string, std::string> Database::allData() {
  std::map<std::string, std::string> result;
  MDB_txn* txn = startTransaction();
  if (!txn) return result;
  MDB_cursor* cursor = nullptr;
  // A cursor that cannot open gives an empty map, the same as an empty table.
  if (mdb_cursor_open(txn, handle(), &cursor) != 0) {
    finishTransaction(txn);
    return result;
  }
  MDB_val keyValue{0, nullptr};
  MDB_val dataValue{0, nullptr};
  // Pairs arrive in key order, so each insertion goes at the end.
  while (mdb_cursor_get(cursor, &keyValue, &dataValue, MDB_NEXT) == 0) {
    result.emplace_hint(result.end(),
                        std::string(static_cast<const char*>(keyValue.mv_data), keyValue.mv_size),
                        std::string(static_cast<const char*>(dataValue.mv_data), dataValue.mv_size));
  }
  // The cursor is closed while its transaction is still live, before finishTransaction may commit
  // it.
  mdb_cursor_close(cursor);
  finishTransaction(txn);
  return result;
}
