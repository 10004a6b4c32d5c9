/*
 * Implements the client library's entry points over one process-wide LibraryState, five local
 * interface objects and the SDL input interface. SteamAPI_Init reads or creates the user file and
 * sets whether the library runs and who is signed in; interface lookups return null until it runs.
 * UGC requests post results under fresh call handles, and SteamAPI_RunCallbacks hands them to the
 * holders bound with SteamAPI_RegisterCallResult, along with queued text-dismissal records for
 * registered callbacks. The accessors such as SteamUGC() read a cache that
 * SteamInternal_ContextInit refills whenever initCounter has moved, which each Init and
 * installInterface does. Workshop items are rescanned from disk on every query.
 */
#include "app/storefront/LocalStorefront.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "foundation/Files.h"
#include "foundation/Hash.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "app/storefront/SDLInput.h"

namespace {

// Decimal text of a 64-bit number, surrounding white space allowed; nothing else.
bool parseDecimal(const std::string& text, uint64_t& value) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  size_t end = text.find_last_not_of(" \t\r\n");
  // Empty or all-white-space text has no first non-blank character and is rejected; past this
  // check end is also a valid index.
  if (begin == std::string::npos) return false;
  const char* first = text.data() + begin;
  const char* last = text.data() + end + 1;
  // For an unsigned type from_chars takes no sign, so "-5" and "+5" fail, and a value above 2^64-1
  // fails as out of range.
  auto [ptr, error] = std::from_chars(first, last, value);
  // The whole trimmed span must be consumed: for "12 34" from_chars stops at the space after "12",
  // so ptr is not last and the text is rejected.
  return error == std::errc() && ptr == last;
}

bool isBlank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

// A fresh identifier with 17 decimal digits, like the storefront's own account identifiers.
uint64_t newUserID() {
  std::random_device device;
  // These bounds are the smallest and largest 17-digit numbers, so every result has exactly 17
  // digits and is never 0.
  std::uniform_int_distribution<uint64_t> distribution(10000000000000000ull, 99999999999999999ull);
  return distribution(device);
}

// One installed item: its identifier and folder.
struct WorkshopItem {
  PublishedFileId_t id = 0;
  std::string folder;
};

std::vector<WorkshopItem> installedItems() {
  std::vector<WorkshopItem> items;
  const std::string workshop = LocalStorefront::workshopFolderPath();
  if (workshop.empty()) return items;
  std::vector<std::string> names = getDirectoryContents(workshop);
  // Sorting makes the order stable across calls; when two folders map to one identifier,
  // GetItemInstallInfo reports the first name in this order.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string folder = pathByAppendingPathComponent(workshop, name);
    // Plain files in the workshop folder are not items and are skipped.
    if (isDirectoryAtPath(folder)) items.push_back({LocalStorefront::itemIDForFolderName(name), folder});
  }
  return items;
}

// ---- The library's state ----

struct PendingResult {
  SteamAPICall_t call;
  std::variant<CreateItemResult_t, SubmitItemUpdateResult_t> record;
  // postResult builds records from {call, record} only, so its results keep this default and reach
  // their holder with ioFailure true.
  bool ioFailure = true;
};

struct ItemUpdate {
  PublishedFileId_t item = 0;
  std::string title, description, content, preview;
};

struct LibraryState {
  bool running = false;
  uint64_t userID = 0;  // 0: nobody signed in
  // Bumped by each SteamAPI_Init and installInterface; SteamInternal_ContextInit refills a cache
  // whose stored counter differs from it.
  uintptr_t initCounter = 0;
  // The last call handle given out; pre-increment makes the first handle 1, and postResult and
  // newCallHandle share it, so their handles never repeat.
  SteamAPICall_t lastCall = 0;
  UGCUpdateHandle_t lastUpdate = 0;
  std::vector<PendingResult> pending;
  std::map<SteamAPICall_t, CCallbackBase*> boundResults;
  std::multimap<int, CCallbackBase*> callbacks;
  // Open item updates by handle, from StartItemUpdate until SubmitItemUpdate erases them.
  std::map<UGCUpdateHandle_t, ItemUpdate> updates;
  std::vector<GamepadTextInputDismissed_t> pendingTextDismissals;
  std::map<std::string, void*> installed;  // interfaces a test put in place of ours
};

LibraryState& library() {
  // A function-local static, built at first use, so no order between translation units' statics
  // matters.
  static LibraryState state;
  return state;
}

SteamAPICall_t postResult(std::variant<CreateItemResult_t, SubmitItemUpdateResult_t> record) {
  LibraryState& state = library();
  SteamAPICall_t call = ++state.lastCall;
  state.pending.push_back({call, record});
  return call;
}

// ---- The six interfaces ----

class LocalUser final : public ISteamUser {
 public:
  CSteamID GetSteamID() override { return CSteamID(library().userID); }
};

class LocalFriends final : public ISteamFriends {
 public:
  // Without the overlay there is nothing to show pages in.
  void ActivateGameOverlayToWebPage(const char*, int) override {}
  void ActivateGameOverlayToStore(AppId_t, int) override {}
};

class LocalUtils final : public ISteamUtils {
 public:
  bool IsOverlayEnabled() override { return false; }
  bool ShowGamepadTextInput(int, int, const char*, uint32_t, const char*) override { return false; }
  uint32_t GetEnteredGamepadTextLength() override { return 0; }
  bool GetEnteredGamepadTextInput(char* text, uint32_t textLength) override {
    if (text && textLength > 0) text[0] = '\0';
    return false;
  }
  bool ShowFloatingGamepadTextInput(int, int, int, int, int) override { return false; }
};

class LocalApps final : public ISteamApps {
 public:
  bool GetCurrentBetaName(char* name, int bufferSize) override {
    if (name && bufferSize > 0) name[0] = '\0';
    return false;
  }
};

class LocalUGC final : public ISteamUGC {
 public:
  SteamAPICall_t CreateItem(AppId_t, int) override {
    CreateItemResult_t result;
    result.m_eResult = k_EResultNoConnection;
    // No request leaves the machine: a no-connection result is queued and reaches a holder only if
    // one is bound to the handle before the next SteamAPI_RunCallbacks.
    return postResult(result);
  }
  UGCUpdateHandle_t StartItemUpdate(AppId_t, PublishedFileId_t item) override {
    LibraryState& state = library();
    UGCUpdateHandle_t handle = ++state.lastUpdate;
    // The handle is recorded before any field is set; setField rejects handles that are not in
    // this map.
    state.updates[handle].item = item;
    return handle;
  }
  bool SetItemTitle(UGCUpdateHandle_t handle, const char* title) override {
    return setField(handle, &ItemUpdate::title, title);
  }
  bool SetItemDescription(UGCUpdateHandle_t handle, const char* description) override {
    return setField(handle, &ItemUpdate::description, description);
  }
  bool SetItemContent(UGCUpdateHandle_t handle, const char* folder) override {
    return setField(handle, &ItemUpdate::content, folder);
  }
  bool SetItemPreview(UGCUpdateHandle_t handle, const char* file) override {
    return setField(handle, &ItemUpdate::preview, file);
  }
  SteamAPICall_t SubmitItemUpdate(UGCUpdateHandle_t handle, const char*) override {
    LibraryState& state = library();
    auto found = state.updates.find(handle);
    // An unknown handle, including one already submitted, yields the invalid call handle, which
    // SteamAPI_RegisterCallResult ignores.
    if (found == state.updates.end()) return k_uAPICallInvalid;
    SubmitItemUpdateResult_t result;
    result.m_eResult = k_EResultNoConnection;
    result.m_nPublishedFileId = found->second.item;
    // The update is erased on submit, so each handle can be submitted once.
    state.updates.erase(found);
    return postResult(result);
  }
  int GetItemUpdateProgress(UGCUpdateHandle_t, uint64_t* bytesProcessed, uint64_t* bytesTotal) override {
    // Nothing is ever being uploaded.
    if (bytesProcessed) *bytesProcessed = 0;
    if (bytesTotal) *bytesTotal = 0;
    return 0;
  }
  uint32_t GetNumSubscribedItems() override {
    return library().running ? static_cast<uint32_t>(installedItems().size()) : 0;
  }
  uint32_t GetSubscribedItems(PublishedFileId_t* items, uint32_t maxEntries) override {
    if (!library().running || !items) return 0;
    uint32_t filled = 0;
    for (const WorkshopItem& item : installedItems()) {
      // maxEntries caps the writes; with 0 nothing is written and 0 is returned.
      if (filled == maxEntries) break;
      items[filled++] = item.id;
    }
    return filled;
  }
  bool GetItemInstallInfo(PublishedFileId_t id, uint64_t* sizeOnDisk, char* folder,
                          uint32_t folderSize, uint32_t* timeStamp) override {
    if (!library().running) return false;
    for (const WorkshopItem& item : installedItems()) {
      if (item.id != id) continue;
      // A folder whose path does not fit the caller's buffer cannot be reported: not installed.
      if (!folder || item.folder.size() + 1 > folderSize) return false;
      std::memcpy(folder, item.folder.c_str(), item.folder.size() + 1);
      if (sizeOnDisk) *sizeOnDisk = folderBytes(item.folder);
      if (timeStamp) *timeStamp = modificationTime(item.folder);
      return true;
    }
    return false;
  }

 private:
  static bool setField(UGCUpdateHandle_t handle, std::string ItemUpdate::*field, const char* text) {
    auto found = library().updates.find(handle);
    // A null text is refused and leaves the field as it was.
    if (found == library().updates.end() || !text) return false;
    // The pointer to member picks which of the four strings is set, so the four setters share this
    // body.
    found->second.*field = text;
    return true;
  }
  static uint64_t folderBytes(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    uint64_t total = 0;
    // The first error ends the walk, so the total counts only the files reached before it.
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      if (it->is_regular_file(error)) total += it->file_size(error);
    }
    return total;
  }
  static uint32_t modificationTime(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    auto time = fs::last_write_time(folder, error);
    if (error) return 0;
    // The file clock's time is converted to system time and cut to whole seconds since the epoch
    // in 32 bits; a failed lookup gives 0.
    auto system = std::chrono::file_clock::to_sys(time);
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count());
  }
};

// These objects live for the whole program; SteamInternal_FindOrCreateUserInterface returns their
// addresses.
LocalUser localUser;
LocalFriends localFriends;
LocalUtils localUtils;
LocalApps localApps;
LocalUGC localUGC;

// The interfaces of the signed-in user, refreshed after every start of the library.
struct InterfaceCache {
  ISteamUser* user = nullptr;
  ISteamFriends* friends = nullptr;
  ISteamUtils* utils = nullptr;
  ISteamApps* apps = nullptr;
  ISteamUGC* ugc = nullptr;
  ISteamInput* input = nullptr;
};

// The fill function ContextInit calls with the cache as context; each field is null when the
// library is not running.
void fillInterfaces(void* context) {
  auto* cache = static_cast<InterfaceCache*>(context);
  HSteamUser user = SteamAPI_GetHSteamUser();
  cache->user = static_cast<ISteamUser*>(SteamInternal_FindOrCreateUserInterface(user, STEAMUSER_INTERFACE_VERSION));
  cache->friends = static_cast<ISteamFriends*>(
      SteamInternal_FindOrCreateUserInterface(user, STEAMFRIENDS_INTERFACE_VERSION));
  cache->utils = static_cast<ISteamUtils*>(SteamInternal_FindOrCreateUserInterface(user, STEAMUTILS_INTERFACE_VERSION));
  cache->apps = static_cast<ISteamApps*>(SteamInternal_FindOrCreateUserInterface(user, STEAMAPPS_INTERFACE_VERSION));
  cache->ugc = static_cast<ISteamUGC*>(SteamInternal_FindOrCreateUserInterface(user, STEAMUGC_INTERFACE_VERSION));
  cache->input = static_cast<ISteamInput*>(SteamInternal_FindOrCreateUserInterface(user, STEAMINPUT_INTERFACE_VERSION));
}

InterfaceCache& interfaces() {
  static InterfaceCache cache;
  // The stored counter starts at 0, as initCounter does, so before the first SteamAPI_Init no fill
  // happens and every accessor returns null; after it the counter is at least 1 and the first use
  // fills.
  static SteamContextInitData data{&fillInterfaces, 0, &cache};
  return *static_cast<InterfaceCache*>(SteamInternal_ContextInit(&data));
}

// The one user handle; SteamAPI_GetHSteamUser returns 0 when the library is not running.
constexpr HSteamUser kSignedInUser = 1;

}  // namespace

std::string LocalStorefront::userFilePath() {
  std::string save = getSavePath("");
  // Without a save folder the path is empty, which SteamAPI_Init treats as failure.
  return save.empty() ? std::string() : save + "storefront/userID";
}

std::string LocalStorefront::workshopFolderPath() {
  std::string save = getSavePath("");
  return save.empty() ? std::string() : save + "storefront/workshop";
}

PublishedFileId_t LocalStorefront::itemIDForFolderName(const std::string& name) {
  uint64_t value = 0;
  // The white-space test is needed because parseDecimal allows surrounding blanks: " 42" is hashed
  // rather than taken as 42, and "0" is hashed too.
  if (name.find_first_of(" \t\r\n") == std::string::npos && parseDecimal(name, value) && value != 0) {
    return value;
  }
  const std::string digest = sha1Hex(name);
  uint64_t derived = 0;
  // The first 16 hexadecimal digits of the digest, read in base 16, fill all 64 bits.
  std::from_chars(digest.data(), digest.data() + 16, derived, 16);
  // A derived 0 becomes 1 so no folder has the zero identifier.
  return derived == 0 ? 1 : derived;
}

void LocalStorefront::installInterface(const std::string& version, void* implementation) {
  LibraryState& state = library();
  if (implementation) {
    state.installed[version] = implementation;
  } else {
    state.installed.erase(version);
  }
  // Moving the counter makes every accessor's cache refill at its next use, so the change is seen
  // without a new SteamAPI_Init.
  ++state.initCounter;  // callers' interface caches fill afresh
}

SteamAPICall_t LocalStorefront::newCallHandle() { return ++library().lastCall; }

void LocalStorefront::queueCreateItemResult(SteamAPICall_t call, const CreateItemResult_t& result, bool ioFailure) {
  library().pending.push_back({call, result, ioFailure});
}

void LocalStorefront::queueSubmitItemUpdateResult(SteamAPICall_t call, const SubmitItemUpdateResult_t& result,
                                                  bool ioFailure) {
  library().pending.push_back({call, result, ioFailure});
}

void LocalStorefront::queueGamepadTextInputDismissed(const GamepadTextInputDismissed_t& record) {
  library().pendingTextDismissals.push_back(record);
}

bool LocalStorefront::isCallResultBound(SteamAPICall_t call) { return library().boundResults.count(call) != 0; }

size_t LocalStorefront::registeredCallbackCount(int callbackKind) {
  return library().callbacks.count(callbackKind);
}

bool SteamAPI_Init() {
  LibraryState& state = library();
  // The counter moves even when start-up fails, so caches refill with the null interfaces of a
  // library that is not running.
  ++state.initCounter;
  // State is reset first so a failed start leaves the library stopped with nobody signed in.
  state.running = false;
  state.userID = 0;
  const std::string path = LocalStorefront::userFilePath();
  if (path.empty()) {
    VXLog("ERROR:The local storefront found no save folder for its user");
    return false;
  }
  // A leftover ".tmp" sibling also stops a new identifier being written; the blank case below then
  // needs the file itself to exist, so without it the text must parse.
  if (!fileExistsAtPath(path) && !fileExistsAtPath(path + ".tmp")) {
    createDirectoriesIfNeededForFilePath(path);
    writeToFile(path, std::to_string(newUserID()) + "\n");
  }
  const std::string contents = getFileContents(path);
  uint64_t id = 0;
  // A directory at the path, or a missing file, is not taken as blank and goes on to the parse.
  if (isBlank(contents) && fileExistsAtPath(path) && !isDirectoryAtPath(path)) {
    state.running = true;  // nobody signed in
    return true;
  }
  if (!parseDecimal(contents, id) || id == 0) {
    VXLog("ERROR:The local storefront user file %s does not hold a non-zero decimal user identifier",
          path);
    return false;
  }
  state.running = true;
  state.userID = id;
  return true;
}

void SteamAPI_RunCallbacks() {
  LibraryState& state = library();
  // A holder that throws (a script error in the callback it calls) does not cost the others
  // their results: every record taken here is delivered, and the first error is rethrown after.
  std::exception_ptr firstError;
  auto deliver = [&firstError](auto&& run) {
    try {
      run();
    } catch (...) {
      if (!firstError) firstError = std::current_exception();
    }
  };
  // Results posted by the handlers below are delivered at the next call.
  std::vector<GamepadTextInputDismissed_t> dismissals;
  // Swapping out the queue first means records queued by the holders below wait for the next call
  // instead of extending this loop.
  dismissals.swap(state.pendingTextDismissals);
  for (GamepadTextInputDismissed_t& record : dismissals) {
    // The holders are copied out so a callback that registers or unregisters during Run does not
    // disturb the map being walked.
    std::vector<CCallbackBase*> holders;
    auto range = state.callbacks.equal_range(GamepadTextInputDismissed_t::k_iCallback);
    for (auto it = range.first; it != range.second; ++it) holders.push_back(it->second);
    for (CCallbackBase* holder : holders) deliver([&] { holder->Run(&record); });
  }
  std::vector<PendingResult> due;
  due.swap(state.pending);
  for (PendingResult& result : due) {
    auto bound = state.boundResults.find(result.call);
    if (bound == state.boundResults.end()) continue;  // nobody waits for it
    CCallbackBase* holder = bound->second;
    // The binding is erased before Run, so each result is delivered once and the holder may bind
    // itself to a new handle from inside Run.
    state.boundResults.erase(bound);
    deliver([&] {
      std::visit([&](auto& record) { holder->Run(&record, result.ioFailure, result.call); }, result.record);
    });
  }
  // Only the first error is rethrown, after every record taken has been delivered.
  if (firstError) std::rethrow_exception(firstError);
}

void SteamAPI_RegisterCallback(CCallbackBase* callback, int callbackKind) {
  library().callbacks.emplace(callbackKind, callback);
}

void SteamAPI_UnregisterCallback(CCallbackBase* callback) {
  auto& callbacks = library().callbacks;
  for (auto it = callbacks.begin(); it != callbacks.end();) {
    // Every entry holding this pointer is removed, whatever kind it was registered for.
    it = it->second == callback ? callbacks.erase(it) : std::next(it);
  }
}

void SteamAPI_RegisterCallResult(CCallbackBase* callback, SteamAPICall_t call) {
  if (call == k_uAPICallInvalid) return;
  // Binding a handle again replaces the earlier holder, which then gets nothing.
  library().boundResults[call] = callback;
}

void SteamAPI_UnregisterCallResult(CCallbackBase* callback, SteamAPICall_t call) {
  auto& bound = library().boundResults;
  auto found = bound.find(call);
  // The binding is removed only when it belongs to this holder, so a holder cannot unbind
  // another's result.
  if (found != bound.end() && found->second == callback) bound.erase(found);
}

HSteamUser SteamAPI_GetHSteamUser() { return library().running ? kSignedInUser : 0; }

void* SteamInternal_FindOrCreateUserInterface(HSteamUser user, const char* version) {
  const LibraryState& state = library();
  if (!state.running || user != kSignedInUser || !version) return nullptr;
  // An interface installed by a test wins, but only while the library runs and for the signed-in
  // user handle.
  if (auto found = state.installed.find(version); found != state.installed.end()) return found->second;
  if (std::strcmp(version, STEAMUSER_INTERFACE_VERSION) == 0) {
    // With nobody signed in (userID 0) there is no user interface.
    return state.userID != 0 ? static_cast<ISteamUser*>(&localUser) : nullptr;
  }
  if (std::strcmp(version, STEAMFRIENDS_INTERFACE_VERSION) == 0) return static_cast<ISteamFriends*>(&localFriends);
  if (std::strcmp(version, STEAMUTILS_INTERFACE_VERSION) == 0) return static_cast<ISteamUtils*>(&localUtils);
  if (std::strcmp(version, STEAMAPPS_INTERFACE_VERSION) == 0) return static_cast<ISteamApps*>(&localApps);
  if (std::strcmp(version, STEAMUGC_INTERFACE_VERSION) == 0) return static_cast<ISteamUGC*>(&localUGC);
  if (std::strcmp(version, STEAMINPUT_INTERFACE_VERSION) == 0) return &local_storefront::sdlInput();
  return nullptr;
}

void* SteamInternal_ContextInit(SteamContextInitData* data) {
  const uintptr_t counter = library().initCounter;
  if (data->counter != counter) {
    data->counter = counter;
    // The fill runs at most once per counter value, here on the calling thread.
    data->fill(data->context);
  }
  return data->context;
}

// Each accessor goes through the context check, so its result tracks the latest start and any
// installed interface.
ISteamUser* SteamUser() { return interfaces().user; }
ISteamFriends* SteamFriends() { return interfaces().friends; }
ISteamUtils* SteamUtils() { return interfaces().utils; }
ISteamApps* SteamApps() { return interfaces().apps; }
ISteamUGC* SteamUGC() { return interfaces().ugc; }
ISteamInput* SteamInput() { return interfaces().input; }
