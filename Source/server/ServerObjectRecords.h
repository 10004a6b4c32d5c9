#pragma once
// The server object manager's stored records in the world database:
//   table "GOM", key "gameObjectManager"      ServerGOMSaveData
//   table "obj", key the object id's 8 bytes  GameObjectSaveData
//   table "obj", key "z" + the 8 id bytes     GameObjectLazyPrivateSaveData
// Id bytes are least significant first.
//
// Values are cereal binary archives (see server/ServerProtocol.h for the encoding), each starting
// with its record's u32 class version from foundation/Records.h; the stored object record carries
// a second version right before its shared state's first field. A record of a later class version
// reads the same fields. Values are decoded with bounds; one that does not decode is logged with
// an "ERROR:" line naming the table and key. Used on the internal-server thread.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <cereal/cereal.hpp>

#include "foundation/Records.h"
#include "server/ServerProtocol.h"

inline constexpr const char* kServerGOMDatabaseName = "GOM";
inline constexpr const char* kGameObjectDatabaseName = "obj";
inline constexpr const char* kServerGOMSaveDataKey = "gameObjectManager";

// The object record's key: the id's 8 bytes.
std::string gameObjectSaveDataKey(uint64_t objectID);
// The lazy private state's key: "z" and the id's 8 bytes.
std::string gameObjectLazyPrivateSaveDataKey(uint64_t objectID);

// The object manager's unique-id counter (the value after the last reserved id).
struct ServerGOMSaveData {
  uint64_t uniqueIDCounter = 1;

  template <class Archive>
  void serialize(Archive& archive, const std::uint32_t /*version*/) {
    archive(uniqueIDCounter);
  }
  bool operator==(const ServerGOMSaveData&) const = default;
};
CEREAL_CLASS_VERSION(ServerGOMSaveData, recordVersions::ServerGOMSaveData);

// A stored object. The anchor face is meaningful only while anchorType is not 0; removing an
// anchor clears only the type. An object that never had an anchor: 187 bytes with empty states.
struct GameObjectSaveData {
  uint64_t anchorFaceID = 0;  // at anchorLevel, under the object when the anchor was set
  uint8_t anchorType = 0;     // 0 none, 1 the face, 2 the face and its neighbours
  uint8_t anchorLevel = 0;    // of a dual anchor: the higher-detail level
  uint8_t subdivLevel = 0;    // subdivision level the anchor holds loaded
  uint8_t anchorLevelB = 0;   // of a dual anchor: the lower-detail level, else 0
  uint8_t subdivLevelB = 0;   // of a dual anchor: its subdivision level, else 0
  std::set<uint64_t> alwaysSendClientIDs;  // clients sent its updates wherever they are
  GameObjectSharedServerStateSaveData sharedServerState;
  std::string privateState;  // serialised Lua value; empty when none

  template <class Archive>
  void serialize(Archive& archive, const std::uint32_t /*version*/) {
    archive(anchorFaceID, anchorType, anchorLevel, subdivLevel, anchorLevelB, subdivLevelB,
            alwaysSendClientIDs, sharedServerState, privateState);
  }
  bool operator==(const GameObjectSaveData&) const = default;
};
CEREAL_CLASS_VERSION(GameObjectSaveData, recordVersions::GameObjectSaveData);

// An object's lazily saved private state.
struct GameObjectLazyPrivateSaveData {
  std::string lazyPrivateState;  // serialised Lua value; empty when none

  template <class Archive>
  void serialize(Archive& archive, const std::uint32_t /*version*/) {
    archive(lazyPrivateState);
  }
  bool operator==(const GameObjectLazyPrivateSaveData&) const = default;
};
CEREAL_CLASS_VERSION(GameObjectLazyPrivateSaveData, recordVersions::GameObjectLazyPrivateSaveData);

// The value bytes of a record; "" after "ERROR:Failed to serialize ..." (a failing stream only).
std::string encodeServerGOMSaveData(const ServerGOMSaveData& record);
std::string encodeGameObjectSaveData(const GameObjectSaveData& record);
// The same written into `bytes` (replacing what it held, keeping its capacity); false when it
// failed (logged, `bytes` empty).
bool encodeGameObjectSaveData(const GameObjectSaveData& record, std::string& bytes);
std::string encodeGameObjectLazyPrivateSaveData(const GameObjectLazyPrivateSaveData& record);

// Read a stored value. False, after "ERROR:Failed to read GOM record gameObjectManager - <reason>",
// "ERROR:Failed to read obj record <id hex> - <reason>" or
// "ERROR:Failed to read obj record z<id hex> - <reason>", when the bytes do not hold a whole
// record; the record may then hold part of what was read. Bytes after the record are ignored.
bool decodeServerGOMSaveData(std::string_view bytes, ServerGOMSaveData& record);
bool decodeGameObjectSaveData(std::string_view bytes, GameObjectSaveData& record, uint64_t objectID);
bool decodeGameObjectLazyPrivateSaveData(std::string_view bytes, GameObjectLazyPrivateSaveData& record,
                                         uint64_t objectID);
