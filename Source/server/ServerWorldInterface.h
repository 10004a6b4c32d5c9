#pragma once
// What the Server and the internal-server thread use of the server world and the server
// terrain. The server world (ServerWorld) and the server terrain (ServerTerrain) implement these
// interfaces; the Server never includes them. Everything here is used on the internal-server
// thread only.
//
// The Server makes its world through a ServerWorldFactory (the engine's own world comes from
// serverWorldFactory in ServerWorld.h) when it is constructed; nothing is opened then. The
// server thread then calls createWorld or loadWorld once, and update once per tick after that
// has returned true. The world destroys its terrain with itself.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "server/ServerProtocol.h"

class Server;
class ServerClient;
class VXLuaEnvironment;

// The server terrain's record of one connected client. The Server creates it when the client
// joins and destroys it when the client leaves; the terrain streams the client's terrain with it.
struct TerrainClientRecord {
  ServerClient* client = nullptr;
  uint64_t anchorIDs[3] = {0, 0, 0};    // (client id << 5) + 22, + 23, + 24
  uint64_t anchorFaces[3] = {0, 0, 0};  // the face each anchor was last placed on
  uint64_t currentFace = 0;             // the client's last level-13 face
  std::set<uint64_t> heldFaceGroups;    // face group keys whose modifications it receives
  std::set<uint64_t> heldVertGroups;    // vert group keys whose modifications it receives
  uint8_t dataSent = 0;                 // a modification message went to this client
};

class ServerTerrainInterface {
 public:
  virtual ~ServerTerrainInterface() = default;

  // The record of every connected client, by client id.
  virtual std::map<uint64_t, std::unique_ptr<TerrainClientRecord>>& clientRecords() = 0;
  // Marks every subdivision level for re-evaluation at the next update.
  virtual void setAllLevelsNeedUpdate() = 0;
  // Makes the next update look for clients whose terrain has finished loading.
  virtual void setClientAdded() = 0;
};

// Thrown by createWorld or loadWorld when the world is not opened for a reason the player can
// mend (a mod it lists cannot be had); what() is a sentence for the player. Nothing of the world
// runs; a new world's folder has not been moved into place.
class WorldOpenRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ServerWorldInterface {
 public:
  virtual ~ServerWorldInterface() = default;

  // Builds a new world in the host player's world folder `worldID`. While the Server's
  // `worldBeingCreated` is set, the world is made in the Server's worldFolderPath (the new-world
  // folder) and calls the Server's moveNewWorldIntoPlace once what it wrote first is committed.
  // False (logged) when the world could not be made; the server thread then ticks nothing.
  // WorldOpenRefusal when its mods cannot be had, before it is moved into place.
  virtual bool createWorld(VXLuaEnvironment* luaEnvironment, const std::string& worldID,
                           const std::string& worldName, const std::string& seed,
                           const std::string& serializedWorldGenOptions,
                           const std::vector<std::string>& enabledMods) = 0;
  // Opens the existing world in the host player's world folder `worldID`. False (logged) when it
  // cannot be opened; WorldOpenRefusal when its mods cannot be had.
  virtual bool loadWorld(VXLuaEnvironment* luaEnvironment, const std::string& worldID) = 0;
  // One server step of `dt` real seconds (0.0001 to 1).
  virtual void update(double dt) = 0;

  // What a joining client is told (InitialWorldData) and what world time messages carry.
  virtual double getWorldTime() const = 0;
  virtual double getSpeedMultiplier() const = 0;
  virtual int32_t getSpeedMultiplierIndex() const = 0;
  virtual double getSunRotationSpeed() const = 0;
  virtual double getYearSpeed() const = 0;
  virtual int32_t getTerrainLevelReduction() const = 0;
  virtual bool getGlobalTimeZone() const = 0;
  virtual int32_t getTypeMapIndex() const = 0;
  virtual std::string getWorldName() const = 0;
  virtual std::string getWorldID() const = 0;
  virtual std::string getSeed() const = 0;
  virtual std::string getSerializedWorldGenOptions() const = 0;
  virtual std::vector<ModNameAndVersion> getWorldMods() const = 0;
  virtual glm::dvec3 getSpawnPosition() const = 0;

  // The server terrain; null until the world is created or loaded.
  virtual ServerTerrainInterface* getServerTerrain() = 0;
  // The shared states of the objects stored on the face, by object id, from the server object
  // manager: the answer to a client's request for the face's objects.
  virtual std::map<uint64_t, GameObjectSharedServerStateSaveData> storedObjectStatesForFace(
      uint64_t faceID) = 0;
};

// Makes the (empty) world of a Server: (server, host player id, additional mod search paths).
using ServerWorldFactory = std::function<std::unique_ptr<ServerWorldInterface>(
    Server* server, const std::string& hostPlayerID, const std::vector<std::string>& modSearchPaths)>;
