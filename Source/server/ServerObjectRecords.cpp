/*
 * Builds the database keys for object records and wraps the record codec. Each decode failure is
 * logged with the table name and a readable form of the key, while the stored keys themselves are
 * raw id bytes.
 */
#include "server/ServerObjectRecords.h"

#include "foundation/Log.h"
#include "scripting/LuaSerialization.h"
#include "scripting/VXLuaRef.h"
#include "server/RecordCodec.h"

namespace {

// Decodes a record, and on failure logs the table, the key text and the codec's reason. It returns
// the decoder's result.
template <class R>
bool decodeLogged(std::string_view bytes, R& record, const char* table, const std::string& key) {
  std::string error;
  if (decodeRecordFields(bytes, error, record)) return true;
  VXLog("ERROR:Failed to read %s record %s - %s", table, key.c_str(), error.c_str());
  return false;
}

}  // namespace

// The id's 8 bytes, least significant first (what serializeUniqueID writes), made without a stream:
// every store of an object builds its key.
std::string gameObjectSaveDataKey(uint64_t objectID) {
  std::string key(8, '\0');
  // The id is written least significant byte first. For example, id 0x0102 gives 02 01 followed by
  // six zero bytes.
  for (size_t i = 0; i < 8; ++i) key[i] = static_cast<char>(objectID >> (8 * i));
  return key;
}

// The "z" prefix keeps the lazy record apart from the object record for the same id in the same
// table.
std::string gameObjectLazyPrivateSaveDataKey(uint64_t objectID) { return "z" + gameObjectSaveDataKey(objectID); }

std::string encodeServerGOMSaveData(const ServerGOMSaveData& record) {
  return encodeRecordLogged(record, "ServerGOMSaveData");
}
std::string encodeGameObjectSaveData(const GameObjectSaveData& record) {
  return encodeRecordLogged(record, "GameObjectSaveData");
}
bool encodeGameObjectSaveData(const GameObjectSaveData& record, std::string& bytes) {
  return encodeRecordLoggedInto(bytes, record, "GameObjectSaveData");
}
std::string encodeGameObjectLazyPrivateSaveData(const GameObjectLazyPrivateSaveData& record) {
  return encodeRecordLogged(record, "GameObjectLazyPrivateSaveData");
}

bool decodeServerGOMSaveData(std::string_view bytes, ServerGOMSaveData& record) {
  return decodeLogged(bytes, record, kServerGOMDatabaseName, kServerGOMSaveDataKey);
}
bool decodeGameObjectSaveData(std::string_view bytes, GameObjectSaveData& record, uint64_t objectID) {
  return decodeLogged(bytes, record, kGameObjectDatabaseName, uniqueIDToString(objectID));
}
bool decodeGameObjectLazyPrivateSaveData(std::string_view bytes, GameObjectLazyPrivateSaveData& record,
                                         uint64_t objectID) {
  // The log key is "z" followed by the hex id, matching the stored key's prefix.
  return decodeLogged(bytes, record, kGameObjectDatabaseName, "z" + uniqueIDToString(objectID));
}
