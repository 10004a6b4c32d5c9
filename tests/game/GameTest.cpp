// The real program, played through the game's own scripts by the driver mod: a new world shown
// from the ground, walked, saved, loaded as it was left (the player, the creature), and left to the
// desktop; the ground dug under the pointer stays dug; the world fills in around a player who runs
// off as a load at that spot fills it; a host killed in play loads its last save; a world whose
// mod is gone is refused in the menu.
// The check of a first frame is tried on frames of earlier runs too.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <glm/geometric.hpp>

#include "common/TestSupport.h"
#include "foundation/Database.h"
#include "game/GameTestSupport.h"
#include "server/ServerObjectRecords.h"

namespace {

namespace fs = std::filesystem;
using namespace game_test;

std::string lastLines(const std::string& text, size_t count = 40) {
  size_t at = text.size();
  for (size_t i = 0; i <= count && at != std::string::npos && at > 0; ++i) at = text.rfind('\n', at - 1);
  return at == std::string::npos ? text : text.substr(at);
}

// What a failed step shows: the driver's problem and the end of the program's output.
std::string why(const PelmoraRun& run) { return run.lastProblem() + "\n" + lastLines(run.output()); }

// Waits for the driver to start in `state` (0: the main menu).
bool startedIn(PelmoraRun& run, const std::string& state, double seconds) {
  for (;;) {
    const std::vector<std::string> words = run.waitForEvent("started", seconds);
    if (words.empty()) return false;
    if (words.size() > 1 && words[1] == state) return true;
  }
}

// The mean colour of rows [top, bottom), and the share of their pixels that are not black.
struct RowBand {
  std::array<double, 3> mean{0, 0, 0};
  double lit = 0;
};
RowBand rowBand(const Screenshot& shot, int top, int bottom) {
  RowBand band;
  int64_t lit = 0;
  for (int y = top; y < bottom; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      const unsigned char* p = shot.pixel(x, y);
      lit += (p[0] | p[1] | p[2]) > 8;
      for (int c = 0; c < 3; ++c) band.mean[c] += p[c];
    }
  }
  const double count = double(shot.width) * (bottom - top);
  for (double& m : band.mean) m /= count;
  band.lit = double(lit) / count;
  return band;
}

// Why a first frame does not show sky in its top eighth and land or sea in its bottom eighth; ""
// when it does. Sky is lit, blue above red and green (at dawn too), and not too dark to be seen;
// the ground seen from below (rock brown) or the black of nothing drawn is not. Below it, lit and
// of another colour: land or sea, not one fill of the whole frame.
std::string skyAndGroundProblem(const Screenshot& shot) {
  const int rows = shot.height / 8;
  const RowBand sky = rowBand(shot, 0, rows), below = rowBand(shot, shot.height - rows, shot.height);
  const auto& [r, g, b] = sky.mean;
  const std::string colours = fmt::format("top {:.1f} {:.1f} {:.1f} (lit {:.2f}), bottom {:.1f} {:.1f} {:.1f} (lit {:.2f})",
                                          r, g, b, sky.lit, below.mean[0], below.mean[1], below.mean[2], below.lit);
  if (sky.lit < 0.95 || below.lit < 0.95) return "black rows: " + colours;
  if (!(b > r + 8 && b > g + 4)) return "no blue sky in the top rows: " + colours;
  if (r + g + b < 60) return "the top rows are too dark for sky: " + colours;
  const double difference = std::abs(r - below.mean[0]) + std::abs(g - below.mean[1]) + std::abs(b - below.mean[2]);
  if (difference < 20) return "the bottom rows look like the sky: " + colours;
  return "";
}

// Why a first frame does not show the line of text of the in-world interface (the world's name,
// time of day and position) in its top-left corner; "" when it does. The text is light grey: its
// pixels are bright and nearly colourless, unlike the sky or the land behind it, and the top-right
// corner (no text there) has few such pixels.
std::string hudTextProblem(const Screenshot& shot) {
  const int width = std::min(shot.width / 2, 640), height = std::min(shot.height / 8, 48);
  auto textPixels = [&](int left) {
    int count = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = left; x < left + width; ++x) {
        const unsigned char* p = shot.pixel(x, y);
        const int low = std::min({p[0], p[1], p[2]}), high = std::max({p[0], p[1], p[2]});
        count += low >= 160 && high - low <= 40;
      }
    }
    return count;
  };
  const int left = textPixels(0), right = textPixels(shot.width - width);
  if (left >= 100 && left >= 4 * right) return "";
  return fmt::format("{} text pixels in the top-left corner, {} in the top-right one", left, right);
}

// The creatures ("walker" objects, type 7 of common/gameObject) stored in a world's database:
// their ids and where they stood when saved. Read while no program has the world open.
struct StoredWalker {
  uint64_t id = 0;
  Vec3 pos;
};
std::vector<StoredWalker> storedWalkers(const GameHome& home, const std::string& worldID) {
  constexpr uint32_t kWalkerType = 7;
  std::string folder;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(home.saveFolder + "players", error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->path().filename() == "worlddb" && it->path().parent_path().filename() == worldID) folder = it->path().string();
  }
  std::vector<StoredWalker> walkers;
  if (folder.empty()) return walkers;
  DatabaseEnvironment database(folder, 32, 4);
  for (const auto& [key, value] : database.getDatabase(kGameObjectDatabaseName)->allData()) {
    if (key.size() != 8) continue;  // "z" and the id: an object's lazily saved state
    uint64_t id = 0;
    for (int i = 7; i >= 0; --i) id = id << 8 | uint8_t(key[size_t(i)]);
    GameObjectSaveData record;
    if (!decodeGameObjectSaveData(value, record, id) || record.sharedServerState.objectTypeIndex != kWalkerType) continue;
    const glm::dvec3& pos = record.sharedServerState.pos;
    walkers.push_back({id, Vec3{pos.x, pos.y, pos.z}});
  }
  return walkers;
}

// Every line of the logs of the save folder and its worlds that reports an error or a script exception.
std::vector<std::string> errorLines(const GameHome& home) {
  std::vector<std::string> lines;
  std::vector<std::string> logs = {home.saveFolder + "mainLog.log"};
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(home.saveFolder + "players", error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->path().extension() == ".log") logs.push_back(it->path().string());
  }
  for (const std::string& log : logs) {
    std::istringstream stream(pelmora_test::fileContents(log));
    for (std::string line; std::getline(stream, line);) {
      if (line.find("ERROR") != std::string::npos || line.find("Exception") != std::string::npos) {
        lines.push_back(log + ": " + line);
      }
    }
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(GameLoop, ANewWorldIsShownWalkedSavedLoadedAsLeftAndQuit) {
  GameHome home;
  PelmoraRun run(home);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(startedIn(run, "0", 60)) << why(run);

  // The world's first frame stays on the screen until its picture is taken.
  run.command("hold");
  run.command("new Test pelmora");
  const std::vector<std::string> shown = run.waitForEvent("displayable", 600);
  ASSERT_FALSE(shown.empty()) << why(run);
  ASSERT_FALSE(run.waitForEvent("held", 30).empty()) << why(run);
  // The first frame shown: sky in the top rows, land or sea below, and the line of text.
  Screenshot shot;
  std::string problem;
  const bool taken = takeScreenshot(shot, problem);
  std::ofstream(home.saveFolder + "gameTest/release").put('\n');
  ASSERT_TRUE(taken) << problem;
  EXPECT_TRUE(writePng(shot, binaryFolder() + "/game-first-frame.png"));
  RecordProperty("screenshot", binaryFolder() + "/game-first-frame.png");
  EXPECT_EQ(skyAndGroundProblem(shot), "");
  EXPECT_EQ(hudTextProblem(shot), "");
  // The loading screen led straight to the world.
  const std::vector<std::string> events = run.events();
  auto loading = std::find_if(events.begin(), events.end(), [](const std::string& e) { return e.rfind("state 1 ", 0) == 0; });
  auto displayable = std::find_if(events.begin(), events.end(), [](const std::string& e) { return e.rfind("state 2 ", 0) == 0; });
  ASSERT_NE(loading, events.end()) << joined(events);
  ASSERT_NE(displayable, events.end()) << joined(events);
  EXPECT_LT(loading, displayable);
  EXPECT_EQ(std::count_if(loading, displayable, [](const std::string& e) { return e.rfind("state 0", 0) == 0; }), 0);
  const std::string worldID = shown[1];
  EXPECT_EQ(worldID.size(), 40u);
  // A new player was shown standing: eyes a person's height above the ground (or the sea's
  // surface), where the terrain the player sees lies.
  const std::vector<std::string> ground = run.waitForEvent("ground", 120);
  ASSERT_FALSE(ground.empty()) << why(run);
  const double eyesAboveGround = std::stod(ground[2]) - std::max(std::stod(ground[1]), 0.0);
  EXPECT_GT(eyesAboveGround, 1.0) << "terrain altitude " << ground[1] << " m, eyes at " << ground[2] << " m";
  EXPECT_LT(eyesAboveGround, 2.5) << "terrain altitude " << ground[1] << " m, eyes at " << ground[2] << " m";

  run.command("walk 10");
  const std::vector<std::string> walked = run.waitForEvent("walked", 120);
  ASSERT_FALSE(walked.empty()) << why(run);
  EXPECT_GE(std::stod(walked[7]), 10.0);
  EXPECT_GT(metresBetween(vec3At(walked, 1), vec3At(walked, 4)), 9.5);

  run.command("pose");
  const std::vector<std::string> pose = run.waitForEvent("pose", 30);
  ASSERT_FALSE(pose.empty()) << why(run);
  const Vec3 stood = vec3At(pose, 1);

  run.command("toMenu");
  ASSERT_TRUE(startedIn(run, "0", 120)) << why(run);
  // The world's one creature, as the server saved it.
  const std::vector<StoredWalker> saved = storedWalkers(home, worldID);
  ASSERT_EQ(saved.size(), 1u);
  const std::string creatureID = fmt::format("{:x}", saved[0].id);

  run.command("load Test");
  // The scripts start again for the load; the driver of this start watches for the creature.
  ASSERT_TRUE(startedIn(run, "1", 120)) << why(run);
  run.command("watch " + creatureID);
  const std::vector<std::string> loaded = run.waitForEvent("displayable", 600);
  ASSERT_FALSE(loaded.empty()) << why(run);
  EXPECT_EQ(loaded[1], worldID);
  EXPECT_LT(metresBetween(vec3At(loaded, 2), stood), 0.5);
  // The creature comes back where it was saved, itself and no second one.
  const std::vector<std::string> creature = run.waitForEvent("seen", 120);
  ASSERT_FALSE(creature.empty()) << why(run);
  EXPECT_LT(metresBetween(vec3At(creature, 2), saved[0].pos), 0.5) << "the creature " << creatureID;
  // It stands a while, then walks off with its walk animation: its feet come down where it is
  // drawn. However slowly this machine draws (a frame may take longer than the pause that ends a
  // walk), a frame that brings its steps keeps it walking. The watch ends at the first footfall.
  run.command("creature 240 " + creatureID + " 1");
  const std::vector<std::string> strolled = run.waitForEvent("creature", 300);
  EXPECT_EQ(strolled.size(), 13u) << why(run);
  if (strolled.size() == 13u) {
    EXPECT_GT(std::stoi(strolled[11]), 0) << "no footfall of its walk where it is drawn (" << strolled[12]
                                          << " anywhere), " << strolled[9] << " m walked";
  }
  // Quit to the desktop from the pause menu: every thread ends, the run's marker goes.
  EXPECT_GT(run.threadCount(), 1);
  run.command("quit");
  EXPECT_EQ(run.waitForExit(120), 0) << lastLines(run.output());
  EXPECT_FALSE(fs::exists(home.saveFolder + "running.txt"));
  EXPECT_EQ(joined(errorLines(home)), "");
  const std::vector<StoredWalker> after = storedWalkers(home, worldID);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].id, saved[0].id);
}

TEST(GameLoop, TheGroundDugUnderThePointerStaysDugAfterTheLoad) {
  GameHome home;
  PelmoraRun run(home);
  ASSERT_TRUE(startedIn(run, "0", 60)) << why(run);
  run.command("new Test pelmora");
  ASSERT_FALSE(run.waitForEvent("displayable", 600).empty()) << why(run);
  run.command("dig");
  const std::vector<std::string> dug = run.waitForEvent("dug", 120);
  ASSERT_FALSE(dug.empty()) << why(run);
  const Vec3 dugPoint = vec3At(dug, 2);
  const double before = std::stod(dug[5]), after = std::stod(dug[6]);
  ASSERT_LT(after, before - 0.01) << "the dig did not reach the terrain the player sees";

  run.command("toMenu");
  ASSERT_TRUE(startedIn(run, "0", 120)) << why(run);
  run.command("load Test");
  ASSERT_FALSE(run.waitForEvent("displayable", 600).empty()) << why(run);
  std::ostringstream at;
  at.precision(17);
  at << "altitude " << dugPoint.x << " " << dugPoint.y << " " << dugPoint.z;
  run.command(at.str());
  const std::vector<std::string> altitude = run.waitForEvent("altitude", 30);
  ASSERT_FALSE(altitude.empty()) << why(run);
  EXPECT_NEAR(std::stod(altitude[4]), after, 0.01) << "the dug vertex after the load";

  run.command("quit");
  EXPECT_EQ(run.waitForExit(120), 0) << lastLines(run.output());
}

// Frames of earlier runs, a sixteenth of the screen's width: the first frame after the terrain
// began to refine, seen from the spawn point at the sea's radius under the ground (rock above,
// the sea below); the first frame of a run that drew no land, the sea under a dawn sky; and the
// first frame of a new player on the ground.
// The world fills in around a player who runs off: 300 m from the spawn point, after a while
// standing, the objects near the player and the ground under the player are those that loading
// the world at that spot brings.
TEST(GameLoop, ThePlantsRocksAndGroundFarFromTheSpawnAreThoseALoadThereBrings) {
  GameHome home;
  PelmoraRun run(home);
  ASSERT_TRUE(startedIn(run, "0", 60)) << why(run);
  run.command("new Far faraway");
  ASSERT_FALSE(run.waitForEvent("displayable", 600).empty()) << why(run);
  ASSERT_FALSE(run.waitForEvent("ground", 120).empty()) << why(run);
  run.command("walk 300 run");
  const std::vector<std::string> walked = run.waitForEvent("walked", 600);
  ASSERT_FALSE(walked.empty()) << why(run);
  ASSERT_GE(std::stod(walked[7]), 300.0);
  run.command("objects 50 20");
  const std::vector<std::string> ranTo = run.waitForEvent("objects", 120);
  ASSERT_EQ(ranTo.size(), 6u) << why(run);

  run.command("toMenu");
  ASSERT_TRUE(startedIn(run, "0", 120)) << why(run);
  run.command("load Far");
  ASSERT_TRUE(startedIn(run, "1", 120)) << why(run);
  const std::vector<std::string> loaded = run.waitForEvent("displayable", 600);
  ASSERT_FALSE(loaded.empty()) << why(run);
  EXPECT_LT(metresBetween(vec3At(loaded, 2), vec3At(ranTo, 3)), 0.5);
  run.command("objects 50 20");
  const std::vector<std::string> reloaded = run.waitForEvent("objects", 120);
  ASSERT_EQ(reloaded.size(), 6u) << why(run);

  // Plants and rocks grow there (the spot is on land), and the player who ran there knows about as
  // many of them as the load brings; the ground under the player is as fine as the load's.
  const int ranToCount = std::stoi(ranTo[1]), loadedCount = std::stoi(reloaded[1]);
  EXPECT_GT(loadedCount, 20);
  EXPECT_GE(ranToCount, loadedCount * 9 / 10) << "within 50 m: " << ranToCount << " after running, " << loadedCount
                                              << " after the load";
  EXPECT_LE(ranToCount, loadedCount * 11 / 10 + 2);
  EXPECT_NEAR(std::stod(ranTo[2]), std::stod(reloaded[2]), 0.1) << "the ground's altitude under the player";

  run.command("quit");
  EXPECT_EQ(run.waitForExit(120), 0) << lastLines(run.output());
}

TEST(GameFirstFrame, TheCheckWantsSkyAboveAndLandOrSeaBelow) {
  const struct {
    const char* file;
    bool shows;
  } frames[] = {{"underground.png", false}, {"sea-at-dawn.png", true}, {"on-the-ground.png", true}};
  for (const auto& frame : frames) {
    Screenshot shot;
    ASSERT_TRUE(readPng(std::string(PELMORA_GAME_FRAMES) + "/" + frame.file, shot)) << frame.file;
    EXPECT_EQ(skyAndGroundProblem(shot).empty(), frame.shows) << frame.file << ": " << skyAndGroundProblem(shot);
  }
  Screenshot black;
  black.width = 8;
  black.height = 8;
  black.rgb.assign(8 * 8 * 3, 0);
  EXPECT_NE(skyAndGroundProblem(black), "");
}

TEST(GameCrash, AHostKilledInPlayLoadsItsLastSave) {
  GameHome home;
  Vec3 stood;
  std::string worldID;
  {
    PelmoraRun run(home);
    ASSERT_TRUE(startedIn(run, "0", 60)) << why(run);
    run.command("new Test pelmora");
    const std::vector<std::string> shown = run.waitForEvent("displayable", 600);
    ASSERT_FALSE(shown.empty()) << why(run);
    worldID = shown[1];
    run.command("walk 6");
    ASSERT_FALSE(run.waitForEvent("walked", 120).empty()) << why(run);
    // Pausing hands the player's pose to the server, which saves the world every second.
    run.command("key escape");
    run.command("pose");
    const std::vector<std::string> pose = run.waitForEvent("pose", 30);
    ASSERT_FALSE(pose.empty()) << why(run);
    stood = vec3At(pose, 1);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Back in play, killed while walking (for less than the three seconds after which the
    // walk's pose would go to the server too).
    run.command("key escape");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    run.command("frames 2");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    run.kill();
  }
  EXPECT_TRUE(fs::exists(home.saveFolder + "running.txt")) << "a killed run leaves its marker";

  PelmoraRun again(home);
  ASSERT_TRUE(startedIn(again, "0", 60)) << why(again);
  again.command("load Test");
  const std::vector<std::string> loaded = again.waitForEvent("displayable", 600);
  ASSERT_FALSE(loaded.empty()) << why(again);
  EXPECT_EQ(loaded[1], worldID);
  EXPECT_LT(metresBetween(vec3At(loaded, 2), stood), 0.5);
  again.command("quit");
  EXPECT_EQ(again.waitForExit(120), 0) << lastLines(again.output());
  EXPECT_EQ(joined(errorLines(home)), "");
}

// Every file and folder below `folder` with its bytes.
std::map<std::string, std::string> folderBytes(const std::string& folder) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    contents[entry.path().string()] = entry.is_regular_file() ? pelmora_test::fileContents(entry.path().string()) : "<dir>";
  }
  return contents;
}

// The folder of the saved world `worldID` in the home's save folder; empty when there is none.
std::string savedWorldFolder(const GameHome& home, const std::string& worldID) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(home.saveFolder + "players", error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->path().filename() == worldID && it->path().parent_path().filename() == "worlds") return it->path().string();
  }
  return "";
}

// A world made with a world mod whose folder the player later removed: "Load" in the menu is
// refused with a message that names the mod and where to put it, the program keeps running in
// the menu, not a byte of the world's folder changes, and the program quits with exit code 0.
TEST(GameMods, AWorldWhoseModIsGoneIsRefusedInTheMenuAndLeftAsItIs) {
  GameHome home;
  // A world mod as a modder makes one: a folder in the save folder's "mods" with its data file.
  fs::create_directories(home.saveFolder + "mods/greenHills");
  std::ofstream(home.saveFolder + "mods/greenHills/modInfo.txt") << "name = Green Hills\nversion = 1\n";
  PelmoraRun run(home);
  ASSERT_TRUE(startedIn(run, "0", 60)) << why(run);
  run.command("new Modded pelmora greenHills");
  const std::vector<std::string> shown = run.waitForEvent("displayable", 600);
  ASSERT_FALSE(shown.empty()) << why(run);
  run.command("toMenu");
  ASSERT_TRUE(startedIn(run, "0", 120)) << why(run);
  const std::string world = savedWorldFolder(home, shown[1]);
  ASSERT_NE(world, "");
  ASSERT_NE(pelmora_test::fileContents(world + "/config.xml").find("greenHills"), std::string::npos)
      << "the world was made with the mod";

  fs::remove_all(home.saveFolder + "mods/greenHills");
  const auto before = folderBytes(world);
  const size_t eventsBefore = run.events().size();
  run.command("menuLoad Modded");
  const std::vector<std::string> message = run.waitForEvent("message", 60);
  ASSERT_FALSE(message.empty()) << why(run);
  std::string text;
  for (size_t i = 1; i < message.size(); ++i) text += (i > 1 ? " " : "") + message[i];
  EXPECT_EQ(text.rfind("This world cannot be loaded: ", 0), 0u) << text;
  EXPECT_NE(text.find("\"greenHills\""), std::string::npos) << text;
  EXPECT_NE(text.find(home.saveFolder + "mods/greenHills"), std::string::npos) << text;
  // Still in the menu, still running: no loading screen came, and the world is as it was.
  EXPECT_EQ(run.waitForExit(3), -1) << lastLines(run.output());
  const std::vector<std::string> events = run.events();
  for (size_t i = eventsBefore; i < events.size(); ++i) EXPECT_NE(events[i].rfind("state ", 0), 0u) << events[i];
  EXPECT_EQ(folderBytes(world), before);
  const std::string log = pelmora_test::fileContents(home.saveFolder + "mainLog.log");
  EXPECT_NE(log.find("ERROR: Failed to find mod:greenHills."), std::string::npos) << lastLines(log);
  EXPECT_NE(log.find("You may simply be able to subscribe to the missing mod at:"), std::string::npos);

  // The mod back, and taken away again right after the menu's check let the load go on: the
  // server does not find it, and the player is brought back to the menu with its reason instead
  // of the program ending.
  fs::create_directories(home.saveFolder + "mods/greenHills");
  std::ofstream(home.saveFolder + "mods/greenHills/modInfo.txt") << "name = Green Hills\nversion = 1\n";
  run.command("menuLoad Modded removing greenHills");
  ASSERT_TRUE(startedIn(run, "0", 120)) << why(run);
  const std::vector<std::string> refused = run.waitForEvent("message", 60);
  ASSERT_FALSE(refused.empty()) << why(run);
  text.clear();
  for (size_t i = 1; i < refused.size(); ++i) text += (i > 1 ? " " : "") + refused[i];
  EXPECT_EQ(text.rfind("This world cannot be loaded: This world uses the mod \"greenHills\", which was not found.", 0),
            0u)
      << text;
  EXPECT_FALSE(fs::exists(home.saveFolder + "mods/greenHills"));
  EXPECT_EQ(run.waitForExit(3), -1) << lastLines(run.output());
  EXPECT_TRUE(fs::exists(world + "/info.json"));

  run.command("exit");
  EXPECT_EQ(run.waitForExit(120), 0) << lastLines(run.output());
  EXPECT_FALSE(fs::exists(home.saveFolder + "running.txt"));
}

// The text of a "message" event.
std::string messageText(const std::vector<std::string>& words) {
  std::string text;
  for (size_t i = 1; i < words.size(); ++i) text += (i > 1 ? " " : "") + words[i];
  return text;
}

// The folders below the players' "worlds" and "newWorlds" folders.
std::vector<std::string> worldFolders(const GameHome& home) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(home.saveFolder + "players", error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string parent = it->path().parent_path().filename().string();
    if (parent == "worlds" || parent == "newWorlds") found.push_back(it->path().string());
  }
  return found;
}

// New world with a store item that cannot be copied (it holds a link to a folder): "Create" is
// refused in the menu with the item and the reason, no world is made, and the program goes on.
// A mod that goes right after the menu's check is refused by the server the same way: the player
// is back in the menu with the reason, and nothing of the world is left. Quit exits with 0.
TEST(GameMods, ANewWorldWhoseModCannotBeHadIsRefusedInTheMenu) {
  GameHome home;
  const std::string item = home.saveFolder + "storefront/workshop/2871635";
  fs::create_directories(item + "/assets");
  std::ofstream(item + "/modInfo.txt") << "name = Linked Hills\nversion = 1\n";
  std::ofstream(item + "/assets/hills.txt") << "hills\n";
  fs::create_directory_symlink(item + "/assets", item + "/linked");
  fs::create_directories(home.saveFolder + "mods/greenHills");
  std::ofstream(home.saveFolder + "mods/greenHills/modInfo.txt") << "name = Green Hills\nversion = 1\n";
  PelmoraRun run(home);
  ASSERT_TRUE(startedIn(run, "0", 60)) << why(run);

  const size_t eventsBefore = run.events().size();
  run.command("menuNew Hilly pelmora 2871635");
  const std::vector<std::string> message = run.waitForEvent("message", 60);
  ASSERT_FALSE(message.empty()) << why(run);
  const std::string text = messageText(message);
  EXPECT_EQ(text.rfind("This world cannot be created: This world uses the mod \"2871635\", which could not be copied "
                       "from the workshop item's folder " + item + " into the world: ", 0),
            0u)
      << text;
  EXPECT_EQ(run.waitForExit(3), -1) << lastLines(run.output());
  const std::vector<std::string> events = run.events();
  for (size_t i = eventsBefore; i < events.size(); ++i) EXPECT_NE(events[i].rfind("state ", 0), 0u) << events[i];
  EXPECT_EQ(worldFolders(home), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(home.saveFolder + "newWorldModCheck"));
  const std::string log = pelmora_test::fileContents(home.saveFolder + "mainLog.log");
  EXPECT_NE(log.find("ERROR: Failed to copy mod from steam workshop path:" + item), std::string::npos) << lastLines(log);

  run.command("menuNew Gone pelmora greenHills removing greenHills");
  ASSERT_TRUE(startedIn(run, "0", 120)) << why(run);
  const std::vector<std::string> refused = run.waitForEvent("message", 60);
  ASSERT_FALSE(refused.empty()) << why(run);
  EXPECT_EQ(messageText(refused).rfind(
                "This world cannot be created: This world uses the mod \"greenHills\", which was not found.", 0),
            0u)
      << messageText(refused);
  EXPECT_EQ(run.waitForExit(3), -1) << lastLines(run.output());
  EXPECT_EQ(worldFolders(home), std::vector<std::string>{});

  run.command("exit");
  EXPECT_EQ(run.waitForExit(120), 0) << lastLines(run.output());
  EXPECT_FALSE(fs::exists(home.saveFolder + "running.txt"));
}

}  // namespace
