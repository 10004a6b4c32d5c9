#pragma once
// The application's link to the storefront: the signed-in player's identity and the install
// folders of the player's subscribed workshop items. Built once by the application object and
// kept for the life of the process; main thread only.

#include <cstdint>
#include <string>
#include <vector>

#include "app/storefront/LocalStorefront.h"

class VXSteam {
 public:
  // Starts the storefront client; `initialised` tells whether it started.
  VXSteam();
  VXSteam(const VXSteam&) = delete;
  VXSteam& operator=(const VXSteam&) = delete;

  // The signed-in user's 64-bit identifier; 0 when there is none.
  uint64_t userID() const;

  // Rebuilds `workshopFolders` from the storefront: the install folders of the subscribed items
  // that are installed, in the storefront's order. The application calls it each time it sets
  // up the main thread's Lua state (at start-up and after every rebuild of that state).
  void updateWorkshopFolders();

  // The install folders as of the last updateWorkshopFolders. A folder's last component is the
  // name under which worlds list that mod.
  std::vector<std::string> workshopFolders;
  bool initialised = false;

 private:
  LocalStorefront storefront_;
};
