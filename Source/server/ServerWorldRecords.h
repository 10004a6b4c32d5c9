#pragma once
// The server world's own record in the world database: "worldData" in the table "serverWorld".
//
// A cereal binary archive (little-endian, strings as a u64 byte count and the bytes): the class
// version (u32, written once), worldTime (f64), seed (string), spawnPosition (three f64),
// terrainLevelReduction (i32), worldGenOptions (string, a serialised Lua value as it is) and,
// from version 2 on, creationWorldTime (f64). A version-1 record reads with creationWorldTime 0;
// saving always writes version 2. A new world's record with seed "abc" and no options is 67 bytes.
// Decoded with bounds: a damaged record is refused, never read past its bytes.

#include <cstdint>
#include <string>
#include <string_view>

#include <cereal/cereal.hpp>
#include <glm/vec3.hpp>

#include "foundation/Records.h"
#include "server/ServerProtocol.h"

struct ServerWorldSaveData {
  double worldTime = 0.0;
  std::string seed;
  glm::dvec3 spawnPosition{0.0};
  int32_t terrainLevelReduction = 1;
  std::string worldGenOptions;
  double creationWorldTime = 0.0;

  template <class Archive>
  void serialize(Archive& archive, const std::uint32_t version) {
    archive(worldTime, seed, spawnPosition, terrainLevelReduction, worldGenOptions);
    if (version >= 2) {
      archive(creationWorldTime);
    } else if constexpr (Archive::is_loading::value) {
      creationWorldTime = 0.0;
    }
  }
  bool operator==(const ServerWorldSaveData&) const = default;
};
CEREAL_CLASS_VERSION(ServerWorldSaveData, recordVersions::ServerWorldSaveData);

// The stored bytes ("" only when the archive failed, logged).
std::string encodeServerWorldSaveData(const ServerWorldSaveData& record);
// False, with an "ERROR:" line, when the bytes do not hold a whole record.
bool decodeServerWorldSaveData(std::string_view bytes, ServerWorldSaveData& record);
