// The outline of a terrain vertex's cell, built from the faces of a real test terrain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include <glm/geometric.hpp>

#include "SharedTestWorld.h"
#include "foundation/LogCapture.h"
#include "scene/TerrainCellOutline.h"
#include "terrain/TerrainFace.h"

namespace {

// The test terrain split everywhere to level 3, made once for the binary.
terrain_test::TestServerTerrain& splitTerrain() {
  static std::unique_ptr<terrain_test::TestServerTerrain> terrain = [] {
    auto made = terrain_test::makeSharedWorldTerrain();
    terrain_test::subdivideEverywhereToLevel(*made, 3);
    return made;
  }();
  return *terrain;
}

// The leaf faces around a vertex of the terrain, copied as the renderer copies snapshot faces.
std::vector<OutlineFace> facesAround(VertID id) {
  std::vector<OutlineFace> faces;
  for (TerrainFace* face : splitTerrain().getFacesSharingVert(id)) {
    OutlineFace copy;
    copy.faceID = face->uniqueID;
    copy.level = face->level;
    for (size_t i = 0; i < 3; ++i) {
      copy.vertIDs[i] = face->verts[i]->uniqueID;
      copy.positions[i] = face->verts[i]->pos;
    }
    faces.push_back(copy);
  }
  std::sort(faces.begin(), faces.end(), [](auto& a, auto& b) { return a.faceID < b.faceID; });
  return faces;
}

// A vertex of the split terrain that is not a base vertex: a corner of a face around base vertex 3.
VertID splitVertex() {
  for (const OutlineFace& face : facesAround(3))
    for (VertID id : face.vertIDs)
      if (id != 3) return id;
  return 0;
}

glm::dvec3 pointAt(const CellOutline& outline, int vertex, const glm::dvec3& origin) {
  const float* p = outline.vertices.data() + size_t(vertex) * 3;
  return glm::dvec3(p[0], p[1], p[2]) / 100000.0 + origin;
}

glm::dvec3 centre(const OutlineFace& face) {
  return (face.positions[0] + face.positions[1] + face.positions[2]) / 3.0;
}

void expectNear(const glm::dvec3& a, const glm::dvec3& b, const char* what) {
  // Floats of render units a few hundred thousand from the origin: about 1e-7 world units.
  EXPECT_NEAR(glm::distance(a, b), 0.0, 1e-6) << what;
}

TEST(TerrainCellOutline, OutlinesACellOfFiveAndOfSixFaces) {
  struct Case {
    VertID vertex;
    size_t faces;
    int32_t vertexCount;
  };
  for (const Case& c : {Case{3, 5, 40}, Case{splitVertex(), 6, 48}}) {
    SCOPED_TRACE(c.vertex);
    const std::vector<OutlineFace> faces = facesAround(c.vertex);
    ASSERT_EQ(faces.size(), c.faces);
    // An origin near the cell, as the local player's position would be.
    const glm::dvec3 origin = faces[0].positions[0] * 1.0001;
    CellOutline outline;
    ASSERT_EQ(buildCellOutline(c.vertex, faces, origin, outline), CellOutlineResult::Built);
    EXPECT_EQ(outline.vertexCount, c.vertexCount);
    EXPECT_EQ(outline.vertices.size(), 144u);

    // The first segment: face D is the lowest ID, G its first corner other than the vertex, J the
    // next face (by ID) that has G.
    const OutlineFace& d = faces[0];
    size_t gCorner = d.vertIDs[0] == c.vertex ? 1 : 0;
    const VertID g = d.vertIDs[gCorner];
    const OutlineFace* j = nullptr;
    for (size_t k = 1; k < faces.size() && !j; ++k)
      if (std::count(faces[k].vertIDs.begin(), faces[k].vertIDs.end(), g)) j = &faces[k];
    ASSERT_NE(j, nullptr);
    const glm::dvec3 u = splitTerrain().getVert(c.vertex)->pos;
    const glm::dvec3 m = (u + d.positions[gCorner]) * 0.5;
    expectNear(pointAt(outline, 0, origin), centre(d), "centre of D");
    expectNear(pointAt(outline, 1, origin), m, "midpoint");
    expectNear(pointAt(outline, 2, origin), m, "midpoint again");
    expectNear(pointAt(outline, 3, origin), centre(*j), "centre of J");
    expectNear(pointAt(outline, 4, origin), 0.98 * u + 0.02 * centre(d), "inner D");
    expectNear(pointAt(outline, 5, origin), 0.98 * u + 0.02 * m, "inner midpoint");
    expectNear(pointAt(outline, 6, origin), 0.98 * u + 0.02 * m, "inner midpoint again");
    expectNear(pointAt(outline, 7, origin), 0.98 * u + 0.02 * centre(*j), "inner J");

    // The segments close around the cell: every face centre ends exactly two segments, and every
    // edge midpoint of the vertex is used by one segment.
    std::map<size_t, int> centreUses;
    for (int s = 0; s < c.vertexCount / 8; ++s) {
      for (int end : {0, 3}) {
        const glm::dvec3 p = pointAt(outline, s * 8 + end, origin);
        for (size_t f = 0; f < faces.size(); ++f)
          if (glm::distance(p, centre(faces[f])) < 1e-6) ++centreUses[f];
      }
    }
    ASSERT_EQ(centreUses.size(), faces.size());
    for (auto& [face, uses] : centreUses) EXPECT_EQ(uses, 2) << "face " << face;
  }
}

TEST(TerrainCellOutline, RefusesDeepFacesAndSmallFansAndLogsGaps) {
  foundation_test::LogCapture log;
  const VertID vertex = splitVertex();
  const std::vector<OutlineFace> six = facesAround(vertex);
  CellOutline untouched;
  untouched.vertices = {1.0f, 2.0f, 3.0f};
  untouched.vertexCount = 1;

  // A face deeper than level 22 aborts with the log line; the outline is left as it was.
  std::vector<OutlineFace> deep = six;
  deep[2].level = 23;
  CellOutline outline = untouched;
  EXPECT_EQ(buildCellOutline(vertex, deep, glm::dvec3(0.0), outline), CellOutlineResult::TooDeep);
  EXPECT_EQ(outline.vertices, untouched.vertices);
  EXPECT_EQ(outline.vertexCount, 1);
  EXPECT_TRUE(log.contains("ERROR:faceIDAndFace.second->level > 22"));

  // Four faces change nothing and report nothing.
  const size_t linesBefore = log.messages().size();
  std::vector<OutlineFace> four(six.begin(), six.begin() + 4);
  EXPECT_EQ(buildCellOutline(vertex, four, glm::dvec3(0.0), outline), CellOutlineResult::TooFewFaces);
  EXPECT_EQ(outline.vertexCount, 1);
  EXPECT_EQ(log.messages().size(), linesBefore);

  // With one face of six missing, its two outer corners have no second face: each is logged and
  // skipped, and the other four segments remain.
  std::vector<OutlineFace> gap = six;
  gap.erase(gap.begin() + 3);
  EXPECT_EQ(buildCellOutline(vertex, gap, glm::dvec3(0.0), outline), CellOutlineResult::Built);
  EXPECT_EQ(outline.vertexCount, 32);
  const auto lines = log.messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERROR:Couldn't find matching face for UI terrain mesh renderer."),
            2);
}

TEST(TerrainCellOutline, KeepsEverySegmentOfAVertexWithMoreThanSixFaces) {
  // Seven faces fanned around a vertex at (0, 0, 1): the list grows beyond its six segments.
  const int n = 7;
  std::vector<OutlineFace> faces;
  auto ring = [&](int i) {
    const double a = 2.0 * 3.14159265358979 * i / n;
    return glm::dvec3(0.01 * std::cos(a), 0.01 * std::sin(a), 1.0);
  };
  for (int i = 0; i < n; ++i) {
    OutlineFace face;
    face.faceID = FaceID(100 + i);
    face.level = 10;
    face.vertIDs = {1, VertID(10 + i), VertID(10 + (i + 1) % n)};
    face.positions = {glm::dvec3(0.0, 0.0, 1.0), ring(i), ring((i + 1) % n)};
    faces.push_back(face);
  }
  CellOutline outline;
  ASSERT_EQ(buildCellOutline(1, faces, glm::dvec3(0.0, 0.0, 1.0), outline), CellOutlineResult::Built);
  EXPECT_EQ(outline.vertexCount, 56);
  EXPECT_EQ(outline.vertices.size(), 168u);
  // The last segment is whole: its midpoint lies halfway to a ring vertex.
  const glm::dvec3 m = pointAt(outline, 6 * 8 + 1, glm::dvec3(0.0, 0.0, 1.0));
  EXPECT_NEAR(glm::length(m - glm::dvec3(0.0, 0.0, 1.0)), 0.005, 1e-7);
}

}  // namespace
