// The server world's initialisation: mods, type map, shared files and the components.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "foundation/Database.h"
#include "foundation/Files.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/ZipArchive.h"
#include "objects/Physics.h"
#include "scripting/DynamicLibrary.h"
#include "scripting/LuaSerialization.h"
#include "scripting/ModManager.h"
#include "scripting/RandomNumberModule.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "server/PathCreator.h"
#include "server/Server.h"
#include "server/ServerGOM.h"
#include "server/ServerTerrain.h"
#include "server/ServerWorld.h"
#include "server/WorldModResolution.h"
#include "terrain/MaterialTable.h"
#include "terrain/Noise3DFast.h"
#include "terrain/TerrainGenerator.h"
#include "terrain/TerrainPreGenVert.h"
#include "terrain/TerrainPreGenerator.h"
#include "terrain/TerrainRiverGen.h"

void ServerWorld::init() {
  // Until the end of the initialisation every database operation commits on its own.
  worldDatabase->finishBulkTransaction();

  // The numeric seed of every generator.
  worldSeed = RandomNumberGenerator::seedFromText(seed);

  // The wind.
  windNoise = std::make_unique<Noise3DFast>(static_cast<int>(worldSeed + 29214u), 0.825);

  // Every enabled mod must be somewhere; then the mod manager and the world's mod list.
  if (!modsResolved) resolveEnabledMods();
  startModManager(modFolderNames);
  readWorldMods();

  // The scripts load the type map.
  luaEnvironment->getModule("server/typeMapLoader")->callFunction("init", worldPath("typeMap"));

  // The generation options and the river generator.
  if (!worldGenOptions.empty()) {
    LuaRef options(luaEnvironment->state());
    if (deserializeLuaValue(options, worldGenOptions)) {
      worldGenOptionsRef = std::make_unique<VXLuaRef>(std::move(options));
    } else {
      VXLog("ERROR:The world's generation options do not decode: the defaults are used");
    }
  }
  maxSubdivisionLevel = kLevelsWithoutReduction - terrainLevelReduction;
  riverGenerator = std::make_unique<TerrainRiverGen>(maxSubdivisionLevel, static_cast<int32_t>(worldSeed),
                                                     worldGenOptionsRef.get());

  // The pre-generation cache.
  checkPreGenerationCache();

  // The script class, the random numbers, the materials and the world's module.
  registerLuaClass(luaEnvironment->state());
  randomNumberGenerator = registerRandomNumberModule(*luaEnvironment, worldSeed);
  materialTable = std::make_unique<MaterialTable>(*luaEnvironment);
  worldModule = luaEnvironment->getModule("server/serverWorld");
  worldModule->callFunction("setBridge", this);

  // The components, made and then linked.
  physics = std::make_unique<ServerPhysics>();
  gom = std::make_unique<ServerGOM>(server, worldDatabase.get(), static_cast<int32_t>(worldSeed),
                                    maxSubdivisionLevel);
  terrain = std::make_unique<ServerTerrain>(server, worldDatabase.get(), worldSeed, maxSubdivisionLevel);
  gom->physics = physics.get();
  gom->terrain = terrain.get();
  terrain->gameObjectManager = gom.get();
  terrain->objectHooks = gom.get();
  physics->gom = gom.get();

  physics->init(luaEnvironment);
  const std::vector<DynamicLibrary*> libraries = nativeLibraries();
  terrain->init(luaEnvironment, libraries, materialTable.get(), &biomeContext, hostPlayerID, worldID,
                riverGenerator.get(), worldGenOptionsRef.get(), worldTime, yearSpeed);
  gom->init(luaEnvironment, materialTable.get(), modManager.get(), &biomeContext, hostPlayerID, worldID);

  terrain->getGenerator()->loadFillObjectTypes();
  physics->setTerrain(terrain.get());
  // The object manager is in the native context before any library's biome code starts.
  biomeContext.objectManager = static_cast<GOM*>(gom.get());
  for (DynamicLibrary* library : libraries) {
    qbBiomeInitFn biomeInit = nullptr;
    if (library->getSymbol("qbBiomeInit", biomeInit) && biomeInit) biomeInit(&biomeContext);
  }

  // The path finder seeds its graph from what is loaded now and attaches itself to the terrain and
  // the object manager.
  pathCreator = std::make_unique<PathCreator>(luaEnvironment, worldPath("logs"), terrain.get(), gom.get(),
                                              physics.get());

  publishTypeMap();

  // The world is initialised; its one bulk transaction opens and stays open for its life.
  initialised = true;
  worldDatabase->startBulkTransaction();
}

std::vector<DynamicLibrary*> ServerWorld::nativeLibraries() const {
  std::vector<DynamicLibrary*> libraries;
  for (const auto& library : modManager->libraries()) libraries.push_back(library.get());
  return libraries;
}

// ---- Mods ---------------------------------------------------------------------------------------------

void ServerWorld::resolveEnabledMods() {
  modFolderNames.clear();
  for (const std::string& name : enabledMods) {
    if (isSinglePathComponent(name)) {
      modFolderNames.push_back(name);
    } else {
      VXLog("ERROR:Skipping the enabled mod \"%s\": its name is not a plain folder name", name);
    }
  }
  WorldModFolders folders{worldPath("mods"), getSavePath("mods"), additionalSearchPaths, server->workshopFolders};
  createDirectoriesIfNeededForDirPath(folders.worldModsFolder);
  // The application refuses a world whose mods it cannot resolve before it asks for the world;
  // reaching this means a mod went in between. The world is not opened and the player is told why
  // in the menu; nothing is lost, since no bulk transaction is open yet.
  const WorldModResolution resolution = resolveWorldMods(modFolderNames, folders);
  if (resolution.result != WorldModResolution::Found) {
    throw WorldOpenRefusal(worldModProblem(resolution, folders, "open the world"));
  }
  modsResolved = true;
}

void ServerWorld::startModManager(const std::vector<std::string>& modNames) {
  lua_State* L = luaEnvironment->state();
  LuaRef enabledSet(L);
  if (!modNames.empty()) {
    enabledSet = LuaRef::newTable(L);
    for (const std::string& name : modNames) enabledSet[name] = true;
  }
  LuaRef workshop(L);
  if (!server->workshopFolders.empty()) {
    workshop = LuaRef::newTable(L);
    for (size_t i = 0; i < server->workshopFolders.size(); ++i) {
      workshop[static_cast<int>(i + 1)] = server->workshopFolders[i];
    }
  }
  LuaRef worldModsFolder(L, worldPath("mods"));
  modManager = std::make_unique<ModManager>(luaEnvironment, LuaRef(L), enabledSet, worldModsFolder, workshop,
                                            additionalSearchPaths);
}

void ServerWorld::readWorldMods() {
  LuaRef byType =
      luaEnvironment->getModule("common/modManager")->getField("enabledModDirNamesAndVersionsByType");
  if (!byType.isTable()) return;
  LuaRef list = byType["world"];
  if (!list.isTable()) return;
  for (int i = 1;; ++i) {
    LuaRef entry = list[i];
    if (!entry.isTable()) break;
    LuaRef name = entry["name"];
    if (!name.isString()) continue;
    LuaRef version = entry["version"];
    worldMods.push_back({name.cast<std::string>(), version.isString() ? version.cast<std::string>() : ""});
  }
}

// ---- Files ------------------------------------------------------------------------------------------

void ServerWorld::checkPreGenerationCache() {
  const std::string path = worldPath("terrainPreGenCache");
  const std::string publicCopy = pathByAppendingPathComponent(server->publicFolderPath, "terrainPreGenCache");
  if (fileSizeAtPath(path) == static_cast<int64_t>(kPreGenCacheSize)) {
    // A public copy cut short or grown would be served as it is: it is made again.
    const int64_t published = fileSizeAtPath(publicCopy);
    if (published >= 0 && published != static_cast<int64_t>(kPreGenCacheSize)) publishFile(path, publicCopy);
    return;
  }

  {
    TerrainPreGenerator preGenerator(nativeLibraries(), riverGenerator.get(), worldSeed, maxSubdivisionLevel,
                                     worldGenOptionsRef.get());
    if (!preGenerator.writeCache(path)) {
      // The terrain cannot be built without it; its own check ends the process with its message.
      return;
    }
  }
  publishFile(path, publicCopy);
}

void ServerWorld::publishFile(const std::string& path, const std::string& publicCopy) {
  // Replaced in one step: a client of the local network never downloads half of it.
  const std::string bytes = getFileContents(path);
  int errorNumber = 0;
  if (bytes.empty() || replaceFileContents(publicCopy, bytes, &errorNumber) != ReplaceResult::Replaced) {
    VXLog("ERROR:Failed to publish %s at %s (error %d)", path, publicCopy, errorNumber);
  }
}

void ServerWorld::publishTypeMap() {
  LuaRef index = luaEnvironment->getModule("server/typeMapLoader")->callFunction("saveForLoadComplete");
  const double value = index.isNumber() ? index.cast<double>() : std::nan("");
  if (!(value >= -2147483648.0 && value <= 2147483647.0) || std::trunc(value) != value) {
    throw std::runtime_error("saveForLoadComplete of server/typeMapLoader must return an integer");
  }
  typeMapIndex = static_cast<int32_t>(value);
  const std::string numberedName = "typeMap_" + std::to_string(typeMapIndex);
  const std::string typeMapPath = worldPath("typeMap");
  copyFileOrDir(typeMapPath, worldPath(numberedName));
  copyFileOrDir(typeMapPath, pathByAppendingPathComponent(server->publicFolderPath, numberedName));
}
