// Message decoding with bounds beside cereal's own archive, and a net-function round trip through
// the internal server beside the bare Lua call and queue hand-overs it is made of.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <cereal/archives/binary.hpp>
#include <cereal/types/map.hpp>
#include <cereal/types/string.hpp>

#include "TestServerWorld.h"
#include "foundation/Paths.h"
#include "foundation/ThreadSafeQueue.h"
#include "scripting/VXLuaEnvironment.h"
#include "server/InternalServerController.h"
#include "server/ServerProtocol.h"

namespace {

// A message 12 body of `count` objects, each with a short shared state.
std::string faceObjectStatesBody(int count) {
  FaceObjectStatesData states;
  states.faceID = 0x2a0;
  for (int i = 0; i < count; ++i) {
    GameObjectSharedServerStateSaveData& state = states.objects[static_cast<uint64_t>(i) * 32 + 21];
    state.objectTypeIndex = static_cast<uint32_t>(i % 17);
    state.pos = {0.1 * i, 0.2, 0.3};
    state.velocity = {0.0, 1e-9 * i, 0.0};
    state.scale = 1.0 + i;
    state.renderType = 1;
    state.physicsType = 6;
    state.stored = true;
    state.sharedState = std::string(24, static_cast<char>('a' + i % 26));
  }
  return encodeFaceObjectStates(states);
}

void BM_DecodeFaceObjectStatesBounded(benchmark::State& state) {
  const std::string body = faceObjectStatesBody(1000);
  for (auto _ : state) {
    FaceObjectStatesData states;
    bool ok = decodeFaceObjectStates(body, states);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(states.objects.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeFaceObjectStatesBounded);

void BM_DecodeFaceObjectStatesCerealStream(benchmark::State& state) {
  const std::string body = faceObjectStatesBody(1000);
  for (auto _ : state) {
    FaceObjectStatesData states;
    std::istringstream stream(body, std::ios::binary);
    cereal::BinaryInputArchive archive(stream);
    archive(states);
    benchmark::DoNotOptimize(states.objects.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeFaceObjectStatesCerealStream);

const char* const kPing =
    "local server = vxrequire('server/server')\n"
    "server:registerNetFunction('ping', function(clientID, argument) return argument end)\n"
    "return {}\n";

// A save folder of this run's own (the worlds go there) holding the module of "ping".
std::string moduleFolder() {
  static std::string folder = [] {
    char path[] = "/tmp/pelmora-bench-server-XXXXXX";
    if (!mkdtemp(path)) return std::string();
    setenv("XDG_DATA_HOME", path, 1);
    std::filesystem::path root = std::filesystem::path(path) / "modules";
    std::filesystem::create_directories(root / "benchserver");
    std::ofstream(root / "benchserver" / "ping.lua", std::ios::binary) << kPing;
    return root.string() + "/";
  }();
  return folder;
}

// Client data 18 into the running internal server, its message 14 out of the output queue.
void BM_NetFunctionRoundTripThroughController(benchmark::State& state) {
  server_test::TestWorldSettings settings;
  settings.moduleFolder = moduleFolder();
  settings.modulePath = "benchserver/ping";
  auto probe = std::make_shared<server_test::WorldProbe>();
  InternalServerController controller("765611", "76561198000000042", {}, {}, false,
                                      server_test::testWorldFactory(probe, settings));
  // A new world's id comes from its name, its seed and the second it is made in: each run of this
  // function (several within a second) makes a world of its own name.
  static int runs = 0;
  controller.worldName = "bench " + std::to_string(++runs);
  controller.seed = "round trip";
  if (!controller.startThread()) {
    state.SkipWithError("no server thread");
    return;
  }
  // The initial world data; a world that cannot be opened sends none.
  ServerData out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!controller.outputQueue.tryPop(out)) {
    if (std::chrono::steady_clock::now() > deadline) {
      controller.stopThread();
      state.SkipWithError("the world did not open");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  freeServerData(out);

  const std::string request = encodeFunctionCallRequest({1, "ping", "", true});
  for (auto _ : state) {
    ClientToServerMessage message;
    message.clientData = makeServerData(CLIENT_DATA_TYPE_CALL_SERVER_FUNCTION, request);
    controller.inputQueue.push(message);
    while (!controller.outputQueue.tryPop(out)) {
    }
    benchmark::DoNotOptimize(out.size);
    freeServerData(out);
  }
  controller.stopThread();
}
BENCHMARK(BM_NetFunctionRoundTripThroughController)->UseRealTime();

// The same function called with lua_pcall on a worker thread that takes the request from one queue
// and hands the answer over through another.
void BM_NetFunctionRawCallAndQueues(benchmark::State& state) {
  ThreadSafeQueue<ServerData> in;
  ThreadSafeQueue<ServerData> out;
  std::thread worker([&] {
    VXLuaEnvironment environment(getResourcePath("scripts/"), "Server");
    lua_State* L = environment.state();
    luaL_dostring(L, "return function(clientID, argument) return argument end");
    int function = luaL_ref(L, LUA_REGISTRYINDEX);
    ServerData message;
    for (;;) {
      in.pop(message);
      if (message.type == 0) break;
      lua_rawgeti(L, LUA_REGISTRYINDEX, function);
      lua_pushliteral(L, "1100001025e4c2a");
      lua_pushnil(L);
      lua_pcall(L, 2, 1, 0);
      lua_pop(L, 1);
      out.push(message);
    }
  });
  ServerData message{CLIENT_DATA_TYPE_CALL_SERVER_FUNCTION, nullptr, 0};
  ServerData answer;
  for (auto _ : state) {
    in.push(message);
    while (!out.tryPop(answer)) {
    }
    benchmark::DoNotOptimize(answer.size);
  }
  in.push(ServerData{});
  worker.join();
}
BENCHMARK(BM_NetFunctionRawCallAndQueues)->UseRealTime();

}  // namespace
