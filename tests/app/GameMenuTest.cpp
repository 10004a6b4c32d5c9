// The game's own menu scripts on the process's Controller: the saved worlds in the list, "Delete"
// with its confirmation, a damaged world refused at "Load" with nothing in its folder changed, a
// refused join that lists the host's mods for approval, and the settings kept across a restart.
// The menu is driven as a player drives it: keys through "mainThread/eventManager".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <SDL2/SDL.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <utility>

#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <glm/vector_relational.hpp>

#include "app/AppTestSupport.h"
#include "app/EventManager.h"
#include "app/SavedWorldCheck.h"
#include "app/TestWorld.h"
#include "app/storefront/LocalStorefront.h"
#include "common/TestSupport.h"
#include "foundation/ConfigFiles.h"
#include "foundation/Database.h"
#include "foundation/Paths.h"
#include "logic/ModApprovals.h"
#include "render/ScreenInfo.h"
#include "scene/World.h"
#include "scripting/ScriptingTestSupport.h"
#include "scripting/bind/Bind.h"
#include "scripting/VXLuaEnvironment.h"
#include "ui/VXColorView.h"
#include "ui/VXGlobeView.h"
#include "ui/VXTextView.h"
#include "ui/VXView.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

namespace fs = std::filesystem;
using app_test::kWorldID;
using Calls = std::vector<std::string>;

const std::string kOtherWorld = "fedcba9876543210fedcba9876543210fedcba98";
constexpr int kEscape = 27, kReturn = 13, kUp = 0x40000052, kDown = 0x40000051, kLeft = 0x40000050, kRight = 0x4000004F;

class GameMenuTest : public app_test::WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    // The menu of a fresh environment lists what is in the save folder now.
    app_test::showGameInterface(true);
    controller().rebuildMainThreadLua();
    app_test::takeControllerCalls();
  }
  void TearDown() override {
    app_test::showGameInterface(false);
    WorldTest::TearDown();
    controller().rebuildMainThreadLua();
    app_test::takeControllerCalls();
  }
  // The whole view tree with every text view's text.
  std::string screenText() { return controller().mainView->description(); }
  void press(int keyCode) {
    lua("local em = vxrequire('mainThread/eventManager')\n"
        "em:keyChanged(true, " + std::to_string(keyCode) + ", 0, false)\n"
        "em:keyChanged(false, " + std::to_string(keyCode) + ", 0, false)");
  }
  void showMenuAgain() {
    controller().rebuildMainThreadLua();
    app_test::takeControllerCalls();
  }
};

// The application tests' Controller with the engine's own world factory (the one the start-up
// installs), put back after the world tests' recording worlds.
class GameMenuJoinTest : public app_test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    app_test::showGameInterface(true);
    controller().rebuildMainThreadLua();
    controller().worldFactory = makeWorldFactory(&controller());
  }
  void TearDown() override {
    Controller& c = controller();
    c.destroyWorld(true);
    c.worldFactory = nullptr;
    c.worldCreationCountdown = -1;
    c.gameState = GameStateMainMenu;
    app_test::showGameInterface(false);
    c.rebuildMainThreadLua();
    app_test::takeControllerCalls();
    AppTest::TearDown();
  }
};

// Every file below the folder with its bytes.
std::map<std::string, std::string> folderContents(const std::string& folder) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    contents[entry.path().string()] = entry.is_regular_file() ? pelmora_test::fileContents(entry.path().string()) : "<dir>";
  }
  return contents;
}

// Gives a saved world's information file another seed (empty: kept) and last-played time.
void rewriteWorldInfo(const std::string& folder, const std::string& seed, double lastPlayedTime) {
  ServerWorldInfoSaveData info;
  ASSERT_TRUE(loadWorldInfo(info, folder + "/info.json"));
  if (!seed.empty()) info.seed = seed;
  info.lastPlayedTime = lastPlayedTime;
  ASSERT_TRUE(saveWorldInfo(info, folder + "/info.json"));
}

TEST_F(GameMenuTest, ListsTheSavedWorldsAndDeletesOnlyAfterConfirmation) {
  const std::string folder = app_test::writeLoadableWorld(controller(), kOtherWorld, "Verdant Reach");
  showMenuAgain();
  EXPECT_NE(screenText().find("(Pelmora)"), std::string::npos) << "the title";
  // The name gives way to the seed and the date in the row.
  EXPECT_NE(screenText().find("(Verd"), std::string::npos) << screenText();
  EXPECT_NE(screenText().find("...   seed seed of Verdant Reach   "), std::string::npos) << screenText();
  EXPECT_NE(screenText().find("Test World"), std::string::npos);

  // "Delete" asks first; Escape cancels and keeps the world.
  lua("local menu = vxrequire('mainThread/ui/mainMenu')\n"
      "for _, w in ipairs(menu.worlds) do if w.id == '" + kOtherWorld + "' then menu:select(w) end end\n"
      "menu:confirmDelete()");
  EXPECT_NE(screenText().find("(Delete \"Verdant Reach\"?)"), std::string::npos) << screenText();
  press(kEscape);
  EXPECT_EQ(screenText().find("(Delete \"Verdant Reach\"?)"), std::string::npos);
  EXPECT_TRUE(fs::exists(folder));
  EXPECT_NE(screenText().find("Verdant Reach"), std::string::npos) << "back in the list";

  // Confirming (the focus starts on "Cancel") deletes it, and the list no longer shows it.
  lua("local menu = vxrequire('mainThread/ui/mainMenu')\n"
      "for _, w in ipairs(menu.worlds) do if w.id == '" + kOtherWorld + "' then menu:select(w) end end\n"
      "menu:confirmDelete()");
  press(kDown);
  press(kReturn);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(screenText().find("Verdant Reach"), std::string::npos) << screenText();
  EXPECT_NE(screenText().find("Test World"), std::string::npos);
}

// A damaged world is listed, refused at "Load" with a message in the menu, and left as it was.
TEST_F(GameMenuTest, ADamagedWorldIsRefusedAtLoadAndNothingInItChanges) {
  struct Damage {
    const char* name;
    std::function<void(const std::string&)> apply;
    const char* message;
  };
  const std::vector<Damage> damages = {
      {"no world database", [](const std::string& f) { fs::remove_all(f + "/worlddb"); }, "database is missing"},
      {"a database file of garbage",
       [](const std::string& f) { std::ofstream(f + "/worlddb/data.mdb", std::ios::trunc) << std::string(9000, 'x'); },
       "database is damaged"},
      {"a database without the world record",
       [](const std::string& f) {
         fs::remove_all(f + "/worlddb");
         DatabaseEnvironment database(f + "/worlddb", 32, 4);
         database.getDatabase("serverWorld")->setData("x", "other");
       },
       "database is damaged"},
      {"a world record that does not decode",
       [](const std::string& f) {
         DatabaseEnvironment database(f + "/worlddb", 32, 4);
         database.getDatabase("serverWorld")->setData("\x01\x02", "worldData");
       },
       "database is damaged"},
      {"a database file that is a FIFO (opening it would wait for a writer)",
       [](const std::string& f) {
         fs::remove(f + "/worlddb/data.mdb");
         ASSERT_EQ(mkfifo((f + "/worlddb/data.mdb").c_str(), 0600), 0);
       },
       "database is missing"},
      {"a truncated info.json",
       [](const std::string& f) {
         const std::string text = pelmora_test::fileContents(f + "/info.json");
         std::ofstream(f + "/info.json", std::ios::trunc) << text.substr(0, text.size() / 2);
       },
       "information file is missing or damaged"},
  };
  Controller& c = controller();
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    const std::string folder = app_test::writeLoadableWorld(c, kOtherWorld, "Broken Shore");
    EXPECT_EQ(savedWorldProblem(folder), "") << "whole before the damage";
    damage.apply(folder);
    const auto before = folderContents(folder);
    showMenuAgain();
    // The rows' whole texts (a row too long for its button shows a shortened one).
    lua("function rowTexts()\n"
        "  local texts = {}\n"
        "  for i, row in ipairs(vxrequire('mainThread/ui/mainMenu').rows) do texts[i] = row.text end\n"
        "  return table.concat(texts, '|')\n"
        "end");
    const std::string rows = eval("rowTexts()");
    EXPECT_TRUE(rows.find("Broken Shore") != std::string::npos ||
                rows.find(kOtherWorld + "   seed unnknown seed") != std::string::npos)
        << "listed, by name or with the placeholders: " << rows;
    lua("local menu = vxrequire('mainThread/ui/mainMenu')\n"
        "for _, w in ipairs(menu.worlds) do if w.id == '" + kOtherWorld + "' then menu:select(w) end end\n"
        "menu:load()");
    EXPECT_NE(screenText().find("(This world cannot be loaded)"), std::string::npos);
    EXPECT_NE(screenText().find(damage.message), std::string::npos) << screenText();
    EXPECT_EQ(c.gameState, GameStateMainMenu);
    EXPECT_EQ(c.worldCreationCountdown, -1);
    EXPECT_EQ(folderContents(folder), before);
    // OK closes the message; the list is in front again.
    press(kReturn);
    EXPECT_EQ(screenText().find("(This world cannot be loaded)"), std::string::npos);
  }
  std::filesystem::remove_all(getPlayerWorldPath(c.playerID, kOtherWorld, ""));
  // A whole world passes and is requested.
  EXPECT_EQ(eval("controller:loadWorld('" + kWorldID + "')"), "");
  EXPECT_EQ(c.worldCreationCountdown, 2);
  // Refused identifiers touch nothing either.
  EXPECT_NE(eval("controller:loadWorld('../x')"), "");
}

TEST_F(GameMenuTest, ARefusedJoinListsTheHostsModsAndApprovalJoinsAgain) {
  Controller& c = controller();
  lua("controller:joinWorld('127.0.0.1', '16170')");
  for (int i = 0; i < 10 && !journal->current; ++i) frame();
  ASSERT_NE(journal->current, nullptr);
  const std::string sha(64, 'c');
  auto refusal = std::make_unique<JoinRefusal>();
  refusal->reason = "The server's mods wait for your approval.";
  refusal->modsAwaitingApproval = {{"Host Trees", "2.1", sha}};
  world().refusal = std::move(refusal);
  world().lost = true;
  world().lostReason = 1;
  app_test::takeControllerCalls();
  frame();
  ASSERT_EQ(c.world, nullptr);
  EXPECT_EQ(app_test::takeControllerCalls(),
            (Calls{"setBridge(userdata, false, nil)",
                   "presentConnectionLostAlert(1, {address=\"127.0.0.1\", mods={1={name=\"Host Trees\", sha256=\"" + sha +
                       "\", version=\"2.1\"}}, port=\"16170\", reason=\"The server's mods wait for your approval.\"})"}));
  EXPECT_EQ(c.joinRefusal, nullptr) << "handed over once";
  EXPECT_NE(screenText().find("(Host Trees  version 2.1)"), std::string::npos) << screenText();
  EXPECT_NE(screenText().find("(SHA-256 " + sha + ")"), std::string::npos);
  EXPECT_FALSE(ModApprovals(c.playerID).isApproved(sha));

  // "Approve and join" (after "Back" in the focus order) records the approval and joins again.
  press(kDown);
  press(kReturn);
  EXPECT_TRUE(ModApprovals(c.playerID).isApproved(sha));
  EXPECT_EQ(c.gameState, GameStateLoading);
  EXPECT_EQ(c.joinAddress, "127.0.0.1");
  EXPECT_EQ(c.joinPort, "16170");
  fs::remove(ModApprovals(c.playerID).path());
}

// Each screen the menu opens over the world list ends the same way: Escape and its "Back" button
// (next to last in the focus order, before the screen's action) both return to the list, and
// nothing else is done on the way.
TEST_F(GameMenuTest, EveryScreenOverTheListGoesBackByEscapeAndByItsBackButton) {
  const struct {
    const char* module;
    const char* shows;
  } screens[] = {
      {"mainThread/ui/joinScreen", "(Join a world)"},
      {"mainThread/ui/settingsScreen", "(Apply display)"},
      {"mainThread/ui/newWorldScreen", "(Create)"},
  };
  const std::string list = "(Load)";
  ASSERT_NE(screenText().find(list), std::string::npos) << screenText();
  for (const auto& screen : screens) {
    SCOPED_TRACE(screen.module);
    const std::string open = std::string("vxrequire('mainThread/ui/mainMenu'):openScreen('") + screen.module + "')";
    for (bool byButton : {false, true}) {
      SCOPED_TRACE(byButton ? "Back button" : "Escape");
      app_test::takeControllerCalls();
      lua(open);
      ASSERT_NE(screenText().find(screen.shows), std::string::npos) << screenText();
      EXPECT_EQ(screenText().find(list), std::string::npos) << "the list is replaced";
      if (byButton) {
        press(kUp);  // from the first item to the last, the screen's action
        press(kUp);  // "Back"
        press(kReturn);
      } else {
        press(kEscape);
      }
      EXPECT_EQ(screenText().find(screen.shows), std::string::npos) << screenText();
      EXPECT_NE(screenText().find(list), std::string::npos) << "back in the list";
      EXPECT_EQ(app_test::takeControllerCalls(), Calls{});
    }
  }
}

// The first shown view (neither it nor a view above it hidden or removed) at or below `view`,
// depth first, that `match` accepts, or null.
VXView* findShownView(VXView* view, const std::function<bool(VXView&)>& match) {
  if (view->hidden || view->removed) return nullptr;
  if (match(*view)) return view;
  for (VXView* child : view->subviews) {
    if (VXView* found = findShownView(child, match)) return found;
  }
  return nullptr;
}

// A view's description's first line: its class, size and text.
std::string describedAs(VXView& view) {
  const std::string description = view.description();
  return description.substr(0, description.find('\n'));
}

VXGlobeView* shownGlobe(VXView* root) {
  return static_cast<VXGlobeView*>(
      findShownView(root, [](VXView& view) { return dynamic_cast<VXGlobeView*>(&view) != nullptr; }));
}

// A shown view's rectangle, lower and upper corner, in render pixels from the target's centre.
std::pair<glm::dvec2, glm::dvec2> screenRectangle(const VXView& view) {
  const glm::dvec4 a = view.finalTransform * glm::dvec4(0.0, 0.0, 0.0, 1.0);
  const glm::dvec4 b =
      view.finalTransform * glm::dvec4(view.size.x * view.effectiveScale, view.size.y * view.effectiveScale, 0.0, 1.0);
  return {glm::min(glm::dvec2(a), glm::dvec2(b)), glm::max(glm::dvec2(a), glm::dvec2(b))};
}

// The planets of the list (the selected world's) and of the new-world screen slide in, fade in
// and turn as the fixed steps go: a view's own animation runs in the update steps, which reach
// only the branches whose views have an update callback.
TEST_F(GameMenuTest, TheMenusPlanetsSlideInAndTurn) {
  app_test::writeLoadableWorld(controller(), kOtherWorld, "Verdant Reach");
  showMenuAgain();
  for (const char* screen : {"", "mainThread/ui/newWorldScreen"}) {
    SCOPED_TRACE(*screen ? screen : "the list");
    if (*screen) lua(std::string("vxrequire('mainThread/ui/mainMenu'):openScreen('") + screen + "')");
    VXGlobeView* globe = shownGlobe(controller().mainView);
    ASSERT_NE(globe, nullptr) << screenText();
    // The preview thread works in real time; the steps run on the test's clock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!globe->hasOutput && std::chrono::steady_clock::now() < deadline) {
      frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(globe->hasOutput) << "the preview arrives";
    // It fades in once the thread's next result (with the rivers) has come, in real time too.
    const float spin = globe->spinAngle;
    const auto fadeDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (globe->fade < 1.0f && std::chrono::steady_clock::now() < fadeDeadline) {
      frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(globe->spinAngle, spin) << "it turns";
    EXPECT_LT(globe->intro, 1.0f) << "it slides in";
    EXPECT_EQ(globe->fade, 1.0f) << "it is shown";
    if (*screen) press(kEscape);
  }
}

// What the old environment's views held on the device is given back by the time the new one
// exists, not some presents later: a world loaded right after the menu is made without the
// menu's planet preview beside it (some hundreds of megabytes, more than a small device has).
// The preview's size is measured in allocations: it may lie in blocks the menu had already made
// (a large font atlas's upload leaves a block of free room behind).
TEST_F(GameMenuTest, TheRebuiltEnvironmentStartsWithoutTheOldOnesDeviceMemory) {
  const uint64_t before = app_test::deviceMemoryInUse(controller());
  const uint64_t allocatedBefore = app_test::deviceMemoryAllocated(controller());
  lua("vxrequire('mainThread/ui/mainMenu'):openScreen('mainThread/ui/newWorldScreen')");
  VXGlobeView* globe = shownGlobe(controller().mainView);
  ASSERT_NE(globe, nullptr) << screenText();
  for (int i = 0; i < 3 && !globe->globeThread; ++i) frame();
  ASSERT_NE(globe->globeThread, nullptr) << "the preview's thread, its texture and its streams";
  const uint64_t withGlobe = app_test::deviceMemoryInUse(controller());
  const uint64_t allocatedWithGlobe = app_test::deviceMemoryAllocated(controller());
  ASSERT_GT(allocatedWithGlobe, allocatedBefore + (256u << 20));
  controller().rebuildMainThreadLua();
  EXPECT_LE(app_test::deviceMemoryAllocated(controller()), allocatedBefore + (64u << 20))
      << "allocated before the globe " << allocatedBefore << ", with it " << allocatedWithGlobe;
  EXPECT_LE(app_test::deviceMemoryInUse(controller()), before + (64u << 20))
      << "in use before the globe " << before << ", with it " << withGlobe;
}

// The first description lines of the shown views below `root` whose rectangles leave the render
// target (half its size each way from its centre, with a pixel to spare): empty when everything
// is on the target.
std::vector<std::string> viewsOffScreen(VXView* root, glm::dvec2 half) {
  std::vector<std::string> off;
  findShownView(root, [&](VXView& view) {
    const auto [low, high] = screenRectangle(view);
    if (&view != root && (glm::any(glm::lessThan(low, -half - 1.0)) || glm::any(glm::greaterThan(high, half + 1.0)))) {
      off.push_back(describedAs(view));
    }
    return false;  // every view
  });
  return off;
}

// On a render target smaller than the screens need, the interface is scaled down to fit it: every
// view of the list and of the settings screen lies on the target, and the pointer still finds the
// buttons.
TEST_F(GameMenuTest, OnASmallTargetTheScreensAreScaledDownToFitIt) {
  Controller& c = controller();
  c.pendingWindowMode = 1;
  c.resolutionType = 1;
  c.applyScreenMode(glm::ivec2(720, 480));
  app_test::takeControllerCalls();
  frame();
  const glm::dvec2 half(360.0, 240.0);
  EXPECT_LT(c.mainView->scale, 1.0);
  // The root still covers the target, so that what stands at its edges stands at the window's.
  const auto [rootLow, rootHigh] = screenRectangle(*c.mainView);
  EXPECT_LT(glm::length(rootLow + half), 1e-6);
  EXPECT_LT(glm::length(rootHigh - half), 1e-6);
  EXPECT_EQ(viewsOffScreen(c.mainView, half), std::vector<std::string>{}) << "the list";
  lua("vxrequire('mainThread/ui/mainMenu'):openScreen('mainThread/ui/settingsScreen')");
  frame();
  EXPECT_NE(screenText().find("(Apply display)"), std::string::npos) << screenText();
  EXPECT_EQ(viewsOffScreen(c.mainView, half), std::vector<std::string>{}) << "the settings";
  // A press at the centre of the label "Back" goes back to the list.
  const VXView* back = findShownView(
      c.mainView, [](VXView& view) { return describedAs(view).find("(Back)") != std::string::npos; });
  ASSERT_NE(back, nullptr) << screenText();
  const auto [backLow, backHigh] = screenRectangle(*back);
  c.eventManager->pointerPosition = (backLow + backHigh) * 0.5;
  lua("controller:mouseDownInput(vec2(0, 0), 0)\ncontroller:mouseUpInput(vec2(0, 0), 0)");
  EXPECT_NE(screenText().find("(Load)"), std::string::npos) << screenText();
  useStartScreen();
  EXPECT_EQ(c.mainView->scale, 1.0) << "at the start size nothing is scaled";
}

// The pause menu opens with the pointer shown at the centre of the screen, where the pointer's
// hover focuses what it is over: that is "Resume", so that Escape and Return go back to the game
// (and do not open the world to the local network).
TEST_F(GameMenuTest, ThePauseMenusPointerRestsOnResume) {
  Controller& c = controller();
  lua("local ui = vxrequire('mainThread/ui/interface')\n"
      "local pause = vxrequire('mainThread/ui/pauseMenu')\n"
      "pause:show(ui)\n"
      "pause:open()");
  frame();
  c.eventManager->pointerPosition = glm::dvec2(0.0, 0.0);
  lua("controller:mouseMovedInput(vec2(0, 0), false)");
  EXPECT_EQ(eval("vxrequire('mainThread/ui/pauseMenu').screen:focused().label.text"), "Resume");
  lua("local pause = vxrequire('mainThread/ui/pauseMenu')\npause:hide()");
}

TEST_F(GameMenuTest, ApproveServerModsRefusesEntriesThatAreNotMods) {
  Controller& c = controller();
  const std::string good(64, 'a');
  EXPECT_EQ(eval("controller:approveServerMods({{name = 'A', version = '1', sha256 = '" + good + "'}})"), "true");
  EXPECT_TRUE(ModApprovals(c.playerID).isApproved(good));
  for (const std::string& mods : {std::string("{{name = 'A', version = '1', sha256 = 'short'}}"),
                                  std::string("{{name = 'A', sha256 = '" + std::string(64, 'b') + "'}}"),
                                  std::string("{'not a table'}"), std::string("'text'")}) {
    SCOPED_TRACE(mods);
    EXPECT_EQ(eval("controller:approveServerMods(" + mods + ")"), "false");
  }
  EXPECT_FALSE(ModApprovals(c.playerID).isApproved(std::string(64, 'b')));
  fs::remove(ModApprovals(c.playerID).path());
}

TEST_F(GameMenuTest, ALostHostIsExplainedInTheMenu) {
  makeWorld();
  world().lost = true;
  world().lostReason = 1;
  frame();
  EXPECT_EQ(controller().gameState, GameStateMainMenu);
  EXPECT_NE(screenText().find("(Disconnected)"), std::string::npos);
  EXPECT_NE(screenText().find("connection to the server was lost"), std::string::npos) << screenText();
}

// The menu driven through SDL's event queue, as the window delivers a player's keys, text and
// pointer: the event manager passes each on at the next fixed step, text only while text entry runs.
class GameMenuInputTest : public GameMenuTest {
 protected:
  EventManager& events() { return *controller().eventManager; }
  void push(SDL_Event event) {
    event.key.windowID = SDL_GetWindowID(controller().window);  // the same place in every window event
    ASSERT_EQ(app_test::pushEvent(event), 1);
  }
  void pushKey(SDL_Keycode key) {
    for (bool down : {true, false}) {
      SDL_Event event{};
      event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
      event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
      event.key.keysym.sym = key;
      push(event);
    }
  }
  // Each character as a key press with the text it types between its key's down and up.
  void type(const std::string& text) {
    for (char character : text) {
      SDL_Event down{};
      down.type = SDL_KEYDOWN;
      down.key.state = SDL_PRESSED;
      down.key.keysym.sym = static_cast<unsigned char>(character);
      push(down);
      SDL_Event typed{};
      typed.type = SDL_TEXTINPUT;
      typed.text.text[0] = character;
      push(typed);
      SDL_Event up = down;
      up.type = SDL_KEYUP;
      up.key.state = SDL_RELEASED;
      push(up);
    }
    frame();
  }
  void key(SDL_Keycode keyCode) {
    pushKey(keyCode);
    frame();
  }
  // The pointer to a point in render pixels from the target's centre (y up).
  void pointTo(glm::dvec2 point) {
    const ScreenInfo& screen = *controller().screenInfo;
    SDL_Event event{};
    event.type = SDL_MOUSEMOTION;
    event.motion.x = static_cast<int>(std::lround(screen.halfWindowWidth * (1.0 + point.x / screen.halfRenderWidth)));
    event.motion.y = static_cast<int>(std::lround(screen.halfWindowHeight * (1.0 - point.y / screen.halfRenderHeight)));
    push(event);
    frame();
  }
  void click() {
    const glm::dvec2 at = events().pointerPosition;
    const ScreenInfo& screen = *controller().screenInfo;
    for (bool down : {true, false}) {
      SDL_Event event{};
      event.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
      event.button.button = SDL_BUTTON_LEFT;
      event.button.x = static_cast<int>(std::lround(screen.halfWindowWidth * (1.0 + at.x / screen.halfRenderWidth)));
      event.button.y = static_cast<int>(std::lround(screen.halfWindowHeight * (1.0 - at.y / screen.halfRenderHeight)));
      push(event);
    }
    frame();
  }
  // The centre of the first shown view whose description's first line holds `text`.
  glm::dvec2 centreOf(const std::string& text) {
    VXView* view = findShownView(controller().mainView,
                                 [&](VXView& each) { return describedAs(each).find(text) != std::string::npos; });
    EXPECT_NE(view, nullptr) << text << " in " << screenText();
    if (!view) return glm::dvec2(0.0);
    const auto [low, high] = screenRectangle(*view);
    return (low + high) * 0.5;
  }
};

// A text field takes the text typed into it, Space included, however the focus came to it: the
// Tab key round the screen, the pointer passing over it, a click. Return moves on to the next
// field, which then takes the typing; text entry ends once a button has the focus.
TEST_F(GameMenuInputTest, ATextFieldTakesWhatIsTypedWhereverTheFocusCameFrom) {
  const struct {
    const char* name;
    const char* module;
    const char* caption;  // of the field typed into
    const char* next;     // of the field after it
    const char* focus;    // "tab", "pointer" or "click"
  } cases[] = {
      {"new world: Tab round to Name", "mainThread/ui/newWorldScreen", "Name", "Seed", "tab"},
      {"new world: the pointer over Name after Seed", "mainThread/ui/newWorldScreen", "Name", "Seed", "pointer"},
      {"new world: a click on Name after Seed", "mainThread/ui/newWorldScreen", "Name", "Seed", "click"},
      {"join: Tab round to Address", "mainThread/ui/joinScreen", "Address", "Port", "tab"},
  };
  // The field of the screen open over the list by its caption, and whether it has the focus.
  lua("function menuField(caption)\n"
      "  for _, item in ipairs(vxrequire('mainThread/ui/mainMenu').other.items) do\n"
      "    if item.caption and item.caption.text == caption then return item end\n"
      "  end\n"
      "end\n"
      "function menuFieldFocused(caption)\n"
      "  return vxrequire('mainThread/ui/mainMenu').other:focused() == menuField(caption)\n"
      "end");
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string focus = each.focus;
    pointTo(glm::dvec2(-600.0, -500.0));  // over nothing of the screens
    lua(std::string("vxrequire('mainThread/ui/mainMenu'):openScreen('") + each.module + "')");
    const std::string field = std::string("menuField('") + each.caption + "')";
    const std::string next = std::string("menuField('") + each.next + "')";
    lua(field + ":setText('')\n" + next + ":setText('12')");
    frame();
    const std::string captionText = "(" + std::string(each.caption) + ")";
    if (focus == "tab") {
      const int items = std::stoi(eval("#vxrequire('mainThread/ui/mainMenu').other.items"));
      for (int i = 0; i < items; ++i) key(SDLK_TAB);
    } else {
      key(SDLK_TAB);  // to the next field
      ASSERT_EQ(eval(std::string("menuFieldFocused('") + each.next + "')"), "true");
      // The caption stands to the left of its field: the field's middle is to the right of it.
      const glm::dvec2 caption = centreOf(captionText);
      pointTo(caption + glm::dvec2(200.0, 0.0));
      if (focus == "click") {
        key(SDLK_TAB);  // the pointer rests on the field, the focus moves on by the keyboard
        ASSERT_EQ(eval(std::string("menuFieldFocused('") + each.next + "')"), "true");
        click();
      }
    }
    ASSERT_EQ(eval(std::string("menuFieldFocused('") + each.caption + "')"), "true");
    EXPECT_TRUE(events().textEntryActive);
    type("Two Words");
    EXPECT_EQ(eval(field + ".text"), "Two Words");
    EXPECT_EQ(eval(next + ".text"), "12");
    key(SDLK_RETURN);
    type("3");
    EXPECT_EQ(eval(next + ".text"), "123");
    EXPECT_EQ(eval(field + ".text"), "Two Words");
    key(SDLK_UP);
    key(SDLK_UP);  // round to the last item, the screen's action button
    EXPECT_EQ(eval("vxrequire('mainThread/ui/mainMenu').other:focused().takesText"), "nil") << "a button";
    EXPECT_FALSE(events().textEntryActive);
    key(SDLK_ESCAPE);
    EXPECT_NE(screenText().find("(Load)"), std::string::npos) << "back in the list";
    // The closed screen's planet gives its device memory back before the next one is made.
    for (int i = 0; i <= controller().vulkanContext->releaseWait(); ++i) frame();
  }
  // Leaving a screen with a field focused ends text entry too.
  lua("vxrequire('mainThread/ui/mainMenu'):openScreen('mainThread/ui/joinScreen')");
  frame();
  EXPECT_TRUE(events().textEntryActive);
  key(SDLK_ESCAPE);
  EXPECT_FALSE(events().textEntryActive);
}

// "This world cannot be loaded" and "Disconnected" stand over the world list: their panel is
// opaque, one backdrop over the whole interface, drawn after the list, dims it evenly, and the
// pointer reaches nothing behind it. Once dismissed, the list takes the pointer again.
TEST_F(GameMenuInputTest, ADialogCoversTheListBehindIt) {
  Controller& c = controller();
  const std::string damaged = "0123456789abcdef0123456789abcdef01234567";
  app_test::writeLoadableWorld(c, kOtherWorld, "Verdant Reach");
  {
    // A damaged server database: its message is wider than the panel until it is wrapped.
    std::fstream data(app_test::writeLoadableWorld(c, damaged, "Broken Shore") + "/serverdb/data.mdb",
                      std::ios::in | std::ios::out | std::ios::binary);
    const std::string zeros(8192, '\0');
    data.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    ASSERT_TRUE(data.good());
  }
  showMenuAgain();
  const struct {
    const char* title;
    const char* show;
  } dialogs[] = {
      {"This world cannot be loaded",
       "local menu = vxrequire('mainThread/ui/mainMenu')\n"
       "for _, w in ipairs(menu.worlds) do if w.id == '0123456789abcdef0123456789abcdef01234567' then menu:select(w) end end\n"
       "menu:load()"},
      {"Disconnected", "vxrequire('mainThread/ui/mainMenu'):presentConnectionLost(1)"},
  };
  for (const auto& dialog : dialogs) {
    SCOPED_TRACE(dialog.title);
    pointTo(glm::dvec2(-600.0, -500.0));
    lua("local menu = vxrequire('mainThread/ui/mainMenu')\n"
        "for i, w in ipairs(menu.worlds) do if w.id == '" + kWorldID + "' then menu.listScreen:focus(menu.rows[i]) end end");
    lua(dialog.show);
    frame();
    VXView* title = findShownView(c.mainView, [&](VXView& view) {
      return describedAs(view).find("(" + std::string(dialog.title) + ")") != std::string::npos;
    });
    ASSERT_NE(title, nullptr) << screenText();
    auto* panel = dynamic_cast<VXColorView*>(title->parent);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->color.a, 1.0f) << "an opaque panel";
    // What the panel shows (the message's wrapped text among it) lies on the panel.
    const auto [panelLow, panelHigh] = screenRectangle(*panel);
    for (VXView* item : panel->subviews) {
      const auto [itemLow, itemHigh] = screenRectangle(*item);
      EXPECT_TRUE(itemLow.x >= panelLow.x && itemLow.y >= panelLow.y && itemHigh.x <= panelHigh.x &&
                  itemHigh.y <= panelHigh.y)
          << describedAs(*item) << " reaches past the panel";
    }
    auto* backdrop = dynamic_cast<VXColorView*>(panel->parent);
    ASSERT_NE(backdrop, nullptr);
    ASSERT_EQ(backdrop->parent, c.mainView);
    EXPECT_GT(backdrop->color.a, 0.0f);
    EXPECT_LT(backdrop->color.a, 1.0f);
    const auto [low, high] = screenRectangle(*backdrop);
    const auto [rootLow, rootHigh] = screenRectangle(*c.mainView);
    EXPECT_LT(glm::length(low - rootLow) + glm::length(high - rootHigh), 1e-6) << "over the whole interface";
    const auto& layers = c.mainView->subviews;
    const auto listAt = std::find_if(layers.begin(), layers.end(), [](VXView* view) {
      return view->description().find("seed seed of Verdant Reach") != std::string::npos;
    });
    ASSERT_NE(listAt, layers.end());
    EXPECT_LT(listAt - layers.begin(), std::find(layers.begin(), layers.end(), backdrop) - layers.begin())
        << "the list is drawn first";

    // The row of "Verdant Reach" where the dialog's panel leaves it: hovering does not select it,
    // a click does not load it.
    VXView* row = findShownView(c.mainView, [](VXView& view) {
      return describedAs(view).find("VXColorView") != std::string::npos &&
             view.description().find("seed seed of Verdant Reach") != std::string::npos && view.subviews.size() == 1;
    });
    ASSERT_NE(row, nullptr) << screenText();
    const auto [rowLow, rowHigh] = screenRectangle(*row);
    const glm::dvec2 uncovered(rowLow.x + 8.0, (rowLow.y + rowHigh.y) * 0.5);
    ASSERT_LT(uncovered.x, screenRectangle(*panel).first.x) << "beside the dialog's panel";
    const std::string selected = "vxrequire('mainThread/ui/mainMenu').selected.id";
    const std::string before = eval(selected);
    ASSERT_NE(before, kOtherWorld);
    pointTo(uncovered);
    click();
    EXPECT_EQ(eval(selected), before);
    EXPECT_EQ(c.worldCreationCountdown, -1) << "nothing loads";
    EXPECT_NE(screenText().find("(" + std::string(dialog.title) + ")"), std::string::npos);

    key(SDLK_RETURN);  // OK
    EXPECT_EQ(screenText().find("(" + std::string(dialog.title) + ")"), std::string::npos);
    pointTo(uncovered + glm::dvec2(1.0, 0.0));
    click();
    EXPECT_EQ(eval(selected), kOtherWorld) << "the list takes the pointer again";
    EXPECT_EQ(c.worldCreationCountdown, -1) << "one click selects, and loads nothing";
  }
}

// The worlds' list shows eight rows at a time. The wheel over it scrolls it a row a notch (as the
// system reports it, flipped or not), markers say how many rows lie above and below, and a double
// click on the last world, brought into sight, loads it; the focus moving onto a row out of sight
// by the keyboard scrolls it in too.
TEST_F(GameMenuInputTest, TheWheelBringsEveryWorldOfALongListIntoSightAndADoubleClickLoadsIt) {
  Controller& c = controller();
  // Only the fixture's world and these eleven.
  const std::string worlds = getSavePath("players/" + c.playerID + "/worlds");
  for (const auto& entry : fs::directory_iterator(worlds)) {
    if (entry.path().filename() != kWorldID) fs::remove_all(entry.path());
  }
  for (int i = 1; i <= 11; ++i) {
    const std::string number = (i < 10 ? "0" : "") + std::to_string(i);
    app_test::writeLoadableWorld(c, kOtherWorld.substr(0, 38) + number, "World " + number);
  }
  showMenuAgain();
  const std::string menu = "vxrequire('mainThread/ui/mainMenu')";
  ASSERT_EQ(eval("#" + menu + ".rows"), "12") << "the eleven and the fixture's own";
  std::vector<std::string> names;
  for (int i = 1; i <= 12; ++i) names.push_back(eval(menu + ".worlds[" + std::to_string(i) + "].name"));
  const auto rowShown = [&](const std::string& name) {
    return findShownView(c.mainView, [&](VXView& view) {
             return describedAs(view).find("(" + name + "   seed") != std::string::npos;
           }) != nullptr;
  };
  // The rows shown, as "first-last" in the list's order.
  const auto shownRows = [&] {
    int first = 0, last = 0;
    for (int i = 1; i <= 12; ++i) {
      if (!rowShown(names[i - 1])) continue;
      if (first == 0) first = i;
      last = i;
    }
    return std::to_string(first) + "-" + std::to_string(last);
  };
  const auto markers = [&] {
    std::string found;
    findShownView(c.mainView, [&](VXView& view) {
      const std::string line = describedAs(view);
      if (line.find("more above)") != std::string::npos || line.find("more below)") != std::string::npos) {
        found += line.substr(line.find(" - (") + 4);
      }
      return false;
    });
    return found;
  };
  EXPECT_EQ(shownRows(), "1-8");
  EXPECT_EQ(markers(), "4 more below)");

  // The keyboard: from the first row down past the eighth, the list follows the focus.
  pointTo(glm::dvec2(-600.0, -500.0));
  for (int i = 0; i < 9; ++i) key(SDLK_DOWN);
  EXPECT_EQ(eval(menu + ".selected.name"), names[9]);
  EXPECT_EQ(shownRows(), "3-10");
  key(SDLK_UP);
  EXPECT_EQ(shownRows(), "3-10") << "a row in sight scrolls nothing";
  for (int i = 0; i < 7; ++i) key(SDLK_UP);
  EXPECT_EQ(shownRows(), "2-9") << "a row above comes in at the top";
  key(SDLK_UP);
  EXPECT_EQ(shownRows(), "1-8");

  // The mouse.
  pointTo(centreOf("(" + names[0] + "   seed"));
  const struct {
    const char* name;
    int notches;  // towards the player is negative
    bool flipped;
    const char* rows;
    const char* markers;
  } turns[] = {
      {"one notch towards the player", -1, false, "2-9", "1 more above)3 more below)"},
      {"past the end", -9, false, "5-12", "4 more above)"},
      {"one notch away from the player", 1, false, "4-11", "3 more above)1 more below)"},
      {"flipped by the system: one notch towards the player", -1, true, "5-12", "4 more above)"},
      {"flipped by the system: two notches away from the player", 2, true, "3-10", "2 more above)2 more below)"},
      {"back past the top", 9, false, "1-8", "4 more below)"},
      {"to the end again", -4, false, "5-12", "4 more above)"},
  };
  for (const auto& turn : turns) {
    SCOPED_TRACE(turn.name);
    SDL_Event event{};
    event.type = SDL_MOUSEWHEEL;
    // A flipped wheel reports the turn with the opposite sign.
    event.wheel.y = turn.flipped ? -turn.notches : turn.notches;
    event.wheel.direction = turn.flipped ? SDL_MOUSEWHEEL_FLIPPED : SDL_MOUSEWHEEL_NORMAL;
    push(event);
    frame();
    EXPECT_EQ(shownRows(), turn.rows);
    EXPECT_EQ(markers(), turn.markers);
  }
  // The last world, now in sight, is chosen with the mouse: a click selects it, a double click
  // loads it.
  pointTo(centreOf("(" + names[11] + "   seed"));
  EXPECT_EQ(eval(menu + ".selected.name"), names[0]) << "the pointer over it only highlights it";
  click();
  EXPECT_EQ(eval(menu + ".selected.name"), names[11]);
  EXPECT_EQ(c.worldCreationCountdown, -1);
  click();
  EXPECT_EQ(c.worldIDToLoad, eval(menu + ".worlds[12].id"));
  EXPECT_GE(c.worldCreationCountdown, 0) << "its load is requested";
  c.worldCreationCountdown = -1;
  for (const auto& entry : fs::directory_iterator(worlds)) {
    if (entry.path().filename() != kWorldID) fs::remove_all(entry.path());
  }
}

// The pointer over a row of the worlds' list only highlights it: the world that "Load" and
// "Delete" act on, and whose planet shows, is the one a click or the keyboard selected. A double
// click on a row loads it; Tab passes the list to "Load" and keeps the selection.
TEST_F(GameMenuInputTest, LoadAndDeleteActOnTheWorldSelectedNotTheOneThePointerCrossed) {
  Controller& c = controller();
  const std::string worlds = getSavePath("players/" + c.playerID + "/worlds");
  for (const auto& entry : fs::directory_iterator(worlds)) {
    if (entry.path().filename() != kWorldID) fs::remove_all(entry.path());
  }
  // Listed in this order below the fixture's world, the most recently played; the seeds are short,
  // so that the rows show the names whole.
  const struct {
    std::string id, name, seed;
  } made[] = {
      {"0123456789abcdef0123456789abcdef00000009", "Ninth Hollow", "north 9"},
      {"0123456789abcdef0123456789abcdef00000008", "Eight Pines", "pines 8"},
      {"0123456789abcdef0123456789abcdef00000007", "Seventh Field", "field 7"},
  };
  const auto seedOf = [&](const std::string& name) {
    for (const auto& world : made) {
      if (world.name == name) return world.seed;
    }
    return "seed of " + name;
  };
  for (size_t i = 0; i < std::size(made); ++i) {
    rewriteWorldInfo(app_test::writeLoadableWorld(c, made[i].id, made[i].name), made[i].seed, 1700000400.0 - 100.0 * i);
  }
  const std::string menu = "vxrequire('mainThread/ui/mainMenu')";
  // A step: "point" at a row (by its world's name), "Load" or "Delete"; "click" where the pointer
  // is; "wait" some frames; "key" Down, Tab or Return.
  struct Step {
    const char* action;
    const char* what;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    const char* selected;  // afterwards
    const char* loads;     // the world whose load was requested, or ""
    const char* asks;      // a dialog's title afterwards, or ""
  } cases[] = {
      {"a click on a row, then the pointer across another row to Load",
       {{"point", "Ninth Hollow"}, {"click", ""}, {"point", "Eight Pines"}, {"point", "Load"}, {"click", ""}},
       "Ninth Hollow", "Ninth Hollow", ""},
      {"the pointer alone over two rows to Load",
       {{"point", "Ninth Hollow"}, {"point", "Eight Pines"}, {"point", "Load"}, {"click", ""}},
       "Test World", "Test World", ""},
      {"a click on a row, then the pointer across another row to Delete",
       {{"point", "Seventh Field"}, {"click", ""}, {"point", "Eight Pines"}, {"point", "Delete"}, {"click", ""}},
       "Seventh Field", "", "Delete \"Seventh Field\"?"},
      {"a double click on a row", {{"point", "Eight Pines"}, {"click", ""}, {"click", ""}}, "Eight Pines",
       "Eight Pines", ""},
      {"two clicks on a row a while apart",
       {{"point", "Eight Pines"}, {"click", ""}, {"wait", "40"}, {"click", ""}}, "Eight Pines", "", ""},
      {"two clicks on two rows at once",
       {{"point", "Eight Pines"}, {"click", ""}, {"point", "Ninth Hollow"}, {"click", ""}}, "Ninth Hollow", "", ""},
      {"Down twice, Tab to Load, Return",
       {{"key", "Down"}, {"key", "Down"}, {"key", "Tab"}, {"key", "Return"}}, "Eight Pines", "Eight Pines", ""},
      {"a click on a row, the pointer over another, Tab to Load, Return",
       {{"point", "Ninth Hollow"}, {"click", ""}, {"point", "Eight Pines"}, {"key", "Tab"}, {"key", "Return"}},
       "Ninth Hollow", "Ninth Hollow", ""},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    showMenuAgain();
    pointTo(glm::dvec2(-1000.0, -1000.0));
    c.worldIDToLoad.clear();
    ASSERT_EQ(eval(menu + ".worlds[1].id"), kWorldID);
    ASSERT_EQ(eval(menu + ".worlds[2].name"), "Ninth Hollow");
    ASSERT_EQ(eval(menu + ".selected.name"), "Test World");
    for (const Step& step : each.steps) {
      const std::string action = step.action, what = step.what;
      if (action == "point") {
        pointTo(centreOf(what == "Load" || what == "Delete" ? "(" + what + ")" : "(" + what + "   seed"));
      } else if (action == "click") {
        click();
      } else if (action == "wait") {
        for (int i = 0; i < std::stoi(what); ++i) frame();
      } else {
        key(what == "Down" ? SDLK_DOWN : what == "Tab" ? SDLK_TAB : SDLK_RETURN);
      }
      if (c.worldCreationCountdown >= 0) break;
    }
    std::string loaded;
    if (c.worldCreationCountdown >= 0) {
      for (const auto& world : made) {
        if (world.id == c.worldIDToLoad) loaded = world.name;
      }
      if (c.worldIDToLoad == kWorldID) loaded = "Test World";
      c.worldCreationCountdown = -1;
      c.gameState = GameStateMainMenu;
    }
    EXPECT_EQ(loaded, each.loads);
    if (*each.asks) {
      EXPECT_NE(screenText().find("(" + std::string(each.asks) + ")"), std::string::npos) << screenText();
      key(SDLK_ESCAPE);
    } else if (!*each.loads) {
      EXPECT_NE(screenText().find("(Load)"), std::string::npos) << "still in the list";
    }
    if (*each.loads) continue;
    EXPECT_EQ(eval(menu + ".selected.name"), each.selected);
    // The planet beside the list is the selected world's.
    VXGlobeView* globe = shownGlobe(c.mainView);
    ASSERT_NE(globe, nullptr);
    EXPECT_EQ(globe->seedString, seedOf(each.selected));
  }
  showMenuAgain();
  for (const auto& world : made) fs::remove_all(getPlayerWorldPath(c.playerID, world.id, ""));
}

// A shown view's rectangle lies inside another's (to a tenth of a render pixel).
::testing::AssertionResult liesInside(VXView& inner, VXView& outer) {
  const auto [low, high] = screenRectangle(inner);
  const auto [outerLow, outerHigh] = screenRectangle(outer);
  if (glm::all(glm::greaterThanEqual(low, outerLow - 0.1)) && glm::all(glm::lessThanEqual(high, outerHigh + 0.1))) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << describedAs(inner) << " (" << low.x << ", " << low.y << ") - (" << high.x
                                       << ", " << high.y << ") reaches past " << describedAs(outer) << " ("
                                       << outerLow.x << ", " << outerLow.y << ") - (" << outerHigh.x << ", "
                                       << outerHigh.y << ")";
}

// A 64-character world name, at 1280 x 720 and 720 x 480: its row in the list, the Name field it
// is typed into and the title of "Delete" show as much of it as fits, with "..." where it is cut
// (the field, while edited, its end with the caret), and the name itself stays whole. In a row the
// name gives way first, down to its first characters, then the seed; the date always shows. The
// planets beside the list and on "New world" lie inside their panels.
TEST_F(GameMenuInputTest, TextLongerThanItsBoxIsCutToItAndKeptWhole) {
  Controller& c = controller();
  const std::string name = "Longname of a world that goes on and on past its box: all the 64";
  ASSERT_EQ(name.size(), 64u);
  const std::string menu = "vxrequire('mainThread/ui/mainMenu')";
  // The first shown text view whose text starts with `start` and ends with `end`.
  const auto textView = [&](const std::string& start, const std::string& end) {
    return findShownView(c.mainView, [&](VXView& view) {
      const std::string line = describedAs(view);
      const size_t at = line.find(" - (");
      if (line.rfind("VXTextView", 0) != 0 || at == std::string::npos) return false;
      const std::string text = line.substr(at + 4, line.size() - at - 5);
      return text.rfind(start, 0) == 0 && text.size() >= end.size() &&
             text.compare(text.size() - end.size(), end.size(), end) == 0;
    });
  };
  const std::string wandering = "Wandering Through The Endless Highlands Of The North Sea Coasts!";
  ASSERT_EQ(wandering.size(), 64u);
  const std::string wanderingID = "0123456789abcdef0123456789abcdef0123abcd";
  for (const glm::ivec2 size : {glm::ivec2(1280, 720), glm::ivec2(720, 480)}) {
    SCOPED_TRACE(std::to_string(size.x) + " x " + std::to_string(size.y));
    app_test::writeLoadableWorld(c, kOtherWorld, name);
    rewriteWorldInfo(app_test::writeLoadableWorld(c, wanderingID, wandering), "cobalt reach 7", 1765000000.0);
    c.pendingWindowMode = 1;
    c.resolutionType = 1;
    c.applyScreenMode(size);  // the environment is made anew
    app_test::takeControllerCalls();
    frame();
    pointTo(glm::dvec2(-1000.0, -1000.0));
    lua("function menuField(caption)\n"
        "  for _, item in ipairs(vxrequire('mainThread/ui/mainMenu').other.items) do\n"
        "    if item.caption and item.caption.text == caption then return item end\n"
        "  end\n"
        "end");

    // The rows: a short seed whole after the name's start, cut; a long seed cut after the name's
    // first characters; the date after both. The row keeps the whole line, the list the whole name.
    const std::string date = eval("os.date('%Y-%m-%d %H:%M', 1765000000)");
    VXView* rowText = textView("Wandering ", "...   seed cobalt reach 7   " + date);
    ASSERT_NE(rowText, nullptr) << screenText();
    EXPECT_TRUE(liesInside(*rowText, *rowText->parent));
    VXView* longSeedText = textView("Long...   seed seed of Long", "...   " + eval("os.date('%Y-%m-%d %H:%M', 1700000500)"));
    ASSERT_NE(longSeedText, nullptr) << screenText();
    EXPECT_TRUE(liesInside(*longSeedText, *longSeedText->parent));
    lua("for i, world in ipairs(" + menu + ".worlds) do\n"
        "  if world.id == '" + kOtherWorld + "' then longWorld, longRow = world, " + menu + ".rows[i] end\n"
        "end");
    EXPECT_NE(eval("longRow.text").find(name + "   seed seed of " + name), std::string::npos);
    EXPECT_EQ(eval("(function() for _, w in ipairs(controller:getWorldList()) do if w.id == '" + kOtherWorld +
                   "' then return w.name end end end)()"),
              name);
    VXGlobeView* globe = shownGlobe(c.mainView);
    ASSERT_NE(globe, nullptr);
    EXPECT_TRUE(liesInside(*globe, *globe->parent)) << "the list's planet";

    // The confirmation's title over its panel.
    lua(menu + ":select(longWorld)\n" + menu + ":confirmDelete()");
    VXView* title = textView("Delete \"Longname", "...");
    ASSERT_NE(title, nullptr) << screenText();
    EXPECT_TRUE(liesInside(*title, *title->parent));
    key(SDLK_ESCAPE);

    // The Name field: typed into, it shows the end and the caret; left, its start.
    lua(menu + ":openScreen('mainThread/ui/newWorldScreen')");
    lua("menuField('Name'):setText('')");
    frame();
    type(name);
    EXPECT_EQ(eval("menuField('Name').text"), name) << "kept whole";
    VXView* edited = textView("...", "the 64_");
    ASSERT_NE(edited, nullptr) << screenText();
    EXPECT_TRUE(liesInside(*edited, *edited->parent));
    key(SDLK_TAB);
    VXView* left = textView("Longname", "...");
    ASSERT_NE(left, nullptr) << screenText();
    EXPECT_TRUE(liesInside(*left, *left->parent));
    globe = shownGlobe(c.mainView);
    ASSERT_NE(globe, nullptr);
    EXPECT_TRUE(liesInside(*globe, *globe->parent)) << "the new world's planet";
    key(SDLK_ESCAPE);
    for (int i = 0; i <= c.vulkanContext->releaseWait(); ++i) frame();
  }
  fs::remove_all(getPlayerWorldPath(c.playerID, kOtherWorld, ""));
  fs::remove_all(getPlayerWorldPath(c.playerID, wanderingID, ""));
  useStartScreen();
}

// In a dialog's footer Left and Right move between its two buttons side by side (and stop at
// either end); on a value selector of Settings they keep changing the value.
TEST_F(GameMenuInputTest, LeftAndRightMoveAlongADialogsFooter) {
  const struct {
    const char* open;
    const char* cancel;
    const char* action;
  } dialogs[] = {
      {"openScreen('mainThread/ui/settingsScreen')", "Back", "Apply display"},
      {"openScreen('mainThread/ui/joinScreen')", "Back", "Join"},
      {"openScreen('mainThread/ui/newWorldScreen')", "Back", "Create"},
      {"confirmDelete()", "Cancel", "Delete"},
  };
  pointTo(glm::dvec2(-1000.0, -1000.0));
  const std::string focused = "vxrequire('mainThread/ui/mainMenu').other:focused().text";
  for (const auto& dialog : dialogs) {
    SCOPED_TRACE(dialog.open);
    lua(std::string("vxrequire('mainThread/ui/mainMenu'):") + dialog.open);
    frame();
    lua(std::string("local screen = vxrequire('mainThread/ui/mainMenu').other\n"
                    "for _, item in ipairs(screen.items) do if item.text == '") +
        dialog.cancel + "' then screen:focus(item) end end");
    ASSERT_EQ(eval(focused), dialog.cancel);
    const struct {
      SDL_Keycode key;
      const char* focus;
    } steps[] = {{SDLK_RIGHT, dialog.action}, {SDLK_RIGHT, dialog.action}, {SDLK_LEFT, dialog.cancel},
                 {SDLK_LEFT, dialog.cancel}, {SDLK_RIGHT, dialog.action}};
    for (const auto& step : steps) {
      key(step.key);
      EXPECT_EQ(eval(focused), step.focus);
    }
    key(SDLK_ESCAPE);
    for (int i = 0; i <= controller().vulkanContext->releaseWait(); ++i) frame();
  }
  // A value selector: the volume's value steps, the focus stays.
  lua("vxrequire('mainThread/ui/mainMenu'):openScreen('mainThread/ui/settingsScreen')");
  frame();
  key(SDLK_DOWN);
  key(SDLK_DOWN);
  const std::string volume = eval(focused);
  ASSERT_NE(volume.find(" %"), std::string::npos) << volume;
  key(SDLK_LEFT);
  EXPECT_NE(eval(focused), volume);
  EXPECT_NE(eval(focused).find(" %"), std::string::npos);
  key(SDLK_RIGHT);
  EXPECT_EQ(eval(focused), volume);
  key(SDLK_ESCAPE);
}

// "New world" with 25 mods and more: the dialog keeps its size, its buttons and its title on the
// screen, and the mods scroll inside it. It offers what a world can use: every folder with a
// "modInfo.txt" (one without a name shows its folder's), each with the folder beside a name that
// is not the folder's, so that two of one name are told apart, and the storefront's installed
// items; a folder without "modInfo.txt" is not offered. A store item ticked with the mouse and
// "Create" clicked make a world with it.
TEST_F(GameMenuInputTest, TheNewWorldScreenOffersTheModsAWorldCanUseAndKeepsItsButtons) {
  Controller& c = controller();
  const std::string mods = getSavePath("mods");
  const std::string store = LocalStorefront::workshopFolderPath() + "/4242";
  std::vector<std::string> made;
  const auto mod = [&](const std::string& folder, const std::string& info) {
    fs::create_directories(folder);
    made.push_back(folder);
    if (!info.empty()) std::ofstream(folder + "/modInfo.txt") << info;
  };
  for (int i = 1; i <= 25; ++i) {
    const std::string number = (i < 10 ? "0" : "") + std::to_string(i);
    mod(mods + "/mod" + number, "name = Mod " + number + "\nversion = 1." + number + "\n");
  }
  mod(mods + "/treesA", "name = Better Trees\nversion = 1\n");
  mod(mods + "/treesB", "name = Better Trees\nversion = 2\n");
  mod(mods + "/nameless", "name =\nversion = 3\n");
  mod(mods + "/notAMod", "");
  std::ofstream(mods + "/notAMod/readme.txt") << "no modInfo.txt here";
  mod(store, "name = Store Rocks\nversion = 4\n");
  showMenuAgain();
  lua("vxrequire('mainThread/ui/mainMenu'):openScreen('mainThread/ui/newWorldScreen')");
  frame();
  pointTo(glm::dvec2(-1000.0, -1000.0));

  // What is offered, in the list's order.
  lua("function offered()\n"
      "  local texts = {}\n"
      "  for _, item in ipairs(vxrequire('mainThread/ui/mainMenu').other.items) do\n"
      "    if type(item.text) == 'string' and item.text:find('^%[') then texts[#texts + 1] = item.text end\n"
      "  end\n"
      "  return table.concat(texts, '|')\n"
      "end");
  const std::string offered = eval("offered()");
  std::string expected;
  for (int i = 1; i <= 25; ++i) {
    const std::string number = (i < 10 ? "0" : "") + std::to_string(i);
    expected += "[  ] Mod " + number + "  1." + number + "   (mod" + number + ")|";
  }
  expected += "[  ] nameless  3|[  ] Better Trees  1   (treesA)|[  ] Better Trees  2   (treesB)|"
              "[  ] Store Rocks  4   (store item 4242)";
  EXPECT_EQ(offered, expected);

  // The dialog, its title and its buttons on the render target, the rows shown inside the panel.
  const ScreenInfo& screen = *c.screenInfo;
  EXPECT_EQ(viewsOffScreen(c.mainView, glm::dvec2(screen.halfRenderWidth, screen.halfRenderHeight)),
            std::vector<std::string>{});
  VXView* create = findShownView(c.mainView, [](VXView& view) { return describedAs(view).find("(Create)") != std::string::npos; });
  ASSERT_NE(create, nullptr);
  VXView* panel = create->parent->parent;
  for (const char* text : {"(New world)", "(Back)", "Mod 01  1.01   (mod01))"}) {
    VXView* view = findShownView(c.mainView, [&](VXView& each) { return describedAs(each).find(text) != std::string::npos; });
    ASSERT_NE(view, nullptr) << text << " in " << screenText();
    EXPECT_TRUE(liesInside(*view, *panel));
  }
  EXPECT_EQ(findShownView(c.mainView, [](VXView& view) { return describedAs(view).find("Store Rocks") != std::string::npos; }),
            nullptr)
      << "out of sight at first";

  // The wheel over the mods brings the store item into sight; it is ticked with a click, and
  // "Create" is clicked.
  pointTo(centreOf("Mod 01  1.01"));
  for (int i = 0; i < 30; ++i) {
    SDL_Event event{};
    event.type = SDL_MOUSEWHEEL;
    event.wheel.y = -1;
    push(event);
  }
  frame();
  pointTo(centreOf("Store Rocks"));
  click();
  EXPECT_NE(screenText().find("([x] Store Rocks  4   (store item 4242))"), std::string::npos) << screenText();
  pointTo(centreOf("(Create)"));
  click();
  EXPECT_EQ(c.newWorldMods, std::vector<std::string>{"4242"});
  EXPECT_GE(c.worldCreationCountdown, 0);
  c.worldCreationCountdown = -1;
  for (const std::string& folder : made) fs::remove_all(folder);
}

// "This world cannot be loaded" for a world whose mod has a name of 250 and of 3,000 characters
// (one word with letters of two bytes), at 1280 x 720 and 720 x 480: the message's lines lie inside
// the dialog, below its title and above "OK", and the whole dialog on the screen; what does not fit
// is cut with "..." after whole characters (the dialog keeps the whole text); a click on "OK"
// closes it.
TEST_F(GameMenuInputTest, ALongMessageWrapsInsideItsDialogAndIsCutWhereItDoesNotFit) {
  Controller& c = controller();
  const std::string front = "vxrequire('mainThread/ui/interface').front";
  const std::string title = "(This world cannot be loaded)";
  for (const glm::ivec2 size : {glm::ivec2(1280, 720), glm::ivec2(720, 480)}) {
    const std::string folder = app_test::writeLoadableWorld(c, kOtherWorld, "Modded Vale");
    c.pendingWindowMode = 1;
    c.resolutionType = 1;
    c.applyScreenMode(size);  // the environment is made anew
    app_test::takeControllerCalls();
    frame();
    const glm::dvec2 half(size.x / 2.0, size.y / 2.0);
    for (const size_t length : {size_t(250), size_t(3000)}) {
      SCOPED_TRACE(std::to_string(size.x) + " x " + std::to_string(size.y) + ", a name of " +
                   std::to_string(length) + " characters");
      std::string name;
      for (size_t i = 0; i < length; ++i) name += i % 7 == 3 ? "\xC5\x82" : std::string(1, char('a' + i % 26));
      pointTo(glm::dvec2(-1000.0, -1000.0));
      if (length < 3000) {
        ServerWorldConfigurationData config;
        config.worldName = "Modded Vale";
        config.enabledMods = {name};
        ASSERT_TRUE(saveWorldConfig(config, folder + "/config.xml"));
        lua("local menu = vxrequire('mainThread/ui/mainMenu')\n"
            "for _, w in ipairs(menu.worlds) do if w.id == '" + kOtherWorld + "' then menu:select(w) end end\n"
            "menu:load()");
      } else {
        // The Load check shortens a mod's name in its message; a refusal that comes back from
        // the server may still be this long (a reason naming long paths).
        lua("vxrequire('mainThread/controller'):presentWorldLoadFailure('This world uses the mod ' .. [[" + name +
            "]], 'This world cannot be loaded')");
      }
      frame();
      const std::string message = eval(front + ".message");
      ASSERT_NE(message.find(name.substr(0, 40)), std::string::npos) << "the refusal names the mod";
      EXPECT_EQ(c.worldCreationCountdown, -1) << "nothing loads";

      VXView* heading = findShownView(c.mainView, [&](VXView& view) { return describedAs(view).find(title) != std::string::npos; });
      ASSERT_NE(heading, nullptr) << screenText();
      VXView* panel = heading->parent;
      VXView* ok = findShownView(c.mainView, [](VXView& view) { return describedAs(view).find("(OK)") != std::string::npos; });
      ASSERT_NE(ok, nullptr);
      ok = ok->parent;  // the button
      VXTextView* body = nullptr;
      for (VXView* view : panel->subviews) {
        auto* text = dynamic_cast<VXTextView*>(view);
        if (text && view != heading && !text->text.empty()) body = text;
      }
      ASSERT_NE(body, nullptr) << screenText();

      // Where each stands: the message between the title and the button, all on the panel, the
      // panel on the screen.
      EXPECT_TRUE(liesInside(*body, *panel));
      EXPECT_TRUE(liesInside(*heading, *panel));
      EXPECT_TRUE(liesInside(*ok, *panel));
      EXPECT_EQ(viewsOffScreen(panel, half), std::vector<std::string>{});
      EXPECT_LT(screenRectangle(*body).second.y, screenRectangle(*heading).first.y) << "below the title";
      EXPECT_GT(screenRectangle(*body).first.y, screenRectangle(*ok).second.y) << "above OK";
      EXPECT_GT(body->size.y, 40.0) << "wrapped onto lines";

      // What it shows: the whole message, or its start cut after a whole character with "...".
      const std::string shown = body->text;
      if (shown != message) {
        ASSERT_GE(shown.size(), 3u);
        EXPECT_EQ(shown.substr(shown.size() - 3), "...") << shown;
        const std::string start = shown.substr(0, shown.size() - 3);
        EXPECT_EQ(message.compare(0, start.size(), start), 0) << shown;
        const unsigned char next = static_cast<unsigned char>(message[start.size()]);
        EXPECT_FALSE(next >= 0x80 && next < 0xC0) << "cut inside a character";
      }
      if (message.size() >= 3000) {
        EXPECT_NE(shown, message) << "3,000 characters do not fit";
      }
      EXPECT_EQ(eval(front + ".message"), message) << "the dialog keeps the whole text";

      pointTo(centreOf("(OK)"));
      click();
      EXPECT_EQ(screenText().find(title), std::string::npos) << "OK closed it";
      EXPECT_NE(screenText().find("(Load)"), std::string::npos) << "back in the list";
    }
  }
  fs::remove_all(getPlayerWorldPath(c.playerID, kOtherWorld, ""));
  useStartScreen();
}

// A host with 30 mods the player has not approved: the approval dialog lists as many as the
// screen has room for and counts the others, stays on the screen with its buttons, and a click on
// "Approve and join" approves all 30 and joins again.
TEST_F(GameMenuInputTest, ManyModsToApproveKeepTheApprovalDialogOnTheScreen) {
  Controller& c = controller();
  std::string mods;
  std::vector<std::string> hashes;
  for (int i = 0; i < 30; ++i) {
    hashes.push_back(std::string(62, 'a') + "0123456789abcdef"[i / 16] + "0123456789abcdef"[i % 16]);
    mods += "{name = 'Host mod " + std::to_string(i + 1) + "', version = '1', sha256 = '" + hashes.back() + "'},";
  }
  pointTo(glm::dvec2(-1000.0, -1000.0));
  lua("vxrequire('mainThread/ui/mainMenu'):presentConnectionLost(1, {reason = 'approve', address = '127.0.0.1', "
      "port = '16170', mods = {" + mods + "}})");
  frame();
  VXView* title = findShownView(c.mainView, [](VXView& view) {
    return describedAs(view).find("(The host uses mods you have not approved)") != std::string::npos;
  });
  ASSERT_NE(title, nullptr) << screenText();
  const glm::dvec2 half(c.screenInfo->halfRenderWidth, c.screenInfo->halfRenderHeight);
  std::vector<std::string> off = viewsOffScreen(title->parent, half);
  std::erase_if(off, [](const std::string& view) { return view.ends_with(" - ()"); });  // empty texts
  EXPECT_EQ(off, std::vector<std::string>{});
  EXPECT_NE(screenText().find("(Host mod 1  version 1)"), std::string::npos) << screenText();
  EXPECT_NE(screenText().find(" more, each listed with its SHA-256 in the log)"), std::string::npos) << screenText();
  pointTo(centreOf("(Approve and join)"));
  click();
  for (const std::string& hash : hashes) EXPECT_TRUE(ModApprovals(c.playerID).isApproved(hash)) << hash;
  EXPECT_EQ(c.gameState, GameStateLoading);
  EXPECT_EQ(c.joinAddress, "127.0.0.1");
  fs::remove(ModApprovals(c.playerID).path());
}

// The in-world scripts' arithmetic, which the world frame will put on screen: the camera's frame
// for a heading and pitch on the sphere, and the text line of the HUD.
TEST_F(GameMenuTest, TheCameraLooksAlongTheHeadingAndTheHudReadsThePosition) {
  lua("local vxm = vxrequire('common/vxm')\n"
      "local up = vxm.vec3(0.6, 0, 0.8)\n"
      "local heading = vxm.vec3(0, 1, 0)\n"
      "r = vxrequire('mainThread/playerControls').rotationFor(up, heading, 0.3)\n"
      "function col(i) return vxm.vec3(r.m[i * 3], r.m[i * 3 + 1], r.m[i * 3 + 2]) end\n"
      "forward = heading * math.cos(0.3) + up * math.sin(0.3)");
  // Orthonormal, right-handed, looking along the pitched heading with the head tilted back.
  EXPECT_EQ(eval("string.format('%.12f %.12f %.12f', math.abs(col(0):dot(col(1))), math.abs(col(1):dot(col(2))), math.abs(col(0):dot(col(2))))"),
            "0.000000000000 0.000000000000 0.000000000000");
  EXPECT_EQ(eval("string.format('%.12f', col(0):cross(col(1)):dot(col(2)))"), "1.000000000000");
  EXPECT_EQ(eval("string.format('%.12f', (-col(2)):dot(forward))"), "1.000000000000");
  EXPECT_EQ(eval("string.format('%.12f', col(1):dot(vec3(0.6, 0, 0.8)))"),
            "0.955336489126");  // cos 0.3: the camera's up leans back from the local up
  EXPECT_EQ(eval("vxrequire('mainThread/ui/hud').describe('Terra', 0.5, vxrequire('common/vxm').vec3(0, 0, 1 + 100 / 8388608))"),
            "Terra   12:00   0.0000, 90.0000   100.0 m");
}

// A UDP port on the loopback address that nothing listens on (it was free a moment ago).
int unusedLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// A join where nothing answers, with the engine's own world: the network layer gives up, and the
// player is back in the menu with a message; the save folder gained nothing.
TEST_F(GameMenuJoinTest, AJoinWhereNothingAnswersReturnsToTheMenuWithAMessage) {
  Controller& c = controller();
  const std::string worlds = getSavePath("players/" + c.playerID + "/worlds");
  std::filesystem::create_directories(worlds);
  const auto before = folderContents(worlds);
  app_test::takeControllerCalls();
  vxbind::setGlobal(c.luaEnvironment->state(), "controller", &c);
  scripting_test::run(*c.luaEnvironment, "controller:joinWorld('127.0.0.1', '" + std::to_string(unusedLoopbackPort()) + "')");
  const auto start = std::chrono::steady_clock::now();
  bool backInMenu = false;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    c.frame(0.0);
    if (c.world == nullptr && c.gameState == GameStateMainMenu && c.worldCreationCountdown < 0) {
      backInMenu = true;
      break;
    }
  }
  ASSERT_TRUE(backInMenu);
  const Calls calls = app_test::takeControllerCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "presentConnectionLostAlert(1, nil)");
  EXPECT_NE(c.mainView->description().find("(Disconnected)"), std::string::npos);
  EXPECT_EQ(folderContents(worlds), before);
}

// The settings screen changes the field of view and the volume; a second run of the application
// (a child process on the same save folder) starts with both.
TEST(GameMenuSettings, PersistAcrossARestart) {
  app_test::ChildHome home;
  app_test::ChildResult first = app_test::runChild("menuSettings", home.home, {"PELMORA_APP_CHILD_CHANGE=1"});
  ASSERT_TRUE(first.exited) << first.output;
  EXPECT_EQ(first.report["volumeBefore"], "1");
  EXPECT_EQ(first.report["volumeAfter"], "0.9");
  EXPECT_EQ(first.report["fovAfter"], "75") << first.output;
  app_test::ChildResult second = app_test::runChild("menuSettings", home.home);
  ASSERT_TRUE(second.exited) << second.output;
  EXPECT_EQ(second.report["volumeBefore"], "0.9");
  EXPECT_EQ(second.report["fovBefore"], "75");
}

}  // namespace
