// A mod folder that holds a symbolic link or a named pipe never brings bytes from outside it into
// a world or onto the local network: the copy of a store item into the world's "mods" folder is
// refused, and a world's mod folder holding one is not packed for joining clients.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ServerTestSupport.h"
#include "common/LinkCases.h"
#include "common/TestSupport.h"
#include "foundation/Files.h"
#include "foundation/ZipArchive.h"
#include "server/LANHTTPServer.h"
#include "server/WorldModResolution.h"

namespace server_test {
namespace {

namespace fs = std::filesystem;
using pelmora_test::filesHolding;
using pelmora_test::kOutsideMarker;
using pelmora_test::UnreadableEntry;
using pelmora_test::unreadableEntries;

void writeFile(const std::string& path, const std::string& contents) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

// A mod folder as the cases expect it: "a.txt" and "sub/b.txt".
void writeModFiles(const std::string& folder) {
  writeFile(folder + "/a.txt", "alpha");
  writeFile(folder + "/sub/b.txt", "beta");
}

// Each case's entry in a store item of the local storefront's kind (a folder named by the item's
// id): the world resolving the mod (as the server and the menu do) finds the item and refuses to
// copy it. The world's folder gets no copy, and no byte from outside.
TEST(WorldModLinks, AStoreItemHoldingALinkOrAPipeIsNotCopiedIntoTheWorld) {
  for (const UnreadableEntry& c : unreadableEntries()) {
    SCOPED_TRACE(c.name);
    const std::string base = pelmora_test::makeTempDir("pelmora-store-links");
    const std::string item = base + "/workshop/2871635";
    writeModFiles(item);
    const auto feeder = c.place(item, base + "/outside");
    WorldModFolders folders;
    folders.worldModsFolder = base + "/world/mods";
    folders.availableModsFolder = base + "/available";
    folders.workshopFolders = {base + "/workshop/other", item};

    LogCapture log;
    const WorldModResolution resolution = resolveWorldMod("2871635", folders);
    EXPECT_EQ(resolution.result, WorldModResolution::CopyFailed);
    EXPECT_EQ(resolution.workshopFolder, item);
    EXPECT_TRUE(log.contains("ERROR: Refusing to copy " + item + ": it holds " + c.kind + ", " + item + "/" + c.entry))
        << log.contents();
    EXPECT_TRUE(log.contains("ERROR: Failed to copy mod from steam workshop path:" + item));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folders.worldModsFolder + "/2871635")));
    EXPECT_EQ(filesHolding(base + "/world", kOutsideMarker), std::vector<std::string>{});
  }
  // The same item without such an entry is copied whole.
  const std::string base = pelmora_test::makeTempDir("pelmora-store-links");
  writeModFiles(base + "/workshop/2871635");
  WorldModFolders folders;
  folders.worldModsFolder = base + "/world/mods";
  folders.availableModsFolder = base + "/available";
  folders.workshopFolders = {base + "/workshop/2871635"};
  EXPECT_EQ(resolveWorldMod("2871635", folders).result, WorldModResolution::Found);
  EXPECT_EQ(pelmora_test::fileContents(base + "/world/mods/2871635/sub/b.txt"), "beta");
}

// Each case's entry in a mod folder of the world itself (put there by hand, or by an older copy):
// opening the world to the local network publishes the other mods but offers no archive of this
// one, and nothing the file server offers holds a byte from outside.
TEST(WorldModLinks, AWorldModHoldingALinkOrAPipeIsNotPackedForTheLocalNetwork) {
  for (const UnreadableEntry& c : unreadableEntries()) {
    SCOPED_TRACE(c.name);
    TestWorldSettings settings;
    settings.mods = {{"forest", "1"}, {"meadow", ""}};
    LogCapture log;
    ServerHarness h(settings);
    const std::string outside = pelmora_test::makeTempDir("pelmora-lan-links");
    writeModFiles(h.worldFolder("mods/forest"));
    writeModFiles(h.worldFolder("mods/meadow"));
    const auto feeder = c.place(h.worldFolder("mods/forest"), outside);
    h.server->fileServerPort = "127.0.0.1:0";
    h.server->startLANServer();
    ASSERT_NE(h.server->getFileServer(), nullptr);

    const std::string publicMods = h.worldFolder("http/public/mods");
    EXPECT_FALSE(fileExistsAtPath(publicMods + "/forest_1.zip"));
    EXPECT_TRUE(log.contains("ERROR: Refusing to zip ")) << log.contents();
    EXPECT_TRUE(log.contains(std::string("mods/forest: it holds ") + c.kind + ", ")) << log.contents();
    EXPECT_TRUE(log.contains("mods/forest/" + c.entry)) << log.contents();
    const int port = h.server->getFileServer()->listeningPort();
    EXPECT_EQ(httpStatus(httpGet(port, "/mods/forest_1.zip")), 404);
    const std::string meadow = httpGet(port, "/mods/meadow.zip");
    EXPECT_EQ(httpStatus(meadow), 200);

    // Neither the archives as served nor what they unpack to hold the outside bytes.
    EXPECT_EQ(httpBody(meadow).find(kOutsideMarker), std::string::npos);
    EXPECT_EQ(filesHolding(h.worldFolder("http/public"), kOutsideMarker), std::vector<std::string>{});
    const std::string unpacked = pelmora_test::makeTempDir("pelmora-lan-unpacked");
    for (const std::string& archive : getDirectoryContents(publicMods)) {
      EXPECT_TRUE(unzipArchive(publicMods + "/" + archive, unpacked + "/" + archive)) << archive;
    }
    EXPECT_EQ(pelmora_test::fileContents(unpacked + "/meadow.zip/sub/b.txt"), "beta");
    EXPECT_EQ(filesHolding(unpacked, kOutsideMarker), std::vector<std::string>{});
    h.server->stopLANServer();
  }
}

}  // namespace
}  // namespace server_test
