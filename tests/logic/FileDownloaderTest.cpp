// The download client against a real civetweb server on loopback, and against a raw one that
// sends what a proper server never does.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/TestSupport.h"
#include "foundation/Files.h"
#include "foundation/LogCapture.h"
#include "foundation/Paths.h"
#include "logic/FileDownloader.h"
#include "logic/LogicTestSupport.h"
#include "server/LANHTTPServer.h"

namespace {

using logic_test::HttpTestServer;

// The no-progress wait given to the downloaders; the timing checks allow from this value up to
// this value plus 2000 ms.
constexpr int kTestTimeoutMilliseconds = 300;

class FileDownloaderTest : public testing::Test {
 protected:
  // Each test gets a fresh server root holding `mods/my mod_1.0.zip`, a downloader on that server,
  // and a folder of its own named after the test.
  void SetUp() override {
    std::string root = pelmora_test::makeTempDir("pelmora-http-root");
    createDirectoriesIfNeededForDirPath(root + "/mods");
    writeToFile(root + "/mods/my mod_1.0.zip", "zip bytes of my mod");
    server = std::make_unique<HttpTestServer>(root);
    downloader = std::make_unique<FileDownloader>("127.0.0.1", server->portText());
    downloader->timeoutMilliseconds = kTestTimeoutMilliseconds;
    // The folder lies under the save path because downloads to any other place are refused (see
    // the last test).
    folder = getSavePath(std::string("downloads/") +
                         testing::UnitTest::GetInstance()->current_test_info()->name() + "/");
    createDirectoriesIfNeededForDirPath(folder);
  }

  bool logged(const std::string& line) const {
    for (const std::string& message : log.messages())
      if (message == line) return true;
    return false;
  }
  // `rfind(start, 0) == 0` holds only when `start` is a prefix of the message.
  bool loggedStartingWith(const std::string& start) const {
    for (const std::string& message : log.messages())
      if (message.rfind(start, 0) == 0) return true;
    return false;
  }

  foundation_test::LogCapture log;
  std::unique_ptr<HttpTestServer> server;
  std::unique_ptr<FileDownloader> downloader;
  std::string folder;  // below the save folder, ends in "/"
};

// Letters, digits, `-`, `.`, `_`, `~` and `/` stay as they are. Every other byte, including CR,
// LF, `%`, a byte of 0x7f or above and NUL, becomes `%` plus two upper-case hex digits.
TEST(PercentEncodeURLPath, KeepsUnreservedBytesAndSlashesAndEncodesTheRest) {
  struct Case {
    std::string path;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"mods/forest_1.2.zip", "mods/forest_1.2.zip"},
      {"terrainPreGenCache", "terrainPreGenCache"},
      {"typeMap_3", "typeMap_3"},
      {"~a-Z.9_", "~a-Z.9_"},
      {"mods/my mod_1.0.zip", "mods/my%20mod_1.0.zip"},
      {"a\r\nX-Evil: 1", "a%0D%0AX-Evil%3A%201"},
      {"100%?#&+", "100%25%3F%23%26%2B"},
      {"\xc3\xbc\x7f", "%C3%BC%7F"},
      {std::string("nul\0byte", 8), "nul%00byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(percentEncodeURLPath(c.path), c.encoded) << c.path;
}

// Every download goes through `target + ".tmp"`, and that file must be gone afterwards whether or
// not the download succeeded.
TEST_F(FileDownloaderTest, AnEmptyBodyMakesAnEmptyFile) {
  const std::string target = folder + "empty";
  EXPECT_TRUE(downloader->download("test/empty", target));
  EXPECT_EQ(fileSizeAtPath(target), 0);
  EXPECT_FALSE(fileExistsAtPath(target + ".tmp"));
}

TEST_F(FileDownloaderTest, ALargeBodyArrivesInLoggedChunksOfAtMostOneMebibyte) {
  const std::string target = folder + "big";
  ASSERT_TRUE(downloader->download("test/big", target));
  EXPECT_TRUE(pelmora_test::fileContents(target) == HttpTestServer::bigBody());
  EXPECT_FALSE(fileExistsAtPath(target + ".tmp"));

  long long total = 0;
  int chunks = 0;
  for (const std::string& line : log.messages()) {
    int size = 0;
    // The pattern must match the downloader's log text exactly as it is spelled; lines that do not
    // match are skipped.
    if (std::sscanf(line.c_str(), "receieved %d bytes", &size) != 1) continue;
    EXPECT_GT(size, 0);
    EXPECT_LE(size, 1048576);
    total += size;
    ++chunks;
  }
  EXPECT_EQ(total, static_cast<long long>(HttpTestServer::bigBody().size()));
  // With chunks of at most 1048576 bytes, three or more chunks also require the body to be larger
  // than 2 MiB.
  EXPECT_GE(chunks, 3);
}

// With no Content-Length, the body is read until the server closes the connection.
TEST_F(FileDownloaderTest, ABodyWithoutLengthEndsWithTheConnection) {
  const std::string target = folder + "nolength";
  EXPECT_TRUE(downloader->download("test/nolength", target));
  EXPECT_EQ(pelmora_test::fileContents(target), "no length given");
}

TEST_F(FileDownloaderTest, PathsArePercentEncodedSoTheyReachTheServerWhole) {
  // The file server finds the file by its decoded name.
  const std::string target = folder + "my mod_1.0.zip";
  ASSERT_TRUE(downloader->download("mods/my mod_1.0.zip", target));
  EXPECT_EQ(pelmora_test::fileContents(target), "zip bytes of my mod");

  // What the server read: the whole name in the request target and no header at all.
  for (const std::string name : {"mods/forest_1.2.zip", "my mod_1.0.zip", "a\r\nX-Evil: 1",
                                 "b HTTP/1.0\r\nHost: elsewhere\r\n\r\n"}) {
    // The echo path answers with the request line the server read. An unencoded CR LF or space in
    // the name would have split that line, so an echo that shows the whole name proves it arrived
    // as one target.
    SCOPED_TRACE(name);
    const std::string echoed = folder + "echo";
    ASSERT_TRUE(downloader->download("test/echo/" + name, echoed));
    EXPECT_EQ(pelmora_test::fileContents(echoed), "GET /test/echo/" + name + " HTTP/1.0\n");
  }
}

// The served files include one containing a NUL byte (11 bytes in all) and one of 10242 * 56 =
// 573552 bytes.
TEST_F(FileDownloaderTest, TheWorldsFileServerServesEveryKindOfServerFile) {
  const std::string base = pelmora_test::makeTempDir("pelmora-world-http");
  const std::string publicFolder = base + "/http/public/";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"mods/my mod_1.0.zip", std::string("PK\x03\x04my\0mod", 11)},
      {"mods/forest_1.2.zip", "PK forest"},
      {"terrainPreGenCache", std::string(10242 * 56, '\x5a')},
      {"typeMap_3", "type map"},
  };
  for (const auto& [name, contents] : files) {
    createDirectoriesIfNeededForFilePath(publicFolder + name);
    writeToFile(publicFolder + name, contents);
  }
  // Binding to port 0 lets the system choose the port, which `listeningPort()` then reports.
  auto fileServer = std::make_unique<LANHTTPServer>(nullptr, publicFolder, base + "/http/", "127.0.0.1:0");
  ASSERT_TRUE(fileServer->isRunning());
  FileDownloader worldDownloader("127.0.0.1", std::to_string(fileServer->listeningPort()));

  for (const auto& [name, contents] : files) {
    SCOPED_TRACE(name);
    const std::string target = folder + fileNameFromPath(name);
    EXPECT_TRUE(worldDownloader.download(name, target));
    EXPECT_TRUE(pelmora_test::fileContents(target) == contents);
  }
  EXPECT_FALSE(worldDownloader.download("mods/none_1.0.zip", folder + "none_1.0.zip"));
  EXPECT_TRUE(logged("Failed to download file, got response:404 Not Found"));

  // The waker is alive while the server is destroyed and goes only at the end of the scope.
  logic_test::ListenerWaker waker(fileServer->listeningPort());
  fileServer.reset();
}

TEST_F(FileDownloaderTest, ANotFoundAnswerLeavesNoFile) {
  const std::string target = folder + "missing_1.0.zip";
  EXPECT_FALSE(downloader->download("mods/missing_1.0.zip", target));
  EXPECT_TRUE(logged("Failed to download file, got response:404 Not Found"));
  EXPECT_FALSE(fileExistsAtPath(target));
  EXPECT_FALSE(fileExistsAtPath(target + ".tmp"));
}

TEST_F(FileDownloaderTest, AMissingFolderIsReported) {
  const std::string target = folder + "no/such/folder/file";
  EXPECT_FALSE(downloader->download("test/empty", target));
  EXPECT_TRUE(logged("Failed to download file, file save location not found:" + target));
}

// Each case rewrites the earlier file and then fails. The file must keep its old contents, and the
// two timeout cases must take between 300 and 2300 ms.
TEST_F(FileDownloaderTest, AFailedDownloadLeavesTheEarlierFileAsItWas) {
  struct Case {
    const char* remotePath;
    const char* errorStart;  // the ERROR line it must log
    bool waitsForTheTimeout;
  };
  const std::vector<Case> cases = {
      {"test/cutoff", "ERROR:The download of test/cutoff ended after 10 of 1000 bytes.", false},
      {"test/silent", "ERROR:No response from http server", true},
      {"test/stall", "ERROR:The download of test/stall received nothing for 300 ms", true},
      {"mods/missing_1.0.zip", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remotePath);
    const std::string target = folder + "earlier";
    writeToFile(target, "the earlier file");
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(downloader->download(c.remotePath, target));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(pelmora_test::fileContents(target), "the earlier file");
    EXPECT_FALSE(fileExistsAtPath(target + ".tmp"));
    if (c.errorStart) {
      EXPECT_TRUE(loggedStartingWith(c.errorStart));
    }
    if (c.waitsForTheTimeout) {
      EXPECT_GE(waited, std::chrono::milliseconds(kTestTimeoutMilliseconds));
      EXPECT_LT(waited, std::chrono::milliseconds(kTestTimeoutMilliseconds + 2000));
    }
  }
}

TEST_F(FileDownloaderTest, OnlyAWholeBodyReplacesTheEarlierFile) {
  using logic_test::RawHttpServer;
  // Each case must end in under 2700 ms, the 700 ms deadline plus slack.
  const std::string noLength = "HTTP/1.0 200 OK\r\n\r\n";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    RawHttpServer::Answer answer;
    const char* errorStart;  // the ERROR line; null: the download succeeds
    const char* body;        // what the file then holds
  };
  const std::vector<Case> cases = {
      {"a chunked body cut short",
       [&](int socket) { RawHttpServer::sendBytes(socket, chunked + "5\r\nhello\r\n3\r\nab"); },
       "ERROR:The download of raw came with Transfer-Encoding \"chunked\"", nullptr},
      {"a chunk size of 2^64 - 1",
       [&](int socket) { RawHttpServer::sendBytes(socket, chunked + "FFFFFFFFFFFFFFFF\r\nabc"); },
       "ERROR:The download of raw came with Transfer-Encoding \"chunked\"", nullptr},
      {"a negative chunk size",
       [&](int socket) { RawHttpServer::sendBytes(socket, chunked + "-5\r\nabc\r\n0\r\n\r\n"); },
       "ERROR:The download of raw came with Transfer-Encoding \"chunked\"", nullptr},
      {"a body without length ended by a reset",
       [&](int socket) {
         RawHttpServer::sendBytes(socket, noLength + "the first part of a body");
         // The pause lets the first part arrive before the reset, so the case differs from an
         // orderly close.
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
         RawHttpServer::resetOnClose(socket);
       },
       "ERROR:The download of raw broke off after", nullptr},
      {"a slow trickle",
       [&](int socket) {
         RawHttpServer::sendBytes(socket, noLength);
         while (RawHttpServer::sendBytes(socket, "x")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
       },
       "ERROR:The download of raw took longer than 700 ms; giving up.", nullptr},
      {"a body without length past the bound",
       [&](int socket) { RawHttpServer::sendBytes(socket, noLength + std::string(5000, 'b')); },
       "ERROR:The download of raw is larger than the 4096 bytes a download may have", nullptr},
      {"a length past the bound",
       [&](int socket) { RawHttpServer::sendBytes(socket, "HTTP/1.0 200 OK\r\nContent-Length: 5000\r\n\r\nbbbb"); },
       "ERROR:The download of raw announces 5000 bytes, more than the 4096", nullptr},
      {"a negative length",
       [&](int socket) { RawHttpServer::sendBytes(socket, "HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\nbbbb"); },
       "ERROR:The download of raw came with an invalid Content-Length.", nullptr},
      {"two lengths that differ",
       [&](int socket) {
         // Header names are matched without regard to case, so these are two lengths, 4 and 2.
         // Because they differ, both are rejected.
         RawHttpServer::sendBytes(socket, "HTTP/1.0 200 OK\r\nContent-Length: 4\r\ncontent-length: 2\r\n\r\nbbbb");
       },
       "ERROR:The download of raw came with an invalid Content-Length.", nullptr},
      {"a body without length closed in order",
       [&](int socket) { RawHttpServer::sendBytes(socket, noLength + "a whole body"); }, nullptr, "a whole body"},
      {"bytes past the length",
       [&](int socket) {
         // The spaces around 4 are accepted, and only the first four bytes, "body", are kept.
         RawHttpServer::sendBytes(socket, "HTTP/1.0 200 OK\r\ncontent-length:  4 \r\n\r\nbodytrailing garbage");
       },
       nullptr, "body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer raw(c.answer);
    FileDownloader client("127.0.0.1", raw.portText());
    client.timeoutMilliseconds = kTestTimeoutMilliseconds;
    client.deadlineMilliseconds = 700;
    client.maxBodyBytes = 4096;
    const std::string target = folder + "earlier";
    writeToFile(target, "the earlier file");
    const auto start = std::chrono::steady_clock::now();
    // A case succeeds exactly when it names no error line.
    EXPECT_EQ(client.download("raw", target), c.errorStart == nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700 + 2000));
    EXPECT_EQ(pelmora_test::fileContents(target), c.body ? c.body : "the earlier file");
    EXPECT_FALSE(fileExistsAtPath(target + ".tmp"));
    if (c.errorStart) {
      EXPECT_TRUE(loggedStartingWith(c.errorStart)) << c.errorStart;
    }
  }
}

TEST_F(FileDownloaderTest, AFailedWriteFailsTheDownload) {
  if (!fileExistsAtPath("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string target = folder + "big";
  // Writes to `/dev/full` fail, so every chunk written through the `.tmp` link fails. The link
  // itself must be removed afterwards.
  ASSERT_EQ(symlink("/dev/full", (target + ".tmp").c_str()), 0);
  EXPECT_FALSE(downloader->download("test/big", target));
  EXPECT_TRUE(loggedStartingWith("ERROR:Failed to write the download to " + target + ".tmp"));
  EXPECT_FALSE(fileExistsAtPath(target));
  EXPECT_FALSE(fileExistsAtPath(target + ".tmp"));
}

// A refused port and a port that never answers both log the connect failure, but only the second
// also logs the ERROR line. Both end within 2300 ms.
TEST_F(FileDownloaderTest, AServerThatCannotBeReachedFailsTheDownload) {
  logic_test::RefusingPort refusing;
  logic_test::UnansweredPort unanswered;
  struct Case {
    const char* name;
    std::string portText;
    bool timesOut;
  };
  for (const Case& c : std::vector<Case>{{"refused", refusing.portText(), false},
                                         {"never answered", unanswered.portText(), true}}) {
    SCOPED_TRACE(c.name);
    FileDownloader unreachable("127.0.0.1", c.portText);
    unreachable.timeoutMilliseconds = kTestTimeoutMilliseconds;
    const std::string target = folder + "unreachable";
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(unreachable.download("test/empty", target));
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(kTestTimeoutMilliseconds + 2000));
    EXPECT_TRUE(loggedStartingWith("Failed to connect to http server at host:127.0.0.1:" +
                                   c.portText + ". "));
    EXPECT_EQ(loggedStartingWith("ERROR:No connection to http server at host:127.0.0.1:" +
                                 c.portText),
              c.timesOut);
    EXPECT_FALSE(fileExistsAtPath(target));
  }
}

// The downloader keeps its default waits (30 s without progress, 30 min in all): only the cancel
// can end these downloads within moments.
TEST_F(FileDownloaderTest, ACancelFromAnotherThreadEndsAWaitingDownloadAtOnceAndEveryLaterOne) {
  using logic_test::RawHttpServer;
  using std::chrono::milliseconds;
  logic_test::UnansweredPort unanswered;
  // Each server holds its connection for at most 15 s, and lets go as soon as the client has gone.
  RawHttpServer silent([](int socket) { RawHttpServer::holdOpen(socket, milliseconds(15000)); });
  RawHttpServer trickling([](int socket) {
    if (!RawHttpServer::sendBytes(socket, "HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n")) return;
    RawHttpServer::holdOpen(socket, milliseconds(15000), milliseconds(100));
  });
  struct Case {
    const char* name;
    std::string portText;
  };
  const std::vector<Case> cases = {
      {"waiting for the connection", unanswered.portText()},
      {"waiting for the response head", silent.portText()},
      {"in a body that trickles", trickling.portText()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileDownloader client("127.0.0.1", c.portText);
    const std::string target = folder + "cancelled";
    writeToFile(target, "the earlier file");
    std::atomic<bool> finished{false};
    bool result = true;
    bool loggedCancel = false;
    std::thread downloading([&] {
      foundation_test::LogCapture threadLog;  // the download logs on this thread
      result = client.download("raw", target);
      loggedCancel = threadLog.contains(":The download of raw was cancelled.");
      finished = true;
    });
    // After 400 ms the download must still be waiting; otherwise the cancel would prove nothing.
    std::this_thread::sleep_for(milliseconds(400));
    EXPECT_FALSE(finished);
    const auto cancelledAt = std::chrono::steady_clock::now();
    client.cancel();
    // Polls for up to 5 s, so a download that ignores the cancel still ends the loop before the
    // join.
    while (!finished && std::chrono::steady_clock::now() - cancelledAt < milliseconds(5000)) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    const auto took = std::chrono::steady_clock::now() - cancelledAt;
    downloading.join();
    EXPECT_LT(took, milliseconds(1000));
    EXPECT_FALSE(result);
    EXPECT_TRUE(loggedCancel);
    EXPECT_EQ(pelmora_test::fileContents(target), "the earlier file");
    EXPECT_FALSE(fileExistsAtPath(target + ".tmp"));
  }
  // A cancelled downloader makes no further request.
  FileDownloader client("127.0.0.1", server->portText());
  // The cancel comes before any download, and `requestCount() == 0` shows that the server never
  // saw a request.
  client.cancel();
  EXPECT_TRUE(client.cancelled());
  EXPECT_FALSE(client.download("test/empty", folder + "after"));
  EXPECT_EQ(server->requestCount(), 0);
  EXPECT_FALSE(fileExistsAtPath(folder + "after"));
}

// Downloaders made with one cancellation all stop with it.
TEST_F(FileDownloaderTest, ASharedCancellationStopsEveryDownloaderThatHoldsIt) {
  auto cancellation = std::make_shared<DownloadCancellation>();
  FileDownloader first("127.0.0.1", server->portText(), cancellation);
  FileDownloader second("127.0.0.1", server->portText(), cancellation);
  EXPECT_TRUE(first.download("test/empty", folder + "before"));
  cancellation->cancel();
  // A second cancel on the same cancellation changes nothing.
  cancellation->cancel();  // a second cancel changes nothing
  EXPECT_FALSE(first.download("test/empty", folder + "first"));
  EXPECT_FALSE(second.download("test/empty", folder + "second"));
  EXPECT_TRUE(second.cancelled());
  // The single request is the one made by `first` before the cancel.
  EXPECT_EQ(server->requestCount(), 1);
}

TEST_F(FileDownloaderTest, ALocalPathOutsideTheSaveFolderIsRefusedBeforeAnyRequest) {
  const std::string outside = pelmora_test::makeTempDir("pelmora-outside");
  // The refused targets are parent steps, `./`, another folder, a relative path, the save folder
  // itself, a path ending in `/`, and the folder with its leading `/` removed, which makes it
  // relative.
  const std::vector<std::string> targets = {
      folder + "../escaped",      folder + "./here",     folder + "sub/../../escaped",
      outside + "/file",          "relative/file",       getSavePath(""),
      folder + "a folder name/",  folder.substr(1) + "x",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(downloader->download("test/empty", target));
    EXPECT_TRUE(loggedStartingWith("ERROR:Refusing to download \"test/empty\""));
  }
  // Every refusal happens before any request is sent, and nothing is written outside the folder.
  EXPECT_EQ(server->requestCount(), 0);
  EXPECT_TRUE(getDirectoryContents(outside).empty());
  EXPECT_FALSE(fileExistsAtPath(folder + "../escaped"));
}

}  // namespace
