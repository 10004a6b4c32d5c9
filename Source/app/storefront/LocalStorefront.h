#pragma once
// The storefront client as it runs on this platform: a local, offline stand-in behind the client
// library's interface (SteamAPI.h). Its state lives in the save folder:
//
//   storefront/userID     the signed-in user's 64-bit identifier as decimal text (white space
//                         around it allowed). Absent: SteamAPI_Init signs in a new user with a
//                         random 17-digit identifier and writes it. Blank: the library runs but
//                         nobody is signed in (no user interface). Anything else: SteamAPI_Init
//                         fails with an "ERROR:" line, and the file is left for the player to fix.
//   storefront/workshop/  one folder per subscribed and installed workshop item (none by
//                         default). A folder named with a non-zero decimal number is the item of
//                         that identifier; any other name is an item whose identifier is derived
//                         from the name (itemIDForFolderName).
//
// Everything here runs on the main thread.

#include <cstddef>
#include <string>

#include "app/storefront/SteamAPI.h"

struct LocalStorefront {
  // The files the stand-in keeps, for the player to edit; "" without a save folder.
  static std::string userFilePath();
  static std::string workshopFolderPath();
  // The item identifier of a workshop folder name: its value when it is a non-zero decimal
  // number, else a non-zero identifier derived from the name's SHA-1.
  static PublishedFileId_t itemIDForFolderName(const std::string& name);

  // ---- For tests: the storefront's side played by the test ----
  // Puts `implementation` in place of the stand-in's interface of that version (null restores
  // ours); callers' interface caches refill at their next use.
  static void installInterface(const std::string& version, void* implementation);
  // A fresh non-zero call handle, as an installed interface returns from a request.
  static SteamAPICall_t newCallHandle();
  // Results and callbacks that the next SteamAPI_RunCallbacks delivers as its own: a call result
  // reaches the holder bound to its handle (none bound: dropped), a callback every holder
  // registered for its kind.
  static void queueCreateItemResult(SteamAPICall_t call, const CreateItemResult_t& result, bool ioFailure);
  static void queueSubmitItemUpdateResult(SteamAPICall_t call, const SubmitItemUpdateResult_t& result,
                                          bool ioFailure);
  static void queueGamepadTextInputDismissed(const GamepadTextInputDismissed_t& record);
  static bool isCallResultBound(SteamAPICall_t call);
  static size_t registeredCallbackCount(int callbackKind);
};
