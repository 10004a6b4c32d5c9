// The server's messages on the client: the initial world data, the buffering until the client world
// is ready, and the dispatch afterwards.
#include "logic/Logic.h"

#include <utility>

#include "foundation/Files.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "logic/FileDownloader.h"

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
}

void Logic::handleInitialWorldData(const ServerData& message) {
  InitialWorldData data;
  if (!decodeInitialWorldData(serverDataBody(message), data)) return;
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
    fileDownloader = std::make_unique<FileDownloader>(networkClient->host(), data.fileServerPort);
  }

  postOutput(LOGIC_OUTPUT_WORLD_INFO, info);
  if (!isRemote) postOutput(LOGIC_OUTPUT_READY_TO_LOAD_WORLD);

  const std::string logsFolder = getPlayerWorldPath(playerID, worldID, "logs");
  createDirectoriesIfNeededForDirPath(logsFolder);
  openThreadLog(pathByAppendingPathComponent(logsFolder, "logicLog.log"));
}
