// The terrain map's cell mesh from the scripts' cell table of 2,000 cells (six face centres each),
// beside building the same vertices from C++ arrays: the same look-at, map scale, angle sort and
// fans, without reading Lua (aim: within 3x). Measured in one run; compare as a ratio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <lua.hpp>

#include "foundation/Hash.h"
#include "ui/TerrainMapMesh.h"
#include "ui/UIBenchSupport.h"

namespace {

constexpr int kCells = 2000;
constexpr int kCorners = 6;
const glm::dvec3 kPosition(0.0, 0.0, 1.5);
const glm::dvec3 kUp(0.0, 1.0, 0.0);

struct CellArrays {
  glm::dvec3 centre, normal;
  double altitude;
  glm::dvec3 corners[kCorners], normals[kCorners];
  double altitudes[kCorners];
};

// Cells sit on a grid 50 wide near the +z pole, 0.001 apart: i = 1999 is column 49, row 39, so
// (0.024, 0.019, 1) before normalising.
glm::dvec3 cellCentre(int i) {
  return glm::normalize(glm::dvec3((i % 50) * 0.001 - 0.025, (i / 50) * 0.001 - 0.02, 1.0));
}
// Six corners a sixth of a turn apart, turned by 0.3 radians, 0.0005 from the centre and put back
// on the unit sphere.
glm::dvec3 cornerOf(const glm::dvec3& c, int k) {
  const double a = k * 1.0471975511965976 + 0.3;
  return glm::normalize(c + glm::dvec3(std::cos(a), std::sin(a), 0.0) * 0.0005);
}

// Pushes the cell table; returns its stack index.
int pushCellTable(lua_State* L) {
  // Sets the global vec3 that every cell chunk below calls; a load or run error is thrown with
  // Lua's message.
  if (luaL_dostring(L, "local vxm = vxrequire('common/vxm') vec3 = vxm.vec3") != 0) {
    throw std::runtime_error(lua_tostring(L, -1));
  }
  lua_createtable(L, kCells, 0);
  const int table = lua_gettop(L);
  for (int i = 0; i < kCells; ++i) {
    const glm::dvec3 c = cellCentre(i);
    // std::to_string prints six decimals, so the Lua coordinates are rounded; the 0.0005 corner
    // offset keeps them distinct.
    std::string code = "return { normalizedVert = vec3(" + std::to_string(c.x) + "," + std::to_string(c.y) + "," +
                       std::to_string(c.z) + "), normal = vec3(0, 0, 1), materialIndex = 1, offsetAltitude = 0.001," +
                       " selected = false, faceCenters = {";
    for (int k = 0; k < kCorners; ++k) {
      const glm::dvec3 p = cornerOf(c, k);
      code += "vec3(" + std::to_string(p.x) + "," + std::to_string(p.y) + "," + std::to_string(p.z) + "),";
    }
    code += "}, faceNormals = {";
    for (int k = 0; k < kCorners; ++k) code += "vec3(0, 0, 1),";
    code += "}, faceAltitudes = {";
    for (int k = 0; k < kCorners; ++k) code += "0.002,";
    code += "} }";
    // Each chunk leaves its one returned table on top, and lua_rawseti pops it into slot i + 1, so
    // the table is a sequence from 1 to kCells.
    if (luaL_dostring(L, code.c_str()) != 0) throw std::runtime_error(lua_tostring(L, -1));
    lua_rawseti(L, table, i + 1);
  }
  return table;
}

void BM_TerrainMapCellsFromLua(benchmark::State& state) {
  lua_State* L = ui_bench::benchCache().environment->state();
  // The table stays on the shared Lua stack across all iterations, and the saved top lets
  // lua_settop remove it afterwards.
  const int top = lua_gettop(L);
  const int table = pushCellTable(L);
  for (auto _ : state) {
    std::vector<TerrainMapVertex> mesh = buildTerrainMapVertices(L, table, kPosition, kUp, nullptr);
    benchmark::DoNotOptimize(mesh.data());
  }
  lua_settop(L, top);
}
BENCHMARK(BM_TerrainMapCellsFromLua);

void BM_TerrainMapCellsFromArrays(benchmark::State& state) {
  // Inputs are built outside the timed loop, so only the mesh building is measured.
  std::vector<CellArrays> cells(kCells);
  for (int i = 0; i < kCells; ++i) {
    CellArrays& cell = cells[i];
    cell.centre = cellCentre(i);
    cell.normal = glm::dvec3(0, 0, 1);
    cell.altitude = 0.001;
    for (int k = 0; k < kCorners; ++k) {
      cell.corners[k] = cornerOf(cell.centre, k);
      cell.normals[k] = glm::dvec3(0, 0, 1);
      cell.altitudes[k] = 0.002;
    }
  }
  for (auto _ : state) {
    std::vector<TerrainMapVertex> mesh;
    const glm::mat4 view = glm::lookAt(glm::vec3(kPosition), glm::vec3(0.0f), glm::vec3(kUp));
    glm::mat4 scale(1.0f);
    scale[0][0] = scale[1][1] = static_cast<float>(kTerrainMapScale);
    const glm::mat4 map = scale * view;
    // The view's upper 3x3 part rotates the normals without its translation.
    const glm::mat3 rotation(view);
    std::vector<double> angles(kCorners);
    std::vector<uint32_t> order(kCorners);
    for (const CellArrays& cell : cells) {
      const glm::vec4 c = map * glm::vec4(glm::vec3(cell.centre), 1.0f);
      const glm::vec3 n = rotation * glm::vec3(cell.normal);
      // The fourth position slot holds the scaled altitude and z is zero; normals are packed as
      // signed bytes, so a unit z gives 127.
      TerrainMapVertex centre{{c.x, c.y, 0.0f, static_cast<float>(cell.altitude * kTerrainMapAltitudeScale)},
                              {static_cast<int8_t>(n.x * 127.0f), static_cast<int8_t>(n.y * 127.0f),
                               static_cast<int8_t>(n.z * 127.0f), 127},
                              {0, 0, 0, 0}};
      TerrainMapVertex corners[kCorners];
      for (int k = 0; k < kCorners; ++k) {
        const glm::vec4 p = map * glm::vec4(glm::vec3(cell.corners[k]), 1.0f);
        const glm::vec3 cn = rotation * glm::vec3(cell.normals[k]);
        // Each corner starts as a copy of the centre, so any field not overwritten here keeps the
        // centre's value.
        corners[k] = centre;
        corners[k].position[0] = p.x;
        corners[k].position[1] = p.y;
        corners[k].position[3] = static_cast<float>(cell.altitudes[k] * kTerrainMapAltitudeScale);
        corners[k].normal[0] = static_cast<int8_t>(cn.x * 127.0f);
        corners[k].normal[1] = static_cast<int8_t>(cn.y * 127.0f);
        corners[k].normal[2] = static_cast<int8_t>(cn.z * 127.0f);
        // The corner's angle around the centre in the map plane decides its place in the fan.
        angles[k] = std::atan2(p.y - c.y, p.x - c.x);
        order[k] = static_cast<uint32_t>(k);
      }
      sortIndicesByValue(angles, order, 0, kCorners - 1);
      // Six triangles per cell, each the centre and two neighbouring corners; (k + 1) % kCorners
      // closes the fan with the last and first corners, giving 2,000 × 18 = 36,000 vertices.
      for (int k = 0; k < kCorners; ++k) {
        mesh.push_back(centre);
        mesh.push_back(corners[order[k]]);
        mesh.push_back(corners[order[(k + 1) % kCorners]]);
      }
    }
    benchmark::DoNotOptimize(mesh.data());
  }
}
BENCHMARK(BM_TerrainMapCellsFromArrays);

}  // namespace
