// The terrain map view in the application's frame: a cell drawn in its material's colour about
// the view's middle, shader changes, rejected cells and the description.

#include <gtest/gtest.h>

#include <fmt/printf.h>

#include "render/CacheTestSupport.h"
#include "terrain/MaterialTable.h"
#include "ui/VXTerrainMapView.h"
#include "ui/ViewFrameHarness.h"

namespace ui_test {
namespace {

// Each test starts with a 300 x 300 terrain map view placed at (0, 0, 2), y up, showing one square
// cell of the cache's last material.
class TerrainMapViewTest : public ViewFrameTest {
 protected:
  void SetUp() override {
    ViewFrameTest::SetUp();
    globals.insert(globals.end(), {"map", "cellMaterial", "cellsWith"});
    // The material comes from the shared render cache's table, so the cell's colour is the one the
    // renderer loads; the last entry of the map is used.
    const MaterialTable* table = render_test::sharedCache().cache->materialTable;
    ASSERT_NE(table, nullptr);
    ASSERT_FALSE(table->materials().empty());
    material = &table->materials().rbegin()->second;
    run("cellMaterial = " + std::to_string(material->index));
    // cellsWith builds one cell with four face centres at (+-d, +-d) around the view's centre and
    // takes the face normals from the caller, so passing a short list makes the cell malformed.
    run(R"lua(
      function cellsWith(normals)
        local d = 0.0005
        return { { normalizedVert = vec3(0, 0, 1), normal = vec3(0, 0, 1), materialIndex = cellMaterial,
                   offsetAltitude = 0, selected = false,
                   faceCenters = { vec3(d, d, 1), vec3(-d, d, 1), vec3(-d, -d, 1), vec3(d, -d, 1) },
                   faceNormals = normals, faceAltitudes = { 0, 0, 0, 0 } } }
      end
      map = TerrainMapView.new(screen)
      map.size = vec2(300, 300)
      map:setLocation(vec3(0, 0, 2), cellsWith({ vec3(0, 0, 1), vec3(0, 0, 1), vec3(0, 0, 1), vec3(0, 0, 1) }),
                      vec3(0, 1, 0))
    )lua");
  }
  const VXMaterial* material = nullptr;
};

TEST_F(TerrainMapViewTest, ACellShowsItsMaterialAboutTheMiddleOfTheView) {
  auto* map = static_cast<VXTerrainMapView*>(viewNamed("map"));
  // Four face centres give four fan triangles of three vertices each.
  ASSERT_EQ(map->vertices.size(), 12u);
  ASSERT_TRUE(harness->runFrame());
  const TargetPixels pixels = frameAndRead();
  // The cell spans +-0.0005 x 167772.16 (about 84) map units about the view's middle.
  const glm::vec4 expected(material->packedColor & 0xFF, (material->packedColor >> 8) & 0xFF,
                           (material->packedColor >> 16) & 0xFF, 255.0f);
  ASSERT_GT(expected.r + expected.g + expected.b, 30.0f) << "a material that shows against black";
  for (const glm::dvec2 p : {glm::dvec2(0, 0), glm::dvec2(60, -60), glm::dvec2(-70, 40)}) {
    const glm::vec4 got = pixels.atTreePoint(p.x, p.y);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], expected[k] / 255.0f, 2.0f / 255.0f) << p.x << "," << p.y;
  }
  // Pixels beyond the cell's roughly 84-unit half width show the black clear colour.
  EXPECT_EQ(pixels.atTreePoint(100, 0), glm::vec4(0, 0, 0, 1)) << "outside the cell";
  EXPECT_EQ(pixels.atTreePoint(0, -100), glm::vec4(0, 0, 0, 1)) << "outside the cell";

  // The same shader keeps the drawable; another drops it.
  VXDrawable* drawable = map->drawable.get();
  ASSERT_NE(drawable, nullptr);
  run("map:setShader('terrainMapView')");
  EXPECT_EQ(map->drawable.get(), drawable);
  run("map:setShader('colorView')");
  EXPECT_EQ(map->drawable, nullptr);
}

TEST_F(TerrainMapViewTest, AMalformedCellIsAScriptErrorAndKeepsTheMesh) {
  auto* map = static_cast<VXTerrainMapView*>(viewNamed("map"));
  // Four centres with a single normal make the builder fail at the second normal; pcall hands the
  // message back to the script as the second result.
  const std::string error = eval(
      "select(2, pcall(function() map:setLocation(vec3(0, 0, 2), cellsWith({ vec3(0, 0, 1) }), vec3(0, 1, 0)) end))");
  EXPECT_NE(error.find("faceNormals[2]"), std::string::npos) << error;
  // The failed call leaves the 12 vertices from SetUp in place.
  EXPECT_EQ(map->vertices.size(), 12u);
  // A nil cell table is accepted and clears the mesh.
  run("map:setLocation(vec3(0, 0, 2), nil, vec3(0, 1, 0))");
  EXPECT_TRUE(map->vertices.empty());
  EXPECT_EQ(eval("map:getDescription()"),
            fmt::sprintf("VXTerrainMapView %p (300.00,300.00) \nsubviews:\n", static_cast<void*>(map)));
  EXPECT_EQ(eval("map.masksEvents"), "true");
}

}  // namespace
}  // namespace ui_test
