/*
 * Builds absolute paths under a resource folder and a per-user save folder, each obtained from SDL
 * once and cached behind its own mutex. Player world paths are layered on the save folder. The
 * file also holds validators for names, sub-paths and world identifiers, and string-only path
 * helpers. Those helpers standardize separators, split on '/' and rebuild the path. Failures give
 * an empty string and are reported through VXLog or stderr.
 */
#include "foundation/Paths.h"

#include <SDL2/SDL_error.h>
#include <SDL2/SDL_filesystem.h>
#include <SDL2/SDL_stdinc.h>

#include <cstdio>
#include <mutex>

#include "foundation/Log.h"

namespace {

// A folder is cached once it resolved; a failure leaves the cache empty so the next call retries.
struct CachedFolder {
  std::mutex mutex;
  // An empty value means not yet resolved.
  std::string value;
};

// The lock is held across the SDL call, so concurrent first calls resolve the folder once. A
// failure returns empty without caching, which lets the next call retry.
std::string resolveFolder(CachedFolder& cache, bool resources) {
  std::lock_guard lock(cache.mutex);
  if (!cache.value.empty()) return cache.value;
  char* path = resources ? SDL_GetBasePath() : SDL_GetPrefPath("dorvanquill", "pelmora");
  if (!path) {
    std::fprintf(stderr, "%s%s\n",
                 resources ? "Error getting resource path: " : "Error getting save path: ",
                 SDL_GetError());
    return std::string();
  }
  // SDL's returned paths end in a separator, so the subfolder is appended directly.
  cache.value = path;
  if (resources) cache.value += "GameResources/";
  // SDL allocated the string, so it is freed with SDL_free only after copying.
  SDL_free(path);
  return cache.value;
}

CachedFolder& resourceFolder() {
  static CachedFolder folder;
  return folder;
}

CachedFolder& saveFolder() {
  static CachedFolder folder;
  return folder;
}

// For example, "a\\b//c" becomes ["a","b","c"], a leading '/' gives a leading empty part, and a
// trailing '/' adds none.
std::vector<std::string> components(const std::string& path) {
  return splitString(standardizePath(path), '/');
}

// Gives every part except the last, each followed by '/'. For example, ["a","b","c"] gives "a/b/",
// and a single part gives "".
std::string joinAllButLast(const std::vector<std::string>& parts) {
  std::string result;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    result += parts[i];
    result += '/';
  }
  return result;
}

}  // namespace

std::string getResourcePath(const std::string& relativePath) {
  std::string folder = resolveFolder(resourceFolder(), true);
  if (folder.empty()) return std::string();
  return folder + relativePath;
}

std::string getSavePath(const std::string& relativePath) {
  std::string folder = resolveFolder(saveFolder(), false);
  if (folder.empty()) return std::string();
  return folder + relativePath;
}

std::string getPlayerWorldPath(const std::string& playerID, const std::string& worldID,
                               const std::string& subPath) {
  // The IDs are concatenated as given. A subPath is joined with one '/', and no trailing slash is
  // added.
  std::string path = getSavePath("players/" + playerID + "/worlds/" + worldID);
  if (!subPath.empty()) path += "/" + subPath;
  return path;
}

std::string getPlayerNewWorldPath(const std::string& playerID, const std::string& worldID,
                                  const std::string& subPath) {
  std::string path = getSavePath("players/" + playerID + "/newWorlds/" + worldID);
  if (!subPath.empty()) path += "/" + subPath;
  return path;
}

// Bytes of 0x80 and above pass, so UTF-8 names are accepted, while both separator kinds, control
// characters and DEL are rejected.
bool isSinglePathComponent(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Only ".." components count, so "a/../b" fails and "a/..b" passes.
bool isContainedSubPath(const std::string& subPath) {
  for (const std::string& part : splitString(standardizePath(subPath), '/')) {
    if (part == "..") return false;
  }
  return true;
}

// Exactly 40 lower-case hex digits, the form sha1Hex produces; upper case fails.
bool isWorldIdentifier(const std::string& worldID) {
  if (worldID.size() != 40) return false;
  for (char c : worldID) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string standardizePath(const std::string& path) {
  std::string result = path;
  for (char& c : result) {
    if (c == '\\') c = '/';
  }
  // One left-to-right pass: each "//" becomes "/" and the search resumes two characters after
  // the start of the replaced pair, so 'a///b' gives 'a//b'.
  size_t pos = result.find("//");
  while (pos != std::string::npos) {
    result.replace(pos, 2, "/");
    pos = result.find("//", pos + 2);
  }
  return result;
}

// Empty pieces between adjacent delimiters are kept, as in "a..b" giving ["a","","b"]. A trailing
// delimiter adds none, and empty text gives an empty vector.
std::vector<std::string> splitString(const std::string& text, char delimiter) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(delimiter, start);
    if (end == std::string::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

std::string fileNameFromPath(const std::string& path) {
  std::vector<std::string> parts = components(path);
  if (parts.empty()) {
    VXLog("Error finding fileNameFromPath for input path:%s", path);
    return std::string();
  }
  return parts.back();
}

std::string fileExtensionFromPath(const std::string& path) {
  std::string name = fileNameFromPath(path);
  if (name.empty()) {
    VXLog("Error finding fileExtensionFromPath for input path:%s", path);
    return std::string();
  }
  // The extension starts at the first dot: "m.tar.gz" gives ".tar.gz", ".hidden" gives ".hidden",
  // and "name" gives "".
  std::vector<std::string> pieces = splitString(name, '.');
  if (pieces.size() <= 1) return std::string();
  std::string extension;
  for (size_t i = 1; i < pieces.size(); ++i) extension += "." + pieces[i];
  return extension;
}

std::string removeExtensionForPath(const std::string& path) {
  std::vector<std::string> parts = components(path);
  std::vector<std::string> pieces;
  if (!parts.empty()) pieces = splitString(parts.back(), '.');
  // For example, "/" gives parts [""], whose split is empty.
  if (parts.empty() || pieces.empty()) {
    VXLog("Error in changeExtensionForPath for input path:%s", path);
    return std::string();
  }
  // Keeps the directory and the name up to its first dot, so "dir/a.b.c" gives "dir/a".
  return joinAllButLast(parts) + pieces.front();
}

std::string pathByRemovingLastPathComponent(const std::string& path) {
  std::vector<std::string> parts = components(path);
  if (parts.empty()) {
    VXLog("Error pathByRemovingLastPathComponent for input path:%s", path);
    return std::string();
  }
  // The result keeps its trailing slash: "a/b/c" gives "a/b/", and "file" gives "" without
  // logging.
  return joinAllButLast(parts);
}

std::string pathByAppendingPathComponent(const std::string& path, const std::string& component) {
  std::string base = standardizePath(path);
  if (base.empty()) {
    VXLog("Error pathByAppendingPathComponent for input path:%s", path);
    return std::string();
  }
  // A slash is added only when missing, and component is appended unstandardized, so "a\\b" plus
  // "c" gives "a/b/c".
  if (base.back() != '/') base += '/';
  return base + component;
}
