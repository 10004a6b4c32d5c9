#pragma once
// The authoritative world of a running game: its folder, its world database ("worlddb"), its time
// and sun, its mods, and the server components it owns and ticks (physics world, object manager,
// server terrain, path creator).
//
// Life: the Server makes exactly one ServerWorld when it is made (through serverWorldFactory);
// nothing is opened then. The internal-server thread then calls createWorld (a new world) or
// loadWorld (an existing one) once; both end in init, which resolves the world's mods, starts
// the mod manager, lets the scripts load the type map, checks the terrain pre-generation cache,
// builds and links the components (the path creator last, attached to the terrain and the object
// manager) and opens the world database's bulk transaction. From then on
// the thread calls update once per tick. The world saves itself about once per real second
// (save: "worldData", a commit of the bulk transaction, and info.json at the first save and then
// every 20th); it never saves at its destruction, which only commits what the last ticks wrote.
//
// Files of the world folder (players/<host player>/worlds/<world id>/): "config.xml" (written
// once by createWorld), "info.json", "worlddb" (tables "serverWorld" with "worldData", and the
// components' and scripts' tables), "mods/", "typeMap" and its numbered copy "typeMap_<N>",
// "terrainPreGenCache", and the copies in the server's "http/public/" folder.
//
// Refusals: a world id that is not 40 lower-case hexadecimal digits or a host player id that is
// not one path component makes createWorld and loadWorld log an "ERROR:" line, touch nothing and
// return false. loadWorld also refuses a folder without "worlddb" and a "worldData" that is missing,
// does not decode or names a terrain the engine cannot build; the world is then left unopened.
// A mod that cannot be found anywhere ends the process (exit code 1) before anything is loaded
// (server/WorldModResolution.h); the application resolves a saved world's mods before it asks for
// the load, so that this is reached only when a mod goes in between.
//
// Threads: everything, the script class "ServerWorld" included, runs on the internal-server
// thread; the Lua environment and every component are that thread's alone.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "NativeInterface.h"
#include "scripting/VXLuaRef.h"
#include "server/ServerWorldInterface.h"

class Database;
class DatabaseEnvironment;
class DynamicLibrary;
class ModManager;
class Noise3DFast;
class Physics;
class RandomNumberGenerator;
class Server;
class ServerGOM;
class ServerPhysics;
class ServerTerrain;
class TerrainRiverGen;
class MaterialTable;
class PathCreator;
class VXLuaEnvironment;
class VXLuaModule;

class ServerWorld : public ServerWorldInterface {
 public:
  // A new world's calendar: seconds per day and per year.
  static constexpr double kNewWorldDayLength = 2880.0;
  static constexpr double kNewWorldYearLength = 23040.0;
  // Terrain levels of the largest planet; a world's terrain has 23 - terrainLevelReduction.
  static constexpr int32_t kLevelsWithoutReduction = 23;
  // The largest reduction a world may record: the terrain keeps at least six levels (faces no
  // anchor holds stay at level 5).
  static constexpr int32_t kMaxTerrainLevelReduction = 17;
  // "info.json" is written at the first save and then at every this many saves.
  static constexpr int32_t kSavesPerInfoJson = 20;
  // The compatibility index that info.json records.
  static constexpr int32_t kVersionCompatibilityIndex = 2;
  // The key in "serverWorld" of a world whose creation is not finished.
  static constexpr const char* kCreationUnfinishedKey = "creationUnfinished";
  // A speed multiplier at or below this pauses the scripts, the world-time timers and paths.
  static constexpr double kPausedSpeed = 0.0001;
  // What distance2FromClosestPlayer gives when no client is closer.
  static constexpr double kNoPlayerDistance2 = 99.0;
  // The storefront page of a workshop item, followed by the item id.
  static constexpr const char* kWorkshopItemPageAddress =
      "https://steamcommunity.com/sharedfiles/filedetails/?id=";

  ServerWorld(Server* server, std::string hostPlayerID, std::vector<std::string> additionalSearchPaths);
  // Destroys, when they exist, in this order: the object manager (it writes its pending stores and
  // lazy saves first), the terrain (it writes its held groups first), the
  // river generator, the physics world, the world database (committing what is open), the
  // random-number module, the material table, the options reference, the mod manager (unloading
  // the native libraries), the pending timers' functions and the wind noise. Saves nothing.
  ~ServerWorld() override;
  ServerWorld(const ServerWorld&) = delete;
  ServerWorld& operator=(const ServerWorld&) = delete;

  // --- Opening ----------------------------------------------------------------------------------
  // A new world: config.xml (2880, 23040, false, the mods), the spawn direction, the time of one
  // eighth of a year, the databases, a first save, init, the terrain's and the scripts' spawn
  // position ("findSpawnPosition" of "server/serverWorld"; anything but a vector keeps the
  // terrain's), the sunrise start at the spawn position, the sun and a second save.
  // While the Server's `worldBeingCreated` is set (as the server thread sets it for a new world),
  // the world is made in the new-world folder (getPlayerNewWorldPath), where the Server made
  // "serverdb", and the Server moves that folder to the world's own in one rename once the first
  // save is committed; a world folder that exists already, or an id that is not the Server's, is
  // refused ("ERROR:", false). Until the second save the world database holds
  // "creationUnfinished", and a world loaded with it finishes its creation (spawn position,
  // sunrise, second save). So a world killed while being created is either absent or, once
  // loaded, complete.
  bool createWorld(VXLuaEnvironment* luaEnvironment, const std::string& worldID, const std::string& worldName,
                   const std::string& seed, const std::string& serializedWorldGenOptions,
                   const std::vector<std::string>& enabledMods) override;
  // An existing world: the databases, config.xml (without one: "No Name", 2880, 23040, false, no
  // mods), "worldData", info.json's creation time (else now), the sun, init. Saves nothing, unless
  // the world's creation was cut short: then it is finished as createWorld would have.
  bool loadWorld(VXLuaEnvironment* luaEnvironment, const std::string& worldID) override;
  // Opens "worlddb" (32 tables, at least 4 MB) and its table "serverWorld".
  void openDatabases();
  // Writes "worldData", commits the bulk transaction and (once the world is initialised) opens the
  // next one, and writes info.json at the first save and every 20th after it.
  void save();
  // The common end of createWorld and loadWorld (see the class comment).
  void init();

  // --- Per tick ---------------------------------------------------------------------------------
  // World time and sun, the object manager's flush of the last tick's changes (messages 10, 9 and
  // 4), the terrain, the physics step, the scripts' "update" and the due world-time timers (only
  // while not paused), the object manager's update, and a save once more than a second has
  // gathered. So what the scripts change in a tick reaches the clients with the next tick's flush.
  // Each step is isolated: one that fails (a script error, logged by its call; anything else,
  // logged here with an "ERROR:" line) costs only itself, and the save cadence always runs.
  void update(double dt) override;
  // sunDirection from worldTime: the daily rotation about +y and the declination of the season.
  void updateSun();
  // Moves the world time forward to `time` (an earlier or equal time changes nothing), logs
  // "setWorldTime:%.1f" and tells every client.
  void setWorldTime(double time);
  // Stores max(0, multiplier) and the index, in the physics world too, and tells every client;
  // nothing when both equal what is stored.
  void setSpeedMultiplier(double multiplier, int32_t index);
  // Sets creationWorldTime and saves.
  void setCreationWorldTime(double time);

  // --- Queries of the scripts -------------------------------------------------------------------
  double getSunDot(const glm::dvec3& v) const;
  // 0 at midnight, 0.25 at sunrise, 0.5 at noon, 0.75 at sunset (equator, no declination); the
  // longitude of the position counts unless the world has one time zone.
  double getTimeOfDayFraction(const glm::dvec3& position) const;
  // The wind's unit direction, tangent to the sphere at the position; the same east/north mix
  // everywhere, turning slowly with world time. On the y axis east is taken as (1, 0, 0).
  glm::dvec3 getWindDirection(const glm::dvec3& position) const;
  // The smallest squared distance from the position to a connected client's normalised position,
  // at most 99.
  double distance2FromClosestPlayer(const glm::dvec3& position) const;
  // A timer calling `function` at the first unpaused tick whose world time reaches `time` (once: a
  // function that fails has fired too, and the timers after it still fire); its id
  // is returned as lower-case hexadecimal text ("0", "1", ... "a", ...). A time that is negative,
  // NaN or beyond 2^64 seconds never fires.
  std::string addCallbackTimerForWorldTime(double time, LuaRef function);
  // Forgets the timer; an id that fired, was removed or was never given out is ignored.
  void removeCallbackTimer(const std::string& id);
  // The world database's table of that name (created when missing); the bulk transaction stays
  // open across the creation.
  Database* getDatabase(const std::string& name);
  // The world folder, or the path of `subPath` inside it.
  std::string getWorldSaveDirPath(const std::string& subPath) const;

  // --- ServerWorldInterface ---------------------------------------------------------------------
  double getWorldTime() const override { return worldTime; }
  double getSpeedMultiplier() const override { return speedMultiplier; }
  int32_t getSpeedMultiplierIndex() const override { return speedMultiplierIndex; }
  double getSunRotationSpeed() const override { return sunRotationSpeed; }
  double getYearSpeed() const override { return yearSpeed; }
  int32_t getTerrainLevelReduction() const override { return terrainLevelReduction; }
  bool getGlobalTimeZone() const override { return globalTimeZone; }
  int32_t getTypeMapIndex() const override { return typeMapIndex; }
  std::string getWorldName() const override { return worldName; }
  std::string getWorldID() const override { return worldID; }
  std::string getSeed() const override { return seed; }
  std::string getSerializedWorldGenOptions() const override { return worldGenOptions; }
  std::vector<ModNameAndVersion> getWorldMods() const override { return worldMods; }
  glm::dvec3 getSpawnPosition() const override { return spawnPosition; }
  ServerTerrainInterface* getServerTerrain() override;
  std::map<uint64_t, GameObjectSharedServerStateSaveData> storedObjectStatesForFace(uint64_t faceID) override;

  // --- Members ----------------------------------------------------------------------------------
  Server* server;
  std::string hostPlayerID;
  uint64_t hostClientID;
  std::vector<std::string> additionalSearchPaths;
  VXLuaEnvironment* luaEnvironment = nullptr;

  std::string worldID;
  std::string worldName;
  std::string seed;
  uint32_t worldSeed = 0;
  std::string worldGenOptions;  // serialised Lua value; may be empty
  std::vector<std::string> enabledMods;
  std::vector<ModNameAndVersion> worldMods;
  int32_t terrainLevelReduction = 0;
  int32_t maxSubdivisionLevel = 0;

  double worldTime = 0.0;
  double speedMultiplier = 1.0;
  int32_t speedMultiplierIndex = 1;
  double sunRotationSpeed = 0.0;
  double yearSpeed = 0.0;
  bool globalTimeZone = false;
  glm::dvec3 sunDirection{0.0};
  glm::dvec3 spawnPosition{0.0};
  double creationTime = 0.0;
  double creationWorldTime = 0.0;
  int32_t typeMapIndex = 0;
  bool initialised = false;
  float secondsSinceSave = 0.0f;
  int32_t infoJsonCountdown = 0;

  // Components, created by init (the database by openDatabases).
  std::unique_ptr<DatabaseEnvironment> worldDatabase;
  Database* serverWorldDatabase = nullptr;  // owned by worldDatabase
  std::unique_ptr<ModManager> modManager;
  std::unique_ptr<Noise3DFast> windNoise;
  std::unique_ptr<VXLuaRef> worldGenOptionsRef;
  std::unique_ptr<TerrainRiverGen> riverGenerator;
  std::unique_ptr<RandomNumberGenerator> randomNumberGenerator;
  std::unique_ptr<MaterialTable> materialTable;
  VXLuaModule* worldModule = nullptr;  // "server/serverWorld", cached by the environment
  std::unique_ptr<ServerPhysics> physics;
  std::unique_ptr<ServerGOM> gom;
  std::unique_ptr<ServerTerrain> terrain;
  // Made after the libraries' biome initialisation; attached to the terrain and the object
  // manager, and the first component to go.
  std::unique_ptr<PathCreator> pathCreator;
  // The native context of this thread's native libraries (16 pointer slots): slot 0 the terrain
  // generator, slot 1 the object manager. Its address goes to the terrain, the object manager
  // and every "qbBiomeInit".
  NativeCallbackTable biomeContext{};

  // World-time timers: buckets by whole second, each by timer id; the index of pending timers.
  struct WorldTimeTimer {
    double time = 0.0;
    std::unique_ptr<VXLuaRef> function;
  };
  uint64_t nextTimerID = 0;
  std::map<uint64_t, std::map<uint64_t, WorldTimeTimer>> timerBuckets;
  std::map<uint64_t, uint64_t> timerBucketOfID;

  // The bucket of a world time: the time truncated to whole seconds; a time that is negative,
  // NaN or not below 2^64 gets the largest key, which is never reached.
  static uint64_t timerBucketKey(double time);
  // The script class "ServerWorld" in the global namespace.
  static void registerLuaClass(lua_State* L);

 private:
  // The checks both opening paths make before they touch anything.
  bool identifiersAreUsable(const std::string& worldID) const;
  std::string worldPath(const std::string& subPath = "") const;
  // Init's steps that deal with mods (resolution, the manager, worldMods) and files.
  // The enabled mods whose names can be folder names (the others are skipped with an "ERROR:"
  // line) into `modFolderNames`, each resolved (server/WorldModResolution.h); WorldOpenRefusal,
  // with nothing copied, when one cannot be had. Once per world: init skips it when the creation
  // did it before the new world was moved into place.
  void resolveEnabledMods();
  bool modsResolved = false;
  std::vector<std::string> modFolderNames;
  void startModManager(const std::vector<std::string>& modNames);
  void readWorldMods();
  // Builds the cache when it is missing or not of its size and publishes it; a public copy of
  // another size than the cache is published again.
  void checkPreGenerationCache();
  // Puts the bytes of `path` at `publicCopy`, replacing what is there in one step.
  void publishFile(const std::string& path, const std::string& publicCopy);
  // The mod manager's native libraries in load order, base library first.
  std::vector<DynamicLibrary*> nativeLibraries() const;
  void publishTypeMap();
  // The sunrise start of a new world at its spawn position.
  void moveToSunrise();
  // The end of a creation, also of one cut short: spawn position, sunrise, sun, second save.
  void finishCreation();

  void fireDueTimers();

  // The timers being fired by this tick, taken out of the buckets in firing order; a timer
  // removed while they fire loses its function here.
  struct FiringTimer {
    uint64_t id = 0;
    WorldTimeTimer timer;
  };
  std::vector<FiringTimer> firingTimers_;
};

// Makes the Server's world: a ServerWorld of the host player with the additional mod folders.
ServerWorldFactory serverWorldFactory();
