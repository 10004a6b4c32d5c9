#pragma once
// Helpers of the server tests: a client that records what it is sent, a Server over a test world
// in a fresh world folder, message bodies, and a raw loopback HTTP client.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "scripting/ScriptingTestSupport.h"
#include "TestServerWorld.h"
#include "server/Server.h"
#include "server/ServerClient.h"

namespace server_test {

using scripting_test::eval;
using scripting_test::evalRef;
using scripting_test::LogCapture;
using scripting_test::run;

// A 40-digit world identifier unique to this process.
std::string freshWorldID();

// "vxrequire('common/vxm').vec3(x, y, z)" with every digit.
std::string luaVec3(const glm::dvec3& v);

struct SentMessage {
  uint8_t type;
  std::string body;
};

class RecordingClient : public ServerClient {
 public:
  RecordingClient(const std::string& playerID) : ServerClient(clientNameForPlayerID(playerID), playerID) {}
  void sendData(const ServerData& message) override;
  std::vector<SentMessage> sent;
  // When set, every message is also noted here under this client's id, in the order of sending.
  std::vector<std::pair<uint64_t, SentMessage>>* journal = nullptr;
};

// A Server on the calling thread with its own environment, initialised and with its test world
// created, ready for clients (what the server thread does before the local player joins).
struct ServerHarness {
  explicit ServerHarness(TestWorldSettings settings = {}, std::string playerID = "76561198000000001");
  ~ServerHarness();

  TestServerWorld& world() { return *static_cast<TestServerWorld*>(server->getWorld()); }
  TestServerTerrain& terrain() { return *world().terrain; }
  std::string worldFolder(const std::string& subPath = "") const;

  std::string playerID;
  std::string worldID;
  std::shared_ptr<WorldProbe> probe;
  std::unique_ptr<VXLuaEnvironment> environment;
  std::unique_ptr<Server> server;
};

// Bodies of the messages a client sends.
ServerData callServerFunctionMessage(const FunctionCallRequest& request);
// The serialised form of a Lua expression's value, made in `environment`.
std::string serializedLua(VXLuaEnvironment& environment, const std::string& expression);

// One request over a fresh loopback connection: everything the server sent until it closed.
std::string httpExchange(int port, const std::string& request);
std::string httpGet(int port, const std::string& path);
// The status code of a response ("HTTP/1.1 404 ..." gives 404), 0 when there is none.
int httpStatus(const std::string& response);
// The body of a response (after the blank line).
std::string httpBody(const std::string& response);

}  // namespace server_test
