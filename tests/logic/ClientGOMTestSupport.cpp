/*
 * Implements the recorders, the test model cache and the test world. A ClientGOMWorld builds a mod
 * manager, a client terrain, a physics world on a clock the test moves and a TestClientGOM on the
 * shared terrain test world's Lua state, links them to one another, and initializes them in a
 * fixed order with the manager last. The recorder script wraps the module's engine functions once
 * per Lua state and clears the call list for every new world. Teardown unhooks the manager from
 * the terrain and callback table, drains the render queue before and after the manager goes, then
 * frees physics and terrain.
 */
#include "ClientGOMTestSupport.h"

#include <stdexcept>

#include <glm/geometric.hpp>

#include "GOMTestSupport.h"
#include "render/VulkanContext.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaRef.h"
#include "terrain/TerrainGenerator.h"

namespace cgom_test {

namespace {

// Wraps the module's engine-facing functions with the recorder (once per Lua state) and starts
// a fresh record; the tests' Lua text builds vectors with the globals vec3, vec4 and mat3.
const char* kRecorder = R"(
local vxm = vxrequire('common/vxm')
vec3, vec4, mat3 = vxm.vec3, vxm.vec4, vxm.mat3
local m = vxrequire('logicThread/clientGOM')
if not clientGOMTest then
  clientGOMTest = { real = {} }
  local names = { 'setBridge', 'update', 'gameObjectWasLoaded', 'gameObjectWillBeUnloaded',
                  'unloadedObjectUpdate', 'getCompositeModelInfo', 'initialMorphTargetWeightsForObject' }
  for _, name in ipairs(names) do
    clientGOMTest.real[name] = m[name]
    m[name] = function(self, ...)
      local calls = clientGOMTest.calls
      calls[#calls + 1] = { name = name, n = select('#', ...), args = { ... } }
      local hook = clientGOMTest.hooks[name]
      if hook then return hook(...) end
      return clientGOMTest.real[name](self, ...)
    end
  end
end
clientGOMTest.calls = {}
clientGOMTest.hooks = {}
)";

}  // namespace

// --- Recorders ------------------------------------------------------------------------------------

void RecordingOwner::sendToServer(uint8_t type, const void* bytes, size_t length) {
  // Copies the bytes into a string, so the record outlives the caller's buffer.
  sent.push_back(SentMessage{type, std::string(static_cast<const char*>(bytes), length)});
}

const ClientModifiedFace* RecordingTerrainHooks::modifiedFaceForID(uint64_t faceID) {
  auto found = modifiedFaces.find(faceID);
  // Null for an id absent from modifiedFaces, otherwise a pointer into the map entry.
  return found == modifiedFaces.end() ? nullptr : &found->second;
}

void RecordingTerrainHooks::addObjectHeightInfluence(const glm::dvec3& pos, TerrainFace* face) {
  heightInfluences.emplace_back(pos, face);
}

// Test models shadow the cache: an index made by addTestModel is answered from testModels, and any
// other falls through to ClientGOM::getModel.
const Model* TestClientGOM::getModel(int32_t modelIndex) {
  auto found = testModels.find(modelIndex);
  if (found != testModels.end()) return found->second.get();
  return ClientGOM::getModel(modelIndex);
}

int32_t TestClientGOM::addTestModel(Model model) {
  // Indices count up from 5000: the first test model gets 5000, the next 5001.
  const int32_t index = nextTestModelIndex++;
  model.modelIndex = index;
  // The map owns each model, so getModel's pointers stay valid while the manager lives.
  testModels[index] = std::make_unique<Model>(std::move(model));
  return index;
}

// --- The world ------------------------------------------------------------------------------------

ClientGOMWorld::ClientGOMWorld(VulkanContext* context_, int32_t levels)
    : world(gom_test::sharedTestWorld()), context(context_) {
  VXLuaEnvironment& lua = environment();
  const LuaRef nil(lua.state());
  modManager = std::make_unique<ModManager>(&lua, nil, nil, nil, nil, std::vector<std::string>{});
  // Runs before the manager exists, so the module's functions are already wrapped when gom->init
  // runs.
  run(kRecorder);

  terrain = std::make_unique<terrain_test::TestClientTerrain>(world.seed, levels);
  // Physics reads clockNanoseconds through this lambda, so advanceClock moves its time.
  physics = std::make_unique<ClientPhysics>([this] { return clockNanoseconds; });
  gom = std::make_unique<TestClientGOM>(&owner, context, &renderQueue, &snapshot, world.seed, levels,
                                        glm::dvec3(0.0, 1.0, 0.0));
  // Links every part to the others before any of them is initialized.
  gom->terrain = terrain.get();
  gom->physics = physics.get();
  physics->gom = gom.get();
  terrain->gameObjectManager = gom.get();
  gom->terrainHooks = &terrainHooks;

  physics->init(&lua);
  world.init(*terrain);
  terrain->transitionActive = false;
  physics->setTerrain(terrain.get());
  table = terrain->getGenerator()->callbackTable();
  table->objectManager = static_cast<GOM*>(gom.get());
  gom->init(&lua, &world.world.materials, modManager.get(), table, "", "");
}

ClientGOMWorld::~ClientGOMWorld() {
  // Snapshots left on the queue release their buffers as the renderer would.
  takeSnapshots();
  // Unhooked first, so neither the terrain nor the callback table keeps a pointer to the freed
  // manager.
  terrain->gameObjectManager = nullptr;
  if (table) table->objectManager = nullptr;
  gom.reset();
  // A second drain takes whatever was queued while the manager was destroyed, before physics and
  // terrain go.
  takeSnapshots();
  physics.reset();
  terrain.reset();
}

VXLuaEnvironment& ClientGOMWorld::environment() { return *world.world.environment; }

LuaRef ClientGOMWorld::run(const std::string& code) {
  lua_State* L = environment().state();
  // Remembers the stack height so that a load error can be popped before LuaException is thrown,
  // and the result is taken from above it.
  const int top = lua_gettop(L);
  if (luaL_loadstring(L, code.c_str()) != 0) {
    std::string error = lua_tostring(L, -1);
    lua_settop(L, top);
    throw LuaException(error);
  }
  pcallWithTraceback(L, 0);
  return LuaRef::takeResult(L, top);
}

int ClientGOMWorld::callCount(const std::string& name) {
  // Scans clientGOMTest.calls in Lua; `name` is pasted into a quoted Lua string, so it must hold
  // no single quote.
  return run("local n = 0 for _, c in ipairs(clientGOMTest.calls) do if c.name == '" + name +
             "' then n = n + 1 end end return n")
      .cast<int>();
}

void ClientGOMWorld::viewFrom(const glm::dvec3& direction, double altitude) {
  // The viewer sits at radius 1 + altitude; three ticks let the faces near it split.
  terrain->setViewer(glm::normalize(direction) * (1.0 + altitude));
  for (int i = 0; i < 3; ++i) terrain->tick();
}

TerrainFace* ClientGOMWorld::leafAt(const glm::dvec3& direction) {
  return terrain->findFaceContainingPoint(glm::normalize(direction), nullptr, 99, true);
}

TerrainFace* ClientGOMWorld::faceAt(const glm::dvec3& direction, int level) {
  TerrainFace* face = terrain->findFaceContainingPoint(glm::normalize(direction), nullptr, level, true);
  // The search can end at a coarser face where the terrain is shallower, so any face not exactly
  // at `level` becomes null.
  return face && face->level == level ? face : nullptr;
}

glm::dvec3 ClientGOMWorld::surfaceAt(const glm::dvec3& direction) {
  return terrain->getLoadedTerrainPointAtPoint(glm::normalize(direction));
}

glm::dvec3 ClientGOMWorld::directionWithLeafLevel(const glm::dvec3& start, const glm::dvec3& towards,
                                                  int level) {
  const glm::dvec3 from = glm::normalize(start);
  // `towards` with its part along `from` removed, then normalized: a unit tangent to walk along.
  const glm::dvec3 side = glm::normalize(towards - from * glm::dot(towards, from));
  // Steps grow geometrically up to 0.3: each adds 1e-7 plus 2% of the current step, giving 0,
  // 1e-7, 2.02e-7, about 3.06e-7 and so on.
  for (double step = 0.0; step < 0.3; step += 1e-7 + step * 0.02) {
    const glm::dvec3 direction = glm::normalize(from + side * step);
    TerrainFace* leaf = leafAt(direction);
    if (leaf && leaf->level == level) return direction;
  }
  return glm::dvec3(0.0);
}

ClientGameObject* ClientGOMWorld::load(uint64_t id, TerrainFace* face, const glm::dvec3& pos,
                                       int32_t renderType, bool dynamic, uint32_t type,
                                       const glm::dmat3& rotation, float scale) {
  // The given face serves as both owner and current face, with no physics type and zero velocity.
  GameObject* object = gom->loadObject(id, face, face, true, nullptr, nullptr, 0, dynamic, renderType,
                                       type, pos, rotation, glm::dvec3(0.0), scale);
  if (!object) return nullptr;
  // Lists the id from the face upward until kObjectFaceLevel or the root; a refused load has
  // already returned null above, listing nothing.
  for (TerrainFace* f = face; f && f->level >= GOM::kObjectFaceLevel; f = f->parent) {
    f->objectIDs->insert(id);
  }
  return static_cast<ClientGameObject*>(object);
}

std::vector<ClientGOMRenderData> ClientGOMWorld::takeSnapshots() {
  std::vector<ClientGOMRenderData> taken;
  ClientGOMRenderData data;
  while (renderQueue.tryPop(data)) {
    // With no context the buffers are not destroyed, but the data is still returned.
    if (context && !data.releasedBuffers.empty()) context->destroyBufferList(data.releasedBuffers);
    taken.push_back(std::move(data));
  }
  return taken;
}

// --- Models -------------------------------------------------------------------------------------

Model triangleModel(int faces, const glm::vec3& diagonalEnd, bool hasVolume) {
  Model model;
  ModelFace face{};
  face.positions[0] = glm::vec3(0.0f);
  face.positions[1] = glm::vec3(1.0f, 0.0f, 0.0f);
  face.positions[2] = glm::vec3(0.0f, 0.0f, 1.0f);
  for (int c = 0; c < 3; ++c) {
    face.normals[c] = glm::vec3(0.0f, 1.0f, 0.0f);
    face.tangents[c] = glm::vec3(1.0f, 0.0f, 0.0f);
    face.texCoords[c] = glm::vec2(0.25f * c, 0.5f);
  }
  face.faceNormal = glm::vec3(0.0f, 1.0f, 0.0f);
  for (int i = 0; i < 4; ++i) {
    face.colorA[i] = static_cast<uint8_t>(10 + i);
    face.colorB[i] = static_cast<uint8_t>(20 + i);
  }
  model.faces.assign(static_cast<size_t>(faces), face);
  model.completeFaces = model.faces;
  model.boundsMin = glm::vec3(0.0f);
  model.boundsMax = diagonalEnd;
  model.hasVolume = hasVolume;
  model.name = "test triangle";
  return model;
}

glm::dvec3 oceanDirection(Terrain& terrain) { return gom_test::directionWithBiomeTag(terrain, "ocean"); }

}  // namespace cgom_test
