// The terrain map's cell mesh, built from cell tables made in the shared Lua state.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <lua.hpp>

#include "ViewTestSupport.h"
#include "scripting/bind/Bind.h"
#include "ui/TerrainMapMesh.h"

namespace {

// Runs `chunk` (which returns the cell table) and builds the mesh seen from (0, 0, 2), y up.
std::vector<TerrainMapVertex> meshOf(const std::string& chunk) {
  lua_State* L = ui_test::luaState();
  const int top = lua_gettop(L);
  EXPECT_EQ(luaL_loadstring(L, chunk.c_str()), 0) << lua_tostring(L, -1);
  EXPECT_EQ(lua_pcall(L, 0, 1, 0), 0) << lua_tostring(L, -1);
  std::vector<TerrainMapVertex> mesh;
  try {
    mesh = buildTerrainMapVertices(L, -1, glm::dvec3(0, 0, 2), glm::dvec3(0, 1, 0), nullptr);
  } catch (...) {
    lua_settop(L, top);
    throw;
  }
  lua_settop(L, top);
  return mesh;
}

const char* kCell = R"(
  return { { normalizedVert = vec3(0, 0, 1), normal = vec3(0, 0, 1), materialIndex = 3,
             offsetAltitude = 0.001, selected = %s,
             faceCenters = { vec3(0, -0.01, 1), vec3(0.01, 0, 1), vec3(-0.01, 0, 1), vec3(0, 0.01, 1) },
             faceNormals = { vec3(0, 0, 1), vec3(1, 0, 0), vec3(0, 0, 1), vec3(0, 0, 1) %s },
             faceAltitudes = { 0.002, 0.003, 0.004, 0.005 } } }
)";

std::string cell(const char* selected, const char* extraNormal = "") {
  char text[1024];
  std::snprintf(text, sizeof(text), kCell, selected, extraNormal);
  return text;
}

TEST(TerrainMapMesh, ACellFansOverItsFaceCentresInAngleOrder) {
  const auto mesh = meshOf(cell("true"));
  ASSERT_EQ(mesh.size(), 12u);  // four corners, four triangles
  const float unit = static_cast<float>(kTerrainMapScale * 0.01);
  // The corners by ascending angle about the centre: below, right, above, left (atan2 -pi/2 .. pi).
  const float expected[5][2] = {{0, -unit}, {unit, 0}, {0, unit}, {-unit, 0}, {0, -unit}};
  for (int k = 0; k < 4; ++k) {
    const TerrainMapVertex* t = &mesh[3 * k];
    EXPECT_FLOAT_EQ(t[0].position[0], 0.0f);
    EXPECT_FLOAT_EQ(t[0].position[1], 0.0f);
    EXPECT_NEAR(t[1].position[0], expected[k][0], 1e-2);
    EXPECT_NEAR(t[1].position[1], expected[k][1], 1e-2);
    EXPECT_NEAR(t[2].position[0], expected[k + 1][0], 1e-2) << "the last triangle closes to the first corner";
    EXPECT_NEAR(t[2].position[1], expected[k + 1][1], 1e-2);
    for (int v = 0; v < 3; ++v) EXPECT_EQ(t[v].position[2], 1.0f) << "every vertex of a selected cell";
    EXPECT_EQ(t[0].normal[2], 127);
    EXPECT_EQ(t[0].normal[3], 127);
  }
  EXPECT_FLOAT_EQ(mesh[0].position[3], static_cast<float>(0.001 * kTerrainMapAltitudeScale));
  // The right-hand corner (second triangle's first corner) keeps its own altitude and normal.
  EXPECT_FLOAT_EQ(mesh[4].position[3], static_cast<float>(0.003 * kTerrainMapAltitudeScale));
  EXPECT_EQ(mesh[4].normal[0], 127);
  EXPECT_EQ(meshOf(cell("false"))[5].position[2], 0.0f);
}

TEST(TerrainMapMesh, CellsWithoutFaceCentresOrATableGiveNothing) {
  EXPECT_TRUE(meshOf("return { { normalizedVert = vec3(0, 0, 1), normal = vec3(0, 0, 1), materialIndex = 0, "
                     "offsetAltitude = 0 } }")
                  .empty());
  EXPECT_TRUE(meshOf("return nil").empty());
  EXPECT_TRUE(meshOf("return 5").empty());
}

TEST(TerrainMapMesh, AFaceCentreWithoutItsNormalOrAltitudeIsAnError) {
  // Five centres, four normals.
  const std::string missingNormal =
      "local t = " + cell("true").substr(cell("true").find("return ") + 7) +
      " t[1].faceCenters[5] = vec3(0.01, 0.01, 1) t[1].faceAltitudes[5] = 0 return t";
  EXPECT_THROW(meshOf("local function f() " + missingNormal + " end return f()"), vxbind::LuaArgError);
  const std::string badAltitude = "local t = " + cell("true").substr(cell("true").find("return ") + 7) +
                                  " t[1].faceAltitudes[2] = 'high' return t";
  EXPECT_THROW(meshOf("local function f() " + badAltitude + " end return f()"), vxbind::LuaArgError);
}

TEST(TerrainMapMesh, NormalsBeyondUnitLengthSaturateInsteadOfWrappingAround) {
  // Seen from (0, 0, 2) towards the centre with y up, world axes are view axes.
  struct Case {
    const char* normal;
    int x, y, z;
  } cases[] = {
      {"vec3(1.01, 0, 0)", 127, 0, 0},   // just past what 127 times fits a signed byte
      {"vec3(0, -2, 0)", 0, -127, 0},
      {"vec3(0.3, 0.4, 300)", 38, 50, 127},
      {"vec3(0, 0, -1)", 0, 0, -127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.normal);
    const std::string n = c.normal;
    const auto mesh = meshOf("return { { normalizedVert = vec3(0, 0, 1), normal = " + n +
                             ", materialIndex = 0, offsetAltitude = 0,"
                             " faceCenters = { vec3(0, -0.01, 1), vec3(0.01, 0, 1), vec3(0, 0.01, 1) },"
                             " faceNormals = { " + n + ", " + n + ", " + n + " }, faceAltitudes = { 0, 0, 0 } } }");
    ASSERT_EQ(mesh.size(), 9u);
    for (const TerrainMapVertex& v : mesh) {  // the centre and the corners alike
      EXPECT_EQ(v.normal[0], c.x);
      EXPECT_EQ(v.normal[1], c.y);
      EXPECT_EQ(v.normal[2], c.z);
      EXPECT_EQ(v.normal[3], 127);
    }
  }
}

}  // namespace
