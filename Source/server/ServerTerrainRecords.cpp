/*
 * Encodes and decodes the four stored terrain record kinds, reads a database key's u64, and sorts
 * records of the old "tri" layout. Each decoder goes through decodeLogged, which logs the table
 * and key of a record that fails to decode.
 */
#include "server/ServerTerrainRecords.h"

#include "foundation/Log.h"
#include "server/RecordCodec.h"
#include "terrain/TerrainIDs.h"

namespace {

// Shared by the four decodeTerrainRecord overloads, so every failure produces the same "ERROR:"
// line, with the key in hex.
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
  // Runs from byte 7 down to byte 0, so byte 0 ends up lowest. For example, bytes 01 02 00 00 00
  // 00 00 00 give 0x0201, and bytes past the eighth are ignored.
  for (int i = 7; i >= 0; --i) id = (id << 8) | static_cast<unsigned char>(key[static_cast<size_t>(i)]);
  return true;
}

OldTriRecord classifyOldTriRecord(uint64_t key, std::string_view bytes) {
  if (faceIDLevel(key) != 0) return OldTriRecord::StoredObjects;
  // Only the keys of base faces, which lie below 20, can name both a list and a group, so any
  // larger key with clear level bits is a group.
  if (key >= 20) return OldTriRecord::FaceGroup;
  std::string error;
  ServerModifiedFaceStoredObjects list;
  // The bytes count as a list only when re-encoding what decoded gives back exactly the same
  // bytes.
  const bool asList = decodeRecordFields(bytes, error, list) && encodeTerrainRecord(list) == bytes;
  ServerModifiedFaceGroup group;
  const bool asGroup = decodeRecordFields(bytes, error, group) && group.groupKey == key;
  // Both true or both false leaves the record undecided, and it stays under its key.
  if (asList == asGroup) return OldTriRecord::Unknown;
  return asGroup ? OldTriRecord::FaceGroup : OldTriRecord::StoredObjects;
}
