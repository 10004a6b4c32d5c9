// The script class "PathCreator": the server scripts choose the physics sets and difficulties the
// graph is built with, test cylinders and inspect an object's connections. The one object reaches
// them through "setBridge" of "server/pathCreator". Object ids are hexadecimal text, positions
// vec3 values.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/Log.h"
#include "objects/GameObject.h"
#include "scripting/LuaVectors.h"
#include "scripting/VXLuaRef.h"
#include "scripting/bind/Bind.h"
#include "server/PathCreator.h"

using vxbind::LuaArgError;

namespace {

PathCreator* creatorAt(lua_State* L) {
  return static_cast<PathCreator*>(vxbind::getSelf(L, vxbind::classInfo<PathCreator>()));
}

void requireTable(lua_State* L, int index) {
  if (!lua_istable(L, index)) vxbind::throwTypeError(L, index, "table");
}

// The number in the field `key` of the table at `index` (a number or numeric text); otherwise an
// error of argument `argument`, its message beginning with `where`.
double numberField(lua_State* L, int index, const char* key, int argument,
                   const std::string& where = "") {
  lua_getfield(L, index, key);
  if (!lua_isnumber(L, -1)) {
    throw LuaArgError(argument, where + "field '" + key + "': number expected, got " +
                                    vxbind::typeNameAt(L, -1));
  }
  const double value = lua_tonumber(L, -1);
  lua_pop(L, 1);
  return value;
}

glm::dvec3 vec3Field(lua_State* L, int index, const char* key) {
  lua_getfield(L, index, key);
  glm::dvec3 value(0.0);
  if (!luaTryReadDoubles(L, -1, &value[0], 3)) {
    throw LuaArgError(index, std::string("field '") + key + "': vec3 expected, got " +
                                 vxbind::typeNameAt(L, -1));
  }
  lua_pop(L, 1);
  return value;
}

// (list): index 0 becomes 1.2, then list[i].difficulty is index i, up to the first nil entry.
// Indexes are 8 bits: entries after the 255th are left out with a warning.
int setPathNodeDifficultiesFromScript(lua_State* L) {
  PathCreator* creator = creatorAt(L);
  requireTable(L, 2);
  creator->nodeDifficulties[0] = 1.2f;
  for (int i = 1;; ++i) {
    lua_rawgeti(L, 2, i);
    if (lua_isnil(L, -1)) break;
    if (i > 255) {
      VXLog("WARNING:setPathNodeDifficulties: only 255 difficulties fit; entries from 256 on are "
            "ignored");
      break;
    }
    if (!lua_istable(L, -1)) {
      throw LuaArgError(2, "entry " + std::to_string(i) + ": table expected, got " +
                               vxbind::typeNameAt(L, -1));
    }
    creator->nodeDifficulties[static_cast<uint8_t>(i)] =
        static_cast<float>(numberField(L, lua_gettop(L), "difficulty", 2,
                                        "entry " + std::to_string(i) + ": "));
    lua_pop(L, 1);
  }
  return 0;
}

// Every pair of the table at `index` whose key and value are both numbers: the key an object type
// (an integer of 32 bits), the value a difficulty index (an integer from 0 to 255). Pairs with
// another key or value are skipped; a number that is not such an integer (a fraction, NaN, an
// infinity or out of range) is an error of argument `index`, found before anything is changed.
std::vector<std::pair<int32_t, uint8_t>> readTypeIndexes(lua_State* L, int index) {
  std::vector<std::pair<int32_t, uint8_t>> pairs;
  auto integerIn = [&](int at, int64_t low, int64_t high, const char* what) {
    const double number = lua_tonumber(L, at);
    if (!(number >= static_cast<double>(low) && number <= static_cast<double>(high)) ||
        std::trunc(number) != number) {
      char shown[32];
      std::snprintf(shown, sizeof shown, "%.17g", number);
      throw LuaArgError(index, std::string(what) + " must be an integer from " + std::to_string(low) + " to " +
                                   std::to_string(high) + ", got " + shown);
    }
    return static_cast<int64_t>(number);
  };
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    if (lua_type(L, -2) == LUA_TNUMBER && lua_type(L, -1) == LUA_TNUMBER) {
      const auto type = static_cast<int32_t>(integerIn(-2, INT32_MIN, INT32_MAX, "an object type"));
      const auto difficulty = static_cast<uint8_t>(integerIn(-1, 0, 255, "a difficulty index"));
      pairs.emplace_back(type, difficulty);
    }
    lua_pop(L, 1);
  }
  return pairs;
}

// (node table, pass table): object type -> difficulty index, added to what is there. Both tables
// are read whole first: a refused value changes neither map.
int setPathDifficultyIndexesByObjectTypeFromScript(lua_State* L) {
  PathCreator* creator = creatorAt(L);
  requireTable(L, 2);
  requireTable(L, 3);
  const auto nodeIndexes = readTypeIndexes(L, 2);
  const auto passIndexes = readTypeIndexes(L, 3);
  for (const auto& [type, difficulty] : nodeIndexes) creator->nodeDifficultyIndexByObjectType[type] = difficulty;
  for (const auto& [type, difficulty] : passIndexes) creator->passDifficultyIndexByObjectType[type] = difficulty;
  return 0;
}

// ({radius, yOffset, startGroundPos, endGroundPos, ignoreObjectID?}) -> blocked.
int pathFindingCylinderTestFromScript(lua_State* L) {
  PathCreator* creator = creatorAt(L);
  requireTable(L, 2);
  PathCylinderPart part;
  part.radius = numberField(L, 2, "radius", 2);
  part.yOffset = numberField(L, 2, "yOffset", 2);
  const glm::dvec3 start = vec3Field(L, 2, "startGroundPos");
  const glm::dvec3 end = vec3Field(L, 2, "endGroundPos");
  uint64_t ignored = 0;
  lua_getfield(L, 2, "ignoreObjectID");
  if (!lua_isnil(L, -1)) {
    if (!lua_isstring(L, -1)) {
      throw LuaArgError(2, std::string("field 'ignoreObjectID': string expected, got ") +
                               vxbind::typeNameAt(L, -1));
    }
    ignored = luaToUniqueID(L, lua_gettop(L));
  }
  lua_pop(L, 1);
  lua_pushboolean(L, creator->pathFindingCylinderTest(PathCylinder{part}, start, end, ignored));
  return 1;
}

// (object id) -> the object's path nodes and edges for drawing, or nil.
int getDebugConnectionsForObjectFromScript(lua_State* L) {
  PathCreator* creator = creatorAt(L);
  const uint64_t id = luaToUniqueID(L, 2);
  GameObject* object = creator->objectManager->getGameObjectIfNotRemoved(id);
  auto entry = creator->objectConnections.find(id);
  const PathObject* record = creator->pathObjectFor(id);
  bool anyEdge = false;
  if (entry != creator->objectConnections.end()) {
    for (const auto& [index, connections] : entry->second) anyEdge = anyEdge || !connections.empty();
  }
  if (!object || !record || !anyEdge) {
    lua_pushnil(L);
    return 1;
  }

  LuaRef result = LuaRef::newTable(L);
  LuaRef nodes = LuaRef::newTable(L);
  LuaRef lines = LuaRef::newTable(L);
  int count = 0;
  for (const ObjectPathNode& node : record->pathNodes) nodes[++count] = node.pos;

  std::map<VertID, glm::dvec3> verts;
  std::map<FaceID, glm::dvec3> faces;
  std::map<uint64_t, std::set<int32_t>> others;
  count = 0;
  auto addLine = [&](const glm::dvec3& from, const glm::dvec3& to) {
    LuaRef line = LuaRef::newTable(L);
    line[1] = from;
    line[2] = to;
    lines[++count] = line;
  };
  for (const auto& [index, connections] : entry->second) {
    if (index < 0 || static_cast<size_t>(index) >= record->pathNodes.size()) continue;
    const glm::dvec3& from = record->pathNodes[static_cast<size_t>(index)].pos;
    for (const auto& [vertID, edge] : connections.verts) {
      addLine(from, edge.pos);
      verts.emplace(vertID, edge.pos);
    }
    for (const auto& [faceID, edge] : connections.faces) {
      addLine(from, edge.pos);
      faces.emplace(faceID, edge.pos);
    }
    for (const auto& [otherID, edges] : connections.objects) {
      for (const auto& [otherIndex, edge] : edges) {
        addLine(from, edge.pos);
        if (otherID != id) others[otherID].insert(otherIndex);
      }
    }
  }

  LuaRef vertList = LuaRef::newTable(L);
  count = 0;
  for (const auto& [vertID, pos] : verts) vertList[++count] = pos;
  LuaRef faceList = LuaRef::newTable(L);
  count = 0;
  for (const auto& [faceID, pos] : faces) faceList[++count] = pos;
  LuaRef objectList = LuaRef::newTable(L);
  count = 0;
  for (const auto& [otherID, indexes] : others) {
    const PathObject* other = creator->pathObjectFor(otherID);
    if (!other || !creator->objectManager->getGameObjectIfNotRemoved(otherID)) continue;
    for (int32_t otherIndex : indexes) {
      if (otherIndex < 0 || static_cast<size_t>(otherIndex) >= other->pathNodes.size()) continue;
      const ObjectPathNode& node = other->pathNodes[static_cast<size_t>(otherIndex)];
      LuaRef item = LuaRef::newTable(L);
      item["pos"] = node.pos;
      item["closeToGround"] = node.closeToGround;
      objectList[++count] = item;
    }
  }

  result["objectNodes"] = nodes;
  result["connections"] = lines;
  result["verts"] = vertList;
  result["faces"] = faceList;
  result["objects"] = objectList;
  result.push();
  return 1;
}

// (requester id, goal object id, start, goal, proximity type, proximity distance, callback).
int getPathFromScript(lua_State* L) {
  PathCreator* creator = creatorAt(L);
  const uint64_t requesterId = luaToUniqueID(L, 2);
  const uint64_t goalObjectId = luaToUniqueID(L, 3);
  glm::dvec3 start(0.0);
  glm::dvec3 goal(0.0);
  luaReadDoubles(L, 4, &start[0], 3, "vec3");
  luaReadDoubles(L, 5, &goal[0], 3, "vec3");
  const auto proximityType = static_cast<uint8_t>(vxbind::Stack<int64_t>::get(L, 6));
  const double proximityDistance = vxbind::Stack<double>::get(L, 7);
  auto callback = std::make_unique<VXLuaRef>(LuaRef::fromStack(L, 8));
  creator->getPath(requesterId, goalObjectId, start, goal, proximityType, proximityDistance,
                   std::move(callback));
  return 0;
}

}  // namespace

void PathCreator::registerLuaClass(lua_State* L) {
  vxbind::getGlobalNamespace(L)
      .beginClass<PathCreator>("PathCreator")
      .addFunction("setPathColliderPhysicsSet", &PathCreator::setPathColliderPhysicsSet)
      .addFunction("setWalkablePhysicsSet", &PathCreator::setWalkablePhysicsSet)
      .addFunction("setRoadObjectsPhysicsSet", &PathCreator::setRoadObjectsPhysicsSet)
      .addFunction("getDebugConnectionsForObject", &getDebugConnectionsForObjectFromScript)
      .addFunction("setPathNodeDifficulties", &setPathNodeDifficultiesFromScript)
      .addFunction("setPathDifficultyIndexesByObjectType", &setPathDifficultyIndexesByObjectTypeFromScript)
      .addFunction("pathFindingCylinderTest", &pathFindingCylinderTestFromScript)
      .addFunction("getPath", &getPathFromScript)
      .addFunction("setDebugObject", &PathCreator::setDebugObject)
      .endClass();
}
