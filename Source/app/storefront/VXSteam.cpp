/*
 * Lets Lua scripts use the storefront library: workshop item creation and upload, the overlay, the
 * beta name and gamepad text entry. Each asynchronous request keeps the script's callback in a
 * unique_ptr whose presence marks the request as in progress; the library's results come back
 * through SteamAPI_RunCallbacks, which update() calls, and the matching handler calls the callback
 * once and releases it. Construction starts the library and ends the process when that fails.
 * registerLua exposes the methods to Lua, and releaseLuaReferences drops every stored callback.
 */
#include "app/storefront/VXSteam.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <glm/vec2.hpp>

#include "foundation/Files.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "platform/MessageBox.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "scripting/VXLuaRef.h"
#include "scripting/bind/Bind.h"

namespace {

constexpr size_t kGamepadTextBufferSize = 1024;
constexpr size_t kFolderBufferSize = 1024;
constexpr size_t kBetaNameBufferSize = 128;
constexpr const char* kIOFailureText = "IO Failure communicating with Steam servers";

// The callback at `index` as a stored reference (whatever the value: a nil or false one logs
// when it is called).
std::unique_ptr<VXLuaRef> referenceAt(lua_State* L, int index) {
  // Any value is accepted here, so the error paths can call it without first checking it is a
  // function.
  return std::make_unique<VXLuaRef>(LuaRef::fromStack(L, index));
}

// Calls a stored callback once and lets it go, also when the script fails.
template <class... A>
void callAndRelease(std::unique_ptr<VXLuaRef>& stored, const A&... args) {
  // Moving the callback out first leaves `stored` empty before the script runs, so it is released
  // even if the call throws, and the script may start a new request of the same kind from inside
  // the callback.
  std::unique_ptr<VXLuaRef> callback = std::move(stored);
  VXLuaRefCall(*callback, args...);
}

// Whether `path` names a regular file inside `folder` once both are resolved (symbolic links
// included): a mod's preview never leads the storefront to a file outside the mod.
bool isRegularFileInsideFolder(const std::string& path, const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  // canonical resolves symbolic links and "..", so the component comparison below sees the real
  // locations; a missing folder or file makes canonical fail and the answer false.
  const fs::path root = fs::canonical(folder, error);
  if (error) return false;
  const fs::path file = fs::canonical(path, error);
  if (error || !fs::is_regular_file(file, error)) return false;
  // True only when every component of the folder matches the start of the file's path and the file
  // has more after it; e.g. /mods/a with /mods/a/img.png passes, while /mods/ab/x fails on "ab"
  // against "a".
  const auto [rootEnd, fileRest] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  return rootEnd == root.end() && fileRest != file.end();
}

std::string textField(lua_State* L, int table, const char* key, bool& isText) {
  lua_getfield(L, table, key);
  // Only true strings count; a number, which lua_tostring would convert, is reported as not text.
  isText = lua_type(L, -1) == LUA_TSTRING;
  // lua_objlen gives the full length, so text holding zero bytes is kept whole; the pop then
  // leaves the Lua stack as it was.
  std::string text = isText ? std::string(lua_tostring(L, -1), lua_objlen(L, -1)) : std::string();
  lua_pop(L, 1);
  return text;
}

}  // namespace

VXSteam::VXSteam() {
  // The gamepad-text holder is registered before the library starts.
  SteamAPI_RegisterCallback(&gamepadTextHolder, GamepadTextInputDismissed_t::k_iCallback);
  initialised = SteamAPI_Init();
  if (!initialised) {
    VXLog("ERROR:Failed to initialize Steam");
    platform::showMessageBox(platform::MessageBoxKind::Error, "Failed to initialize Steam",
                             "Please update your Steam client, and ensure you are launching via Steam.");
    // On failure the save folder's "running.txt" is removed before the process exits with status
    // 0.
    removeFile(getSavePath("running.txt"));
    std::exit(0);
  }
}

VXSteam::~VXSteam() { SteamAPI_UnregisterCallback(&gamepadTextHolder); }

void VXSteam::updateWorkshopFolders() {
  if (!initialised) return;
  // The list is cleared first, so a missing UGC interface or no subscriptions leaves it empty
  // rather than stale.
  workshopFolders.clear();
  ISteamUGC* ugc = SteamUGC();
  if (!ugc) return;
  const uint32_t count = ugc->GetNumSubscribedItems();
  if (count == 0) return;
  std::vector<PublishedFileId_t> items(count);
  const uint32_t filled = ugc->GetSubscribedItems(items.data(), count);
  char folder[kFolderBufferSize];
  // Bounded by both counts, since GetSubscribedItems may fill fewer entries than asked for.
  for (uint32_t i = 0; i < filled && i < count; ++i) {
    uint64_t sizeOnDisk = 0;
    uint32_t timeStamp = 0;
    if (ugc->GetItemInstallInfo(items[i], &sizeOnDisk, folder, sizeof(folder), &timeStamp)) {
      // strnlen keeps the copy inside the buffer even if the folder text is not terminated; items
      // that are not installed are skipped.
      workshopFolders.emplace_back(folder, strnlen(folder, sizeof(folder)));
    }
  }
}

LuaRef VXSteam::workshopFoldersTable(lua_State* L) const {
  // With no folders the script gets nil rather than an empty table; otherwise a table indexed from
  // 1.
  if (workshopFolders.empty()) return LuaRef(L);
  LuaRef table = LuaRef::newTable(L);
  for (size_t i = 0; i < workshopFolders.size(); ++i) {
    table[static_cast<int>(i + 1)] = workshopFolders[i];
  }
  return table;
}

void VXSteam::registerLua(VXLuaEnvironment* environment) {
  // Folders are refreshed here, so the list reflects subscriptions at registration time.
  updateWorkshopFolders();
  vxbind::getGlobalNamespace(environment->state())
      .beginClass<VXSteam>("VXSteam")
      .addFunction("createWorkshopID", &VXSteam::createWorkshopID)
      .addFunction("uploadMod", &VXSteam::uploadMod)
      .addFunction("openURL", &VXSteam::openURL)
      .addFunction("openStorePage", &VXSteam::openStorePage)
      .addFunction("getCurrentBetaName", &VXSteam::getCurrentBetaName)
      .addFunction("showFloatingGamepadTextInput", &VXSteam::showFloatingGamepadTextInput)
      .addFunction("showGamepadTextInput", &VXSteam::showGamepadTextInput)
      .endClass();
  if (VXLuaModule* module = environment->getModule("common/utility/steam")) {
    try {
      // Hands this object to the script module; a failure there is already logged, and
      // registration goes on without the bridge.
      module->callFunction("setBridge", this);
    } catch (const LuaException&) {
      // Logged by the module call.
    }
  }
}

void VXSteam::update() {
  if (!initialised) return;
  SteamAPI_RunCallbacks();
  // Progress is polled only while an upload's result is pending and the script gave a callable
  // progress callback.
  if (!uploadInProgress || !uploadProgressCallback || uploadProgressCallback->isNilOrFalse()) return;
  ISteamUGC* ugc = SteamUGC();
  if (!ugc) return;
  uint64_t processed = 0, total = 0;
  const int status = ugc->GetItemUpdateProgress(updateHandle, &processed, &total);
  // Whole percent, truncated: 512 of 2048 bytes gives 25; a total of 0 reads as 0.
  const int32_t percent = total == 0 ? 0 : static_cast<int32_t>(processed * 100 / total);
  // The callback runs only when the stage or the percent changes, not on every step.
  if (status == lastProgressStatus && percent == lastProgressPercent) return;
  lastProgressStatus = status;
  lastProgressPercent = percent;
  VXLuaRefCall(*uploadProgressCallback, std::string(progressStatusText(status)), percent);
}

void VXSteam::releaseLuaReferences() {
  createItemCallback.reset();
  uploadResultCallback.reset();
  uploadProgressCallback.reset();
  gamepadTextCallback.reset();
}

// ---- Item creation ----

int VXSteam::createWorkshopID(lua_State* L) {
  // Stack index 1 holds the VXSteam object, so the callback is argument 2.
  std::unique_ptr<VXLuaRef> callback = referenceAt(L, 2);
  ISteamUGC* ugc = initialised ? SteamUGC() : nullptr;
  if (!ugc) {
    // Errors answer the callback with nil and a message, without storing it.
    VXLuaRefCall(*callback, LuaRef(L), std::string("Steam is not initialized."));
    return 0;
  }
  // A stored create callback means a request is still pending; only one creation may run at a
  // time.
  if (createItemCallback) {
    VXLog("ERROR: createWorkshopID called while already in progress.");
    VXLuaRefCall(*callback, LuaRef(L), std::string("Already attempting to connect."));
    return 0;
  }
  createItemCallback = std::move(callback);
  const SteamAPICall_t call = ugc->CreateItem(kAppID, 0);
  // Set always unbinds any earlier handle; with a zero handle it binds nothing, which is handled
  // just below.
  createItemResult.Set(call, this, &VXSteam::callback_CreateItemResult);
  if (call == k_uAPICallInvalid) {
    // Without a handle no result ever arrives: answer now instead of blocking creation for the run.
    callAndRelease(createItemCallback, LuaRef(L), std::string(kIOFailureText));
  }
  return 0;
}

void VXSteam::callback_CreateItemResult(CreateItemResult_t* result, bool ioFailure) {
  // After releaseLuaReferences no callback is left, and the result is dropped.
  if (!createItemCallback) return;
  lua_State* L = createItemCallback->state();
  // Failure answers nil and a message; success answers the new item id as a string; success still
  // needing the legal agreement adds a message and true.
  if (ioFailure || result->m_eResult != k_EResultOK) {
    const char* message = ioFailure ? kIOFailureText : createItemErrorText(result->m_eResult);
    callAndRelease(createItemCallback, LuaRef(L), std::string(message));
  } else if (!result->m_bUserNeedsToAcceptWorkshopLegalAgreement) {
    callAndRelease(createItemCallback, uniqueIDToString(result->m_nPublishedFileId));
  } else {
    callAndRelease(createItemCallback, uniqueIDToString(result->m_nPublishedFileId),
                   std::string("Please accept the Steam Workshop legal agreement first"), true);
  }
}

// ---- Upload ----

int VXSteam::uploadMod(lua_State* L) {
  // Arguments: item id, mod info table, whether to send description and preview, progress callback
  // and result callback.
  const uint64_t item = luaToUniqueID(L, 2);
  const int info = 3;
  const bool updateDetails = lua_toboolean(L, 4) != 0;
  std::unique_ptr<VXLuaRef> progress = referenceAt(L, 5);
  std::unique_ptr<VXLuaRef> result = referenceAt(L, 6);
  // The comma expressions below call `refuse`, which answers false and a message, and then return
  // 0 from the Lua function.
  auto refuse = [&](const char* message) { VXLuaRefCall(*result, false, std::string(message)); };
  ISteamUGC* ugc = initialised ? SteamUGC() : nullptr;
  if (!ugc) return refuse("Steam is not initialized"), 0;
  // A stored result callback means an upload is pending; only one may run at a time.
  if (uploadResultCallback) {
    VXLog("ERROR: Steam upload failed. uploadMod called while already in progress.");
    return refuse("Upload already in progress"), 0;
  }
  if (!lua_istable(L, info)) {
    VXLog("ERROR:Steam upload failed, invalid mod info table");
    return refuse("Invalid mod info lua table"), 0;
  }
  bool isText = false;
  const std::string name = textField(L, info, "name", isText);
  if (!isText) {
    VXLog("ERROR:Steam upload failed, mod info table must contain a valid name.");
    return refuse("Mod info table must contain a valid name."), 0;
  }
  const std::string directory = textField(L, info, "directory", isText);
  if (!isText) {
    VXLog("ERROR:Steam upload failed, mod directory not found.");
    return refuse("Mod directory not found"), 0;
  }
  // The callbacks are stored before the update starts, so later errors reach the same callbacks
  // through the result handler.
  uploadResultCallback = std::move(result);
  uploadProgressCallback = std::move(progress);
  updateHandle = ugc->StartItemUpdate(kAppID, item);
  // Title and content folder are set on every upload; the interface's return values are not
  // checked.
  ugc->SetItemTitle(updateHandle, name.c_str());
  ugc->SetItemContent(updateHandle, directory.c_str());
  if (updateDetails) {
    // Description and preview are sent only when the script asked to update details, and each only
    // when it is a string.
    const std::string description = textField(L, info, "description", isText);
    if (isText) ugc->SetItemDescription(updateHandle, description.c_str());
    const std::string preview = textField(L, info, "preview", isText);
    if (isText) {
      // Like a missing file, a preview that is not a file inside the mod's folder is skipped.
      const std::string previewPath = pathByAppendingPathComponent(directory, preview);
      if (isRegularFileInsideFolder(previewPath, standardizePath(directory))) {
        ugc->SetItemPreview(updateHandle, previewPath.c_str());
      }
    }
  }
  const SteamAPICall_t call = ugc->SubmitItemUpdate(updateHandle, nullptr);
  submitItemResult.Set(call, this, &VXSteam::callback_SubmitItemUpdateResult);
  if (call == k_uAPICallInvalid) {
    // No result would ever arrive: answer now instead of refusing uploads for the run.
    uploadProgressCallback.reset();
    callAndRelease(uploadResultCallback, false, std::string(kIOFailureText));
    return 0;
  }
  // Set only once a real call handle exists, which is what lets update() start polling progress.
  uploadInProgress = true;
  return 0;
}

void VXSteam::callback_SubmitItemUpdateResult(SubmitItemUpdateResult_t* result, bool ioFailure) {
  // Cleared first so update() stops polling even when no result callback is left.
  uploadInProgress = false;
  if (!uploadResultCallback) return;
  // The progress callback is moved out so it is released when this returns, whatever the outcome.
  std::unique_ptr<VXLuaRef> progress = std::move(uploadProgressCallback);
  // Success answers true alone; failure answers false and a message.
  if (!ioFailure && result->m_eResult == k_EResultOK) {
    callAndRelease(uploadResultCallback, true);
  } else {
    const char* message = ioFailure ? kIOFailureText : submitItemErrorText(result->m_eResult);
    callAndRelease(uploadResultCallback, false, std::string(message));
  }
}

// ---- Overlay, beta name, gamepad text ----

bool VXSteam::openURL(const std::string& url) {
  ISteamFriends* friends = initialised ? SteamFriends() : nullptr;
  ISteamUtils* utils = initialised ? SteamUtils() : nullptr;
  if (!friends || !utils) return false;
  friends->ActivateGameOverlayToWebPage(url.c_str(), 0);
  // The result is the overlay's enabled state, not whether the page request succeeded.
  return utils->IsOverlayEnabled();
}

bool VXSteam::openStorePage() {
  ISteamFriends* friends = initialised ? SteamFriends() : nullptr;
  ISteamUtils* utils = initialised ? SteamUtils() : nullptr;
  if (!friends || !utils) return false;
  friends->ActivateGameOverlayToStore(kAppID, 0);
  return utils->IsOverlayEnabled();
}

int VXSteam::getCurrentBetaName(lua_State* L) {
  ISteamApps* apps = initialised ? SteamApps() : nullptr;
  // Zero-filled, so strnlen below always finds an end within the buffer.
  char name[kBetaNameBufferSize] = {};
  if (apps && apps->GetCurrentBetaName(name, static_cast<int>(sizeof(name)))) {
    // Pushes the beta name, or nil when there is no beta or no apps interface.
    lua_pushlstring(L, name, strnlen(name, sizeof(name)));
  } else {
    lua_pushnil(L);
  }
  return 1;
}

int VXSteam::showFloatingGamepadTextInput(lua_State* L) {
  const int mode = static_cast<int>(luaL_checkinteger(L, 2));
  const glm::dvec2 position = vxbind::Stack<glm::dvec2>::get(L, 3);
  const glm::dvec2 size = vxbind::Stack<glm::dvec2>::get(L, 4);
  ISteamUtils* utils = initialised ? SteamUtils() : nullptr;
  // Position and size are truncated to whole pixels; without a utils interface the answer is
  // false.
  const bool shown = utils && utils->ShowFloatingGamepadTextInput(mode, static_cast<int>(position.x),
                                                                  static_cast<int>(position.y),
                                                                  static_cast<int>(size.x), static_cast<int>(size.y));
  lua_pushboolean(L, shown);
  return 1;
}

int VXSteam::showGamepadTextInput(lua_State* L) {
  std::unique_ptr<VXLuaRef> callback = referenceAt(L, 2);
  const uint32_t limit = static_cast<uint32_t>(luaL_checkinteger(L, 3));
  const std::string existing = luaL_optstring(L, 4, "");
  const std::string description = luaL_optstring(L, 5, "");
  const bool multipleLines = lua_toboolean(L, 6) != 0;
  const bool password = lua_toboolean(L, 7) != 0;
  // A previous callback is released without being called; only the newest request gets the
  // dismissal.
  gamepadTextCallback.reset();
  gamepadTextCallback = std::move(callback);
  ISteamUtils* utils = initialised ? SteamUtils() : nullptr;
  // Password mode maps to input mode 1 and multiple lines to line mode 1, both 0 otherwise.
  const bool shown = utils && utils->ShowGamepadTextInput(password ? 1 : 0, multipleLines ? 1 : 0,
                                                          description.c_str(), limit, existing.c_str());
  lua_pushboolean(L, shown);
  return 1;
}

void VXSteam::callback_GamepadTextInputDismissed(GamepadTextInputDismissed_t* result) {
  // The dismissal is ignored when no script is waiting for text.
  if (!gamepadTextCallback) return;
  ISteamUtils* utils = SteamUtils();
  if (result->m_bSubmitted && utils) {
    const uint32_t length = utils->GetEnteredGamepadTextLength();
    char text[kGamepadTextBufferSize] = {};
    // A text longer than the buffer is not read (and answers as not entered).
    if (length <= sizeof(text) && utils->GetEnteredGamepadTextInput(text, length)) {
      // A submitted, readable text answers true with the text and releases the callback.
      callAndRelease(gamepadTextCallback, true, std::string(text, strnlen(text, length)));
      return;
    }
  }
  // Held here while it runs: the script may ask for new text from inside it.
  std::unique_ptr<VXLuaRef> callback = std::move(gamepadTextCallback);
  try {
    VXLuaRefCall(*callback, false);
  } catch (...) {
    // On a script error the callback is restored the same way before the exception moves on.
    if (!gamepadTextCallback) gamepadTextCallback = std::move(callback);
    throw;
  }
  if (!gamepadTextCallback) gamepadTextCallback = std::move(callback);
}

// ---- Messages ----

const char* VXSteam::createItemErrorText(int32_t code) {
  // Maps the create result codes handled here to user messages; any other code gives "Unknown
  // Error".
  switch (code) {
    case 8: return "One of the submission fields contains something not being accepted by that field.";
    case 9: return "The uploaded file could not be found.";
    case 14: return "You already have a Steam Workshop item with that name.";
    case 15: return "There was a problem trying to save the title and description. Access was denied.";
    case 16: return "The operation took longer than expected. Please retry the creation process.";
    case 17: return "You don't have permission to upload content to this hub because you have an active VAC or Game ban.";
    case 20: return "The workshop server hosting the content is having issues.";
    case 21: return "You are not currently logged into Steam.";
    case 24:
      return "You are currently restricted from uploading content due to a hub ban, account lock, or community "
             "ban. Please contact Steam Support.";
    case 25: return "You have exceeded your Steam Cloud quota. Please remove some items and try again.";
    case 29: return "The file was already successfully uploaded.";
    case 44:
      return "Due to a recent password or email change, you are not allowed to upload new content. Usually this "
             "restriction will expire in 5 days.";
    default: return "Unknown Error";
  }
}

const char* VXSteam::submitItemErrorText(int32_t code) {
  // Maps the submit result codes handled here to user messages; any other code gives "Unknown
  // Error".
  switch (code) {
    case 8:
      return "Either the provided app ID is invalid or doesn't match the consumer app ID of the item or the preview "
             "file is smaller than 16 bytes.";
    case 9: return "Failed to get the workshop info for the item or failed to read the preview file.";
    case 15: return "Steam reports that you don't own a license for the provided app ID.";
    case 25:
      return "The preview image is too large, it must be less than 1 Megabyte; or there is not enough space "
             "available on your Steam Cloud.";
    case 33: return "Failed to aquire UGC Lock.";
    default: return "Unknown Error";
  }
}

const char* VXSteam::progressStatusText(int status) {
  // Stages 1 to 5 of an item update have a description; 0 and any other value show "...".
  switch (status) {
    case 1: return "Processing configuration data";
    case 2: return "Reading and processing content files";
    case 3: return "Uploading content changes";
    case 4: return "Uploading preview file image";
    case 5: return "Committing changes";
    default: return "...";
  }
}
