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

// The value under the key "player", also an empty one (which the database wrapper's hasKey and
// dataForKey count as absent, though a legacy environment may hold it); nullopt without the key.
std::optional<std::string> storedPlayerValue(Database& database) {
  MDB_txn* transaction = database.startTransaction();
  if (!transaction) return std::nullopt;
  MDB_val key{6, const_cast<char*>("player")};
  MDB_val data{0, nullptr};
  std::optional<std::string> value;
  if (mdb_get(transaction, database.lmdbHandle(), &key, &data) == 0) {
    value = std::string(static_cast<const char*>(data.mv_data), data.mv_size);
  }
  database.finishTransaction(transaction);
  return value;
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
  bool refused = false;
  {
    DatabaseEnvironment environment(legacyEnvironment, 1, 1);
    if (std::optional<std::string> value = storedPlayerValue(*environment.getDatabase("player"))) {
      std::optional<std::string> legacyID = legacyIdentifier(*value);
      if (legacyID) migrateFromLegacyIdentifier(playerID, *legacyID);
      else refused = true;
    }
  }
  if (!refused) removeDirectory(legacyEnvironment);
}
