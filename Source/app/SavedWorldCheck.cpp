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
#include "server/WorldModResolution.h"

namespace {

constexpr const char* kDamagedDatabase =
    "The world's database is damaged and cannot be read. Its folder was left as it is.";
constexpr const char* kDamagedServerDatabase =
    "The world's server database is damaged and cannot be read. Its folder was left as it is.";

// The LMDB environment at `path` opened read-only and without its lock file, so that nothing in
// the folder is written, created or locked; closed when it goes. `what` names the database in
// the log lines.
class ReadOnlyDatabase {
 public:
  ReadOnlyDatabase(const std::string& path_, const char* what_) : path(path_), what(what_) {
    if (mdb_env_create(&env) != 0) {
      env = nullptr;
      VXLog("ERROR:The %s %s cannot be opened: no LMDB environment", what, path);
      return;
    }
    mdb_env_set_maxdbs(env, 32);
    int rc = mdb_env_open(env, path.c_str(), MDB_RDONLY | MDB_NOLOCK, 0);
    if (rc == 0) rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    if (rc != 0) {
      VXLog("ERROR:The %s %s does not open: %s", what, path, mdb_strerror(rc));
      txn = nullptr;
    }
  }
  ~ReadOnlyDatabase() {
    if (txn) mdb_txn_abort(txn);
    if (env) mdb_env_close(env);
  }
  ReadOnlyDatabase(const ReadOnlyDatabase&) = delete;
  ReadOnlyDatabase& operator=(const ReadOnlyDatabase&) = delete;

  bool isOpen() const { return txn != nullptr; }

  // Opens the table `name`; MDB_NOTFOUND when the database has no such table, another LMDB code
  // (logged) when its pages cannot be read.
  int openTable(const char* name, MDB_dbi& table) {
    const int rc = mdb_dbi_open(txn, name, 0, &table);
    if (rc != 0 && rc != MDB_NOTFOUND) {
      VXLog("ERROR:The %s %s cannot be read: %s", what, path, mdb_strerror(rc));
    }
    return rc;
  }

  // The value of `key` in `table`; false (logged) when there is none or it cannot be read.
  bool read(MDB_dbi table, std::string_view key, std::string& bytes) {
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val value{0, nullptr};
    const int rc = mdb_get(txn, table, &k, &value);
    if (rc != 0) {
      VXLog("ERROR:The %s %s holds no record \"%s\": %s", what, path, key, mdb_strerror(rc));
      return false;
    }
    bytes.assign(static_cast<const char*>(value.mv_data), value.mv_size);
    return true;
  }

 private:
  std::string path;
  const char* what;
  MDB_env* env = nullptr;
  MDB_txn* txn = nullptr;
};

// Whether `worldFolder`/`name` is a database folder with a data file that is a regular file (a
// FIFO would block the open until a writer comes); logged when not.
bool databaseFolderExists(const std::string& worldFolder, const char* name, const char* what) {
  const std::string database = pathByAppendingPathComponent(worldFolder, name);
  std::error_code error;
  if (isDirectoryAtPath(database) &&
      std::filesystem::is_regular_file(pathByAppendingPathComponent(database, "data.mdb"), error)) {
    return true;
  }
  VXLog("ERROR:The world in %s has no %s: it is not loaded", worldFolder, what);
  return false;
}

// The world database: its "worldData" record decodes, with a terrain the server can build.
const char* worldDatabaseProblem(const std::string& worldFolder) {
  if (!databaseFolderExists(worldFolder, "worlddb", "world database")) {
    return "The world's database is missing. Its folder was left as it is.";
  }
  ReadOnlyDatabase database(pathByAppendingPathComponent(worldFolder, "worlddb"), "world database");
  MDB_dbi table = 0;
  std::string bytes;
  ServerWorldSaveData record;
  if (!database.isOpen() || database.openTable("serverWorld", table) != 0 ||
      !database.read(table, "worldData", bytes) || bytes.empty() || !decodeServerWorldSaveData(bytes, record)) {
    return kDamagedDatabase;
  }
  if (record.terrainLevelReduction < 1 || record.terrainLevelReduction > ServerWorld::kMaxTerrainLevelReduction) {
    VXLog("ERROR:The world in %s records a terrain level reduction of %d: it is not loaded", worldFolder,
          record.terrainLevelReduction);
    return kDamagedDatabase;
  }
  return nullptr;
}

// The server's own database "serverdb": it opens and its table of names can be read (the
// server's table "serverInternal" may be absent: the server makes it and stores nothing in it).
const char* serverDatabaseProblem(const std::string& worldFolder) {
  if (!databaseFolderExists(worldFolder, "serverdb", "server database")) {
    return "The world's server database is missing. Its folder was left as it is.";
  }
  ReadOnlyDatabase database(pathByAppendingPathComponent(worldFolder, "serverdb"), "server database");
  MDB_dbi table = 0;
  if (!database.isOpen()) return kDamagedServerDatabase;
  const int rc = database.openTable("serverInternal", table);
  if (rc != 0 && rc != MDB_NOTFOUND) return kDamagedServerDatabase;
  return nullptr;
}

}  // namespace

std::string savedWorldProblem(const std::string& worldFolder) {
  ServerWorldInfoSaveData info;
  if (!loadWorldInfo(info, pathByAppendingPathComponent(worldFolder, "info.json"))) {
    VXLog("ERROR:The world in %s has no readable info.json: it is not loaded", worldFolder);
    return "The world's information file is missing or damaged. Its folder was left as it is.";
  }
  if (const char* problem = worldDatabaseProblem(worldFolder)) return problem;
  if (const char* problem = serverDatabaseProblem(worldFolder)) return problem;
  return std::string();
}

std::string worldModsProblem(const std::string& worldFolder, const std::vector<std::string>& additionalSearchPaths,
                             const std::vector<std::string>& workshopFolders) {
  ServerWorldConfigurationData config;
  if (!loadWorldConfig(config, pathByAppendingPathComponent(worldFolder, "config.xml"))) return std::string();
  const WorldModFolders folders{pathByAppendingPathComponent(worldFolder, "mods"), getSavePath("mods"),
                                additionalSearchPaths, workshopFolders};
  const WorldModResolution resolution = resolveWorldMods(config.enabledMods, folders);
  if (resolution.result == WorldModResolution::Found) return std::string();
  VXLog("ERROR:The world in %s is not loaded: its mod %s cannot be used", worldFolder,
        shortenedForMessage(resolution.name, 1024));
  return worldModProblem(resolution, folders, "load the world") + " Its folder was left as it is.";
}

std::string newWorldModsProblem(const std::vector<std::string>& mods,
                                const std::vector<std::string>& additionalSearchPaths,
                                const std::vector<std::string>& workshopFolders) {
  if (mods.empty()) return std::string();
  const std::string scratch = getSavePath("newWorldModCheck");
  if (fileExistsAtPath(scratch)) removeDirectory(scratch);
  const WorldModFolders folders{pathByAppendingPathComponent(scratch, "mods"), getSavePath("mods"),
                                additionalSearchPaths, workshopFolders};
  const WorldModResolution resolution = resolveWorldMods(mods, folders);
  if (fileExistsAtPath(scratch)) {
    if (resolution.result == WorldModResolution::Found) {
      VXLog("The new world's workshop items can be copied; the trial copies in %s are removed", scratch);
    }
    removeDirectory(scratch);
  }
  if (resolution.result == WorldModResolution::Found) return std::string();
  VXLog("ERROR:The new world is not made: its mod %s cannot be used", shortenedForMessage(resolution.name, 1024));
  return worldModProblem(resolution, folders, "make the world");
}
