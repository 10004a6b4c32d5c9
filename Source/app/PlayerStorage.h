#pragma once
// The player's folder in the save folder, "players/<player identifier>", and the migration of the
// legacy single-player layout into it.
//
// The legacy layout: an LMDB environment "player" in the save folder whose database "player"
// holds, under the key "player", a PlayerInfoSaveData record naming the legacy identifier; the
// worlds in "players/<legacy identifier>/worlds/"; the application database "appdb" directly in
// the save folder. Main thread, during start-up, before anything else uses these folders.

#include <cstdint>
#include <optional>
#include <string>

#include <cereal/types/string.hpp>

#include "foundation/Records.h"

// The legacy player record, in cereal's binary form: the class version (4 bytes), the length of
// the identifier (8 bytes) and its bytes.
struct PlayerInfoSaveData {
  std::string playerID;

  template <class Archive>
  void serialize(Archive& archive, const std::uint32_t /*version*/) {
    archive(CEREAL_NVP(playerID));
  }
};
CEREAL_CLASS_VERSION(PlayerInfoSaveData, recordVersions::PlayerInfoSaveData);

// The legacy identifier held by a PlayerInfoSaveData record's bytes. Bytes that do not hold one
// (under 12 bytes, or a length beyond the bytes left) give nullopt after an "ERROR:" line.
std::optional<std::string> loadPlayerInfoSaveData(const std::string& bytes);

// Moves what the legacy layout still holds into the folder of `playerID` (worlds whose names are
// free there, and the application database when the player has none) and removes the legacy
// environment, logging each move. An environment that cannot be opened or read, a record that
// cannot be decoded, or a legacy identifier that is not empty and not one path component, is
// refused with an "ERROR:" line: nothing moves and the legacy environment is kept. Without a legacy environment nothing happens.
void migrateLegacyPlayerLayout(const std::string& playerID);
