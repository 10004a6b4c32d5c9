/*
 * Generates terrain vertex data through native height and biome libraries. The constructor reads
 * the type tables from Lua modules, creates two noise generators and a random source through the
 * ZIDuzidu functions, publishes lookup callbacks in the shared NativeCallbackTable, and collects
 * each library's biome entry points. generateVert derives a vertex's height, extra data,
 * steepness, rainfall and temperatures, memoising the costly part per vertex ID; setupFace derives
 * face geometry from the positions of its three vertices. assignTerrainTypesForVert runs the tag
 * and surface functions in library order, and refreshTerrainTypesForVert skips that work while the
 * vertex's types stamp still matches.
 */
#include "terrain/TerrainGenerator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>

#include <glm/geometric.hpp>
#include <lua.hpp>

#include "foundation/Log.h"
#include "scripting/DynamicLibrary.h"
#include "scripting/VXLuaEnvironment.h"
#include "scripting/VXLuaModule.h"
#include "scripting/VXLuaRef.h"
#include "scripting/ZIDuzidu.h"
#include "terrain/ArcCosine.h"
#include "terrain/MaterialTable.h"
#include "terrain/SineCosine.h"
#include "terrain/TerrainRiverGen.h"
#include "terrain/WorldGenOptionsLua.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kSteepnessAngle = 1.0 / 2097152.0;  // 2^-21 radians

// The table may be absent, or may no longer point at a generator; in either case each callback
// returns its neutral value instead of dereferencing.
TerrainGenerator* generatorOf(NativeCallbackTable* table) {
  return table ? static_cast<TerrainGenerator*>(table->terrainGenerator) : nullptr;
}

// Restores the Lua stack on every exit, also when a required field throws.
struct StackGuard {
  lua_State* L;
  int top;
  // The depth is recorded at construction and restored at destruction, which discards anything
  // pushed in between, including values left on the stack by an early return.
  explicit StackGuard(lua_State* state) : L(state), top(lua_gettop(state)) {}
  ~StackGuard() { lua_settop(L, top); }
};

// The message is logged before the throw. For example, ("baseTypesArray", 3, "key", "string")
// reports that baseTypesArray[3] has no string "key".
[[noreturn]] void missingField(const char* array, int i, const char* field, const char* kind) {
  VXLog("ERROR:%s[%d] has no %s \"%s\"", array, i, kind, field);
  throw std::runtime_error(std::string(array) + "[" + std::to_string(i) + "] has no " + kind +
                           " \"" + field + "\"");
}

// Field of the table on top of the stack: an integer, or `fallback` when nil and not required.
int64_t integerField(lua_State* L, const char* array, int i, const char* field, bool required,
                     int64_t fallback = 0) {
  lua_getfield(L, -1, field);
  int64_t value = fallback;
  // The cast truncates toward zero, so 2.9 gives 2 and -2.9 gives -2. A string or table is refused
  // even for an optional field; only nil on an optional field falls back.
  if (lua_type(L, -1) == LUA_TNUMBER) {
    value = static_cast<int64_t>(lua_tonumber(L, -1));
  } else if (required || !lua_isnil(L, -1)) {
    // The field is popped before the throw; the StackGuard of forEachEntry restores the rest.
    lua_pop(L, 1);
    missingField(array, i, field, "integer");
  }
  lua_pop(L, 1);
  return value;
}

std::string stringField(lua_State* L, const char* array, int i, const char* field) {
  lua_getfield(L, -1, field);
  // lua_type does not coerce, so only a real string is accepted and a numeric key is refused.
  if (lua_type(L, -1) != LUA_TSTRING) {
    lua_pop(L, 1);
    missingField(array, i, field, "string");
  }
  std::string value = lua_tostring(L, -1);
  lua_pop(L, 1);
  return value;
}

// Calls `entry` with each element of module[arrayName] (on top of the stack) from index 1 up to
// the first nil.
void forEachEntry(lua_State* L, const VXLuaModule* module, const char* arrayName,
                  const std::function<void(int)>& entry) {
  // The guard pops the module value and the array on every path, including the early returns
  // below.
  StackGuard guard(L);
  module->moduleValue()->push(L);
  // A module whose value is not a table is skipped silently, whereas a missing array is logged.
  if (!lua_istable(L, -1)) return;
  lua_getfield(L, -1, arrayName);
  if (!lua_istable(L, -1)) {
    VXLog("ERROR:Module %s has no table named %s", module->path().c_str(), arrayName);
    return;
  }
  // Raw indexing bypasses metamethods, and the first nil ends the walk, so entries after a hole
  // are never seen.
  for (int i = 1;; ++i) {
    lua_rawgeti(L, -1, i);
    if (lua_isnil(L, -1)) break;
    // A non-table element throws, but entries already passed to `entry` keep their effect.
    if (!lua_istable(L, -1)) missingField(arrayName, i, "(entry)", "table");
    // `entry` reads fields of the element on top of the stack and must leave the stack balanced,
    // as integerField and stringField do.
    entry(i);
    lua_pop(L, 1);
  }
}

// This throws once, where generation starts, if the library is incomplete. The destructor reads
// zidFunctions() directly instead, so it does not throw.
const ZIDuziduFunctions& zid() {
  const ZIDuziduFunctions& functions = zidFunctions();
  if (!functions.complete()) {
    throw std::runtime_error("ZIDuzidu is missing; terrain cannot be generated");
  }
  return functions;
}

}  // namespace

double TerrainGenerator::floorHeight(double h) {
  // h - fmod(h, 2^-23), without the slow general fmod: scaling by a power of two and truncating
  // are exact, and adding +0 turns the -0 of a small negative height into the +0 the subtraction
  // gives. Beyond 2^52 steps (or for a non-finite height) the plain formula serves.
  if (std::fabs(h) < 4503599627370496.0 * kHeightStep) {
    // The height is rounded toward zero to a multiple of kHeightStep. For example, 3.5 steps gives
    // 3 steps and -3.5 steps gives -3 steps, as fmod keeping the dividend's sign would; -1e-9
    // truncates to -0, and + 0.0 turns that into +0.
    return std::trunc(h * 8388608.0) * kHeightStep + 0.0;
  }
  // fmod is exact, so this path rounds very large heights the same way.
  return h - std::fmod(h, kHeightStep);
}

// The order of steps matters. zid() and readTerrainTypes can throw before the callback table is
// touched, the noise generators exist before the table points at this generator, and options_ is
// parsed before each native library is initialised with it.
TerrainGenerator::TerrainGenerator(VXLuaEnvironment* luaEnvironment,
                                   const std::vector<DynamicLibrary*>& nativeLibraries,
                                   MaterialTable* materialTable,
                                   NativeCallbackTable* callbackTable,
                                   std::string_view preGenBytes, TerrainRiverGen* riverGen,
                                   int32_t seed, int32_t levels, const VXLuaRef* worldGenOptions)
    : luaEnvironment_(luaEnvironment),
      materialTable_(materialTable),
      riverGen_(riverGen),
      callbackTable_(callbackTable),
      levels_(std::clamp(levels, 1, kTerrainMaxLevels)) {
  VXLog("TerrainGenerator new");
  const ZIDuziduFunctions& z = zid();

  readTerrainTypes();

  // The offsets are added in unsigned arithmetic, which wraps modulo 2^32, so a seed near
  // INT32_MAX still yields two distinct seeds without signed overflow.
  const uint32_t useed = static_cast<uint32_t>(seed);
  noiseA_ = z.noiseNew(static_cast<int32_t>(useed + 43u), 0.625);
  noiseB_ = z.noiseNew(static_cast<int32_t>(useed + 633u), 0.625);

  callbackTable_->terrainGenerator = this;
  callbackTable_->biomeTagIndexForName = &cbBiomeTagIndexForName;
  callbackTable_->baseTypeIndexForKey = &cbBaseTypeIndexForKey;
  callbackTable_->variationIndexForKey = &cbVariationIndexForKey;
  callbackTable_->modificationIndexForKey = &cbModificationIndexForKey;
  callbackTable_->materialIndexForName = &cbMaterialIndexForName;
  callbackTable_->decalGroupIndexForKey = &cbDecalGroupIndexForKey;
  callbackTable_->baseTypeDefaults = &cbBaseTypeDefaults;
  callbackTable_->variationDefaults = &cbVariationDefaults;
  callbackTable_->baseTypeForFillObjectType = &cbBaseTypeForFillObjectType;
  callbackTable_->noiseA = noiseA_;
  callbackTable_->noiseB = noiseB_;
  callbackTable_->rand = z.randNew(seed);

  // A missing reference, nil and false all take the else branch and its defaults.
  if (worldGenOptions && !worldGenOptions->isNilOrFalse()) {
    lua_State* L = worldGenOptions->state();
    StackGuard guard(L);
    worldGenOptions->push(L);
    std::string error;
    // A malformed table must not raise a Lua error here, outside any call that could catch it.
    if (!tryNewWorldGenOptionsFromLua(L, -1, options_, error)) {
      VXLog("ERROR:%s; world generation takes the default options", error.c_str());
    }
  } else {
    options_ = newWorldGenOptionsFromLua(nullptr, 0);
  }

  // Every library is initialised with the same noise generators and options, then joins the height
  // chain in list order. Its biome entry points are optional and are kept in that same order,
  // which assignTerrainTypesForVert follows.
  for (DynamicLibrary* library : nativeLibraries) {
    if (!library) continue;
    NativeHeightChain::initLibrary(*library, noiseA_, noiseB_, options_);
    heightChain_.addLibrary(*library);
    qbBiomeGetTagsForPointFn tags = nullptr;
    if (library->getSymbol("qbBiomeGetTagsForPoint", tags)) tagFunctions_.push_back(tags);
    qbBiomeGetSurfaceTypeForPointFn surface = nullptr;
    if (library->getSymbol("qbBiomeGetSurfaceTypeForPoint", surface)) {
      surfaceTypeFunctions_.push_back(surface);
    }
  }
  // Rainfall comes from the first library only. If that entry is null, no rainfall function is set
  // and the pregenerated rainfall stands.
  if (!nativeLibraries.empty() && nativeLibraries.front()) {
    nativeLibraries.front()->getSymbol("qbRainfallGet", rainfallFunction_);
  }

  VXLog("worldGenOptions.scales:%.4f, %.4f, %.4f", options_.scales.x, options_.scales.y,
        options_.scales.z);

  // Records are copied with memcpy because the bytes need not be aligned for TerrainPreGenVert.
  // Trailing bytes short of a whole record are ignored, and a repeated id keeps the last record.
  const size_t count = preGenBytes.size() / sizeof(TerrainPreGenVert);
  preGenRecords_.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    TerrainPreGenVert record;
    std::memcpy(&record, preGenBytes.data() + i * sizeof(TerrainPreGenVert), sizeof(record));
    preGenRecords_[record.id] = record;
  }

  for (int level = 0; level < levels_; ++level) {
    // Levels 0 to 2 share 0.65 / 2 = 0.325, because the exponent is clamped to at least 1. Each
    // later level halves the extent, so level 3 gets 0.1625.
    const double extent = 0.65 / std::ldexp(1.0, std::max(1, level - 1));
    levelExtents_[level] = glm::dvec3(extent);
  }
}

// Each deleter is checked before use. The table's pointers are cleared, so later callbacks see no
// generator and no noise.
TerrainGenerator::~TerrainGenerator() {
  VXLog("TerrainGenerator delete");
  const ZIDuziduFunctions& z = zidFunctions();
  if (z.noiseDelete) {
    z.noiseDelete(noiseA_);
    z.noiseDelete(noiseB_);
  }
  if (z.randDelete && callbackTable_->rand) z.randDelete(callbackTable_->rand);
  callbackTable_->rand = nullptr;
  callbackTable_->noiseA = nullptr;
  callbackTable_->noiseB = nullptr;
  // This entry is cleared only while it still names this generator, so one registered since on the
  // same table keeps its entry.
  if (callbackTable_->terrainGenerator == this) callbackTable_->terrainGenerator = nullptr;
  freeWorldGenOptions(options_);
}

// Fills the key-to-index maps and per-index defaults that the callbacks below answer from. In
// baseTypesArray, index, material and key are required, while decalGroupTypeIndex and
// pathDifficultyIndex default to 0; variations also make material optional. A repeated index or
// key replaces the earlier entry, and a malformed entry throws out of the constructor.
void TerrainGenerator::readTerrainTypes() {
  if (!luaEnvironment_) return;
  lua_State* L = luaEnvironment_->state();
  VXLuaModule* types = luaEnvironment_->getModule("common/terrainTypes");
  forEachEntry(L, types, "baseTypesArray", [&](int i) {
    const auto index = static_cast<int32_t>(integerField(L, "baseTypesArray", i, "index", true));
    TerrainTypeDefaults defaults{};
    defaults.material = static_cast<uint32_t>(integerField(L, "baseTypesArray", i, "material", true));
    defaults.decalGroupTypeIndex =
        static_cast<uint32_t>(integerField(L, "baseTypesArray", i, "decalGroupTypeIndex", false));
    defaults.pathDifficultyIndex =
        static_cast<uint8_t>(integerField(L, "baseTypesArray", i, "pathDifficultyIndex", false));
    const std::string key = stringField(L, "baseTypesArray", i, "key");
    baseTypeDefaults_[static_cast<uint32_t>(index)] = defaults;
    baseTypeIndices_[key] = index;
  });
  forEachEntry(L, types, "variationsArray", [&](int i) {
    const auto index = static_cast<int32_t>(integerField(L, "variationsArray", i, "index", true));
    TerrainTypeDefaults defaults{};
    defaults.material =
        static_cast<uint32_t>(integerField(L, "variationsArray", i, "material", false));
    defaults.decalGroupTypeIndex =
        static_cast<uint32_t>(integerField(L, "variationsArray", i, "decalGroupTypeIndex", false));
    defaults.pathDifficultyIndex =
        static_cast<uint8_t>(integerField(L, "variationsArray", i, "pathDifficultyIndex", false));
    const std::string key = stringField(L, "variationsArray", i, "key");
    variationDefaults_[static_cast<uint32_t>(index)] = defaults;
    variationIndices_[key] = index;
  });
  forEachEntry(L, types, "modificationsArray", [&](int i) {
    const auto index =
        static_cast<int32_t>(integerField(L, "modificationsArray", i, "index", true));
    modificationIndices_[stringField(L, "modificationsArray", i, "key")] = index;
  });
  VXLuaModule* decals = luaEnvironment_->getModule("common/terrainDecal");
  forEachEntry(L, decals, "groupTypesArray", [&](int i) {
    const auto index = static_cast<int32_t>(integerField(L, "groupTypesArray", i, "index", true));
    decalGroupIndices_[stringField(L, "groupTypesArray", i, "key")] = index;
  });
}

// This is kept apart from readTerrainTypes. It maps each fill object type index to its base type
// index, only for base types that carry one, and a repeated fill index overwrites the earlier
// mapping.
void TerrainGenerator::loadFillObjectTypes() {
  if (!luaEnvironment_) return;
  lua_State* L = luaEnvironment_->state();
  VXLuaModule* types = luaEnvironment_->getModule("common/terrainTypes");
  forEachEntry(L, types, "baseTypesArray", [&](int i) {
    // Presence is tested first, so an absent field skips the entry instead of making integerField
    // throw for a required field.
    lua_getfield(L, -1, "fillObjectTypeIndex");
    const bool present = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (!present) return;
    const auto fill =
        static_cast<int32_t>(integerField(L, "baseTypesArray", i, "fillObjectTypeIndex", true));
    fillObjectTypeBaseTypes_[fill] =
        static_cast<int32_t>(integerField(L, "baseTypesArray", i, "index", true));
  });
}

// --- Callbacks of the native libraries ------------------------------------------------------------

uint16_t TerrainGenerator::biomeTagIndexForName(std::string_view name) {
  // The biome functions ask for the same few names for every vertex: a known one is found without
  // making a string of it.
  auto found = biomeTagIndices_.find(name);
  // A new name takes the next index, and that index stays fixed for this generator. The reverse
  // map lets biomeTagName answer from the index.
  if (found != biomeTagIndices_.end()) return found->second;
  const uint16_t index = nextBiomeTagIndex_++;
  biomeTagIndices_.emplace(std::string(name), index);
  biomeTagNames_[index] = std::string(name);
  return index;
}

const std::string& TerrainGenerator::biomeTagName(uint16_t index) const {
  // An unknown index gets a reference to a function-local empty string, so the returned reference
  // outlives the call.
  static const std::string kEmpty;
  auto found = biomeTagNames_.find(index);
  return found == biomeTagNames_.end() ? kEmpty : found->second;
}

uint16_t TerrainGenerator::biomeTagIndexForCName(const char* name) {
  // The C-string cache is consulted first. On a miss, the name is registered, and the cache is
  // given the key as the map stores it, together with the index.
  if (const uint16_t* known = biomeTagCache_.find(name)) return *known;
  const uint16_t index = biomeTagIndexForName(name);
  // This find cannot miss, because biomeTagIndexForName has just found or inserted the name.
  biomeTagCache_.remember(name, biomeTagIndices_.find(std::string_view(name))->first, index);
  return index;
}

uint16_t TerrainGenerator::cbBiomeTagIndexForName(NativeCallbackTable* table, const char* name) {
  TerrainGenerator* g = generatorOf(table);
  // A null table, a table with no generator, or a null name yields 0.
  return g && name ? g->biomeTagIndexForCName(name) : 0;
}

namespace {
// A null or unknown key is logged together with the file that should define it, and maps to 0.
uint32_t lookupKey(const std::map<std::string, int32_t>& map, const char* key, const char* what,
                   const char* file) {
  if (key) {
    auto found = map.find(key);
    if (found != map.end()) return static_cast<uint32_t>(found->second);
  }
  VXLog("ERROR:Biome mod is requesting %s:%s which hasn't been found in %s.", what,
        key ? key : "(null)", file);
  return 0;
}

// lookupKey through the cache of the names found before (a name not found is not remembered, so
// it is logged on every request as before).
template <class Cache>
uint32_t lookupKeyRemembered(Cache& cache, const std::map<std::string, int32_t>& map,
                             const char* key, const char* what, const char* file) {
  if (key) {
    if (const int32_t* known = cache.find(key)) return static_cast<uint32_t>(*known);
    auto found = map.find(key);
    if (found != map.end()) {
      cache.remember(key, found->first, found->second);
      return static_cast<uint32_t>(found->second);
    }
  }
  // This is reached only for a null or unknown key, and produces the log and the 0.
  return lookupKey(map, key, what, file);
}
}  // namespace

uint32_t TerrainGenerator::cbBaseTypeIndexForKey(NativeCallbackTable* table, const char* key) {
  TerrainGenerator* g = generatorOf(table);
  return g ? lookupKeyRemembered(g->baseTypeCache_, g->baseTypeIndices_, key, "terrain type",
                                 "terrainTypes.lua")
           : 0;
}

uint32_t TerrainGenerator::cbVariationIndexForKey(NativeCallbackTable* table, const char* key) {
  TerrainGenerator* g = generatorOf(table);
  return g ? lookupKeyRemembered(g->variationCache_, g->variationIndices_, key,
                                 "terrain variation", "terrainTypes.lua")
           : 0;
}

uint32_t TerrainGenerator::cbModificationIndexForKey(NativeCallbackTable* table, const char* key) {
  TerrainGenerator* g = generatorOf(table);
  // Modifications and decal groups have no cache, so each request searches the map.
  return g ? lookupKey(g->modificationIndices_, key, "terrain modification", "terrainTypes.lua")
           : 0;
}

uint32_t TerrainGenerator::cbDecalGroupIndexForKey(NativeCallbackTable* table, const char* key) {
  TerrainGenerator* g = generatorOf(table);
  return g ? lookupKey(g->decalGroupIndices_, key, "decal group", "terrainDecals.lua") : 0;
}

uint32_t TerrainGenerator::cbMaterialIndexForName(NativeCallbackTable* table, const char* name) {
  TerrainGenerator* g = generatorOf(table);
  // On failure this returns kNoMaterial, not the 0 the index lookups above use.
  if (!g || !g->materialTable_ || !name) return MaterialTable::kNoMaterial;
  return g->materialTable_->materialIndexForName(name);
}

TerrainTypeDefaults TerrainGenerator::cbBaseTypeDefaults(NativeCallbackTable* table,
                                                         uint32_t index) {
  TerrainGenerator* g = generatorOf(table);
  if (g) {
    auto found = g->baseTypeDefaults_.find(index);
    if (found != g->baseTypeDefaults_.end()) return found->second;
  }
  // This is reached both for an unknown index and when no generator is registered. Either way, a
  // zero-initialised defaults record is returned after the log.
  VXLog("ERROR:Biome mod is requesting terrain material type for terrain base type index:%d which "
        "hasn't been found in terrainTypes.lua.",
        static_cast<int>(index));
  return TerrainTypeDefaults{};
}

TerrainTypeDefaults TerrainGenerator::cbVariationDefaults(NativeCallbackTable* table,
                                                          uint32_t index) {
  TerrainGenerator* g = generatorOf(table);
  if (g) {
    auto found = g->variationDefaults_.find(index);
    if (found != g->variationDefaults_.end()) return found->second;
  }
  VXLog("ERROR:Biome mod is requesting terrain surface defaults for terrain variation type "
        "index:%d which hasn't been found in terrainTypes.lua.",
        static_cast<int>(index));
  return TerrainTypeDefaults{};
}

uint32_t TerrainGenerator::cbBaseTypeForFillObjectType(NativeCallbackTable* table,
                                                       uint32_t index) {
  // An unmapped fill index, including one asked for before loadFillObjectTypes has run, logs and
  // gives base type 0.
  TerrainGenerator* g = generatorOf(table);
  if (g) {
    auto found = g->fillObjectTypeBaseTypes_.find(static_cast<int32_t>(index));
    if (found != g->fillObjectTypeBaseTypes_.end()) return static_cast<uint32_t>(found->second);
  }
  VXLog("ERROR:Biome mod is requesting surface type for fillGameObjectTypeIndex:%d which hasn't "
        "been found in terrainTypes.lua.",
        static_cast<int>(index));
  return 0;
}

// --- Vertex and face generation ---------------------------------------------------------------

void TerrainGenerator::heightChain(const glm::dvec3& n, const glm::dvec3& p, double riverValue,
                                   double riverDistance, double out[4]) const {
  // The native chain takes plain arrays, so the vectors are copied out. out[0] is the height, and
  // out[1] to out[3] are the extra data that generateVert stores.
  const double normalized[3] = {n.x, n.y, n.z};
  const double offset[3] = {p.x, p.y, p.z};
  heightChain_.evaluate(noiseA_, noiseB_, options_, normalized, offset, riverValue, riverDistance,
                        out);
}

std::array<float, 2> TerrainGenerator::temperatureNoises(const glm::dvec3& p) const {
  const ZIDuziduFunctions& z = zidFunctions();
  // Two differently scaled samples of noiseA_ supply the offsets for baseTemperature[0] and [1].
  // Each sample is scaled by 2.5 and shifted by the options' temperature offset.
  const glm::dvec3 a = p * 3070.5;
  const glm::dvec3 b = p * 2048.5;
  const double pa[3] = {a.x, a.y, a.z};
  const double pb[3] = {b.x, b.y, b.z};
  return {static_cast<float>(z.noiseGet(noiseA_, pa, 2) * 2.5 + options_.temperatureOffset),
          static_cast<float>(z.noiseGet(noiseA_, pb, 2) * 2.5 + options_.temperatureOffset)};
}

void TerrainGenerator::setTemperatures(TerrainFaceVert& vert, const glm::dvec3& n, double height,
                                       float noiseA, float noiseB) const {
  // c runs from 0 at n.y = 1 to 1 at n.y = -1, so s is 1 at the +y pole, 0 where y = 0, and -1 at
  // the -y pole. At y = 0 and height 0, both temperatures are 34 plus their noise. At the +y pole,
  // base is -25, giving -45 for [0] and -5 for [1]. Heights above 0, converted to steps by 2^23,
  // lower base by 0.004 per step.
  const double c = arcCos(std::clamp(n.y, -1.0, 1.0)) / kPi;
  const double s = 1.0 - 2.0 * c;
  const double base =
      34.0 - 59.0 * std::fabs(s) + static_cast<float>(-std::max(0.0, height) * 8388608.0 * 0.004);
  vert.baseTemperature[0] = static_cast<float>(static_cast<float>(base - 20.0 * s) + noiseA);
  vert.baseTemperature[1] = static_cast<float>(static_cast<float>(base + 20.0 * s) + noiseB);
}

namespace {
// v turned by the steepness probe's angle about the unit axis against the right-hand sense (v as a
// row vector times the rotation matrix), normalised. The angle is fixed, so its cosine and sine
// are worked out once.
glm::dvec3 turnAgainst(const glm::dvec3& v, const glm::dvec3& axis) {
  static const SineCosine turn = sinCos(kSteepnessAngle);
  const double c = turn.cos, s = turn.sin;
  // This is Rodrigues' rotation with the sine negated, so it turns v by -kSteepnessAngle.
  return glm::normalize(v * c - glm::cross(axis, v) * s + axis * (glm::dot(axis, v) * (1.0 - c)));
}

// The two axes of the steepness probe. Where the cross products vanish (the poles on the z axis,
// and points with y = 0 for the second axis) one fixed fallback axis is used on every side.
void steepnessAxes(const glm::dvec3& n, glm::dvec3& u, glm::dvec3& v) {
  // u = n × z = (n.y, -n.x, 0), and v = u × y.
  const glm::dvec3 cu = glm::cross(n, glm::dvec3(0.0, 0.0, 1.0));
  const double lu = glm::length(cu);
  u = lu > 1e-12 ? cu / lu : glm::dvec3(1.0, 0.0, 0.0);
  const glm::dvec3 cv = glm::cross(u, glm::dvec3(0.0, 1.0, 0.0));
  const double lv = glm::length(cv);
  v = lv > 1e-12 ? cv / lv : glm::dvec3(0.0, 0.0, 1.0);
}
}  // namespace

void TerrainGenerator::generateVert(TerrainFaceVert& vert) {
  vert.typesStamp = 0;  // the types depend on what is generated here
  const glm::dvec3 n = vert.normalizedVert;
  // n is shifted by 1.2 on each axis; the same shift recurs wherever this file samples noise.
  const glm::dvec3 p = n + glm::dvec3(1.2);

  // Pregenerated wind, rainfall and pressure are applied only up to level 5. Other vertices keep
  // what those fields held, and their rainfall below starts from that.
  if (vert.level <= 5) {
    auto record = preGenRecords_.find(vert.uniqueID);
    if (record != preGenRecords_.end()) {
      const TerrainPreGenVert& r = record->second;
      vert.wind[0] = glm::vec2(r.windX[0], r.windY[0]);
      vert.wind[1] = glm::vec2(r.windX[1], r.windY[1]);
      vert.pregenRainfall[0] = r.rainfall[0];
      vert.pregenRainfall[1] = r.rainfall[1];
      vert.pressure[0] = r.pressure[0];
      vert.pressure[1] = r.pressure[1];
    }
  }

  double h0 = 0.0;
  float noiseA = 0.0f, noiseB = 0.0f;
  // ID 0 is never cached, so such a vertex is regenerated on every call.
  const bool cacheable = vert.uniqueID != 0;
  const GeneratedVertCacheEntry* cached =
      cacheable ? generatedVertCache_.find(vert.uniqueID) : nullptr;
  // A hit skips the river query, the three height-chain calls, and the rainfall and noise
  // sampling. The cache keeps the unfloored height, so the floor below works the same on both
  // paths.
  if (cached) {
    const GeneratedVertCacheEntry& e = *cached;
    h0 = e.height;
    for (int i = 0; i < 3; ++i) vert.extraData[i] = e.nativeHeightData[i];
    vert.rainfall[0] = e.rainfall[0];
    vert.rainfall[1] = e.rainfall[1];
    vert.heightDeviation = e.steepness;
    vert.seasonChangeStep = e.seasonTransitionThreshold;
    noiseA = e.temperatureNoise[0];
    noiseB = e.temperatureNoise[1];
  } else {
    double riverDistance = 1.0;
    // Without a river generator, the chain gets river value 0 and distance 1.
    const double riverValue = riverGen_ ? riverGen_->riverAt(n, &riverDistance) : 0.0;
    double r[4];
    heightChain(n, p, riverValue, riverDistance, r);
    h0 = r[0];
    for (int i = 0; i < 3; ++i) vert.extraData[i] = r[i + 1];

    vert.seasonChangeStep = seasonTransitionThreshold(n, h0);

    // Steepness is the larger height change to two points turned 2^-21 radians from n, scaled by
    // 2^23 into height steps. For example, a change of 3 × 2^-23 gives 3.
    glm::dvec3 u, v;
    steepnessAxes(n, u, v);
    double hu[4], hv[4];
    const glm::dvec3 qu = turnAgainst(n, u);
    const glm::dvec3 qv = turnAgainst(n, v);
    // The probe points reuse the river value and distance found at n instead of querying the river
    // generator again.
    heightChain(qu, qu + glm::dvec3(1.2), riverValue, riverDistance, hu);
    heightChain(qv, qv + glm::dvec3(1.2), riverValue, riverDistance, hv);
    const float du = static_cast<float>(std::fabs(h0 - hu[0]));
    const float dv = static_cast<float>(std::fabs(h0 - hv[0]));
    vert.heightDeviation = std::max(du, dv) * 8388608.0f;

    // Without a rainfall function, the pregenerated values pass through unchanged. The function
    // receives a copy of the options, so options_ itself is left untouched.
    double rain[2] = {vert.pregenRainfall[0], vert.pregenRainfall[1]};
    if (rainfallFunction_) {
      const double normalized[3] = {n.x, n.y, n.z};
      const double offset[3] = {p.x, p.y, p.z};
      WorldGenOptions copy = options_;
      rainfallFunction_(noiseA_, normalized, offset, &copy, vert.extraData[0],
                        vert.pregenRainfall[0], vert.pregenRainfall[1], h0, &rain[0], &rain[1]);
    }
    vert.rainfall[0] = rain[0];
    vert.rainfall[1] = rain[1];

    const auto noises = temperatureNoises(p);
    noiseA = noises[0];
    noiseB = noises[1];
    // The entry narrows rainfall to float, so a later hit returns the rounded value.
    if (cacheable) {
      GeneratedVertCacheEntry e{};
      e.height = h0;
      for (int i = 0; i < 3; ++i) e.nativeHeightData[i] = vert.extraData[i];
      e.rainfall[0] = static_cast<float>(rain[0]);
      e.rainfall[1] = static_cast<float>(rain[1]);
      e.temperatureNoise[0] = noiseA;
      e.temperatureNoise[1] = noiseB;
      e.steepness = vert.heightDeviation;
      e.seasonTransitionThreshold = vert.seasonChangeStep;
      generatedVertCache_.insert(vert.uniqueID, e);
    }
  }

  // windSaved is refreshed from wind on every generation, whether or not a pregenerated record
  // applied.
  vert.windSaved[0] = vert.wind[0];
  vert.windSaved[1] = vert.wind[1];
  // The altitude is the floored height plus the vertex's offset in whole steps. Positions lie at
  // radius 1 + altitude along n, and temperatures use the floored base altitude, not the raw
  // height.
  vert.baseAltitude = floorHeight(h0);
  vert.altitude = vert.baseAltitude + vert.offset * kHeightStep;
  vert.basePos = n * (vert.baseAltitude + 1.0);
  vert.pos = n * (vert.altitude + 1.0);
  setTemperatures(vert, n, vert.baseAltitude, noiseA, noiseB);
}

uint8_t TerrainGenerator::seasonTransitionThreshold(const glm::dvec3& n, double rawHeight) const {
  // For heights up to 1000 steps, the max picks 1 and adds 187. With zero noise, tf = 187 + 64 =
  // 251, kept where n.y ≥ 0 and mirrored to 4 where n.y < 0. At 2000 steps the height term alone
  // is 374, and the clamp yields 255.
  const glm::dvec3 sp = (n + glm::dvec3(1.2)) * 2042.0;
  const double spa[3] = {sp.x, sp.y, sp.z};
  double tf = std::trunc(zidFunctions().noiseGet(noiseA_, spa, 4) * 10.0 +
                         std::max(1.0, rawHeight / (1000.0 * kHeightStep)) * 187.0) +
              64.0;
  tf = std::clamp(tf, 0.0, 255.0);
  const uint8_t threshold = static_cast<uint8_t>(tf);
  return n.y < 0.0 ? static_cast<uint8_t>(255 - threshold) : threshold;
}

// This is generateVert's uncached height path alone, with the height floored to whole steps. It
// computes no steepness, rainfall or temperatures, and makes no cache entry.
RawTerrainData TerrainGenerator::getRawDataAtNormalizedPoint(const glm::dvec3& n) const {
  double riverDistance = 1.0;
  const double riverValue = riverGen_ ? riverGen_->riverAt(n, &riverDistance) : 0.0;
  double r[4];
  heightChain(n, n + glm::dvec3(1.2), riverValue, riverDistance, r);
  return RawTerrainData{floorHeight(r[0]), {r[1], r[2], r[3]}};
}

// The point need not be normalised: its length e gives the radius, so the height is e - 1, clamped
// to 0 inside the unit sphere. The noise shift and temperature formulas match generateVert,
// applied to a scratch vertex.
std::array<double, 2> TerrainGenerator::getBaseTemperaturesForPoint(const glm::dvec3& point) const {
  const double e = glm::length(point);
  const glm::dvec3 n = point / e;
  const auto noises = temperatureNoises(n + glm::dvec3(1.2));
  TerrainFaceVert scratch;
  setTemperatures(scratch, n, std::max(0.0, e - 1.0), noises[0], noises[1]);
  return {scratch.baseTemperature[0], scratch.baseTemperature[1]};
}

void TerrainGenerator::setupFace(TerrainFace& face) const {
  // All three verts and their pos must be set. The bounds are a cube of the level's fixed
  // half-extent around the centroid, with the level clamped to the table's last entry.
  const glm::dvec3& p0 = face.verts[0]->pos;
  const glm::dvec3& p1 = face.verts[1]->pos;
  const glm::dvec3& p2 = face.verts[2]->pos;
  face.center = (p0 + p1 + p2) / 3.0;
  face.centerNormalized = glm::normalize(face.center);
  const glm::dvec3& extent = levelExtents_[std::min<int>(face.level, kTerrainMaxLevels - 1)];
  face.boundsMin = face.center - extent;
  face.boundsMax = face.center + extent;
  // The normal's sign follows the winding of verts 0, 1, 2. Steepness is 0 when the normal matches
  // the radial direction through the centre, and reaches 2 when they are opposite.
  face.normal = glm::normalize(glm::cross(p2 - p0, p1 - p0));
  face.steepness = 1.0 - glm::dot(face.normal, face.centerNormalized);
  // These start values lie outside the altitudes expected, so the three vertices' altitudes
  // replace them.
  face.minAltitude = 99.0;
  face.maxAltitude = -99.0;
  for (int i = 0; i < 3; ++i) {
    face.minAltitude = std::min(face.minAltitude, face.verts[i]->altitude);
    face.maxAltitude = std::max(face.maxAltitude, face.verts[i]->altitude);
  }
}

uint8_t TerrainGenerator::assignTerrainTypesForVert(TerrainFaceVert& vert, int32_t season) {
  // y = 0 counts as southern. A northern vertex reads index 1 as summer, which matches
  // setTemperatures, where index 1 is the warmer one on the +y side.
  const bool northern = vert.basePos.y > 0.0;
  const double summerT = northern ? vert.baseTemperature[1] : vert.baseTemperature[0];
  const double winterT = northern ? vert.baseTemperature[0] : vert.baseTemperature[1];
  const double summerR = northern ? vert.rainfall[1] : vert.rainfall[0];
  const double winterR = northern ? vert.rainfall[0] : vert.rainfall[1];
  const glm::dvec3 n = vert.normalizedVert;
  const double height = vert.baseAltitude;
  // Tag functions see the point scaled by radius 1 + base altitude, while surface functions get
  // the unscaled shifted point.
  const glm::dvec3 scaled = (n + glm::dvec3(1.2)) * (height + 1.0);
  const double normalized[3] = {n.x, n.y, n.z};
  const double scaledPoint[3] = {scaled.x, scaled.y, scaled.z};
  const glm::dvec3 p = n + glm::dvec3(1.2);
  const double offset[3] = {p.x, p.y, p.z};
  const double steepness = vert.heightDeviation;

  int32_t count = 0;
  // Every tag function writes into the shared tagBuffer_ under one running count, so each sees the
  // tags of those before it. The count is clamped after each call, so the next call and the assign
  // below see 0 to kBufferSize.
  for (qbBiomeGetTagsForPointFn f : tagFunctions_) {
    f(callbackTable_, tagBuffer_, &count, normalized, scaledPoint, height, steepness,
      vert.extraData[0], summerT, winterT, summerR, winterR);
    count = std::clamp(count, 0, kBufferSize);
  }
  vert.biomeTags.assign(tagBuffer_, tagBuffer_ + count);

  int32_t modificationCount = 0;
  for (int32_t m : vert.modifications) {
    // Modifications beyond kBufferSize are dropped, with one warning per call.
    if (modificationCount == kBufferSize) {
      VXLog("WARNING:Vertex %llx has %d terrain modifications; only the first %d are passed to "
            "the biome functions.",
            static_cast<unsigned long long>(vert.uniqueID),
            static_cast<int>(vert.modifications.size()), kBufferSize);
      break;
    }
    modificationBuffer_[modificationCount++] = static_cast<uint32_t>(m);
  }

  SurfaceTypeResult result{};
  // Each surface function receives the result of the one before, starting from a zeroed result, so
  // the last library's answer is kept.
  for (qbBiomeGetSurfaceTypeForPointFn f : surfaceTypeFunctions_) {
    result = f(callbackTable_, result, tagBuffer_, count, modificationBuffer_, modificationCount,
               vert.fillObjectType, vert.offset, variationBuffer_, normalized, offset, height,
               steepness, vert.extraData[0], season);
  }

  vert.baseType = static_cast<int32_t>(result.baseType);
  vert.material = static_cast<int32_t>(result.materialIndex);
  vert.typeValue = static_cast<int32_t>(result.surfaceValue);
  vert.typeFlag = result.surfaceFlag;
  vert.variations.clear();
  // The variation count reported by the functions is capped at the buffer size before the buffer
  // is read.
  const int variationCount = std::min<int>(result.variationCount, kBufferSize);
  for (int i = 0; i < variationCount; ++i) {
    vert.variations.insert(static_cast<int32_t>(variationBuffer_[i]));
  }
  // With no table, or a null material for the index, both packed colours are 0.
  const VXMaterial* material =
      materialTable_ ? materialTable_->materialWithIndex(static_cast<int32_t>(result.materialIndex))
                     : nullptr;
  vert.materialInfoA = material ? static_cast<int32_t>(material->packedColor) : 0;
  vert.materialInfoB = material ? static_cast<int32_t>(material->packedColorB) : 0;
  // The stamp is set last, so refreshTerrainTypesForVert skips the next call for the same season
  // and offset.
  vert.typesStamp = typesStampFor(vert, season);
  return vert.typeFlag;
}

uint64_t TerrainGenerator::typesStampFor(const TerrainFaceVert& vert, int32_t season) {
  // Modifications and fill objects are rare and their lookups can change (the fill object types
  // arrive later), so vertices that have them are always assigned again.
  if (season < 0 || season > 3 || !vert.modifications.empty() || vert.fillObjectType != 0) {
    return 0;
  }
  // Bit 0 marks a valid stamp, bits 1 and 2 hold the season, and bits 3 to 18 hold the offset's
  // low 16 bits. For example, season 2 with offset -1 gives 1 | 4 | 65535 << 3 = 524285. Offsets
  // equal in their low 16 bits share a stamp.
  return 1 | static_cast<uint64_t>(season) << 1 |
         static_cast<uint64_t>(static_cast<uint16_t>(vert.offset)) << 3;
}

void TerrainGenerator::refreshTerrainTypesForVert(TerrainFaceVert& vert, int32_t season) {
  const uint64_t stamp = typesStampFor(vert, season);
  // A 0 stamp forces assignment. That covers out-of-range seasons, vertices with modifications or
  // a fill object, and a vertex that generateVert has just regenerated.
  if (stamp == 0 || vert.typesStamp != stamp) assignTerrainTypesForVert(vert, season);
}
