// The legacy player record and the migration of the legacy save layout into the player's folder,
// each migration in a child process with a save folder of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <cereal/archives/binary.hpp>

#include "app/AppTestSupport.h"
#include "app/PlayerStorage.h"
#include "common/TestSupport.h"
#include "foundation/Database.h"
#include "scripting/ScriptingTestSupport.h"

namespace {

namespace fs = std::filesystem;

// Serializes a PlayerInfoSaveData holding the given identifier with a cereal binary archive; the
// inner scope ends the archive before the stream is read, so every byte it writes is in the
// returned string.
std::string recordBytes(const std::string& identifier) {
  std::ostringstream stream;
  {
    cereal::BinaryOutputArchive archive(stream);
    PlayerInfoSaveData record{identifier};
    archive(record);
  }
  return stream.str();
}

TEST(PlayerInfoSaveData, DecodesWithinTheBytesItHas) {
  const std::string abc = recordBytes("abc");
  // The 15 bytes of "abc" are four version bytes, an eight-byte length and the three identifier
  // bytes, so the first 12 bytes are the version and length; index 4 is the first byte of that
  // length.
  ASSERT_EQ(abc.size(), 15u);
  std::string longLength = abc;
  longLength[4] = static_cast<char>(200);  // a length of 200 with 3 bytes left
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> expected;
  };
  // Each case with no expected value is a truncation or a bad length, and the decoder must return
  // nullopt for it rather than read past the end.
  const Case cases[] = {
      {"a record", abc, "abc"},
      {"an empty identifier", recordBytes(""), ""},
      {"trailing bytes are ignored", abc + "zz", "abc"},
      {"under 12 bytes", abc.substr(0, 11), std::nullopt},
      {"the version alone", abc.substr(0, 4), std::nullopt},
      {"a length beyond the bytes left", longLength, std::nullopt},
      {"the identifier cut short", abc.substr(0, 14), std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, so an error logged by one case cannot satisfy the next.
    scripting_test::LogCapture log;
    EXPECT_EQ(loadPlayerInfoSaveData(c.bytes), c.expected) << c.name;
    // The error is logged exactly when decoding fails: a record that decodes, even with trailing
    // bytes or an empty identifier, logs nothing.
    EXPECT_EQ(log.contains("ERROR:The legacy player record"), !c.expected.has_value()) << c.name;
  }
}

// The identifier passed to the child as its player, so its folder is players/<kPlayer>.
const std::string kPlayer = "76561197960287930";

// The legacy layout of one case in a child's save folder.
struct Layout {
  // When false, build writes only worlds and app databases and no "player" environment.
  bool legacyEnvironment = true;
  // The value under the key "player": nullopt for no key; a string of raw bytes otherwise.
  std::optional<std::string> value;
  // May differ from the identifier stored in value, so a case can put worlds where a wrong or
  // empty record would point.
  std::string legacyID;  // whose worlds folder the legacy worlds are in
  std::vector<std::string> legacyWorlds;
  std::vector<std::string> playerWorlds;
  bool legacyAppDatabase = false;
  // Both app database flags only create marker folders; a real database is never built for them.
  bool playerAppDatabase = false;
  // Instead of an environment: 1 a "data.mdb" of bytes LMDB cannot read, 2 a plain file "player".
  int damaged = 0;
};

// Creates the folder and any parents, then writes its marker, which is how later checks tell
// legacy copies from the player's own.
void writeMarker(const std::string& folder, const std::string& text) {
  fs::create_directories(folder);
  std::ofstream(folder + "/marker.txt") << text;
}

// save is used by plain concatenation, so it must end with a separator.
void build(const std::string& save, const Layout& layout) {
  for (const std::string& world : layout.legacyWorlds) {
    writeMarker(save + "players/" + layout.legacyID + "/worlds/" + world, "legacy");
  }
  for (const std::string& world : layout.playerWorlds) {
    writeMarker(save + "players/" + kPlayer + "/worlds/" + world, "player");
  }
  if (layout.legacyAppDatabase) writeMarker(save + "appdb", "legacy");
  if (layout.playerAppDatabase) writeMarker(save + "players/" + kPlayer + "/appdb", "player");
  if (!layout.legacyEnvironment) return;
  // Makes "player" a directory (with a marker file in it) so that data.mdb can then be written
  // inside it.
  if (layout.damaged == 1) writeMarker(save + "player", "");
  if (layout.damaged) {
    // Damage 1 overwrites player/data.mdb with 9000 bytes of 'x'; damage 2 makes "player" itself a
    // plain file; either way no environment is opened.
    std::ofstream(save + (layout.damaged == 1 ? "player/data.mdb" : "player")) << std::string(9000, 'x');
    return;
  }
  DatabaseEnvironment environment(save + "player", 1, 1);
  Database* database = environment.getDatabase("player");
  // With no value the environment and its "player" database exist but hold no key.
  if (!layout.value) return;
  // Written directly: the database wrapper stores no empty values, but a legacy file may hold one.
  MDB_txn* transaction = database->startTransaction();
  // Size 6 is the length of "player" without its terminator, so the key matches the name the
  // migration reads.
  MDB_val key{6, const_cast<char*>("player")};
  MDB_val data{layout.value->size(), const_cast<char*>(layout.value->data())};
  ASSERT_EQ(mdb_put(transaction, database->lmdbHandle(), &key, &data, 0), 0);
  ASSERT_TRUE(database->finishTransaction(transaction));
}

std::string marker(const std::string& folder) { return pelmora_test::fileContents(folder + "/marker.txt"); }

TEST(LegacyLayoutMigration, MovesWhatTheLegacyLayoutStillHolds) {
  struct Case {
    const char* name;
    Layout layout;
    std::vector<std::string> moved;   // now in the player's folder with the legacy marker
    std::vector<std::string> stayed;  // still in the legacy worlds folder
    bool legacyRemoved;
    bool appDatabaseMoved;
  };
  const std::string abc = recordBytes("abc");
  // Layout fields are given in order: environment, value, legacy ID, legacy worlds, player worlds,
  // legacy app db, player app db, damage.
  const Case cases[] = {
      {"no legacy environment", {false, std::nullopt, "abc", {"w1"}, {}, true, false}, {}, {"w1"}, false, false},
      {"a free and a taken world", {true, abc, "abc", {"w1", "w2"}, {"w2"}, false, false}, {"w1"}, {"w2"}, true,
       false},
      {"the legacy identifier is the player's", {true, recordBytes(kPlayer), kPlayer, {}, {"w1"}, false, false}, {},
       {}, true, false},
      {"an empty value names players//worlds/", {true, std::string(), "", {"w1"}, {}, false, false}, {"w1"}, {}, true,
       false},
      {"the legacy app database moves", {true, abc, "abc", {}, {}, true, false}, {}, {}, true, true},
      {"the player's app database is kept", {true, abc, "abc", {}, {}, true, true}, {}, {}, true, false},
      {"no key: removed, the app database stays", {true, std::nullopt, "abc", {"w1"}, {}, true, false}, {}, {"w1"},
       true, false},
      // Refused: nothing moves and the legacy environment is kept.
      {"a record under 12 bytes", {true, abc.substr(0, 11), "abc", {"w1"}, {}, true, false}, {}, {"w1"}, false,
       false},
      {"a length beyond the bytes", {true, abc.substr(0, 14), "abc", {"w1"}, {}, true, false}, {}, {"w1"}, false,
       false},
      {"an identifier that climbs out", {true, recordBytes(".."), "..", {}, {}, true, false}, {}, {}, false, false},
      {"an identifier with a separator", {true, recordBytes("a/b"), "a/b", {"w1"}, {}, true, false}, {}, {"w1"},
       false, false},
      {"an environment LMDB cannot read", {true, std::nullopt, "abc", {"w1"}, {}, true, false, 1}, {}, {"w1"}, false,
       false},
      {"a file in place of the environment", {true, std::nullopt, "abc", {"w1"}, {}, true, false, 2}, {}, {"w1"},
       false, false},
  };
  for (const Case& c : cases) {
    // Each case gets its own home and save folder, so layouts from earlier cases cannot leak in.
    app_test::ChildHome home;
    build(home.saveFolder, c.layout);
    app_test::ChildResult result =
        app_test::runChild("migrate", home.home, {"PELMORA_APP_CHILD_PLAYER=" + kPlayer});
    // The child must exit with code 0 even for refused layouts; refusal shows only in the log and
    // the files left.
    ASSERT_TRUE(result.exited && result.exitCode == 0) << c.name << "\n" << result.output;
    const std::string log = pelmora_test::fileContents(home.saveFolder + "mainLog.log");
    // With an empty legacy ID this path is players//worlds/, the folder an empty stored value
    // names.
    const std::string legacyWorlds = home.saveFolder + "players/" + c.layout.legacyID + "/worlds/";
    const std::string playerWorlds = home.saveFolder + "players/" + kPlayer + "/worlds/";
    for (const std::string& world : c.moved) {
      EXPECT_EQ(marker(playerWorlds + world), "legacy") << c.name << " " << world;
      EXPECT_FALSE(fs::exists(legacyWorlds + world)) << c.name << " " << world;
      EXPECT_NE(log.find("migrating worlds " + legacyWorlds + world + " -> " + playerWorlds + world),
                std::string::npos)
          << c.name << "\n" << log;
    }
    for (const std::string& world : c.stayed) {
      EXPECT_EQ(marker(legacyWorlds + world), "legacy") << c.name << " " << world;
    }
    for (const std::string& world : c.layout.playerWorlds) {
      EXPECT_EQ(marker(playerWorlds + world), "player") << c.name << " " << world;
    }
    const size_t migrations = c.moved.size() + (c.appDatabaseMoved ? 1 : 0);
    size_t logged = 0;
    // Searching again from at + 1 counts every occurrence; the count must match the moves
    // expected, so any extra migration also fails the case.
    for (size_t at = log.find("migrating "); at != std::string::npos; at = log.find("migrating ", at + 1)) ++logged;
    EXPECT_EQ(logged, migrations) << c.name << "\n" << log;
    EXPECT_EQ(fs::exists(home.saveFolder + "player"), c.layout.legacyEnvironment && !c.legacyRemoved) << c.name;
    // A refusal is a legacy environment that is still there after the run, and exactly those cases
    // must log an error.
    const bool refused = c.layout.legacyEnvironment && !c.legacyRemoved;
    EXPECT_EQ(log.find("ERROR:") != std::string::npos, refused) << c.name << "\n" << log;
    // The legacy app database moves only when the record is usable and the player has no app
    // database of their own.
    if (c.appDatabaseMoved) {
      EXPECT_EQ(marker(home.saveFolder + "players/" + kPlayer + "/appdb"), "legacy") << c.name;
      EXPECT_FALSE(fs::exists(home.saveFolder + "appdb")) << c.name;
      EXPECT_NE(log.find("migrating app db " + home.saveFolder + "appdb -> " + home.saveFolder + "players/" + kPlayer +
                         "/appdb"),
                std::string::npos)
          << c.name << "\n" << log;
    } else {
      // Otherwise each app database that existed keeps its original marker, so neither one was
      // overwritten.
      if (c.layout.legacyAppDatabase) {
        EXPECT_EQ(marker(home.saveFolder + "appdb"), "legacy") << c.name;
      }
      if (c.layout.playerAppDatabase) {
        EXPECT_EQ(marker(home.saveFolder + "players/" + kPlayer + "/appdb"), "player") << c.name;
      }
    }
  }
}

}  // namespace
