#pragma once
// A test's host of a world on the local network, for a real `pelmora` to join over loopback.
//
// The engine's own host refuses remote players, so the network end here is the logic tests'
// ENet server host; behind it everything is the engine's: the world is prepared by the server
// tests' world harness (a real ServerWorld in this process's save folder, with a test mod in its
// "mods" folder), and the joining player is served by a real InternalServerController opened with
// local-network connections allowed, which publishes the mod and starts the engine's HTTP file
// server ("16168") on the world's public folder. The controller is the joining player's transport:
// the ENet packets are its input queue, its output queue goes back as packets, and the world moves
// one tick after each burst of the joiner's messages, as it does for a local player.
//
// The test's thread makes and destroys the host; a bridge thread moves the messages between the
// ENet server's thread and the controller's queues. Only one player joins: its join request must
// carry the player identifier the world was prepared for. Each join (a refused one is followed by
// another after the approval) opens the world anew on a new controller.
//
// The world answers the server function "walkerID" with the identifier of the world's walker (the
// creature of the game's server scripts), nil before it is made.
//
// The mod "lanTestMod" (version "1.0") holds the test native library "longLog": a log that has
// modLoadedLine() is one of a process that loaded that mod's code.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "logic/LogicTestSupport.h"
#include "server/ServerWorldInterface.h"

class InternalServerController;

namespace game_test {

class LanTestHost {
 public:
  static constexpr const char* kModName = "lanTestMod";
  static constexpr const char* kModVersion = "1.0";
  static constexpr const char* kFileServerPort = "16168";
  // What the engine's "Loading cmod:<path>" line holds of that library's path.
  static std::string modLoadedLine() { return std::string("mods/") + kModName + "/longLog"; }

  // Prepares the world "Hosted" of seed `seedText` for `playerID` (with the test mod) and starts
  // listening; the world opens when the player joins.
  explicit LanTestHost(std::string playerID, const std::string& seedText = "pelmora");
  // Goes away as stop does.
  ~LanTestHost();
  LanTestHost(const LanTestHost&) = delete;
  LanTestHost& operator=(const LanTestHost&) = delete;

  uint16_t port() const { return enet_->port(); }
  const std::string& worldID() const { return worldID_; }
  // The world's folder (or a path inside it) in this process's save folder.
  std::string worldFolder(const std::string& subPath = "") const;
  // The archive of the test mod as the file server offers it, and its SHA-256 (lower-case hex).
  std::string publishedModArchive() const;

  // The player's join requests that started the world for it.
  int joins() const { return joins_; }
  // Packets received from the player (join request included).
  int packetsReceived() const { return packetsReceived_; }
  // The host goes away as a crashed or quitting host would look to the player: the world's thread
  // stops, then the player's connection is ended. Idempotent.
  void stop();

 private:
  void bridge();
  void handlePacket(const std::string& packet);

  std::string playerID_;
  std::string worldID_;
  std::unique_ptr<logic_test::EnetTestServer> enet_;
  std::unique_ptr<InternalServerController> controller_;
  ServerWorldFactory worldFactory_;
  std::mutex controllerMutex_;
  std::thread bridge_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> joins_{0};
  std::atomic<int> packetsReceived_{0};
};

}  // namespace game_test
