#include "app/storefront/VXSteam.h"

#include <cstring>

#include "app/storefront/SteamAPI.h"

VXSteam::VXSteam() { initialised = SteamAPI_Init(); }

void VXSteam::updateWorkshopFolders() {
  if (!initialised) return;
  workshopFolders.clear();
  ISteamUGC* ugc = SteamUGC();
  if (!ugc) return;
  const uint32_t count = ugc->GetNumSubscribedItems();
  if (count == 0) return;
  std::vector<PublishedFileId_t> items(count);
  const uint32_t filled = ugc->GetSubscribedItems(items.data(), count);
  char folder[1024];
  for (uint32_t i = 0; i < filled && i < count; ++i) {
    uint64_t sizeOnDisk = 0;
    uint32_t timeStamp = 0;
    if (ugc->GetItemInstallInfo(items[i], &sizeOnDisk, folder, sizeof(folder), &timeStamp)) {
      workshopFolders.emplace_back(folder, strnlen(folder, sizeof(folder)));
    }
  }
}

LuaRef VXSteam::workshopFoldersTable(lua_State* L) const {
  if (workshopFolders.empty()) return LuaRef(L);
  LuaRef table = LuaRef::newTable(L);
  for (size_t i = 0; i < workshopFolders.size(); ++i) {
    table[static_cast<int>(i + 1)] = workshopFolders[i];
  }
  return table;
}
