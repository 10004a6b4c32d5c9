#pragma once
// The server terrain's tests: a real ServerTerrain over the "worlddb" of a test world (32 tables,
// 4 MB, in a fresh world folder), initialised in the server's own Lua environment with the
// project's native libraries and the world's pre-generation cache, attached to a real Server so
// that clients join and leave through it. The object manager and the path creator, which come
// later, are played by recorders.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "ServerTestSupport.h"
#include "scripting/DynamicLibrary.h"
#include "server/ServerTerrain.h"
#include "terrain/MaterialTable.h"
#include "terrain/PlanetTestSupport.h"

namespace server_test {

inline constexpr int32_t kTerrainSeed = 77;

struct TerrainEvent {
  std::string hook;
  uint64_t id = 0;
  bool operator==(const TerrainEvent&) const = default;
};
std::ostream& operator<<(std::ostream& out, const TerrainEvent& event);

class TerrainEventLog {
 public:
  void record(const char* hook, uint64_t id) { events.push_back(TerrainEvent{hook, id}); }
  size_t count(const std::string& hook) const;
  // The ids of the events of that hook, in order.
  std::vector<uint64_t> ids(const std::string& hook) const;
  std::vector<TerrainEvent> events;
};

// The object manager's part: its face hooks and the request to keep a face's objects.
class RecordingObjectManager : public TerrainObjectManagerHooks, public ServerTerrainObjectHooks {
 public:
  explicit RecordingObjectManager(TerrainEventLog& log) : log_(log) {}
  void faceWasCreated(TerrainFace* face) override { log_.record("gom.faceWasCreated", face->uniqueID); }
  void faceWillBeRemoved(TerrainFace* face) override {
    log_.record("gom.faceWillBeRemoved", face->uniqueID);
  }
  void makeFaceObjectsPermanent(TerrainFace* face) override {
    log_.record("makeFaceObjectsPermanent", face->uniqueID);
  }

 private:
  TerrainEventLog& log_;
};

class RecordingPathCreator : public ServerTerrainPathHooks {
 public:
  explicit RecordingPathCreator(TerrainEventLog& log) : log_(log) {}
  void faceAdded(TerrainFace* face) override { log_.record("path.faceAdded", face->uniqueID); }
  void vertAdded(TerrainFaceVert* vert) override { log_.record("path.vertAdded", vert->uniqueID); }
  void faceChanged(TerrainFace* face, bool reconnect) override {
    log_.record(reconnect ? "path.faceChanged" : "path.faceCut", face->uniqueID);
  }
  void faceWillBeRemoved(TerrainFace* face) override {
    log_.record("path.faceWillBeRemoved", face->uniqueID);
  }
  void vertWillBeRemoved(TerrainFaceVert* vert) override {
    log_.record("path.vertWillBeRemoved", vert->uniqueID);
  }
  void vertChanged(TerrainFaceVert* vert) override { log_.record("path.vertChanged", vert->uniqueID); }
  void applyGraphChanges() override { log_.record("path.applyGraphChanges", 0); }

 private:
  TerrainEventLog& log_;
};

// A Server with its test world, and the real server terrain of that world.
class TerrainHarness {
 public:
  // `modPaths`: the native libraries of the terrain's generator, base library first.
  explicit TerrainHarness(int32_t levels = 22,
                          std::vector<std::string> modPaths = {planet_test::baseLibraryPath()});
  ~TerrainHarness();

  ServerTerrain& terrain() { return *terrain_; }
  Server& server() { return *servers.server; }
  VXLuaEnvironment& environment() { return *servers.environment; }
  DatabaseEnvironment& worldDatabase() { return *servers.world().worldDatabase; }

  // One server tick of the terrain.
  void tick(float dt = 1.0f / 60.0f) { terrain_->update(dt, 0.0, 1.0); }
  // As a restarted server: the terrain goes, the database is closed (committing what is open) and
  // opened again, and a new terrain is made and initialised over it.
  void restart();

  // A client that joins through the Server and stands at the direction.
  RecordingClient& join(const std::string& playerID, const glm::dvec3& direction, int32_t detailMode = 0);
  void moveClient(RecordingClient& client, const glm::dvec3& direction, int32_t detailMode = 0);

  TerrainEventLog log;
  RecordingObjectManager objects{log};
  RecordingPathCreator paths{log};
  ServerHarness servers;

 private:
  void makeTerrain();

  int32_t levels_;
  std::vector<std::unique_ptr<DynamicLibrary>> libraries_;
  std::vector<DynamicLibrary*> libraryList_;
  MaterialTable materials_;
  NativeCallbackTable callbackTable_{};
  std::vector<std::unique_ptr<RecordingClient>> clients_;
  std::unique_ptr<ServerTerrain> terrain_;
};

// The messages of one type a client was sent, in order.
std::vector<std::string> bodiesOfType(const RecordingClient& client, uint8_t type);
// The message types a client was sent, in order.
std::vector<uint8_t> messageTypes(const RecordingClient& client);

}  // namespace server_test
