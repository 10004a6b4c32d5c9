#pragma once
// The internal server of a local game: the thread that runs the authoritative world inside the
// game process, and at the same time the local player's transport to it.
//
// The client logic thread creates the controller when a local world is created or loaded, sets
// either worldName, seed, serializedWorldGenOptions and enabledMods (a new world) or worldID (an
// existing one), and starts the thread (startThread). The thread opens its log, its Lua
// environment "Server", the Server and its world, lets the local player join (so message 1 is the
// first record on outputQueue), then sleeps on inputQueue and advances the world by one tick
// after each burst of messages: the world moves only while the client keeps sending. The client
// side pushes ClientToServerMessage records onto inputQueue, drains outputQueue without waiting,
// and stops the thread when the world is left (stopThread); it then destroys the controller.
//
// Threads: the client side pushes onto inputQueue and takes from outputQueue; the server thread
// takes from inputQueue and pushes onto outputQueue (sendData). Each queue has its own lock.
// The Lua environment, the Server and its world are made, used and destroyed on the server
// thread only. The settings above and the clocks are set before the thread starts and only read
// by it afterwards.
//
// Bytes: whoever takes a record off a queue owns its block and frees it (freeServerData).
// Blocks still on either queue are freed with the controller.
//
// The thread keeps serving through failures: an exception from handling a message or from a tick
// is logged ("ERROR:") and the loop goes on. A player or world identifier that is not a plain path
// component (a world identifier must be 40 lower-case hexadecimal digits), or a failure while the
// world is created or loaded, is logged ("ERROR:"); the thread then creates nothing further,
// sends nothing and only waits for SERVER_INPUT_STOP. It says why through startRefusal, which the
// client side polls, so that the player is brought back to the menu with the reason (a mod of
// the world that cannot be had: the WorldOpenRefusal's sentence). A new world that was refused
// before it was moved into place leaves no folder behind.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ThreadSafeQueue.h"
#include "foundation/Timer.h"
#include "server/ServerClient.h"
#include "server/ServerProtocol.h"
#include "server/ServerWorldInterface.h"

class Server;
class VXLuaEnvironment;

class InternalServerController : public ServerClient {
 public:
  // Builds the client part and both queues; starts nothing. `worldFactory` makes the Server's
  // world on the server thread.
  InternalServerController(const std::string& clientName, const std::string& playerID,
                           std::vector<std::string> workshopFolders, std::vector<std::string> modSearchPaths,
                           bool allowLANConnections, ServerWorldFactory worldFactory);
  // Stops a thread that still runs (stopThread), then frees the blocks left on both queues.
  ~InternalServerController() override;

  // Server thread: a copy of the message onto outputQueue.
  void sendData(const ServerData& message) override;

  // Client side: runs threadMain on a new thread and keeps its handle. False, with an "ERROR:"
  // line, when the thread cannot be started or already runs.
  bool startThread();
  // Client side: frees every record on outputQueue, pushes SERVER_INPUT_STOP and joins the thread.
  void stopThread();

  // Client side: true, with the sentence for the player in `reason`, once the server thread has
  // refused to start the world.
  bool startRefusal(std::string& reason) const;

  // The server thread's function.
  void threadMain();
  // Logs "InternalServerController::cleanupThread", then deletes the Server (which closes the
  // world), the Lua environment and the tick timer.
  void cleanupThread();

  ThreadSafeQueue<ClientToServerMessage> inputQueue;
  ThreadSafeQueue<ServerData> outputQueue;
  std::thread serverThread;
  std::unique_ptr<VXLuaEnvironment> luaEnvironment;
  std::unique_ptr<Server> server;
  std::unique_ptr<Timer> tickTimer;
  int32_t slowTickCount = 0;  // consecutive ticks that measured more than one second
  std::string worldID;        // empty for a new world
  std::vector<std::string> workshopFolders;
  std::vector<std::string> modSearchPaths;
  bool allowLANConnections;
  // A new world only.
  std::string worldName;
  std::string seed;
  std::string serializedWorldGenOptions;
  std::vector<std::string> enabledMods;

  // The clocks of the thread: steady nanoseconds for the ticks, calendar seconds since 1970 for a
  // new world's identifier. Tests replace them before the thread starts.
  std::function<int64_t()> steadyClockNanoseconds;
  std::function<int64_t()> calendarSeconds;

 private:
  // Steps 1 to 8 of the thread: false when the thread must only wait for the stop.
  bool startWorld();
  // Handles one input record and frees its block; false for SERVER_INPUT_STOP.
  bool handleInput(ClientToServerMessage& message);
  void tick();
  // After a refused start: frees what arrives until SERVER_INPUT_STOP.
  void waitForStop();

  // Server thread: records why the world was not started.
  void refuseStart(const std::string& reason);

  ServerWorldFactory worldFactory;
  mutable std::mutex refusalMutex;
  bool refused = false;
  std::string refusal;
  // The new world's folder, while a failed start leaves it to be removed.
  std::string newWorldFolder;
};
