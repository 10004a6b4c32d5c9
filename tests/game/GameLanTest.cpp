// The local network with the real program: a world opened to it (only the file server answers),
// a join to a test host serving a world with a mod (refusal, approval, download, the host going
// away), and a join from one `pelmora` to another, which accepts no player.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "GameTestSupport.h"
#include "LanTestHost.h"
#include "common/TestSupport.h"
#include "logic/LogicTestSupport.h"
#include "logic/ModApprovals.h"
#include "server/ServerProtocol.h"
#include "server/ServerTestSupport.h"
#include "server/ServerWorldTestSupport.h"

namespace game_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kJoinerID = "76561198000000077";
constexpr double kLoadSeconds = 400.0;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The last `count` lines of a text.
std::string lastLines(const std::string& text, size_t count) {
  size_t at = text.size();
  for (size_t lines = 0; lines <= count && at != std::string::npos && at > 0; ++lines) at = text.rfind('\n', at - 1);
  return at == std::string::npos ? text : text.substr(at);
}

// Every log below a folder, one after another.
std::string logsBelow(const std::string& folder) {
  std::string all;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->is_regular_file() && it->path().extension() == ".log") {
      all += pelmora_test::fileContents(it->path().string());
    }
  }
  return all;
}

// The save folder's files (path below it -> size), without the test driver's, the logs and the
// application database, which every run writes.
std::map<std::string, uintmax_t> playerFiles(const std::string& saveFolder) {
  std::map<std::string, uintmax_t> files;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(saveFolder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const std::string relative = fs::relative(it->path(), saveFolder).string();
    if (!it->is_regular_file() || relative.rfind("gameTest/", 0) == 0 || relative.rfind("mods/", 0) == 0 ||
        it->path().extension() == ".log" || contains(relative, "/appdb/")) {
      continue;
    }
    files[relative] = it->file_size();
  }
  return files;
}

// Waits until nothing listens on the TCP port (another suite's file server may hold it a while).
bool portFree(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return free;
}
void waitForFileServerPort() {
  ASSERT_TRUE(pelmora_test::waitUntil([] { return portFree(16168); }, std::chrono::seconds(120)))
      << "port 16168 stays taken";
}

// A joining player: a save folder of its own, signed in as kJoinerID.
struct Joiner {
  GameHome home;
  std::string worldFolder(const std::string& worldID, const std::string& subPath = "") const {
    return home.saveFolder + "players/" + kJoinerID + "/worlds/" + worldID + (subPath.empty() ? "" : "/" + subPath);
  }
  Joiner() {
    fs::create_directories(home.saveFolder + "storefront");
    server_test::writeTextFile(home.saveFolder + "storefront/userID", kJoinerID);
  }
};

// A host `pelmora` with a new world shown; returns its world identifier.
std::string startHostWorld(PelmoraRun& host) {
  EXPECT_FALSE(host.waitForEvent("started", 120).empty()) << host.lastProblem();
  host.command("new Test pelmora");
  const std::vector<std::string> shown = host.waitForEvent("displayable", kLoadSeconds);
  EXPECT_GE(shown.size(), 2u) << host.lastProblem() << host.output();
  return shown.size() >= 2 ? shown[1] : std::string();
}

// Waits for the game state `state` (the driver's "state" events in order).
bool waitForState(PelmoraRun& run, int state, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    const double left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
    const std::vector<std::string> words = run.waitForEvent("state", std::max(left, 0.1));
    if (words.size() >= 2 && words[1] == std::to_string(state)) return true;
    if (words.empty()) return false;
  }
  return false;
}

// A program back in its menu after a world ended has its scripts started anew: "started 0".
// Waits until the events after the first `from` hold a line starting with each of `starts`, in
// whatever order they came.
bool eventsArrive(PelmoraRun& run, size_t from, const std::vector<std::string>& starts, double seconds) {
  return pelmora_test::waitUntil(
      [&] {
        const std::vector<std::string> lines = run.events();
        for (const std::string& start : starts) {
          if (std::none_of(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end(),
                           [&](const std::string& line) { return line.rfind(start, 0) == 0; })) {
            return false;
          }
        }
        return true;
      },
      std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
}

std::string allEvents(PelmoraRun& run) {
  std::string text;
  for (const std::string& line : run.events()) text += line + "\n";
  return text;
}

// Ends a program in its menu as the desktop does (SIGTERM): its exit code.
int terminate(PelmoraRun& run) {
  ::kill(run.pid(), SIGTERM);
  return run.waitForExit(120);
}

// The single player folder of a save folder ("players/<id>/").
std::string playerFolder(const std::string& saveFolder) {
  std::error_code error;
  for (auto it = fs::directory_iterator(saveFolder + "players", error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    if (it->is_directory()) return it->path().string() + "/";
  }
  return "";
}

// One host world serves both halves: what opening it offers, and what another `pelmora` that
// joins it gets.
TEST(GameLan, AnOpenedWorldOffersOnlyItsPublicFilesAndAPelmoraJoiningItGetsNoAnswer) {
  waitForFileServerPort();
  GameHome home;
  PelmoraRun host(home);
  ASSERT_TRUE(host.started());
  const std::string worldID = startHostWorld(host);
  ASSERT_FALSE(worldID.empty());
  const std::string world = playerFolder(home.saveFolder) + "worlds/" + worldID + "/";
  const std::string publicFolder = world + "http/public/";
  // Nothing is offered before the player allows it.
  EXPECT_FALSE(contains(logsBelow(world), "Multiplayer is not supported"));
  EXPECT_EQ(server_test::httpStatus(server_test::httpGet(16168, "/terrainPreGenCache")), 0);

  host.command("lan");
  ASSERT_TRUE(pelmora_test::waitUntil([&] { return contains(logsBelow(world), "Starting LAN server"); },
                                      std::chrono::seconds(60)))
      << host.output();
  ASSERT_TRUE(pelmora_test::waitUntil([&] { return !portFree(16168); }, std::chrono::seconds(30)));
  const std::string logs = logsBelow(world);
  EXPECT_EQ(occurrences(logs, "ERROR:Multiplayer is not supported."), 1u);
  EXPECT_FALSE(contains(logs, "Failed to start http server"));

  // The world's public files, byte for byte; nothing else.
  std::vector<std::string> served;
  for (const auto& entry : fs::directory_iterator(publicFolder)) {
    if (entry.is_regular_file()) served.push_back(entry.path().filename().string());
  }
  ASSERT_NE(std::find(served.begin(), served.end(), "terrainPreGenCache"), served.end());
  for (const std::string& name : served) {
    const std::string response = server_test::httpGet(16168, "/" + name);
    EXPECT_EQ(server_test::httpStatus(response), 200) << name;
    EXPECT_TRUE(server_test::httpBody(response) == pelmora_test::fileContents(publicFolder + name)) << name;
  }
  for (const char* outside : {"/../worlddb/data.mdb", "/", "/mods/", "/%2e%2e/info.json"}) {
    EXPECT_EQ(server_test::httpStatus(server_test::httpGet(16168, outside)), 404) << outside;
  }

  // A second program joins on the same machine: the host accepts no player, and the only port it
  // shows is its file server's, where nothing answers ENet. The joiner is back in its menu after
  // the connection's time-out with the message, and its save folder is as it was.
  Joiner joiner;
  PelmoraRun run(joiner.home);
  ASSERT_TRUE(run.started());
  ASSERT_FALSE(run.waitForEvent("started", 120).empty()) << run.lastProblem();
  const std::map<std::string, uintmax_t> before = playerFiles(joiner.home.saveFolder);
  const size_t joinedAt = run.events().size();
  run.command("join 127.0.0.1 16168");
  EXPECT_TRUE(eventsArrive(run, joinedAt, {"lost 1 0 ", "started 0"}, 90)) << allEvents(run);
  EXPECT_EQ(playerFiles(joiner.home.saveFolder), before);
  EXPECT_EQ(terminate(run), 0) << run.output();
  // The host took no connection and logged the refusal of multiplayer only once.
  EXPECT_EQ(occurrences(logsBelow(world), "ERROR:Multiplayer is not supported."), 1u);

  // The joiner's window took the focus (a host without it pauses): the desktop ends the host.
  EXPECT_EQ(terminate(host), 0) << allEvents(host);
  EXPECT_TRUE(portFree(16168));
}

TEST(GameLan, AJoinWaitsForTheHostsModsToBeApprovedThenDownloadsThemSeesTheCreatureMoveAndEndsWhenTheHostGoes) {
  waitForFileServerPort();
  LanTestHost host(kJoinerID);
  Joiner joiner;
  PelmoraRun run(joiner.home);
  ASSERT_TRUE(run.started());
  ASSERT_FALSE(run.waitForEvent("started", 120).empty()) << run.lastProblem();
  run.command("join 127.0.0.1 " + std::to_string(host.port()));

  // Refused: the menu lists the mod with its name, version and the SHA-256 of the host's archive.
  const std::vector<std::string> lost = run.waitForEvent("lost", 180);
  ASSERT_GE(lost.size(), 3u) << run.lastProblem() << run.output();
  ASSERT_EQ(lost[2], "1") << lastLines(logsBelow(joiner.home.saveFolder), 40);
  EXPECT_EQ(host.joins(), 1);
  const std::vector<std::string> awaiting = run.waitForEvent("awaiting", 5);
  ASSERT_EQ(awaiting.size(), 4u) << run.lastProblem();
  EXPECT_EQ(awaiting[1], LanTestHost::kModName);
  EXPECT_EQ(awaiting[2], LanTestHost::kModVersion);
  EXPECT_EQ(awaiting[3], sha256OfFile(host.publishedModArchive()));
  EXPECT_EQ(awaiting[3].size(), 64u);
  // Nothing of the mod ran or was unpacked on this side, and nothing was approved.
  EXPECT_FALSE(fs::exists(joiner.worldFolder(host.worldID(), std::string("mods/") + LanTestHost::kModName)));
  EXPECT_FALSE(contains(logsBelow(joiner.home.saveFolder), LanTestHost::modLoadedLine()));
  const std::string approvals = joiner.home.saveFolder + "players/" + kJoinerID + "/approvedMods.json";
  EXPECT_FALSE(contains(pelmora_test::fileContents(approvals), awaiting[3]));
  // The host ran it (its world generation loads the mod).
  EXPECT_TRUE(contains(logsBelow(host.worldFolder()), LanTestHost::modLoadedLine()));

  // "Approve and join": the join goes on with the mod unpacked and the world's files downloaded.
  run.command("approve");
  ASSERT_TRUE(waitForState(run, 1, 60)) << run.lastProblem();
  ASSERT_TRUE(pelmora_test::waitUntil(
      [&] {
        return fs::exists(joiner.worldFolder(host.worldID(), std::string("mods/") + LanTestHost::kModName + "/longLog.so"));
      },
      std::chrono::seconds(120)))
      << run.output();
  const std::string cache = joiner.worldFolder(host.worldID(), "terrainPreGenCache");
  ASSERT_TRUE(pelmora_test::waitUntil([&] { return fs::exists(cache); }, std::chrono::seconds(120)));
  EXPECT_EQ(pelmora_test::fileContents(cache), pelmora_test::fileContents(host.worldFolder("http/public/terrainPreGenCache")));
  // Approved by hash; now the mod's code runs on this side too.
  std::string joinerSave = joiner.home.saveFolder;
  EXPECT_TRUE(contains(pelmora_test::fileContents(approvals), awaiting[3]));
  EXPECT_TRUE(pelmora_test::waitUntil([&] { return contains(logsBelow(joinerSave), LanTestHost::modLoadedLine()); },
                                      std::chrono::seconds(120)))
      << run.output();
  const std::vector<std::string> shown = run.waitForEvent("displayable", kLoadSeconds);
  EXPECT_GE(shown.size(), 2u) << run.lastProblem();
  if (shown.size() >= 2) {
    EXPECT_EQ(shown[1], host.worldID());
  }
  EXPECT_EQ(host.joins(), 2);

  // The host's walker moves on this side: the place this program draws it at changes while the
  // player stands and watches it (it rests a few seconds between walks of 10 m or more).
  run.command("creature 40");
  const std::vector<std::string> walker = run.waitForEvent("creature", 120);
  EXPECT_EQ(walker.size(), 13u) << run.lastProblem() << allEvents(run);
  if (walker.size() == 13u) {
    EXPECT_GT(std::stoi(walker[2]), 10) << "seen too seldom";
    EXPECT_GT(std::stod(walker[9]), 1.0) << "the walker did not move: " << allEvents(run);
  }
  // Its walk animation plays on this side as on the host's: its feet come down where this program
  // draws it. The watch ends at the first footfall.
  run.command("creature 240 - 1");
  const std::vector<std::string> stepped = run.waitForEvent("creature", 300);
  EXPECT_EQ(stepped.size(), 13u) << run.lastProblem() << allEvents(run);
  if (stepped.size() == 13u) {
    EXPECT_GT(std::stoi(stepped[11]), 0) << "no footfall of its walk where it is drawn (" << stepped[12]
                                         << " anywhere), " << stepped[9] << " m walked";
  }

  // The host goes away: back to the menu, told why.
  const size_t playedTo = run.events().size();
  host.stop();
  EXPECT_TRUE(eventsArrive(run, playedTo, {"lost 1 0 ", "started 0"}, 120)) << allEvents(run) << lastLines(logsBelow(joinerSave), 30);
  EXPECT_EQ(terminate(run), 0) << run.output();
}

// A hostile host: an ENet server that answers a join request with what the test hands it.
// Waits for the program's join request, then sends `packets` (each a type byte and a body) at once.
bool joinHostileHost(PelmoraRun& run, logic_test::EnetTestServer& host, const std::vector<std::string>& packets) {
  run.command("join 127.0.0.1 " + std::to_string(host.port()));
  if (!host.waitFor([&] { return host.connects() == 1 && !host.packets().empty(); }, 120.0)) return false;
  host.run([&](ENetHost*, ENetPeer* client) {
    if (!client) return;
    enet_peer_timeout(client, 0, 120000, 120000);
    for (const std::string& bytes : packets) {
      ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
      if (enet_peer_send(client, 0, packet) != 0) enet_packet_destroy(packet);
    }
  });
  return true;
}

InitialWorldData hostileWorldData(const std::string& fileServerPort) {
  InitialWorldData data = logic_test::remoteWorldData(fileServerPort);
  data.typeMapIndex = 0;
  data.worldName = "Hostile";
  data.seed = "hostile";
  return data;
}

// Valid bodies of the server's other messages, cut short and with flipped bytes: thousands of
// them (a deterministic mix), with initial world data cut short among them.
std::vector<std::string> garbledFlood(const InitialWorldData& sample) {
  const std::vector<std::pair<uint8_t, std::string>> bodies = {
      {SERVER_DATA_TYPE_INITIAL_WORLD_DATA, encodeInitialWorldData(sample)},
      {SERVER_DATA_TYPE_WORLD_TIME, encodeWorldTimeData({1.0, 2.0, 3})},
      {SERVER_DATA_TYPE_OBJECT_REMOVED, encodeObjectRemoved(7, {{1, "gone"}})},
      {SERVER_DATA_TYPE_MODIFIED_FACE, encodeModifiedFace(400, ClientModifiedFace{})},
      {SERVER_DATA_TYPE_MODIFIED_VERT, encodeModifiedVert(40, ClientModifiedVert{})},
      {SERVER_DATA_TYPE_TERRAIN_FINISHED_LOADING, encodeTerrainFinishedLoading(1)},
      {SERVER_DATA_TYPE_SERVER_CLIENT_FUNCTION_CALL_REQUEST, encodeFunctionCallRequest({1, "nowhere", "xyz", true})},
      {SERVER_DATA_TYPE_SERVER_FUNCTION_CALL_RESPONSE, encodeFunctionCallResponse({42, "abc"})},
  };
  std::mt19937 random(1234);
  std::vector<std::string> packets;
  for (int i = 0; i < 3000; ++i) {
    const auto& [type, body] = bodies[static_cast<size_t>(i) % bodies.size()];
    std::string garbled = body.substr(0, random() % std::max<size_t>(body.size(), 1));
    // The initial world data only ever comes cut short: a whole one would be the world.
    if (type != SERVER_DATA_TYPE_INITIAL_WORLD_DATA && i % 2 == 1) {
      garbled = body;
      for (int flips = 0; flips < 3 && !garbled.empty(); ++flips) garbled[random() % garbled.size()] ^= 0x5a;
    }
    packets.push_back(logic_test::packet(type, garbled));
  }
  return packets;
}

// Every file and folder below `folder` but those below `except`.
std::vector<std::string> entriesOutside(const std::string& folder, const std::string& except) {
  std::vector<std::string> entries;
  std::error_code error;
  const std::string exceptPath = fs::path(except).lexically_normal().string();
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const std::string path = it->path().lexically_normal().string();
    if (path.rfind(exceptPath, 0) != 0 && (path + "/") != exceptPath) entries.push_back(path);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// A host that sends what no host should: each join ends in the menu with its own reason, nothing
// is written outside the save folder, and the program quits promptly while its file server
// trickles.
TEST(GameLan, AHostileHostIsRefusedWithItsReasonAndAQuitDuringATrickleEndsAtOnce) {
  Joiner joiner;
  PelmoraRun run(joiner.home);
  ASSERT_TRUE(run.started());
  ASSERT_FALSE(run.waitForEvent("started", 120).empty()) << run.lastProblem();
  const std::vector<std::string> outsideBefore = entriesOutside(joiner.home.home, joiner.home.saveFolder);

  struct Case {
    const char* name;
    std::function<void(InitialWorldData&)> spoil;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"an identifier that climbs out of the save folder",
       [](InitialWorldData& d) { d.worldID = "../../../../../escapedHostileWorld"; },
       "The server sent a world identifier that is not valid."},
      {"an impossible level", [](InitialWorldData& d) { d.terrainLevelReduction = 40; },
       "The server sent a terrain detail level that is not valid."},
      {"a time that is no number", [](InitialWorldData& d) { d.worldTime = std::nan(""); },
       "The server sent a world time or speed that is not a valid number."},
      {"a speed that is infinite", [](InitialWorldData& d) { d.sunRotationSpeed = INFINITY; },
       "The server sent a world time or speed that is not a valid number."},
      {"no file server", [](InitialWorldData& d) { d.fileServerPort = ""; }, "The server does not share its files."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logic_test::EnetTestServer host;
    InitialWorldData data = hostileWorldData("16168");
    c.spoil(data);
    const size_t from = run.events().size();
    ASSERT_TRUE(joinHostileHost(run, host, {logic_test::packet(SERVER_DATA_TYPE_INITIAL_WORLD_DATA, encodeInitialWorldData(data))}));
    // Back in the menu (its scripts started anew), told why: "lost <code> 0 <reason>".
    ASSERT_TRUE(eventsArrive(run, from, {"lost ", "started 0"}, 120)) << allEvents(run);
    const std::vector<std::string> lines = run.events();
    const auto lost = std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(),
                                   [](const std::string& line) { return line.rfind("lost ", 0) == 0; });
    ASSERT_NE(lost, lines.end());
    EXPECT_TRUE(lost->size() > c.reason.size() && lost->substr(lost->size() - c.reason.size()) == c.reason &&
                lost->find(" 0 " + c.reason) != std::string::npos)
        << *lost;
  }

  // A flood of garbled messages, the world, the world again (another one), then a file server
  // that sends the head of the terrain data and then a byte every five seconds (for at most a
  // minute, less once the client has gone).
  std::atomic<int> fileRequests{0};
  logic_test::RawHttpServer trickling([&](int socket) {
    ++fileRequests;
    if (!logic_test::RawHttpServer::sendBytes(socket, "HTTP/1.0 200 OK\r\nContent-Length: 573552\r\n\r\n")) return;
    logic_test::RawHttpServer::holdOpen(socket, std::chrono::seconds(60), std::chrono::seconds(5));
  });
  logic_test::EnetTestServer host;
  const InitialWorldData world = hostileWorldData(trickling.portText());
  InitialWorldData repeated = hostileWorldData("16168");
  repeated.worldTime = 1e6;
  repeated.sunRotationSpeed = 5.0;
  std::vector<std::string> packets = garbledFlood(world);
  packets.push_back(logic_test::packet(SERVER_DATA_TYPE_INITIAL_WORLD_DATA, encodeInitialWorldData(world)));
  packets.push_back(logic_test::packet(SERVER_DATA_TYPE_INITIAL_WORLD_DATA, encodeInitialWorldData(repeated)));
  ASSERT_TRUE(joinHostileHost(run, host, packets));
  ASSERT_TRUE(pelmora_test::waitUntil([&] { return fileRequests > 0; }, std::chrono::seconds(120)))
      << allEvents(run) << lastLines(logsBelow(joiner.home.saveFolder), 30);
  std::this_thread::sleep_for(std::chrono::seconds(6));  // a byte of the body has come
  const std::string cache = joiner.worldFolder(world.worldID, "terrainPreGenCache");
  EXPECT_TRUE(fs::exists(cache + ".tmp"));

  const auto quitAt = std::chrono::steady_clock::now();
  ::kill(run.pid(), SIGTERM);
  const int exitCode = run.waitForExit(30);
  const double quitSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - quitAt).count();
  EXPECT_EQ(exitCode, 0) << run.output();
  EXPECT_LT(quitSeconds, 5.0);
  EXPECT_EQ(fileRequests, 1);

  const std::string logs = logsBelow(joiner.home.saveFolder);
  EXPECT_TRUE(contains(logs, "ERROR:The server sent its initial world data again")) << lastLines(logs, 30);
  EXPECT_TRUE(contains(logs, "The download of terrainPreGenCache was cancelled."));
  EXPECT_FALSE(fs::exists(joiner.worldFolder(repeated.worldID)));
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_FALSE(fs::exists(cache + ".tmp"));
  EXPECT_EQ(entriesOutside(joiner.home.home, joiner.home.saveFolder), outsideBefore);
}

}  // namespace
}  // namespace game_test
