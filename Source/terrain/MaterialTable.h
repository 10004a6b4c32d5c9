#pragma once
// The materials of terrain and models, defined by the scripts' "common/material" module: colours,
// roughness, the metal flag and edge decals. Each script-running thread builds its own table from
// its own Lua state, then looks materials up by index and by key. The packed colours put the
// roughness (low 7 bits) and the metal flag (bit 7) into the alpha byte.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

struct lua_State;
class VXLuaEnvironment;

struct MaterialEdgeDecal {
  std::vector<glm::dvec4> textureLocations;
  glm::vec2 size{0.0f, 0.0f};
  bool discardFaces = false;
};

struct VXMaterial {
  int32_t index = 0;           // 1-based position in the scripts' array
  bool decal = false;          // the entry has a non-nil "decal" value (false included)
  int32_t extraIndex = -1;     // -1 until a renderer assigns it
  bool edgeDecal = false;
  MaterialEdgeDecal edgeDecalInfo;
  glm::vec3 color{0.0f};
  float roughness = 0.0f;
  float metal = 0.0f;
  uint32_t packedColor = 0;    // bytes R, G, B, A in memory order (R least significant)
  uint32_t packedColorB = 0;
};

// Packs a colour's R, G, B bytes (each truncate(clamp(c * 255, 0, 255))) and the alpha byte
// (truncate(clamp(roughness * 127, 0, 127)) plus 128 when metal is above 0.5).
uint32_t packMaterialRGB(const glm::dvec3& color);
uint8_t packMaterialAlpha(float roughness, float metal);
inline uint32_t packMaterialColor(const glm::dvec3& color, float roughness, float metal) {
  return packMaterialRGB(color) | (static_cast<uint32_t>(packMaterialAlpha(roughness, metal)) << 24);
}

class MaterialTable {
 public:
  static constexpr uint32_t kNoMaterial = 0xFFFFFFFFu;

  MaterialTable() = default;
  // The thread's table: calls "materials" of the scripts' module "common/material" and builds
  // from the array it returns. A script error, or an entry that cannot be read, throws
  // LuaException with the error text.
  explicit MaterialTable(VXLuaEnvironment& environment);

  // Replaces the table's contents with the materials of the Lua array at stack `arrayIndex`, read
  // from index 1 up to the first nil. A missing or wrongly typed required field raises a Lua
  // error in L; the table is then left as it was.
  void buildFromLuaArray(lua_State* L, int arrayIndex);

  // The index of the material with that key; logs "ERROR:No material named:%s" and returns
  // 0xFFFFFFFF for a key no material has.
  uint32_t materialIndexForName(const std::string& key) const;
  // A copy of that material's edge decal; an empty one for an index with no material.
  MaterialEdgeDecal materialForIndex(int32_t index) const;
  // The material with that index, or null.
  const VXMaterial* materialWithIndex(int32_t index) const;

  const std::map<int32_t, VXMaterial>& materials() const { return materials_; }
  size_t size() const { return materials_.size(); }

 private:
  std::map<int32_t, VXMaterial> materials_;
  std::map<std::string, int32_t> indexByKey_;
};
