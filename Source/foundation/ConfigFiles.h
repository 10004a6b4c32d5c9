#pragma once
// The configuration files: "gameConfig.xml" and "enabledAppMods.xml" in the save folder, each
// player's "approvedMods.json" in the player's folder, and each world's "info.json" and
// "config.xml" in its folder. Each holds one versioned record.
//
// A save writes the whole archive to "<path>.tmp" and moves it over the target, so the target is
// never half-written; it creates no folders. A load takes up a left-over "<path>.tmp" when the
// target is missing, returns false silently when there is no file at all, and logs
// "Failed to load cereal archive at path <path> - <reason>" when the file does not parse. After a
// failed load the record may be partly filled: use it only when the load returned true.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <cereal/types/set.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
#include <glm/vec2.hpp>

#include "foundation/Records.h"

// SDL's "centred window position" value, in a windowPos component.
inline constexpr int kCentredWindowPosition = 0x2FFF0000;

// "gameConfig.xml": the player's display and window configuration.
struct GameClientConfigurationData {
  glm::ivec2 resolution{0, 0};
  glm::ivec2 windowSize{0, 0};
  glm::ivec2 windowPos{kCentredWindowPosition, kCentredWindowPosition};
  int32_t resolutionType = 0;
  int32_t windowMode = 0;
  bool vsync = true;
  double fovY = 1.2217310000000001;  // radians
  std::string locale;                 // empty when none was chosen
  std::vector<std::string> additionalModSearchPaths;

  template <class Archive>
  void serialize(Archive& archive, const std::uint32_t version) {
    archive(CEREAL_NVP(resolution), CEREAL_NVP(resolutionType), CEREAL_NVP(windowMode),
            CEREAL_NVP(windowSize), CEREAL_NVP(vsync), CEREAL_NVP(fovY));
    if (version >= 2) {
      archive(CEREAL_NVP(windowPos));
    } else if constexpr (Archive::is_loading::value) {
      windowPos = glm::ivec2(kCentredWindowPosition, kCentredWindowPosition);
    }
    if (version >= 3) {
      archive(CEREAL_NVP(locale));
    } else if constexpr (Archive::is_loading::value) {
      locale.clear();
    }
    // Older files keep the search paths the caller set up.
    if (version >= 4) archive(CEREAL_NVP(additionalModSearchPaths));
  }
};
CEREAL_CLASS_VERSION(GameClientConfigurationData, recordVersions::GameClientConfigurationData);

// "enabledAppMods.xml": the names of the enabled application mods, unique and sorted.
struct EnabledAppModsConfig {
  std::set<std::string> enabledAppMods;

  template <class Archive>
  void serialize(Archive& archive, const std::uint32_t /*version*/) {
    archive(CEREAL_NVP(enabledAppMods));
  }
};
CEREAL_CLASS_VERSION(EnabledAppModsConfig, recordVersions::EnabledAppModsConfig);

// One server mod the player approved: the SHA-256 of its archive (64 lower-case hexadecimal
// digits) decides; the name and version are only shown.
struct ApprovedMod {
  std::string sha256;
  std::string name;
  std::string version;

  template <class Archive>
  void serialize(Archive& archive) {
    archive(CEREAL_NVP(sha256), CEREAL_NVP(name), CEREAL_NVP(version));
  }
};

// "players/<playerID>/approvedMods.json": the server mods the player approved, in the order
// approved (logic/ModApprovals.h).
struct ApprovedModsConfig {
  std::vector<ApprovedMod> approvedMods;

  template <class Archive>
  void serialize(Archive& archive, const std::uint32_t /*version*/) {
    archive(CEREAL_NVP(approvedMods));
  }
};
CEREAL_CLASS_VERSION(ApprovedModsConfig, recordVersions::ApprovedModsConfig);

// A world's "info.json".
struct ServerWorldInfoSaveData {
  std::string worldName;
  std::string seed;
  double worldTime = 0.0;
  double creationTime = 0.0;
  double lastPlayedTime = 0.0;
  std::string lastPlayedVersion;
  int32_t versionCompatibilityIndex = 0;

  template <class Archive>
  void serialize(Archive& archive, const std::uint32_t version) {
    archive(CEREAL_NVP(worldName), CEREAL_NVP(seed), CEREAL_NVP(worldTime));
    if (version >= 2) {
      archive(CEREAL_NVP(creationTime), CEREAL_NVP(lastPlayedTime));
    } else if constexpr (Archive::is_loading::value) {
      creationTime = 0.0;
      lastPlayedTime = 0.0;
    }
    if (version >= 3) {
      archive(CEREAL_NVP(lastPlayedVersion));
    } else if constexpr (Archive::is_loading::value) {
      lastPlayedVersion = "< a12";
    }
    if (version >= 4) {
      archive(CEREAL_NVP(versionCompatibilityIndex));
    } else if constexpr (Archive::is_loading::value) {
      versionCompatibilityIndex = 0;
    }
  }
};
CEREAL_CLASS_VERSION(ServerWorldInfoSaveData, recordVersions::ServerWorldInfoSaveData);

// A world's "config.xml".
struct ServerWorldConfigurationData {
  std::string worldName;
  double dayLength = 0.0;
  double yearLength = 0.0;
  bool globalTimeZone = false;
  std::vector<std::string> enabledMods;  // in the order they were enabled

  template <class Archive>
  void serialize(Archive& archive, const std::uint32_t /*version*/) {
    archive(CEREAL_NVP(worldName), CEREAL_NVP(dayLength), CEREAL_NVP(yearLength),
            CEREAL_NVP(globalTimeZone), CEREAL_NVP(enabledMods));
  }
};
CEREAL_CLASS_VERSION(ServerWorldConfigurationData, recordVersions::ServerWorldConfigurationData);

// What the main thread's scripts see of a world (Lua class "WorldData"); a copy of info.json's
// values plus the world's identifier and folder.
struct WorldConfigurationJSONLuaData {
  std::string id;  // the world's folder name
  std::string name;
  std::string seed;
  double creationTime = 0.0;
  double lastPlayedTime = 0.0;
  std::string lastPlayedVersion;
  std::string path;  // the world's folder
  double worldTime = 0.0;
};

// The scripts' copy of a world's config.xml (Lua class "WorldConfig"), without the enabled mods.
struct WorldConfigurationXMLLuaData {
  std::string name;
  double dayLength = 0.0;
  double yearLength = 0.0;
  bool globalTimeZone = false;
};

// Full paths: getSavePath("gameConfig.xml"), getPlayerWorldPath(player, world, "info.json"), ...
bool loadGameConfig(GameClientConfigurationData& record, const std::string& path);
bool saveGameConfig(const GameClientConfigurationData& record, const std::string& path);
bool loadEnabledAppModsConfig(EnabledAppModsConfig& record, const std::string& path);
bool saveEnabledAppModsConfig(const EnabledAppModsConfig& record, const std::string& path);
bool loadApprovedModsConfig(ApprovedModsConfig& record, const std::string& path);
bool saveApprovedModsConfig(const ApprovedModsConfig& record, const std::string& path);
bool loadWorldInfo(ServerWorldInfoSaveData& record, const std::string& path);
bool saveWorldInfo(const ServerWorldInfoSaveData& record, const std::string& path);
bool loadWorldConfig(ServerWorldConfigurationData& record, const std::string& path);
bool saveWorldConfig(const ServerWorldConfigurationData& record, const std::string& path);
