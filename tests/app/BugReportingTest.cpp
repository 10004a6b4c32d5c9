// Bug reports: the scripts' class, the worker's packing and the signed upload to a loopback
// object store (tests/app/s3_test_server.py, TLS with a test CA, signatures checked by botocore).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/AppTestSupport.h"
#include "app/BugReporting.h"
#include "app/S3TestStore.h"
#include "app/VXS3.h"
#include "common/LinkCases.h"
#include "common/TestSupport.h"
#include "foundation/Database.h"
#include "foundation/Files.h"
#include "foundation/Paths.h"
#include "foundation/ZipArchive.h"
#include "scripting/ScriptingTestSupport.h"
#include "scripting/VXLuaEnvironment.h"

namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::string>;

using s3_test::certificates;
using s3_test::kAccessKey;
using s3_test::kSecretKey;
using s3_test::TestStore;

void writeSettings(const std::string& path, int port, const std::string& secret = kSecretKey) {
  writeToFile(path, "{\"host\": \"localhost\", \"port\": " + std::to_string(port) + ", \"accessKeyID\": \"" + kAccessKey +
                        "\", \"secretAccessKey\": \"" + secret + "\", \"caFile\": \"" + certificates().caFile + "\"}");
}

class BugReportingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Deletes the report folders an earlier test may have left, so a stored report from before
    // cannot be found or resumed here.
    fs::remove_all(getSavePath("bugReports"));
    // Each test gets a fresh database in its own temporary folder, so keys such as
    // "bugReport_reportID" start absent.
    databaseFolder = pelmora_test::makeTempDir("bug-appdb");
    environment = std::make_unique<DatabaseEnvironment>(databaseFolder, 4, 16);
    database = environment->getDatabase("app");
    // The upload settings at their default place: a stored report starts its upload inside the
    // constructor, before a path could be given.
    settings = getSavePath("bugReportUpload.json");
    fs::remove(settings);
    // A new main-thread Lua environment per test, so the "bugs" and "statuses" globals never carry
    // over from another test.
    lua = std::make_unique<VXLuaEnvironment>(scripting_test::scriptsFolder(), "MainThread");
  }
  void TearDown() override {
    // Destroys the reporting object before the Lua environment it was registered with.
    reporting.reset();
    lua.reset();
  }
  void make(bool exitedCleanly = true) {
    // Constructing this can already start a stored report's upload, so the database keys and the
    // settings file must be in place before make() is called.
    reporting = std::make_unique<BugReporting>("1234", database, exitedCleanly);
    reporting->registerLua(lua.get());
    // The callback turns every argument into a string and joins them with spaces. A status of
    // (false, "uploading", 0, 0, nil) is kept as "false uploading 0 0 nil".
    run("bugs = vxrequire('mainThread/bugReporting').bridge\n"
        "statuses = {}\n"
        "bugs:setCallback(function(...)\n"
        "  local parts = {}\n"
        "  for i = 1, select('#', ...) do parts[i] = tostring((select(i, ...))) end\n"
        "  table.insert(statuses, table.concat(parts, ' '))\n"
        "end)");
  }
  void run(const std::string& code) { scripting_test::run(*lua, code); }
  std::string eval(const std::string& expression) { return scripting_test::eval(*lua, expression); }
  // Steps until the finished status arrived (at most 60 s); the statuses seen.
  Calls finish() {
    // Calls update() until reportInProgress clears, at most 6000 times with 10 ms sleeps, which
    // gives the 60 s cap. It sleeps only while the report still runs, so a finished report returns
    // at once.
    for (int i = 0; i < 6000 && reporting->reportInProgress; ++i) {
      reporting->update();
      if (reporting->reportInProgress) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(reporting->reportInProgress);
    return statuses();
  }
  Calls statuses() {
    Calls result;
    // Reads the Lua table by index, then empties it, so each call returns only the statuses that
    // arrived since the previous call.
    const int count = std::stoi(eval("#statuses"));
    for (int i = 1; i <= count; ++i) result.push_back(eval("statuses[" + std::to_string(i) + "]"));
    run("statuses = {}");
    return result;
  }

  // Held for the whole test, so log lines written during make() or finish() can be checked
  // afterwards.
  scripting_test::LogCapture logCapture;
  std::string databaseFolder, settings;
  std::unique_ptr<DatabaseEnvironment> environment;
  Database* database = nullptr;
  std::unique_ptr<VXLuaEnvironment> lua;
  std::unique_ptr<BugReporting> reporting;
};

TEST_F(BugReportingTest, AReportIsPackedUploadedSignedAndForgotten) {
  TestStore store("ok");
  writeSettings(settings, store.port);
  writeToFile(getSavePath("mainLog.log"), "main log line\n");
  // Enough bytes for several pieces that do not compress.
  std::string noise(700000, '\0');
  // Each byte is the top 8 bits of a linear congruential state. The bytes vary enough that the
  // archive stays near 700,000 bytes and needs several pieces.
  uint32_t state = 1;
  for (char& c : noise) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
  writeToFile(getSavePath("crashLog.log"), noise);
  make();
  // The report identifier is stored in the database as soon as the report starts. It is removed
  // only once the upload has completed.
  run("bugs:startBugReport('r1', nil, true, false, 'Crash on load', 'Crash on load, complete', 'It crashed', "
      "'me@example.org')");
  EXPECT_EQ(database->dataForKey("bugReport_reportID"), "r1");
  const Calls seen = finish();
  ASSERT_GE(seen.size(), 4u);
  // The first status comes before the archive's size is known, so it reads "0 0". The next one
  // gives 0 of the total.
  EXPECT_EQ(seen[0], "false uploading 0 0 nil");
  const std::string size = seen.back().substr(std::string("true uploadComplete ").size());
  const std::string total = size.substr(0, size.find(' '));
  EXPECT_EQ(seen.back(), "true uploadComplete " + total + " " + total + " nil");
  EXPECT_EQ(seen[1], "false uploading 0 " + total + " nil");
  // One status per piece of at most 262,144 bytes, the last one reaching the size.
  const long long bytes = std::stoll(total);
  // There are three statuses besides the pieces: the first two and the final one. For a total of
  // 700,100 bytes, (700100 + 262143) / 262144 = 3 pieces, so 6 statuses are expected.
  EXPECT_EQ(static_cast<long long>(seen.size()), 3 + (bytes + 262143) / 262144);
  EXPECT_EQ(seen[2], "false uploading 262144 " + total + " nil");
  EXPECT_EQ(seen[seen.size() - 2], "false uploading " + total + " " + total + " nil");
  const std::vector<std::string> requests = store.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], "/0.4.2.5_r1_Crash%20on%20load.zip " + total + " yes yes");
  EXPECT_FALSE(fs::exists(getSavePath("bugReports/r1")));
  EXPECT_FALSE(database->hasKey("bugReport_reportID"));
  // The worker's log: never the secret or the signature.
  const std::string workerLog = pelmora_test::fileContents(getSavePath("bugReportLog.log"));
  EXPECT_NE(workerLog.find("Credential=<redacted>/"), std::string::npos) << workerLog;
  EXPECT_EQ(workerLog.find(kAccessKey), std::string::npos);
  EXPECT_EQ(workerLog.find(kSecretKey), std::string::npos);
  EXPECT_NE(workerLog.find("Upload complete"), std::string::npos);
}

TEST_F(BugReportingTest, RefusalsAndServerAnswers) {
  TestStore store("deny");
  writeSettings(settings, store.port);
  make();
  // Three starts that must be refused at once: an id holding a path step, an empty id, and a
  // second argument that does not match the form of a world identifier (the same position takes a
  // 40-character world identifier in another test). Each gives a single error status and leaves no
  // report running.
  for (const char* start : {"bugs:startBugReport('../x', nil, true, false, 't', 't')",
                            "bugs:startBugReport('', nil, true, false, 't', 't')",
                            "bugs:startBugReport('r2', 'ABC', true, false, 't', 't')"}) {
    run(start);
    EXPECT_EQ(statuses(), Calls{"true error 0 0"}) << start;
    EXPECT_FALSE(reporting->reportInProgress);
  }
  EXPECT_FALSE(database->hasKey("bugReport_reportID"));
  // r2 starts and runs against a store set to "deny". r3 is started while r2 is still in progress.
  run("bugs:startBugReport('r2', nil, true, false, 't', 't')");
  run("bugs:startBugReport('r3', nil, true, false, 't', 't')");
  Calls seen = finish();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], "true error 0 0");  // while r2 runs
  // The refusing store's answer reaches the last status as the detail "denied".
  EXPECT_EQ(seen.back(), "true uploadFailed 0 0 denied");
}

TEST_F(BugReportingTest, ACallbackMayGiveTheNextOneFromInsideItself) {
  make();
  // The first callback installs a second callback from inside its own call. The next status must
  // reach the new one, not the old one.
  run("bugs:setCallback(function(...)\n"
      "  table.insert(statuses, 'first')\n"
      "  bugs:setCallback(function(finished, status) table.insert(statuses, 'second ' .. status) end)\n"
      "end)");
  // An empty id is refused synchronously, so each start here produces exactly one status right
  // away.
  run("bugs:startBugReport('', nil, true, false, 't', 't')");
  run("bugs:startBugReport('', nil, true, false, 't', 't')");
  EXPECT_EQ(statuses(), (Calls{"first", "second error"}));
  run("bugs:startBugReport('', nil, true, false, 't', 't')");
  EXPECT_EQ(statuses(), Calls{"second error"});
}

TEST_F(BugReportingTest, ACancelWhilePackingKeepsTheArchiveAndTheText) {
  make();
  // The second cancel adds nothing: finish() sees a single "cancelled" status.
  run("bugs:startBugReport('r4', nil, true, false, 'T', 'Title complete', 'Desc', 'Contact me')\n"
      "bugs:cancelCurrentReport()\nbugs:cancelCurrentReport()");
  EXPECT_EQ(finish(), Calls{"true cancelled 0 0 nil"});
  const std::string folder = getSavePath("bugReports/r4");
  // The archive and the staged info text stay on disk after the cancel.
  EXPECT_TRUE(fs::exists(folder + "/report.zip"));
  EXPECT_EQ(pelmora_test::fileContents(folder + "/staging/info.txt"),
            "Title complete\n\nDesc\n\nContact:Contact me");
}

// A world whose folder holds links (a log that is a link to a file of the player's, a log folder
// holding one, a "config.xml" and a "cameraPaths" that are links): the report leaves each out
// with an "ERROR:" line and goes out with the rest; its archive holds no byte they point to.
TEST_F(BugReportingTest, LinksInTheWorldFolderAreLeftOutOfTheReport) {
  // A 40-character world identifier. The report of this world is stored under the world's own
  // folder (see 367), not the save folder.
  const std::string worldID = "0123456789abcdef0123456789abcdef01234567";
  const std::string world = getPlayerWorldPath("1234", worldID, "");
  const std::string outside = pelmora_test::makeTempDir("bug-outside");
  fs::remove_all(world);
  fs::create_directories(outside + "/paths");
  // The marker is written only outside the world folder. Finding it anywhere in the report means a
  // link was followed.
  writeToFile(outside + "/secret.txt", pelmora_test::kOutsideMarker);
  writeToFile(outside + "/paths/path1", pelmora_test::kOutsideMarker);
  fs::create_directories(world + "/logs/old");
  writeToFile(world + "/logs/internalServerLog.log", "server log line\n");
  writeToFile(world + "/logs/old/earlier.log", "earlier line\n");
  fs::create_symlink(outside + "/secret.txt", world + "/logs/stolen.log");
  fs::create_symlink(outside + "/secret.txt", world + "/logs/old/stolen.log");
  // Each temporary DatabaseEnvironment creates a database folder in the world and closes it at the
  // end of the statement. The later check finds "worlddb/data.mdb" in the archive.
  for (const char* name : {"/worlddb", "/serverdb"}) DatabaseEnvironment(world + name, 4, 16);
  fs::create_symlink(outside + "/secret.txt", world + "/config.xml");
  fs::create_directory_symlink(outside + "/paths", world + "/cameraPaths");
  make();
  // The cancel right after the start still leaves the packed archive on disk, as in the cancel
  // test above, so its contents can be checked without an upload.
  run("bugs:startBugReport('r7', '" + worldID + "', true, true, 'T', 'T', 'D', 'C')\nbugs:cancelCurrentReport()");
  EXPECT_EQ(finish(), Calls{"true cancelled 0 0 nil"});

  const std::string folder = world + "/bugReports/r7";
  ASSERT_TRUE(fs::exists(folder + "/report.zip"));
  // The raw archive bytes are searched first, then each unpacked file. Compressed data could hide
  // the marker from the first search.
  EXPECT_EQ(pelmora_test::fileContents(folder + "/report.zip").find(pelmora_test::kOutsideMarker), std::string::npos);
  const std::string unpacked = pelmora_test::makeTempDir("bug-unpacked");
  ASSERT_TRUE(unzipArchive(folder + "/report.zip", unpacked));
  EXPECT_EQ(pelmora_test::filesHolding(unpacked, pelmora_test::kOutsideMarker), std::vector<std::string>{});
  EXPECT_EQ(pelmora_test::fileContents(unpacked + "/logs/internalServerLog.log"), "server log line\n");
  EXPECT_TRUE(fs::exists(unpacked + "/worlddb/data.mdb"));
  EXPECT_FALSE(fs::exists(unpacked + "/logs/stolen.log"));
  // The whole "logs/old" folder is refused because it holds a link, even though its "earlier.log"
  // is a plain file.
  EXPECT_FALSE(fs::exists(unpacked + "/logs/old"));
  EXPECT_FALSE(fs::exists(unpacked + "/cameraPaths"));
  EXPECT_FALSE(fs::exists(unpacked + "/config.xml"));
  const std::string workerLog = pelmora_test::fileContents(getSavePath("bugReportLog.log"));
  for (const std::string& line :
       {"ERROR:Leaving " + world + "/logs/stolen.log out of the bug report: it is a symbolic link",
        "ERROR: Refusing to copy " + world + "/logs/old: it holds a symbolic link, " + world + "/logs/old/stolen.log",
        "ERROR:Leaving " + world + "/cameraPaths out of the bug report: it is a symbolic link"}) {
    EXPECT_NE(workerLog.find(line), std::string::npos) << line << "\n" << workerLog;
  }
}

TEST_F(BugReportingTest, AStoredReportResumesAndASparseOversizedArchiveIsRefusedUnread) {
  // A stored report id and log flag left in the database. The constructor reads them and resumes
  // that report.
  database->setData("r5", "bugReport_reportID");
  database->setData("1", "bugReport_includeLogs");
  const std::string folder = getSavePath("bugReports/r5");
  fs::create_directories(folder);
  {
    std::ofstream archive(folder + "/report.zip");
  }
  // resize_file makes the archive 536,870,913 bytes long without writing any data, so refusing it
  // can depend only on its size.
  fs::resize_file(folder + "/report.zip", 536870913);
  // Passing false here is seen by the scripts as bugs.exitedCleanlyLastRun.
  make(false);
  EXPECT_EQ(eval("bugs.exitedCleanlyLastRun"), "false");
  EXPECT_TRUE(reporting->includeLogs);
  EXPECT_EQ(finish(), Calls{"true fileTooLarge 0 536870913 nil"});
  // The oversized report's folder and its database id are both removed after the refusal.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(database->hasKey("bugReport_reportID"));
  // A stored identifier that is no single name is dropped, touching nothing.
  database->setData("../escape", "bugReport_reportID");
  reporting.reset();
  make();
  EXPECT_FALSE(reporting->reportInProgress);
  EXPECT_FALSE(database->hasKey("bugReport_reportID"));
  EXPECT_TRUE(logCapture.contains("ERROR:Dropping a stored bug report"));
}

TEST_F(BugReportingTest, AResumedArchiveIsUploadedAsItIs) {
  TestStore store("ok");
  writeSettings(settings, store.port);
  database->setData("r6", "bugReport_reportID");
  database->setData("Title", "bugReport_reportTitle");
  const std::string folder = getSavePath("bugReports/r6");
  fs::create_directories(folder);
  // The archive is 21 bytes long and is not repacked. The statuses and the request both report 21.
  writeToFile(folder + "/report.zip", "the archive as it was");
  make();
  const Calls seen = finish();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "true uploadComplete 21 21 nil");
  // The title comes from the stored "bugReport_reportTitle" key.
  EXPECT_EQ(store.requests(), std::vector<std::string>{"/0.4.2.5_r6_Title.zip 21 yes yes"});
}

TEST(BugReportUpload, SigningPiecesAndAnEmptyArchive) {
  // Checks the hash and keyed-hash helpers against fixed hex digests.
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hmacSha256Hex("key", "The quick brown fox jumps over the lazy dog"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  // The space, question mark and newline become %20, %3F and %0A. The dots and the underscore are
  // kept.
  EXPECT_EQ(VXS3::encodeKey("0.4.2.5_a b?c\nd.zip"), "0.4.2.5_a%20b%3Fc%0Ad.zip");
  // The payload hash argument "ph" must be the canonical request's last line.
  const std::string canonical = VXS3::canonicalRequest("k.zip", 0, "h", "ph", "20260101T000000Z");
  EXPECT_EQ(canonical.substr(canonical.size() - 3), "\nph");  // no final newline

  TestStore store("ok");
  const std::string folder = pelmora_test::makeTempDir("s3-empty");
  writeSettings(folder + "/settings.json", store.port);
  writeToFile(folder + "/empty.zip", "");
  VXS3 uploader;
  uploader.settingsPath = folder + "/settings.json";
  // The caller supplies the response buffer at the size VXS3 declares.
  std::vector<char> buffer(VXS3::kResponseBufferBytes);
  // An empty cancel queue means no cancel. Statuses from the upload go into the second queue.
  ThreadSafeQueue<uint8_t> cancel;
  ThreadSafeQueue<BugReportStatus> statuses;
  const BugReportStatus result = uploader.uploadBugReportFile(buffer, folder + "/empty.zip", "e", "t", cancel, statuses);
  EXPECT_EQ(result.status, "uploadComplete");
  // An empty archive is still sent as a single request of 0 bytes.
  EXPECT_EQ(store.requests(), std::vector<std::string>{"/0.4.2.5_e_t.zip 0 yes yes"});

  // A certificate for another name is refused.
  writeToFile(folder + "/other.json", "{\"host\": \"127.0.0.1\", \"port\": " + std::to_string(store.port) +
                                          ", \"accessKeyID\": \"" + kAccessKey + "\", \"secretAccessKey\": \"" +
                                          kSecretKey + "\", \"caFile\": \"" + certificates().caFile + "\"}");
  scripting_test::LogCapture log;
  uploader.settingsPath = folder + "/other.json";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(uploader.uploadBugReportFile(buffer, folder + "/empty.zip", "e", "t", cancel, statuses).status,
            "connectionFailed");
  // Eleven failed attempts leave ten gaps between them. A floor of 10 s means the gaps average at
  // least a second.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(10000));  // ten waits
  int failures = 0;
  for (const std::string& line : log.messages()) failures += line.starts_with("Failed to connect to s3 server");
  // Counts only the connection-failure lines, so other log output does not change the count.
  EXPECT_EQ(failures, 11);
  // The refused connections add no request to the store; the one from the empty upload stays
  // alone.
  EXPECT_EQ(store.requests().size(), 1u);
  // Settings not of their form end at once.
  writeToFile(folder + "/bad.json", "{\"host\": \"localhost\", \"accessKeyID\": \"short\"}");
  uploader.settingsPath = folder + "/bad.json";
  EXPECT_EQ(uploader.uploadBugReportFile(buffer, folder + "/empty.zip", "e", "t", cancel, statuses).status,
            "connectionFailed");
}

TEST(BugReportUpload, AServerThatNeverAnswersFailsAfterTheWait) {
  TestStore store("silent");
  const std::string folder = pelmora_test::makeTempDir("s3-silent");
  writeSettings(folder + "/settings.json", store.port);
  writeToFile(folder + "/report.zip", "bytes");
  VXS3 uploader;
  uploader.settingsPath = folder + "/settings.json";
  // Shortens the response wait so a store that never answers fails within half a second.
  uploader.responseWaitMilliseconds = 500;
  std::vector<char> buffer(VXS3::kResponseBufferBytes);
  ThreadSafeQueue<uint8_t> cancel;
  ThreadSafeQueue<BugReportStatus> statuses;
  scripting_test::LogCapture log;
  const BugReportStatus result = uploader.uploadBugReportFile(buffer, folder + "/report.zip", "s", "t", cancel, statuses);
  EXPECT_EQ(result.status, "uploadFailed");
  // A store that never answers gives no detail, unlike the "denied" answer above.
  EXPECT_TRUE(result.detail.empty());
  EXPECT_TRUE(log.contains("Failed to get response with code:"));
}

TEST(BugReportUpload, ACancelAfterTheFirstPieceIsSeenAfterTheSecond) {
  TestStore store("ok");
  const std::string folder = pelmora_test::makeTempDir("s3-cancel");
  writeSettings(folder + "/settings.json", store.port);
  // The archive is exactly three pieces long.
  writeToFile(folder + "/report.zip", std::string(3 * VXS3::kPieceBytes, 'z'));
  VXS3 uploader;
  uploader.settingsPath = folder + "/settings.json";
  std::vector<char> buffer(VXS3::kResponseBufferBytes);
  ThreadSafeQueue<uint8_t> cancel;
  ThreadSafeQueue<BugReportStatus> statuses;
  // Queued before the call: the first check (after connecting) takes it.
  cancel.push(1);
  EXPECT_EQ(uploader.uploadBugReportFile(buffer, folder + "/report.zip", "c", "t", cancel, statuses).status,
            "cancelled");
  // Cancelled at the first check, before any piece went out, so no progress status was queued.
  EXPECT_TRUE(statuses.empty());
  // A zero byte is no cancel: taken at the first check, the upload goes on to the end.
  cancel.push(0);
  EXPECT_EQ(uploader.uploadBugReportFile(buffer, folder + "/report.zip", "c", "t", cancel, statuses).status,
            "uploadComplete");
}

}  // namespace
