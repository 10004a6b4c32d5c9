#pragma once
// One decal quad on a terrain face; the face's `decals` array holds them (the client fills it).

#include <cstdint>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

struct TerrainDecal {
  glm::dvec3 corners[4];     // world units
  glm::vec4 uv[4];           // (u, v, s, t) per corner
  glm::vec3 normal;          // unit surface normal at the foot times 127
  glm::vec3 facing;          // unit facing axis times 127
  glm::dvec3 weights;        // barycentric weights of the foot in the face
  int32_t slot = -1;         // quad slot in the decal vertex buffer
  glm::dvec3 foot;           // foot point on the terrain surface
  uint32_t vertexColour = 0; // packed material colour of the corner vertex that spawned it
  uint32_t colourA = 0;
  uint32_t colourB = 0;
};
