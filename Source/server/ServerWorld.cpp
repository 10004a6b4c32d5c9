// The server world's creation, loading, saving and destruction.
#include "server/ServerWorld.h"

#include <cmath>
#include <ctime>
#include <utility>

#include <glm/geometric.hpp>
#include <glm/gtc/constants.hpp>

#include "foundation/ConfigFiles.h"
#include "foundation/Database.h"
#include "foundation/Files.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "objects/Physics.h"
#include "scripting/LuaVectors.h"
#include "scripting/ModManager.h"
#include "scripting/RandomNumbers.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "server/PathCreator.h"
#include "server/Server.h"
#include "server/ServerClient.h"
#include "server/ServerGOM.h"
#include "server/ServerTerrain.h"
#include "server/ServerWorldRecords.h"
#include "terrain/MaterialTable.h"
#include "terrain/Noise3DFast.h"
#include "terrain/TerrainRiverGen.h"

namespace {

double wallClockSeconds() { return static_cast<double>(std::time(nullptr)); }

// The longest world name loading keeps.
constexpr size_t kMaxWorldNameBytes = 64;
// Where a new world's spawn search starts.
const glm::dvec3 kNewWorldSpawnDirection(0.156835, 0.732298, 0.662683);

}  // namespace

ServerWorld::ServerWorld(Server* server_, std::string hostPlayerID_,
                         std::vector<std::string> additionalSearchPaths_)
    : server(server_),
      hostPlayerID(std::move(hostPlayerID_)),
      hostClientID(clientIDFromPlayerID(hostPlayerID)),
      additionalSearchPaths(std::move(additionalSearchPaths_)) {}

ServerWorld::~ServerWorld() {
  // The path creator goes first: it detaches from the object manager and the terrain.
  pathCreator.reset();
  // The object manager writes what is pending into the open transaction before the database goes.
  gom.reset();
  biomeContext.objectManager = nullptr;
  terrain.reset();
  riverGenerator.reset();
  physics.reset();
  serverWorldDatabase = nullptr;
  worldDatabase.reset();
  randomNumberGenerator.reset();
  materialTable.reset();
  worldGenOptionsRef.reset();
  modManager.reset();
  firingTimers_.clear();
  timerBuckets.clear();
  timerBucketOfID.clear();
  windNoise.reset();
}

ServerWorldFactory serverWorldFactory() {
  return [](Server* server, const std::string& hostPlayerID, const std::vector<std::string>& modSearchPaths) {
    return std::make_unique<ServerWorld>(server, hostPlayerID, modSearchPaths);
  };
}

std::string ServerWorld::worldPath(const std::string& subPath) const {
  // While its server makes a new world, the world lives in the new-world folder.
  return server->worldBeingCreated ? getPlayerNewWorldPath(hostPlayerID, worldID, subPath)
                                   : getPlayerWorldPath(hostPlayerID, worldID, subPath);
}

std::string ServerWorld::getWorldSaveDirPath(const std::string& subPath) const { return worldPath(subPath); }

bool ServerWorld::identifiersAreUsable(const std::string& id) const {
  if (!isSinglePathComponent(hostPlayerID)) {
    VXLog("ERROR:The world refuses the host player identifier \"%s\": not a plain file name", hostPlayerID);
    return false;
  }
  if (!isWorldIdentifier(id)) {
    VXLog("ERROR:The world refuses the world identifier \"%s\": not 40 lower-case hexadecimal digits", id);
    return false;
  }
  return true;
}

ServerTerrainInterface* ServerWorld::getServerTerrain() { return terrain.get(); }

std::map<uint64_t, GameObjectSharedServerStateSaveData> ServerWorld::storedObjectStatesForFace(
    uint64_t faceID) {
  // A world that was not opened has no objects to report.
  if (!gom) return {};
  return gom->getObjectStatesForFace(faceID).objects;
}

// ---- Opening ------------------------------------------------------------------------------------

void ServerWorld::openDatabases() {
  worldDatabase = std::make_unique<DatabaseEnvironment>(worldPath("worlddb"), 32, 4);
  serverWorldDatabase = worldDatabase->getDatabase("serverWorld");
}

bool ServerWorld::createWorld(VXLuaEnvironment* luaEnvironment_, const std::string& id, const std::string& name,
                              const std::string& seed_, const std::string& serializedWorldGenOptions,
                              const std::vector<std::string>& enabledMods_) {
  if (!identifiersAreUsable(id)) return false;
  if (server->worldBeingCreated) {
    if (server->worldID != id) {
      VXLog("ERROR:The world %s is not the one its server makes (%s)", id, server->worldID);
      return false;
    }
    // A new world never goes where one is: its folder must not exist yet.
    const std::string ownFolder = getPlayerWorldPath(hostPlayerID, id, "");
    if (fileExistsAtPath(ownFolder)) {
      VXLog("ERROR:The world folder %s exists already: no new world is made there", ownFolder);
      return false;
    }
  }
  VXLog("Creating world named %s with id %s seed %s", name, id, seed_);
  worldID = id;
  luaEnvironment = luaEnvironment_;
  seed = seed_;
  worldName = name;
  worldGenOptions = serializedWorldGenOptions;
  enabledMods = enabledMods_;
  terrainLevelReduction = 1;

  // The mods first: a world whose mods cannot be had is refused before anything of it is written,
  // and never reaches the list of saved worlds.
  resolveEnabledMods();

  // Made in the new-world folder, moved into place once its first save is committed.
  ServerWorldConfigurationData config;
  config.worldName = worldName;
  config.dayLength = kNewWorldDayLength;
  config.yearLength = kNewWorldYearLength;
  config.globalTimeZone = false;
  config.enabledMods = enabledMods;
  createDirectoriesIfNeededForDirPath(worldPath());
  if (!saveWorldConfig(config, worldPath("config.xml"))) {
    VXLog("ERROR:Failed to write the world's config.xml at %s", worldPath("config.xml"));
  }

  spawnPosition = glm::normalize(kNewWorldSpawnDirection);
  sunRotationSpeed = 2.0 * glm::pi<double>() / kNewWorldDayLength;
  yearSpeed = 1.0 / kNewWorldYearLength;
  worldTime = kNewWorldYearLength * 0.125;
  creationTime = wallClockSeconds();

  openDatabases();
  // Until the creation is finished the world says so: a world killed after it moved into place
  // finishes its creation when it is next loaded.
  serverWorldDatabase->setData("1", kCreationUnfinishedKey);
  save();
  if (!server->moveNewWorldIntoPlace()) return false;
  init();
  finishCreation();
  VXLog("Created world named %s with id %s", name, id);
  return true;
}

void ServerWorld::finishCreation() {
  spawnPosition = terrain->findSpawnLocation(spawnPosition);
  LuaRef scriptSpawn = worldModule->callFunction("findSpawnPosition", spawnPosition);
  if (!scriptSpawn.isNil()) {
    lua_State* L = scriptSpawn.state();
    scriptSpawn.push(L);
    double values[3];
    if (luaTryReadDoubles(L, -1, values, 3)) spawnPosition = glm::dvec3(values[0], values[1], values[2]);
    lua_pop(L, 1);
  }

  moveToSunrise();
  updateSun();
  // Committed with the record that holds the spawn position and the sunrise time.
  serverWorldDatabase->removeDataForKey(kCreationUnfinishedKey);
  save();
}

void ServerWorld::moveToSunrise() {
  const double pi = glm::pi<double>();
  const double declination = 0.41 * std::sin(2.0 * pi * worldTime * yearSpeed);
  const glm::dvec3 p = spawnPosition / glm::length(spawnPosition);
  const double latitude = std::asin(p.y);
  const double longitude = std::abs(p.x) + std::abs(p.z) > 1e-7 ? std::atan2(p.z, p.x) : 0.0;
  const double hourAngle = std::acos(std::tan(declination) * std::tan(latitude));
  // Polar day or polar night at the spawn position: no sunrise to move to.
  if (std::isnan(hourAngle)) return;
  const double sunriseAngle = std::fmod(hourAngle + longitude + pi / 2.0, 2.0 * pi);
  const double rotation = sunRotationSpeed * worldTime;
  const double rotationInDay = std::fmod(rotation, 2.0 * pi);
  if (sunriseAngle > rotationInDay) {
    worldTime = (rotation - rotationInDay + sunriseAngle) / sunRotationSpeed;
  } else {
    worldTime = (rotation - rotationInDay + 2.0 * pi + sunriseAngle) / sunRotationSpeed;
  }
}

bool ServerWorld::loadWorld(VXLuaEnvironment* luaEnvironment_, const std::string& id) {
  if (!identifiersAreUsable(id)) return false;
  worldID = id;
  if (!isDirectoryAtPath(worldPath("worlddb"))) {
    VXLog("ERROR:No world database at %s: the world cannot be loaded", worldPath("worlddb"));
    return false;
  }
  luaEnvironment = luaEnvironment_;
  openDatabases();

  ServerWorldConfigurationData config;
  config.dayLength = kNewWorldDayLength;
  config.yearLength = kNewWorldYearLength;
  config.globalTimeZone = false;
  loadWorldConfig(config, worldPath("config.xml"));
  worldName = config.worldName;
  enabledMods = config.enabledMods;
  if (worldName.empty() || worldName.size() > kMaxWorldNameBytes) worldName = "No Name";
  sunRotationSpeed = config.dayLength < 10.0 ? 0.0 : 2.0 * glm::pi<double>() / config.dayLength;
  globalTimeZone = config.globalTimeZone;
  yearSpeed = config.yearLength <= 10.0 ? 0.0 : 1.0 / config.yearLength;

  // Without its record a world has no seed, and a terrain of another size than its stored
  // records cannot be built: such a world is refused rather than opened as a different planet.
  ServerWorldSaveData record;
  const std::string bytes = serverWorldDatabase->dataForKey("worldData");
  const bool readable = !bytes.empty() && decodeServerWorldSaveData(bytes, record);
  const bool usableReduction = record.terrainLevelReduction >= 1 &&
                               record.terrainLevelReduction <= kMaxTerrainLevelReduction;
  if (!readable || !usableReduction) {
    if (bytes.empty()) {
      VXLog("ERROR:The world %s has no worldData record: it cannot be loaded", id);
    } else if (readable) {
      VXLog("ERROR:The world %s records a terrain level reduction of %d (allowed 1 to %d): it cannot be loaded",
            id, record.terrainLevelReduction, kMaxTerrainLevelReduction);
    } else {
      VXLog("ERROR:The world %s has a worldData record that does not decode: it cannot be loaded", id);
    }
    serverWorldDatabase = nullptr;
    worldDatabase.reset();
    return false;
  }
  worldTime = record.worldTime;
  seed = record.seed;
  spawnPosition = record.spawnPosition;
  terrainLevelReduction = record.terrainLevelReduction;
  worldGenOptions = record.worldGenOptions;
  creationWorldTime = record.creationWorldTime;

  ServerWorldInfoSaveData info;
  creationTime = loadWorldInfo(info, worldPath("info.json")) ? info.creationTime : wallClockSeconds();

  updateSun();
  init();
  if (serverWorldDatabase->hasKey(kCreationUnfinishedKey)) {
    VXLog("The creation of world %s was cut short: its spawn position and sunrise are found now", worldID);
    finishCreation();
  }
  VXLog("Loaded world named %s with id %s seed %s", worldName, worldID, seed);
  return true;
}

// ---- Saving -----------------------------------------------------------------------------------------

void ServerWorld::save() {
  ServerWorldSaveData record;
  record.worldTime = worldTime;
  record.seed = seed;
  record.spawnPosition = spawnPosition;
  record.terrainLevelReduction = terrainLevelReduction;
  record.worldGenOptions = worldGenOptions;
  record.creationWorldTime = creationWorldTime;
  std::string bytes = encodeServerWorldSaveData(record);
  if (!bytes.empty()) serverWorldDatabase->setData(std::move(bytes), "worldData");
  secondsSinceSave = 0.0f;

  worldDatabase->finishBulkTransaction();
  // Before the world is initialised (a new world's first save, a script's save during the
  // initialisation) every operation commits on its own; the initialisation opens the first one.
  if (initialised) worldDatabase->startBulkTransaction();

  const int32_t countdown = infoJsonCountdown;
  infoJsonCountdown = countdown - 1;
  if (countdown <= 1) {
    ServerWorldInfoSaveData info;
    info.worldName = worldName;
    info.seed = seed;
    info.worldTime = worldTime;
    info.creationTime = creationTime;
    info.lastPlayedTime = wallClockSeconds();
    info.lastPlayedVersion = kEngineVersionText;
    info.versionCompatibilityIndex = kVersionCompatibilityIndex;
    if (!saveWorldInfo(info, worldPath("info.json"))) {
      VXLog("ERROR:Failed to write the world's info.json at %s", worldPath("info.json"));
    }
    infoJsonCountdown = kSavesPerInfoJson;
  }
}

void ServerWorld::setCreationWorldTime(double time) {
  creationWorldTime = time;
  save();
}

Database* ServerWorld::getDatabase(const std::string& name) {
  // Creating a table commits the bulk transaction; every operation of the running world belongs
  // in one, so it is opened again.
  const bool bulkWasOpen = worldDatabase->bulkTransactionIsOpen();
  Database* database = worldDatabase->getDatabase(name);
  if (bulkWasOpen && !worldDatabase->bulkTransactionIsOpen()) worldDatabase->startBulkTransaction();
  return database;
}
