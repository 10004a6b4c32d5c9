/*
 * Opens one LMDB environment, sizes its memory map from what is already stored, and manages the
 * single bulk write transaction that Database operations on the owning thread join. The
 * constructor creates, configures and opens the environment, measures the pages in use and doubles
 * the map size as needed before setting it. startBulkTransaction may double it once more before
 * beginning. finishBulkTransaction runs the commit listeners inside the transaction, clears the
 * shared pointer and thread id, then commits. Tables made by getDatabase are owned here and
 * deleted on destruction.
 */
#include <cerrno>
#include <cstdlib>

#include "foundation/Database.h"
#include "foundation/Files.h"
#include "foundation/Log.h"

namespace {

constexpr uint64_t kBytesPerMB = 1048576;
constexpr uint64_t kMinimumMapSizeMB = 4;
constexpr uint64_t kHeadroomBytes = 0x400000;  // 4 MB left free in the map
constexpr uint64_t kLargestDoubledMapSizeMB = 16384;

void logFailure(const char* step, int code) {
  VXLog("%s failed:%d - %s", step, code, mdb_strerror(code));
}

}  // namespace

DatabaseEnvironment::DatabaseEnvironment(std::string path_, uint32_t maxDatabases,
                                         uint64_t mapSizeMB_)
    : path(std::move(path_)) {
  // A request below 4 MB is raised. For example, 1 becomes 4.
  mapSizeMB = mapSizeMB_ < kMinimumMapSizeMB ? kMinimumMapSizeMB : mapSizeMB_;

  // Without MDB_NOSUBDIR, LMDB opens a directory that must already exist.
  createDirectoriesIfNeededForDirPath(path);

  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc != 0) {
    logFailure("mdb_env_create", rc);
    return;
  }
  // LMDB accepts this only before mdb_env_open.
  rc = mdb_env_set_maxdbs(env, maxDatabases);
  if (rc != 0) {
    logFailure("mdb_env_set_maxdbs", rc);
    mdb_env_close(env);
    return;
  }
  rc = mdb_env_open(env, path.c_str(), 0, 0664);
  if (rc != 0) {
    VXLog("mdb_env_open failed:%d - %s", rc, mdb_strerror(rc));
    // The library requires a handle whose opening failed to be closed; the environment then stays
    // not open and its tables refuse work.
    mdb_env_close(env);
    return;
  }
  mdbEnv = env;

  MDB_stat stat{};
  // storedSizeBytes multiplies by this page size. 4096 stays when the stat fails.
  if (mdb_env_stat(mdbEnv, &stat) == 0 && stat.ms_psize != 0) pageSize = stat.ms_psize;
  uint64_t stored = storedSizeBytes();

  mapSizeMB = mapSizeForStoredData(mapSizeMB, stored);

  // The megabyte conversion is for the log line only.
  float storedMB = static_cast<float>(stored) * (1.0f / 1024.0f) * (1.0f / 1024.0f);
  VXLog("Found DB map size:%.4fMB Setting max map size to:%zuMB - %s", storedMB,
        static_cast<size_t>(mapSizeMB), path);

  // On failure the environment stays open with LMDB's current map size.
  rc = mdb_env_set_mapsize(mdbEnv, static_cast<size_t>(mapSizeMB * kBytesPerMB));
  if (rc != 0) logFailure("mdb_env_set_mapsize", rc);
}

DatabaseEnvironment::~DatabaseEnvironment() {
  // Bulk work is committed first. Tables are deleted before mdb_env_close because their
  // destructors close their handles through mdbEnv.
  finishBulkTransaction();
  for (auto& entry : databases) delete entry.second;
  databases.clear();
  if (mdbEnv) {
    mdb_env_close(mdbEnv);
    mdbEnv = nullptr;
  }
}

uint64_t DatabaseEnvironment::mapSizeForStoredData(uint64_t sizeMB, uint64_t storedBytes) {
  if (sizeMB < kMinimumMapSizeMB) sizeMB = kMinimumMapSizeMB;
  // Worked example: a request of 4 MB with 3 MB stored gives 3145728 > 0, so the size doubles to
  // 8. Then 3145728 > 4194304 is false, so the result is 8. The cap only stops further doubling:
  // 10000 with a huge store gives 20000.
  while (storedBytes > sizeMB * kBytesPerMB - kHeadroomBytes && sizeMB < kLargestDoubledMapSizeMB) {
    sizeMB *= 2;
  }
  return sizeMB;
}

uint64_t DatabaseEnvironment::storedSizeBytes() {
  MDB_envinfo info{};
  if (!mdbEnv || mdb_env_info(mdbEnv, &info) != 0) return 0;
  // me_last_pgno is the last page number in use, counted from 0. For example, 255 with 4096-byte
  // pages gives 256 × 4096 = 1 MB.
  return (static_cast<uint64_t>(info.me_last_pgno) + 1) * pageSize;
}

int DatabaseEnvironment::beginWriteTransaction(MDB_txn** txn) {
  *txn = nullptr;
  // EINVAL lets callers log an ordinary error code for an environment that never opened.
  if (!mdbEnv) return EINVAL;
  return mdb_txn_begin(mdbEnv, nullptr, 0, txn);
}

bool DatabaseEnvironment::startBulkTransaction() {
  // A second start on the owning thread succeeds without nesting.
  if (bulkTransaction.load(std::memory_order_acquire)) {
    if (bulkThread.load(std::memory_order_relaxed) == std::this_thread::get_id()) return true;
    VXLog("ERROR: startBulkTransaction: the bulk transaction of %s is open on another thread",
          path);
    return false;
  }

  if (mdbEnv) {
    uint64_t stored = storedSizeBytes();
    // Only one doubling happens even when more is due. For example, 4 MB with 20 MB stored
    // computes 32 but sets 8.
    if (mapSizeForStoredData(mapSizeMB, stored) > mapSizeMB) {
      mapSizeMB *= 2;
      int rc = mdb_env_set_mapsize(mdbEnv, static_cast<size_t>(mapSizeMB * kBytesPerMB));
      if (rc != 0) {
        logFailure("mdb_env_set_mapsize", rc);
        return false;
      }
    }
  }

  MDB_txn* txn = nullptr;
  int rc = beginWriteTransaction(&txn);
  if (rc != 0) {
    logFailure("mdb startTransaction", rc);
    return false;
  }
  // The thread id is stored before the release store of the pointer. Any thread whose acquire load
  // sees the pointer therefore also sees the owner's id.
  bulkThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
  bulkTransaction.store(txn, std::memory_order_release);
  return true;
}

bool DatabaseEnvironment::finishBulkTransaction() {
  MDB_txn* txn = bulkTransaction.load(std::memory_order_acquire);
  if (!txn) return true;
  if (bulkThread.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    // A write transaction can only be committed by the thread that began it.
    VXLog("ERROR: finishBulkTransaction: the bulk transaction of %s belongs to another thread",
          path);
    return false;
  }
  // Listeners run while the pointer is still set, so table operations they make on this thread
  // join the bulk transaction.
  for (auto& [token, listener] : bulkCommitListeners) listener();
  // The shared state is cleared before the commit, which frees the transaction whether or not it
  // succeeds. No thread can then pick up a freed pointer.
  bulkTransaction.store(nullptr, std::memory_order_release);
  bulkThread.store(std::thread::id(), std::memory_order_relaxed);
  int rc = mdb_txn_commit(txn);
  if (rc == 0) return true;
  VXLog("finishTransaction failed:%d - %s", rc, mdb_strerror(rc));
  if (rc == MDB_MAP_FULL) mapFullStop();
  return false;
}

uint64_t DatabaseEnvironment::addBulkCommitListener(std::function<void()> listener) {
  // Tokens start at 1 and only increase, so a removed token is never handed out again.
  const uint64_t token = nextBulkCommitListener++;
  bulkCommitListeners[token] = std::move(listener);
  return token;
}

void DatabaseEnvironment::removeBulkCommitListener(uint64_t token) { bulkCommitListeners.erase(token); }

Database* DatabaseEnvironment::getDatabase(std::string name) {
  auto found = databases.find(name);
  if (found != databases.end()) return found->second;
  // The Database constructor finishes any open bulk transaction first. A table that failed to open
  // is cached too and keeps refusing work.
  Database* database = new Database(this, name);
  databases.emplace(std::move(name), database);
  return database;
}

void DatabaseEnvironment::mapFullStop() {
  VXLog("Database map is full. Exiting, will resize on next launch.");
  std::exit(0);
}
