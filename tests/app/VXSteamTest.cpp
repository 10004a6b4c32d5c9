// The application's storefront link as the scripts use it: item creation, mod upload and its
// progress, overlay pages, the beta name and gamepad text, with the storefront's side played by
// recording interfaces put in place of the stand-in's.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/storefront/LocalStorefront.h"
#include "app/storefront/SteamAPI.h"
#include "app/storefront/VXSteam.h"
#include "common/TestSupport.h"
#include "foundation/Files.h"
#include "scripting/ScriptingTestSupport.h"
#include "scripting/VXLuaEnvironment.h"

namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::string>;

// Records each workshop call as a string and hands out real call handles from LocalStorefront,
// keeping the last in lastCall so a test can queue the matching result.
class RecordingUGC final : public ISteamUGC {
 public:
  SteamAPICall_t CreateItem(AppId_t app, int type) override {
    calls.push_back("CreateItem(" + std::to_string(app) + ", " + std::to_string(type) + ")");
    // With zeroHandles set, the invalid handle is returned instead, which drives the path where no
    // result can ever arrive.
    return lastCall = zeroHandles ? k_uAPICallInvalid : LocalStorefront::newCallHandle();
  }
  UGCUpdateHandle_t StartItemUpdate(AppId_t, PublishedFileId_t item) override {
    calls.push_back("StartItemUpdate(" + std::to_string(item) + ")");
    // Every update gets the fixed handle 42; setters ignore the handle they are given.
    return 42;
  }
  bool SetItemTitle(UGCUpdateHandle_t, const char* t) override { return record("SetItemTitle", t); }
  bool SetItemDescription(UGCUpdateHandle_t, const char* t) override { return record("SetItemDescription", t); }
  bool SetItemContent(UGCUpdateHandle_t, const char* t) override { return record("SetItemContent", t); }
  bool SetItemPreview(UGCUpdateHandle_t, const char* t) override { return record("SetItemPreview", t); }
  SteamAPICall_t SubmitItemUpdate(UGCUpdateHandle_t, const char*) override {
    calls.push_back("SubmitItemUpdate");
    return lastCall = zeroHandles ? k_uAPICallInvalid : LocalStorefront::newCallHandle();
  }
  int GetItemUpdateProgress(UGCUpdateHandle_t, uint64_t* processed, uint64_t* total) override {
    calls.push_back("GetItemUpdateProgress");
    *processed = progressProcessed;
    *total = progressTotal;
    // Progress reports whatever the test stored in progressStatus, progressProcessed and
    // progressTotal.
    return progressStatus;
  }
  uint32_t GetNumSubscribedItems() override { return static_cast<uint32_t>(installed.size()); }
  uint32_t GetSubscribedItems(PublishedFileId_t* items, uint32_t max) override {
    uint32_t n = 0;
    // Item identifiers are 1-based positions in `installed`: the first entry is item 1.
    for (; n < max && n < installed.size(); ++n) items[n] = n + 1;
    return n;
  }
  bool GetItemInstallInfo(PublishedFileId_t item, uint64_t*, char* folder, uint32_t size, uint32_t*) override {
    const std::string& path = installed[item - 1];
    // An empty path means subscribed but not installed; a path needing more than `size` bytes with
    // its terminator is refused.
    if (path.empty() || path.size() >= size) return false;
    std::memcpy(folder, path.c_str(), path.size() + 1);
    return true;
  }
  bool record(const char* name, const char* text) {
    calls.push_back(std::string(name) + "(" + text + ")");
    // Always true, so every setter reports success.
    return true;
  }

  Calls calls;
  bool zeroHandles = false;
  SteamAPICall_t lastCall = 0;
  int progressStatus = 0;
  uint64_t progressProcessed = 0, progressTotal = 0;
  std::vector<std::string> installed;  // "" : subscribed, not installed
};

// The overlay state and the entered text are set by the test; shown text inputs are recorded.
class RecordingUtils final : public ISteamUtils {
 public:
  bool IsOverlayEnabled() override { return overlay; }
  bool ShowGamepadTextInput(int mode, int lines, const char* description, uint32_t limit,
                            const char* existing) override {
    calls.push_back("ShowGamepadTextInput(" + std::to_string(mode) + ", " + std::to_string(lines) + ", " +
                    description + ", " + std::to_string(limit) + ", " + existing + ")");
    return true;
  }
  uint32_t GetEnteredGamepadTextLength() override { return static_cast<uint32_t>(entered.size()); }
  bool GetEnteredGamepadTextInput(char* text, uint32_t length) override {
    // Refuses a length smaller than the entered text; otherwise copies entered.size() bytes.
    if (length < entered.size()) return false;
    std::memcpy(text, entered.data(), entered.size());
    return true;
  }
  bool ShowFloatingGamepadTextInput(int mode, int x, int y, int w, int h) override {
    calls.push_back("ShowFloatingGamepadTextInput(" + std::to_string(mode) + ", " + std::to_string(x) + ", " +
                    std::to_string(y) + ", " + std::to_string(w) + ", " + std::to_string(h) + ")");
    return true;
  }
  Calls calls;
  bool overlay = false;
  std::string entered;
};

class RecordingFriends final : public ISteamFriends {
 public:
  void ActivateGameOverlayToWebPage(const char* url, int mode) override {
    calls.push_back(std::string("web(") + url + ", " + std::to_string(mode) + ")");
  }
  void ActivateGameOverlayToStore(AppId_t app, int flag) override {
    calls.push_back("store(" + std::to_string(app) + ", " + std::to_string(flag) + ")");
  }
  Calls calls;
};

class BetaApps final : public ISteamApps {
 public:
  // An empty beta reports false; otherwise snprintf writes the name, cut to `size` bytes with its
  // terminator.
  bool GetCurrentBetaName(char* name, int size) override {
    if (beta.empty()) return false;
    std::snprintf(name, static_cast<size_t>(size), "%s", beta.c_str());
    return true;
  }
  std::string beta;
};

class VXSteamTest : public ::testing::Test {
 protected:
  // The recording interfaces are installed before VXSteam is built and registered with Lua. The
  // script's answer(name) returns a function that appends "name(a, b, …)", each argument through
  // tostring, so any callback's arguments can be compared as text.
  void SetUp() override {
    fs::create_directories(fs::path(LocalStorefront::userFilePath()).parent_path());
    fs::remove(LocalStorefront::userFilePath());
    LocalStorefront::installInterface(STEAMUGC_INTERFACE_VERSION, static_cast<ISteamUGC*>(&ugc));
    LocalStorefront::installInterface(STEAMUTILS_INTERFACE_VERSION, static_cast<ISteamUtils*>(&utils));
    LocalStorefront::installInterface(STEAMFRIENDS_INTERFACE_VERSION, static_cast<ISteamFriends*>(&friends));
    LocalStorefront::installInterface(STEAMAPPS_INTERFACE_VERSION, static_cast<ISteamApps*>(&apps));
    // Another storefront object of this process (the shared test controller's) may hold its own
    // registration; this test's own is counted on top of it.
    dismissedCallbacksBefore = LocalStorefront::registeredCallbackCount(GamepadTextInputDismissed_t::k_iCallback);
    steam = std::make_unique<VXSteam>();
    ASSERT_TRUE(steam->initialised);
    lua = std::make_unique<VXLuaEnvironment>(scripting_test::scriptsFolder(), "MainThread");
    steam->registerLua(lua.get());
    run("steam = vxrequire('common/utility/steam').bridge\n"
        "vec2 = require('common/vxm').vec2\n"
        "answers = {}\n"
        "function answer(name) return function(...)\n"
        "  local parts = {}\n"
        "  for i = 1, select('#', ...) do parts[i] = tostring((select(i, ...))) end\n"
        "  table.insert(answers, name .. '(' .. table.concat(parts, ', ') .. ')')\n"
        "end end");
  }
  void TearDown() override {
    // VXSteam's Lua references are released before it and the environment are destroyed. The
    // recording interfaces are then uninstalled, because they are fixture members and end with it.
    steam->releaseLuaReferences();
    steam.reset();
    lua.reset();
    for (const char* version : {STEAMUGC_INTERFACE_VERSION, STEAMUTILS_INTERFACE_VERSION,
                                STEAMFRIENDS_INTERFACE_VERSION, STEAMAPPS_INTERFACE_VERSION}) {
      LocalStorefront::installInterface(version, nullptr);
    }
  }
  void run(const std::string& code) { scripting_test::run(*lua, code); }
  size_t dismissedCallbacksBefore = 0;
  std::string eval(const std::string& expression) { return scripting_test::eval(*lua, expression); }
  // Reads answers[1..n] as text and empties the table, so each call returns only what was answered
  // since the previous call.
  Calls answers() {
    Calls result;
    const int count = std::stoi(eval("#answers"));
    for (int i = 1; i <= count; ++i) result.push_back(eval("answers[" + std::to_string(i) + "]"));
    run("answers = {}");
    return result;
  }

  scripting_test::LogCapture log;
  RecordingUGC ugc;
  RecordingUtils utils;
  RecordingFriends friends;
  BetaApps apps;
  std::unique_ptr<VXSteam> steam;
  std::unique_ptr<VXLuaEnvironment> lua;
};

TEST_F(VXSteamTest, WorkshopFoldersAreNilWithoutInstalledItems) {
  for (const std::vector<std::string>& installed :
       {std::vector<std::string>{}, std::vector<std::string>{"", ""}}) {
    // Both an empty list and a list of only uninstalled items give nil.
    ugc.installed = installed;
    steam->updateWorkshopFolders();
    EXPECT_TRUE(steam->workshopFoldersTable(lua->state()).isNil());
  }
  ugc.installed = {"", "/mods/b"};
  steam->updateWorkshopFolders();
  // Uninstalled entries are skipped, so only "/mods/b" is listed.
  EXPECT_EQ(steam->workshopFolders, (std::vector<std::string>{"/mods/b"}));
}

TEST_F(VXSteamTest, ItemCreationAnswersOnceAndRefusesASecondRequestMeanwhile) {
  run("steam:createWorkshopID(answer('first'))");
  const SteamAPICall_t call = ugc.lastCall;
  // While the first request's result is bound, a second request is answered at once with nil and a
  // message.
  ASSERT_TRUE(LocalStorefront::isCallResultBound(call));
  run("steam:createWorkshopID(answer('second'))");
  EXPECT_EQ(answers(), Calls{"second(nil, Already attempting to connect.)"});
  EXPECT_TRUE(log.contains("ERROR: createWorkshopID called while already in progress."));

  CreateItemResult_t result;
  // Traced: item 0xabc123 is answered in lower-case hex without prefix as "abc123", and the
  // legal-agreement flag adds a message and true as the second and third arguments.
  result.m_nPublishedFileId = 0xabc123;
  result.m_bUserNeedsToAcceptWorkshopLegalAgreement = true;
  LocalStorefront::queueCreateItemResult(call, result, false);
  steam->update();
  EXPECT_EQ(answers(), Calls{"first(abc123, Please accept the Steam Workshop legal agreement first, true)"});
  // Clearing the stored callback after the answer lets the next request be accepted.
  EXPECT_EQ(steam->createItemCallback, nullptr);

  struct Case {
    int32_t code;
    bool ioFailure;
    const char* expected;
  };
  // The expected texts show the message each code maps to; an I/O failure replaces even a success
  // code's answer with the I/O message.
  const Case cases[] = {
      {1, false, "made(ff)"},
      {1, true, "made(nil, IO Failure communicating with Steam servers)"},
      {14, false, "made(nil, You already have a Steam Workshop item with that name.)"},
      {29, false, "made(nil, The file was already successfully uploaded.)"},
      {2, false, "made(nil, Unknown Error)"},
  };
  for (const Case& c : cases) {
    run("steam:createWorkshopID(answer('made'))");
    CreateItemResult_t r;
    r.m_eResult = static_cast<EResult>(c.code);
    r.m_nPublishedFileId = 0xff;
    LocalStorefront::queueCreateItemResult(ugc.lastCall, r, c.ioFailure);
    steam->update();
    EXPECT_EQ(answers(), Calls{c.expected});
  }
}

// With invalid handles no result can arrive later, so both requests are answered immediately with
// the I/O failure text, the upload with false first.
TEST_F(VXSteamTest, AZeroCallHandleAnswersAtOnceInsteadOfBlockingTheRun) {
  ugc.zeroHandles = true;
  run("steam:createWorkshopID(answer('create'))\n"
      "steam:uploadMod('1f', {name = 'N', directory = '/d'}, false, answer('progress'), answer('upload'))");
  EXPECT_EQ(answers(), (Calls{"create(nil, IO Failure communicating with Steam servers)",
                              "upload(false, IO Failure communicating with Steam servers)"}));
  ugc.zeroHandles = false;
  run("steam:createWorkshopID(answer('create'))");
  // With a valid handle the callback is kept while the result is awaited.
  EXPECT_NE(steam->createItemCallback, nullptr);
}

TEST_F(VXSteamTest, UploadGuardsRefuseAtOnceAndStoreNothing) {
  struct Case {
    const char* info;
    const char* answer;
    const char* logged;
  };
  // The guards are checked in this order: info that is not a table, a missing name, then a
  // directory; `directory = 5` is answered as not found.
  const Case cases[] = {
      {"'not a table'", "r(false, Invalid mod info lua table)", "ERROR:Steam upload failed, invalid mod info table"},
      {"{directory = '/d'}", "r(false, Mod info table must contain a valid name.)",
       "ERROR:Steam upload failed, mod info table must contain a valid name."},
      {"{name = 'N', directory = 5}", "r(false, Mod directory not found)",
       "ERROR:Steam upload failed, mod directory not found."},
  };
  for (const Case& c : cases) {
    run(std::string("steam:uploadMod('1', ") + c.info + ", true, answer('p'), answer('r'))");
    EXPECT_EQ(answers(), Calls{c.answer}) << c.info;
    EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    EXPECT_EQ(steam->uploadResultCallback, nullptr);
  }
  // None of the refused uploads reached the storefront.
  EXPECT_TRUE(ugc.calls.empty());
  run("steam:uploadMod('1', {name = 'N', directory = '/d'}, false, answer('p'), answer('r'))");
  run("steam:uploadMod('2', {name = 'N', directory = '/d'}, false, answer('p2'), answer('r2'))");
  // The first valid upload is accepted silently; a second one while it runs is refused at once.
  EXPECT_EQ(answers(), Calls{"r2(false, Upload already in progress)"});
  EXPECT_TRUE(log.contains("ERROR: Steam upload failed. uploadMod called while already in progress."));
}

TEST_F(VXSteamTest, UploadSetsOnlyWhatItIsToldAndReportsProgressChanges) {
  const std::string folder = pelmora_test::makeTempDir("steam-upload");
  writeToFile(folder + "/preview.png", "png");
  // With the third argument false only the title and content are set: the description and preview
  // are left out. The item text '1f' is read as hex, giving 31.
  run("steam:uploadMod('1f', {name = 'Title', directory = '" + folder +
      "', description = 'Text', preview = 'missing.png'}, false, answer('p'), answer('r'))");
  EXPECT_EQ(ugc.calls, (Calls{"StartItemUpdate(31)", "SetItemTitle(Title)", "SetItemContent(" + folder + ")",
                              "SubmitItemUpdate"}));
  ugc.calls.clear();
  // Traced: status 3 with 512 of 1024 bytes gives "Uploading content changes" and 50 per cent; a
  // second update with the same values reports nothing.
  ugc.progressStatus = 3;
  ugc.progressProcessed = 512;
  ugc.progressTotal = 1024;
  steam->update();
  steam->update();  // unchanged: no second call
  EXPECT_EQ(answers(), Calls{"p(Uploading content changes, 50)"});
  SubmitItemUpdateResult_t done;
  // The queued result ends the upload: the result callback gets true and uploadInProgress is
  // cleared.
  LocalStorefront::queueSubmitItemUpdateResult(ugc.lastCall, done, false);
  steam->update();
  EXPECT_EQ(answers(), Calls{"r(true)"});
  EXPECT_FALSE(steam->uploadInProgress);

  // Details: the description, and a preview that exists. The first progress equals the last one.
  ugc.calls.clear();
  // Item text '2' gives item 2. With the third argument true, the description and the preview's
  // full path follow the title and content.
  run("steam:uploadMod('2', {name = 'T', directory = '" + folder +
      "', description = 'Text', preview = 'preview.png'}, true, answer('p'), answer('r'))");
  EXPECT_EQ(ugc.calls, (Calls{"StartItemUpdate(2)", "SetItemTitle(T)", "SetItemContent(" + folder + ")",
                              "SetItemDescription(Text)", "SetItemPreview(" + folder + "/preview.png)",
                              "SubmitItemUpdate"}));
  steam->update();
  EXPECT_EQ(answers(), Calls{});
  // Only the status changes, to 5; 512 of 1024 still gives 50 per cent, now with the committing
  // text.
  ugc.progressStatus = 5;
  steam->update();
  EXPECT_EQ(answers(), Calls{"p(Committing changes, 50)"});
  SubmitItemUpdateResult_t failed;
  // Code 33 is answered as false with the message shown, and the progress callback is dropped as
  // well.
  failed.m_eResult = static_cast<EResult>(33);
  LocalStorefront::queueSubmitItemUpdateResult(ugc.lastCall, failed, false);
  steam->update();
  EXPECT_EQ(answers(), Calls{"r(false, Failed to aquire UGC Lock.)"});
  EXPECT_EQ(steam->uploadProgressCallback, nullptr);
}

// The preview reaches the storefront only as a regular file inside the mod's folder, symbolic
// links resolved; anything else is skipped like a missing file.
TEST_F(VXSteamTest, APreviewOutsideTheModsFolderIsSkipped) {
  // Layout: the preview inside the mod, a file beside the mod, a link to that outside file, a link
  // to the inside preview, and a link to the root itself.
  const std::string root = pelmora_test::makeTempDir("steam-preview");
  const std::string mod = root + "/mod";
  fs::create_directories(mod + "/images");
  writeToFile(mod + "/images/preview.png", "png");
  writeToFile(root + "/outside-secret.txt", "secret");
  fs::create_symlink(root + "/outside-secret.txt", mod + "/leaving-link.png");
  fs::create_symlink(mod + "/images/preview.png", mod + "/staying-link.png");
  fs::create_symlink(root, mod + "/parent-link");
  struct Case {
    const char* preview;
    bool set;
  };
  // Dot-dot paths that stay inside and a link to an inside file are accepted. Paths leaving the
  // folder, links whose target is outside, a folder, the mod's folder itself and a missing file
  // are skipped.
  const Case cases[] = {
      {"images/preview.png", true},
      {"images/../images/preview.png", true},
      {"staying-link.png", true},
      {"../outside-secret.txt", false},
      {"images/../../outside-secret.txt", false},
      {"leaving-link.png", false},
      {"parent-link/outside-secret.txt", false},
      {"images", false},  // a folder
      {"", false},        // the mod's folder itself
      {"missing.png", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preview);
    ugc.calls.clear();
    run(std::string("steam:uploadMod('1', {name = 'N', directory = '") + mod + "', preview = '" + c.preview +
        "'}, true, answer('p'), answer('r'))");
    // The expected path is the mod folder joined with the text as written, not its resolved form.
    const Calls expected = c.set ? Calls{"SetItemPreview(" + mod + "/" + c.preview + ")"} : Calls{};
    Calls previews;
    for (const std::string& call : ugc.calls) {
      if (call.rfind("SetItemPreview(", 0) == 0) previews.push_back(call);
    }
    EXPECT_EQ(previews, expected);
    EXPECT_EQ(ugc.calls.back(), "SubmitItemUpdate");  // the upload goes on without it
    // Each case's upload is finished so that the next case is not refused as already in progress.
    LocalStorefront::queueSubmitItemUpdateResult(ugc.lastCall, SubmitItemUpdateResult_t{}, false);
    steam->update();
    EXPECT_EQ(answers(), Calls{"r(true)"});
  }
}

// A script error in one result's callback is raised after the other results of the same step
// were delivered: an upload answered in that step ends, and the next upload is taken.
TEST_F(VXSteamTest, AScriptErrorInOneResultLosesNoOtherResultOfTheStep) {
  // The creation's callback raises, or the gamepad text's (delivered before every result).
  for (const bool creationFails : {true, false}) {
    SCOPED_TRACE(creationFails ? "creation callback fails" : "gamepad text callback fails");
    run(std::string("steam:createWorkshopID(") +
        (creationFails ? "function() error('creation callback failed') end" : "answer('created')") + ")");
    // The creation's handle is saved before the upload replaces lastCall.
    const SteamAPICall_t create = ugc.lastCall;
    run(std::string("steam:showGamepadTextInput(") +
        (creationFails ? "answer('text')" : "function() error('text callback failed') end") +
        ", 64, '', '', false, false)");
    run("steam:uploadMod('1f', {name = 'N', directory = '/d'}, false, answer('p'), answer('r'))");
    const SteamAPICall_t submit = ugc.lastCall;

    // Dismissals are delivered first, then the results in the order they were posted.
    GamepadTextInputDismissed_t dismissed;
    dismissed.m_bSubmitted = false;
    LocalStorefront::queueGamepadTextInputDismissed(dismissed);
    CreateItemResult_t created;
    created.m_nPublishedFileId = 0xab;
    LocalStorefront::queueCreateItemResult(create, created, false);
    LocalStorefront::queueSubmitItemUpdateResult(submit, SubmitItemUpdateResult_t{}, false);
    // The raising callback makes update throw LuaException. The checks below show the other
    // callbacks still ran and both stored callbacks were cleared.
    EXPECT_THROW(steam->update(), LuaException);
    EXPECT_EQ(answers(), creationFails ? (Calls{"text(false)", "r(true)"}) : (Calls{"created(ab)", "r(true)"}));
    EXPECT_EQ(steam->createItemCallback, nullptr);
    EXPECT_EQ(steam->uploadResultCallback, nullptr);
    EXPECT_FALSE(steam->uploadInProgress);

    // The new upload is accepted, so uploadInProgress was reset within the step that threw.
    run("steam:uploadMod('2', {name = 'N', directory = '/d'}, false, answer('p'), answer('r'))");
    EXPECT_EQ(answers(), Calls{});  // accepted, not "Upload already in progress"
    LocalStorefront::queueSubmitItemUpdateResult(ugc.lastCall, SubmitItemUpdateResult_t{}, false);
    steam->update();
    EXPECT_EQ(answers(), Calls{"r(true)"});
  }
}

TEST_F(VXSteamTest, OverlayBetaAndFloatingText) {
  utils.overlay = true;
  // openURL returns the overlay's state and still opens the page with mode 0; with the overlay
  // off, openStorePage returns false yet still opens kAppID's store page.
  EXPECT_EQ(eval("steam:openURL('https://example.org/a')"), "true");
  utils.overlay = false;
  EXPECT_EQ(eval("steam:openStorePage()"), "false");
  EXPECT_EQ(friends.calls, (Calls{"web(https://example.org/a, 0)", "store(" + std::to_string(VXSteam::kAppID) + ", 0)"}));
  // No beta reported gives nil.
  EXPECT_EQ(eval("steam:getCurrentBetaName()"), "nil");
  apps.beta = "experimental";
  EXPECT_EQ(eval("steam:getCurrentBetaName()"), "experimental");
  // Position and size are cut toward zero to whole numbers: 10.9 gives 10, -3.7 gives -3, 200.5
  // gives 200.
  EXPECT_EQ(eval("steam:showFloatingGamepadTextInput(1, vec2(10.9, -3.7), vec2(200.5, 40))"), "true");
  EXPECT_EQ(utils.calls, Calls{"ShowFloatingGamepadTextInput(1, 10, -3, 200, 40)"});
}

TEST_F(VXSteamTest, GamepadTextReachesTheCallbackOnceSubmitted) {
  run("steam:showGamepadTextInput(answer('text'), 64, 'old', 'Name', true, false)");
  EXPECT_EQ(utils.calls, Calls{"ShowGamepadTextInput(0, 1, Name, 64, old)"});
  ASSERT_EQ(LocalStorefront::registeredCallbackCount(GamepadTextInputDismissed_t::k_iCallback),
            dismissedCallbacksBefore + 1);
  GamepadTextInputDismissed_t dismissed;
  dismissed.m_bSubmitted = false;
  // A dismissal without submission answers false alone, with no text.
  LocalStorefront::queueGamepadTextInputDismissed(dismissed);
  steam->update();
  EXPECT_EQ(answers(), Calls{"text(false)"});
  EXPECT_NE(steam->gamepadTextCallback, nullptr);  // kept until the next request

  struct Case {
    std::string entered;
    std::string expected;
  };
  const Case cases[] = {
      {"hello", "text(true, hello)"},
      {std::string(1025, 'x'), "text(false)"},  // beyond the buffer
  };
  for (const Case& c : cases) {
    run("steam:showGamepadTextInput(answer('text'), 2000, '', '', false, true)");
    utils.entered = c.entered;
    GamepadTextInputDismissed_t submitted;
    submitted.m_bSubmitted = true;
    LocalStorefront::queueGamepadTextInputDismissed(submitted);
    steam->update();
    EXPECT_EQ(answers(), Calls{c.expected});
  }
  EXPECT_EQ(utils.calls.back(), "ShowGamepadTextInput(1, 0, , 2000, )");
}

}  // namespace
