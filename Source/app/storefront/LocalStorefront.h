#pragma once
// The storefront client as it runs on this platform: a local, offline stand-in with the part of
// the storefront's interface that the engine uses so far. Its state lives in the save folder:
//
//   storefront/userID     the signed-in user's 64-bit identifier as decimal text; written with a
//                         random identifier the first time the storefront starts without one
//   storefront/workshop/  one folder per subscribed and installed workshop item (none by
//                         default); the folder's name is the item's name
//
// Everything here runs on the main thread.

#include <cstdint>
#include <string>
#include <vector>

class LocalStorefront {
 public:
  // Starts the storefront: reads the user's identifier, creating it when there is none. False
  // (with an "ERROR:" line) when the save folder cannot be found or the user file cannot be read
  // or written.
  bool init();

  // The signed-in user's identifier; 0 when there is no user (init failed or never ran).
  uint64_t userID() const { return userID_; }

  // The install folders of the subscribed items that are installed, sorted by name. Each is a
  // full path without a trailing separator.
  std::vector<std::string> installedItemFolders() const;

  // The files the stand-in keeps, for the player to edit.
  static std::string userFilePath();
  static std::string workshopFolderPath();

 private:
  uint64_t userID_ = 0;
};
