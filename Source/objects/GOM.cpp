// The manager's core: construction, init and the object types, the model cache, putting objects
// into the world and taking them out, removal and unloading, sets.
#include "objects/GOM.h"

#include <ctime>

#include "foundation/Hash.h"
#include "foundation/Log.h"
#include "objects/GameObject.h"
#include "objects/Model.h"
#include "objects/Physics.h"
#include "scripting/ModManager.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "terrain/EngineEnums.h"

namespace {

// The table's objectManager is taken to be this manager; a null table yields null.
GOM* managerOf(NativeCallbackTable* table) {
  return table ? static_cast<GOM*>(table->objectManager) : nullptr;
}

// A missing manager logs the error and gives type index 0; a null name is looked up as an empty
// string.
uint32_t nativeObjectTypeIndexForName(NativeCallbackTable* table, const char* name) {
  GOM* manager = managerOf(table);
  if (!manager) {
    VXLog("ERROR: the native callback table has no object manager; object type %s gives 0",
          name ? name : "(null)");
    return 0;
  }
  return manager->objectTypeIndexForName(name ? name : "");
}

// Without a manager, callers receive a static empty list instead of null.
const ObjectSpawnerList* nativeObjectSpawners(NativeCallbackTable* table) {
  static const ObjectSpawnerList kNone{0, 0, nullptr};
  GOM* manager = managerOf(table);
  return manager ? manager->objectSpawnersForNative() : &kNone;
}

// The number at table[key], or `fallback` when it is nil; another value is an argument error.
double numberField(const LuaRef& table, const char* key, double fallback) {
  LuaRef value = table[key];
  return value.isNil() ? fallback : value.cast<double>();
}

}  // namespace

// randomCounter is seeded from the wall clock, so set picks differ between runs.
GOM::GOM(int32_t seed_, int32_t subdivisions_)
    : seed(seed_),
      subdivisions(subdivisions_),
      randomCounter(static_cast<int32_t>(std::time(nullptr))) {}

GOM::~GOM() {
  // Physics bodies are removed before the objects they name are destroyed.
  destroyAllObjects();
  // Lua references are released by their owners (timers, records, callbacks) as the members go.
}

void GOM::destroyAllObjects() {
  for (auto& [id, object] : objects) {
    if (object->inPhysics && physics) physics->removeObject(id);
  }
  // The index holds raw pointers into `objects`, so it is cleared first.
  objectIndex_.clear();
  objects.clear();
}

// --- init and object types ---------------------------------------------------------------------

void GOM::init(VXLuaEnvironment* environment, MaterialTable* materials, ModManager* mods,
               NativeCallbackTable* table, const std::string&, const std::string&) {
  luaEnvironment = environment;
  materialTable = materials;
  modManager = mods;
  nativeCallbackTable = table;

  // The Lua class is registered before any module or type table is read.
  registerLuaClass(environment->state());

  gameObjectModule = environment->getModule("common/gameObject");
  // Types are read before the native callbacks are installed and before the spawners are read.
  readObjectTypes();

  if (table) {
    table->objectTypeIndexForName = &nativeObjectTypeIndexForName;
    table->objectSpawnersForNative = &nativeObjectSpawners;
  }

  readObjectSpawners();

  if (mods) {
    for (const auto& library : mods->libraries()) {
      qbBiomeGetTransientGameObjectTypesForFaceSubdivisionFn function = nullptr;
      // Each mod library may export this symbol; the functions found are kept in library order.
      if (library->getSymbol("qbBiomeGetTransientGameObjectTypesForFaceSubdivision", function)) {
        transientTypeFunctions.push_back(function);
      }
    }
  }
}

void GOM::readObjectTypes() {
  LuaRef types = gameObjectModule->getField("types");
  if (!types.isTable()) {
    VXLog("ERROR: common/gameObject has no \"types\" table: no object types");
    return;
  }
  // The table is walked with lua_next; the saved top restores the stack on both the normal and the
  // error path.
  lua_State* L = types.state();
  const int top = lua_gettop(L);
  types.push();
  lua_pushnil(L);
  while (lua_next(L, -2) != 0) {
    // Only string keys with table values are read; other pairs are skipped.
    if (lua_type(L, -2) == LUA_TSTRING && lua_istable(L, -1)) {
      const std::string name = lua_tostring(L, -2);
      const LuaRef entry = LuaRef::fromStack(L, -1);
      uint32_t index = 0;
      GameObjectTypeInfo info;
      // A field of the wrong type restores the stack and rethrows with the type's name added.
      try {
        index = LuaRef(entry["index"]).cast<uint32_t>();
        info.scale = numberField(entry, "scale", 1.0);
        // Any hasPhysics value other than nil or false gives static model colliders.
        info.physicsType = LuaRef(entry["hasPhysics"]).isNilOrFalse()
                               ? PHYSICS_TYPE_NONE
                               : PHYSICS_TYPE_STATIC_MODEL_COLLIDERS;
        info.allowsAnyInitialRotation = !LuaRef(entry["allowsAnyInitialRotation"]).isNilOrFalse();
        // Defaults: randomMaxScale -1 and both shifts 0.
        info.randomMaxScale = numberField(entry, "randomMaxScale", -1.0);
        info.randomShiftDownMin = numberField(entry, "randomShiftDownMin", 0.0);
        info.randomShiftUpMax = numberField(entry, "randomShiftUpMax", 0.0);
      } catch (const vxbind::LuaArgError& error) {
        lua_settop(L, top);
        throw vxbind::LuaArgError(0, "object type \"" + name + "\" of common/gameObject: " +
                                         error.what());
      }
      // Two types with the same index leave the info of whichever lua_next visits last.
      objectTypeIndexByName[name] = index;
      objectTypeInfos[index] = info;
    }
    // Pops the value and keeps the key for the next lua_next call.
    lua_pop(L, 1);
  }
  lua_settop(L, top);
}

// An unknown name logs an error and gives 0.
uint32_t GOM::objectTypeIndexForName(const std::string& name) {
  auto found = objectTypeIndexByName.find(name);
  if (found != objectTypeIndexByName.end()) return found->second;
  VXLog("ERROR:Biome mod is requesting game object type:%s which hasn't been found in gameObjects "
        "lua table.",
        name);
  return 0;
}

// --- Models --------------------------------------------------------------------------------------

const Model* GOM::getModel(int32_t modelIndex) {
  // operator[] makes an empty slot on the first request, and each model is built once and cached.
  // A model built without environment or materials is an empty Model and stays cached as such.
  std::unique_ptr<Model>& slot = models[modelIndex];
  if (!slot) {
    static const std::map<std::string, std::string> kNoOverrides;
    if (luaEnvironment && materialTable) {
      slot = std::make_unique<Model>(modelIndex, *luaEnvironment, *materialTable,
                                     modManager ? modManager->resourceOverrides() : kNoOverrides);
    } else {
      slot = std::make_unique<Model>();
    }
  }
  return slot.get();
}

// --- The world -----------------------------------------------------------------------------------

void GOM::addObjectToWorld(GameObject* object) {
  // An object whose unloading began gets no bodies again: its removal would not find them.
  if (object->isUnloading || !object->model) return;
  // Dynamic objects get their world triangles rebuilt before the physics mesh and bounds use them;
  // the triangles are released afterwards.
  if (object->renderType == RENDER_TYPE_DYNAMIC) updateWorldTrianglesForObject(object);
  addMeshToPhysicsIfNeededForObject(object);
  updateGameObjectBounds(object);
  releaseWorldTrianglesForObject(object);
}

void GOM::removeObjectFromWorld(GameObject* object) {
  removeObjectFromPhysics(object);
  object->worldTriangles.clear();
}

void GOM::readdObjectToWorld(GameObject* object) {
  removeObjectFromWorld(object);
  addObjectToWorld(object);
}

void GOM::removeObjectFromPhysics(GameObject* object) {
  // A no-op for objects outside physics; otherwise the flag is cleared and the hook is told.
  if (!object->inPhysics) return;
  physics->removeObject(object->uniqueID);
  object->inPhysics = false;
  objectPhysicsStateChanged(object, false);
}

void GOM::applyObjectTransformToWorld(GameObject* object) {
  if (object->isUnloading) return;
  // Static render types are rebuilt fully, bodies already in physics are moved, objects without
  // physics are left alone, and the rest get a mesh added.
  if (object->renderType == RENDER_TYPE_STATIC ||
      object->renderType == RENDER_TYPE_STATIC_TRANSPARENT_BUILD) {
    removeObjectFromWorld(object);
    addObjectToWorld(object);
  } else if (object->inPhysics) {
    physics->setObjectTransform(object->uniqueID, object->pos, object->rotation);
  } else if (!object->dynamicPhysics && object->physicsType == PHYSICS_TYPE_NONE) {
    return;
  } else {
    addMeshToPhysicsIfNeededForObject(object);
    releaseWorldTrianglesForObject(object);
  }
}

void GOM::objectTransformChanged(GameObject*) {}

void GOM::dynamicObjectSettled(uint64_t) {}

void GOM::objectPhysicsStateChanged(GameObject*, bool) {}

void GOM::subModelChangedForObject(uint64_t objectID, const std::string&, bool) {
  const GameObject* object = getObject(objectID);
  // Dynamic objects are skipped; any other ID, unknown ones included, is queued, and the set keeps
  // one entry per ID.
  if (object && object->renderType == RENDER_TYPE_DYNAMIC) return;
  readdQueue.insert(objectID);
}

GameObject* GOM::registerObject(std::unique_ptr<GameObject> object) {
  // The raw pointer is taken before the move, since the map then owns the object and the index
  // only points into it.
  GameObject* registered = object.get();
  objectIndex_[registered->uniqueID] = registered;
  objects[registered->uniqueID] = std::move(object);
  return registered;
}

// --- Removal and unloading -----------------------------------------------------------------------

void GOM::removeObject(uint64_t objectID) {
  GameObject* object = getObject(objectID);
  // Re-entrant calls for an object already being removed return at once.
  if (!object || objectsBeingRemoved_.count(objectID)) return;
  // Scripts told of the unloading may remove objects, this one included: the removal already
  // under way finishes it.
  objectsBeingRemoved_.insert(objectID);
  auto finish = [&] {
    objectsBeingRemoved_.erase(objectID);
    auto found = objects.find(objectID);
    // Only the same object still registered under that ID is deleted; one the scripts already
    // removed or replaced is left alone.
    if (found != objects.end() && found->second.get() == object) {
      objectWillBeDeleted(object);
      objectIndex_.erase(objectID);
      objects.erase(found);
    }
  };
  // Deletion runs whether or not the unloading callbacks throw; an exception is rethrown after it.
  try {
    objectWillBeUnloaded(object);
  } catch (...) {
    // Once its removal began the object goes, so that no object outlives the faces it named.
    finish();
    throw;
  }
  finish();
}

void GOM::objectWillBeUnloaded(GameObject* object) {
  // The flag makes unloading run once, and it keeps addObjectToWorld from adding bodies again.
  if (object->isUnloading) return;
  object->isUnloading = true;
  const uint64_t objectID = object->uniqueID;
  removeObjectCallbackTimers(objectID);
  // Set indices are copied because the leaving reports may change the object's sets.
  const std::vector<int32_t> setIndices(object->setIndices.begin(), object->setIndices.end());
  for (int32_t setIndex : setIndices) {
    reportLeavingForSet(object, setIndex);
    // A script may have removed or replaced the object during the report; the rest of the
    // unloading then stops.
    if (getObject(objectID) != object) return;
  }
  removeObjectFromWorld(object);
  for (auto& [index, set] : sets) set.objectIDs.erase(objectID);
}

void GOM::objectWillBeDeleted(GameObject* object) { removeObjectFromWorld(object); }

bool GOM::stillLoaded(uint64_t objectID, const GameObject* object) const {
  const GameObject* found = getObject(objectID);
  return found && found == object && !found->isUnloading;
}

void GOM::objectWasLoaded(GameObject* object) {
  if (!managerModule) return;
  // The current face's level is used when there is a face, the object's detail level otherwise.
  const int32_t level = object->currentFace ? object->currentFace->level : object->detailLevel;
  managerModule->callFunction("gameObjectWasLoaded", object->pushLuaTable(), level,
                              tagTableForObject(object));
}

LuaRef GOM::tagTableForObject(GameObject* object) {
  lua_State* L = luaEnvironment->state();
  // Tags come from the face's first vertex; with no face or no tags the result is a nil reference.
  if (!object->currentFace || object->currentFace->verts[0]->biomeTags.empty()) return LuaRef(L);
  LuaRef table = LuaRef::newTable(L);
  // Each tag becomes a numeric key set to true.
  for (uint16_t tag : object->currentFace->verts[0]->biomeTags) table[static_cast<double>(tag)] = true;
  return table;
}

// --- Sets ----------------------------------------------------------------------------------------

int32_t GOM::createObjectSet(const std::string& name) {
  // Idempotent per name; new indices come from an increasing counter and are never reused.
  auto found = setIndexByName.find(name);
  if (found != setIndexByName.end()) return found->second;
  const int32_t index = nextSetIndex++;
  setIndexByName[name] = index;
  setNameByIndex[index] = name;
  // Default-constructs the empty set entry.
  sets[index];
  return index;
}

void GOM::addObjectToSet(uint64_t objectID, int32_t setIndex) {
  GameObject* object = getObject(objectID);
  if (!object) return;
  sets[setIndex].objectIDs.insert(objectID);
  object->setIndices.insert(setIndex);
  auto records = proximityCallbacksBySet.find(setIndex);
  // Membership in a set with proximity callbacks marks the object and queues it as moved.
  if (records != proximityCallbacksBySet.end() && !records->second.empty()) {
    object->inProximitySet = true;
    movedObjects.insert(objectID);
  }
}

void GOM::removeObjectFromSet(uint64_t objectID, int32_t setIndex) {
  GameObject* object = getObject(objectID);
  if (!object) return;
  auto set = sets.find(setIndex);
  if (set != sets.end()) set->second.objectIDs.erase(objectID);
  object->setIndices.erase(setIndex);
  // Only an object that was in a proximity set is reported as leaving; the flag stays set while
  // any remaining set has proximity callbacks.
  if (!object->inProximitySet) return;
  object->inProximitySet = false;
  for (int32_t remaining : object->setIndices) {
    auto records = proximityCallbacksBySet.find(remaining);
    if (records != proximityCallbacksBySet.end() && !records->second.empty()) {
      object->inProximitySet = true;
      break;
    }
  }
  reportLeavingForSet(object, setIndex);
}

// Clears memberships without any leaving report.
void GOM::removeObjectFromAllSets(uint64_t objectID) {
  for (auto& [index, set] : sets) set.objectIDs.erase(objectID);
  if (GameObject* object = getObject(objectID)) {
    object->setIndices.clear();
    object->inProximitySet = false;
  }
}

uint64_t GOM::getRandomGameObjectInSet(int32_t setIndex) {
  // operator[] creates an empty set for an unknown index.
  const std::set<uint64_t>& members = sets[setIndex].objectIDs;
  if (members.empty()) return 0;
  // The hash of the counter picks a bucket from 0 to size - 1; the counter then advances, so the
  // next call differs. std::next walks the set linearly.
  const uint32_t k = murmurHash3Bucket(98364573223ULL, static_cast<uint32_t>(randomCounter),
                                       static_cast<uint32_t>(members.size()));
  ++randomCounter;
  return *std::next(members.begin(), k);
}

void GOM::setInfrequentCallbackForGameObjectsInSet(int32_t setIndex, const std::string& name,
                                                   double period, const LuaRef& function) {
  auto& callbacks = sets[setIndex].infrequentCallbacks;
  auto existing = callbacks.find(name);
  // A callback already under the same name has its function released; nil or false removes the
  // entry, and any other function replaces it.
  if (existing != callbacks.end()) {
    existing->second.function.reset();
    if (function.isNilOrFalse()) callbacks.erase(existing);
  }
  if (function.isNilOrFalse()) return;
  GOMInfrequentCallback callback;
  callback.period = period;
  callback.function = std::make_unique<VXLuaRef>(function);
  callbacks[name] = std::move(callback);
}
