/*
 * Test helpers for the server tests. ServerHarness builds a Lua environment, a Server that uses
 * that environment's pointer and a test world factory sharing one WorldProbe, then creates the
 * world under a per-process world ID. RecordingClient keeps a copy of every message it is sent.
 * The HTTP helpers open one loopback connection for each request, read until the server closes it,
 * and then split the response into its status and body.
 */
#include "ServerTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "foundation/Files.h"
#include "foundation/Hash.h"
#include "foundation/Paths.h"
#include "scripting/LuaSerialization.h"
#include "scripting/VXLuaEnvironment.h"

namespace server_test {

// The SHA-1 of the process id plus a counter. Harnesses in one test binary, or in forked
// processes, therefore never share a world folder.
std::string freshWorldID() {
  static std::atomic<int> counter{0};
  return sha1Hex("server-test-world-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
}

std::string luaVec3(const glm::dvec3& v) {
  char text[160];
  // %.17g gives enough digits for each double to read back exactly in Lua, so positions compare
  // equal after a round trip.
  std::snprintf(text, sizeof text, "vxrequire('common/vxm').vec3(%.17g, %.17g, %.17g)", v.x, v.y, v.z);
  return text;
}

void RecordingClient::sendData(const ServerData& message) {
  sent.push_back({message.type, std::string(serverDataBody(message))});
  // The journal gets a copy of the entry just added, so `sent` and the journal hold separate
  // values.
  if (journal) journal->push_back({clientID, sent.back()});
}

ServerHarness::ServerHarness(TestWorldSettings settings, std::string playerID_)
    : playerID(std::move(playerID_)), worldID(freshWorldID()), probe(std::make_shared<WorldProbe>()) {
  // The environment must exist before the Server, which is handed its raw pointer.
  environment = std::make_unique<VXLuaEnvironment>(getResourcePath("scripts/"), "Server");
  server = std::make_unique<Server>(environment.get(), playerID, std::vector<std::string>{},
                                    std::vector<std::string>{}, false, testWorldFactory(probe, std::move(settings)));
  // The world ID is set before init so that the paths init computes point at this world's folder.
  server->worldID = worldID;
  server->init();
  createDirectoriesIfNeededForDirPath(server->publicFolderPath);
  server->getWorld()->createWorld(environment.get(), worldID, "Harness", "seed", "", {});
  server->worldReady = true;
}

ServerHarness::~ServerHarness() {
  // The server is released before the environment it points into.
  server.reset();
  environment.reset();
}

std::string ServerHarness::worldFolder(const std::string& subPath) const {
  return getPlayerWorldPath(playerID, worldID, subPath);
}

ServerData callServerFunctionMessage(const FunctionCallRequest& request) {
  // message.data points into this buffer. It stays valid only until the next call on the same
  // thread, so send each message before building another.
  static thread_local std::string body;
  body = encodeFunctionCallRequest(request);
  ServerData message;
  message.type = CLIENT_DATA_TYPE_CALL_SERVER_FUNCTION;
  message.data = reinterpret_cast<unsigned char*>(body.data());
  message.size = body.size();
  return message;
}

std::string serializedLua(VXLuaEnvironment& environment, const std::string& expression) {
  return serializeLuaValue(evalRef(environment, expression));
}

std::string httpExchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Failure to open a socket, or to connect below, gives an empty response, which httpStatus maps
  // to 0.
  if (fd < 0) return std::string();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    size_t sent = 0;
    while (sent < request.size()) {
      // MSG_NOSIGNAL turns a peer that has already closed into an error return instead of a
      // SIGPIPE that would kill the test process.
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char buffer[4096];
    // The loop reads until recv returns 0 or an error. With HTTP/1.0 the server closes after its
    // response, which ends the loop.
    for (;;) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      response.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return response;
}

std::string httpGet(int port, const std::string& path) {
  return httpExchange(port, "GET " + path + " HTTP/1.0\r\n\r\n");
}

int httpStatus(const std::string& response) {
  // rfind at position 0 is a prefix test: anything not starting with "HTTP/", including an empty
  // response, gives 0.
  if (response.rfind("HTTP/", 0) != 0) return 0;
  size_t space = response.find(' ');
  if (space == std::string::npos) return 0;
  // atoi stops at the next space: in "HTTP/1.1 404 Not Found" it reads from just after the first
  // space and returns 404.
  return std::atoi(response.c_str() + space + 1);
}

std::string httpBody(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  // The body is everything after the first blank line. A response without one has no body.
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

}  // namespace server_test
