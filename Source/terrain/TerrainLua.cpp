// The terrain's script classes. Faces and vertices reach scripts as values that do not own them:
// they stay valid until the next terrain update may merge the face or purge the vertex.
//
// Identifiers travel as lower-case hexadecimal text, points as vec3 values. Indices and levels
// from scripts are checked here: a bad one is an argument error, never a read outside a record.
#include "terrain/TerrainLua.h"

#include <algorithm>
#include <set>
#include <string>

#include <glm/geometric.hpp>

#include "foundation/Log.h"
#include "scripting/LuaVectors.h"
#include "scripting/VXLuaRef.h"
#include "terrain/IcoFaceLookup.h"
#include "terrain/Terrain.h"
#include "terrain/TerrainFaceVertLua.h"
#include "terrain/TerrainGenerator.h"

using vxbind::LuaArgError;

// The only place faces are written into script tables, so pushFaceArray and any outside caller
// store them the same non-owning way.
void luaTableSetTerrainFace(vxbind::TableItem item, TerrainFace* face) { item = face; }

namespace {

// Flatness threshold of terrainFaceIsFlat: 2^-24 planet radii.
constexpr double kFlatAltitudeDifference = 5.960464477539063e-08;

// ---- Reading arguments ----

Terrain* self(lua_State* L) {
  // Argument 1 is always the Terrain the method is called on, so each Terrain method below reads
  // its own arguments from position 2.
  return static_cast<Terrain*>(vxbind::getSelf(L, vxbind::classInfo<Terrain>()));
}

glm::dvec3 pointArg(lua_State* L, int index) { return vxbind::Stack<glm::dvec3>::get(L, index); }

uint64_t idArg(lua_State* L, int index) { return luaToUniqueID(L, index); }

double numberArg(lua_State* L, int index) { return vxbind::Stack<double>::get(L, index); }

// Rejects values outside the 32-bit range before the cast, because converting an out-of-range
// double to int is undefined. Writing the test as a negated conjunction also rejects NaN.
// Fractions truncate towards zero: 2.9 gives 2 and -2.9 gives -2.
int intArg(lua_State* L, int index) {
  if (!lua_isnumber(L, index)) vxbind::throwTypeError(L, index, "number");
  const double n = lua_tonumber(L, index);
  if (!(n >= -2147483648.0 && n <= 2147483647.0)) {
    throw LuaArgError(index, "integer out of range");
  }
  return static_cast<int>(n);
}

// A face argument that must not be nil.
TerrainFace* faceArg(lua_State* L, int index) {
  return static_cast<TerrainFace*>(
      vxbind::getObject(L, index, vxbind::classInfo<TerrainFace>(), false));
}

// The base types of an array, read at 1, 2, 3... up to the first nil.
std::set<int32_t> typesArg(lua_State* L, int index) {
  if (!lua_istable(L, index)) vxbind::throwTypeError(L, index, "table");
  std::set<int32_t> types;
  // Reading stops at the first nil, so {1, 2, nil, 4} yields {1, 2}. Duplicates collapse in the
  // set, and 3.7 becomes 3.
  for (int i = 1;; ++i) {
    lua_rawgeti(L, index, i);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      break;
    }
    if (!lua_isnumber(L, -1)) {
      // The type name is copied before the value is popped, so the stack is back at its original
      // depth when the error is thrown. The message names the 1-based position, as in "number
      // expected for type 2, got string".
      const std::string got = luaL_typename(L, -1);
      lua_pop(L, 1);
      throw LuaArgError(index, "number expected for type " + std::to_string(i) + ", got " + got);
    }
    types.insert(static_cast<int32_t>(static_cast<int64_t>(lua_tonumber(L, -1))));
    lua_pop(L, 1);
  }
  return types;
}

TerrainGenerator* generatorOf(Terrain* terrain) {
  TerrainGenerator* generator = terrain->getGenerator();
  // Turns a terrain without a generator into a script error before any generator call can
  // dereference null.
  if (!generator) throw std::runtime_error("the terrain has no generator (init has not run)");
  return generator;
}

// ---- Pushing results ----

void pushVert(lua_State* L, TerrainFaceVert* vert) { vxbind::Stack<TerrainFaceVert*>::push(L, vert); }
void pushFace(lua_State* L, TerrainFace* face) { vxbind::Stack<TerrainFace*>::push(L, face); }

void pushFaceArray(lua_State* L, const std::vector<TerrainFace*>& faces) {
  LuaRef table = LuaRef::newTable(L);
  for (size_t i = 0; i < faces.size(); ++i) {
    // Lua array keys are 1-based numbers, so element i goes to key i + 1.
    luaTableSetTerrainFace(table[static_cast<double>(i + 1)], faces[i]);
  }
  table.push();
}

// An array of vertex IDs, or nil when empty.
void pushVertIDArrayOrNil(lua_State* L, const std::vector<TerrainFaceVert*>& verts) {
  if (verts.empty()) {
    lua_pushnil(L);
    return;
  }
  lua_createtable(L, static_cast<int>(verts.size()), 0);
  for (size_t i = 0; i < verts.size(); ++i) {
    // Each ID goes in as the same identifier value scripts pass back in, so these IDs feed
    // getVertWithID directly.
    vxbind::pushUniqueID(L, verts[i]->uniqueID);
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
}

// A table whose keys are the set's members with value true, or nil when the set is empty.
void pushSetOrNil(lua_State* L, const std::set<int32_t>& values) {
  if (values.empty()) {
    lua_pushnil(L);
    return;
  }
  lua_createtable(L, 0, static_cast<int>(values.size()));
  for (int32_t value : values) {
    lua_pushnumber(L, value);
    lua_pushboolean(L, 1);
    // Key and value sit above the table, which is therefore at -3; rawset pops both.
    lua_rawset(L, -3);
  }
}

// A table from names to true, or nil when there are none.
void pushNameSetOrNil(lua_State* L, const std::vector<std::string>& names) {
  if (names.empty()) {
    lua_pushnil(L);
    return;
  }
  lua_createtable(L, 0, static_cast<int>(names.size()));
  for (const std::string& name : names) {
    lua_pushlstring(L, name.data(), name.size());
    lua_pushboolean(L, 1);
    lua_rawset(L, -3);
  }
}

// Key id -> the vertex's multi-select entry, for each vertex.
void pushMultiSelectTable(lua_State* L, const std::vector<TerrainFaceVert*>& verts) {
  // The outer table is keyed by vertex ID. Each entry table is sized for its eight fields. Script
  // names differ from the members: altitude is published as offsetAltitude and material as
  // materialIndex.
  lua_createtable(L, 0, static_cast<int>(verts.size()));
  for (const TerrainFaceVert* vert : verts) {
    vxbind::pushUniqueID(L, vert->uniqueID);
    lua_createtable(L, 0, 8);
    vxbind::Stack<glm::dvec3>::push(L, vert->normalizedVert);
    lua_setfield(L, -2, "normalizedVert");
    lua_pushnumber(L, vert->altitude);
    lua_setfield(L, -2, "offsetAltitude");
    lua_pushnumber(L, vert->material);
    lua_setfield(L, -2, "materialIndex");
    lua_pushnumber(L, vert->baseType);
    lua_setfield(L, -2, "baseType");
    vxbind::Stack<glm::dvec3>::push(L, vert->normal);
    lua_setfield(L, -2, "normal");
    const int count = static_cast<int>(vert->faces.size());
    // From here the stack holds the outer table, the ID key, the entry and the three arrays, with
    // faceAltitudes on top.
    lua_createtable(L, count, 0);  // faceCenters
    lua_createtable(L, count, 0);  // faceNormals
    lua_createtable(L, count, 0);  // faceAltitudes
    int i = 1;
    // Element i of all three arrays describes the same face, in the iteration order of
    // vert->faces.
    for (const auto& [id, face] : vert->faces) {
      vxbind::Stack<glm::dvec3>::push(L, face->centerNormalized);
      // With the new value on top, faceAltitudes is at -2, faceNormals at -3 and faceCenters at
      // -4.
      lua_rawseti(L, -4, i);
      vxbind::Stack<glm::dvec3>::push(L, face->normal);
      lua_rawseti(L, -3, i);
      // The face altitude is the distance of its center above the unit sphere.
      lua_pushnumber(L, glm::length(face->center) - 1.0);
      lua_rawseti(L, -2, i);
      ++i;
    }
    // Each setfield pops the top array, so the arrays are stored from the top down and the entry's
    // relative index shrinks from -4 to -2.
    lua_setfield(L, -4, "faceAltitudes");
    lua_setfield(L, -3, "faceNormals");
    lua_setfield(L, -2, "faceCenters");
    // Stores the entry under the vertex ID in the outer table and pops both.
    lua_rawset(L, -3);
  }
}

// ---- TerrainFaceVert members the terrain adds ----

int32_t vertOffset(const TerrainFaceVert* vert) { return vert->offset; }
int32_t vertMaterial(const TerrainFaceVert* vert) { return vert->material; }

int vertGetSharedState(lua_State* L) {
  auto* vert = static_cast<TerrainFaceVert*>(
      vxbind::getSelf(L, vxbind::classInfo<TerrainFaceVert>()));
  // Pushes the stored script reference when the vertex has one, otherwise nil.
  if (vert->sharedLuaState) vert->sharedLuaState->push(L);
  else lua_pushnil(L);
  return 1;
}

int vertGetVariations(lua_State* L) {
  auto* vert = static_cast<TerrainFaceVert*>(
      vxbind::getSelf(L, vxbind::classInfo<TerrainFaceVert>()));
  pushSetOrNil(L, vert->variations);
  return 1;
}

int vertGetModifications(lua_State* L) {
  auto* vert = static_cast<TerrainFaceVert*>(
      vxbind::getSelf(L, vxbind::classInfo<TerrainFaceVert>()));
  pushSetOrNil(L, vert->modifications);
  return 1;
}

// ---- TerrainFace ----

TerrainFaceVert* faceGetVert(TerrainFace* face, int index) {
  // Checked before indexing the three-element verts array. The error names argument 2 because the
  // face itself is argument 1.
  if (index < 0 || index > 2) {
    throw LuaArgError(2, "corner index must be 0 to 2, got " + std::to_string(index));
  }
  return face->verts[index];
}

// ---- Terrain ----

int getLoadedTerrainPointAtPoint(lua_State* L) {
  Terrain* terrain = self(L);
  vxbind::Stack<glm::dvec3>::push(L, terrain->getLoadedTerrainPointAtPoint(pointArg(L, 2)));
  return 1;
}

int getHighestDetailTerrainPointAtPoint(lua_State* L) {
  Terrain* terrain = self(L);
  vxbind::Stack<glm::dvec3>::push(L, terrain->getHighestDetailTerrainPointAtPoint(pointArg(L, 2)));
  return 1;
}

int getRawTerrainDataAtNormalizedPoint(lua_State* L) {
  Terrain* terrain = self(L);
  const RawTerrainData raw = generatorOf(terrain)->getRawDataAtNormalizedPoint(pointArg(L, 2));
  // The vec4 carries height in x and the three raw values in y, z and w.
  vxbind::Stack<glm::dvec4>::push(L, glm::dvec4(raw.height, raw.values[0], raw.values[1],
                                                raw.values[2]));
  return 1;
}

int getBiomeTagsForNormalizedPoint(lua_State* L) {
  Terrain* terrain = self(L);
  // Called only for its check, so the call fails with a clear error before the terrain is asked
  // when init has not run.
  generatorOf(terrain);
  pushNameSetOrNil(L, terrain->getBiomeTagsForNormalizedPoint(pointArg(L, 2)));
  return 1;
}

int getRainfallForNormalizedPoint(lua_State* L) {
  Terrain* terrain = self(L);
  const std::array<double, 2> rainfall = terrain->getRainfallForNormalizedPoint(pointArg(L, 2));
  // The two rainfall values become Lua indices 1 and 2.
  lua_createtable(L, 2, 0);
  lua_pushnumber(L, rainfall[0]);
  lua_rawseti(L, -2, 1);
  lua_pushnumber(L, rainfall[1]);
  lua_rawseti(L, -2, 2);
  return 1;
}

int getTerrainNormalAtPoint(lua_State* L) {
  Terrain* terrain = self(L);
  vxbind::Stack<glm::dvec3>::push(L, terrain->getTerrainNormalAtPoint(pointArg(L, 2)));
  return 1;
}

int terrainFaceIsFlat(lua_State* L) {
  // Called only to check that argument 1 is a Terrain; the face is argument 2.
  self(L);
  const TerrainFace* face = faceArg(L, 2);
  // Strict comparison: a span exactly equal to the threshold is not flat.
  lua_pushboolean(L, face->maxAltitude - face->minAltitude < kFlatAltitudeDifference);
  return 1;
}

int getFaceWithID(lua_State* L) {
  Terrain* terrain = self(L);
  pushFace(L, terrain->getFaceWithID(idArg(L, 2)));
  return 1;
}

int getFaceForPoint(lua_State* L) {
  Terrain* terrain = self(L);
  // 99 is above any level a terrain can have, since kTerrainMaxLevels is 22.
  pushFace(L, terrain->findFaceContainingPoint(pointArg(L, 2), nullptr, 99, false));
  return 1;
}

int getFaceForPointWithStartFace(lua_State* L) {
  Terrain* terrain = self(L);
  const glm::dvec3 point = pointArg(L, 2);
  // A missing or nil third argument starts the search without a start face.
  TerrainFace* start = lua_isnoneornil(L, 3) ? nullptr : terrain->getFaceWithID(idArg(L, 3));
  // Without a fourth argument the level limit is 99, as in getFaceForPoint.
  const int maxLevel = lua_isnoneornil(L, 4) ? 99 : intArg(L, 4);
  pushFace(L, terrain->findFaceContainingPoint(point, start, maxLevel, false));
  return 1;
}

int getNeighborFace(lua_State* L) {
  Terrain* terrain = self(L);
  TerrainFace* face = faceArg(L, 2);
  pushFace(L, terrain->getNeighborFace(face, intArg(L, 3)));
  return 1;
}

int getFacesSharingVert(lua_State* L) {
  Terrain* terrain = self(L);
  pushFaceArray(L, terrain->getFacesSharingVert(idArg(L, 2)));
  return 1;
}

int getFacesInArea(lua_State* L) {
  Terrain* terrain = self(L);
  const glm::dvec3 c0 = pointArg(L, 2);
  const glm::dvec3 c1 = pointArg(L, 3);
  const glm::dvec3 c2 = pointArg(L, 4);
  const glm::dvec3 c3 = pointArg(L, 5);
  pushFaceArray(L, terrain->getFacesInArea(c0, c1, c2, c3));
  return 1;
}

// Unlike the ID-returning queries, this pushes vertex objects. It returns nil rather than an empty
// table when there are none.
int getNeighborVertsForVert(lua_State* L) {
  Terrain* terrain = self(L);
  const std::vector<TerrainFaceVert*> verts = terrain->getNeighborVertsForVert(idArg(L, 2));
  if (verts.empty()) {
    lua_pushnil(L);
    return 1;
  }
  lua_createtable(L, static_cast<int>(verts.size()), 0);
  for (size_t i = 0; i < verts.size(); ++i) {
    pushVert(L, verts[i]);
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
  return 1;
}

int getBaseTemperaturesForPoint(lua_State* L) {
  Terrain* terrain = self(L);
  const std::array<double, 2> t = generatorOf(terrain)->getBaseTemperaturesForPoint(pointArg(L, 2));
  vxbind::Stack<glm::dvec2>::push(L, glm::dvec2(t[0], t[1]));
  return 1;
}

int getVertsForMultiSelectAroundID(lua_State* L) {
  Terrain* terrain = self(L);
  TerrainFaceVert* start = terrain->getVert(idArg(L, 2));
  // An unknown ID gives nil without running the multi-select query.
  if (!start) {
    lua_pushnil(L);
    return 1;
  }
  pushMultiSelectTable(L, terrain->getVertsForMultiSelectAroundVert(start));
  return 1;
}

int getVertsForMultiSelectAroundPosition(lua_State* L) {
  Terrain* terrain = self(L);
  TerrainFaceVert* closest = terrain->getClosestVertToPos(pointArg(L, 2));
  if (!closest) {
    lua_pushnil(L);
    return 1;
  }
  pushMultiSelectTable(L, terrain->getVertsForMultiSelectAroundVert(closest));
  return 1;
}

int getNormalizedCenterForFaceID(lua_State* L) {
  Terrain* terrain = self(L);
  const FaceID id = idArg(L, 2);
  // Bits 0-4 and 5-9 can each hold up to 31, so IDs carrying a base face above 19 or a level of 22
  // or more are refused here before the terrain computes a center.
  if (faceIDBaseFace(id) > 19 || faceIDLevel(id) >= kTerrainMaxLevels) {
    throw LuaArgError(2, "face ID " + uniqueIDToString(id) + " names no face");
  }
  vxbind::Stack<glm::dvec3>::push(L, terrain->getNormalizedCenterForFaceID(id));
  return 1;
}

int getVertIDsWithinRadiusOfVertID(lua_State* L) {
  Terrain* terrain = self(L);
  TerrainFaceVert* start = terrain->getVert(idArg(L, 2));
  // Position and radius are read before the null check, so a bad argument is an error even when
  // the ID names no vertex.
  const glm::dvec3 position = pointArg(L, 3);
  const double radius = numberArg(L, 4);
  if (!start) {
    lua_pushnil(L);
    return 1;
  }
  pushVertIDArrayOrNil(L, terrain->getVertsWithinRadiusOfVert(start, position, radius));
  return 1;
}

int getClosestVertIDToPos(lua_State* L) {
  Terrain* terrain = self(L);
  TerrainFaceVert* closest = terrain->getClosestVertToPos(pointArg(L, 2));
  // When there is no closest vertex this pushes ID 0, while closeVertIDWithinRadiusOfTypes pushes
  // nil in that case.
  vxbind::pushUniqueID(L, closest ? closest->uniqueID : 0);
  return 1;
}

int closeVertIDWithinRadiusOfTypes(lua_State* L) {
  Terrain* terrain = self(L);
  const std::set<int32_t> types = typesArg(L, 2);
  const glm::dvec3 position = pointArg(L, 3);
  const double radius = numberArg(L, 4);
  TerrainFaceVert* found = terrain->closeVertWithinRadiusOfTypes(types, position, radius);
  if (found) vxbind::pushUniqueID(L, found->uniqueID);
  else lua_pushnil(L);
  return 1;
}

int getVertIDsOfTypesWithinRadius(lua_State* L) {
  Terrain* terrain = self(L);
  const std::set<int32_t> types = typesArg(L, 2);
  const glm::dvec3 position = pointArg(L, 3);
  const double radius = numberArg(L, 4);
  // The fifth argument is required and must pass the integer range check.
  const int maxCount = intArg(L, 5);
  pushVertIDArrayOrNil(L, terrain->getVertsOfTypesWithinRadius(types, position, radius, maxCount));
  return 1;
}

int retrieveTrianglesWithinRadius(lua_State* L) {
  Terrain* terrain = self(L);
  const glm::dvec3 point = pointArg(L, 2);
  const double radius = numberArg(L, 3);
  const int maxLevel = intArg(L, 4);
  pushFaceArray(L, terrain->getFacesWithinRadius(point, radius, maxLevel));
  return 1;
}

int setSubdivisionFunction(lua_State* L) {
  Terrain* terrain = self(L);
  const int level = intArg(L, 2);
  // With levels = 20 the accepted range is 0 to 19.
  if (level < 0 || level >= terrain->levels) {
    throw LuaArgError(2, "level must be 0 to " + std::to_string(terrain->levels - 1) + ", got " +
                             std::to_string(level));
  }
  if (!lua_isnoneornil(L, 3) && !lua_isfunction(L, 3)) {
    vxbind::throwTypeError(L, 3, "function or nil");
  }
  // Wraps whatever is at argument 3; a missing or nil argument is passed on as a nil reference.
  terrain->setSubdivisionFunction(level, LuaRef::fromStack(L, 3));
  return 0;
}

int getVertWithID(lua_State* L) {
  Terrain* terrain = self(L);
  pushVert(L, terrain->getVert(idArg(L, 2)));
  return 1;
}

int getBiomeTagsForVertWithID(lua_State* L) {
  Terrain* terrain = self(L);
  const TerrainFaceVert* vert = terrain->getVert(idArg(L, 2));
  // Checked before generatorOf, so an unknown vertex or one without tags yields nil even on a
  // terrain without a generator.
  if (!vert || vert->biomeTags.empty()) {
    lua_pushnil(L);
    return 1;
  }
  const TerrainGenerator* generator = generatorOf(terrain);
  lua_createtable(L, 0, static_cast<int>(vert->biomeTags.size()));
  for (uint16_t tag : vert->biomeTags) {
    // Tags with the same name collapse into one key of the result table.
    const std::string& name = generator->biomeTagName(tag);
    lua_pushlstring(L, name.data(), name.size());
    lua_pushboolean(L, 1);
    lua_rawset(L, -3);
  }
  return 1;
}

int getFaceIDForNormalizedPointAtLevel(lua_State* L) {
  Terrain* terrain = self(L);
  const glm::dvec3 point = pointArg(L, 2);
  // Too high a level is clamped rather than refused: with levels = 20 a request for 25 uses 19.
  const int level = std::min(intArg(L, 3), terrain->levels - 1);
  vxbind::pushUniqueID(L, faceIDForDirectionAtLevel(point, level));
  return 1;
}

int printDebugInfo(lua_State* L) {
  Terrain* terrain = self(L);
  // Stops at whichever of the terrain's level count and kTerrainMaxLevels is smaller.
  for (int level = 0; level < terrain->levels && level < kTerrainMaxLevels; ++level) {
    VXLog("Triangle count at level:%d is:%d", level,
          static_cast<int>(terrain->facesByLevel[level].size()));
  }
  return 0;
}

void registerClasses(lua_State* L) {
  vxbind::Namespace global = vxbind::getGlobalNamespace(L);

  // Starts from the shared TerrainFaceVert registration every environment gets, then adds the
  // terrain-only members before closing the class and opening TerrainFace and Terrain in the same
  // chain.
  auto vertClass = registerTerrainFaceVertClass(global);
  registerTerrainFaceVertUniqueID(vertClass, false);
  registerTerrainFaceVertVectorProperty<&TerrainFaceVert::pos>(vertClass, "pos", false);
  registerTerrainFaceVertVectorProperty<&TerrainFaceVert::basePos>(vertClass, "basePos", false);
  registerTerrainFaceVertVectorProperty<&TerrainFaceVert::normalizedVert>(vertClass,
                                                                          "normalizedVert", false);
  registerTerrainFaceVertAltitude(vertClass, false);
  registerTerrainFaceVertIntProperty<&TerrainFaceVert::baseType>(vertClass, "baseType", false);
  registerTerrainFaceVertIntProperty<&TerrainFaceVert::fillObjectType>(vertClass,
                                                                       "fillObjectType", false);
  registerTerrainFaceVertGetExtraData(vertClass)
      .addProperty("offset", &vertOffset)
      .addFunction("getSharedState", &vertGetSharedState)
      .addFunction("getVariations", &vertGetVariations)
      .addFunction("getModifications", &vertGetModifications)
      .addProperty("material", &vertMaterial)
      .endClass()

      .beginClass<TerrainFace>("TerrainFace")
      .addProperty("level", &TerrainFace::level, false)
      .addProperty("uniqueID", &TerrainFace::uniqueID, false)
      .addProperty("steepness", &TerrainFace::steepness, false)
      .addProperty("minAltitude", &TerrainFace::minAltitude, false)
      .addProperty("maxAltitude", &TerrainFace::maxAltitude, false)
      .addProperty("centerNormalized", &TerrainFace::centerNormalized, false)
      .addProperty("parent", &TerrainFace::parent, false)
      .addProperty("parentSubdivisionIndex", &TerrainFace::parentSubdivisionIndex, false)
      .addFunction("getVert", &faceGetVert)
      .endClass()

      .beginClass<Terrain>("Terrain")
      .addFunction("getLoadedTerrainPointAtPoint", &getLoadedTerrainPointAtPoint)
      .addFunction("getHighestDetailTerrainPointAtPoint", &getHighestDetailTerrainPointAtPoint)
      .addFunction("getRawTerrainDataAtNormalizedPoint", &getRawTerrainDataAtNormalizedPoint)
      .addFunction("getBiomeTagsForNormalizedPoint", &getBiomeTagsForNormalizedPoint)
      .addFunction("getRainfallForNormalizedPoint", &getRainfallForNormalizedPoint)
      .addFunction("getTerrainNormalAtPoint", &getTerrainNormalAtPoint)
      .addFunction("terrainFaceIsFlat", &terrainFaceIsFlat)
      .addFunction("getFaceWithID", &getFaceWithID)
      .addFunction("getFaceForPoint", &getFaceForPoint)
      .addFunction("getFaceForPointWithStartFace", &getFaceForPointWithStartFace)
      .addFunction("getNeighborFace", &getNeighborFace)
      .addFunction("getFacesSharingVert", &getFacesSharingVert)
      .addFunction("getFacesInArea", &getFacesInArea)
      .addFunction("getNeighborVertsForVert", &getNeighborVertsForVert)
      .addFunction("getBaseTemperaturesForPoint", &getBaseTemperaturesForPoint)
      .addFunction("getVertsForMultiSelectAroundID", &getVertsForMultiSelectAroundID)
      .addFunction("getVertsForMultiSelectAroundPosition", &getVertsForMultiSelectAroundPosition)
      .addFunction("getNormalizedCenterForFaceID", &getNormalizedCenterForFaceID)
      .addFunction("getVertIDsWithinRadiusOfVertID", &getVertIDsWithinRadiusOfVertID)
      .addFunction("getClosestVertIDToPos", &getClosestVertIDToPos)
      .addFunction("closeVertIDWithinRadiusOfTypes", &closeVertIDWithinRadiusOfTypes)
      .addFunction("getVertIDsOfTypesWithinRadius", &getVertIDsOfTypesWithinRadius)
      .addFunction("retrieveTrianglesWithinRadius", &retrieveTrianglesWithinRadius)
      .addFunction("setSubdivisionFunction", &setSubdivisionFunction)
      .addFunction("getVertWithID", &getVertWithID)
      .addFunction("getBiomeTagsForVertWithID", &getBiomeTagsForVertWithID)
      .addFunction("getFaceIDForNormalizedPointAtLevel", &getFaceIDForNormalizedPointAtLevel)
      .addFunction("printDebugInfo", &printDebugInfo)
      .endClass();
}

}  // namespace

// The public entry point; all registration work stays in this file's unnamed namespace.
void Terrain::registerLuaClasses(lua_State* L) { registerClasses(L); }
