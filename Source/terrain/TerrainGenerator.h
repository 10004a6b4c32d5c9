#pragma once
// The terrain generator: the bridge between a terrain and the native libraries. It reads the
// scripts' terrain types ("common/terrainTypes", "common/terrainDecal"), fills the world's native
// callback table (name-to-index callbacks, noise and random handles), collects the native height,
// rainfall and biome functions, keeps the pre-generated records of the level-5 vertices, and gives
// vertices their heights, climate and terrain types and faces their bounds.
//
// One generator per terrain (and one per previewed seed); used only on the thread that made it.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <glm/vec3.hpp>

#include "NativeInterface.h"
#include "WorldGenOptions.h"
#include "terrain/GeneratedVertCache.h"
#include "terrain/NativeHeightChain.h"
#include "terrain/TerrainFace.h"
#include "terrain/TerrainPreGenVert.h"

class DynamicLibrary;
class MaterialTable;
class TerrainRiverGen;
class VXLuaEnvironment;
class VXLuaRef;

struct RawTerrainData {
  double height;      // floored to a multiple of 2^-23
  double values[3];   // the further values of the height chain
};

class TerrainGenerator {
 public:
  static constexpr double kHeightStep = 1.0 / 8388608.0;  // 2^-23
  static constexpr int kBufferSize = 32;

  // `nativeLibraries`: the loaded native libraries in load order, base library first.
  // `preGenBytes`: the records of the pre-generation (copied; may be released afterwards).
  // `worldGenOptions`: the scripts' option table, or null for the defaults.
  // A missing required field of a terrain type throws std::runtime_error (logged first).
  TerrainGenerator(VXLuaEnvironment* luaEnvironment,
                   const std::vector<DynamicLibrary*>& nativeLibraries,
                   MaterialTable* materialTable, NativeCallbackTable* callbackTable,
                   std::string_view preGenBytes, TerrainRiverGen* riverGen, int32_t seed,
                   int32_t levels, const VXLuaRef* worldGenOptions);
  ~TerrainGenerator();
  TerrainGenerator(const TerrainGenerator&) = delete;
  TerrainGenerator& operator=(const TerrainGenerator&) = delete;

  // Reads the fill object types of the base types; called once the object types exist.
  void loadFillObjectTypes();

  void generateVert(TerrainFaceVert& vert);
  // Whether generateVert has generated the vertex ID before (and will take it from its cache).
  bool hasGeneratedVert(VertID id) const { return generatedVertCache_.contains(id); }
  // Starts fetching what generateVert reads first of its memory of the vertex ID.
  void prefetchGeneratedVert(VertID id) const { generatedVertCache_.prefetch(id); }
  // The season-change step (0-255) of a vertex at the unit direction with the raw (unfloored)
  // height: later for higher ground, mirrored in the southern hemisphere.
  uint8_t seasonTransitionThreshold(const glm::dvec3& n, double rawHeight) const;
  void setupFace(TerrainFace& face) const;
  uint8_t assignTerrainTypesForVert(TerrainFaceVert& vert, int32_t season);
  // The same, unless the vertex already has the types of these inputs: assigned for `season`
  // since it was last generated, with the same offset, and without modifications or fill object.
  void refreshTerrainTypesForVert(TerrainFaceVert& vert, int32_t season);
  RawTerrainData getRawDataAtNormalizedPoint(const glm::dvec3& n) const;
  std::array<double, 2> getBaseTemperaturesForPoint(const glm::dvec3& point) const;

  // The name of a biome tag index; empty for an index without one.
  const std::string& biomeTagName(uint16_t index) const;
  const std::map<uint16_t, std::string>& biomeTagNames() const { return biomeTagNames_; }
  uint16_t biomeTagIndexForName(std::string_view name);

  // Heights floored to multiples of 2^-23, truncating toward zero.
  static double floorHeight(double h);

  // What the tests and tools read.
  size_t heightFunctionCount() const { return heightChain_.size(); }
  const WorldGenOptions& options() const { return options_; }
  const glm::dvec3& levelExtent(int level) const { return levelExtents_[level]; }
  size_t preGenRecordCount() const { return preGenRecords_.size(); }
  size_t generatedVertCacheSize() const { return generatedVertCache_.size(); }
  // The bytes of that table, which is mapped apart from the heap.
  size_t generatedVertCacheMappedBytes() const { return generatedVertCache_.mappedBytes(); }
  NativeCallbackTable* callbackTable() const { return callbackTable_; }
  const std::map<std::string, int32_t>& baseTypeIndices() const { return baseTypeIndices_; }
  const std::map<std::string, int32_t>& variationIndices() const { return variationIndices_; }
  const std::map<uint32_t, TerrainTypeDefaults>& baseTypeDefaults() const {
    return baseTypeDefaults_;
  }
  const std::map<uint32_t, TerrainTypeDefaults>& variationDefaults() const {
    return variationDefaults_;
  }

 private:
  // The native height functions in chain order; R[0] the height.
  void heightChain(const glm::dvec3& n, const glm::dvec3& p, double riverValue,
                   double riverDistance, double out[4]) const;
  void readTerrainTypes();
  std::array<float, 2> temperatureNoises(const glm::dvec3& p) const;
  void setTemperatures(TerrainFaceVert& vert, const glm::dvec3& n, double height, float noiseA,
                       float noiseB) const;

  // The stamp of the inputs of a type assignment that refreshTerrainTypesForVert can compare
  // exactly; 0 for inputs it does not compare (modifications or a fill object present, a season
  // outside 0-3).
  static uint64_t typesStampFor(const TerrainFaceVert& vert, int32_t season);

  static uint16_t cbBiomeTagIndexForName(NativeCallbackTable* table, const char* name);
  static uint32_t cbBaseTypeIndexForKey(NativeCallbackTable* table, const char* key);
  static uint32_t cbVariationIndexForKey(NativeCallbackTable* table, const char* key);
  static uint32_t cbModificationIndexForKey(NativeCallbackTable* table, const char* key);
  static uint32_t cbMaterialIndexForName(NativeCallbackTable* table, const char* name);
  static uint32_t cbDecalGroupIndexForKey(NativeCallbackTable* table, const char* key);
  static TerrainTypeDefaults cbBaseTypeDefaults(NativeCallbackTable* table, uint32_t index);
  static TerrainTypeDefaults cbVariationDefaults(NativeCallbackTable* table, uint32_t index);
  static uint32_t cbBaseTypeForFillObjectType(NativeCallbackTable* table, uint32_t index);

  // The index of a name the native libraries pass, remembered by the address they pass it at (a
  // library's names are its string literals, at the same address on every call) and checked
  // against the name's bytes, so a known name costs one comparison instead of a map search. The
  // keys are those of the maps, which only ever grow.
  template <class Value>
  struct NameLookupCache {
    struct Entry {
      const char* name = nullptr;
      const std::string* key = nullptr;
      Value value{};
    };
    static size_t slotFor(const char* name) {
      return static_cast<size_t>((reinterpret_cast<uintptr_t>(name) * 0x9E3779B97F4A7C15ULL) >>
                                 58);
    }
    const Value* find(const char* name) const {
      const Entry& e = entries[slotFor(name)];
      return e.name == name && *e.key == name ? &e.value : nullptr;
    }
    void remember(const char* name, const std::string& key, Value value) {
      entries[slotFor(name)] = Entry{name, &key, value};
    }
    std::array<Entry, 64> entries{};
  };
  uint16_t biomeTagIndexForCName(const char* name);

  std::map<std::string, uint16_t, std::less<>> biomeTagIndices_;  // found by a name's bytes
  NameLookupCache<uint16_t> biomeTagCache_;
  NameLookupCache<int32_t> baseTypeCache_;
  NameLookupCache<int32_t> variationCache_;
  std::map<uint16_t, std::string> biomeTagNames_;
  qbNoise* noiseA_ = nullptr;
  qbNoise* noiseB_ = nullptr;
  VXLuaEnvironment* luaEnvironment_;
  MaterialTable* materialTable_;
  TerrainRiverGen* riverGen_;
  NativeCallbackTable* callbackTable_;
  std::unordered_map<uint64_t, TerrainPreGenVert> preGenRecords_;
  GeneratedVertCache generatedVertCache_;
  int32_t levels_;
  WorldGenOptions options_{};
  std::map<uint32_t, TerrainTypeDefaults> baseTypeDefaults_;
  std::map<uint32_t, TerrainTypeDefaults> variationDefaults_;
  std::map<int32_t, int32_t> fillObjectTypeBaseTypes_;
  std::array<glm::dvec3, kTerrainMaxLevels> levelExtents_{};
  qbRainfallGetFn rainfallFunction_ = nullptr;
  NativeHeightChain heightChain_;
  std::vector<qbBiomeGetTagsForPointFn> tagFunctions_;
  std::vector<qbBiomeGetSurfaceTypeForPointFn> surfaceTypeFunctions_;
  uint16_t tagBuffer_[kBufferSize] = {};
  uint32_t variationBuffer_[kBufferSize] = {};
  uint32_t modificationBuffer_[kBufferSize] = {};
  uint16_t nextBiomeTagIndex_ = 0;
  std::map<std::string, int32_t> baseTypeIndices_;
  std::map<std::string, int32_t> variationIndices_;
  std::map<std::string, int32_t> modificationIndices_;
  std::map<std::string, int32_t> decalGroupIndices_;
};
