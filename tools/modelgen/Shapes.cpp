/*
 * Builds Primitive vertex and index lists for simple solids, and every vertex goes through
 * addVertex, which pushes it and returns its index. Solids are made of two pieces: addQuad for
 * flat four-cornered faces and the local addDisc for fan-shaped caps, and both append to the same
 * primitive so earlier indices stay valid. Every angle goes through ringPoint, where a growing
 * angle runs counter-clockwise seen from +y, and each builder orders its indices from that so
 * fronts face out. Vertices are shared only where a builder indexes them again itself: sphere
 * rows, the tuft rim and grid points.
 */
#include "Shapes.h"

#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/constants.hpp>

namespace modelgen {
namespace {

uint32_t addVertex(Primitive& primitive, const glm::vec3& position, const glm::vec3& normal, const glm::vec2& uv) {
  Vertex vertex;
  vertex.position = position;
  vertex.normal = normal;
  vertex.uv = uv;
  primitive.vertices.push_back(vertex);
  return static_cast<uint32_t>(primitive.vertices.size() - 1);
}

Primitive emptyPrimitive(const std::string& material) {
  Primitive primitive;
  primitive.material = material;
  primitive.texCoords = true;
  return primitive;
}

// A point of a ring around +y; the angle runs so that quads from a lower to a higher ring,
// in ring order, face outward.
glm::vec3 ringPoint(float radius, float angle, float y) {
  // Angle 0 gives (radius, y, 0) and a quarter turn gives (0, y, -radius).
  return glm::vec3(radius * std::cos(angle), y, -radius * std::sin(angle));
}

// Each segment appends its own two rim vertices, so a disc adds 1 + 2 * segments vertices; the UVs
// place the rim on the circle of radius 0.5 about (0.5, 0.5).
void addDisc(Primitive& primitive, const glm::vec3& centre, float radius, int segments, bool up) {
  const glm::vec3 normal(0.0f, up ? 1.0f : -1.0f, 0.0f);
  const uint32_t middle = addVertex(primitive, centre, normal, glm::vec2(0.5f));
  for (int i = 0; i < segments; ++i) {
    const float a0 = glm::two_pi<float>() * i / segments;
    const float a1 = glm::two_pi<float>() * (i + 1) / segments;
    const glm::vec3 p0 = centre + ringPoint(radius, a0, 0.0f);
    const glm::vec3 p1 = centre + ringPoint(radius, a1, 0.0f);
    const uint32_t v0 = addVertex(primitive, p0, normal, glm::vec2(0.5f + 0.5f * std::cos(a0), 0.5f + 0.5f * std::sin(a0)));
    const uint32_t v1 = addVertex(primitive, p1, normal, glm::vec2(0.5f + 0.5f * std::cos(a1), 0.5f + 0.5f * std::sin(a1)));
    // The rim runs counter-clockwise seen from above, so (middle, v0, v1) faces +y and the swapped
    // order faces -y.
    if (up) primitive.indices.insert(primitive.indices.end(), {middle, v0, v1});
    else primitive.indices.insert(primitive.indices.end(), {middle, v1, v0});
  }
}

}  // namespace

void addQuad(Primitive& primitive, const glm::vec3& a, const glm::vec3& b, const glm::vec3& c, const glm::vec3& d) {
  // The normal comes only from the edges at a, so it fits all four corners only if they are
  // coplanar; it points to the side from which a, b, c, d run counter-clockwise.
  const glm::vec3 normal = glm::normalize(glm::cross(b - a, d - a));
  const uint32_t first = addVertex(primitive, a, normal, glm::vec2(0.0f, 0.0f));
  addVertex(primitive, b, normal, glm::vec2(1.0f, 0.0f));
  addVertex(primitive, c, normal, glm::vec2(1.0f, 1.0f));
  addVertex(primitive, d, normal, glm::vec2(0.0f, 1.0f));
  primitive.indices.insert(primitive.indices.end(), {first, first + 1, first + 2, first, first + 2, first + 3});
}

Primitive boxPrimitive(const std::string& material, const glm::vec3& halfExtents, const glm::vec3& centre) {
  // Per face: its normal, and two axes u, v with u x v = normal.
  const glm::vec3 faces[6][3] = {
      {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}},  {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
      {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}},  {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}},
      {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},   {{0, 0, -1}, {-1, 0, 0}, {0, 1, 0}},
  };
  Primitive primitive = emptyPrimitive(material);
  for (const auto& face : faces) {
    // Each table axis is a unit axis, so the product picks one half extent: on the +x face n =
    // (hx, 0, 0), u = (0, 0, -hz), v = (0, hy, 0).
    const glm::vec3 n = face[0] * halfExtents, u = face[1] * halfExtents, v = face[2] * halfExtents;
    // The corners go round u then v, so cross(b - a, d - a) = 4 (u x v) points along n and the
    // normal is outward; faces share no corners, giving 24 vertices and 36 indices.
    addQuad(primitive, centre + n - u - v, centre + n + u - v, centre + n + u + v, centre + n - u + v);
  }
  return primitive;
}

Primitive cylinderPrimitive(const std::string& material, float radius, float height, int segments,
                            const glm::vec3& baseCentre) {
  Primitive primitive = emptyPrimitive(material);
  for (int i = 0; i < segments; ++i) {
    const float a0 = glm::two_pi<float>() * i / segments;
    const float a1 = glm::two_pi<float>() * (i + 1) / segments;
    const uint32_t first = static_cast<uint32_t>(primitive.vertices.size());
    const float u0 = static_cast<float>(i) / segments, u1 = static_cast<float>(i + 1) / segments;
    // Normals are the unit radial direction at each angle, not the flat face normal, so the side
    // shades smoothly; u runs 0 to 1 and the last quad ends at u = 1 on its own vertices.
    addVertex(primitive, baseCentre + ringPoint(radius, a0, 0.0f), ringPoint(1.0f, a0, 0.0f), glm::vec2(u0, 0.0f));
    addVertex(primitive, baseCentre + ringPoint(radius, a1, 0.0f), ringPoint(1.0f, a1, 0.0f), glm::vec2(u1, 0.0f));
    addVertex(primitive, baseCentre + ringPoint(radius, a1, height), ringPoint(1.0f, a1, 0.0f), glm::vec2(u1, 1.0f));
    addVertex(primitive, baseCentre + ringPoint(radius, a0, height), ringPoint(1.0f, a0, 0.0f), glm::vec2(u0, 1.0f));
    // The corners run base a0, base a1, top a1, top a0, from the lower ring to the higher, which
    // faces outward by ringPoint's rule.
    primitive.indices.insert(primitive.indices.end(), {first, first + 1, first + 2, first, first + 2, first + 3});
  }
  // The caps follow the side, so there are 4 * segments + 2 * (1 + 2 * segments) vertices; 8
  // segments give 66.
  addDisc(primitive, baseCentre + glm::vec3(0.0f, height, 0.0f), radius, segments, true);
  addDisc(primitive, baseCentre, radius, segments, false);
  return primitive;
}

Primitive conePrimitive(const std::string& material, float radius, float height, int segments,
                        const glm::vec3& baseCentre) {
  Primitive primitive = emptyPrimitive(material);
  const glm::vec3 apex = baseCentre + glm::vec3(0.0f, height, 0.0f);
  for (int i = 0; i < segments; ++i) {
    const float a0 = glm::two_pi<float>() * i / segments;
    const float a1 = glm::two_pi<float>() * (i + 1) / segments;
    const float am = 0.5f * (a0 + a1);
    auto slantNormal = [&](float angle) {
      // (height * radial, radius) is perpendicular to the slant edge (-radius * radial, height);
      // with radius 1 and height 1 it is (cos a, 1, -sin a) / sqrt(2), leaning 45 degrees.
      return glm::normalize(ringPoint(height, angle, 0.0f) + glm::vec3(0.0f, radius, 0.0f));
    };
    const uint32_t first = static_cast<uint32_t>(primitive.vertices.size());
    addVertex(primitive, baseCentre + ringPoint(radius, a0, 0.0f), slantNormal(a0), glm::vec2(0.0f, 0.0f));
    addVertex(primitive, baseCentre + ringPoint(radius, a1, 0.0f), slantNormal(a1), glm::vec2(1.0f, 0.0f));
    // The apex is repeated for each triangle and takes the normal at the segment's middle angle,
    // since no single normal fits every side there.
    addVertex(primitive, apex, slantNormal(am), glm::vec2(0.5f, 1.0f));
    primitive.indices.insert(primitive.indices.end(), {first, first + 1, first + 2});
  }
  // Only the base is capped, facing down.
  addDisc(primitive, baseCentre, radius, segments, false);
  return primitive;
}

Primitive spherePrimitive(const std::string& material, float radius, int rings, int segments,
                          const glm::vec3& centre) {
  Primitive primitive = emptyPrimitive(material);
  // Rows 1 .. rings - 1 of shared vertices between the poles.
  auto rowStart = [&](int row) { return static_cast<uint32_t>(2 + (row - 1) * segments); };
  // Vertex 0 is the north pole and 1 the south, so row 1 starts at index 2; rings = 4 and segments
  // = 8 give 26 vertices and rowStart(3) = 18, and rings must be at least 2 for rowStart(rings -
  // 1) to be a row.
  addVertex(primitive, centre + glm::vec3(0.0f, radius, 0.0f), glm::vec3(0.0f, 1.0f, 0.0f), glm::vec2(0.5f, 1.0f));
  addVertex(primitive, centre - glm::vec3(0.0f, radius, 0.0f), glm::vec3(0.0f, -1.0f, 0.0f), glm::vec2(0.5f, 0.0f));
  for (int row = 1; row < rings; ++row) {
    const float polar = glm::pi<float>() * row / rings;
    for (int i = 0; i < segments; ++i) {
      const float angle = glm::two_pi<float>() * i / segments;
      // y = cos(polar) puts row 1 nearest +y; the unit direction is both the offset scaled by
      // radius and the normal.
      const glm::vec3 direction = ringPoint(std::sin(polar), angle, std::cos(polar));
      addVertex(primitive, centre + direction * radius, direction,
                glm::vec2(static_cast<float>(i) / segments, 1.0f - static_cast<float>(row) / rings));
    }
  }
  for (int i = 0; i < segments; ++i) {
    // next wraps to 0 in the last column, so each ring closes on its first vertex.
    const uint32_t next = static_cast<uint32_t>((i + 1) % segments);
    // The top fan follows the counter-clockwise ring order to face up, and the bottom fan below
    // reverses it to face down.
    primitive.indices.insert(primitive.indices.end(), {0, rowStart(1) + i, rowStart(1) + next});
    primitive.indices.insert(primitive.indices.end(), {1, rowStart(rings - 1) + next, rowStart(rings - 1) + i});
    for (int row = 1; row + 1 < rings; ++row) {
      const uint32_t upperA = rowStart(row) + i, upperB = rowStart(row) + next;
      const uint32_t lowerA = rowStart(row + 1) + i, lowerB = rowStart(row + 1) + next;
      // Quads run from the lower row to the upper one, which faces outward by ringPoint's rule.
      primitive.indices.insert(primitive.indices.end(), {lowerA, lowerB, upperB, lowerA, upperB, upperA});
    }
  }
  return primitive;
}

Primitive tuftPrimitive(const std::string& material, float radius, float height, int segments) {
  // This skips emptyPrimitive, so texCoords keeps Primitive's own default even though UVs are
  // filled in.
  Primitive primitive;
  primitive.material = material;
  // The centre is raised to height and the rim lies at y = 0 round the origin; rim normals use
  // conePrimitive's slant, and the centre's points straight up.
  addVertex(primitive, glm::vec3(0.0f, height, 0.0f), glm::vec3(0.0f, 1.0f, 0.0f), glm::vec2(0.5f));
  for (int i = 0; i < segments; ++i) {
    const float angle = glm::two_pi<float>() * i / segments;
    addVertex(primitive, ringPoint(radius, angle, 0.0f), glm::normalize(ringPoint(height, angle, radius)),
              glm::vec2(0.5f + 0.5f * std::cos(angle), 0.5f + 0.5f * std::sin(angle)));
  }
  for (int i = 0; i < segments; ++i) {
    // The modulo closes the fan: with 6 segments the last triangle is (0, 6, 1).
    primitive.indices.insert(primitive.indices.end(),
                             {0, static_cast<uint32_t>(1 + i), static_cast<uint32_t>(1 + (i + 1) % segments)});
  }
  return primitive;
}

Primitive gridPrimitive(const std::string& material, float size, int cells) {
  Primitive primitive = emptyPrimitive(material);
  // cells must be at least 1; step is the side of one square.
  const float step = size / cells;
  for (int row = 0; row <= cells; ++row) {
    for (int column = 0; column <= cells; ++column) {
      // Rows advance towards -z from z = size / 2 and columns towards +x from x = -size / 2, which
      // centres the grid on the origin.
      addVertex(primitive, glm::vec3(column * step - size / 2, 0.0f, -(row * step - size / 2)),
                glm::vec3(0.0f, 1.0f, 0.0f),
                glm::vec2(static_cast<float>(column) / cells, static_cast<float>(row) / cells));
    }
  }
  for (int row = 0; row < cells; ++row) {
    for (int column = 0; column < cells; ++column) {
      // Vertices are stored row by row, cells + 1 to a row: b is next along x, d one row on
      // towards -z and c diagonal, so with cells = 2 the square at row 1, column 1 uses 4, 5, 8,
      // 7.
      const uint32_t a = static_cast<uint32_t>(row * (cells + 1) + column);
      const uint32_t b = a + 1, d = a + static_cast<uint32_t>(cells + 1), c = d + 1;
      // a, b, c run counter-clockwise seen from +y, so both triangles face up.
      primitive.indices.insert(primitive.indices.end(), {a, b, c, a, c, d});
    }
  }
  return primitive;
}

}  // namespace modelgen
