// The local storefront stand-in behind the client library's interface, and the application's
// link to it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/storefront/LocalStorefront.h"
#include "app/storefront/SteamAPI.h"
#include "app/storefront/VXSteam.h"
#include "common/TestSupport.h"
#include "foundation/Files.h"
#include "scripting/ScriptingTestSupport.h"

namespace {

namespace fs = std::filesystem;

// Every test starts without a user file and without workshop items.
class StorefrontTest : public ::testing::Test {
 protected:
  // Removing the user file and the workshop folder gives each test a storefront that must create a
  // new user and sees no items; the parent folder is created so the tests can write the user file
  // directly.
  void SetUp() override {
    userFile = LocalStorefront::userFilePath();
    workshop = LocalStorefront::workshopFolderPath();
    fs::create_directories(fs::path(userFile).parent_path());
    fs::remove(userFile);
    fs::remove_all(workshop);
  }

  scripting_test::LogCapture log;
  std::string userFile;
  std::string workshop;
};

TEST_F(StorefrontTest, UserFileDecidesWhetherTheLibraryStartsAndWhoIsSignedIn) {
  // Absent: a new user, written for later starts.
  ASSERT_TRUE(SteamAPI_Init());
  ASSERT_NE(SteamUser(), nullptr);
  // The new identifier is read back through the user interface. It must be at least 10^16, and the
  // file must hold exactly its decimal text followed by one newline.
  const uint64_t created = SteamUser()->GetSteamID().ConvertToUint64();
  EXPECT_GE(created, 10000000000000000ull);
  EXPECT_EQ(pelmora_test::fileContents(userFile), std::to_string(created) + "\n");
  // A second start, with the file now present, must sign in the same user, so the file is read
  // back rather than regenerated.
  ASSERT_TRUE(SteamAPI_Init());
  EXPECT_EQ(SteamUser()->GetSteamID().ConvertToUint64(), created);

  // Each row writes raw file contents, then states whether SteamAPI_Init succeeds and which user,
  // if any, it signs in.
  struct Case {
    const char* contents;
    bool starts;
    uint64_t user;  // 0: nobody signed in, no user interface
  };
  // Traced: surrounding blanks and CR LF are trimmed ("  123 \r\n" gives 123), and a missing
  // newline is accepted. Empty or blank text starts the library with nobody signed in. Zero,
  // trailing letters, a sign or a value past 64 bits refuse to start.
  const Case cases[] = {
      {"76561197960287930\n", true, 76561197960287930ull},
      {"  123 \r\n", true, 123},
      {"12", true, 12},
      {"", true, 0},
      {" \n\t", true, 0},
      {"0\n", false, 0},
      {"12ab", false, 0},
      {"-5", false, 0},
      {"99999999999999999999999", false, 0},  // beyond 64 bits
  };
  // All rows call SteamAPI_Init again in the same process, so they also show that a start can be
  // repeated and reads the file each time.
  for (const Case& c : cases) {
    writeToFile(userFile, c.contents);
    EXPECT_EQ(SteamAPI_Init(), c.starts) << c.contents;
    if (c.user != 0) {
      ASSERT_NE(SteamUser(), nullptr) << c.contents;
      EXPECT_EQ(SteamUser()->GetSteamID().ConvertToUint64(), c.user) << c.contents;
    } else {
      EXPECT_EQ(SteamUser(), nullptr) << c.contents;
    }
    // The other interfaces exist exactly while the library runs.
    EXPECT_EQ(SteamUGC() != nullptr, c.starts) << c.contents;
    // The user handle follows the running state, not the signed-in user: the blank-file rows have
    // no SteamUser yet a non-zero handle.
    EXPECT_EQ(SteamAPI_GetHSteamUser() != 0, c.starts) << c.contents;
    // The file is the player's: never replaced once it exists.
    EXPECT_EQ(pelmora_test::fileContents(userFile), c.contents);
  }
  // There is one check after the loop: at least one of the rows must have logged this refusal
  // text.
  EXPECT_TRUE(log.contains("does not hold a non-zero decimal user identifier"));

}

// Only the handle from SteamAPI_GetHSteamUser is accepted; the same version strings with handle +
// 1 find nothing.
TEST_F(StorefrontTest, OnlyTheSixInterfaceVersionsAreFound) {
  ASSERT_TRUE(SteamAPI_Init());
  const HSteamUser user = SteamAPI_GetHSteamUser();
  for (const char* version : {"SteamUser021", "SteamFriends017", "SteamUtils010", "STEAMAPPS_INTERFACE_VERSION008",
                              "STEAMUGC_INTERFACE_VERSION016", "SteamInput006"}) {
    EXPECT_NE(SteamInternal_FindOrCreateUserInterface(user, version), nullptr) << version;
    EXPECT_EQ(SteamInternal_FindOrCreateUserInterface(user + 1, version), nullptr) << version;
  }
  // Neighbouring numbers, a bare name, an empty string and a lower-case spelling all fail, so
  // versions match as exact, case-sensitive strings.
  for (const char* version : {"SteamUser020", "SteamUser022", "SteamInput", "", "steamuser021"}) {
    EXPECT_EQ(SteamInternal_FindOrCreateUserInterface(user, version), nullptr) << version;
  }
  EXPECT_EQ(SteamInternal_FindOrCreateUserInterface(user, nullptr), nullptr);
}

TEST_F(StorefrontTest, AnswersAsAnOfflineClient) {
  ASSERT_TRUE(SteamAPI_Init());
  EXPECT_FALSE(SteamUtils()->IsOverlayEnabled());
  SteamFriends()->ActivateGameOverlayToWebPage("https://example.org", 0);
  SteamFriends()->ActivateGameOverlayToStore(1, 0);
  char beta[128];
  // Filling the buffer with 'x' first lets the empty-string check prove that a terminator was
  // written at the start even though the call returns false.
  std::memset(beta, 'x', sizeof(beta));
  EXPECT_FALSE(SteamApps()->GetCurrentBetaName(beta, sizeof(beta)));
  EXPECT_STREQ(beta, "");
  EXPECT_FALSE(SteamUtils()->ShowGamepadTextInput(0, 0, "name", 64, ""));
  // Negative coordinates are passed through as given, and the call returns false.
  EXPECT_FALSE(SteamUtils()->ShowFloatingGamepadTextInput(0, 10, -3, 100, 20));
  EXPECT_EQ(SteamUtils()->GetEnteredGamepadTextLength(), 0u);
  ISteamInput* input = SteamInput();
  EXPECT_TRUE(input->Init(false));
  // The array is sized for the interface's maximum so GetConnectedControllers may fill any count;
  // here it must report zero.
  InputHandle_t controllers[STEAM_INPUT_MAX_COUNT];
  EXPECT_EQ(input->GetConnectedControllers(controllers), 0);
  EXPECT_EQ(input->GetGlyphPNGForActionOrigin(-1, 2, 0), nullptr);  // not a button
  EXPECT_FALSE(input->ShowBindingPanel(0));
}

// Records what the storefront delivers to a holder.
struct ResultRecorder {
  // One line per delivered result, in delivery order, so the whole sequence can be compared as
  // strings.
  std::vector<std::string> seen;
  // Formats the result code, the I/O failure flag as 0 or 1, and the item, e.g. "created result=3
  // io=1 item=0".
  void created(CreateItemResult_t* result, bool ioFailure) {
    seen.push_back("created result=" + std::to_string(result->m_eResult) + " io=" + std::to_string(ioFailure) +
                   " item=" + std::to_string(result->m_nPublishedFileId));
  }
  void submitted(SubmitItemUpdateResult_t* result, bool ioFailure) {
    seen.push_back("submitted result=" + std::to_string(result->m_eResult) + " io=" + std::to_string(ioFailure) +
                   " item=" + std::to_string(result->m_nPublishedFileId));
  }
};

TEST_F(StorefrontTest, ItemRequestsAnswerWithAnIOFailureAtTheNextRunCallbacks) {
  ASSERT_TRUE(SteamAPI_Init());
  ISteamUGC* ugc = SteamUGC();
  ResultRecorder recorder;
  CCallResult<ResultRecorder, CreateItemResult_t> createHolder;
  CCallResult<ResultRecorder, SubmitItemUpdateResult_t> submitHolder;

  // The holder is bound only after CreateItem has returned, so delivery must wait for
  // SteamAPI_RunCallbacks rather than happen inside the request.
  const SteamAPICall_t create = ugc->CreateItem(1, 0);
  ASSERT_NE(create, k_uAPICallInvalid);
  createHolder.Set(create, &recorder, &ResultRecorder::created);
  // The setters accept this update handle and refuse one 100 further on as unknown.
  const UGCUpdateHandle_t update = ugc->StartItemUpdate(1, 77);
  EXPECT_TRUE(ugc->SetItemTitle(update, "Title"));
  EXPECT_TRUE(ugc->SetItemContent(update, "/mods/a"));
  EXPECT_FALSE(ugc->SetItemTitle(update + 100, "no such update"));
  // Submitting yields a fresh call handle, distinct from the creation's; submitting the same
  // update again yields k_uAPICallInvalid.
  const SteamAPICall_t submit = ugc->SubmitItemUpdate(update, nullptr);
  ASSERT_NE(submit, k_uAPICallInvalid);
  EXPECT_NE(submit, create);
  EXPECT_EQ(ugc->SubmitItemUpdate(update, nullptr), k_uAPICallInvalid);  // already submitted
  submitHolder.Set(submit, &recorder, &ResultRecorder::submitted);
  EXPECT_TRUE(recorder.seen.empty());  // nothing before the callbacks run

  // One run delivers both results in the order the calls were made. The submitted result keeps
  // item 77 from StartItemUpdate, while the created one reports item 0.
  SteamAPI_RunCallbacks();
  EXPECT_EQ(recorder.seen, (std::vector<std::string>{"created result=3 io=1 item=0",
                                                      "submitted result=3 io=1 item=77"}));
  // A delivered holder is no longer active, so the next run has nothing for it.
  EXPECT_FALSE(createHolder.IsActive());
  SteamAPI_RunCallbacks();
  EXPECT_EQ(recorder.seen.size(), 2u);  // each result once

  // A holder bound again drops the old handle; the unbound result is never delivered.
  const SteamAPICall_t first = ugc->CreateItem(1, 0);
  createHolder.Set(first, &recorder, &ResultRecorder::created);
  const SteamAPICall_t second = ugc->CreateItem(1, 0);
  // Rebinding to `second` before the run means only its result arrives: the count goes from 2 to
  // 3, not 4.
  createHolder.Set(second, &recorder, &ResultRecorder::created);
  SteamAPI_RunCallbacks();
  EXPECT_EQ(recorder.seen.size(), 3u);
  // A zero handle is not bound.
  createHolder.Set(k_uAPICallInvalid, &recorder, &ResultRecorder::created);
  EXPECT_FALSE(createHolder.IsActive());
}

// A VXSteam built here starts the library itself; workshopFolders is a snapshot that only
// updateWorkshopFolders refreshes.
TEST_F(StorefrontTest, WorkshopFoldersAreTheInstalledItemFolders) {
  VXSteam steam;
  ASSERT_TRUE(steam.initialised);
  steam.updateWorkshopFolders();
  EXPECT_TRUE(steam.workshopFolders.empty());  // none by default
  lua_State* L = luaL_newstate();
  // With no installed folders, the Lua accessor gives nil rather than an empty table.
  EXPECT_TRUE(steam.workshopFoldersTable(L).isNil());

  fs::create_directories(workshop + "/zebra");
  fs::create_directories(workshop + "/123456");
  // A plain file in the workshop folder is not an item and is not listed.
  std::ofstream(workshop + "/notes.txt") << "not an item";
  // Listed only once the storefront is asked again.
  EXPECT_TRUE(steam.workshopFolders.empty());
  steam.updateWorkshopFolders();
  // The list is sorted by path, so "123456" comes before "zebra".
  EXPECT_EQ(steam.workshopFolders, (std::vector<std::string>{workshop + "/123456", workshop + "/zebra"}));

  ISteamUGC* ugc = SteamUGC();
  // The count matches the two folders, and a maximum of 1 fills only the first slot.
  EXPECT_EQ(ugc->GetNumSubscribedItems(), 2u);
  PublishedFileId_t items[2] = {};
  EXPECT_EQ(ugc->GetSubscribedItems(items, 1), 1u);
  EXPECT_EQ(items[0], 123456u);  // a decimal folder name is its item
  // A non-decimal name gets an identifier derived from the name: the same name gives the same
  // value, and a one-letter change gives a different one.
  EXPECT_EQ(LocalStorefront::itemIDForFolderName("zebra"), LocalStorefront::itemIDForFolderName("zebra"));
  EXPECT_NE(LocalStorefront::itemIDForFolderName("zebra"), LocalStorefront::itemIDForFolderName("zebrb"));
  // A folder that does not fit the caller's buffer is reported as not installed: exactly as much
  // room as the folder with its terminator needs, and one byte less.
  const std::string folder = workshop + "/123456";
  // The buffer is two bytes longer than the path and filled with '#', so both the first byte and
  // the byte past the size given can be checked.
  std::vector<char> buffer(folder.size() + 2, '#');
  EXPECT_FALSE(ugc->GetItemInstallInfo(123456, nullptr, buffer.data(), folder.size(), nullptr));
  EXPECT_EQ(buffer[0], '#');  // untouched
  // folder.size() + 1 bytes hold the path and its terminator exactly.
  EXPECT_TRUE(ugc->GetItemInstallInfo(123456, nullptr, buffer.data(), folder.size() + 1, nullptr));
  EXPECT_EQ(std::string(buffer.data()), folder);
  EXPECT_EQ(buffer[folder.size() + 1], '#');  // nothing past the buffer given

  // Lua arrays start at 1, so entries 1 and 2 are the folders in sorted order and entry 3 is nil.
  LuaRef table = steam.workshopFoldersTable(L);
  ASSERT_TRUE(table.isTable());
  EXPECT_EQ(table[1].get().cast<std::string>(), workshop + "/123456");
  EXPECT_EQ(table[2].get().cast<std::string>(), workshop + "/zebra");
  EXPECT_TRUE(table[3].get().isNil());

  fs::remove_all(workshop + "/zebra");
  // The next refresh drops the removed folder.
  steam.updateWorkshopFolders();
  EXPECT_EQ(steam.workshopFolders, (std::vector<std::string>{workshop + "/123456"}));
  // The reference is released before lua_close so that it never refers to a closed state.
  table.release();
  lua_close(L);
}

}  // namespace
