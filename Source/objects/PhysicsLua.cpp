// The physics world's script class "Physics": thin adapters over Physics' queries. Points are
// vec3 values in world units, rotations mat3 values, object ids lower-case hexadecimal text; set
// indices are integers or nil.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "objects/Physics.h"
#include "scripting/LuaVectors.h"
#include "scripting/VXLuaRef.h"
#include "scripting/bind/Bind.h"
#include "terrain/TerrainFace.h"

using vxbind::LuaArgError;

namespace {

// Recovers the Physics instance bound as the call's receiver at stack index 1, which is why every
// adapter reads its own arguments from index 2.
Physics* self(lua_State* L) {
  return static_cast<Physics*>(vxbind::getSelf(L, vxbind::classInfo<Physics>()));
}

glm::dvec3 vectorArg(lua_State* L, int index) { return vxbind::Stack<glm::dvec3>::get(L, index); }
glm::dmat3 matrixArg(lua_State* L, int index) { return vxbind::Stack<glm::dmat3>::get(L, index); }
double numberArg(lua_State* L, int index) { return vxbind::Stack<double>::get(L, index); }

int32_t intArg(lua_State* L, int index) {
  if (!lua_isnumber(L, index)) vxbind::throwTypeError(L, index, "number");
  const double n = lua_tonumber(L, index);
  // Written as a negated range test so that NaN, which fails both comparisons, is rejected too,
  // before the cast to int32_t.
  if (!(n >= -2147483648.0 && n <= 2147483647.0)) throw LuaArgError(index, "integer out of range");
  return static_cast<int32_t>(n);
}

std::optional<int32_t> setIndexArg(lua_State* L, int index) {
  // An omitted or nil argument means no set and reaches Physics as nullopt.
  if (lua_isnoneornil(L, index)) return std::nullopt;
  return intArg(L, index);
}

// A table with the contacts of a box or model test.
void pushContactResult(lua_State* L, const PhysicsContactResult& contacts) {
  LuaRef table = LuaRef::newTable(L);
  // Keys are set only when true, so a script sees nil rather than false for a miss.
  if (contacts.hitObject) {
    table["hasHitObject"] = true;
    LuaRef hits = LuaRef::newTable(L);
    for (size_t i = 0; i < contacts.objectIDs.size(); ++i) {
      // Lua arrays start at 1, hence i + 1; ids keep the contact order of objectIDs, repeats
      // included.
      luaTableSetUniqueID(hits[static_cast<double>(i + 1)], contacts.objectIDs[i]);
    }
    table["objectHits"] = hits;
  }
  if (contacts.hitTerrain) table["hasHitTerrain"] = true;
  table.push();
}

// rayTest(start, end, setIndex|nil, idToIgnore|nil)
int rayTest(lua_State* L) {
  Physics* physics = self(L);
  const glm::dvec3 start = vectorArg(L, 2);
  const glm::dvec3 end = vectorArg(L, 3);
  const std::optional<int32_t> setIndex = setIndexArg(L, 4);
  // An omitted or nil id is passed on as 0.
  const uint64_t ignoreID = lua_isnoneornil(L, 5) ? 0 : luaToUniqueID(L, 5);
  const PhysicsRayTestResult hit = physics->rayTest(start, end, setIndex, ignoreID);
  LuaRef table = LuaRef::newTable(L);
  // Terrain takes precedence: when both flags are set, only the terrain fields are filled, and a
  // miss returns an empty table.
  if (hit.hitTerrain) {
    table["hasHitTerrain"] = true;
    luaTableSetUniqueID(table["triID"], hit.triID);
    luaTableSetDVec3(table["terrainCollisionPoint"], hit.point);
  } else if (hit.hitObject) {
    luaTableSetUniqueID(table["objectID"], hit.objectID);
    table["hasHitObject"] = true;
    luaTableSetDVec3(table["objectCollisionPoint"], hit.point);
  }
  table.push();
  return 1;
}

// boxTest(centre, rotation, halfExtents (physics units), useMeshForWorldObjects, setIndex|nil)
int boxTest(lua_State* L) {
  Physics* physics = self(L);
  const glm::dvec3 centre = vectorArg(L, 2);
  const glm::dmat3 rotation = matrixArg(L, 3);
  const glm::dvec3 halfExtents = vectorArg(L, 4);
  // lua_toboolean gives false only for nil and false; any other value, 0 included, counts as true.
  const bool useMesh = lua_toboolean(L, 5) != 0;
  const std::optional<int32_t> setIndex = setIndexArg(L, 6);
  pushContactResult(L, physics->boxTest(centre, rotation, halfExtents, useMesh, setIndex));
  return 1;
}

// modelTest(pos, rotation, (unused number), modelIndex, colliderName, useMeshForWorldObjects,
//           setIndex|nil)
int modelTest(lua_State* L) {
  Physics* physics = self(L);
  const glm::dvec3 pos = vectorArg(L, 2);
  const glm::dmat3 rotation = matrixArg(L, 3);
  // Argument 4 is never read; the model index comes from argument 5.
  const int32_t modelIndex = intArg(L, 5);
  const std::string colliderName = vxbind::Stack<std::string>::get(L, 6);
  const bool useMesh = lua_toboolean(L, 7) != 0;
  const std::optional<int32_t> setIndex = setIndexArg(L, 8);
  pushContactResult(L, physics->modelTest(pos, rotation, modelIndex, colliderName, useMesh, setIndex));
  return 1;
}

// setObjectTypesForPhysicsSet(setIndex, {typeIndex, ...}|nil)
int setObjectTypesForPhysicsSet(lua_State* L) {
  Physics* physics = self(L);
  const int32_t setIndex = intArg(L, 2);
  std::vector<int32_t> types;
  if (!lua_isnoneornil(L, 3)) {
    // Reading stops at the first nil entry, so a table with a hole at index 3 contributes only
    // entries 1 and 2.
    if (!lua_istable(L, 3)) vxbind::throwTypeError(L, 3, "table");
    for (int i = 1;; ++i) {
      lua_rawgeti(L, 3, i);
      if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        break;
      }
      // Stricter than intArg: numeric strings are refused, and fractional values raise an error
      // instead of being truncated, so 2.5 fails here.
      const bool isInteger = lua_type(L, -1) == LUA_TNUMBER &&
                             std::floor(lua_tonumber(L, -1)) == lua_tonumber(L, -1) &&
                             std::fabs(lua_tonumber(L, -1)) <= 2147483647.0;
      if (!isInteger) {
        const std::string got = lua_type(L, -1) == LUA_TNUMBER
                                    ? std::to_string(lua_tonumber(L, -1))
                                    : std::string(luaL_typename(L, -1));
        // The offending value is popped before the throw, leaving the stack as the loop found it.
        lua_pop(L, 1);
        throw LuaArgError(3, "integer expected for object type " + std::to_string(i) + ", got " +
                                 got);
      }
      types.push_back(static_cast<int32_t>(lua_tonumber(L, -1)));
      lua_pop(L, 1);
    }
  }
  // A nil or omitted table reaches Physics as an empty list.
  physics->setObjectTypesForPhysicsSet(setIndex, types);
  return 0;
}

// getVertsAffectedByBuildModel(pos, rotation, scale, modelIndex, altitudeThreshold)
int getVertsAffectedByBuildModel(lua_State* L) {
  Physics* physics = self(L);
  const glm::dvec3 pos = vectorArg(L, 2);
  const glm::dmat3 rotation = matrixArg(L, 3);
  const double scale = numberArg(L, 4);
  const int32_t modelIndex = intArg(L, 5);
  const double threshold = numberArg(L, 6);
  const std::optional<std::vector<TerrainFaceVert*>> verts =
      physics->getVertsAffectedByBuildModel(pos, rotation, scale, modelIndex, threshold);
  // An empty optional becomes nil, which a script can tell apart from an empty table meaning no
  // vertices.
  if (!verts) {
    lua_pushnil(L);
    return 1;
  }
  // Preallocates the array part to the vertex count; entries are filled 1..n in the order Physics
  // returned them.
  lua_createtable(L, static_cast<int>(verts->size()), 0);
  for (size_t i = 0; i < verts->size(); ++i) {
    vxbind::Stack<TerrainFaceVert*>::push(L, (*verts)[i]);
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
  return 1;
}

void registerClass(lua_State* L) {
  vxbind::getGlobalNamespace(L)
      .beginClass<Physics>("Physics")
      .addFunction("rayTest", &rayTest)
      .addFunction("boxTest", &boxTest)
      .addFunction("modelTest", &modelTest)
      .addFunction("setObjectTypesForPhysicsSet", &setObjectTypesForPhysicsSet)
      .addFunction("getVertsAffectedByBuildModel", &getVertsAffectedByBuildModel)
      .endClass();
}

}  // namespace

void Physics::registerLuaClass(lua_State* L) { registerClass(L); }
