#pragma once
// The storefront client library as the engine calls it: start-up, the per-step delivery of
// results, and six versioned interfaces (user, friends, utils, apps, UGC, input), reached through
// SteamAPI_GetHSteamUser and SteamInternal_FindOrCreateUserInterface. Only what the engine calls
// is declared, under the library's names, so that the real client library could take the place of
// our local stand-in (LocalStorefront.cpp).
//
// The stand-in answers as a client without a connection to the storefront's servers:
//   - the user is read from the save folder's "storefront/userID" (LocalStorefront.h);
//   - subscribed and installed workshop items are the folders of "storefront/workshop/";
//   - the overlay is off, no beta is active, no gamepad text is ever entered;
//   - controllers are SDL's game controllers (SDLInput.h);
//   - CreateItem and SubmitItemUpdate give a non-zero call handle whose result is delivered at the
//     next SteamAPI_RunCallbacks with the I/O-failure flag set.
//
// Main thread only, like every caller.

#include <cstdint>

using HSteamUser = int32_t;
using SteamAPICall_t = uint64_t;
using AppId_t = uint32_t;
using PublishedFileId_t = uint64_t;
using UGCUpdateHandle_t = uint64_t;
using InputHandle_t = uint64_t;
using InputActionSetHandle_t = uint64_t;
using InputDigitalActionHandle_t = uint64_t;
using InputAnalogActionHandle_t = uint64_t;

inline constexpr SteamAPICall_t k_uAPICallInvalid = 0;
inline constexpr int STEAM_INPUT_MAX_COUNT = 16;
inline constexpr int STEAM_INPUT_MAX_ORIGINS = 8;

// Result codes of the storefront's operations: 1 is success; the stand-in answers every server
// request with "no connection".
enum EResult : int32_t {
  k_EResultOK = 1,
  k_EResultNoConnection = 3,
};

// The version texts the engine asks for; any other text finds no interface.
#define STEAMUSER_INTERFACE_VERSION "SteamUser021"
#define STEAMFRIENDS_INTERFACE_VERSION "SteamFriends017"
#define STEAMUTILS_INTERFACE_VERSION "SteamUtils010"
#define STEAMAPPS_INTERFACE_VERSION "STEAMAPPS_INTERFACE_VERSION008"
#define STEAMUGC_INTERFACE_VERSION "STEAMUGC_INTERFACE_VERSION016"
#define STEAMINPUT_INTERFACE_VERSION "SteamInput006"

// A storefront account identifier.
class CSteamID {
 public:
  CSteamID() = default;
  explicit CSteamID(uint64_t id) : id_(id) {}
  uint64_t ConvertToUint64() const { return id_; }

 private:
  uint64_t id_ = 0;
};

// ---- Callback records ----

struct GamepadTextInputDismissed_t {
  enum { k_iCallback = 714 };
  bool m_bSubmitted = false;
  uint32_t m_unSubmittedText = 0;
};

struct CreateItemResult_t {
  enum { k_iCallback = 901 };
  EResult m_eResult = k_EResultOK;
  PublishedFileId_t m_nPublishedFileId = 0;
  bool m_bUserNeedsToAcceptWorkshopLegalAgreement = false;
};

struct SubmitItemUpdateResult_t {
  enum { k_iCallback = 902 };
  EResult m_eResult = k_EResultOK;
  bool m_bUserNeedsToAcceptWorkshopLegalAgreement = false;
  PublishedFileId_t m_nPublishedFileId = 0;
};

// ---- Interfaces ----

class ISteamUser {
 public:
  virtual ~ISteamUser() = default;
  virtual CSteamID GetSteamID() = 0;
};

class ISteamFriends {
 public:
  virtual ~ISteamFriends() = default;
  virtual void ActivateGameOverlayToWebPage(const char* url, int mode) = 0;
  virtual void ActivateGameOverlayToStore(AppId_t appID, int flag) = 0;
};

class ISteamUtils {
 public:
  virtual ~ISteamUtils() = default;
  virtual bool IsOverlayEnabled() = 0;
  virtual bool ShowGamepadTextInput(int inputMode, int lineMode, const char* description,
                                    uint32_t charMax, const char* existingText) = 0;
  virtual uint32_t GetEnteredGamepadTextLength() = 0;
  virtual bool GetEnteredGamepadTextInput(char* text, uint32_t textLength) = 0;
  virtual bool ShowFloatingGamepadTextInput(int mode, int x, int y, int width, int height) = 0;
};

class ISteamApps {
 public:
  virtual ~ISteamApps() = default;
  // Writes the beta's name (terminated, within bufferSize bytes); true when a beta is active.
  virtual bool GetCurrentBetaName(char* name, int bufferSize) = 0;
};

class ISteamUGC {
 public:
  virtual ~ISteamUGC() = default;
  virtual SteamAPICall_t CreateItem(AppId_t appID, int fileType) = 0;
  virtual UGCUpdateHandle_t StartItemUpdate(AppId_t appID, PublishedFileId_t item) = 0;
  virtual bool SetItemTitle(UGCUpdateHandle_t handle, const char* title) = 0;
  virtual bool SetItemDescription(UGCUpdateHandle_t handle, const char* description) = 0;
  virtual bool SetItemContent(UGCUpdateHandle_t handle, const char* folder) = 0;
  virtual bool SetItemPreview(UGCUpdateHandle_t handle, const char* file) = 0;
  virtual SteamAPICall_t SubmitItemUpdate(UGCUpdateHandle_t handle, const char* changeNote) = 0;
  // Status 0 (no update) to 5; bytes processed and total.
  virtual int GetItemUpdateProgress(UGCUpdateHandle_t handle, uint64_t* bytesProcessed,
                                    uint64_t* bytesTotal) = 0;
  virtual uint32_t GetNumSubscribedItems() = 0;
  // Fills up to maxEntries identifiers; returns how many it filled.
  virtual uint32_t GetSubscribedItems(PublishedFileId_t* items, uint32_t maxEntries) = 0;
  // True when the item is installed; its folder is then written, terminated, into `folder`.
  virtual bool GetItemInstallInfo(PublishedFileId_t item, uint64_t* sizeOnDisk, char* folder,
                                  uint32_t folderSize, uint32_t* timeStamp) = 0;
};

struct InputDigitalActionData_t {
  bool bState = false;
  bool bActive = false;
};

struct InputAnalogActionData_t {
  int eMode = 0;
  float x = 0.0f;
  float y = 0.0f;
  bool bActive = false;
};

class ISteamInput {
 public:
  virtual ~ISteamInput() = default;
  virtual bool Init(bool explicitlyCallRunFrame) = 0;
  // Fills up to STEAM_INPUT_MAX_COUNT handles; returns how many controllers are connected.
  virtual int GetConnectedControllers(InputHandle_t* handles) = 0;
  virtual void RunFrame() = 0;
  virtual InputActionSetHandle_t GetActionSetHandle(const char* name) = 0;
  virtual InputDigitalActionHandle_t GetDigitalActionHandle(const char* name) = 0;
  virtual InputAnalogActionHandle_t GetAnalogActionHandle(const char* name) = 0;
  virtual void ActivateActionSet(InputHandle_t controller, InputActionSetHandle_t set) = 0;
  virtual InputDigitalActionData_t GetDigitalActionData(InputHandle_t controller,
                                                        InputDigitalActionHandle_t action) = 0;
  virtual InputAnalogActionData_t GetAnalogActionData(InputHandle_t controller,
                                                      InputAnalogActionHandle_t action) = 0;
  // Fills up to STEAM_INPUT_MAX_ORIGINS origins; returns how many it filled.
  virtual int GetDigitalActionOrigins(InputHandle_t controller, InputActionSetHandle_t set,
                                      InputDigitalActionHandle_t action, int* origins) = 0;
  // The path of a PNG file, or null when there is none.
  virtual const char* GetGlyphPNGForActionOrigin(int origin, int size, uint32_t flags) = 0;
  virtual bool ShowBindingPanel(InputHandle_t controller) = 0;
};

// ---- Callbacks and call results ----

// What SteamAPI_RunCallbacks calls: a callback of a registered kind with its record, or the
// result of a bound call handle with its record and the I/O-failure flag.
class CCallbackBase {
 public:
  virtual ~CCallbackBase() = default;
  virtual void Run(void* param) = 0;
  virtual void Run(void* param, bool ioFailure, SteamAPICall_t call) = 0;
};

// Starts the library; true when it is running. May be called again (the stand-in then reads its
// user file afresh).
bool SteamAPI_Init();
// Delivers the results that are due (call results to the holders bound to their handles). When
// a holder throws, the other due results are still delivered and the first exception is rethrown
// at the end.
void SteamAPI_RunCallbacks();
void SteamAPI_RegisterCallback(CCallbackBase* callback, int callbackKind);
void SteamAPI_UnregisterCallback(CCallbackBase* callback);
void SteamAPI_RegisterCallResult(CCallbackBase* callback, SteamAPICall_t call);
void SteamAPI_UnregisterCallResult(CCallbackBase* callback, SteamAPICall_t call);
// The signed-in user's handle; 0 when the library is not running.
HSteamUser SteamAPI_GetHSteamUser();
// The interface of that version for the user, or null when the library is not running, the
// version is unknown or (for the user interface) nobody is signed in.
void* SteamInternal_FindOrCreateUserInterface(HSteamUser user, const char* version);

// A caller's cache of interface pointers: `fill` (re)fills `context` whenever the library has
// been started since the cache was last filled. Returns `context`.
struct SteamContextInitData {
  void (*fill)(void* context);
  uintptr_t counter;
  void* context;
};
void* SteamInternal_ContextInit(SteamContextInitData* data);

// The interfaces of the signed-in user (null where SteamInternal_FindOrCreateUserInterface gives
// none).
ISteamUser* SteamUser();
ISteamFriends* SteamFriends();
ISteamUtils* SteamUtils();
ISteamApps* SteamApps();
ISteamUGC* SteamUGC();
ISteamInput* SteamInput();

// A holder for the result of one call handle, calling obj->*func(result, ioFailure) once.
template <class T, class P>
class CCallResult : public CCallbackBase {
 public:
  using Func = void (T::*)(P*, bool);
  CCallResult() = default;
  ~CCallResult() override { Cancel(); }
  CCallResult(const CCallResult&) = delete;
  CCallResult& operator=(const CCallResult&) = delete;

  // Unbinds the previous handle, then binds `call` (a zero handle is not bound).
  void Set(SteamAPICall_t call, T* obj, Func func) {
    Cancel();
    obj_ = obj;
    func_ = func;
    if (call == k_uAPICallInvalid) return;
    call_ = call;
    SteamAPI_RegisterCallResult(this, call);
  }
  bool IsActive() const { return call_ != k_uAPICallInvalid; }
  void Cancel() {
    if (call_ == k_uAPICallInvalid) return;
    SteamAPI_UnregisterCallResult(this, call_);
    call_ = k_uAPICallInvalid;
  }

 private:
  void Run(void*) override {}
  void Run(void* param, bool ioFailure, SteamAPICall_t call) override {
    if (call != call_) return;
    call_ = k_uAPICallInvalid;
    (obj_->*func_)(static_cast<P*>(param), ioFailure);
  }

  SteamAPICall_t call_ = k_uAPICallInvalid;
  T* obj_ = nullptr;
  Func func_ = nullptr;
};
