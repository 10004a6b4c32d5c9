#include "foundation/ConfigFiles.h"

#include <exception>
#include <sstream>
#include <string>

#include <cereal/archives/json.hpp>
#include <cereal/archives/xml.hpp>

#include "foundation/Files.h"
#include "foundation/Log.h"
#include "platform/FileSystem.h"

namespace {

enum class ArchiveKind { JSON, XML };

// The parsers behind the archives descend recursively, one stack frame per level: a file nested
// deeper than this is refused before it is parsed. The records themselves are a few levels deep.
constexpr int kMaxArchiveNesting = 256;

// True when the JSON text opens more than kMaxArchiveNesting arrays and objects inside each other
// (brackets within strings do not count).
bool jsonNestedTooDeep(const std::string& text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxArchiveNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// True when the XML text opens more than kMaxArchiveNesting elements inside each other. Comments,
// CDATA sections, processing instructions and declarations open nothing; quoted attribute values
// are skipped; an element closed by "/>" opens nothing.
bool xmlNestedTooDeep(const std::string& text) {
  auto skipPast = [&](size_t from, const char* end) {
    size_t found = text.find(end, from);
    return found == std::string::npos ? text.size() : found + std::char_traits<char>::length(end);
  };
  int depth = 0;
  size_t i = 0;
  while ((i = text.find('<', i)) != std::string::npos) {
    if (text.compare(i, 4, "<!--") == 0) {
      i = skipPast(i + 4, "-->");
    } else if (text.compare(i, 9, "<![CDATA[") == 0) {
      i = skipPast(i + 9, "]]>");
    } else if (text.compare(i, 2, "<?") == 0) {
      i = skipPast(i + 2, "?>");
    } else if (text.compare(i, 2, "<!") == 0) {
      // A declaration, with an internal subset in brackets.
      int brackets = 0;
      for (i += 2; i < text.size(); ++i) {
        if (text[i] == '[') ++brackets;
        else if (text[i] == ']') --brackets;
        else if (text[i] == '>' && brackets <= 0) break;
      }
      ++i;
    } else if (text.compare(i, 2, "</") == 0) {
      --depth;
      i = skipPast(i + 2, ">");
    } else {
      char quote = 0;
      size_t j = i + 1;
      for (; j < text.size(); ++j) {
        const char c = text[j];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      const bool selfClosing = j < text.size() && text[j - 1] == '/';
      if (!selfClosing && ++depth > kMaxArchiveNesting) return true;
      i = j + 1;
    }
  }
  return false;
}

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
    case ReplaceResult::RenameFailed:
      // The complete temporary file is gone again; the target keeps its old content.
      VXLog("ERROR:Failed to save cereal archive at path %s - could not replace the file: %s",
            path, platform::errorText(errorNumber));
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
  if (kind == ArchiveKind::XML ? xmlNestedTooDeep(text) : jsonNestedTooDeep(text)) {
    VXLog("Failed to load cereal archive at path %s - nested deeper than %d levels", path,
          kMaxArchiveNesting);
    return false;
  }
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

bool loadApprovedModsConfig(ApprovedModsConfig& record, const std::string& path) {
  return loadArchiveWithRecovery(record, path, ArchiveKind::JSON);
}

bool saveApprovedModsConfig(const ApprovedModsConfig& record, const std::string& path) {
  return saveArchiveAtomically(record, path, ArchiveKind::JSON);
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
