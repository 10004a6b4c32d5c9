// A remote world's files, served by a test HTTP server: which are fetched, the load states, the
// mods that wait for the player's approval, archives that must not be unpacked, and failures.
#include <gtest/gtest.h>

#include <zip.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "LogicHarness.h"
#include "LogicTestSupport.h"
#include "PlanetTestSupport.h"
#include "common/TestSupport.h"
#include "foundation/Files.h"
#include "foundation/Paths.h"
#include "logic/ModApprovals.h"
#include "render/RenderTestSupport.h"
#include "scripting/LuaSerialization.h"
#include "scripting/RandomNumbers.h"
#include "scripting/ScriptingTestSupport.h"
#include "server/ServerTestSupport.h"
#include "server/ServerWorld.h"
#include "server/ServerWorldTestSupport.h"

namespace logic_test {
namespace {

constexpr size_t kCacheSize = 573552;

bool containsPart(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct ZipEntry {
  std::string name;
  std::string contents;
  bool link = false;  // a symbolic link whose target is `contents`
};

void writeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  createDirectoriesIfNeededForFilePath(path);
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const ZipEntry& entry : entries) {
    zip_source_t* source = zip_source_buffer(archive, entry.contents.data(), entry.contents.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0) << entry.name;
    if (entry.link) {
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       (0120777u) << 16);
    }
  }
  ASSERT_EQ(zip_close(archive), 0);
}

class FilesTest : public render_test::ValidatedTest {
 protected:
  FilesTest() : root(pelmora_test::makeTempDir("pelmora-served")), http(root) {}

  // The server's copy of a mod: an archive of its data file and one more file.
  void serveMod(const std::string& name, const std::string& version) {
    const std::string file = version.empty() ? name + ".zip" : name + "_" + version + ".zip";
    writeZip(root + "/mods/" + file, {{"modInfo.txt", "name = " + name + "\nversion = " + version + "\n"},
                                      {"new.txt", "from the server"}});
  }
  void serveCache(size_t size = kCacheSize) { server_test::writeTextFile(root + "/terrainPreGenCache", std::string(size, 'c')); }
  void serveTypeMap() { server_test::writeTextFile(root + "/typeMap_3", "type map"); }
  std::string servedArchive(const std::string& file) { return root + "/mods/" + file; }

  // Joins a world of these mods through a test ENet server and asks for its files; waits for the
  // answer (ready to load, or a refusal).
  void join(TestMainEnd& main, const std::vector<ModNameAndVersion>& worldMods,
            const std::vector<ModNameAndVersion>& installed, const std::string& worldID = "") {
    EnetTestServer server;
    InitialWorldData data = remoteWorldData(http.portText());
    if (!worldID.empty()) data.worldID = worldID;
    data.mods = worldMods;
    main.joinTestServer(server, data);
    main.post(LOGIC_INPUT_DOWNLOAD_SERVER_FILES, new std::vector<ModNameAndVersion>(installed));
    ASSERT_TRUE(main.pumpUntil([&] {
      return main.count(LOGIC_OUTPUT_READY_TO_LOAD_WORLD) + main.count(LOGIC_OUTPUT_JOIN_REFUSED) > 0;
    })) << main.logicLog();
    // Nothing else follows the answer.
    main.pumpUntil([] { return false; }, 0.2);
  }
  // The world's files as the client has them before the join.
  void placeLocal(TestMainEnd& main, const std::string& worldID, bool cache, bool typeMap) {
    const std::string folder = getPlayerWorldPath(main.options.playerID, worldID, "");
    createDirectoriesIfNeededForDirPath(folder);
    if (cache) server_test::writeTextFile(folder + "/terrainPreGenCache", std::string(kCacheSize, 'l'));
    if (typeMap) server_test::writeTextFile(folder + "/typeMap_3", "local type map");
  }
  std::vector<LoadStateUpdate> loadStates(const TestMainEnd& main) {
    std::vector<LoadStateUpdate> states;
    for (const ReceivedOutput& output : main.outputs()) {
      if (output.loadState) states.push_back(*output.loadState);
    }
    return states;
  }
  void approve(const std::string& archive, const std::string& name, const std::string& version) {
    ASSERT_TRUE(ModApprovals(MainEndOptions{}.playerID).approve(sha256sum(archive), name, version));
  }

  std::string root;
  HttpTestServer http;
};

TEST_F(FilesTest, WithEverythingPresentTheWorldIsReadyAtOnceWithoutARequest) {
  TestMainEnd main;
  const std::string worldID = server_test::freshWorldID();
  placeLocal(main, worldID, true, true);
  join(main, {{"a", "1"}}, {{"b", "2"}, {"a", "1"}}, worldID);
  EXPECT_EQ(main.count(LOGIC_OUTPUT_READY_TO_LOAD_WORLD), 1u);
  EXPECT_TRUE(loadStates(main).empty());
  EXPECT_EQ(http.requestCount(), 0);
}

TEST_F(FilesTest, ACacheOfAnyOtherSizeIsFetchedAgain) {
  serveCache();
  for (size_t size : {size_t(0), kCacheSize + 1}) {
    TestMainEnd main;
    const std::string worldID = server_test::freshWorldID();
    placeLocal(main, worldID, false, true);
    const std::string cache = getPlayerWorldPath(main.options.playerID, worldID, "terrainPreGenCache");
    server_test::writeTextFile(cache, std::string(size, 'o'));
    join(main, {}, {}, worldID);
    EXPECT_EQ(main.count(LOGIC_OUTPUT_READY_TO_LOAD_WORLD), 1u) << size;
    ASSERT_EQ(loadStates(main).size(), 1u) << size;
    EXPECT_EQ(loadStates(main)[0].label, "terrainPreGenCache");
    EXPECT_EQ(loadStates(main)[0].index, 0);
    EXPECT_EQ(loadStates(main)[0].total, 1);
    EXPECT_EQ(pelmora_test::fileContents(cache), std::string(kCacheSize, 'c'));
  }
}

TEST_F(FilesTest, MissingModsAndBothFilesAreFetchedInOrderWithTheirLoadStates) {
  serveMod("a", "1");
  serveMod("b", "");
  serveCache();
  serveTypeMap();
  approve(servedArchive("a_1.zip"), "a", "1");
  approve(servedArchive("b.zip"), "b", "");
  TestMainEnd main;
  join(main, {{"a", "1"}, {"b", ""}}, {});
  EXPECT_EQ(main.count(LOGIC_OUTPUT_READY_TO_LOAD_WORLD), 1u) << main.logicLog();
  const std::vector<LoadStateUpdate> states = loadStates(main);
  ASSERT_EQ(states.size(), 4u);
  const std::vector<std::string> labels = {"mods/a_1.zip", "mods/b.zip", "terrainPreGenCache", "typeMap"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(states[i].label, labels[i]);
    EXPECT_EQ(states[i].index, i);
    EXPECT_EQ(states[i].total, 4);
  }
  EXPECT_EQ(pelmora_test::fileContents(main.worldFolder("mods/a/new.txt")), "from the server");
  EXPECT_TRUE(fileExistsAtPath(main.worldFolder("mods/b/modInfo.txt")));
  EXPECT_TRUE(fileExistsAtPath(main.worldFolder("tmp/a_1.zip")));
  EXPECT_EQ(pelmora_test::fileContents(main.worldFolder("typeMap_3")), "type map");
  const std::string log = main.logicLog();
  EXPECT_TRUE(containsPart(log, "Downloading mod:a 1"));
  EXPECT_TRUE(containsPart(log, "Successfully downloaded mod:b"));
}

TEST_F(FilesTest, AnInstalledModOfAnotherVersionIsFetchedAndUnpackedOverAndOneInTheWorldIsNot) {
  serveMod("a", "1");
  approve(servedArchive("a_1.zip"), "a", "1");
  TestMainEnd main;
  const std::string worldID = server_test::freshWorldID();
  placeLocal(main, worldID, true, true);
  const std::string mods = getPlayerWorldPath(main.options.playerID, worldID, "mods");
  server_test::writeTextFile(mods + "/a/modInfo.txt", "name = a\nversion = 0\n");
  server_test::writeTextFile(mods + "/a/old.txt", "kept");
  // c is in the world's folder in the world's version, though the installed list lacks it.
  server_test::writeTextFile(mods + "/c/modInfo.txt", "name = c\n# the world's own\nversion = 2\n");
  join(main, {{"a", "1"}, {"c", "2"}}, {{"a", "0"}}, worldID);
  EXPECT_EQ(main.count(LOGIC_OUTPUT_READY_TO_LOAD_WORLD), 1u);
  ASSERT_EQ(loadStates(main).size(), 1u);
  EXPECT_EQ(loadStates(main)[0].label, "mods/a_1.zip");
  EXPECT_EQ(loadStates(main)[0].total, 1);
  EXPECT_TRUE(containsPart(pelmora_test::fileContents(mods + "/a/modInfo.txt"), "version = 1"));
  EXPECT_EQ(pelmora_test::fileContents(mods + "/a/new.txt"), "from the server");
  EXPECT_EQ(pelmora_test::fileContents(mods + "/a/old.txt"), "kept");
  EXPECT_EQ(http.requestCount(), 1);
}

TEST_F(FilesTest, AFileThatCannotBeFetchedRefusesTheJoin) {
  struct Case {
    const char* name;
    bool cache;        // served
    size_t cacheSize;  // when served
    bool typeMap;
    std::string logLine;
    int requests;
    bool cacheKept;  // the cache arrived whole before the failure
  };
  const std::vector<Case> cases = {
      {"no cache", false, kCacheSize, true, "ERROR:Could not download pregen data from http server.", 1, false},
      {"no type map", true, kCacheSize, false, "ERROR:Could not download type map data from http server.", 2, true},
      {"a cache of another size", true, kCacheSize - 1, true, "instead of 573552: the world is not joined", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    removeFile(root + "/terrainPreGenCache");
    removeFile(root + "/typeMap_3");
    if (c.cache) serveCache(c.cacheSize);
    if (c.typeMap) serveTypeMap();
    const int requestsBefore = http.requestCount();
    TestMainEnd main;
    join(main, {}, {});
    EXPECT_EQ(main.count(LOGIC_OUTPUT_READY_TO_LOAD_WORLD), 0u);
    ASSERT_EQ(main.count(LOGIC_OUTPUT_JOIN_REFUSED), 1u);
    EXPECT_FALSE(main.last(LOGIC_OUTPUT_JOIN_REFUSED).refusal->reason.empty());
    EXPECT_TRUE(containsPart(main.logicLog(), c.logLine));
    EXPECT_EQ(http.requestCount() - requestsBefore, c.requests);
    // A refused cache is not left behind to stop the terrain later.
    EXPECT_EQ(fileExistsAtPath(main.worldFolder("terrainPreGenCache")), c.cacheKept);
  }
}

TEST_F(FilesTest, AModRunsNothingUntilItsArchiveIsApproved) {
  serveMod("a", "1");
  serveCache();
  serveTypeMap();
  const std::string worldID = server_test::freshWorldID();
  std::string sha;
  {
    TestMainEnd main;
    join(main, {{"a", "1"}}, {}, worldID);
    EXPECT_EQ(main.count(LOGIC_OUTPUT_READY_TO_LOAD_WORLD), 0u);
    ASSERT_EQ(main.count(LOGIC_OUTPUT_JOIN_REFUSED), 1u);
    const JoinRefusal refusal = *main.last(LOGIC_OUTPUT_JOIN_REFUSED).refusal;
    ASSERT_EQ(refusal.modsAwaitingApproval.size(), 1u);
    sha = refusal.modsAwaitingApproval[0].sha256;
    EXPECT_EQ(refusal.modsAwaitingApproval[0].name, "a");
    EXPECT_EQ(refusal.modsAwaitingApproval[0].version, "1");
    EXPECT_EQ(sha, sha256sum(servedArchive("a_1.zip")));
    EXPECT_EQ(sha, sha256sum(main.worldFolder("tmp/a_1.zip")));
    EXPECT_FALSE(fileExistsAtPath(main.worldFolder("mods/a")));
    // The cache and the type map were fetched all the same.
    EXPECT_EQ(loadStates(main).size(), 3u);
    EXPECT_TRUE(containsPart(main.logicLog(), sha));
  }
  // Approved, the next join unpacks it and is ready.
  ASSERT_TRUE(ModApprovals(MainEndOptions{}.playerID).approve(sha, "a", "1"));
  {
    TestMainEnd main;
    join(main, {{"a", "1"}}, {}, worldID);
    EXPECT_EQ(main.count(LOGIC_OUTPUT_READY_TO_LOAD_WORLD), 1u) << main.logicLog();
    EXPECT_EQ(pelmora_test::fileContents(main.worldFolder("mods/a/new.txt")), "from the server");
  }
  // The same name and version with one byte changed is another archive: approval again.
  writeZip(servedArchive("a_1.zip"), {{"modInfo.txt", "name = a\nversion = 1\n"}, {"new.txt", "from the server!"}});
  {
    TestMainEnd main;
    join(main, {{"a", "1"}}, {});
    ASSERT_EQ(main.count(LOGIC_OUTPUT_JOIN_REFUSED), 1u);
    const JoinRefusal refusal = *main.last(LOGIC_OUTPUT_JOIN_REFUSED).refusal;
    ASSERT_EQ(refusal.modsAwaitingApproval.size(), 1u);
    EXPECT_NE(refusal.modsAwaitingApproval[0].sha256, sha);
    EXPECT_FALSE(fileExistsAtPath(main.worldFolder("mods/a")));
  }
}

TEST_F(FilesTest, AnApprovedArchiveThatWouldWriteOutsideItsFolderWritesNothing) {
  serveCache();
  serveTypeMap();
  struct Case {
    const char* name;
    ZipEntry entry;
  };
  const std::string outside = pelmora_test::makeTempDir("pelmora-outside");
  const std::vector<Case> cases = {
      {"parent", {"../x", "escaped"}},
      {"absolute", {outside + "/x", "escaped"}},
      {"link", {"x", outside, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeZip(servedArchive("evil_1.zip"), {{"modInfo.txt", "name = evil\nversion = 1\n"}, c.entry});
    approve(servedArchive("evil_1.zip"), "evil", "1");
    TestMainEnd main;
    join(main, {{"evil", "1"}}, {});
    // The mod is skipped; the world goes on without it.
    EXPECT_EQ(main.count(LOGIC_OUTPUT_READY_TO_LOAD_WORLD), 1u);
    EXPECT_FALSE(fileExistsAtPath(main.worldFolder("mods/evil/modInfo.txt")));
    EXPECT_FALSE(fileExistsAtPath(main.worldFolder("mods/x")));
    EXPECT_FALSE(fileExistsAtPath(outside + "/x"));
    EXPECT_TRUE(containsPart(main.logicLog(), "ERROR:Could not unpack the mod evil"));
  }
}

TEST_F(FilesTest, AServerModWhoseNameIsNoFolderNameIsNeverRequested) {
  TestMainEnd main;
  const std::string worldID = server_test::freshWorldID();
  placeLocal(main, worldID, true, true);
  join(main, {{"../../x", "1"}, {"y", "../z"}, {"", "1"}}, {}, worldID);
  EXPECT_EQ(main.count(LOGIC_OUTPUT_READY_TO_LOAD_WORLD), 1u);
  EXPECT_EQ(http.requestCount(), 0);
  EXPECT_TRUE(loadStates(main).empty());
  EXPECT_TRUE(containsPart(main.logicLog(), "ERROR:Not downloading the server's mod \"../../x\""));
  EXPECT_TRUE(containsPart(main.logicLog(), "ERROR:Not downloading the server's mod \"y\" \"../z\""));
}


// The main thread loads the world as soon as it hears that the files are in place, while the logic
// thread still makes the world's Lua state ahead (the download's last step): the initialisation
// and the first server call, which the world's load posts behind it, wait in the queue until the
// download's handling returns. Both are handled: the world becomes ready and the call is answered.
TEST_F(FilesTest, AClientWorldMadeWhileTheDownloadStillEndsIsInitialisedAndItsFirstCallAnswered) {
  serveTypeMap();
  TestMainEnd main;
  EnetTestServer server;
  InitialWorldData data = remoteWorldData(http.portText());
  // The pre-generation cache of the world's seed is in place already; only the type map is fetched.
  const std::string cache = getPlayerWorldPath(main.options.playerID, data.worldID, "terrainPreGenCache");
  createDirectoriesIfNeededForFilePath(cache);
  const auto seed = static_cast<int32_t>(RandomNumberGenerator::seedFromText(data.seed));
  ASSERT_TRUE(planet_test::preGenForSeed(seed).writeCache(cache));
  main.joinTestServer(server, data);

  // The logic thread stays inside the making of the Lua state until the main end has posted both.
  std::mutex mutex;
  std::condition_variable changed;
  bool preparing = false;
  bool posted = false;
  main.logic().environmentPrepared = [&](VXLuaEnvironment&) {
    std::unique_lock lock(mutex);
    preparing = true;
    changed.notify_all();
    changed.wait(lock, [&] { return posted; });
  };
  main.post(LOGIC_INPUT_DOWNLOAD_SERVER_FILES, new std::vector<ModNameAndVersion>());
  ASSERT_TRUE(main.pumpUntil([&] {
    std::lock_guard lock(mutex);
    return preparing && main.count(LOGIC_OUTPUT_READY_TO_LOAD_WORLD) == 1;
  })) << main.logicLog();

  const ClientWorldInfo world = *main.last(LOGIC_OUTPUT_WORLD_INFO).worldInfo;
  const glm::dvec3 position(1.0, 0.0, 0.0);
  main.clientWorldMade = true;
  main.logic().createClientWorld(world.worldID, seed, ServerWorld::kLevelsWithoutReduction - world.terrainLevelReduction,
                                 nullptr, nullptr, &main.queries, position, position, false, world.worldGenOptions, {});
  main.post(LOGIC_INPUT_CALL_SERVER_FUNCTION, main.makeCall("walkerID", "nil", "walker"));
  {
    std::lock_guard lock(mutex);
    posted = true;
  }
  changed.notify_all();

  // The call leaves once the world is ready and runs frames; its answer reaches the callback.
  auto callRequest = [&](FunctionCallRequest& request) {
    for (const std::string& bytes : server.packets()) {
      if (bytes.empty() || static_cast<uint8_t>(bytes[0]) != CLIENT_DATA_TYPE_CALL_SERVER_FUNCTION) continue;
      if (decodeFunctionCallRequest(std::string_view(bytes).substr(1), request) && request.functionName == "walkerID") {
        return true;
      }
    }
    return false;
  };
  FunctionCallRequest request;
  ASSERT_TRUE(main.runFramesUntil([&] { return callRequest(request); }, 30.0)) << main.logicLog();
  EXPECT_EQ(main.world.journal.withPrefix("terrain.init"), std::vector<std::string>{"terrain.init " + world.worldID});
  EXPECT_FALSE(containsPart(main.logicLog(), "before I'm ready")) << main.logicLog();
  EXPECT_TRUE(request.wantsResponse);
  const std::string answer = serializeLuaValue(scripting_test::evalRef(main.mainLua(), "'35'"));
  server.sendToClient(
      packet(SERVER_DATA_TYPE_SERVER_FUNCTION_CALL_RESPONSE, encodeFunctionCallResponse({request.callID, answer})));
  ASSERT_TRUE(main.runFramesUntil([&] { return main.received("walker") != "nil"; }, 30.0)) << main.logicLog();
  EXPECT_EQ(main.received("walker"), "35");
}

// A server that names no file server, or a port no file server can have, is refused for that
// reason, without a request.
TEST_F(FilesTest, AServerThatSharesNoFilesIsRefusedForThatReason) {
  struct Case {
    const char* port;
    bool logsThePort;  // a port text that is no port number is logged
  };
  for (const Case& c : std::vector<Case>{{"", false}, {"0", true}, {"65536", true}, {"80x", true}, {"-1", true}}) {
    SCOPED_TRACE(std::string("port \"") + c.port + "\"");
    EnetTestServer server;
    TestMainEnd main;
    main.joinTestServer(server, remoteWorldData(c.port));
    main.post(LOGIC_INPUT_DOWNLOAD_SERVER_FILES, new std::vector<ModNameAndVersion>());
    ASSERT_TRUE(main.waitForOutput(LOGIC_OUTPUT_JOIN_REFUSED, 20.0)) << main.logicLog();
    EXPECT_EQ(main.last(LOGIC_OUTPUT_JOIN_REFUSED).refusal->reason, "The server does not share its files.");
    EXPECT_EQ(main.count(LOGIC_OUTPUT_READY_TO_LOAD_WORLD), 0u);
    EXPECT_EQ(main.logic().fileDownloader, nullptr);
    EXPECT_EQ(containsPart(main.logicLog(), "ERROR:The server's file server port"), c.logsThePort);
    main.destroyLogic();
  }
  EXPECT_EQ(http.requestCount(), 0);
}

// The file server trickles a byte every 100 ms for up to 15 s (it lets go once the client has
// gone); the downloader keeps its default waits, so only the cancel ends the download in time.
TEST_F(FilesTest, DestroyingTheLogicObjectCancelsADownloadFromASlowServerAndEndsPromptly) {
  using std::chrono::milliseconds;
  std::atomic<int> answered{0};
  RawHttpServer trickling([&](int socket) {
    ++answered;
    if (!RawHttpServer::sendBytes(socket, "HTTP/1.0 200 OK\r\nContent-Length: 573552\r\n\r\n")) return;
    RawHttpServer::holdOpen(socket, milliseconds(15000), milliseconds(100));
  });
  EnetTestServer server;
  TestMainEnd main;
  main.joinTestServer(server, remoteWorldData(trickling.portText()));
  const std::string cache = main.worldFolder("terrainPreGenCache");
  main.post(LOGIC_INPUT_DOWNLOAD_SERVER_FILES, new std::vector<ModNameAndVersion>());
  // Under way: the cache's request was answered and its body has begun to trickle in.
  ASSERT_TRUE(main.pumpUntil([&] { return answered > 0 && main.count(LOGIC_OUTPUT_LOAD_STATE) > 0; }, 20.0))
      << main.logicLog();
  main.pumpUntil([] { return false; }, 0.5);
  ASSERT_TRUE(fileExistsAtPath(cache + ".tmp"));
  const auto start = std::chrono::steady_clock::now();
  main.destroyLogic();
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3000));
  EXPECT_EQ(main.count(LOGIC_OUTPUT_JOIN_REFUSED), 0u);
  EXPECT_EQ(answered, 1);  // the type map was not asked for
  EXPECT_FALSE(fileExistsAtPath(cache));
  EXPECT_FALSE(fileExistsAtPath(cache + ".tmp"));
  EXPECT_TRUE(containsPart(main.logicLog(), "The download of terrainPreGenCache was cancelled."));
}

}  // namespace
}  // namespace logic_test
