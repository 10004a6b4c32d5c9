#pragma once
// The client object manager's world in tests and benchmarks:
//
// - RecordingOwner and RecordingTerrainHooks: the logic object's and the client terrain's sides of
//   the manager's hooks, recording what they are told (messages to the server, world-ready
//   notices, animation removals, camera-height influences, decal rebuilds) and serving
//   modified-face records from a map.
// - TestClientGOM: the real ClientGOM, serving models a test built itself under their indices.
// - ClientGOMWorld: the real manager on a real TestClientTerrain (the shared terrain test world of
//   the object tests, its Lua state, the base native library), a real ClientPhysics on a clock the
//   test moves, a real PhysicsSnapshot and render queue, and the real "logicThread/clientGOM"
//   module wrapped by a recorder: every engine call of the module is listed in the Lua global
//   `clientGOMTest.calls` ({name = ..., n = argument count, args = {...}}) and goes on to the
//   module's own function unless the test set `clientGOMTest.hooks[name]`, which then answers
//   instead.
//
// A ClientGOMWorld belongs to the thread that made the shared terrain world. Nothing here depends
// on the test framework.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "TestTerrains.h"
#include "foundation/ThreadSafeQueue.h"
#include "logic/ClientGOM.h"
#include "logic/ClientGOMHooks.h"
#include "objects/Model.h"
#include "objects/Physics.h"
#include "scripting/ModManager.h"
#include "server/ServerProtocol.h"

namespace cgom_test {

struct SentMessage {
  uint8_t type = 0;
  std::string body;
};

class RecordingOwner : public ClientGOMOwner {
 public:
  void sendToServer(uint8_t type, const void* bytes, size_t length) override;
  void notifyOfWorldReady() override { ++worldReadyNotices; }
  void removeObjectFromAnimationBuffers(uint64_t objectID) override { animationRemovals.push_back(objectID); }

  std::vector<SentMessage> sent;
  int worldReadyNotices = 0;
  std::vector<uint64_t> animationRemovals;
};

class RecordingTerrainHooks : public ClientGOMTerrain {
 public:
  const ClientModifiedFace* modifiedFaceForID(uint64_t faceID) override;
  void addObjectHeightInfluence(const glm::dvec3& pos, TerrainFace* face) override;
  void addDecalRebuildFaceID(uint64_t faceID) override { decalRebuildFaceIDs.insert(faceID); }

  std::map<uint64_t, ClientModifiedFace> modifiedFaces;
  std::vector<std::pair<glm::dvec3, TerrainFace*>> heightInfluences;
  std::set<uint64_t> decalRebuildFaceIDs;
};

class TestClientGOM : public ClientGOM {
 public:
  using ClientGOM::ClientGOM;
  // A test model under its index first, else the cache's.
  const Model* getModel(int32_t modelIndex) override;
  // Keeps `model` under a fresh index (from 5000) and returns the index; the model's own
  // `modelIndex` is set to it.
  int32_t addTestModel(Model model);

  std::map<int32_t, std::unique_ptr<Model>> testModels;
  int32_t nextTestModelIndex = 5000;
};

class ClientGOMWorld {
 public:
  // `context` may be null when nothing is uploaded. `levels`: the terrain's level count (the
  // finest face level is one less).
  explicit ClientGOMWorld(VulkanContext* context = nullptr, int32_t levels = 22);
  ~ClientGOMWorld();
  ClientGOMWorld(const ClientGOMWorld&) = delete;
  ClientGOMWorld& operator=(const ClientGOMWorld&) = delete;

  VXLuaEnvironment& environment();
  // Runs Lua text in the world's state and returns its first result; a script error throws.
  LuaRef run(const std::string& code);
  // The recorded module calls named `name`.
  int callCount(const std::string& name);
  // The physics clock moves on by `seconds`.
  void advanceClock(double seconds) { clockNanoseconds += static_cast<int64_t>(seconds * 1e9); }

  // Puts the terrain's viewer `altitude` above the unit sphere over `direction` and ticks until
  // the terrain settles: faces near the viewer reach the finest level.
  void viewFrom(const glm::dvec3& direction, double altitude = 0.0);
  // The loaded leaf face under the direction, and a loaded face of exactly `level` under it (null
  // when the terrain is not that deep there).
  TerrainFace* leafAt(const glm::dvec3& direction);
  TerrainFace* faceAt(const glm::dvec3& direction, int level);
  // The terrain surface under the direction.
  glm::dvec3 surfaceAt(const glm::dvec3& direction);
  // A direction near `start` whose leaf face has exactly `level`, found by walking away from it
  // along `towards`; zero when none is met.
  glm::dvec3 directionWithLeafLevel(const glm::dvec3& start, const glm::dvec3& towards, int level);

  // A loaded object made through loadObject, listed on its face and its ancestors (level 13 and
  // finer), with the given render type, not yet in the world.
  ClientGameObject* load(uint64_t id, TerrainFace* face, const glm::dvec3& pos,
                         int32_t renderType = 1, bool dynamic = false, uint32_t type = 4,
                         const glm::dmat3& rotation = glm::dmat3(1.0), float scale = 1.0f);

  // Takes every snapshot queued so far; the buffers each one releases go to the deferred release
  // (as the renderer does).
  std::vector<ClientGOMRenderData> takeSnapshots();

  terrain_test::TestTerrainWorld& world;
  VulkanContext* context;
  std::unique_ptr<ModManager> modManager;
  RecordingOwner owner;
  RecordingTerrainHooks terrainHooks;
  ThreadSafeQueue<ClientGOMRenderData> renderQueue;
  PhysicsSnapshot snapshot;
  // Declared so that the manager goes first, then the physics world, then the terrain.
  std::unique_ptr<terrain_test::TestClientTerrain> terrain;
  std::unique_ptr<ClientPhysics> physics;
  std::unique_ptr<TestClientGOM> gom;
  NativeCallbackTable* table = nullptr;
  int64_t clockNanoseconds = 1'000'000'000;
};

// A model with `faces` copies of one triangle (corners (0,0,0), (1,0,0), (0,0,1) model units,
// normals +y) and bounds from (0,0,0) to `diagonalEnd`.
Model triangleModel(int faces = 1, const glm::vec3& diagonalEnd = glm::vec3(1.0f, 0.0f, 0.0f),
                    bool hasVolume = true);

// A free direction over the ocean (no transient objects grow under the sea) of the shared world.
glm::dvec3 oceanDirection(Terrain& terrain);

}  // namespace cgom_test
