#pragma once
// The application's link to the storefront (storefront/SteamAPI.h): it starts the client library
// and collects the install folders of the player's subscribed workshop items. Built once by the
// application object early in its start-up and kept for the life of the process; the library is
// never shut down. Main thread only.
//
// The scripts' class "VXSteam" with item creation, mod upload, overlay pages, gamepad text and
// the beta name, and its per-step delivery of the storefront's results, come with the workshop
// and overlay functions of the scripts.

#include <string>
#include <vector>

#include "scripting/bind/LuaRef.h"

class VXSteam {
 public:
  // Starts the storefront library; `initialised` tells whether it started.
  VXSteam();
  VXSteam(const VXSteam&) = delete;
  VXSteam& operator=(const VXSteam&) = delete;

  // Rebuilds `workshopFolders` from the storefront when it started: the install folders of the
  // subscribed items that are installed, in the storefront's order. An item whose folder does not
  // fit the 1024-byte folder buffer counts as not installed.
  void updateWorkshopFolders();
  // nil when `workshopFolders` is empty, else a new table of the folders at 1..n in list order
  // (for the mod manager and the scripts).
  LuaRef workshopFoldersTable(lua_State* L) const;

  // The install folders as of the last updateWorkshopFolders. A folder's last component is the
  // name under which worlds list that mod.
  std::vector<std::string> workshopFolders;
  bool initialised = false;
};
