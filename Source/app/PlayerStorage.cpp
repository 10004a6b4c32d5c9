#include "app/PlayerStorage.h"

#include "foundation/BoundedBinaryArchive.h"
#include "foundation/Database.h"
#include "foundation/Files.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"

std::optional<std::string> loadPlayerInfoSaveData(const std::string& bytes) {
  PlayerInfoSaveData record;
  try {
    BoundedBinaryInputArchive archive(bytes);
    archive(record);
  } catch (const cereal::Exception& error) {
    VXLog("ERROR:The legacy player record (%d bytes) could not be read: %s", static_cast<int>(bytes.size()),
          error.what());
    return std::nullopt;
  }
  return record.playerID;
}

namespace {

enum class LegacyValue { kFound, kAbsent, kUnreadable };

// The value under the key "player" of the legacy environment at `path`, also an empty one (which
// the database wrapper's hasKey and dataForKey count as absent, though a legacy environment may
// hold it). kUnreadable (logged) when the environment, its table or the read fails.
LegacyValue readStoredPlayerValue(const std::string& path, std::string& value) {
  DatabaseEnvironment environment(path, 1, 1);
  Database* database = environment.isOpen() ? environment.getDatabase("player") : nullptr;
  MDB_txn* transaction = database && database->isOpen() ? database->startTransaction() : nullptr;
  if (!transaction) {
    VXLog("ERROR:The legacy player environment %s could not be opened; it is kept", path.c_str());
    return LegacyValue::kUnreadable;
  }
  MDB_val key{6, const_cast<char*>("player")};
  MDB_val data{0, nullptr};
  const int result = mdb_get(transaction, database->lmdbHandle(), &key, &data);
  if (result == 0) value.assign(static_cast<const char*>(data.mv_data), data.mv_size);
  database->finishTransaction(transaction);
  if (result == MDB_NOTFOUND) return LegacyValue::kAbsent;
  if (result != 0) {
    VXLog("ERROR:The legacy player environment %s could not be read (%s); it is kept", path.c_str(),
          mdb_strerror(result));
    return LegacyValue::kUnreadable;
  }
  return LegacyValue::kFound;
}

// The legacy identifier named by the legacy environment: nullopt when the record is refused
// (logged), "" for an empty value.
std::optional<std::string> legacyIdentifier(const std::string& value) {
  if (value.empty()) return std::string();
  std::optional<std::string> legacyID = loadPlayerInfoSaveData(value);
  if (!legacyID) return std::nullopt;
  if (!legacyID->empty() && !isSinglePathComponent(*legacyID)) {
    VXLog("ERROR:The legacy player identifier is not a single folder name; its worlds are not migrated");
    return std::nullopt;
  }
  return legacyID;
}

void migrateFromLegacyIdentifier(const std::string& playerID, const std::string& legacyID) {
  const std::string newWorlds = getSavePath("players/" + playerID + "/worlds/");
  const std::string oldWorlds = getSavePath("players/" + legacyID + "/worlds/");
  createDirectoriesIfNeededForDirPath(newWorlds);
  for (const std::string& name : getDirectoryContents(oldWorlds)) {
    if (fileExistsAtPath(newWorlds + name)) continue;
    VXLog("migrating worlds %s -> %s", oldWorlds + name, newWorlds + name);
    moveFileAtPathToPath(oldWorlds + name, newWorlds + name);
  }
  const std::string oldAppDatabase = getSavePath("appdb");
  const std::string newAppDatabase = getSavePath("players/" + playerID + "/appdb");
  if (fileExistsAtPath(oldAppDatabase) && !fileExistsAtPath(newAppDatabase)) {
    VXLog("migrating app db %s -> %s", oldAppDatabase, newAppDatabase);
    moveFileAtPathToPath(oldAppDatabase, newAppDatabase);
  }
}

}  // namespace

void migrateLegacyPlayerLayout(const std::string& playerID) {
  const std::string legacyEnvironment = getSavePath("player");
  if (!fileExistsAtPath(legacyEnvironment)) return;
  // Kept whenever it could not be read whole: its worlds stay listed under the legacy identifier.
  std::string value;
  const LegacyValue found = readStoredPlayerValue(legacyEnvironment, value);
  if (found == LegacyValue::kUnreadable) return;
  if (found == LegacyValue::kFound) {
    std::optional<std::string> legacyID = legacyIdentifier(value);
    if (!legacyID) return;
    migrateFromLegacyIdentifier(playerID, *legacyID);
  }
  removeDirectory(legacyEnvironment);
}
