#include "foundation/ConfigFiles.h"

#include <exception>
#include <sstream>

#include <cereal/archives/json.hpp>
#include <cereal/archives/xml.hpp>

#include "foundation/Files.h"
#include "foundation/Log.h"
#include "platform/FileSystem.h"

namespace {

enum class ArchiveKind { JSON, XML };

// The whole archive text of one record, stored as the archive's single unnamed value (value0).
// XML: 17 significant digits, indented, no type attributes. JSON: shortest exact numbers,
// indented by 4 spaces.
template <class Record>
std::string archiveText(const Record& record, ArchiveKind kind) {
  std::ostringstream stream;
  if (kind == ArchiveKind::XML) {
    cereal::XMLOutputArchive archive(stream, cereal::XMLOutputArchive::Options(17, true, false));
    archive(record);
  } else {
    cereal::JSONOutputArchive archive(stream, cereal::JSONOutputArchive::Options(
                                                  cereal::JSONOutputArchive::Options::Default()));
    archive(record);
  }
  // The archives finish their text when they are destroyed, above.
  return stream.str();
}

template <class Record>
bool saveArchiveAtomically(const Record& record, const std::string& path, ArchiveKind kind) {
  std::string text;
  try {
    text = archiveText(record, kind);
  } catch (const std::exception& error) {
    VXLog("Failed to save cereal archive at path %s - %s", path, error.what());
    return false;
  }
  int errorNumber = 0;
  switch (replaceFileContents(path, text, &errorNumber)) {
    case ReplaceResult::Replaced:
      return true;
    case ReplaceResult::OpenFailed:
      VXLog("Failed to save cereal archive at path %s - File not found", path);
      return false;
    case ReplaceResult::WriteFailed:
      // The target keeps its old content.
      VXLog("Failed to save cereal archive at path %s - %s", path,
            platform::errorText(errorNumber));
      return false;
  }
  return false;
}

template <class Record>
bool loadArchiveWithRecovery(Record& record, const std::string& path, ArchiveKind kind) {
  // getFileContents takes up a left-over temporary file when the target is missing.
  if (!fileExistsAtPath(path) && !fileExistsAtPath(path + ".tmp")) return false;
  std::string text = getFileContents(path);
  if (!fileExistsAtPath(path)) return false;
  try {
    std::istringstream stream(text);
    if (kind == ArchiveKind::XML) {
      cereal::XMLInputArchive archive(stream);
      archive(record);
    } else {
      cereal::JSONInputArchive archive(stream);
      archive(record);
    }
  } catch (const std::exception& error) {
    VXLog("Failed to load cereal archive at path %s - %s", path, error.what());
    return false;
  }
  return true;
}

}  // namespace

bool loadGameConfig(GameClientConfigurationData& record, const std::string& path) {
  return loadArchiveWithRecovery(record, path, ArchiveKind::XML);
}

bool saveGameConfig(const GameClientConfigurationData& record, const std::string& path) {
  return saveArchiveAtomically(record, path, ArchiveKind::XML);
}

bool loadEnabledAppModsConfig(EnabledAppModsConfig& record, const std::string& path) {
  return loadArchiveWithRecovery(record, path, ArchiveKind::XML);
}

bool saveEnabledAppModsConfig(const EnabledAppModsConfig& record, const std::string& path) {
  return saveArchiveAtomically(record, path, ArchiveKind::XML);
}

bool loadWorldInfo(ServerWorldInfoSaveData& record, const std::string& path) {
  return loadArchiveWithRecovery(record, path, ArchiveKind::JSON);
}

bool saveWorldInfo(const ServerWorldInfoSaveData& record, const std::string& path) {
  return saveArchiveAtomically(record, path, ArchiveKind::JSON);
}

bool loadWorldConfig(ServerWorldConfigurationData& record, const std::string& path) {
  return loadArchiveWithRecovery(record, path, ArchiveKind::XML);
}

bool saveWorldConfig(const ServerWorldConfigurationData& record, const std::string& path) {
  return saveArchiveAtomically(record, path, ArchiveKind::XML);
}
