#pragma once
// Edge decals of models: materials of the material table may be marked as edge decals. Along each
// edge shared by two triangles of one such material the model gets a textured fin standing out of
// the surface along the vertex normals and, when the material has several texture locations, two
// flaps leaning to either side of the fin. Used by the model reader only, on its thread.

#include <cstdint>
#include <vector>

#include "objects/Model.h"

class MaterialTable;
struct MaterialEdgeDecal;
struct VXMaterial;

// The quantised position key of a point: q(v) = (v + 0.0005) * 1000 truncated toward zero
// through 64 bits (NaN gives 0, out-of-range values saturate), low 16 bits of each of x, y, z at
// bits 0, 16 and 32. Points within about a thousandth of a model unit share a key.
uint64_t edgeDecalPositionKey(const glm::vec3& point);

// The corners and normals of the kept edges' quads are worked out eight edges at a time where the
// processor has AVX2 and four at a time elsewhere, with the same bits either way. With false every
// model read afterwards takes the four-lane arithmetic (tests compare the two); returns whether
// the processor has the eight-lane one.
bool allowEightLaneEdgeDecals(bool allowed);

// Collects the fins of one model while its files are read, then keeps the shared ones and adds
// the flaps. Edges are found through a hash table of the pairs of endpoint keys, so the work per
// triangle does not grow with the model. While the files are read an edge keeps only what its
// quads are made from; the quads themselves are made for the edges that are kept.
// The table of a large model is larger than the processor's caches and its slots are spread at
// random, so each look-up would wait for memory on its own: edges are therefore queued a few dozen
// at a time, their slots fetched ahead as they are queued, and looked up in arrival order when the
// queue is full (and before the fins are read), which gives the same fins as looking each one up
// at once.
class EdgeDecalBuilder {
 public:
  // The three edges of a stored face whose material has the edge-decal flag: an edge already
  // seen is marked shared (and mixed when its material differs); a new one is collected as a fin
  // of the face's corners. `face` is element `index` of `list`, one of the model's face lists,
  // which keeps it until the quads are made (its storage may move meanwhile: the fin keeps the
  // index); with a null list the face is kept nowhere else and the builder keeps a copy. `keys`
  // holds edgeDecalPositionKey of its three corners. A material without texture locations adds
  // nothing.
  void addTriangle(const Model& model, const ModelFaceList* list, size_t index, const ModelFace& face,
                   const uint64_t keys[3], const VXMaterial& material);
  // The same, the keys worked out from the face's corners.
  void addTriangle(const Model& model, const ModelFaceList* list, size_t index, const ModelFace& face,
                   const VXMaterial& material);
  // Room for the fins of `triangles` more triangles (at most three each), made before a
  // primitive's triangles are added so that the lists are not copied as they grow.
  void reserveForTriangles(size_t triangles);

  // After the last file: keeps the fins that are shared by two triangles of the same material
  // (dropping those of materials that discard their faces), and adds two flaps per kept edge
  // when the material has at least two texture locations.
  void finish(Model& model, const MaterialTable& materialTable);
  // When the model stops before its last file: every fin collected so far, shared or not, in
  // model.edgeDecals, with no flaps.
  void keepCollected(Model& model, const MaterialTable& materialTable);

 private:
  // A collected fin: the face that first had its edge, which of the face's corners are its start
  // A and its end B (as that face gave them), and their keys. Its quads are made from the face
  // once the edges to keep are known, so an edge collected costs a few bytes, not a copy of its
  // ends, normals, colours and bones.
  struct CollectedFin {
    uint64_t startKey = 0, endKey = 0;  // edgeDecalPositionKey of A and B
    const ModelFaceList* list = nullptr;
    uint32_t index = 0;
    uint8_t start = 0, end = 0;  // the corners of A and B
    bool skinned = false;        // the model was skinned when the face came: the fin takes its bones
  };
  // What finSharing_ holds for a fin: a second triangle has its edge, and one of them is of
  // another edge-decal material.
  static constexpr uint8_t kShared = 1, kMixed = 2;
  // An edge waiting for its look-up: its endpoint keys (smaller first), their hash, and what its
  // fin is made of when it is new.
  struct QueuedEdge {
    uint64_t low = 0, high = 0, hash = 0;
    const ModelFaceList* list = nullptr;
    uint32_t index = 0;
    int32_t materialIndex = 0;
    uint8_t start = 0, end = 0;
    bool startIsLow = false;  // A's key is `low`
    bool skinned = false;
  };
  static constexpr size_t kQueuedEdges = 32;
  // The face a collected fin was made from.
  static const ModelFace& faceOf(const CollectedFin& fin) { return (*fin.list)[fin.index]; }
  // A quad with what a fin takes from its edge and face (ends, normals, keys, material, colours,
  // bones, sharing) and every other byte zero, padding included.
  static EdgeDecalQuad quadFromFin(const CollectedFin& fin, const ModelFace& face, bool shared);
  // The fin quad of a collected edge, as drawn: at its material's first texture location.
  static EdgeDecalQuad finQuad(const CollectedFin& fin, bool shared, const MaterialEdgeDecal& decal);

  // One slot of the open-addressing edge table, 16 bytes: the pair of 48-bit endpoint keys
  // (smaller first) and the collected fin's index plus one (0: the slot is empty).
  struct EdgeSlot {
    uint64_t lowAndHigh = 0;    // low key, then the high key's lowest 16 bits
    uint64_t highAndFin = 0;    // the high key's upper 32 bits, then the fin index plus one
    uint32_t fin() const { return static_cast<uint32_t>(highAndFin >> 32); }
  };
  // The slot of the edge (low < high keys, their edgeHash): its fin, or an empty slot to take it
  // (the keys are then stored).
  EdgeSlot& slotFor(uint64_t low, uint64_t high, uint64_t hash);
  // Looks up the queued edges in order: an edge already seen marks its fin shared (and mixed when
  // the materials differ); a new one takes a slot and is collected.
  void lookUpQueued();
  // A table at least twice as large as before with room for `edges` edges at most half full.
  void grow(size_t edges);
  // Frees the tables and lists once the quads are made.
  void release();

  std::vector<EdgeSlot> edges_;
  std::vector<CollectedFin> fins_;
  // Beside fins_, in its order: each fin's material and its kShared and kMixed bits. An edge met
  // again reads and marks only these short lists, not its fin in the long one.
  std::vector<int32_t> finMaterials_;
  std::vector<uint8_t> finSharing_;
  // Copies of the faces that were handed over with no list (shadow volumes of a material that
  // discards its faces are kept nowhere).
  ModelFaceList keptFaces_;
  QueuedEdge queued_[kQueuedEdges];  // the first queuedCount_ wait for their look-up
  size_t queuedCount_ = 0;
};
