#pragma once
// The vertex records of the client terrain's meshes, as the terrain writes them on the logic
// thread and the terrain renderer reads them from the device buffers of a terrain frame
// (ClientTerrainRenderData.h). Every field is 4 bytes, little-endian, tightly packed.
//
// Positions are relative to the origin recorded with their upload (a unit direction) and scaled
// by 100000 before the conversion to float, so that coordinates near the player keep float
// precision. Normals and directions are packed as signed bytes: byte 0 = x * 127, byte 1 = y * 127,
// byte 2 = z * 127 (each truncated toward zero), byte 3 = 0. Colours are packed material colours:
// RGBA8 with the roughness in the low 7 alpha bits and a metal flag in the top bit.

#include <cstddef>
#include <cstdint>

#include <glm/vec3.hpp>

// The scale of positions handed to the terrain's shaders.
inline constexpr double kTerrainRenderScale = 100000.0;

// A vertex of the finest level: three per face, each carrying the colours of all three corners.
struct FinestTerrainVertex {
  float x, y, z;     // (position - origin) * 100000
  float w;           // altitude * 100000
  uint32_t normal;   // packed signed bytes
  uint32_t edge;     // direction from corner 0 to corner 2, packed; the same in all three vertices
  uint32_t colour0, colour1, colour2;     // the corners' material colours
  uint32_t colourB0, colourB1, colourB2;  // the corners' second material colours
};
static_assert(sizeof(FinestTerrainVertex) == 48);
static_assert(offsetof(FinestTerrainVertex, w) == 12 && offsetof(FinestTerrainVertex, normal) == 16 &&
              offsetof(FinestTerrainVertex, edge) == 20 && offsetof(FinestTerrainVertex, colour0) == 24 &&
              offsetof(FinestTerrainVertex, colourB0) == 36 && offsetof(FinestTerrainVertex, colourB2) == 44);

// A vertex of the coarser levels. (u, v) is the origin of the face's 16-texel block in the 4096 x
// 4096 material texture; (s, t) the corner's place in the block's parameter square, which depends
// on how much virtual detail the block holds (ClientTerrain::kVirtualDetailST).
struct TerrainVertex {
  float x, y, z, w;
  uint32_t normal;
  float u, v;
  float s, t;
};
static_assert(sizeof(TerrainVertex) == 36);
static_assert(offsetof(TerrainVertex, normal) == 16 && offsetof(TerrainVertex, u) == 20 &&
              offsetof(TerrainVertex, v) == 24 && offsetof(TerrainVertex, s) == 28 &&
              offsetof(TerrainVertex, t) == 32);

// A sea vertex: the corner's unit direction less the origin, times 100000 (the sea lies on the
// unit sphere), and w = -altitude * 100000, the depth below sea level. Drawn without indices,
// three per slot; a free slot's vertices are all zero.
struct WaterVertex {
  float x, y, z, w;
};
static_assert(sizeof(WaterVertex) == 16);

// A corner of a standing decal quad: four per quad slot (slot * 4 + 0..3), drawn with the indices
// (4k, 4k + 1, 4k + 2, 4k + 2, 4k + 3, 4k). A parked quad has x, y, z = (0, -999999, 0).
struct DecalVertex {
  float x, y, z;              // (corner - origin) * 100000
  float footX, footY, footZ;  // (foot - origin) * 100000
  float u, v, s, t;
  uint32_t normal;            // packed signed bytes
  uint32_t facing;            // packed signed bytes
  uint32_t vertexColour, colourA, colourB;
};
static_assert(sizeof(DecalVertex) == 60);
static_assert(offsetof(DecalVertex, footX) == 12 && offsetof(DecalVertex, u) == 24 &&
              offsetof(DecalVertex, normal) == 40 && offsetof(DecalVertex, facing) == 44 &&
              offsetof(DecalVertex, vertexColour) == 48 && offsetof(DecalVertex, colourB) == 56);

// x, y, z of a vector (components in [-1, 1]) as signed bytes times 127, truncated toward zero.
inline uint32_t packSignedBytes(const glm::dvec3& v) {
  const auto byte = [](double c) { return static_cast<uint32_t>(static_cast<uint8_t>(static_cast<int8_t>(c * 127.0))); };
  return byte(v.x) | byte(v.y) << 8 | byte(v.z) << 16;
}
