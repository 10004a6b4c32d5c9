#include "GOMTestSupport.h"

#include <algorithm>
#include <cmath>

#include "foundation/Log.h"
#include "objects/Model.h"
#include "scripting/LuaVectors.h"
#include "scripting/bind/Bind.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "terrain/TerrainGenerator.h"

namespace gom_test {

namespace {

// The manager module of the tests: it keeps what it is told, and passes it on to the hooks a
// test sets (onUpdate, onLoaded).
const char* kManagerModule = R"(
local m = package.loaded['test/gomManager']
if not m then
  m = {}
  function m:setBridge(manager) self.manager = manager end
  function m:update(dt, worldTime, speed)
    self.updates[#self.updates + 1] = { dt = dt, worldTime = worldTime, speed = speed }
    if self.onUpdate then self.onUpdate(dt, worldTime, speed) end
  end
  function m:gameObjectWasLoaded(object, level, tags)
    self.loaded[#self.loaded + 1] = { id = object.uniqueID, level = level, tags = tags }
    if self.onLoaded then self.onLoaded(object, level, tags) end
  end
  package.loaded['test/gomManager'] = m
end
m.updates = {}
m.loaded = {}
m.onUpdate = nil
m.onLoaded = nil
)";

// The mod manager's script decision, replaced: the libraries listed in gomTestModLibraries.
const char* kModManagerModule = R"(
package.loaded['common/modManager'] = package.loaded['common/modManager'] or {
  init = function(self)
    self.orderedCmodLibraryPaths = gomTestModLibraries or {}
    self.resourceOverrides = {}
  end,
}
)";

}  // namespace

// --- TestGameObject ------------------------------------------------------------------------------

LuaRef TestGameObject::pushLuaTable() {
  // The table lives in the manager's own Lua state, and the id is written through
  // luaTableSetUniqueID rather than as a plain number.
  LuaRef table = LuaRef::newTable(manager->luaEnvironment->state());
  luaTableSetUniqueID(table["uniqueID"], uniqueID);
  table["objectTypeIndex"] = objectTypeIndex;
  table["stored"] = stored;
  luaTableSetDVec3(table["pos"], pos);
  return table;
}

// --- TestGOM -------------------------------------------------------------------------------------

TestGOM::TestGOM(int32_t seed, int32_t subdivisions, bool detailChangeRemovesPhysics,
                 std::string modulePath_)
    : GOM(seed, subdivisions),
      removesPhysics(detailChangeRemovesPhysics),
      modulePath(std::move(modulePath_)) {}

void TestGOM::init(VXLuaEnvironment* environment, MaterialTable* materials, ModManager* mods,
                   NativeCallbackTable* callbackTable, const std::string& first,
                   const std::string& second) {
  // The base init runs first; with an empty modulePath, no script module is bound at all.
  GOM::init(environment, materials, mods, callbackTable, first, second);
  if (modulePath.empty()) return;
  managerModule = environment->getModule(modulePath);
  // The bridge is passed as the base GOM type.
  managerModule->callFunction("setBridge", static_cast<GOM*>(this));
}

void TestGOM::callFunctionForObjectsInSet(int32_t setIndex, const LuaRef& function) {
  // The set is copied so that callbacks can add or remove members without breaking this loop;
  // std::set yields ascending ids.
  const std::set<uint64_t> members = objectSet(setIndex).objectIDs;
  VXLuaRef held(function);
  for (uint64_t objectID : members) {
    // Members unloaded by an earlier callback in the same pass are skipped.
    if (getObject(objectID)) VXLuaRefCall(held, objectID);
  }
}

void TestGOM::callObjectCallbackTimer(uint64_t objectID, VXLuaRef& function) {
  VXLuaRefCall(function, objectID);
  // The hook runs after the script, so a test can change objects or sets as a callback would.
  if (afterTimerCall) afterTimerCall(objectID);
}

void TestGOM::callProximityCallback(VXLuaRef& function, GameObject* objectA, GameObject* objectB,
                                    double distance2, bool inside) {
  // The ids are read before the script runs, so the hook after it never reads objectA or objectB
  // again.
  const uint64_t idA = objectA->uniqueID;
  const uint64_t idB = objectB->uniqueID;
  VXLuaRefCall(function, idA, idB, distance2, inside);
  if (afterProximityCall) afterProximityCall(idA, idB, inside);
}

void TestGOM::setModelIndex(uint64_t objectID, int32_t modelIndex) {
  GameObject* object = getObject(objectID);
  if (!object) return;
  // The object leaves the world and comes back so that its world presence matches the new model;
  // -1 leaves model null.
  removeObjectFromWorld(object);
  object->modelIndex = modelIndex;
  object->model = modelIndex == -1 ? nullptr : getModel(modelIndex);
  addObjectToWorld(object);
}

uint64_t TestGOM::removedTransientObjectsMaskForFace(TerrainFace* face) {
  auto found = removedMasks.find(face->uniqueID);
  // A face with no entry reports mask 0.
  return found == removedMasks.end() ? 0 : found->second;
}

// Only the object's own triangle list is emptied.
void TestGOM::releaseWorldTrianglesForObject(GameObject* object) { object->worldTriangles.clear(); }

GameObject* TestGOM::loadObject(uint64_t objectID, TerrainFace* ownerFace, TerrainFace* currentFace,
                                bool stored, const LuaRef*, const LuaRef*, int32_t physicsType,
                                bool dynamicPhysics, int32_t renderType, uint32_t objectTypeIndex,
                                const glm::dvec3& pos, const glm::dmat3& rotation,
                                const glm::dvec3& velocity, float scale) {
  // A duplicate id is logged and yields nullptr, and the loaded object is left untouched.
  if (objects.count(objectID)) {
    VXLog("attempting to load dupe object: %llx", static_cast<unsigned long long>(objectID));
    return nullptr;
  }
  auto object = std::make_unique<TestGameObject>(this);
  object->uniqueID = objectID;
  object->ownerFace = ownerFace;
  object->currentFace = currentFace;
  // The detail level is the current face's level, or 0 without a face.
  object->detailLevel = currentFace ? currentFace->level : 0;
  object->stored = stored;
  object->physicsType = physicsType;
  object->dynamicPhysics = dynamicPhysics;
  object->renderType = renderType;
  object->objectTypeIndex = objectTypeIndex;
  object->pos = pos;
  object->posLength = glm::length(pos);
  object->normalizedPos = pos / object->posLength;
  object->rotation = rotation;
  object->velocity = velocity;
  object->scale = scale;
  // The manager takes ownership here, and `made` stays valid while the object is registered.
  GameObject* made = registerObject(std::move(object));
  const int32_t modelIndex = modelIndexForObject(made);
  // Only objects that modelIndexForObject gives a model are added to the world now; others are not
  // added until setModelIndex is called.
  if (modelIndex != -1) {
    made->modelIndex = modelIndex;
    made->model = getModel(modelIndex);
    addObjectToWorld(made);
  }
  return made;
}

// --- GOMTestWorld --------------------------------------------------------------------------------

GOMTestWorld::GOMTestWorld(terrain_test::TestTerrainWorld& world_, GOMTestWorldOptions options)
    : world(world_) {
  VXLuaEnvironment& lua = environment();
  lua_State* L = lua.state();
  // The manager module must exist before TestGOM::init looks it up. Each run also empties updates,
  // loaded and the hooks, so every GOMTestWorld starts with fresh records even though
  // package.loaded keeps the table. The mod manager module uses `or`, so the first one installed
  // stays.
  run(kManagerModule);
  run(kModManagerModule);
  LuaRef libraries = LuaRef::newTable(L);
  for (size_t i = 0; i < options.modLibraries.size(); ++i) {
    // Lua sequence keys start at 1: library 0 goes under key 1.
    libraries[static_cast<double>(i + 1)] = options.modLibraries[i];
  }
  vxbind::setGlobal(L, "gomTestModLibraries", libraries);
  const LuaRef nil(L);
  modManager = std::make_unique<ModManager>(&lua, nil, nil, nil, nil, std::vector<std::string>{});

  terrain = std::make_unique<terrain_test::TestServerTerrain>(world.seed);
  // Physics time moves only when clockNanoseconds changes, which is through stepPhysics.
  physics = std::make_unique<ServerPhysics>([this] { return clockNanoseconds; });
  gom = std::make_unique<TestGOM>(world.seed, terrain->levels, options.detailChangeRemovesPhysics,
                                  "test/gomManager");
  // All cross-links are set before any init below uses them.
  gom->terrain = terrain.get();
  gom->physics = physics.get();
  physics->gom = gom.get();
  terrain->gameObjectManager = gom.get();

  physics->init(&lua);
  world.init(*terrain);
  terrain->transitionActive = false;
  physics->setTerrain(terrain.get());
  table = terrain->getGenerator()->callbackTable();
  // This link is cleared again in the destructor.
  table->objectManager = static_cast<GOM*>(gom.get());
  gom->init(&lua, &world.world.materials, modManager.get(), table, "", "");
}

GOMTestWorld::~GOMTestWorld() {
  // The terrain and the callback table stop pointing at the manager before it is destroyed, and
  // then the three are reset in a fixed order.
  terrain->gameObjectManager = nullptr;
  if (table) table->objectManager = nullptr;
  gom.reset();
  physics.reset();
  terrain.reset();
}

LuaRef GOMTestWorld::managerModule() {
  lua_State* L = environment().state();
  // The stack holds package, then loaded, then the module value. popFromStack takes the module,
  // and lua_pop drops the two tables. A missing entry gives a nil ref.
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "loaded");
  lua_getfield(L, -1, "test/gomManager");
  LuaRef module = LuaRef::popFromStack(L);
  lua_pop(L, 2);
  return module;
}

LuaRef GOMTestWorld::run(const std::string& code) {
  lua_State* L = environment().state();
  const int top = lua_gettop(L);
  if (luaL_loadstring(L, code.c_str()) != 0) {
    // The message is copied before lua_settop restores the stack.
    std::string error = lua_tostring(L, -1);
    lua_settop(L, top);
    throw LuaException(error);
  }
  pcallWithTraceback(L, 0);
  // The results left above `top` are collected.
  return LuaRef::takeResult(L, top);
}

void GOMTestWorld::stepPhysics(double seconds) {
  // For example, stepping 0.5 s adds 500,000,000 ns to a clock that starts at 1,000,000,000.
  clockNanoseconds += static_cast<int64_t>(seconds * 1e9);
  physics->update();
}

terrain_test::TestTerrainWorld& sharedTestWorld() {
  // This function-local static is built on the first call with a fixed seed, and every later call
  // shares it.
  static terrain_test::TestTerrainWorld world(2718);
  return world;
}

glm::dvec3 directionWithBiomeTag(Terrain& terrain, const std::string& tag, double minHeight) {
  // A Fibonacci spiral: evenly spread and the same on every run.
  constexpr int kCount = 4000;
  // The golden angle π(3−√5) is about 2.39996 radians.
  const double golden = 3.14159265358979323846 * (3.0 - std::sqrt(5.0));
  for (int i = 0; i < kCount; ++i) {
    // y falls in equal steps from just under 1 toward -1 (i=0 gives 0.99975), and r is the radius
    // of that latitude circle, so each direction has unit length.
    const double y = 1.0 - 2.0 * (i + 0.5) / kCount;
    const double r = std::sqrt(1.0 - y * y);
    const glm::dvec3 direction(std::cos(golden * i) * r, y, std::sin(golden * i) * r);
    const std::vector<std::string> tags = terrain.getBiomeTagsForNormalizedPoint(direction);
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) continue;
    if (terrain.getGenerator()->getRawDataAtNormalizedPoint(direction).height < minHeight) continue;
    return direction;
  }
  // The zero vector is returned when none of the 4000 points qualifies.
  return glm::dvec3(0.0);
}

}  // namespace gom_test
