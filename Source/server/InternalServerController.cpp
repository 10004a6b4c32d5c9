/*
 * Runs the local game's server on a thread of its own and also serves as the local player's link
 * to it. The client side calls startThread, pushes ClientToServerMessage records onto inputQueue
 * and drains outputQueue. On the thread, threadMain opens the world through startWorld, then
 * handles records and ticks the world once after each burst of them. A refused start leaves the
 * thread in waitForStop, and the reason reaches the client side through refuseStart and
 * startRefusal under refusalMutex. Whoever takes a record off either queue frees its block, and
 * the destructor frees whatever is left.
 */
#include "server/InternalServerController.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <system_error>
#include <utility>

#include "foundation/Files.h"
#include "foundation/Hash.h"
#include "foundation/Log.h"
#include "platform/EngineThread.h"
#include "foundation/Paths.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaTimers.h"
#include "server/Server.h"

namespace {

// The default for steadyClockNanoseconds: steady_clock never goes backwards, so a change of the
// wall clock cannot make a tick negative.
int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The default for calendarSeconds: std::time gives whole seconds since 1970, so two new worlds
// with the same name and seed made in different seconds get different identifiers.
int64_t secondsSince1970() { return static_cast<int64_t>(std::time(nullptr)); }

// Empties the queue without waiting and frees the block of each record it takes, since a record on
// a queue owns its block.
void freeQueue(ThreadSafeQueue<ServerData>& queue) {
  ServerData message;
  while (queue.tryPop(message)) freeServerData(message);
}

}  // namespace

// Only stores the settings; the Lua environment, the Server and its world are made later, on the
// server thread, by startWorld.
InternalServerController::InternalServerController(const std::string& clientName, const std::string& playerID,
                                                   std::vector<std::string> workshopFolders_,
                                                   std::vector<std::string> modSearchPaths_,
                                                   bool allowLANConnections_, ServerWorldFactory worldFactory_)
    : ServerClient(clientName, playerID),
      workshopFolders(std::move(workshopFolders_)),
      modSearchPaths(std::move(modSearchPaths_)),
      allowLANConnections(allowLANConnections_),
      steadyClockNanoseconds(&steadyNanoseconds),
      calendarSeconds(&secondsSince1970),
      worldFactory(std::move(worldFactory_)) {}

// stopThread already empties outputQueue, but the thread may send more before it reaches the stop
// record, so the queue is emptied again after the join, along with any input the thread never
// took.
InternalServerController::~InternalServerController() {
  if (serverThread.joinable()) stopThread();
  freeQueue(outputQueue);
  ClientToServerMessage message;
  while (inputQueue.tryPop(message)) freeServerData(message.clientData);
}

// Copies the body into a new block, so the caller keeps `message` and the client side frees the
// copy once it pops it.
void InternalServerController::sendData(const ServerData& message) {
  outputQueue.push(makeServerData(message.type, serverDataBody(message)));
}

// A joinable handle means a thread was started and not joined; assigning over it would end the
// program with std::terminate, so a second start is refused.
bool InternalServerController::startThread() {
  if (serverThread.joinable()) {
    VXLog("ERROR:The server thread is already running");
    return false;
  }
  try {
    // On std::system_error the handle stays empty, so stopThread and the destructor skip the join.
    serverThread = platform::startEngineThread(&InternalServerController::threadMain, this);
  } catch (const std::system_error& error) {
    VXLog("ERROR:Failed to start the server thread: %s", error.what());
    return false;
  }
  return true;
}

void InternalServerController::stopThread() {
  // Output not read yet is dropped first; whatever the thread sends between here and the stop
  // record stays queued until the destructor frees it.
  freeQueue(outputQueue);
  ClientToServerMessage stop;
  stop.kind = SERVER_INPUT_STOP;
  inputQueue.push(stop);
  // The join returns only after the stop record is handled, on the normal loop or in waitForStop,
  // and both paths run cleanupThread first.
  if (serverThread.joinable()) serverThread.join();
}

bool InternalServerController::startRefusal(std::string& reason) const {
  // The lock pairs with refuseStart on the server thread; when nothing was refused, `reason` is
  // left unchanged.
  std::lock_guard<std::mutex> lock(refusalMutex);
  if (refused) reason = refusal;
  return refused;
}

void InternalServerController::refuseStart(const std::string& reason) {
  std::lock_guard<std::mutex> lock(refusalMutex);
  refused = true;
  refusal = reason;
}

void InternalServerController::threadMain() {
  // A refused start keeps the thread alive until the stop record, so stopThread's join always
  // waits on a thread that will end.
  if (!startWorld()) {
    waitForStop();
    return;
  }
  ClientToServerMessage message;
  // Blocks for the first record, so no tick runs before the client side has sent something.
  inputQueue.pop(message);
  for (;;) {
    if (!handleInput(message)) {
      cleanupThread();
      return;
    }
    // A burst ends when nothing more is waiting; it costs one tick however long it was.
    if (inputQueue.tryPop(message)) continue;
    // For example, with three records queued the loop handles all three, ticks once, then blocks;
    // with one record it handles it and ticks once.
    tick();
    inputQueue.pop(message);
  }
}

bool InternalServerController::startWorld() {
  const bool newWorld = worldID.empty();
  std::string id = worldID;
  // The SHA-1 hex of name, seed and calendar second, which is 40 lower-case hex digits, as the
  // world identifier check below requires.
  if (newWorld) id = sha1Hex(worldName + seed + std::to_string(calendarSeconds()));
  // idString becomes a folder name in every path built below, so both identifiers are checked
  // before anything touches the disk.
  if (!isSinglePathComponent(idString)) {
    VXLog("ERROR:The server refuses the player identifier \"%s\": not a plain file name", idString.c_str());
    refuseStart("The player identifier is not valid.");
    return false;
  }
  if (!isWorldIdentifier(id)) {
    VXLog("ERROR:The server refuses the world identifier \"%s\": not 40 lower-case hexadecimal digits",
          id.c_str());
    refuseStart("The world identifier is not valid.");
    return false;
  }

  // A new world is made in a folder of its own and moved into place only once it is complete;
  // what an earlier attempt under this id left there goes first.
  if (newWorld && fileExistsAtPath(getPlayerNewWorldPath(idString, id, ""))) {
    removeDirectory(getPlayerNewWorldPath(idString, id, ""));
  }
  // Set before anything else can fail, so a refusal from here on lets waitForStop remove this
  // folder.
  if (newWorld) newWorldFolder = getPlayerNewWorldPath(idString, id, "");
  const std::string logPath = newWorld ? getPlayerNewWorldPath(idString, id, "logs/internalServerLog.log")
                                       : getPlayerWorldPath(idString, id, "logs/internalServerLog.log");
  createDirectoriesIfNeededForFilePath(logPath);
  // The log opens before the Lua environment and the world are made, so their failures are written
  // into it.
  openThreadLog(logPath);
  // A new world's folder, and its log, go when the world is not made.
  const std::string whereLogged = newWorld ? std::string() : " The server's log " + logPath + " says why.";

  try {
    // Made first because the Server is given a raw pointer to it; cleanupThread destroys the two
    // in reverse order.
    luaEnvironment = std::make_unique<VXLuaEnvironment>(getResourcePath("scripts/"), "Server");
    server = std::make_unique<Server>(luaEnvironment.get(), idString, workshopFolders, modSearchPaths,
                                      allowLANConnections, worldFactory);
    server->worldID = id;
    server->worldBeingCreated = newWorld;
    if (!newWorld) createDirectoriesIfNeededForDirPath(getPlayerWorldPath(idString, id, "mods"));
    server->init();
    createDirectoriesIfNeededForDirPath(server->publicFolderPath);
    const bool opened =
        newWorld ? server->getWorld()->createWorld(luaEnvironment.get(), id, worldName, seed,
                                                   serializedWorldGenOptions, enabledMods)
                 : server->getWorld()->loadWorld(luaEnvironment.get(), id);
    // A false return refuses without an exception; whereLogged names the log only for an existing
    // world, because a new world's log is removed with its folder.
    if (!opened) {
      VXLog("ERROR:The server could not open world %s", id.c_str());
      refuseStart("The world could not be opened." + whereLogged);
      return false;
    }

    server->fileServerPort.clear();
    // worldReady gates LAN starts and stops in handleInput and the world update in tick.
    server->worldReady = true;
    if (server->allowLANConnections) server->startLANServer();
    // The local player joins only after the world is open and the LAN server, if allowed, has
    // started.
    server->clientConnected(this);
  } catch (const WorldOpenRefusal& error) {
    VXLog("ERROR:The server could not open world %s: %s", id.c_str(), error.what());
    refuseStart(error.what());
    return false;
  } catch (const std::exception& error) {
    VXLog("ERROR:The server could not open world %s: %s", id.c_str(), error.what());
    refuseStart("The world could not be opened: " + std::string(error.what()) + "." + whereLogged);
    return false;
  }
  // The start succeeded, so the new world's folder is no longer marked for removal.
  newWorldFolder.clear();
  tickTimer = std::make_unique<Timer>(steadyClockNanoseconds);
  return true;
}

bool InternalServerController::handleInput(ClientToServerMessage& message) {
  // False ends threadMain's loop, which then runs cleanupThread.
  if (message.kind == SERVER_INPUT_STOP) return false;
  try {
    switch (message.kind) {
      case SERVER_INPUT_CLIENT_DATA:
        server->handleClientData(this, message.clientData);
        break;
      case SERVER_INPUT_ALLOW_LAN_CONNECTIONS:
        // Each LAN toggle acts only when the setting changes, so a repeated record never starts or
        // stops the LAN server twice.
        if (!server->allowLANConnections) {
          server->allowLANConnections = true;
          if (server->worldReady) server->startLANServer();
        }
        break;
      case SERVER_INPUT_DISALLOW_LAN_CONNECTIONS:
        if (server->allowLANConnections) {
          server->allowLANConnections = false;
          if (server->worldReady) server->stopLANServer();
        }
        break;
      default:
        break;
    }
  } catch (const std::exception& error) {
    VXLog("ERROR:Failed to handle server input of kind %d: %s", static_cast<int>(message.kind), error.what());
  }
  freeServerData(message.clientData);
  return true;
}

void InternalServerController::tick() {
  // dt is clamped. Above one second it counts as a slow tick and is cut to 1.0; otherwise it is
  // raised to at least 0.0001, so the world never gets a zero or negative step.
  double dt = tickTimer->secondsSinceLastCall();
  if (dt > 1.0) {
    // The warning comes on the sixth slow tick in a row, and the count then restarts. For example,
    // ticks of 1.5 s each warn on the 6th and 12th, and one normal tick in between resets the run.
    if (++slowTickCount > 5) {
      slowTickCount = 0;
      VXLog("WARNING:Server is falling behind!");
    }
    dt = 1.0;
  } else {
    slowTickCount = 0;
    dt = std::max(dt, 0.0001);
  }
  // Checked after the timer is read, so a skipped update still starts the next interval from now.
  if (!server->worldReady) return;
  try {
    // Lua timers advance only when the timer service is a VXLuaTimers, and always before the world
    // update of the same step.
    if (auto* timers = dynamic_cast<VXLuaTimers*>(luaEnvironment->timerService())) {
      timers->update(static_cast<float>(dt));
    }
    server->getWorld()->update(dt);
  } catch (const std::exception& error) {
    VXLog("ERROR:Server tick failed: %s", error.what());
  }
}

void InternalServerController::waitForStop() {
  ClientToServerMessage message;
  for (;;) {
    // Every record, the stop record included, is freed as it arrives; nothing else is acted on,
    // since no Server runs to handle it.
    inputQueue.pop(message);
    freeServerData(message.clientData);
    if (message.kind == SERVER_INPUT_STOP) break;
  }
  // Runs first so the Server and its world are gone before their folder is deleted.
  cleanupThread();
  // A new world that never moved into place is nobody's: its folder goes, once the world has
  // closed its databases.
  if (!newWorldFolder.empty() && fileExistsAtPath(newWorldFolder)) {
    VXLog("Removing the folder of the new world that was not made: %s", newWorldFolder);
    removeDirectory(newWorldFolder);
  }
}

void InternalServerController::cleanupThread() {
  VXLog("InternalServerController::cleanupThread");
  // The Server goes before the Lua environment it holds a pointer to.
  server.reset();
  luaEnvironment.reset();
  tickTimer.reset();
}
