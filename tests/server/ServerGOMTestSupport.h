#pragma once
// The server object manager's tests: a real ServerWorld (created through the world harness, so
// with its real "worlddb", LuaJIT state, Bullet physics world, server terrain and native
// libraries) whose object manager the tests drive through the scripts' class "ServerGOM" (the
// global `gom` of the world's Lua state) and through the manager itself, with recording clients
// joined through the real Server. Objects stand where the terrain is subdivided for them: a
// creation loads its face through a temporary anchor.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "ServerWorldTestSupport.h"
#include "server/ServerGOM.h"
#include "server/ServerGameObject.h"
#include "server/ServerTerrain.h"

namespace server_test {

// (4000 * 2^-23): a client this far from an object or farther is not near it.
inline constexpr double kNearRadius = 0.000476837158203125;
// Where the tests put objects: components exact in binary, so that kNearRadius added to one
// stays exact; length about 1.
inline const glm::dvec3 kObjectSpot(0.5, 0.5, 0.70703125);

class GOMWorld {
 public:
  // A new world "abc" (its scripts replaced first by `modules`: path, source) with `gom` set.
  explicit GOMWorld(std::vector<std::pair<std::string, std::string>> modules = {});

  ServerWorld& world() { return h.world(); }
  ServerGOM& gom() { return *h.world().gom; }
  ServerTerrain& terrain() { return *h.world().terrain; }
  VXLuaEnvironment& lua() { return *h.environment; }
  Database& objectTable() { return *gom().objectDatabase; }

  // Runs Lua text in the world's state (failing the test on a script error).
  void run(const std::string& code);
  std::string eval(const std::string& expression);
  // The error text of a script that must fail ("" when it succeeded).
  std::string errorOf(const std::string& code);

  // gom:createGameObject with the table { objectTypeIndex = 4, addLevel = 20, renderType = 1,
  // pos = <pos>, <fields> }; 0 when it gave nil.
  uint64_t create(const glm::dvec3& pos = kObjectSpot, const std::string& fields = "");
  ServerGameObject* object(uint64_t id) { return gom().getServerObject(id); }

  // A client that joins through the Server, stands at `position` (not normalised) and holds the
  // terrain groups around it after one terrain tick. Its messages so far are cleared.
  RecordingClient& join(const std::string& playerID, const glm::dvec3& position);
  // The world as a restarted server finds it (nothing saved beyond what closing commits).
  void reopen();
  // Whole world ticks, as the server thread makes them.
  void tick(int count = 1);
  // The stored record of the object (false when there is none or it does not decode).
  bool storedRecord(uint64_t id, GameObjectSaveData& record);

  // Declared first: the world, which points at them, goes before them.
  std::vector<std::unique_ptr<RecordingClient>> clients;
  WorldHarness h;

 private:
  void bind();
};

// The decoded bodies of one message type a client was sent.
std::vector<ObjectsCreatedData> createdMessages(const RecordingClient& client);
std::vector<ObjectUpdatesData> updateMessages(const RecordingClient& client);
struct RemovedMessage {
  uint64_t objectID = 0;
  std::vector<ObjectNotification> notifications;
};
std::vector<RemovedMessage> removedMessages(const RecordingClient& client);

}  // namespace server_test
