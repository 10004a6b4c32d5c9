/*
 * Runs the planet preview for the world-creation screen on a worker thread and uploads the results
 * to the GPU. The constructor creates the transfer producer, the two vertex streams and the
 * material texture, then starts threadMain. threadMain sets up Lua and the mods, builds the
 * subdivided icosahedron and publishes it flat, then computes once per batch of queued requests.
 * GlobePreview::computePreview generates the terrain level by level, then the rivers, then the
 * level-7 edge midpoints, checking requestWaiting between stages and calling publish after each
 * one. GlobeThread::publish writes every face into the CPU arrays, records and awaits the upload,
 * and pushes a GlobeThreadResult.
 */
#include "ui/GlobeThread.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <unordered_set>

#include <glm/geometric.hpp>

#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "platform/EngineThread.h"
#include "render/AsyncTransfers.h"
#include "render/DynamicResources.h"
#include "render/VulkanContext.h"
#include "scripting/DynamicLibrary.h"
#include "scripting/LuaSerialization.h"
#include "scripting/ModManager.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "scripting/VXLuaRef.h"
#include "scripting/bind/Bind.h"
#include "terrain/EngineEnums.h"
#include "terrain/MaterialTable.h"
#include "terrain/NoiseLua.h"
#include "terrain/TerrainFaceVertLua.h"
#include "terrain/TerrainGenerator.h"
#include "terrain/TerrainIDs.h"
#include "terrain/TerrainPreGenerator.h"
#include "terrain/TerrainRiverGen.h"
#include "terrain/WorldGenOptionsLua.h"

namespace {

// Faces of the level-6 mesh written into the texture: 16 texels each, 4096 per row.
constexpr int32_t kTexelRows =
    GlobeThread::kFaceCount * GlobeThread::kTexelsPerFace / GlobeThread::kTextureSize;  // 320

// The 20 triangles of the icosahedron, as indices 0 to 11 into icosahedronVerts. buildMesh gives
// the base vertices the same numbers as their VertIDs, so these indices also work as keys into
// verts.
constexpr std::array<std::array<int, 3>, 20> kBaseFaces = {{
    {0, 4, 1}, {0, 9, 4}, {9, 5, 4}, {4, 5, 8}, {4, 8, 1}, {8, 10, 1}, {8, 3, 10},
    {5, 3, 8}, {5, 2, 3}, {2, 7, 3}, {7, 10, 3}, {7, 6, 10}, {7, 11, 6}, {11, 0, 6},
    {0, 1, 6}, {6, 1, 10}, {9, 0, 11}, {9, 11, 2}, {9, 2, 5}, {7, 2, 11},
}};

// Each component is scaled by 127 and truncated toward zero, so 0.5 becomes 63 and -0.5 becomes
// -63. Components of a unit vector stay within the int8 range.
void normalBytes(const glm::dvec3& n, int8_t out[4]) {
  out[0] = static_cast<int8_t>(n.x * 127.0);
  out[1] = static_cast<int8_t>(n.y * 127.0);
  out[2] = static_cast<int8_t>(n.z * 127.0);
  out[3] = 0;
}

// The pre-generation inputs a vertex finer than level 5 takes from its two parents.
void interpolatePreGenInputs(TerrainFaceVert& v, const TerrainFaceVert& a, const TerrainFaceVert& b) {
  // Takes the plain mean of both components of each input. For example, wind 2.0 and 4.0 give 3.0.
  // The vertex's other fields are left for generateVert to fill.
  for (int i = 0; i < 2; ++i) {
    v.wind[i] = (a.wind[i] + b.wind[i]) * 0.5f;
    v.pregenRainfall[i] = (a.pregenRainfall[i] + b.pregenRainfall[i]) * 0.5;
    v.pressure[i] = (a.pressure[i] + b.pressure[i]) * 0.5;
  }
}

// Reads the option table on top of the stack as the generators will, inside a protected call: a
// value of the wrong type raises a Lua error there instead of in the generators' constructors,
// where nothing would catch it.
int checkWorldGenOptions(lua_State* L) {
  // The options are parsed and then freed at once. The parse is only a check, and the function
  // returns no values to the protected call.
  WorldGenOptions options = newWorldGenOptionsFromLua(L, 1);
  freeWorldGenOptions(options);
  return 0;
}

// The globe thread's object as the script sees it: no members.
void registerGlobeThreadClasses(lua_State* L) {
  // Registers an empty class for GlobeThread, then the TerrainFaceVert class with its properties.
  // The builder chain is closed by the endClass at the end of the last registration.
  vxbind::getGlobalNamespace(L).beginClass<GlobeThread>("GlobeThread").endClass();
  auto c = registerTerrainFaceVertClass(vxbind::getGlobalNamespace(L));
  registerTerrainFaceVertUniqueID(c, true);
  registerTerrainFaceVertVectorProperty<&TerrainFaceVert::pos>(c, "pos", true);
  registerTerrainFaceVertVectorProperty<&TerrainFaceVert::normalizedVert>(c, "normalizedVert", true);
  registerTerrainFaceVertAltitude(c, true);
  registerTerrainFaceVertIntProperty<&TerrainFaceVert::baseType>(c, "baseType", true);
  registerTerrainFaceVertMaterial(c);
  registerTerrainFaceVertGetExtraData(c);
  registerTerrainFaceVertGetSharedState(c).endClass();
}

}  // namespace

std::vector<VkVertexInputAttributeDescription> globeViewVertexAttributeDescriptions() {
  return {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, offsetof(GlobeVertex, position)},
          {1, 0, VK_FORMAT_R8G8B8A8_SNORM, offsetof(GlobeVertex, normal)},
          {2, 0, VK_FORMAT_R32G32B32A32_SFLOAT, offsetof(GlobeVertex, texture)}};
}

std::vector<VkVertexInputAttributeDescription> globeViewMorphVertexAttributeDescriptions() {
  std::vector<VkVertexInputAttributeDescription> descriptions = globeViewVertexAttributeDescriptions();
  // Only the three original entries are read. Each one is copied by value before push_back, so
  // growing the vector cannot invalidate it. Location 0 on binding 0 becomes location 3 on binding
  // 1.
  for (size_t i = 0; i < 3; ++i) {
    VkVertexInputAttributeDescription previous = descriptions[i];
    previous.location += 3;
    previous.binding = 1;
    descriptions.push_back(previous);
  }
  return descriptions;
}

// The thread is started last, so the transfer producer, the streams and the texture already exist
// when threadMain begins.
GlobeThread::GlobeThread(VulkanContext* context, ThreadSafeQueue<GlobeThreadRequest>* requests,
                         ThreadSafeQueue<GlobeThreadResult>* results, std::string appModsBlob,
                         std::string worldModsBlob, std::vector<std::string> workshop,
                         std::vector<std::string> folders, int32_t initialSeed,
                         PublishObserver observer)
    : requestQueue(requests),
      resultQueue(results),
      vulkanContext(context),
      enabledAppModsBlob(std::move(appModsBlob)),
      enabledWorldModsBlob(std::move(worldModsBlob)),
      workshopFolders(std::move(workshop)),
      modFolders(std::move(folders)),
      publishObserver(std::move(observer)) {
  // seed belongs to the GlobePreview base, so it is set here in the body and not in the
  // initializer list.
  seed = initialSeed;
  transfers = std::make_unique<AsyncTransferProducer>(context, "failed to allocate command buffer!");
  meshStream = std::make_unique<DynamicBuffer>(context, sizeof(GlobeVertex), kVertexCount, "globeThread");
  materialTexture = std::make_unique<DynamicTexture>(context, kTextureSize, kTextureSize, "globeThreadTexture");
  riverStream = std::make_unique<DynamicBuffer>(context, sizeof(GlobeVertex), kInitialRiverCapacity,
                                                "globeThreadRiver");
  thread = platform::startEngineThread(&GlobeThread::threadMain, this);
}

GlobeThread::~GlobeThread() {
  // The quit request (type 1) is queued before the wait is interrupted. When publish returns early
  // and the loop pops the next request, it then finds the quit. The members below are freed only
  // after the join, because the thread uses them until then.
  requestQueue->push(GlobeThreadRequest{1, 0, 0, {}});
  transfers->interruptWait();
  if (thread.joinable()) thread.join();
  // Unregisters, and lets the context finish with the last buffer before the pool goes.
  transfers.reset();
  cpuVertices = {};
  meshStream.reset();
  riverVertices = {};
  riverStream.reset();
  cpuTexels = {};
  materialTexture.reset();
}

// Refined faces get u values from 0.5625 to 0.9375 and unrefined faces get 0.0625 to 0.4375. The v
// values are the same for both.
std::array<std::array<float, 2>, 3> GlobePreview::cornerCoordinates(int32_t refined) {
  if (refined) return {{{0.5625f, 0.5625f}, {0.75f, 0.9375f}, {0.9375f, 0.5625f}}};
  return {{{0.0625f, 0.5625f}, {0.25f, 0.9375f}, {0.4375f, 0.5625f}}};
}

// ---- The thread ------------------------------------------------------------------------------------

void GlobeThread::threadMain() {
  // The biome state must be zeroed before any library's qbBiomeInit receives it in computePreview.
  std::memset(&biomeThreadState, 0, sizeof(biomeThreadState));
  openThreadLog(getSavePath("globeThreadLog.log"));
  // An exception here can leave luaEnvironment null or faces empty. ready is then false, and the
  // loop only applies requests without computing.
  try {
    setupLua();
    cpuVertices.assign(kVertexCount, GlobeVertex{});
    cpuTexels.assign(static_cast<size_t>(kTextureSize) * kTextureSize, 0u);
    buildMesh();
    // The first result is the flat mesh with request number 0: altitude 0 and material 0 on every
    // vertex, sent before any generation.
    publish(0, true);
    computePreview(0);
  } catch (const std::exception& error) {
    VXLog("ERROR:The globe preview failed: %s", error.what());
  }
  const bool ready = luaEnvironment && !faces.empty();
  GlobeThreadRequest request;
  for (;;) {
    // pop blocks until a request arrives. tryPop then drains whatever else is waiting. If requests
    // 4, 5 and 6 are queued, all three are applied, and a single computation labelled 6 runs.
    requestQueue->pop(request);
    int32_t lastNumber = 0;
    if (!handleRequest(request, lastNumber)) break;
    bool quit = false;
    while (requestQueue->tryPop(request)) {
      if (!handleRequest(request, lastNumber)) {
        quit = true;
        break;
      }
    }
    if (quit) break;
    // Without a working setup, requests still change seed and customValues, but nothing is
    // computed.
    if (!ready) continue;
    try {
      computePreview(lastNumber);
    } catch (const std::exception& error) {
      VXLog("ERROR:The globe preview failed: %s", error.what());
    }
  }
  // Releasing here, after the loop, destroys the Lua-side objects on the thread that created them.
  releaseOnThread();
}

GlobePreview::GlobePreview() = default;
GlobePreview::~GlobePreview() = default;

void GlobePreview::setGeneratorSources(VXLuaEnvironment* environment, ModManager* mods, MaterialTable* materials) {
  generatorEnvironment = environment;
  generatorMods = mods;
  generatorMaterials = materials;
}

void GlobePreview::releaseGenerators() {
  terrainGenerator.reset();
  riverGenerator.reset();
  customValues.reset();
}

// The generators go first, because they hold pointers into the material table, the mod host's
// libraries and the Lua environment. The environment is released last.
void GlobeThread::releaseOnThread() {
  releaseGenerators();
  materialTable.reset();
  modHost.reset();
  luaEnvironment.reset();
}

bool GlobeThread::handleRequest(GlobeThreadRequest& request, int32_t& lastNumber) {
  // The number is updated even for the quit request.
  lastNumber = request.requestNumber;
  switch (request.type) {
    case 0:
      seed = request.value;
      break;
    case 1:
      return false;
    // An empty payload, a payload that does not deserialise, or options the check rejects all
    // leave the previous customValues in place. Type 2 and other unknown types fall to default and
    // only trigger a recompute.
    case 3:
      if (!request.payload.empty() && luaEnvironment) {
        LuaRef value(luaEnvironment->state());
        if (deserializeLuaValue(value, request.payload)) {
          lua_State* L = luaEnvironment->state();
          lua_pushcfunction(L, &checkWorldGenOptions);
          value.push();
          // On failure, lua_pcall leaves the error message on top of the stack. It is logged and
          // then popped to keep the stack balanced.
          if (lua_pcall(L, 1, 0, 0) == 0) {
            customValues = std::make_unique<VXLuaRef>(std::move(value));
          } else {
            VXLog("ERROR:The globe preview keeps its custom values: %s", lua_tostring(L, -1));
            lua_pop(L, 1);
          }
        }
      }
      break;
    default:
      break;
  }
  return true;
}

// Any waiting request, including quit, abandons the computation at its next checkpoint.
bool GlobeThread::requestWaiting() { return !requestQueue->empty(); }

// Must run before buildMesh. setGeneratorSources at the end supplies the material table that
// buildMesh reads for material 0.
void GlobeThread::setupLua() {
  luaEnvironment = std::make_unique<VXLuaEnvironment>(getResourcePath("scripts/"), "GlobeThread");
  lua_State* L = luaEnvironment->state();
  LuaRef appMods(L);
  if (!enabledAppModsBlob.empty()) deserializeLuaValue(appMods, enabledAppModsBlob);
  LuaRef worldMods(L);
  if (!enabledWorldModsBlob.empty()) deserializeLuaValue(worldMods, enabledWorldModsBlob);
  LuaRef workshopTable(L);
  if (!workshopFolders.empty()) {
    workshopTable = LuaRef::newTable(L);
    for (size_t i = 0; i < workshopFolders.size(); ++i) {
      // Lua sequences start at 1, so folder i goes into slot i + 1.
      workshopTable[static_cast<int>(i + 1)] = workshopFolders[i];
    }
  }
  modHost = std::make_unique<ModManager>(luaEnvironment.get(), appMods, worldMods, LuaRef(L),
                                         workshopTable, modFolders);
  registerEngineEnumGlobals(*luaEnvironment);
  registerNoiseClass(*luaEnvironment);
  registerGlobeThreadClasses(L);
  materialTable = std::make_unique<MaterialTable>(*luaEnvironment);
  setGeneratorSources(luaEnvironment.get(), modHost.get(), materialTable.get());
  VXLuaModule* globeModule = luaEnvironment->getModule("globeThread/globeThread");
  if (globeModule) globeModule->callFunction("setBridge", this);
}

// ---- The mesh --------------------------------------------------------------------------------------

void GlobePreview::buildMesh() {
  // The base vertices get IDs 0 to 11, matching the kBaseFaces indices.
  for (VertID i = 0; i < 12; ++i) {
    auto vert = std::make_unique<TerrainFaceVert>();
    vert->uniqueID = i;
    vert->basePos = icosahedronVerts[i];
    vert->pos = icosahedronVerts[i];
    vert->normalizedVert = glm::normalize(icosahedronVerts[i]);
    vert->level = 0;
    levelVerts[0].push_back(vert.get());
    verts[i] = std::move(vert);
  }
  // 20 base faces split four ways six times gives 20 × 4096 = 81,920 leaves, which is exactly
  // kFaceCount.
  faces.assign(kFaceCount, GlobePreviewFace{});
  int32_t counter = 0;
  for (int32_t i = 0; i < 20; ++i) {
    subdivideFace(0, i, verts[kBaseFaces[i][0]].get(), verts[kBaseFaces[i][1]].get(),
                  verts[kBaseFaces[i][2]].get(), counter);
  }
  // Material 0 is the packed colour of the table's first material, or 0 when there is no table or
  // no such material.
  const VXMaterial* first = generatorMaterials ? generatorMaterials->materialWithIndex(0) : nullptr;
  const int32_t material0 = first ? static_cast<int32_t>(first->packedColor) : 0;
  for (int32_t level = 0; level <= kLevels; ++level) {
    for (TerrainFaceVert* v : levelVerts[level]) {
      v->material = 0;
      v->materialInfoA = material0;
      v->altitude = 0.0;
      v->baseAltitude = 0.0;
    }
  }
}

void GlobePreview::subdivideFace(int32_t depth, int32_t baseFace, TerrainFaceVert* a,
                                TerrainFaceVert* b, TerrainFaceVert* c, int32_t& counter) {
  // Each split makes three midpoints and four sub-triangles. The order of the recursive calls
  // fixes the order of the faces in faces, and so each face's vertex and texel slots.
  if (depth < kLevels) {
    TerrainFaceVert* mab = midpointVert(a, b, baseFace, depth + 1);
    TerrainFaceVert* mbc = midpointVert(b, c, baseFace, depth + 1);
    TerrainFaceVert* mca = midpointVert(c, a, baseFace, depth + 1);
    subdivideFace(depth + 1, baseFace, mab, b, mbc, counter);
    subdivideFace(depth + 1, baseFace, mab, mbc, mca, counter);
    subdivideFace(depth + 1, baseFace, a, mab, mca, counter);
    subdivideFace(depth + 1, baseFace, mca, mbc, c, counter);
    return;
  }
  GlobePreviewFace& face = faces[counter++];
  face.corners[0] = a;
  face.corners[1] = b;
  face.corners[2] = c;
  face.baseFace = baseFace;
}

TerrainFaceVert* GlobePreview::midpointVert(TerrainFaceVert* a, TerrainFaceVert* b, int32_t baseFace,
                                           int32_t level) {
  // A midpoint whose ID is already in verts is reused instead of created again. This lets
  // neighbouring triangles that compute the same ID share one vertex.
  const VertID id = midpointVertID(a->uniqueID, b->uniqueID, static_cast<uint32_t>(baseFace),
                                   kGeneratorLevels, kCoordinateMask);
  auto found = verts.find(id);
  if (found != verts.end()) return found->second.get();
  return createMidpointVert(a, b, level, id);
}

// The midpoint is recorded in both parents' edgeMidpoints maps and keeps both as edge parents. Its
// direction is the normalised sum of theirs: (1,0,0) and (0,1,0) give (0.707, 0.707, 0). pos is
// not set here.
TerrainFaceVert* GlobePreview::createMidpointVert(TerrainFaceVert* a, TerrainFaceVert* b, int32_t level,
                                                 VertID id) {
  auto vert = std::make_unique<TerrainFaceVert>();
  TerrainFaceVert* v = vert.get();
  v->uniqueID = id;
  v->level = level;
  levelVerts[level].push_back(v);
  a->edgeMidpoints.insert_or_assign(b, v);
  b->edgeMidpoints.insert_or_assign(a, v);
  v->edgeParentA = a;
  v->edgeParentB = b;
  v->normalizedVert = glm::normalize(a->normalizedVert + b->normalizedVert);
  verts[id] = std::move(vert);
  return v;
}

// ---- The computation -------------------------------------------------------------------------------

bool GlobePreview::computePreview(int32_t requestNumber) {
  // Resets the terrain generator on every exit, whether the computation finishes, is abandoned or
  // throws. The river generator, by contrast, is kept between computations.
  struct GeneratorRelease {
    GlobePreview* self;
    ~GeneratorRelease() { self->terrainGenerator.reset(); }
  } release{this};

  if (requestWaiting()) return false;
  const double scale = TerrainRiverGen::readScales(customValues.get());
  // The river generator is rebuilt only when there is none, the seed changed, or the scale moved
  // by at least 1e-15. Otherwise it is reused. Resetting first destroys the old one before the new
  // one is constructed.
  if (!riverGenerator || riverGeneratorSeed != seed || std::fabs(scale - riverGeneratorScale) >= 1e-15) {
    riverGenerator.reset();
    riverGenerator = std::make_unique<TerrainRiverGen>(kGeneratorLevels, seed, customValues.get());
    riverGeneratorSeed = seed;
    riverGeneratorScale = scale;
    riverGeneratorBuildCount.fetch_add(1);
  }
  if (requestWaiting()) return false;

  int64_t riverNodes = 0;
  for (const auto& face : riverGenerator->faces()) riverNodes += face.isRiver ? 1 : 0;
  // Reserves 4.4 vertices per river face: 1,000 river faces give 4,400. The array only grows.
  // addRiverSegments also resizes it if this estimate is too small.
  const auto needed = static_cast<int32_t>(static_cast<double>(riverNodes) * 4.0 * 1.1);
  if (riverCapacity < needed) {
    riverVertices.assign(static_cast<size_t>(needed), GlobeVertex{});
    riverCapacity = needed;
  }

  std::vector<DynamicLibrary*> libraries;
  // Raw pointers only; the mod host keeps ownership of the libraries.
  for (const auto& library : generatorMods->libraries()) libraries.push_back(library.get());
  {
    // The pre-generator's bytes are handed to the TerrainGenerator constructor. The pre-generator
    // itself is destroyed at the end of this block.
    auto preGenerator = std::make_unique<TerrainPreGenerator>(
        libraries, riverGenerator.get(), static_cast<uint32_t>(seed), kGeneratorLevels, customValues.get());
    terrainGenerator = std::make_unique<TerrainGenerator>(
        generatorEnvironment, libraries, generatorMaterials, &biomeThreadState, preGenerator->bytes(),
        riverGenerator.get(), seed, kGeneratorLevels, customValues.get());
    for (DynamicLibrary* library : libraries) {
      qbBiomeInitFn biomeInit = nullptr;
      // Each library that exports qbBiomeInit receives the zeroed thread state, after the terrain
      // generator has been constructed.
      if (library->getSymbol("qbBiomeInit", biomeInit) && biomeInit) {
        VXLog("calling qbBiomeInit with thread state:%p", static_cast<void*>(&biomeThreadState));
        biomeInit(&biomeThreadState);
      }
    }
  }
  if (requestWaiting()) return false;
  if (requestWaiting()) return false;

  // With the river count at 0 and every face unrefined, the publish after the vertex pass uploads
  // no rivers and writes only corner materials.
  riverSegmentCount = 0;
  for (GlobePreviewFace& face : faces) face.refined = 0;

  // Levels 0 to 5 are generated from scratch. Level 6 first takes its pre-generation inputs from
  // its edge parents, with a checkpoint every 5,000 vertices. After each level from 5 on, all
  // finer levels get a provisional material from parent A and the mean parent altitude (0.2 and
  // 0.4 give 0.3). Later levels overwrite these values when they are generated.
  for (int32_t level = 0; level <= kLevels; ++level) {
    if (level <= 5) {
      for (TerrainFaceVert* v : levelVerts[level]) {
        terrainGenerator->generateVert(*v);
        terrainGenerator->assignTerrainTypesForVert(*v, 0);
      }
    } else {
      int32_t counter = 0;
      for (TerrainFaceVert* v : levelVerts[level]) {
        interpolatePreGenInputs(*v, *v->edgeParentA, *v->edgeParentB);
        terrainGenerator->generateVert(*v);
        terrainGenerator->assignTerrainTypesForVert(*v, 0);
        if (++counter > 5000) {
          counter = 0;
          if (requestWaiting()) return false;
        }
      }
    }
    if (level >= 5) {
      if (requestWaiting()) return false;
      for (int32_t finer = level + 1; finer <= kLevels; ++finer) {
        for (TerrainFaceVert* v : levelVerts[finer]) {
          v->material = v->edgeParentA->material;
          v->materialInfoA = v->edgeParentA->materialInfoA;
          v->altitude = (v->edgeParentA->altitude + v->edgeParentB->altitude) * 0.5;
        }
      }
    }
  }

  if (requestWaiting()) return false;
  // The first publish of generated terrain: mesh and texture, without rivers yet.
  publish(requestNumber, true);

  // A root listed twice in riverStarts is drawn only once.
  std::unordered_set<uint32_t> roots;
  for (uint32_t root : riverGenerator->riverStarts()) {
    if (!roots.insert(root).second) continue;
    addRiverSegments(*riverGenerator, *terrainGenerator, root,
                     RiverSegmentSink{&riverVertices, &riverSegmentCount});
    if (requestWaiting()) return false;
  }

  if (requestWaiting()) return false;
  // Uploads only the river lines, if there are any. The mesh already published is kept.
  publish(requestNumber, false);

  // Each face edge gets a level-7 midpoint, found or created. The processed set makes sure a
  // midpoint shared by two faces is generated only once per computation. Every 50,000 faces there
  // is a checkpoint and a mesh publish; out of 81,920 faces, that happens once along the way.
  std::unordered_set<VertID> processed;
  int32_t generated = 0;
  int32_t counter = 0;
  for (GlobePreviewFace& face : faces) {
    for (int e = 0; e < 3; ++e) {
      TerrainFaceVert* a = face.corners[e];
      TerrainFaceVert* b = face.corners[(e + 1) % 3];
      const VertID id = midpointVertID(a->uniqueID, b->uniqueID, static_cast<uint32_t>(face.baseFace),
                                       kGeneratorLevels, kCoordinateMask);
      auto found = verts.find(id);
      TerrainFaceVert* v = found != verts.end() ? found->second.get()
                                                : createMidpointVert(a, b, kLevels + 1, id);
      if (processed.insert(id).second) {
        v->normalizedVert = glm::normalize(a->normalizedVert + b->normalizedVert);
        v->level = kLevels + 1;
        interpolatePreGenInputs(*v, *a, *b);
        terrainGenerator->generateVert(*v);
        terrainGenerator->assignTerrainTypesForVert(*v, 0);
        ++generated;
      }
      face.edgeMaterial[e] = static_cast<uint32_t>(v->materialInfoA);
    }
    face.refined = 1;
    if (++counter > 50000) {
      counter = 0;
      if (requestWaiting()) return false;
      publish(requestNumber, true);
    }
  }
  // Stored only when the refinement pass completes without being abandoned.
  refinedMidpointCount.store(generated);

  if (requestWaiting()) return false;
  publish(requestNumber, true);
  return true;
}

void GlobePreview::addRiverSegments(const TerrainRiverGen& rivers, const TerrainGenerator& generator,
                                   uint32_t node, RiverSegmentSink sink) {
  // Up to three children are followed, and kNone entries are skipped. Width is (lengthToEnd /
  // 400)^0.8: 400 gives 1.0 and 4,000 gives about 6.31. A segment is drawn only when the child's
  // raw height is above -0.00001. The subtree is recursed into either way, so the recursion depth
  // follows the river's length.
  const TerrainRiverGen::RiverFace& parent = rivers.faces()[node];
  for (int i = 0; i < parent.riverChildCount && i < 3; ++i) {
    const uint32_t child = parent.riverChildren[i];
    if (child == TerrainRiverGen::kNone) continue;
    const TerrainRiverGen::RiverFace& c = rivers.faces()[child];
    const float width = static_cast<float>(std::pow(c.lengthToEnd / 400.0, 0.8));
    const glm::dvec3 A = rivers.center(parent);
    const glm::dvec3 B = rivers.center(c);
    if (generator.getRawDataAtNormalizedPoint(B).height > -0.00001) {
      const glm::dvec3 M = glm::normalize(A + B);
      const glm::dvec3 points[3] = {glm::normalize(A - rivers.riverNoiseAt(A)),
                                    glm::normalize(M - rivers.riverNoiseAt(M)),
                                    glm::normalize(B - rivers.riverNoiseAt(B))};
      const int order[4] = {0, 1, 1, 2};
      // Each segment takes two vertices. The order 0, 1, 1, 2 emits the lines A–M and M–B, so with
      // three segments already present, writing starts at index 6. The noise-displaced points are
      // lifted by a factor of 1.002 above the unit sphere.
      const size_t first = static_cast<size_t>(*sink.segmentCount) * 2;
      if (sink.vertices->size() < first + 4) sink.vertices->resize(first + 4, GlobeVertex{});
      for (int k = 0; k < 4; ++k) {
        const glm::dvec3& X = points[order[k]];
        GlobeVertex& out = (*sink.vertices)[first + static_cast<size_t>(k)];
        out.position[0] = static_cast<float>(X.x * 1.002);
        out.position[1] = static_cast<float>(X.y * 1.002);
        out.position[2] = static_cast<float>(X.z * 1.002);
        out.position[3] = width;
        normalBytes(X, out.normal);
      }
      *sink.segmentCount += 2;
    }
    addRiverSegments(rivers, generator, child, sink);
  }
}

// Height is 5 × altitude clamped to [-0.0001, 1]. Altitude 0.1 gives 0.5 and a radius of 1.5;
// altitude 2 gives 5; altitude -0.3 gives -0.0005. Face 300 starts at texel 4800, so tileU is
// 704/4096 and tileV is 1/4096. Texels 0 to 2 hold the corner materials and 3 to 5 the edge
// materials (refined faces only); the other ten are not written.
void GlobePreview::writeFace(const GlobePreviewFace& face, int32_t i, GlobeVertex* vertices,
                            uint32_t* texels) {
  const auto corners = cornerCoordinates(face.refined);
  const int32_t texel = kTexelsPerFace * i;
  const float tileU = static_cast<float>(texel % kTextureSize) / static_cast<float>(kTextureSize);
  const float tileV = static_cast<float>(texel / kTextureSize) / static_cast<float>(kTextureSize);
  for (int c = 0; c < 3; ++c) {
    const TerrainFaceVert& v = *face.corners[c];
    const double h = 5.0 * std::min(1.0, std::max(-0.0001, v.altitude));
    GlobeVertex& out = vertices[3 * i + c];
    const glm::dvec3 p = v.normalizedVert * (1.0 + h);
    out.position[0] = static_cast<float>(p.x);
    out.position[1] = static_cast<float>(p.y);
    out.position[2] = static_cast<float>(p.z);
    out.position[3] = static_cast<float>(h);
    normalBytes(v.normalizedVert, out.normal);
    out.texture[0] = tileU;
    out.texture[1] = tileV;
    out.texture[2] = corners[c][0];
    out.texture[3] = corners[c][1];
    texels[texel + c] = static_cast<uint32_t>(v.materialInfoA);
  }
  if (face.refined) {
    for (int e = 0; e < 3; ++e) texels[texel + 3 + e] = face.edgeMaterial[e];
  }
}

// ---- Publishing ------------------------------------------------------------------------------------

void GlobeThread::publish(int32_t requestNumber, bool uploadMesh) {
  // All faces are rewritten on every publish, and the observer sees them before any upload. When
  // neither the mesh nor any rivers are uploaded, no GPU work is done, but a result with the
  // latest snapshots is still pushed.
  for (int32_t i = 0; i < kFaceCount; ++i) writeFace(faces[i], i, cpuVertices.data(), cpuTexels.data());
  if (publishObserver) publishObserver(requestNumber, uploadMesh, *this);

  GlobeThreadResult result;
  result.requestNumber = requestNumber;
  if (uploadMesh || riverSegmentCount > 0) {
    VkCommandBuffer cmd = transfers->beginUpload();
    // Null only after a wait was interrupted by the destructor: the quit is already queued.
    if (cmd == VK_NULL_HANDLE) return;
    if (uploadMesh) {
      void* staging = meshStream->mapForWriting(kVertexCount, result.buffersToDestroy);
      std::memcpy(staging, cpuVertices.data(), static_cast<size_t>(kVertexCount) * sizeof(GlobeVertex));
      meshStream->recordUpload(cmd);
      void* pixels = materialTexture->mapForWriting();
      // Only the 320 rows the faces occupy (81,920 × 16 / 4096) are copied and uploaded.
      std::memcpy(pixels, cpuTexels.data(), static_cast<size_t>(kTexelRows) * kTextureSize * 4);
      materialTexture->recordUpload(cmd, kTexelRows);
    }
    if (riverSegmentCount > 0) {
      void* staging = riverStream->mapForWriting(2 * riverSegmentCount, result.buffersToDestroy);
      std::memcpy(staging, riverVertices.data(), static_cast<size_t>(riverSegmentCount) * 2 * sizeof(GlobeVertex));
      riverStream->recordUpload(cmd);
    }
    transfers->submitUpload();
    // Blocks until the main thread's context acknowledges the transfer. Only then can
    // latestUploaded below report the new buffers.
    transfers->waitForAcknowledgement();
  }
  if (auto mesh = meshStream->latestUploaded()) result.mesh = GlobeMeshSnapshot{mesh->buffer, mesh->count};
  if (auto rivers = riverStream->latestUploaded()) {
    result.rivers = GlobeMeshSnapshot{rivers->buffer, rivers->count};
  }
  // readSlot is -1 before the first texture upload, so the texture snapshot keeps its empty
  // defaults.
  const int32_t slot = materialTexture->readSlot;
  if (slot >= 0) {
    result.texture = GlobeTextureSnapshot{materialTexture->gpuImages[slot], materialTexture->views[slot],
                                          materialTexture->samplers[slot], slot};
  }
  resultQueue->push(std::move(result));
}
