#pragma once
// Edge decals of models: materials of the material table may be marked as edge decals. Along each
// edge shared by two triangles of one such material the model gets a textured fin standing out of
// the surface along the vertex normals and, when the material has several texture locations, two
// flaps leaning to either side of the fin. Used by the model reader only, on its thread.

#include <cstdint>
#include <vector>

#include "objects/Model.h"

class MaterialTable;
struct VXMaterial;

// The quantised position key of a point: q(v) = (v + 0.0005) * 1000 truncated toward zero
// through 64 bits (NaN gives 0, out-of-range values saturate), low 16 bits of each of x, y, z at
// bits 0, 16 and 32. Points within about a thousandth of a model unit share a key.
uint64_t edgeDecalPositionKey(const glm::vec3& point);

// Collects the fins of one model while its files are read, then keeps the shared ones and adds
// the flaps. Edges are found through a hash table of the pairs of endpoint keys, so the work per
// triangle does not grow with the model.
class EdgeDecalBuilder {
 public:
  // The three edges of a stored face whose material has the edge-decal flag: an edge already
  // seen is marked shared (and mixed when its material differs); a new one appends a fin to
  // model.edgeDecals. A material without texture locations adds nothing.
  void addTriangle(Model& model, const ModelFace& face, const VXMaterial& material);
  // Room for the fins of `triangles` more triangles (at most three each), made before a
  // primitive's triangles are added so that the list is not copied as it grows.
  void reserveForTriangles(Model& model, size_t triangles);

  // After the last file: keeps the fins that are shared by two triangles of the same material
  // (dropping those of materials that discard their faces), and adds two flaps per kept edge
  // when the material has at least two texture locations.
  void finish(Model& model, const MaterialTable& materialTable);

 private:
  // The quad of an edge (the pair of endpoint keys, in either order), or kNoQuad: an open
  // addressing table, grown to stay at most half full.
  static constexpr uint32_t kNoQuad = 0xFFFFFFFFu;
  struct EdgeSlot {
    uint64_t low = 0, high = 0;
    uint32_t quad = kNoQuad;
  };
  // The slot of the edge: its quad, or an empty slot to take it.
  EdgeSlot& slotFor(uint64_t keyA, uint64_t keyB);
  // A table at least twice as large as before with room for `edges` edges at most half full.
  void grow(size_t edges);

  std::vector<EdgeSlot> edges_;
  size_t edgeCount_ = 0;
  std::vector<uint8_t> mixed_;  // per quad: its edge lies between two edge-decal materials
};
