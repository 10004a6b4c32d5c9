/*
 * Walks a Lua table of terrain cells and emits one triangle fan per cell into a single flat vertex
 * list, projecting points through a look-at view scaled in x and y. Each cell yields a centre
 * vertex carrying the selection flag, scaled altitude, view-space normal and packed material
 * colour. Its face centres become corner vertices copied from that centre with their own position,
 * altitude and normal. The field readers work on the table at the top of the Lua stack and throw a
 * Lua argument error on a wrong type, so every getfield must stay paired with its pop.
 */
#include "ui/TerrainMapMesh.h"

#include <cmath>
#include <string>

#include <lua.hpp>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>

#include "foundation/Hash.h"
#include "render/ObjectVertices.h"
#include "scripting/LuaVectors.h"
#include "scripting/bind/Bind.h"
#include "terrain/MaterialTable.h"

namespace {

// A face centre after projection: its map xy, its view-space normal and its altitude before
// scaling.
struct Corner {
  glm::vec2 xy;
  glm::vec3 normal;
  double altitude;
};

// Every field error is reported against argument 2, whichever field failed.
[[noreturn]] void fieldError(const std::string& message) { throw vxbind::LuaArgError(2, message); }

// The vec3 in field `name` of the table on top of the stack.
glm::dvec3 readVec3Field(lua_State* L, const char* name) {
  lua_getfield(L, -1, name);
  double v[3];
  if (!luaTryReadDoubles(L, -1, v, 3)) fieldError(std::string("vec3 expected for ") + name);
  lua_pop(L, 1);
  return {v[0], v[1], v[2]};
}

double readNumberField(lua_State* L, const char* name) {
  lua_getfield(L, -1, name);
  if (lua_type(L, -1) != LUA_TNUMBER) fieldError(std::string("number expected for ") + name);
  const double value = lua_tonumber(L, -1);
  lua_pop(L, 1);
  return value;
}

// Script normals need not be of unit length: encodeVector saturates a component beyond +-1, whose
// product with 127 would not fit a signed byte.
void setNormal(int8_t out[4], const glm::vec3& n) {
  encodeVector(n, out);
  out[3] = 127;
}

}  // namespace

std::vector<TerrainMapVertex> buildTerrainMapVertices(lua_State* L, int facesIndex, const glm::dvec3& position,
                                                      const glm::dvec3& up, const MaterialTable* materials) {
  std::vector<TerrainMapVertex> vertices;
  if (!lua_istable(L, facesIndex)) return vertices;
  // A relative index is made absolute because lua_next and the pushes below move the top.
  // Pseudo-indices at or below LUA_REGISTRYINDEX are kept as they are. For example, top 3 and
  // index -1 give 3.
  const int faces = facesIndex < 0 && facesIndex > LUA_REGISTRYINDEX ? lua_gettop(L) + facesIndex + 1 : facesIndex;
  const glm::mat4 view = glm::lookAt(glm::vec3(position), glm::vec3(0.0f), glm::vec3(up));
  glm::mat4 scale(1.0f);
  // Only x and y are scaled; z of the projected point is never stored.
  scale[0][0] = static_cast<float>(kTerrainMapScale);
  scale[1][1] = static_cast<float>(kTerrainMapScale);
  const glm::mat4 map = scale * view;
  // The upper-left 3x3 of the view turns normals into view space without its translation.
  const glm::mat3 rotation(view);

  std::vector<Corner> corners;
  std::vector<double> angles;
  std::vector<uint32_t> order;
  // A nil key starts the traversal. Each step pushes key and value, with the value at -1.
  lua_pushnil(L);
  while (lua_next(L, faces) != 0) {
    if (!lua_istable(L, -1)) fieldError("cell table expected");
    TerrainMapVertex centre{};
    const glm::vec4 c = map * glm::vec4(glm::vec3(readVec3Field(L, "normalizedVert")), 1.0f);
    lua_getfield(L, -1, "selected");
    const float selected = lua_toboolean(L, -1) ? 1.0f : 0.0f;
    lua_pop(L, 1);
    const glm::vec3 centreNormal = rotation * glm::vec3(readVec3Field(L, "normal"));
    lua_getfield(L, -1, "materialIndex");
    if (lua_type(L, -1) != LUA_TNUMBER) fieldError("integer expected for materialIndex");
    const auto materialIndex = static_cast<int32_t>(lua_tointeger(L, -1));
    lua_pop(L, 1);
    // Without a table, or for an index the table does not know, the colour packs as 0.
    const VXMaterial* material = materials ? materials->materialWithIndex(materialIndex) : nullptr;
    const uint32_t packed = material ? material->packedColor : 0u;
    centre.position[0] = c.x;
    centre.position[1] = c.y;
    centre.position[2] = selected;
    centre.position[3] = static_cast<float>(readNumberField(L, "offsetAltitude") * kTerrainMapAltitudeScale);
    setNormal(centre.normal, centreNormal);
    // The packed colour is split low byte first: material[k] holds bits 8k to 8k+7.
    for (int k = 0; k < 4; ++k) centre.material[k] = static_cast<uint8_t>(packed >> (8 * k));

    corners.clear();
    lua_getfield(L, -1, "faceCenters");
    lua_getfield(L, -2, "faceNormals");
    lua_getfield(L, -3, "faceAltitudes");
    // After the three getfields the arrays sit in the top three slots. Absolute indices keep them
    // fixed while the loop pushes.
    const int centres = lua_gettop(L) - 2, normals = centres + 1, altitudes = centres + 2;
    if (lua_istable(L, centres)) {
      for (int i = 1;; ++i) {
        lua_rawgeti(L, centres, i);
        if (lua_isnil(L, -1)) {
          lua_pop(L, 1);
          break;
        }
        double p[3], n[3];
        if (!luaTryReadDoubles(L, -1, p, 3)) fieldError("vec3 expected in faceCenters");
        lua_pop(L, 1);
        // Checked only once a face centre exists, so a cell without faceCenters needs neither of
        // the other arrays.
        if (!lua_istable(L, normals) || !lua_istable(L, altitudes)) {
          fieldError("faceNormals and faceAltitudes expected beside faceCenters");
        }
        lua_rawgeti(L, normals, i);
        if (!luaTryReadDoubles(L, -1, n, 3)) fieldError("vec3 expected in faceNormals[" + std::to_string(i) + "]");
        lua_pop(L, 1);
        lua_rawgeti(L, altitudes, i);
        if (lua_type(L, -1) != LUA_TNUMBER) fieldError("number expected in faceAltitudes[" + std::to_string(i) + "]");
        const double altitude = lua_tonumber(L, -1);
        lua_pop(L, 1);
        const glm::vec4 corner = map * glm::vec4(glm::vec3(p[0], p[1], p[2]), 1.0f);
        corners.push_back({glm::vec2(corner.x, corner.y), rotation * glm::vec3(n[0], n[1], n[2]), altitude});
      }
    }
    // Pops the three arrays, leaving the cell table on top for the reads that follow.
    lua_pop(L, 3);

    const int n = static_cast<int>(corners.size());
    angles.resize(static_cast<size_t>(n));
    order.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      // This is the corner's angle about the centre on the map, and sorting by it orders the
      // corners around the centre.
      angles[i] = std::atan2(corners[i].xy.y - c.y, corners[i].xy.x - c.x);
      order[i] = static_cast<uint32_t>(i);
    }
    // After the sort, order lists corner indices by rising angle.
    sortIndicesByValue(angles, order, 0, n - 1);
    auto cornerVertex = [&](const Corner& k) {
      // Each corner vertex keeps the centre's selection flag and material.
      TerrainMapVertex v = centre;
      v.position[0] = k.xy.x;
      v.position[1] = k.xy.y;
      v.position[3] = static_cast<float>(k.altitude * kTerrainMapAltitudeScale);
      setNormal(v.normal, k.normal);
      return v;
    };
    for (int k = 0; k < n; ++k) {
      vertices.push_back(centre);
      vertices.push_back(cornerVertex(corners[order[k]]));
      // The wrap (k + 1) % n closes the fan. For example, six corners give 6 triangles and 18
      // vertices, while a cell with no face centres adds none.
      vertices.push_back(cornerVertex(corners[order[(k + 1) % n]]));
    }
    lua_pop(L, 1);  // the value; the key stays for lua_next
  }
  return vertices;
}
