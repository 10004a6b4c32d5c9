/*
 * Implements the server of one world on the internal-server thread. The constructor only asks the
 * factory for the world. init then opens the database under worldFolderPath, registers the script
 * classes and hands the object to the scripts' bridge. Connected clients live in `clients` by id:
 * joining and leaving update that map, the terrain's per-client records and the scripts, in a
 * fixed order. Incoming messages either run a registered net function, whose answer echoes the
 * call id, or return a face's stored object states. The LAN part starts the host, publishes mod
 * archives into the public folder, and keeps a file server only if it started.
 */
#include "server/Server.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include <glm/geometric.hpp>

#include "foundation/Database.h"
#include "foundation/Files.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/ZipArchive.h"
#include "scripting/LuaSerialization.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "scripting/VXLuaRef.h"
#include "server/LANHTTPServer.h"
#include "server/LANServerHost.h"
#include "terrain/EngineEnums.h"
#include "terrain/NoiseLua.h"

Server::Server(VXLuaEnvironment* luaEnvironment_, std::string hostPlayerID_,
               std::vector<std::string> workshopFolders_, std::vector<std::string> modSearchPaths_,
               bool allowLANConnections_, const ServerWorldFactory& worldFactory)
    : luaEnvironment(luaEnvironment_),
      hostPlayerID(std::move(hostPlayerID_)),
      workshopFolders(std::move(workshopFolders_)),
      modSearchPaths(std::move(modSearchPaths_)),
      allowLANConnections(allowLANConnections_) {
  // The world is made in the body, after every member above is set, so the factory can already
  // read this object's id and search paths.
  world = worldFactory(this, hostPlayerID, modSearchPaths);
}

Server::~Server() {
  // The world goes first. Clients that the host disconnects during its shutdown then find `world`
  // null, and clientDisconnected skips the terrain.
  world.reset();
  if (lanHost) {
    lanHost->shutdown();
    lanHost.reset();
  }
  fileServer.reset();
  if (serverInternalDatabase) {
    VXLog("Closing database");
    serverInternalDatabase.reset();
  }
  serverDatabaseEnvironment.reset();
  netFunctions.clear();
}

void Server::init() {
  // The database lives under worldFolderPath, so `worldID` and `worldBeingCreated` must be set
  // before init. For a new world it sits in the new-world folder and moves along with the rename.
  serverDatabaseEnvironment =
      std::make_unique<DatabaseEnvironment>(worldFolderPath("serverdb"), 32, 2);
  serverInternalDatabase = std::make_unique<Database>(serverDatabaseEnvironment.get(), "serverInternal");

  registerEngineEnumGlobals(*luaEnvironment);
  registerNoiseClass(*luaEnvironment);
  registerLuaClass();

  serverModule = luaEnvironment->getModule("server/server");
  // The class "Server" is registered just before this, so the scripts receive this object after
  // its class exists.
  serverModule->callFunction("setBridge", this);

  publicFolderPath = worldFolderPath("http/public/");
}

std::string Server::worldFolderPath(const std::string& subPath) const {
  return worldBeingCreated ? getPlayerNewWorldPath(hostPlayerID, worldID, subPath)
                           : getPlayerWorldPath(hostPlayerID, worldID, subPath);
}

bool Server::moveNewWorldIntoPlace() {
  if (!worldBeingCreated) return true;
  // `from` is taken while the flag is still set, so it names the new-world folder. `to` always
  // names the world's own folder.
  const std::string from = worldFolderPath();
  const std::string to = getPlayerWorldPath(hostPlayerID, worldID, "");
  // The rename does not make missing parent folders, so they are made first.
  createDirectoriesIfNeededForDirPath(pathByRemovingLastPathComponent(to));
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    VXLog("ERROR:The new world could not be moved from %s to %s: %s", from.c_str(), to.c_str(),
          std::strerror(errno));
    return false;
  }
  // The flag is cleared only after a successful rename. On failure every path still names the
  // new-world folder, where the files remain.
  worldBeingCreated = false;
  // publicFolderPath still held the new-world path and is rebuilt for the new place.
  publicFolderPath = worldFolderPath("http/public/");
  return true;
}

// ---- Clients -------------------------------------------------------------------------------------

void Server::clientConnected(ServerClient* client) {
  const uint64_t clientID = client->clientID;
  // The check comes before the insertion, so a second connection never replaces the stored pointer
  // or triggers the scripts again.
  if (clients.count(clientID)) {
    VXLog("ERROR:Client %llx is already connected", static_cast<unsigned long long>(clientID));
    return;
  }
  clients[clientID] = client;
  // The client's state is loaded before the scripts are asked for its initial data.
  serverModule->callFunction("loadClientState", clientID);
  LuaRef clientData = serverModule->callFunction("getInitialWorldDataForClientConnection", clientID);

  InitialWorldData data;
  data.worldTime = world->getWorldTime();
  data.speedMultiplier = world->getSpeedMultiplier();
  data.speedMultiplierIndex = world->getSpeedMultiplierIndex();
  data.sunRotationSpeed = world->getSunRotationSpeed();
  data.yearSpeed = world->getYearSpeed();
  data.terrainLevelReduction = world->getTerrainLevelReduction();
  data.globalTimeZone = world->getGlobalTimeZone();
  data.typeMapIndex = world->getTypeMapIndex();
  data.worldName = world->getWorldName();
  data.worldID = world->getWorldID();
  // This is empty when no file server is running.
  data.fileServerPort = runningFileServerPort();
  data.seed = world->getSeed();
  // Nil client data leaves the field empty, with no serialized nil.
  if (!clientData.isNil()) data.clientData = serializeLuaValue(clientData);
  data.serializedWorldGenOptions = world->getSerializedWorldGenOptions();
  data.mods = world->getWorldMods();
  client->send(SERVER_DATA_TYPE_INITIAL_WORLD_DATA, encodeInitialWorldData(data));

  if (ServerTerrainInterface* terrain = world->getServerTerrain()) {
    auto record = std::make_unique<TerrainClientRecord>();
    record->client = client;
    // Each client gets ids in its own block of 32, offsets 22 to 24. For example, client 1 gets
    // 54, 55 and 56, and client 2 gets 86, 87 and 88.
    for (uint64_t i = 0; i < 3; ++i) record->anchorIDs[i] = (clientID << 5) + 22 + i;
    terrain->clientRecords()[clientID] = std::move(record);
    terrain->setAllLevelsNeedUpdate();
    terrain->setClientAdded();
  }
  // The scripts hear of the client only after it has its initial data and its terrain record.
  serverModule->callFunction("clientConnected", clientID, client->name);
}

void Server::clientDisconnected(uint64_t clientID) {
  auto found = clients.find(clientID);
  if (found == clients.end()) {
    VXLog("ERROR:Disconnect of a client that is not connected:%llx",
          static_cast<unsigned long long>(clientID));
    return;
  }
  // The world is gone when the network host disconnects its clients during destruction.
  ServerTerrainInterface* terrain = world ? world->getServerTerrain() : nullptr;
  if (terrain) {
    terrain->clientRecords().erase(clientID);
    terrain->setAllLevelsNeedUpdate();
  }
  // serverModule stays null if init never ran.
  if (serverModule) serverModule->callFunction("clientDisconnected", clientID);
  // The client leaves the map last, so while "clientDisconnected" runs, callClientFunction still
  // reaches it.
  clients.erase(clientID);
}

// ---- Messages --------------------------------------------------------------------------------------

void Server::handleClientData(ServerClient* sender, const ServerData& message) {
  switch (message.type) {
    case CLIENT_DATA_TYPE_CALL_SERVER_FUNCTION: {
      FunctionCallRequest request;
      // A body that fails to decode drops the message without an answer, even if the caller waits.
      if (!decodeFunctionCallRequest(serverDataBody(message), request)) return;
      // The call id is set before the call, so the answer sent after a failure still names its
      // call, with an empty result.
      FunctionCallResponse response{request.callID, std::string()};
      try {
        response = callNetFunction(sender, request);
      } catch (const std::exception& error) {
        // A caller that waits still gets its answer, with no result.
        VXLog("ERROR:Server function %s failed: %s", request.functionName.c_str(), error.what());
      }
      if (request.wantsResponse) {
        sender->send(SERVER_DATA_TYPE_SERVER_FUNCTION_CALL_RESPONSE, encodeFunctionCallResponse(response));
      }
      return;
    }
    case CLIENT_DATA_TYPE_REQUEST_FACE_OBJECTS: {
      FaceObjectStatesData states;
      if (!decodeRequestFaceObjects(serverDataBody(message), states.faceID)) return;
      states.objects = world->storedObjectStatesForFace(states.faceID);
      sender->send(SERVER_DATA_TYPE_FACE_OBJECT_STATES, encodeFaceObjectStates(states));
      return;
    }
    default:
      return;
  }
}

FunctionCallResponse Server::callNetFunction(ServerClient* sender, const FunctionCallRequest& request) {
  // Every early return keeps the call id and an empty result.
  FunctionCallResponse response{request.callID, std::string()};
  auto found = netFunctions.find(request.functionName);
  if (found == netFunctions.end()) {
    VXLog("ERROR:Attempting to call unregistered server function named:%s", request.functionName.c_str());
    return response;
  }
  LuaRef argument(luaEnvironment->state());
  // An argument that does not decode (logged by the decoder) calls nothing.
  if (!request.serializedArgument.empty() && !deserializeLuaValue(argument, request.serializedArgument)) {
    return response;
  }
  // The function may register another one under its own name while it runs.
  std::shared_ptr<VXLuaRef> function = found->second;
  // Script errors thrown here pass up to handleClientData, which still answers.
  LuaRef result = VXLuaRefCall(*function, sender->clientID, argument);
  // A nil result, or a caller that does not wait, leaves the result empty.
  if (!result.isNil() && request.wantsResponse) response.serializedResult = serializeLuaValue(result);
  return response;
}

void Server::sendWorldTimeToAllClients() {
  WorldTimeData data{world->getWorldTime(), world->getSpeedMultiplier(), world->getSpeedMultiplierIndex()};
  // The body is encoded once and the same bytes go to every client.
  const std::string body = encodeWorldTimeData(data);
  for (const auto& [id, client] : clients) client->send(SERVER_DATA_TYPE_WORLD_TIME, body);
}

// ---- Script functions ----------------------------------------------------------------------------

void Server::registerNetFunction(const std::string& name, LuaRef function) {
  // Nil or false registers nothing and leaves any function already stored under that name.
  if (function.isNilOrFalse()) return;
  netFunctions[name] = std::make_shared<VXLuaRef>(std::move(function));
}

namespace {
// The request of a client call: an argument that is nil or false travels as empty text; a
// callback only asks for an answer, which clients never give.
FunctionCallRequest clientCallRequest(const std::string& functionName, const LuaRef& argument,
                                      const LuaRef& callback) {
  FunctionCallRequest request;
  request.callID = 0;
  request.functionName = functionName;
  if (!argument.isNilOrFalse()) request.serializedArgument = serializeLuaValue(argument);
  request.wantsResponse = !callback.isNilOrFalse();
  return request;
}
}  // namespace

void Server::callClientFunction(const std::string& functionName, uint64_t clientID, LuaRef argument,
                                LuaRef callback) {
  auto found = clients.find(clientID);
  if (found == clients.end()) {
    VXLog("ERROR:Attempt to call client function:%s for non connected client:%llx", functionName.c_str(),
          static_cast<unsigned long long>(clientID));
    return;
  }
  // For an unknown id, only the log line is written and nothing is sent.
  found->second->send(SERVER_DATA_TYPE_SERVER_CLIENT_FUNCTION_CALL_REQUEST,
       encodeFunctionCallRequest(clientCallRequest(functionName, argument, callback)));
}

void Server::callClientFunctionForAllClients(const std::string& functionName, LuaRef argument,
                                             LuaRef callback) {
  // One body, with call id 0, is encoded once and sent to every connected client.
  const std::string body = encodeFunctionCallRequest(clientCallRequest(functionName, argument, callback));
  for (const auto& [id, client] : clients) {
    client->send(SERVER_DATA_TYPE_SERVER_CLIENT_FUNCTION_CALL_REQUEST, body);
  }
}

glm::dvec3 Server::getSpawnPos() const { return world->getSpawnPosition(); }

void Server::updateClientData(uint64_t clientID, glm::dvec3 position, glm::dvec3 direction,
                              int32_t detailMode) {
  auto found = clients.find(clientID);
  if (found == clients.end()) {
    VXLog("ERROR:updateClientData for a client that is not connected:%llx",
          static_cast<unsigned long long>(clientID));
    return;
  }
  ServerClient* client = found->second;
  client->position = position;
  client->direction = direction;
  client->detailMode = detailMode;
  // The position divided by its length: (0, 3, 4) has length 5 and gives (0, 0.6, 0.8).
  client->normalizedPos = position / glm::length(position);
}

// ---- Local network -------------------------------------------------------------------------------

std::string Server::runningFileServerPort() const {
  return fileServer ? fileServer->port : std::string();
}

void Server::startLANServer() {
  // A second start while the host exists does nothing.
  if (lanHost) return;
  VXLog("Starting LAN server");
  lanHost = std::make_unique<LANServerHost>(this, std::string());
  publishModsForLAN();
  // The file server serves from the world's "http/" folder and the public folder, on
  // `fileServerPort` (empty: its default).
  auto server = std::make_unique<LANHTTPServer>(this, publicFolderPath,
                                                worldFolderPath("http/"),
                                                fileServerPort);
  // A file server that did not start is not kept: joining clients are told of no port.
  if (server->isRunning()) fileServer = std::move(server);
}

void Server::stopLANServer() {
  // Stopping with no host does nothing. The file server only exists alongside a host, so it is
  // gone too.
  if (!lanHost) return;
  VXLog("Stopping LAN server");
  lanHost->shutdown();
  lanHost.reset();
  fileServer.reset();
}

void Server::publishModsForLAN() {
  const std::string publicModsFolder = pathByAppendingPathComponent(publicFolderPath, "mods");
  // The public "mods" folder is made even when the world has no mods.
  createDirectoriesIfNeededForDirPath(publicModsFolder);
  const std::string worldModsFolder = worldFolderPath("mods");
  for (const ModNameAndVersion& mod : world->getWorldMods()) {
    // An empty version is allowed and gives no suffix. The name is always checked.
    if (!isSinglePathComponent(mod.name) || (!mod.version.empty() && !isSinglePathComponent(mod.version))) {
      VXLog("ERROR:Not publishing a mod whose name or version is not a plain file name: %s %s",
            mod.name.c_str(), mod.version.c_str());
      continue;
    }
    // For example, mod "trees" with version "2" gives "trees_2.zip", and with no version gives
    // "trees.zip".
    const std::string fileName = mod.version.empty() ? mod.name + ".zip" : mod.name + "_" + mod.version + ".zip";
    const std::string archivePath = pathByAppendingPathComponent(publicModsFolder, fileName);
    // An existing archive is kept as it is, so a changed folder with the same name and version
    // keeps its old archive.
    if (fileExistsAtPath(archivePath)) continue;
    const std::string source = pathByAppendingPathComponent(worldModsFolder, mod.name);
    // A mod with no folder in the world's "mods" is skipped without a log line.
    if (!isDirectoryAtPath(source)) continue;
    // An archive that failed half-way would never be rebuilt: it goes.
    if (!zipDirectory(source, archivePath)) removeFile(archivePath);
  }
}
