/*
 * Prepares a hosted world and serves one network player from it inside this process. The
 * constructor builds the world on disk through the server tests' harness, publishes its terrain
 * cache, and writes a script module that registers the walkerID net function. It then starts the
 * ENet server and the bridge thread. The bridge passes each received packet to handlePacket: an
 * accepted join makes a new controller, and any other packet goes to the controller's input queue.
 * The bridge then drains the controller's output queue back to the client. controllerMutex_ guards
 * controller_ between the bridge and stop.
 */
#include "LanTestHost.h"

#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

#include "foundation/Files.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/ZipArchive.h"
#include "platform/NativeLibrary.h"
#include "server/InternalServerController.h"
#include "server/ServerProtocol.h"
#include "server/ServerWorld.h"
#include "server/ServerWorldTestSupport.h"
#include "server/TestServerWorld.h"
#include "scripting/ScriptingTestSupport.h"

namespace game_test {

LanTestHost::LanTestHost(std::string playerID, const std::string& seedText) : playerID_(std::move(playerID)) {
  {
    // The harness lives only in this block; of its results, only the world identifier is kept.
    server_test::WorldHarness harness(playerID_);
    const std::string modFolder = harness.newWorldFolder(std::string("mods/") + kModName);
    // The mod's settings name the native library that is copied next to them as longLog.so.
    server_test::writeModFolder(modFolder, kModVersion, "nativeLibrary = longLog\n");
    if (!copyFileOrDir(platform::executableFolder() + "testmods/longLog.so", modFolder + "/longLog.so")) {
      throw std::runtime_error("cannot copy the test mod's library");
    }
    if (!harness.create(seedText, "Hosted", {kModName})) throw std::runtime_error("the hosted world was not made");
    worldID_ = harness.worldID;
  }
  // The harness placed the cache instead of building it, and a world publishes the cache it builds:
  // the public copy is put beside it as the building would have.
  if (!copyFileOrDir(worldFolder("terrainPreGenCache"), worldFolder("http/public/terrainPreGenCache"))) {
    throw std::runtime_error("cannot publish the hosted world's cache");
  }
  // The engine's own world, with one net function of the test's: the walker's identifier.
  server_test::TestWorldSettings settings;
  settings.moduleFolder = scripting_test::makeModuleFolder();
  settings.modulePath = "lanTestHost/walker";
  scripting_test::writeModule(settings.moduleFolder, settings.modulePath, R"(
    local server = vxrequire("server/server")
    server:registerNetFunction("walkerID", function() return vxrequire("server/creature").id end)
    return {}
  )");
  // Every ServerWorld the controllers create comes from this factory, so each join gets the same
  // settings and module.
  worldFactory_ = server_test::probedServerWorldFactory(std::make_shared<server_test::WorldProbe>(), settings);
  enet_ = std::make_unique<logic_test::EnetTestServer>();
  // Started last, after enet_ exists, because the loop uses enet_ from its first pass.
  bridge_ = std::thread([this] { bridge(); });
}

LanTestHost::~LanTestHost() { stop(); }

std::string LanTestHost::worldFolder(const std::string& subPath) const {
  return getPlayerWorldPath(playerID_, worldID_, subPath);
}

std::string LanTestHost::publishedModArchive() const {
  std::string path = "http/public/mods/";
  path.append(kModName).append("_").append(kModVersion).append(".zip");
  return worldFolder(path);
}

void LanTestHost::stop() {
  // exchange makes every call after the first return at once, so the destructor after an explicit
  // stop does nothing. The flag also ends the bridge loop, which is joined before the controller
  // is destroyed so no packet reaches a destroyed controller.
  if (stopping_.exchange(true)) return;
  if (bridge_.joinable()) bridge_.join();
  {
    std::lock_guard lock(controllerMutex_);
    if (controller_) {
      controller_->stopThread();
      controller_.reset();
    }
  }
  if (enet_) {
    // The count is read before disconnecting so the wait sees only this disconnect; after 3
    // seconds it moves on regardless.
    const int disconnects = enet_->disconnects();
    enet_->disconnectClient();
    // The disconnect leaves with the next services; then the host goes.
    enet_->waitFor([&] { return enet_->disconnects() > disconnects; }, 3.0);
    enet_.reset();
  }
}

void LanTestHost::handlePacket(const std::string& packet) {
  // Counted before the empty check, so an empty packet is counted too.
  ++packetsReceived_;
  if (packet.empty()) return;
  const auto type = static_cast<uint8_t>(packet[0]);
  // The first byte is the message type and the rest is its body; the view points into `packet`, so
  // it is valid only during this call.
  const std::string_view body(packet.data() + 1, packet.size() - 1);
  // The lock is held for the whole handling, including building the controller and starting its
  // thread.
  std::lock_guard lock(controllerMutex_);
  if (type == CLIENT_DATA_TYPE_JOIN_REQUEST) {
    ClientJoinRequest request;
    // A request that cannot be decoded, or that names another player, gets a rejection and no
    // controller; any existing controller keeps running.
    if (!decodeClientJoinRequest(body, request) || request.playerID != playerID_) {
      VXLog("ERROR:The test host refuses a join request");
      enet_->sendToClient(std::string(1, static_cast<char>(SERVER_DATA_TYPE_JOIN_REJECTION)) +
                          encodeJoinRejection(JoinRejection{"This host serves one prepared player."}));
      return;
    }
    // A player who joins again (after approving the mods) gets a world of its own again, as a
    // host's new connection would.
    if (controller_) {
      controller_->stopThread();
      controller_.reset();
    }
    controller_ = std::make_unique<InternalServerController>(clientNameForPlayerID(playerID_), playerID_,
                                                             std::vector<std::string>{}, std::vector<std::string>{},
                                                             /*allowLANConnections=*/true, worldFactory_);
    controller_->worldID = worldID_;
    // This runs on the bridge thread, where nothing catches the exception, so std::terminate ends
    // the process.
    if (!controller_->startThread()) throw std::runtime_error("the hosted world's thread did not start");
    ++joins_;
    return;
  }
  // Before the first accepted join, every other packet is dropped.
  if (!controller_) return;
  ClientToServerMessage message;
  message.kind = SERVER_INPUT_CLIENT_DATA;
  // The type and body are repacked as the engine's ServerData for the controller.
  message.clientData = makeServerData(type, body);
  controller_->inputQueue.push(message);
}

void LanTestHost::bridge() {
  while (!stopping_) {
    for (const std::string& packet : enet_->takePackets()) handlePacket(packet);
    std::vector<std::string> outgoing;
    {
      std::lock_guard lock(controllerMutex_);
      ServerData message;
      // Messages are copied out and freed under the lock and sent after it is released, so the
      // ENet call never runs while controllerMutex_ is held.
      while (controller_ && controller_->outputQueue.tryPop(message)) {
        // Each outgoing packet uses the incoming layout: one type byte, then the body.
        outgoing.push_back(std::string(1, static_cast<char>(message.type)) + std::string(serverDataBody(message)));
        freeServerData(message);
      }
    }
    if (!outgoing.empty()) {
      enet_->run([&](ENetHost*, ENetPeer* client) {
        // With no client connected, the batch is dropped.
        if (!client) return;
        for (const std::string& bytes : outgoing) {
          ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
          // After a failed send this code still owns the packet and destroys it; after a
          // successful one, ENet owns it.
          if (enet_peer_send(client, 0, packet) != 0) enet_packet_destroy(packet);
        }
      });
    }
    // The 1 ms pause keeps the loop from spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace game_test
