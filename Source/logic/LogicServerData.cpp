// The server's messages on the client: the initial world data, the buffering until the client world
// is ready, and the dispatch afterwards.
#include "logic/Logic.h"

#include <utility>

#include "foundation/Files.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "logic/FileDownloader.h"
#include "objects/GOM.h"
#include "scripting/RandomNumbers.h"
#include "server/InternalServerController.h"

void Logic::handleServerData(const ServerData& message) {
  if (message.type == SERVER_DATA_TYPE_INITIAL_WORLD_DATA) {
    handleInitialWorldData(message);
    return;
  }
  if (!ready) {
    // The body may be borrowed from a network packet: the list keeps its own copy.
    bufferedServerData.push_back(makeServerData(message.type, serverDataBody(message)));
    return;
  }

  // Each decoder logs a body it cannot read and gives false: the message is dropped and nothing
  // has changed.
  const std::string_view body = serverDataBody(message);
  switch (message.type) {
    case SERVER_DATA_TYPE_WORLD_TIME: {
      WorldTimeData data;
      if (!decodeWorldTimeData(body, data)) return;
      // The logic object's own time follows the main thread's updates, not this.
      postOutput(LOGIC_OUTPUT_WORLD_TIME, new WorldTimeUpdate{data.worldTime, data.speedMultiplier,
                                                              data.speedMultiplierIndex});
      return;
    }
    case SERVER_DATA_TYPE_OBJECT_REMOVED: {
      uint64_t objectID = 0;
      std::vector<ObjectNotification> notifications;
      if (!decodeObjectRemoved(body, objectID, notifications)) return;
      if (!notifications.empty()) clientGOM->applyRemovalNotifications(objectID, notifications);
      clientGOM->gom()->removeObject(objectID);
      return;
    }
    case SERVER_DATA_TYPE_MODIFIED_FACE_GROUP: {
      ClientModifiedFaceGroup group;
      if (!decodeModifiedFaceGroup(body, group)) return;
      clientTerrain->applyModifiedFaceGroup(group.groupID, group.faces);
      return;
    }
    case SERVER_DATA_TYPE_MODIFIED_FACE: {
      uint64_t faceID = 0;
      ClientModifiedFace face;
      if (!decodeModifiedFace(body, faceID, face)) return;
      clientTerrain->applyModifiedFace(faceID, face);
      return;
    }
    case SERVER_DATA_TYPE_MODIFIED_VERT_GROUP: {
      ClientModifiedVertGroup group;
      if (!decodeModifiedVertGroup(body, group)) return;
      // The group is kept first, so that vertices made later find their records; then every vertex
      // of it, in ascending order.
      const uint64_t groupKey = group.groupID;
      ClientModifiedVertGroup& kept = clientTerrain->modifiedVertGroups[groupKey];
      kept = std::move(group);
      for (const auto& [vertID, vert] : kept.verts) clientTerrain->applyModifiedVert(vertID, vert);
      return;
    }
    case SERVER_DATA_TYPE_MODIFIED_VERT: {
      uint64_t vertID = 0;
      ClientModifiedVert vert;
      if (!decodeModifiedVert(body, vertID, vert)) return;
      clientTerrain->applyModifiedVert(vertID, vert);
      return;
    }
    case SERVER_DATA_TYPE_OBJECT_UPDATES: {
      ObjectUpdatesData updates;
      if (!decodeObjectUpdates(body, updates)) return;
      for (const auto& [objectID, update] : updates) clientGOM->applyObjectUpdate(objectID, update);
      return;
    }
    case SERVER_DATA_TYPE_OBJECTS_CREATED: {
      ObjectsCreatedData objects;
      if (!decodeObjectsCreated(body, objects)) return;
      clientGOM->applyCreatedObjects(objects);
      return;
    }
    case SERVER_DATA_TYPE_TERRAIN_FINISHED_LOADING: {
      // A body without its byte is dropped by the decoder: nothing is set.
      uint8_t dataSent = 0;
      if (!decodeTerrainFinishedLoading(body, dataSent)) return;
      terrainFinishedLoading = true;
      waitForModifiedData = dataSent != 0;
      notifyOfWorldReady();
      return;
    }
    case SERVER_DATA_TYPE_FACE_OBJECT_STATES: {
      FaceObjectStatesData states;
      if (!decodeFaceObjectStates(body, states)) return;
      clientGOM->applyFaceObjectStates(states);
      return;
    }
    case SERVER_DATA_TYPE_SERVER_CLIENT_FUNCTION_CALL_REQUEST: {
      FunctionCallRequest request;
      if (!decodeFunctionCallRequest(body, request)) return;
      callNetFunction(request);
      if (request.wantsResponse) {
        VXLog("Unimplemented response in Logic SERVER_DATA_TYPE_SERVER_CLIENT_FUNCTION_CALL_REQUEST");
      }
      return;
    }
    case SERVER_DATA_TYPE_SERVER_FUNCTION_CALL_RESPONSE: {
      FunctionCallResponse response;
      if (!decodeFunctionCallResponse(body, response)) return;
      auto found = pendingServerCalls.find(response.callID);
      // An answer to no waiting call (a second answer, for one) is dropped.
      if (found == pendingServerCalls.end()) return;
      auto* result = new FunctionCallResult;
      result->call = std::move(found->second);
      result->serializedResult = std::move(response.serializedResult);
      pendingServerCalls.erase(found);
      postOutput(LOGIC_OUTPUT_SERVER_FUNCTION_RESULT, result);
      return;
    }
    case SERVER_DATA_TYPE_SERVER_SIGNAL:
      postOutput(LOGIC_OUTPUT_SERVER_SIGNAL);
      return;
    default:
      // 0, the join rejection (the network client's own) and unknown codes.
      return;
  }
}

void Logic::notifyOfWorldReady() {
  VXLog("notifyOfWorldReady() a");
  if (worldReadyNotified || !terrainFinishedLoading) return;
  VXLog("notifyOfWorldReady() b");
  if (waitForModifiedData) {
    if (!clientTerrain->hasReceivedModifiedFaceOrVertGroups) return;
    if (clientGOM->totalRequestedStoredObjectsCount != 0 &&
        clientGOM->totalRecievedObjectsCount < clientGOM->totalRequestedStoredObjectsCount) {
      return;
    }
  }
  VXLog("clientTerrain->hasReceivedModifiedFaceOrVertGroups:%d clientGOM->totalRequestedStoredObjectsCount:%d "
        "clientGOM->totalRecievedObjectsCount:%d",
        static_cast<int>(clientTerrain->hasReceivedModifiedFaceOrVertGroups),
        clientGOM->totalRequestedStoredObjectsCount, clientGOM->totalRecievedObjectsCount);
  worldReadyNotified = true;
  VXLog("LOGIC_OUTPUT_READY_TO_DISPLAY_WORLD");
  postOutput(LOGIC_OUTPUT_READY_TO_DISPLAY_WORLD);
}

void Logic::sendToServer(uint8_t clientDataType, const void* bytes, size_t size) {
  if (networkClient) {
    networkClient->send(clientDataType, bytes, size);
    return;
  }
  if (!internalServer) {
    VXLog("ERROR:No server to send client data of type %d to", static_cast<int>(clientDataType));
    return;
  }
  ClientToServerMessage message;
  message.kind = SERVER_INPUT_CLIENT_DATA;
  message.clientData = makeServerData(clientDataType, std::string_view(static_cast<const char*>(bytes), size));
  internalServer->inputQueue.push(message);
}

namespace {
// A port the file downloader can be pointed at: a decimal number from 1 to 65535.
bool isFileServerPort(const std::string& text) {
  if (text.empty() || text.size() > 5) return false;
  for (char character : text)
    if (character < '0' || character > '9') return false;
  const int port = std::stoi(text);
  return port >= 1 && port <= 65535;
}
}  // namespace

void Logic::handleInitialWorldData(const ServerData& message) {
  InitialWorldData data;
  if (!decodeInitialWorldData(serverDataBody(message), data)) return;
  // The world, its folder and its clocks are the first message's: a repeat (a new identifier
  // would make another world folder, new clocks would part from the main thread's) is refused.
  if (initialWorldDataTaken) {
    VXLog("ERROR:The server sent its initial world data again (world identifier \"%s\"): it is ignored",
          data.worldID);
    return;
  }
  initialWorldDataTaken = true;
  // The identifier names the world's folder in the save tree.
  if (!isWorldIdentifier(data.worldID)) {
    VXLog("ERROR:The server's world identifier \"%s\" is not 40 lower-case hexadecimal digits: the world is not "
          "joined",
          data.worldID);
    refuseJoin("The server sent a world identifier that is not valid.");
    return;
  }

  worldID = data.worldID;
  auto* info = new ClientWorldInfo;
  info->worldTime = data.worldTime;
  info->speedMultiplier = data.speedMultiplier;
  info->speedIndex = data.speedMultiplierIndex;
  info->sunRotationSpeed = data.sunRotationSpeed;
  info->yearSpeed = data.yearSpeed;
  info->terrainLevelReduction = data.terrainLevelReduction;
  info->globalTimeZone = data.globalTimeZone ? 1 : 0;
  info->typeMapIndex = data.typeMapIndex;
  info->worldName = data.worldName;
  info->worldID = data.worldID;
  info->seed = data.seed;
  info->luaClientData = data.clientData;
  info->worldGenOptions = data.serializedWorldGenOptions;
  info->mods = data.mods;

  worldTime = data.worldTime;
  sunRotationSpeed = data.sunRotationSpeed;
  yearSpeed = data.yearSpeed;
  globalTimeZone = data.globalTimeZone;
  typeMapIndex = data.typeMapIndex;
  worldMods = data.mods;

  if (isRemote && networkClient) {
    if (isFileServerPort(data.fileServerPort)) {
      fileDownloader =
          std::make_unique<FileDownloader>(networkClient->host(), data.fileServerPort, downloadCancellation);
    } else if (!data.fileServerPort.empty()) {
      VXLog("ERROR:The server's file server port \"%s\" is not a port number: no files are downloaded from it",
            data.fileServerPort);
    }
  }

  VXLog("The server's world information arrived");
  postOutput(LOGIC_OUTPUT_WORLD_INFO, info);
  if (!isRemote) postOutput(LOGIC_OUTPUT_READY_TO_LOAD_WORLD);

  const std::string logsFolder = getPlayerWorldPath(playerID, worldID, "logs");
  createDirectoriesIfNeededForDirPath(logsFolder);
  openThreadLog(pathByAppendingPathComponent(logsFolder, "logicLog.log"));

  // The world object accepts only these detail reductions; with another it refuses the world.
  if (data.terrainLevelReduction >= 1 && data.terrainLevelReduction <= 15) {
    announcedWorld = PreparedWorld{data.worldID, static_cast<int32_t>(RandomNumberGenerator::seedFromText(data.seed)),
                                   23 - data.terrainLevelReduction, data.serializedWorldGenOptions};
  }
  // A remote world's mods are in place only once its files are downloaded.
  if (!isRemote) prepareAnnouncedWorld();
}
