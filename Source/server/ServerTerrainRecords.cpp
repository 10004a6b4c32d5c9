#include "server/ServerTerrainRecords.h"

#include "foundation/Log.h"
#include "server/RecordCodec.h"

namespace {

template <class R>
bool decodeLogged(std::string_view bytes, R& record, const char* table, uint64_t key) {
  std::string error;
  if (decodeRecordFields(bytes, error, record)) return true;
  VXLog("ERROR:Failed to read %s record %llx - %s", table, static_cast<unsigned long long>(key),
        error.c_str());
  return false;
}

}  // namespace

std::string encodeTerrainRecord(const TerrainAnchor& record) {
  return encodeRecordLogged(record, "TerrainAnchor");
}
std::string encodeTerrainRecord(const ServerModifiedFaceStoredObjects& record) {
  return encodeRecordLogged(record, "ServerModifiedFaceStoredObjects");
}
std::string encodeTerrainRecord(const ServerModifiedFaceGroup& record) {
  return encodeRecordLogged(record, "ServerModifiedFaceGroup");
}
std::string encodeTerrainRecord(const ServerModifiedVertGroup& record) {
  return encodeRecordLogged(record, "ServerModifiedVertGroup");
}

bool decodeTerrainRecord(std::string_view bytes, TerrainAnchor& record, const char* table,
                         uint64_t key) {
  return decodeLogged(bytes, record, table, key);
}
bool decodeTerrainRecord(std::string_view bytes, ServerModifiedFaceStoredObjects& record,
                         const char* table, uint64_t key) {
  return decodeLogged(bytes, record, table, key);
}
bool decodeTerrainRecord(std::string_view bytes, ServerModifiedFaceGroup& record,
                         const char* table, uint64_t key) {
  return decodeLogged(bytes, record, table, key);
}
bool decodeTerrainRecord(std::string_view bytes, ServerModifiedVertGroup& record,
                         const char* table, uint64_t key) {
  return decodeLogged(bytes, record, table, key);
}

bool uniqueIDFromKey(std::string_view key, uint64_t& id) {
  if (key.size() < 8) return false;
  id = 0;
  for (int i = 7; i >= 0; --i) id = (id << 8) | static_cast<unsigned char>(key[static_cast<size_t>(i)]);
  return true;
}
