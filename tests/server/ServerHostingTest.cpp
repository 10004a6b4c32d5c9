// Opening a world to the local network: the mods' archives, starting and stopping the host and the
// file server, and what the file server serves over loopback.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "ServerTestSupport.h"
#include "common/TestSupport.h"
#include "foundation/Files.h"
#include "server/LANHTTPServer.h"
#include "server/LANServerHost.h"

namespace server_test {
namespace {

// Missing parent folders are created first, so a nested path such as mods/forest/sub/b.txt can be
// written in one call; an existing file is overwritten.
void writeFile(const std::string& path, const std::string& contents) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

// An archive that cannot be opened gives an empty set; folder entries keep their trailing slash,
// as "sub/" does.
std::set<std::string> zipEntries(const std::string& path) {
  std::set<std::string> names;
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!archive) return names;
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) names.insert(zip_get_name(archive, static_cast<zip_uint64_t>(i), 0));
  zip_close(archive);
  return names;
}

size_t countLines(const LogCapture& log, const std::string& text) {
  std::string contents = log.contents();
  size_t count = 0;
  // Counts occurrences anywhere in the log, not whole lines; restarting at at + 1 also counts
  // overlapping matches, so "aa" in "aaa" counts 2.
  for (size_t at = contents.find(text); at != std::string::npos; at = contents.find(text, at + 1)) ++count;
  return count;
}

TestWorldSettings modsSettings() {
  TestWorldSettings settings;
  // forest and meadow are publishable, ghost has no folder, and the names ".." and "../x" and the
  // version "../2" are not plain file names, which gives the three refusals counted below.
  settings.mods = {{"forest", "1.2"}, {"meadow", ""}, {"ghost", "1"}, {"..", "1"}, {"../x", "1"}, {"stone", "../2"}};
  return settings;
}

void writeModFolders(ServerHarness& h) {
  writeFile(h.worldFolder("mods/forest/a.txt"), "A");
  writeFile(h.worldFolder("mods/forest/sub/b.txt"), "B");
  writeFile(h.worldFolder("mods/meadow/m.txt"), "M");
  writeFile(h.worldFolder("mods/stone/s.txt"), "S");
  // mods/../x resolves to this folder, so evil.txt is what the mod named "../x" would reach if its
  // name were accepted.
  writeFile(h.worldFolder("x/evil.txt"), "E");
}

TEST(LANPublishing, EachModWithAFolderBecomesOneArchiveThatIsNeverRebuilt) {
  LogCapture log;
  ServerHarness h(modsSettings());
  writeModFolders(h);
  h.server->publishModsForLAN();

  const std::string publicMods = h.worldFolder("http/public/mods");
  std::set<std::string> published;
  for (const std::string& name : getDirectoryContents(publicMods)) published.insert(name);
  // An archive is named name_version.zip, or name.zip when the version is empty.
  EXPECT_EQ(published, (std::set<std::string>{"forest_1.2.zip", "meadow.zip"}));
  EXPECT_EQ(zipEntries(publicMods + "/forest_1.2.zip"), (std::set<std::string>{"a.txt", "sub/", "sub/b.txt"}));
  EXPECT_EQ(zipEntries(publicMods + "/meadow.zip"), (std::set<std::string>{"m.txt"}));
  // Names and versions that are not plain file names are refused; a mod without a folder is not.
  EXPECT_EQ(countLines(log, "ERROR:Not publishing a mod"), 3u);
  EXPECT_EQ(countLines(log, "ghost"), 0u);

  const std::string before = pelmora_test::fileContents(publicMods + "/forest_1.2.zip");
  writeFile(h.worldFolder("mods/forest/c.txt"), "C");
  h.server->publishModsForLAN();
  // A file added after the first publish changes nothing, so an existing archive is kept byte for
  // byte.
  EXPECT_EQ(pelmora_test::fileContents(publicMods + "/forest_1.2.zip"), before);
}

TEST(LANHosting, StartsOnceStopsWhenStartedAndKeepsTheArchives) {
  LogCapture log;
  ServerHarness h(modsSettings());
  writeModFolders(h);
  // Port 0 lets the system pick a free loopback port, so this test does not depend on the default
  // port being free.
  h.server->fileServerPort = "127.0.0.1:0";

  // Stopping before any start does nothing and logs nothing.
  h.server->stopLANServer();
  EXPECT_FALSE(log.contains("LAN server"));

  h.server->startLANServer();
  h.server->startLANServer();
  EXPECT_EQ(countLines(log, "Starting LAN server"), 1u);
  // The second start is ignored, so both counts stay at one; the LAN host object still exists but
  // holds no host.
  EXPECT_EQ(countLines(log, "ERROR:Multiplayer is not supported."), 1u);
  ASSERT_NE(h.server->getLANHost(), nullptr);
  EXPECT_FALSE(h.server->getLANHost()->hasHost());
  EXPECT_EQ(h.server->getLANHost()->peerCount(), 0u);
  ASSERT_NE(h.server->getFileServer(), nullptr);
  EXPECT_TRUE(h.server->getFileServer()->isRunning());
  // runningFileServerPort gives the configured text, port 0 included, while listeningPort gives
  // the port actually bound.
  EXPECT_EQ(h.server->runningFileServerPort(), "127.0.0.1:0");
  // The published archive, byte for byte, over loopback.
  std::string response = httpGet(h.server->getFileServer()->listeningPort(), "/mods/forest_1.2.zip");
  EXPECT_EQ(httpStatus(response), 200);
  EXPECT_EQ(httpBody(response), pelmora_test::fileContents(h.worldFolder("http/public/mods/forest_1.2.zip")));

  h.server->stopLANServer();
  EXPECT_EQ(countLines(log, "Stopping LAN server"), 1u);
  EXPECT_EQ(h.server->getLANHost(), nullptr);
  EXPECT_EQ(h.server->getFileServer(), nullptr);
  EXPECT_EQ(h.server->runningFileServerPort(), "");
  // Stopping keeps the published archives on disk, and a later start finds them again.
  EXPECT_TRUE(fileExistsAtPath(h.worldFolder("http/public/mods/forest_1.2.zip")));

  h.server->startLANServer();
  EXPECT_EQ(countLines(log, "Starting LAN server"), 2u);
  EXPECT_EQ(countLines(log, "ERROR:Multiplayer is not supported."), 2u);
  EXPECT_TRUE(fileExistsAtPath(h.worldFolder("http/public/mods/forest_1.2.zip")));
}

TEST(LANHosting, TheDefaultPortIsToldToJoiningClientsWhileTheFileServerRuns) {
  LogCapture log;
  TestWorldSettings settings;
  settings.mods = {{"forest", "1.2"}};
  ServerHarness h(settings);
  writeFile(h.worldFolder("mods/forest/a.txt"), "A");
  h.server->startLANServer();
  RecordingClient client("abc");
  h.server->clientConnected(&client);
  InitialWorldData data;
  ASSERT_TRUE(decodeInitialWorldData(client.sent.at(0).body, data));

  // Another program may hold the port: then the file server is not kept and no port is told.
  if (log.contains("ERROR:Failed to start http server on port:16168")) {
    EXPECT_EQ(h.server->getFileServer(), nullptr);
    EXPECT_EQ(data.fileServerPort, "");
    return;
  }
  EXPECT_EQ(data.fileServerPort, "16168");
  ASSERT_NE(h.server->getFileServer(), nullptr);
  EXPECT_EQ(h.server->getFileServer()->listeningPort(), 16168);
  std::string response = httpGet(16168, "/mods/forest_1.2.zip");
  EXPECT_EQ(httpStatus(response), 200);
  EXPECT_EQ(httpBody(response), pelmora_test::fileContents(h.worldFolder("http/public/mods/forest_1.2.zip")));
}

TEST(LANHTTPServer, ATakenPortIsReportedAndNotKept) {
  LogCapture log;
  // A loopback socket bound to port 0 and listening, whose assigned port is read back, so the file
  // server is asked to bind a port that is already in use.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t length = sizeof address;
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  ServerHarness h;
  h.server->fileServerPort = port;
  h.server->startLANServer();
  // The holder is closed only after the start, so the port was taken for the whole attempt.
  close(holder);
  EXPECT_EQ(h.server->getFileServer(), nullptr);
  // The LAN host is kept even though the file server is not.
  EXPECT_NE(h.server->getLANHost(), nullptr);
  EXPECT_TRUE(log.contains("ERROR:Failed to start http server on port:" + port));
  EXPECT_TRUE(log.contains("HTTP:"));
  RecordingClient client("abc");
  h.server->clientConnected(&client);
  InitialWorldData data;
  ASSERT_TRUE(decodeInitialWorldData(client.sent.at(0).body, data));
  EXPECT_EQ(data.fileServerPort, "");
}

// A public folder beside files that must never leave the machine, and things that must not run.
class PublicFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    base = pelmora_test::makeTempDir("pelmora-http");
    root = base + "/http/public/";
    writeFile(base + "/secret.txt", "SECRET");
    // The explicit length of 13 keeps the embedded NUL and the bytes after it, which the C string
    // constructor alone would drop.
    writeFile(root + "mods/forest_1.2.zip", std::string("PK\x03\x04zip\0bytes", 13));
    writeFile(root + "inner.txt", "INNER");
    // The scripts print ran42 only when run; the file itself holds $((40+2)), so finding "ran42"
    // in a response proves execution.
    writeFile(root + "run.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\necho ran$((40+2))\n");
    chmod((root + "run.cgi").c_str(), 0755);
    writeFile(root + "index.html", "INDEX");
    writeFile(root + "mods/index.cgi", "#!/bin/sh\necho ran$((40+2))\n");
    chmod((root + "mods/index.cgi").c_str(), 0755);
    // Server-side include directives that would pull in inner.txt and run a command if they were
    // processed.
    writeFile(root + "page.shtml", "<!--#include virtual=\"inner.txt\" -->\n<!--#exec \"echo ran$((40+2))\" -->");
    // outside links to a file above the public root, while inside links to a file within it; only
    // the second may be served.
    std::filesystem::create_symlink(base + "/secret.txt", root + "outside");
    std::filesystem::create_symlink(root + "inner.txt", root + "inside");
    // The public root and a parent folder under it are given, with port 0 so the system picks a
    // free port, read back below.
    server = std::make_unique<LANHTTPServer>(nullptr, root, base + "/http/", "127.0.0.1:0");
    ASSERT_TRUE(server->isRunning());
    port = server->listeningPort();
  }

  std::string base;
  std::string root;
  std::unique_ptr<LANHTTPServer> server;
  int port = 0;
};

TEST_F(PublicFolder, OnlyRegularFilesInsideItAreServed) {
  std::string response = httpGet(port, "/mods/forest_1.2.zip");
  EXPECT_EQ(httpStatus(response), 200);
  EXPECT_EQ(httpBody(response), std::string("PK\x03\x04zip\0bytes", 13));
  response = httpGet(port, "/inside");
  EXPECT_EQ(httpStatus(response), 200);
  EXPECT_EQ(httpBody(response), "INNER");

  struct RefusedCase {
    const char* what;
    std::string request;
  };
  // Each request is sent as raw text, so paths with .., encoded dots or backslashes reach the
  // server unnormalised.
  const RefusedCase refused[] = {
      {"parent folder", "GET /../secret.txt HTTP/1.0\r\n\r\n"},
      {"parent folder below a folder", "GET /mods/../../secret.txt HTTP/1.0\r\n\r\n"},
      {"encoded dots", "GET /%2e%2e/secret.txt HTTP/1.0\r\n\r\n"},
      {"encoded dots and slash", "GET /mods/%2e%2e%2f%2e%2e%2fsecret.txt HTTP/1.0\r\n\r\n"},
      {"backslashes", "GET /..\\secret.txt HTTP/1.0\r\n\r\n"},
      {"absolute request path", "GET http://127.0.0.1/../secret.txt HTTP/1.0\r\n\r\n"},
      {"link to a file outside", "GET /outside HTTP/1.0\r\n\r\n"},
      {"folder", "GET /mods/ HTTP/1.0\r\n\r\n"},
      {"folder without slash", "GET /mods HTTP/1.0\r\n\r\n"},
      {"root folder", "GET / HTTP/1.0\r\n\r\n"},
      {"missing file", "GET /mods/none.zip HTTP/1.0\r\n\r\n"},
  };
  for (const RefusedCase& c : refused) {
    SCOPED_TRACE(c.what);
    response = httpExchange(port, c.request);
    // Any status but 200 counts as a refusal; the body checks also catch a refusal page that leaks
    // contents, a listing or script output.
    EXPECT_NE(httpStatus(response), 200) << response;
    EXPECT_EQ(response.find("SECRET"), std::string::npos);
    EXPECT_EQ(response.find("forest_1.2.zip"), std::string::npos);  // no listing
    EXPECT_EQ(response.find("INDEX"), std::string::npos);           // no index page for a folder
    EXPECT_EQ(response.find("ran42"), std::string::npos);
  }
}

TEST_F(PublicFolder, ScriptsAreServedAsFilesNeverRun) {
  for (const char* path : {"/run.cgi", "/page.shtml", "/mods/index.cgi"}) {
    SCOPED_TRACE(path);
    std::string response = httpGet(port, path);
    EXPECT_EQ(httpStatus(response), 200);
    // path + 1 drops the leading slash, so "/run.cgi" maps to root + "run.cgi" and the body must
    // equal the file's raw bytes.
    EXPECT_EQ(httpBody(response), pelmora_test::fileContents(root + (path + 1)));
    EXPECT_EQ(response.find("ran42"), std::string::npos);
    // "INNER" would appear only if the include in page.shtml were processed.
    EXPECT_EQ(response.find("INNER"), std::string::npos);
  }
}

TEST_F(PublicFolder, NothingIsWrittenOrDeleted) {
  const std::string requests[] = {
      "PUT /mods/new.txt HTTP/1.0\r\nContent-Length: 3\r\n\r\nnew",
      "DELETE /mods/forest_1.2.zip HTTP/1.0\r\n\r\n",
      "POST /run.cgi HTTP/1.0\r\nContent-Length: 1\r\n\r\nx",
      "MKCOL /made HTTP/1.0\r\n\r\n",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    std::string response = httpExchange(port, request);
    EXPECT_NE(httpStatus(response), 200);
    EXPECT_EQ(response.find("ran42"), std::string::npos);
  }
  // Beyond a non-200 status, the disk shows no PUT or MKCOL wrote anything and the DELETE removed
  // nothing.
  EXPECT_FALSE(fileExistsAtPath(root + "mods/new.txt"));
  EXPECT_FALSE(fileExistsAtPath(root + "made"));
  EXPECT_TRUE(fileExistsAtPath(root + "mods/forest_1.2.zip"));
}

}  // namespace
}  // namespace server_test
