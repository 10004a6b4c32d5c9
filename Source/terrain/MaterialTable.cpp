/*
 * Reads the scripts' material array into a MaterialTable and packs each material's colours.
 * buildFromLuaArray checks each entry's fields through the helpers here, which leave the offending
 * value on top of the stack so the Lua error names its type. It fills local maps and swaps them in
 * only after the last entry, so an error part-way leaves the previous contents. The lookups then
 * read those two maps, one by index and one by key.
 */
#include "terrain/MaterialTable.h"

#include <algorithm>

#include <lua.hpp>

#include "foundation/Log.h"
#include "scripting/LuaVectors.h"

namespace {

// 0.5 gives 127.5, truncated to 127; values outside 0-1 clamp, so 1.2 gives 255 and -0.1 gives 0.
inline uint32_t colorByte(double c) {
  return static_cast<uint32_t>(std::clamp(c * 255.0, 0.0, 255.0));
}

// The material table field `key` of the entry at `entry`, pushed; false (nothing pushed) for nil.
bool pushField(lua_State* L, int entry, const char* key) {
  lua_getfield(L, entry, key);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return false;
  }
  return true;
}

// luaL_error never returns and reports the type of the value on top of the stack, so each caller
// leaves the field's value there.
[[noreturn]] void fieldError(lua_State* L, int index, const char* key, const char* expected) {
  luaL_error(L, "material %d: bad field '%s' (%s expected, got %s)", index, key, expected,
             luaL_typename(L, -1));
  __builtin_unreachable();
}

// lua_isnumber also accepts numeric strings, which lua_tonumber converts; a missing field is nil
// and fails with "got nil".
double requiredNumber(lua_State* L, int entry, int index, const char* key) {
  lua_getfield(L, entry, key);
  if (!lua_isnumber(L, -1)) fieldError(L, index, key, "number");
  const double value = lua_tonumber(L, -1);
  lua_pop(L, 1);
  return value;
}

void requiredVector(lua_State* L, int entry, int index, const char* key, int count,
                    double* out, const char* typeName) {
  lua_getfield(L, entry, key);
  if (!luaTryReadDoubles(L, -1, out, count)) fieldError(L, index, key, typeName);
  lua_pop(L, 1);
}

}  // namespace

// Red goes in the lowest byte: colour (1, 0.5, 0) packs to 0xFF | 0x7F << 8 = 0x00007FFF.
uint32_t packMaterialRGB(const glm::dvec3& color) {
  return colorByte(color.r) | (colorByte(color.g) << 8) | (colorByte(color.b) << 16);
}

// Roughness 0.5 with metal 1 gives 63 + 128 = 191.
uint8_t packMaterialAlpha(float roughness, float metal) {
  const float r = std::clamp(roughness * 127.0f, 0.0f, 127.0f);
  return static_cast<uint8_t>(static_cast<uint32_t>(r) + (metal > 0.5f ? 128u : 0u));
}

void MaterialTable::buildFromLuaArray(lua_State* L, int arrayIndex) {
  // A relative index is made absolute before anything is pushed, because each push moves what -1
  // refers to; with top 3, -1 becomes 3. Pseudo-indices such as the registry stay as they are.
  if (arrayIndex < 0 && arrayIndex > LUA_REGISTRYINDEX) arrayIndex = lua_gettop(L) + arrayIndex + 1;
  luaL_checktype(L, arrayIndex, LUA_TTABLE);

  std::map<int32_t, VXMaterial> materials;
  std::map<std::string, int32_t> indexByKey;

  // Raw reads from 1 up; the first nil ends the array, so entries after a hole are never read.
  for (int i = 1;; ++i) {
    lua_rawgeti(L, arrayIndex, i);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      break;
    }
    if (!lua_istable(L, -1)) {
      luaL_error(L, "material %d: table expected, got %s", i, luaL_typename(L, -1));
    }
    const int entry = lua_gettop(L);

    VXMaterial material;
    material.index = i;
    material.extraIndex = -1;
    if (pushField(L, entry, "decal")) {
      material.decal = true;
      lua_pop(L, 1);
    }

    // An edge decal needs a table with a textureLocations array of vec4 and a vec2 size;
    // discardFaces is optional and read by Lua truthiness.
    if (pushField(L, entry, "edgeDecal")) {
      material.edgeDecal = true;
      if (!lua_istable(L, -1)) fieldError(L, i, "edgeDecal", "table");
      const int decal = lua_gettop(L);
      lua_getfield(L, decal, "textureLocations");
      if (!lua_istable(L, -1)) fieldError(L, i, "edgeDecal.textureLocations", "table");
      const int locations = lua_gettop(L);
      for (int k = 1;; ++k) {
        lua_rawgeti(L, locations, k);
        if (lua_isnil(L, -1)) {
          lua_pop(L, 1);
          break;
        }
        double v[4];
        if (!luaTryReadDoubles(L, -1, v, 4))
          fieldError(L, i, "edgeDecal.textureLocations", "vec4");
        material.edgeDecalInfo.textureLocations.emplace_back(v[0], v[1], v[2], v[3]);
        lua_pop(L, 1);
      }
      lua_pop(L, 1);  // textureLocations
      double size[2];
      requiredVector(L, decal, i, "size", 2, size, "vec2");
      material.edgeDecalInfo.size = glm::vec2(static_cast<float>(size[0]),
                                              static_cast<float>(size[1]));
      if (pushField(L, decal, "discardFaces")) {
        material.edgeDecalInfo.discardFaces = lua_toboolean(L, -1) != 0;
        lua_pop(L, 1);
      }
      lua_pop(L, 1);  // edgeDecal
    }

    double color[3];
    requiredVector(L, entry, i, "color", 3, color, "vec3");
    material.color = glm::vec3(static_cast<float>(color[0]), static_cast<float>(color[1]),
                               static_cast<float>(color[2]));
    material.roughness = static_cast<float>(requiredNumber(L, entry, i, "roughness"));
    material.metal = static_cast<float>(requiredNumber(L, entry, i, "metal"));

    const glm::dvec3 colorD(color[0], color[1], color[2]);
    material.packedColor = packMaterialColor(colorD, material.roughness, material.metal);

    // The B colour starts as a copy of the main one: colorB replaces only its RGB bytes and
    // roughnessB only its alpha byte. pushField serves as a presence test, then the typed reader
    // fetches the field again.
    material.packedColorB = material.packedColor;
    if (pushField(L, entry, "colorB")) {
      lua_pop(L, 1);
      double colorB[3];
      requiredVector(L, entry, i, "colorB", 3, colorB, "vec3");
      material.packedColorB = (material.packedColorB & 0xFF000000u) |
                              packMaterialRGB(glm::dvec3(colorB[0], colorB[1], colorB[2]));
    }
    // metalB counts only together with roughnessB and defaults to 0; roughnessB 1 without metalB
    // gives alpha 127, not metal.
    if (pushField(L, entry, "roughnessB")) {
      lua_pop(L, 1);
      const float roughnessB = static_cast<float>(requiredNumber(L, entry, i, "roughnessB"));
      float metalB = 0.0f;
      if (pushField(L, entry, "metalB")) {
        lua_pop(L, 1);
        metalB = static_cast<float>(requiredNumber(L, entry, i, "metalB"));
      }
      material.packedColorB = (material.packedColorB & 0x00FFFFFFu) |
                              (static_cast<uint32_t>(packMaterialAlpha(roughnessB, metalB)) << 24);
    }

    // A numeric key is accepted too; lua_tolstring turns it into its string form, so key 3 and key
    // "3" name the same material.
    lua_getfield(L, entry, "key");
    if (lua_type(L, -1) != LUA_TSTRING && lua_type(L, -1) != LUA_TNUMBER)
      fieldError(L, i, "key", "string");
    size_t keyLength = 0;
    const char* keyBytes = lua_tolstring(L, -1, &keyLength);
    std::string key(keyBytes, keyLength);
    lua_pop(L, 1);

    materials[i] = std::move(material);
    indexByKey[key] = i;  // a later material with the same key takes the key over
    lua_pop(L, 1);        // entry
  }

  // Reached only after every entry was read; an error unwinds before this point and leaves the old
  // maps.
  materials_.swap(materials);
  indexByKey_.swap(indexByKey);
}

uint32_t MaterialTable::materialIndexForName(const std::string& key) const {
  auto it = indexByKey_.find(key);
  if (it == indexByKey_.end()) {
    VXLog("ERROR:No material named:%s", key.c_str());
    return kNoMaterial;
  }
  return static_cast<uint32_t>(it->second);
}

MaterialEdgeDecal MaterialTable::materialForIndex(int32_t index) const {
  auto it = materials_.find(index);
  if (it == materials_.end()) return MaterialEdgeDecal{};
  return it->second.edgeDecalInfo;
}

const VXMaterial* MaterialTable::materialWithIndex(int32_t index) const {
  auto it = materials_.find(index);
  return it == materials_.end() ? nullptr : &it->second;
}
