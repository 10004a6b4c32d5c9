#pragma once
// The cell mesh of the terrain map view: one coloured polygon per terrain vertex (a cell), fanned
// from the vertex over the centres of the faces around it, seen from above a position on the
// planet. Built on the main thread from the scripts' cell table.
//
// The cell table is a Lua table whose keys are not used; each value is a table with
//   normalizedVert (vec3)  the cell centre on the unit sphere
//   normal (vec3)          the normal at the centre
//   materialIndex (int)    a material of the material table (an unknown one packs as 0)
//   offsetAltitude (num)   the centre's altitude
//   selected (bool)        marks the cell
//   faceCenters, faceNormals, faceAltitudes   arrays (from 1 to the first nil face centre) of the
//                          surrounding faces' centres, normals and altitudes
// A cell with k face centres gives k triangles (centre, corner, next corner), the corners sorted
// by their angle about the centre on the map, the last closing back to the first.

#include <cstdint>
#include <vector>

#include <glm/vec3.hpp>

struct lua_State;
class MaterialTable;

struct TerrainMapVertex {
  float position[4];     // map x, map y, selected (1 or 0), altitude x 838860.8
  int8_t normal[4];      // view-space normal x 127, truncated; then 127
  uint8_t material[4];   // the cell's packed material
};
static_assert(sizeof(TerrainMapVertex) == 24);

// Map units per unit of the planet's radius in x and y, and per unit of altitude.
inline constexpr double kTerrainMapScale = 8388608.0 / 50.0;         // 167772.16
inline constexpr double kTerrainMapAltitudeScale = 8388608.0 / 10.0;  // 838860.8

// The mesh of the cell table at `facesIndex`, seen from `position` towards the planet's centre with
// `up` (a look-at in single precision). Empty when the value there is not a table. A field of the
// wrong type, or a face centre without its normal or altitude, throws vxbind::LuaArgError (the
// script call's error); nothing is returned then.
std::vector<TerrainMapVertex> buildTerrainMapVertices(lua_State* L, int facesIndex, const glm::dvec3& position,
                                                      const glm::dvec3& up, const MaterialTable* materials);
