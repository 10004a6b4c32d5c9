/*
 * Support code for server path tests: PathTestObjects is an in-memory object store that the
 * terrain calls as faces are created or removed. It keeps each object's current leaf face and the
 * object-id sets of faces at level 13 and deeper, and forwards object changes to the attached
 * creator. PathWorld builds a harness world with physics sets, materials and a patched Lua
 * `server/pathCreator`, and offers helpers to load regions, make cached models and compute ground
 * points and upright frames. The free functions pick deterministic land or sea directions on the
 * test planet and assert that a PathCreator's records, graph copies and connections agree with the
 * loaded terrain.
 */
#include "PathTestSupport.h"

#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include <gtest/gtest.h>

#include <glm/geometric.hpp>

#include "scripting/VXLuaModule.h"
#include "terrain/IcoFaceLookup.h"

namespace server_test {

// ---- PathTestObjects --------------------------------------------------------------------------------

GameObject* PathTestObjects::getGameObjectIfNotRemoved(uint64_t objectID) {
  auto found = objects.find(objectID);
  // An object queued for removal counts as gone even though it is still in the map.
  if (found == objects.end() || queuedForRemoval.count(objectID)) return nullptr;
  return found->second.get();
}

void PathTestObjects::forEachLoadedObject(const std::function<void(GameObject*)>& visit) {
  for (auto& [id, object] : objects) visit(object.get());
}

void PathTestObjects::faceWasCreated(TerrainFace* face) {
  TerrainFace* parent = face->parent;
  for (auto& [id, object] : objects) {
    if (object->currentFace != parent) continue;
    // Only objects sitting on the new face's parent can move down; the child index says which of
    // the parent's three-corner subdivisions contains the object's direction.
    const uint8_t child =
        childIndexForPointInTriangle(object->normalizedPos, parent->verts[0]->normalizedVert,
                                     parent->verts[1]->normalizedVert, parent->verts[2]->normalizedVert);
    // Sibling faces are skipped here; each sibling's own creation call claims the objects that
    // fall inside it.
    if (parent->children[child] != face) continue;
    object->currentFace = face;
    face->objectIDs->insert(id);
    if (creator) creator->faceChanged(face, false);
  }
}

void PathTestObjects::faceWillBeRemoved(TerrainFace* face) {
  for (auto& [id, object] : objects) {
    // Objects on the removed face move up to its parent, so no object's currentFace is left
    // pointing at a removed face.
    if (object->currentFace == face) object->currentFace = face->parent;
  }
  face->objectIDs->clear();
}

PathTestObject& PathTestObjects::create(uint64_t id, uint32_t type, const Model* model,
                                        const glm::dvec3& pos, const glm::dmat3& rotation,
                                        int32_t physicsType) {
  auto object = std::make_unique<PathTestObject>();
  object->uniqueID = id;
  object->objectTypeIndex = type;
  object->model = model;
  object->physicsType = physicsType;
  object->pos = pos;
  // `pos` must not be the origin, since its length divides it here.
  object->posLength = glm::length(pos);
  object->normalizedPos = pos / object->posLength;
  object->rotation = rotation;
  object->stored = true;
  // The object starts on the deepest loaded leaf in its direction; any earlier entry with the same
  // id is replaced below.
  object->currentFace = terrain_.loadedLeafForDirection(object->normalizedPos);
  PathTestObject& result = *object;
  // The reference taken above stays valid after the move because the unique_ptr owns the heap
  // object.
  objects[id] = std::move(object);
  addToFaces(result);
  return result;
}

void PathTestObjects::addToFaces(PathTestObject& object) {
  // Walks from the leaf up through its ancestors while the level is at least 13; a leaf at level
  // 16 gets the id in levels 16, 15, 14 and 13, with one faceChanged call each.
  for (TerrainFace* face = object.currentFace; face && face->level >= 13; face = face->parent) {
    face->objectIDs->insert(object.uniqueID);
    if (creator) creator->faceChanged(face, false);
  }
}

void PathTestObjects::removeFromFaces(PathTestObject& object) {
  for (TerrainFace* face = object.currentFace; face && face->level >= 13; face = face->parent) {
    // addToFaces fills an unbroken chain from the leaf upward, so the first ancestor without the
    // id ends the walk.
    if (!face->objectIDs->count(object.uniqueID)) break;
    // The creator is told before the erase, so it still sees the object listed on the face.
    if (creator) creator->faceChanged(face, false);
    face->objectIDs->erase(object.uniqueID);
  }
}

void PathTestObjects::enterPhysics(PathTestObject& object) {
  object.inPhysics = true;
  if (creator) creator->objectAdded(&object);
}

void PathTestObjects::leavePhysics(PathTestObject& object) {
  object.inPhysics = false;
  if (creator) creator->objectRemoved(&object);
}

void PathTestObjects::changeType(PathTestObject& object, uint32_t type) {
  object.objectTypeIndex = type;
  if (creator) creator->objectChanged(&object);
}

void PathTestObjects::unload(uint64_t id) {
  auto found = objects.find(id);
  if (found == objects.end()) return;
  PathTestObject& object = *found->second;
  // The creator hears of the removal while the object and its face entries still exist.
  if (creator) creator->objectRemoved(&object);
  removeFromFaces(object);
  queuedForRemoval.erase(id);
  objects.erase(found);
}

PathTestObject& PathTestObjects::place(uint64_t id, uint32_t type, const Model* model,
                                       const glm::dvec3& pos, const glm::dmat3& rotation) {
  // create alone never calls objectAdded; placing adds the physics step and that notification.
  PathTestObject& object = create(id, type, model, pos, rotation);
  enterPhysics(object);
  return object;
}

// ---- PathWorld --------------------------------------------------------------------------------------

PathWorld::PathWorld() {
  harness.tick();
  // Terrain face callbacks now reach this store; the destructor points them back at the harness's
  // own objects.
  terrain().gameObjectManager = &objects;
  // The Lua patch below passes 1, 2 and 3 for the collider, walkable and road sets, so
  // kColliderSet, kWalkableSet and kRoadSet must hold those numbers.
  physics.setObjectTypesForPhysicsSet(
      kColliderSet, {static_cast<int32_t>(kWallType), static_cast<int32_t>(kBridgeType),
                     static_cast<int32_t>(kFenceType), static_cast<int32_t>(kPostType),
                     static_cast<int32_t>(kRowType), static_cast<int32_t>(kRoadType)});
  physics.setObjectTypesForPhysicsSet(
      kWalkableSet, {static_cast<int32_t>(kWallType), static_cast<int32_t>(kBridgeType)});
  physics.setObjectTypesForPhysicsSet(kRoadSet, {static_cast<int32_t>(kRoadType)});

  lua_State* L = environment().state();
  LuaRef list = environment().getModule("common/material")->callFunction("materials");
  // The returned array is pushed so it can be read at stack index -1, then popped to leave the Lua
  // stack as it was.
  list.push();
  materials_.buildFromLuaArray(L, -1);
  lua_pop(L, 1);

  // The game's module keeps its own setBridge; the tests' object types come on top.
  if (!environment().runString(R"LUA(
        local module = vxrequire("server/pathCreator")
        local gameSetBridge = module.setBridge
        module.setBridge = function(self, bridge)
          gameSetBridge(self, bridge)
          bridge:setPathColliderPhysicsSet(1)
          bridge:setWalkablePhysicsSet(2)
          bridge:setRoadObjectsPhysicsSet(3)
        end)LUA")) {
    throw std::runtime_error("cannot prepare server/pathCreator");
  }
}

PathWorld::~PathWorld() {
  // The creator holds pointers to the terrain and this object store, so it goes first, before the
  // manager is restored.
  destroyCreator();
  terrain().gameObjectManager = &harness.objects;
}

void PathWorld::loadAround(const glm::dvec3& direction, int subdivisionLevel, int faceLevel) {
  TerrainAnchor anchor;
  // The anchor covers the face containing `direction` at `faceLevel`.
  anchor.faceID = faceIDForDirectionAtLevel(direction, faceLevel);
  anchor.type = 2;
  anchor.subdivisionLevel =
      static_cast<uint8_t>(subdivisionLevel ? subdivisionLevel : terrain().levels - 1);
  terrain().applyAnchor(kRegionAnchorID, anchor);
  // The tick lets the terrain act on the changed anchor.
  harness.tick();
}

void PathWorld::releaseRegion() {
  terrain().releaseAnchor(kRegionAnchorID);
  harness.tick();
}

PathCreator& PathWorld::makeCreator() {
  // Assigning a new creator destroys any previous one.
  creator_ = std::make_unique<PathCreator>(&environment(), harness.servers.worldFolder("logs"),
                                           &terrain(), &objects, &physics);
  return *creator_;
}

void PathWorld::destroyCreator() { creator_.reset(); }

const Model* PathWorld::model(const std::string& nameOrPath) {
  auto found = models_.find(nameOrPath);
  // Each distinct string builds its Model once; later calls return the cached pointer.
  if (found != models_.end()) return found->second.get();
  VXLuaModule* modelModule = environment().getModule("common/model");
  int32_t index = 0;
  LuaRef named = modelModule->callFunction("modelIndexForName", nameOrPath);
  // A name known to `common/model` keeps its game index; anything else is registered as a path
  // under the next free index.
  if (named.isNumber()) {
    index = named.cast<int32_t>();
  } else {
    index = nextModelIndex_++;
    if (!environment().runString("vxrequire('common/model').modelInfos[" + std::to_string(index) +
                                 "] = { path = '" + nameOrPath + "' }")) {
      throw std::runtime_error("cannot add model information for " + nameOrPath);
    }
  }
  auto model = std::make_unique<Model>(index, environment(), materials_,
                                       std::map<std::string, std::string>{});
  const Model* result = model.get();
  models_[nameOrPath] = std::move(model);
  return result;
}

glm::dvec3 PathWorld::ground(const glm::dvec3& direction) {
  return terrain().getLoadedTerrainPointAtPoint(glm::normalize(direction));
}

glm::dmat3 PathWorld::upright(const glm::dvec3& direction, double turn) {
  const glm::dvec3 up = glm::normalize(direction);
  // The reference axis switches to x when up is close to ±y, keeping the cross product away from
  // zero length.
  const glm::dvec3 reference = std::fabs(up.y) < 0.9 ? glm::dvec3(0.0, 1.0, 0.0) : glm::dvec3(1.0, 0.0, 0.0);
  const glm::dvec3 east = glm::normalize(glm::cross(reference, up));
  const glm::dvec3 north = glm::cross(east, up);
  // `turn` is in radians and rotates x from east toward north: 0 gives east, pi/2 gives north.
  const glm::dvec3 x = east * std::cos(turn) + north * std::sin(turn);
  // The columns are x, up and x×up; with turn 0 the third column equals north.
  return glm::dmat3(x, up, glm::cross(x, up));
}

glm::dvec3 PathWorld::groundNear(const glm::dvec3& direction, double east, double north, double up) {
  constexpr double u = pathunits::u;
  const glm::dmat3 frame = upright(direction);
  // Offsets are in path units along the tangent frame; east = 2 moves two units along frame[0]
  // from the ground point.
  const glm::dvec3 p = ground(direction) + frame[0] * (east * u) + frame[2] * (north * u);
  // The offset point is dropped back onto the ground below it, then raised `up` units along its
  // own radial direction.
  return ground(p) + glm::normalize(p) * (up * u);
}

namespace {

// The level-5 face with the smallest id whose corners all pass `test`.
glm::dvec3 level5Direction(ServerTerrain& terrain, bool (*test)(const TerrainFace&), const char* what) {
  const TerrainFace* chosen = nullptr;
  for (const auto& [id, face] : terrain.facesByLevel[5]) {
    // Taking the smallest id makes the choice independent of the map's iteration order.
    if (test(*face) && (!chosen || face->uniqueID < chosen->uniqueID)) chosen = face;
  }
  if (!chosen) throw std::runtime_error(std::string("the test planet has no level-5 face of ") + what);
  return chosen->centerNormalized;
}

}  // namespace

glm::dvec3 landDirection(ServerTerrain& terrain) {
  // At least 200 units above the sea, and not steep.
  return level5Direction(
      terrain, [](const TerrainFace& f) { return f.minAltitude > 200.0 * pathunits::u && f.steepness < 0.01; },
      "land");
}

glm::dvec3 deepSeaDirection(ServerTerrain& terrain) {
  // The whole face lies below sea level.
  return level5Direction(terrain, [](const TerrainFace& f) { return f.maxAltitude < -1e-5; }, "deep sea");
}

std::vector<TerrainFace*> finestFaces(const Terrain& terrain, int levels) {
  std::vector<TerrainFace*> faces;
  // The finest level is at index levels - 1, so `levels` must be at least 1.
  for (const auto& [id, face] : terrain.facesByLevel[static_cast<size_t>(levels - 1)]) faces.push_back(face);
  return faces;
}

std::vector<TerrainFaceVert*> vertsOfFinestFaces(const Terrain& terrain, int levels) {
  // The set removes corners shared by adjacent faces.
  std::set<TerrainFaceVert*> verts;
  for (TerrainFace* face : finestFaces(terrain, levels)) verts.insert(face->verts, face->verts + 3);
  return {verts.begin(), verts.end()};
}

void expectNoDanglingPointers(const ServerTerrain& terrain, PathCreator& creator,
                              const std::function<GameObject*(uint64_t)>& loadedObject) {
  std::unordered_set<const TerrainFaceVert*> verts;
  // The addresses of loaded verts are gathered so the vert pointers in graphChanges can be checked
  // against them.
  for (const auto& [id, vert] : terrain.verts) verts.insert(&vert);
  std::unordered_set<const PathObject*> records;
  for (const auto& [id, record] : creator.pathObjects) {
    records.insert(&record);
    // A record's object pointer must match the object currently loaded under its id.
    ASSERT_EQ(loadedObject(id), record.object) << std::hex << id;
    for (FaceID face : record.pathFaceIDs) {
      // at() throws if a face listed by a record has no entry in objectsNearFace.
      ASSERT_TRUE(creator.objectsNearFace.at(face).count(const_cast<PathObject*>(&record)));
    }
  }
  for (const PathGraphChanges& record : creator.graphChanges) {
    for (const TerrainFace* face : record.changedFaces) ASSERT_EQ(terrain.getFaceWithID(face->uniqueID), face);
    for (const TerrainFaceVert* vert : record.changedVerts) ASSERT_TRUE(verts.count(vert));
    for (const PathObject* object : record.changedObjects) ASSERT_TRUE(records.count(object));
  }
  for (const auto& [face, near] : creator.objectsNearFace) {
    // A face whose near-object set became empty must have been dropped from the map.
    ASSERT_FALSE(near.empty());
    for (const PathObject* object : near) ASSERT_TRUE(records.count(object));
  }
}

void expectCopiesHoldWhatIsLoaded(const ServerTerrain& terrain, PathCreator& creator) {
  std::set<FaceID> loadedFaces;
  for (const auto& level : terrain.facesByLevel) {
    for (const auto& [id, face] : level) loadedFaces.insert(id);
  }
  std::set<VertID> loadedVerts;
  for (const auto& [id, vert] : terrain.verts) loadedVerts.insert(id);
  std::set<uint64_t> known;
  for (const auto& [id, record] : creator.pathObjects) known.insert(id);
  for (const auto& copy : creator.graphs) {
    std::set<FaceID> faces;
    for (const auto& [id, node] : copy->faces) faces.insert(id);
    std::set<VertID> verts;
    for (const auto& [id, node] : copy->verts) verts.insert(id);
    std::set<uint64_t> objects;
    for (const auto& [id, node] : copy->objects) objects.insert(id);
    // Every graph copy must hold the same face, vert and object ids as the loaded terrain and the
    // creator's records.
    EXPECT_EQ(faces, loadedFaces);
    EXPECT_EQ(verts, loadedVerts);
    EXPECT_EQ(objects, known);
  }
  const ::PathGraph& copy = *creator.graphs[0];
  // Connections arrive by value and are stripped of entries whose target is absent from the copy,
  // so the comparison covers only present entries.
  auto present = [&](PathConnections connections) {
    std::erase_if(connections.verts, [&](const auto& e) { return !copy.verts.count(e.first); });
    std::erase_if(connections.faces, [&](const auto& e) { return !copy.faces.count(e.first); });
    std::erase_if(connections.objects, [&](const auto& e) { return !copy.objects.count(e.first); });
    return connections;
  };
  for (TerrainFace* face : finestFaces(terrain, terrain.levels)) {
    EXPECT_EQ(present(copy.faces.at(face->uniqueID).connections), creator.faceConnections[face->uniqueID]);
  }
}

}  // namespace server_test
