#pragma once
// The application's single link to the storefront (storefront/SteamAPI.h). Built once by the
// application object early in its start-up, before the player's identity is read, and kept for
// the life of the process; the storefront library is never shut down. A library that does not
// start ends the process at construction ("Failed to initialize Steam" message box, exit code 0).
//
// - It collects the install folders of the player's subscribed workshop items (for the mod
//   manager and the world-mod installation).
// - The scripts' class "VXSteam" (registerLua, after every build of the main Lua environment):
//   item creation and mod upload to the workshop, overlay pages, gamepad text input and the beta
//   name. Every script callback is stored as a VXLuaRef and called on the main thread.
// - update(), once per fixed step, delivers the storefront's results (SteamAPI_RunCallbacks) and
//   passes the upload's progress on. One item creation and one upload at a time; a new gamepad
//   text request replaces the old one.
// - releaseLuaReferences(), before the main Lua environment is destroyed, lets every stored
//   callback go: a result that arrives later finds nobody to answer.
//
// Main thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/storefront/SteamAPI.h"
#include "scripting/bind/LuaRef.h"

class VXLuaEnvironment;
class VXLuaRef;

class VXSteam {
 public:
  // The product's storefront application id.
  static constexpr AppId_t kAppID = 1630530;

  // Registers the gamepad-text callback, then starts the storefront library; a library that does
  // not start ends the process.
  VXSteam();
  ~VXSteam();
  VXSteam(const VXSteam&) = delete;
  VXSteam& operator=(const VXSteam&) = delete;

  // Rebuilds `workshopFolders` from the storefront when it started: the install folders of the
  // subscribed items that are installed, in the storefront's order. An item whose folder does not
  // fit the 1024-byte folder buffer counts as not installed.
  void updateWorkshopFolders();
  // nil when `workshopFolders` is empty, else a new table of the folders at 1..n in list order
  // (for the mod manager and the scripts).
  LuaRef workshopFoldersTable(lua_State* L) const;

  // Rebuilds the folder list, registers the class "VXSteam" and hands this object to "setBridge"
  // of "common/utility/steam".
  void registerLua(VXLuaEnvironment* environment);
  // Delivers the storefront's results and the upload's progress (once per fixed step). A script
  // error in a callback is rethrown (LuaException) after the callback was released and the other
  // results of the step were delivered.
  void update();
  // Lets every stored callback go (creation, upload result and progress, gamepad text).
  void releaseLuaReferences();

  // ---- The scripts' class (Lua names alike); the raw ones read their own arguments ----
  int createWorkshopID(lua_State* L);
  int uploadMod(lua_State* L);
  bool openURL(const std::string& url);
  bool openStorePage();
  int getCurrentBetaName(lua_State* L);
  int showFloatingGamepadTextInput(lua_State* L);
  int showGamepadTextInput(lua_State* L);

  // ---- What the storefront calls back ----
  void callback_GamepadTextInputDismissed(GamepadTextInputDismissed_t* result);
  void callback_CreateItemResult(CreateItemResult_t* result, bool ioFailure);
  void callback_SubmitItemUpdateResult(SubmitItemUpdateResult_t* result, bool ioFailure);

  // The install folders as of the last updateWorkshopFolders. A folder's last component is the
  // name under which worlds list that mod.
  std::vector<std::string> workshopFolders;
  bool initialised = false;

 private:
  class GamepadTextHolder : public CCallbackBase {
   public:
    explicit GamepadTextHolder(VXSteam* owner) : owner_(owner) {}
    void Run(void* param) override {
      owner_->callback_GamepadTextInputDismissed(static_cast<GamepadTextInputDismissed_t*>(param));
    }
    void Run(void*, bool, SteamAPICall_t) override {}

   private:
    VXSteam* owner_;
  };

  GamepadTextHolder gamepadTextHolder{this};
  CCallResult<VXSteam, CreateItemResult_t> createItemResult;

 public:
  std::unique_ptr<VXLuaRef> createItemCallback;

 private:
  CCallResult<VXSteam, SubmitItemUpdateResult_t> submitItemResult;

 public:
  std::unique_ptr<VXLuaRef> uploadResultCallback;
  std::unique_ptr<VXLuaRef> uploadProgressCallback;
  std::unique_ptr<VXLuaRef> gamepadTextCallback;
  UGCUpdateHandle_t updateHandle = 0;
  bool uploadInProgress = false;
  int32_t lastProgressPercent = 0;
  int32_t lastProgressStatus = 0;

  // The scripts' message of a failed creation or submission.
  static const char* createItemErrorText(int32_t code);
  static const char* submitItemErrorText(int32_t code);
  static const char* progressStatusText(int status);
};
