/*
 * Wraps the shared record codec for the world's own record: an encode failure is logged and
 * whatever bytes came back are still returned, while a decode failure is logged and reported as
 * false.
 */
#include "server/ServerWorldRecords.h"

#include "foundation/Log.h"
#include "server/RecordCodec.h"

std::string encodeServerWorldSaveData(const ServerWorldSaveData& record) {
  std::string error;
  std::string bytes = encodeRecordFields(error, record);
  if (!error.empty()) VXLog("ERROR:Failed to serialize ServerWorldSaveData - %s", error.c_str());
  return bytes;
}

bool decodeServerWorldSaveData(std::string_view bytes, ServerWorldSaveData& record) {
  std::string error;
  if (decodeRecordFields(bytes, error, record)) return true;
  VXLog("ERROR:Failed to read the world record worldData - %s", error.c_str());
  return false;
}
