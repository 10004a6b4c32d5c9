/*
 * Builds the harness behind the server terrain tests. The constructor loads each native library,
 * fills the material table from the array the Lua material module returns, writes the
 * pre-generation cache and then makes the terrain. makeTerrain initialises that terrain with the
 * recorders as its object and path hooks and attaches it to the test world. restart and the
 * destructor clear the world's pointer before the terrain is destroyed, and restart also reopens
 * the world database before a new terrain is made over it. join and moveClient drive clients
 * through the Server itself, and the free helpers read back what a recording client was sent.
 */
#include "ServerTerrainTestSupport.h"

#include <algorithm>
#include <ostream>
#include <stdexcept>

#include <glm/geometric.hpp>

#include "foundation/Database.h"
#include "foundation/Paths.h"
#include "scripting/VXLuaModule.h"

namespace server_test {

std::ostream& operator<<(std::ostream& out, const TerrainEvent& event) {
  // Prints as hook(id) with the id in hexadecimal, e.g. gom.faceWasCreated(2a0); std::dec puts the
  // stream back so later numbers print in decimal.
  return out << event.hook << "(" << std::hex << event.id << std::dec << ")";
}

size_t TerrainEventLog::count(const std::string& hook) const {
  return static_cast<size_t>(std::count_if(events.begin(), events.end(),
                                            [&](const TerrainEvent& e) { return e.hook == hook; }));
}

std::vector<uint64_t> TerrainEventLog::ids(const std::string& hook) const {
  std::vector<uint64_t> result;
  for (const TerrainEvent& e : events) {
    if (e.hook == hook) result.push_back(e.id);
  }
  return result;
}

TerrainHarness::TerrainHarness(int32_t levels, std::vector<std::string> modPaths) : levels_(levels) {
  for (const std::string& path : modPaths) {
    libraries_.push_back(std::make_unique<DynamicLibrary>(path));
    // libraryList_ holds non-owning pointers in the order of modPaths, so the base library stays
    // first; the unique_ptrs in libraries_ keep each library loaded for the harness's life.
    libraryList_.push_back(libraries_.back().get());
  }
  lua_State* L = servers.environment->state();
  LuaRef list = servers.environment->getModule("common/material")->callFunction("materials");
  // The returned table is pushed so buildFromLuaArray can read it at stack index -1, and popped
  // after, leaving the Lua stack as it was.
  list.push();
  materials_.buildFromLuaArray(L, -1);
  lua_pop(L, 1);
  // The terrain made next is given the world's pre-generation cache, so a failed write stops
  // construction with an exception instead of making a terrain without it.
  if (!planet_test::preGenForSeed(kTerrainSeed).writeCache(servers.worldFolder("terrainPreGenCache"))) {
    throw std::runtime_error("cannot write the pre-generation cache");
  }
  makeTerrain();
}

TerrainHarness::~TerrainHarness() {
  // The world's pointer is cleared before the terrain is destroyed, so it never points at a freed
  // terrain.
  servers.world().attachedTerrain = nullptr;
  terrain_.reset();
}

void TerrainHarness::makeTerrain() {
  terrain_ = std::make_unique<ServerTerrain>(servers.server.get(), servers.world().worldDatabase.get(),
                                             static_cast<uint32_t>(kTerrainSeed), levels_);
  // The one recorder serves both hook interfaces, so its events land in the same log as the path
  // recorder's.
  terrain_->gameObjectManager = &objects;
  terrain_->objectHooks = &objects;
  terrain_->init(servers.environment.get(), libraryList_, &materials_, &callbackTable_,
                 servers.playerID, servers.worldID, &planet_test::riverGenForSeed(kTerrainSeed),
                 nullptr, 0.0, 0.0);
  // The path hooks are set only after init returns, unlike the object hooks set before it.
  terrain_->pathHooks = &paths;
  servers.world().attachedTerrain = terrain_.get();
}

void TerrainHarness::restart() {
  servers.world().attachedTerrain = nullptr;
  terrain_.reset();
  // The old database is reset before a new one is made over the same worlddb folder, so it is
  // closed before the folder is opened again.
  servers.world().worldDatabase.reset();
  servers.world().worldDatabase = std::make_unique<DatabaseEnvironment>(servers.worldFolder("worlddb"), 32, 4);
  makeTerrain();
}

RecordingClient& TerrainHarness::join(const std::string& playerID, const glm::dvec3& direction,
                                      int32_t detailMode) {
  // The harness owns each client, so the pointer handed to the Server stays valid until the
  // harness ends.
  clients_.push_back(std::make_unique<RecordingClient>(playerID));
  RecordingClient& client = *clients_.back();
  servers.server->clientConnected(&client);
  // moveClient runs right after the connect, so a joined client already stands at the given
  // direction.
  moveClient(client, direction, detailMode);
  return client;
}

void TerrainHarness::moveClient(RecordingClient& client, const glm::dvec3& direction,
                                int32_t detailMode) {
  // The direction is normalised and scaled to length 1.0001, just outside the unit sphere: (0, 0,
  // 2) becomes (0, 0, 1.0001); a zero vector cannot be normalised.
  const glm::dvec3 position = glm::normalize(direction) * 1.0001;
  // The view direction sent is always (0, 0, 1), whatever the position.
  servers.server->updateClientData(client.clientID, position, glm::dvec3(0.0, 0.0, 1.0), detailMode);
}

std::vector<std::string> bodiesOfType(const RecordingClient& client, uint8_t type) {
  std::vector<std::string> bodies;
  for (const SentMessage& message : client.sent) {
    if (message.type == type) bodies.push_back(message.body);
  }
  return bodies;
}

std::vector<uint8_t> messageTypes(const RecordingClient& client) {
  std::vector<uint8_t> types;
  for (const SentMessage& message : client.sent) types.push_back(message.type);
  return types;
}

}  // namespace server_test
