#pragma once
// The object manager's part in tests, until the server's and the client's managers exist:
//
// - TestGameObject: a game object whose Lua table carries its id, type and position.
// - TestGOM: a GOM with the pure operations at their least: loadObject creates and registers a
//   TestGameObject and, when the scripts' model-index function gives it a model, adds it to the
//   world; removed-transient masks come from a map; a detail change takes bodies away (as on the
//   client) or not (as on the server); script callbacks get object ids as the server gives them.
// - GOMTestWorld: a real TestServerTerrain whose object manager is a TestGOM, a real physics world
//   on a clock the test moves, the mod manager with the native libraries of the test's choice
//   after the base library, and the Lua state of a TestTerrainWorld with the test manager module
//   "test/gomManager" (it records what it hears: see kManagerModule in GOMTestSupport.cpp).
//
// A GOMTestWorld belongs to the thread that made its TestTerrainWorld. The benchmarks use these
// too, so nothing here depends on the test framework.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TestTerrains.h"
#include "objects/GOM.h"
#include "objects/GameObject.h"
#include "objects/Physics.h"
#include "scripting/ModManager.h"

namespace gom_test {

class TestGameObject : public GameObject {
 public:
  using GameObject::GameObject;
  // { uniqueID = "<hex>", objectTypeIndex = n, stored = bool, pos = vec3 } in the manager's state.
  LuaRef pushLuaTable() override;
  void transformDidChange() override { ++transformChanges; }
  int transformChanges = 0;
};

class TestGOM : public GOM {
 public:
  // `modulePath`: the manager module loaded by init (none when empty), which gets "setBridge"
  // with the manager.
  TestGOM(int32_t seed, int32_t subdivisions, bool detailChangeRemovesPhysics = false,
          std::string modulePath = "");

  void init(VXLuaEnvironment* luaEnvironment, MaterialTable* materialTable, ModManager* modManager,
            NativeCallbackTable* nativeCallbackTable, const std::string& first,
            const std::string& second) override;
  // function(id) for each member (a copy of the set), ascending.
  void callFunctionForObjectsInSet(int32_t setIndex, const LuaRef& function) override;
  // function(id)
  void callObjectCallbackTimer(uint64_t objectID, VXLuaRef& function) override;
  // function(id of A, id of B, distance2, inside)
  void callProximityCallback(VXLuaRef& function, GameObject* objectA, GameObject* objectB,
                             double distance2, bool inside) override;
  bool detailChangeRemovesPhysics(GameObject*) override { return removesPhysics; }
  // Out of the world, the new model (none for -1), back into the world.
  void setModelIndex(uint64_t objectID, int32_t modelIndex) override;
  uint64_t removedTransientObjectsMaskForFace(TerrainFace* face) override;
  void releaseWorldTrianglesForObject(GameObject* object) override;
  // Refuses an id that is loaded (logged); otherwise the object with the given fields, its model
  // from modelIndexForObject when that names one, added to the world.
  GameObject* loadObject(uint64_t objectID, TerrainFace* ownerFace, TerrainFace* currentFace,
                         bool stored, const LuaRef* sharedState, const LuaRef* privateState,
                         int32_t physicsType, bool dynamicPhysics, int32_t renderType,
                         uint32_t objectTypeIndex, const glm::dvec3& pos,
                         const glm::dmat3& rotation, const glm::dvec3& velocity,
                         float scale) override;
  void objectWasLoaded(GameObject* object) override { GOM::objectWasLoaded(object); }

  std::map<FaceID, uint64_t> removedMasks;
  bool removesPhysics;
  // Run after each timer and proximity call: the tests' way to change objects and sets from inside
  // a callback, as scripts of the real managers may.
  std::function<void(uint64_t objectID)> afterTimerCall;
  std::function<void(uint64_t idA, uint64_t idB, bool inside)> afterProximityCall;
  std::string modulePath;
};

struct GOMTestWorldOptions {
  // Native libraries the mod manager loads after the base library, in order.
  std::vector<std::string> modLibraries;
  bool detailChangeRemovesPhysics = false;
};

class GOMTestWorld {
 public:
  explicit GOMTestWorld(terrain_test::TestTerrainWorld& world, GOMTestWorldOptions options = {});
  ~GOMTestWorld();
  GOMTestWorld(const GOMTestWorld&) = delete;
  GOMTestWorld& operator=(const GOMTestWorld&) = delete;

  VXLuaEnvironment& environment() { return *world.world.environment; }
  // The manager module's table (its "loaded" list and hooks).
  LuaRef managerModule();
  // Runs Lua text in the world's state and returns its first result; a script error throws.
  LuaRef run(const std::string& code);
  // The physics clock moves on by `seconds`, then the physics world steps.
  void stepPhysics(double seconds);

  terrain_test::TestTerrainWorld& world;
  std::unique_ptr<ModManager> modManager;
  // Declared so that the manager goes first, then the physics world, then the terrain.
  std::unique_ptr<terrain_test::TestServerTerrain> terrain;
  std::unique_ptr<ServerPhysics> physics;
  std::unique_ptr<TestGOM> gom;
  NativeCallbackTable* table = nullptr;
  int64_t clockNanoseconds = 1'000'000'000;
};

// The world the manager tests share on the main thread, made at first use.
terrain_test::TestTerrainWorld& sharedTestWorld();

// The first of a fixed sequence of directions spread over the sphere whose vertex would carry the
// biome tag (and lie at least `minHeight` above the sphere, planet radii); the zero vector when
// none does.
glm::dvec3 directionWithBiomeTag(Terrain& terrain, const std::string& tag, double minHeight = -1.0);

}  // namespace gom_test
