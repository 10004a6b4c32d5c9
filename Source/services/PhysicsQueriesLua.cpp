// The physics queries' script functions: one declarative list at the end, thin adapters above it.
#include "services/PhysicsQueriesLua.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "scripting/LuaVectors.h"
#include "scripting/VXLuaRef.h"

using vxbind::LuaArgError;

namespace {

// Each adapter reads its arguments from index 2 on, because index 1 holds the object the script
// called the function on; these helpers let the wrong type raise the binding layer's argument
// error.
glm::dvec3 vec3Arg(lua_State* L, int index) { return vxbind::Stack<glm::dvec3>::get(L, index); }
glm::dmat3 mat3Arg(lua_State* L, int index) { return vxbind::Stack<glm::dmat3>::get(L, index); }
double numberArg(lua_State* L, int index) { return vxbind::Stack<double>::get(L, index); }
// Follows Lua truth: only nil, false and an absent argument read as false, so 0 and "" both read
// as true.
bool flagArg(lua_State* L, int index) { return lua_toboolean(L, index) != 0; }

// A Lua number that is a whole 32-bit integer, or an argument error.
int32_t integerAt(lua_State* L, int index, int argument, const std::string& what) {
  // Only real numbers pass; a numeric string such as "5" is refused here rather than converted.
  if (lua_type(L, index) != LUA_TNUMBER) {
    throw LuaArgError(argument, "integer expected for " + what + ", got " + vxbind::typeNameAt(L, index));
  }
  const double n = lua_tonumber(L, index);
  // Written as a negated test so that NaN fails too, since NaN never equals its floor. The limit
  // is symmetric, so -2147483648 is refused though it fits an int32_t. For example 7.0 passes,
  // while 3.5 and infinity fail.
  if (!(n == std::floor(n) && std::fabs(n) <= 2147483647.0)) {
    // The number is copied before lua_tostring, which turns the value it reads into a string in
    // place; the argument slot itself stays a number.
    lua_pushvalue(L, index);
    // The text is copied into a std::string before the pop, because the char pointer belongs to
    // the value being popped.
    const std::string text = lua_tostring(L, -1);
    lua_pop(L, 1);
    throw LuaArgError(argument, "integer expected for " + what + ", got " + text);
  }
  return static_cast<int32_t>(n);
}
// For a direct argument the stack index and the argument number are the same; integerAt keeps them
// apart for table elements read at the stack top.
int32_t integerArg(lua_State* L, int index, const char* what) { return integerAt(L, index, index, what); }

std::optional<int32_t> setIndexArg(lua_State* L, int index) {
  // An absent or nil set index means no set, so the query gets nullopt; anything else must be a
  // whole number.
  if (lua_isnoneornil(L, index)) return std::nullopt;
  return integerArg(L, index, "the physics set index");
}

// A collider group name, "" for nil.
std::string groupArg(lua_State* L, int index) {
  if (lua_isnoneornil(L, index)) return std::string();
  return vxbind::Stack<std::string>::get(L, index);
}

// A placed model, as several functions take it in their first four arguments (indices 2 to 5):
// position, rotation, scale and model index.
struct ModelPlacement {
  glm::dvec3 position;
  glm::dmat3 rotation;
  double scale;
  int32_t modelIndex;
};
// Each argument is read in turn before the next, so the first wrong one among indices 2 to 5 is
// the one reported.
ModelPlacement placementArgs(lua_State* L) {
  const glm::dvec3 position = vec3Arg(L, 2);
  const glm::dmat3 rotation = mat3Arg(L, 3);
  const double scale = numberArg(L, 4);
  return {position, rotation, scale, integerArg(L, 5, "the model index")};
}

// getMainThreadTerrainAltitude(position) -> {hasHit, terrainAltitude, normal}
int getMainThreadTerrainAltitude(lua_State* L, PhysicsQueries& queries) {
  // The returned table always holds hasHit, but it holds terrainAltitude and normal only on a hit,
  // so a miss reads them as nil.
  const AltitudeResult altitude = queries.getMainThreadTerrainAltitude(vec3Arg(L, 2));
  LuaRef table = LuaRef::newTable(L);
  table["hasHit"] = altitude.found;
  if (altitude.found) {
    table["terrainAltitude"] = altitude.altitude;
    luaTableSetDVec3(table["normal"], altitude.normal);
  }
  // The table is left on the stack, and the 1 returned tells Lua that it is the one result.
  table.push();
  return 1;
}

// The keys of a terrain or sea hit: its flag, point, face, nearest corner, level and base type.
struct SurfaceHitKeys {
  const char* flag;
  const char* point;
  const char* face;
  const char* corner;
  const char* minLevel;
  const char* baseType;
};
void setSurfaceHit(LuaRef& table, const SurfaceHitKeys& keys, const glm::dvec3& point, FaceID face, VertID corner,
                   int32_t minLevel, int32_t baseType) {
  table[keys.flag] = true;
  luaTableSetDVec3(table[keys.point], point);
  luaTableSetUniqueID(table[keys.face], face);
  luaTableSetUniqueID(table[keys.corner], corner);
  table[keys.minLevel] = minLevel;
  table[keys.baseType] = baseType;
}

// rayTest(start, end, groupName|nil, setIndex|nil, includeSeaLevel) -> the hits, each group of
// keys present only when its flag is true
int rayTest(lua_State* L, PhysicsQueries& queries) {
  const glm::dvec3 start = vec3Arg(L, 2);
  const glm::dvec3 end = vec3Arg(L, 3);
  const std::string groupName = groupArg(L, 4);
  const std::optional<int32_t> setIndex = setIndexArg(L, 5);
  // A nil or absent sixth argument reads as false, so sea level is left out unless the script asks
  // for it.
  const RayTestResult hit = queries.rayTest(start, end, groupName, setIndex, flagArg(L, 6));
  LuaRef table = LuaRef::newTable(L);
  // Each flag is set only when true, so a missed kind has neither its flag nor its keys, and the
  // script's test of the flag reads nil.
  if (hit.hasHitObject) {
    table["hasHitObject"] = true;
    luaTableSetDVec3(table["objectCollisionPoint"], hit.objectCollisionPoint);
    luaTableSetDVec3(table["objectCollisionNormal"], hit.objectCollisionNormal);
    luaTableSetUniqueID(table["objectID"], hit.objectID);
  }
  // Terrain and sea hits carry the same six fields; only the key names differ, the sea's all being
  // prefixed with "sea".
  if (hit.hasHitTerrain) {
    setSurfaceHit(table, {"hasHitTerrain", "terrainCollisionPoint", "triID", "vertID", "minLevel", "baseType"},
                  hit.terrainCollisionPoint, hit.triID, hit.vertID, hit.minLevel, hit.baseType);
  }
  if (hit.hasHitSeaLevel) {
    setSurfaceHit(table,
                  {"hasHitSeaLevel", "seaLevelCollisionPoint", "seaTriID", "seaVertID", "seaMinLevel", "seaBaseType"},
                  hit.seaLevelCollisionPoint, hit.seaTriID, hit.seaVertID, hit.seaMinLevel, hit.seaBaseType);
  }
  if (hit.terrainIsCloserThanObject) table["terrainIsCloserThanObject"] = true;
  table.push();
  return 1;
}

// boxTest(centre, rotation, halfExtents (physics units), useMeshes, setIndex|nil, groupName|nil)
int boxTest(lua_State* L, PhysicsQueries& queries) {
  const glm::dvec3 centre = vec3Arg(L, 2);
  const glm::dmat3 rotation = mat3Arg(L, 3);
  const glm::dvec3 halfExtents = vec3Arg(L, 4);
  const bool useMeshes = flagArg(L, 5);
  // The set index comes before the group name here, the reverse of rayTest's order (group 4, set
  // 5).
  const std::optional<int32_t> setIndex = setIndexArg(L, 6);
  const std::string groupName = groupArg(L, 7);
  // pushObjectHitsTable pushes the result table itself; the adapter only reports that one value.
  queries.pushObjectHitsTable(L, queries.boxTest(centre, rotation, halfExtents, useMeshes, setIndex, groupName));
  return 1;
}

// modelTest(position, rotation, scale, modelIndex, testedGroup, gatheredGroup|nil, includeTerrain,
//           useMeshes, setIndex|nil) -> the hits, or {} when the model has no such group
int modelTest(lua_State* L, PhysicsQueries& queries) {
  const ModelPlacement model = placementArgs(L);
  // Unlike the gathered group, the tested group is required and may not be nil.
  const std::string testedGroup = vxbind::Stack<std::string>::get(L, 6);
  const std::string gatheredGroup = groupArg(L, 7);
  const bool includeTerrain = flagArg(L, 8);
  const bool useMeshes = flagArg(L, 9);
  const std::optional<int32_t> setIndex = setIndexArg(L, 10);
  const std::optional<PhysicsContactResult> hits =
      queries.modelTest(model.position, model.rotation, model.scale, model.modelIndex, testedGroup, gatheredGroup,
                        includeTerrain, useMeshes, setIndex);
  // An empty table carries no flags, so it reads as no hits of any kind.
  if (hits) queries.pushObjectHitsTable(L, *hits);
  else lua_newtable(L);
  return 1;
}

// startMultiModelTest(position, scale, modelIndex, gatheredGroup|nil, includeTerrain, useMeshes,
//                     setIndex|nil)
int startMultiModelTest(lua_State* L, PhysicsQueries& queries) {
  const glm::dvec3 position = vec3Arg(L, 2);
  const double scale = numberArg(L, 3);
  const int32_t modelIndex = integerArg(L, 4, "the model index");
  const std::string gatheredGroup = groupArg(L, 5);
  const bool includeTerrain = flagArg(L, 6);
  const bool useMeshes = flagArg(L, 7);
  const std::optional<int32_t> setIndex = setIndexArg(L, 8);
  queries.startMultiModelTest(position, scale, modelIndex, gatheredGroup, includeTerrain, useMeshes, setIndex);
  // Nothing is pushed, so the script receives no result.
  return 0;
}

// multiModelTest(position, rotation, testedGroup) -> the hits, or nil when refused
int multiModelTest(lua_State* L, PhysicsQueries& queries) {
  const glm::dvec3 position = vec3Arg(L, 2);
  const glm::dmat3 rotation = mat3Arg(L, 3);
  const std::string testedGroup = vxbind::Stack<std::string>::get(L, 4);
  const std::optional<PhysicsContactResult> hits = queries.multiModelTest(position, rotation, testedGroup);
  // A refusal yields nil, not the empty table that modelTest returns, so scripts can tell a
  // refusal apart from a test with no hits.
  if (hits) queries.pushObjectHitsTable(L, *hits);
  else lua_pushnil(L);
  return 1;
}

// objectCentersRadiusTest(centre, radius, setIndex|nil) -> the hits
int objectCentersRadiusTest(lua_State* L, PhysicsQueries& queries) {
  const glm::dvec3 centre = vec3Arg(L, 2);
  const double radius = numberArg(L, 3);
  const std::optional<int32_t> setIndex = setIndexArg(L, 4);
  queries.pushObjectHitsTable(L, queries.objectCentersRadiusTest(centre, radius, setIndex));
  return 1;
}

// retrieveTrianglesWithinRadius(position, radius) -> nil outside the raster, else
// {{uniqueID = faceID, verts = {{uniqueID = vertID, pos = vec3} x 3}}, ...}
int retrieveTrianglesWithinRadius(lua_State* L, PhysicsQueries& queries) {
  const glm::dvec3 position = vec3Arg(L, 2);
  const double radius = numberArg(L, 3);
  const std::optional<std::vector<SnapshotTriangle>> triangles = queries.retrieveTrianglesWithinRadius(position, radius);
  // Nil is returned only when the query has no answer; an empty vector still gives an empty table.
  if (!triangles) {
    lua_pushnil(L);
    return 1;
  }
  LuaRef list = LuaRef::newTable(L);
  // Lua lists are 1-based, so C++ element i goes to key i + 1.
  for (size_t i = 0; i < triangles->size(); ++i) {
    const SnapshotTriangle& triangle = (*triangles)[i];
    LuaRef entry = LuaRef::newTable(L);
    luaTableSetUniqueID(entry["uniqueID"], triangle.faceID);
    LuaRef verts = LuaRef::newTable(L);
    // Each triangle always yields exactly three vertex entries, at keys 1 to 3, in the order of
    // its vertIDs and positions.
    for (int k = 0; k < 3; ++k) {
      LuaRef vert = LuaRef::newTable(L);
      luaTableSetUniqueID(vert["uniqueID"], triangle.vertIDs[k]);
      luaTableSetDVec3(vert["pos"], triangle.positions[k]);
      verts[k + 1] = vert;
    }
    entry["verts"] = verts;
    list[static_cast<double>(i + 1)] = entry;
  }
  list.push();
  return 1;
}

// doSlopeCheckForBuildModel(position, rotation, scale, modelIndex, setIndex|nil) -> boolean
int doSlopeCheckForBuildModel(lua_State* L, PhysicsQueries& queries) {
  const ModelPlacement model = placementArgs(L);
  const std::optional<int32_t> setIndex = setIndexArg(L, 6);
  // The query's answer is pushed as a plain Lua boolean, the function's only result.
  lua_pushboolean(L, queries.doSlopeCheckForBuildModel(model.position, model.rotation, model.scale, model.modelIndex,
                                                       setIndex));
  return 1;
}

// getVertsAffectedByBuildModel(position, rotation, scale, modelIndex, minAltitude) -> nil or
// {vertID, ...}
int getVertsAffectedByBuildModel(lua_State* L, PhysicsQueries& queries) {
  const ModelPlacement model = placementArgs(L);
  const double minAltitude = numberArg(L, 6);
  const std::optional<std::vector<VertID>> verts = queries.getVertsAffectedByBuildModel(
      model.position, model.rotation, model.scale, model.modelIndex, minAltitude);
  if (!verts) {
    lua_pushnil(L);
    return 1;
  }
  LuaRef list = LuaRef::newTable(L);
  // Each vertex identifier is stored at key i + 1; an empty vector gives {} rather than nil.
  for (size_t i = 0; i < verts->size(); ++i) luaTableSetUniqueID(list[static_cast<double>(i + 1)], (*verts)[i]);
  list.push();
  return 1;
}

// objectIsLoaded(objectID) -> boolean
int objectIsLoaded(lua_State* L, PhysicsQueries& queries) {
  // The object is named by the identifier in argument 2, read with luaToUniqueID.
  lua_pushboolean(L, queries.objectIsLoaded(luaToUniqueID(L, 2)));
  return 1;
}

// setObjectTypesForMainThreadPhysicsSet(setIndex, {typeIndex, ...}|nil): the elements up to the
// first nil
int setObjectTypesForMainThreadPhysicsSet(lua_State* L, PhysicsQueries& queries) {
  // Unlike the other functions' set indices, this one is required and may not be nil.
  const int32_t setIndex = integerArg(L, 2, "the physics set index");
  std::vector<uint32_t> types;
  // A nil or absent list leaves types empty, and the empty list is still passed to the queries.
  if (!lua_isnoneornil(L, 3)) {
    if (!lua_istable(L, 3)) vxbind::throwTypeError(L, 3, "table");
    // lua_rawgeti skips metamethods, and the walk stops at the first nil, so {4, nil, 6} yields
    // only 4.
    for (int k = 1;; ++k) {
      lua_rawgeti(L, 3, k);
      if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        break;
      }
      // The element sits at the stack top (-1), but the error names argument 3 and the element's
      // place, as in "object type 2".
      const int32_t type = integerAt(L, -1, 3, "object type " + std::to_string(k));
      // The element is popped in each round before the next is read, so the stack ends as it began
      // once the loop breaks.
      lua_pop(L, 1);
      types.push_back(static_cast<uint32_t>(type));
    }
  }
  queries.setObjectTypesForPhysicsSet(setIndex, types);
  return 0;
}

}  // namespace

// Pushes one table: hasHitTerrain and hasHitObject appear only when true, and objectHits lists the
// objects in the order of hits.objectIDs.
void PhysicsQueries::pushObjectHitsTable(lua_State* L, const PhysicsContactResult& hits) const {
  LuaRef table = LuaRef::newTable(L);
  if (hits.hitTerrain) table["hasHitTerrain"] = true;
  if (hits.hitObject) {
    table["hasHitObject"] = true;
    // Object details come from the snapshot at readIndex. An object missing from it keeps only its
    // uniqueID, without type, position, rotation or scale.
    const std::map<uint64_t, SnapshotObject>& objects = readObjects[readIndex];
    LuaRef list = LuaRef::newTable(L);
    for (size_t i = 0; i < hits.objectIDs.size(); ++i) {
      LuaRef entry = LuaRef::newTable(L);
      luaTableSetUniqueID(entry["uniqueID"], hits.objectIDs[i]);
      // A multi-model test's hits may name an object the current snapshot no longer holds.
      auto object = objects.find(hits.objectIDs[i]);
      if (object != objects.end()) {
        entry["objectTypeIndex"] = object->second.objectTypeIndex;
        luaTableSetDVec3(entry["pos"], object->second.pos);
        // The snapshot holds a quaternion, which is turned into the mat3 form that scripts use for
        // rotations.
        luaTableSetDMat3(entry["rotation"], glm::mat3_cast(object->second.rotation));
        entry["scale"] = object->second.scale;
      }
      list[static_cast<double>(i + 1)] = entry;
    }
    table["objectHits"] = list;
  }
  table.push();
}

const std::array<PhysicsQueryLuaFunction, 12> kPhysicsQueryLuaFunctions = {{
    {"getMainThreadTerrainAltitude", &getMainThreadTerrainAltitude},
    {"rayTest", &rayTest},
    {"boxTest", &boxTest},
    {"modelTest", &modelTest},
    {"startMultiModelTest", &startMultiModelTest},
    {"multiModelTest", &multiModelTest},
    {"objectCentersRadiusTest", &objectCentersRadiusTest},
    {"retrieveTrianglesWithinRadius", &retrieveTrianglesWithinRadius},
    {"doSlopeCheckForBuildModel", &doSlopeCheckForBuildModel},
    {"getVertsAffectedByBuildModel", &getVertsAffectedByBuildModel},
    {"objectIsLoaded", &objectIsLoaded},
    // Last, at kPhysicsSetFunctionIndex: the world registers it apart from the others.
    {"setObjectTypesForMainThreadPhysicsSet", &setObjectTypesForMainThreadPhysicsSet},
}};
