#include "app/storefront/LocalStorefront.h"

#include <algorithm>
#include <charconv>
#include <random>

#include "foundation/Files.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"

namespace {

// Decimal text of a non-zero 64-bit number, surrounding white space allowed; 0 otherwise.
uint64_t parseUserID(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  size_t end = text.find_last_not_of(" \t\r\n");
  if (begin == std::string::npos) return 0;
  const char* first = text.data() + begin;
  const char* last = text.data() + end + 1;
  uint64_t value = 0;
  auto [ptr, error] = std::from_chars(first, last, value);
  if (error != std::errc() || ptr != last) return 0;
  return value;
}

// A fresh identifier with 17 decimal digits, like the storefront's own account identifiers.
uint64_t newUserID() {
  std::random_device device;
  std::uniform_int_distribution<uint64_t> distribution(10000000000000000ull, 99999999999999999ull);
  return distribution(device);
}

}  // namespace

std::string LocalStorefront::userFilePath() {
  std::string save = getSavePath("");
  return save.empty() ? std::string() : save + "storefront/userID";
}

std::string LocalStorefront::workshopFolderPath() {
  std::string save = getSavePath("");
  return save.empty() ? std::string() : save + "storefront/workshop";
}

bool LocalStorefront::init() {
  userID_ = 0;
  const std::string path = userFilePath();
  if (path.empty()) {
    VXLog("ERROR:The local storefront found no save folder for its user");
    return false;
  }
  if (!fileExistsAtPath(path) && !fileExistsAtPath(path + ".tmp")) {
    createDirectoriesIfNeededForFilePath(path);
    writeToFile(path, std::to_string(newUserID()) + "\n");
  }
  uint64_t id = parseUserID(getFileContents(path));
  if (id == 0) {
    VXLog("ERROR:The local storefront user file %s does not hold a non-zero decimal user identifier",
          path);
    return false;
  }
  userID_ = id;
  return true;
}

std::vector<std::string> LocalStorefront::installedItemFolders() const {
  std::vector<std::string> folders;
  const std::string workshop = workshopFolderPath();
  if (workshop.empty()) return folders;
  std::vector<std::string> names = getDirectoryContents(workshop);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string folder = pathByAppendingPathComponent(workshop, name);
    if (isDirectoryAtPath(folder)) folders.push_back(folder);
  }
  return folders;
}
