#pragma once
// Vertex lists of simple solids for the model generator, in model units, wound counter-clockwise
// seen from outside (glTF's front faces), with outward normals and texture coordinates.

#include <string>

#include "GlbWriter.h"

namespace modelgen {

// Two triangles (a, b, c) and (a, c, d) of one flat quad, appended to `primitive`.
void addQuad(Primitive& primitive, const glm::vec3& a, const glm::vec3& b, const glm::vec3& c, const glm::vec3& d);

Primitive boxPrimitive(const std::string& material, const glm::vec3& halfExtents,
                       const glm::vec3& centre = glm::vec3(0.0f));
// Upright along +y from `baseCentre`.
Primitive cylinderPrimitive(const std::string& material, float radius, float height, int segments,
                            const glm::vec3& baseCentre = glm::vec3(0.0f));
Primitive conePrimitive(const std::string& material, float radius, float height, int segments,
                        const glm::vec3& baseCentre = glm::vec3(0.0f));
Primitive spherePrimitive(const std::string& material, float radius, int rings, int segments,
                          const glm::vec3& centre = glm::vec3(0.0f));
// A low fan around a raised centre: every spoke is shared by two triangles.
Primitive tuftPrimitive(const std::string& material, float radius, float height, int segments);
// A flat grid of (cells x cells) squares in the x-z plane, two triangles each, facing +y.
Primitive gridPrimitive(const std::string& material, float size, int cells);

}  // namespace modelgen
