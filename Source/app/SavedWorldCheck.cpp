// The read-only check of a saved world's folder before it is loaded.
#include "app/SavedWorldCheck.h"

#include <lmdb.h>

#include <filesystem>
#include <string_view>

#include "foundation/ConfigFiles.h"
#include "foundation/Files.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "server/ServerWorld.h"
#include "server/ServerWorldRecords.h"

namespace {

constexpr const char* kDamagedDatabase =
    "The world's database is damaged and cannot be read. Its folder was left as it is.";

// The "worldData" record of the world database at `path`, read without writing anything; false
// (logged) when the database does not open or holds no such record.
bool readWorldRecord(const std::string& path, std::string& bytes) {
  MDB_env* env = nullptr;
  if (mdb_env_create(&env) != 0) return false;
  struct EnvCloser {
    MDB_env* env;
    ~EnvCloser() { mdb_env_close(env); }
  } closer{env};
  mdb_env_set_maxdbs(env, 32);
  int rc = mdb_env_open(env, path.c_str(), MDB_RDONLY | MDB_NOLOCK, 0);
  if (rc != 0) {
    VXLog("ERROR:The world database %s does not open: %s", path, mdb_strerror(rc));
    return false;
  }
  MDB_txn* txn = nullptr;
  rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  if (rc != 0) {
    VXLog("ERROR:The world database %s cannot be read: %s", path, mdb_strerror(rc));
    return false;
  }
  MDB_dbi table = 0;
  rc = mdb_dbi_open(txn, "serverWorld", 0, &table);
  MDB_val key{9, const_cast<char*>("worldData")};
  MDB_val value{0, nullptr};
  if (rc == 0) rc = mdb_get(txn, table, &key, &value);
  if (rc == 0) bytes.assign(static_cast<const char*>(value.mv_data), value.mv_size);
  mdb_txn_abort(txn);
  if (rc != 0) {
    VXLog("ERROR:The world database %s holds no world record: %s", path, mdb_strerror(rc));
    return false;
  }
  return true;
}

}  // namespace

std::string savedWorldProblem(const std::string& worldFolder) {
  ServerWorldInfoSaveData info;
  if (!loadWorldInfo(info, pathByAppendingPathComponent(worldFolder, "info.json"))) {
    VXLog("ERROR:The world in %s has no readable info.json: it is not loaded", worldFolder);
    return "The world's information file is missing or damaged. Its folder was left as it is.";
  }
  const std::string database = pathByAppendingPathComponent(worldFolder, "worlddb");
  // A data file that is not a regular file (a FIFO would block the open until a writer comes) is
  // no database.
  std::error_code error;
  if (!isDirectoryAtPath(database) ||
      !std::filesystem::is_regular_file(pathByAppendingPathComponent(database, "data.mdb"), error)) {
    VXLog("ERROR:The world in %s has no world database: it is not loaded", worldFolder);
    return "The world's database is missing. Its folder was left as it is.";
  }
  std::string bytes;
  ServerWorldSaveData record;
  if (!readWorldRecord(database, bytes) || bytes.empty() || !decodeServerWorldSaveData(bytes, record)) {
    return kDamagedDatabase;
  }
  if (record.terrainLevelReduction < 1 || record.terrainLevelReduction > ServerWorld::kMaxTerrainLevelReduction) {
    VXLog("ERROR:The world in %s records a terrain level reduction of %d: it is not loaded", worldFolder,
          record.terrainLevelReduction);
    return kDamagedDatabase;
  }
  return std::string();
}
