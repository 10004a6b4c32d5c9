#pragma once
// Key-value stores over LMDB.
//
// A DatabaseEnvironment is one LMDB directory (data file and lock file) holding up to a fixed
// number of named tables. A Database is one such table of byte-string keys (1 to 511 bytes) and
// byte-string values (at least one byte), listed in LMDB's key order.
//
// Every table operation runs in a write transaction of its own, committed before the operation
// returns, unless the environment's bulk transaction is open: then the operations of every table
// of the environment made on the thread that started the bulk transaction join it, and nothing is
// committed until finishBulkTransaction. An LMDB write transaction belongs to the thread that began
// it, so the bulk transaction is bound to that thread: operations from other threads take their
// own write transaction (waiting for the bulk transaction to end), and only the owning thread can
// finish it.
//
// The memory map starts at the requested size (at least 4 MB) and doubles at opening until the
// stored data leave more than 4 MB free (while below 16384 MB), and at most once more at each bulk
// start. When LMDB reports the map full the process logs
// "Database map is full. Exiting, will resize on next launch." and exits with code 0; the next
// opening sizes the map from what is stored.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include <lmdb.h>

class Database;

class DatabaseEnvironment {
 public:
  // Opens (creating the directory and its parents when missing) the environment at `path`, able
  // to hold `maxDatabases` named tables, with a map of at least `mapSizeMB` megabytes. Failures
  // are logged; an environment that could not be opened refuses every table operation.
  DatabaseEnvironment(std::string path, uint32_t maxDatabases, uint64_t mapSizeMB);
  ~DatabaseEnvironment();

  DatabaseEnvironment(const DatabaseEnvironment&) = delete;
  DatabaseEnvironment& operator=(const DatabaseEnvironment&) = delete;

  // Begins the bulk write transaction on the calling thread if none is open (growing the map once
  // when the stored data leave less than 4 MB free). True when a bulk transaction of the calling
  // thread is open afterwards.
  bool startBulkTransaction();
  // Commits the bulk transaction if one is open. True when there was none or it committed; false
  // when the commit failed or the transaction belongs to another thread.
  bool finishBulkTransaction();

  // A function run on the committing thread right before the bulk transaction commits, still
  // inside it: the place to write what an owner gathered during the transaction. Returns the
  // token that removes it. Listeners must not start or finish transactions.
  uint64_t addBulkCommitListener(std::function<void()> listener);
  void removeBulkCommitListener(uint64_t token);

  // The table of that name, created on the first request and owned by the environment.
  Database* getDatabase(std::string name);

  bool isOpen() const { return mdbEnv != nullptr; }
  uint64_t currentMapSizeMB() const { return mapSizeMB; }
  const std::string& directoryPath() const { return path; }
  // True when a bulk transaction is open (on any thread).
  bool bulkTransactionIsOpen() const { return bulkTransaction.load(std::memory_order_acquire) != nullptr; }

  // The map size chosen at opening: `mapSizeMB` (at least 4) doubled while the stored data leave
  // less than 4 MB of the map free and the size is below 16384 MB.
  static uint64_t mapSizeForStoredData(uint64_t mapSizeMB, uint64_t storedBytes);

  // Logs the map-full line and ends the process with exit code 0. Nothing further is committed.
  [[noreturn]] static void mapFullStop();

 private:
  friend class Database;

  // The bulk transaction when it is open and was started by the calling thread, else null.
  MDB_txn* bulkTransactionOfThisThread() const {
    MDB_txn* txn = bulkTransaction.load(std::memory_order_acquire);
    if (txn && bulkThread.load(std::memory_order_relaxed) == std::this_thread::get_id()) return txn;
    return nullptr;
  }
  // mdb_txn_begin (read-write, no parent), or EINVAL when the environment is not open.
  int beginWriteTransaction(MDB_txn** txn);
  // The stored size in bytes: the pages up to and including the last one in use.
  uint64_t storedSizeBytes();

  MDB_env* mdbEnv = nullptr;
  std::atomic<MDB_txn*> bulkTransaction{nullptr};
  std::atomic<std::thread::id> bulkThread{};
  uint64_t mapSizeMB = 0;
  uint32_t pageSize = 4096;
  std::string path;
  std::map<std::string, Database*> databases;
  std::map<uint64_t, std::function<void()>> bulkCommitListeners;
  uint64_t nextBulkCommitListener = 1;
};

class Database {
 public:
  // Opens or creates the table `name` in `environment` in a transaction of its own; an open bulk
  // transaction of the environment is committed first (and not started again).
  Database(DatabaseEnvironment* environment, std::string name);
  // Commits an open bulk transaction of the environment, then closes the table handle.
  ~Database();

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Stores `data` under `key`; an empty value removes the key. Note the argument order. The bytes
  // are copied into the table: the caller's buffers may be reused as soon as it returns.
  bool setData(std::string_view data, std::string_view key);
  // True when the key is gone afterwards, also when it was never there.
  bool removeDataForKey(std::string_view key);
  // The value, or an empty string when there is none.
  std::string dataForKey(std::string_view key);
  bool hasKey(std::string_view key);
  // Every pair of the table, in key order.
  std::map<std::string, std::string> allData();

  bool startBulkTransaction() { return environment->startBulkTransaction(); }
  bool finishBulkTransaction() { return environment->finishBulkTransaction(); }

  bool isOpen() const { return opened; }
  const std::string& tableName() const { return name; }
  DatabaseEnvironment* owningEnvironment() const { return environment; }

  // The transaction of one operation: the calling thread's bulk transaction, else a fresh write
  // transaction (null when it cannot begin, logged).
  MDB_txn* startTransaction();
  // Commits a transaction from startTransaction unless it is the bulk transaction.
  bool finishTransaction(MDB_txn* transaction);
  // The LMDB handle of the table, for walks made by other code inside startTransaction's
  // transaction (a table that never opened gives a handle LMDB refuses).
  MDB_dbi lmdbHandle() const { return handle(); }

 private:
  // The handle passed to LMDB: a table that never opened passes one that LMDB refuses, so its
  // operations fail at the library instead of reaching the environment's main table (handle 0).
  MDB_dbi handle() const { return opened ? dbi : kUnusableDbi; }
  static constexpr MDB_dbi kUnusableDbi = 0xffffffffu;

  MDB_dbi dbi = 0;
  std::string name;
  DatabaseEnvironment* environment;
  bool opened = false;
};
