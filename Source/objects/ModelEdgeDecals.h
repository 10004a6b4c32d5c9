#pragma once
// Edge decals of models: materials of the material table may be marked as edge decals. Along each
// edge shared by two triangles of one such material the model gets a textured fin standing out of
// the surface along the vertex normals and, when the material has several texture locations, two
// flaps leaning to either side of the fin. Used by the model reader only, on its thread.

#include <cstdint>
#include <unordered_map>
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
// processor has AVX2 and four at a time elsewhere, with the same bits either way (sixteen at a time
// where the quads are written a line at a time, see chooseEdgeDecalStores). With false every
// model read afterwards takes the four-lane arithmetic for the quads it does not write a line at a
// time (tests compare the two); returns whether the processor has the eight-lane one.
bool allowEightLaneEdgeDecals(bool allowed);

// How the quads are stored. Automatic: through the cache, unless the model's quads outgrow the
// cache a core keeps nearest; then around it (non-temporal stores), a whole line at a time where
// the processor has AVX-512 and the list starts on a line (their arithmetic then takes sixteen
// edges at a time, with the same bits). The others make every model read
// afterwards take one way (tests compare the bytes they give; a way the processor or the list's
// alignment does not allow falls back to the next simpler one). Returns whether the processor
// has the line-at-a-time stores.
enum class EdgeDecalStores { Automatic, Cached, Streamed, StreamedLines };
bool chooseEdgeDecalStores(EdgeDecalStores stores);

// Collects the fins of one model while its files are read, then keeps the shared ones and adds
// the flaps. Each distinct position key of the model gets a small number, its position id, in the
// order the keys are met (one look-up per vertex of a primitive, not one per corner); an edge is
// the pair of its ends' ids. Each id keeps a short list of edges that end there, so finding an
// edge reads the list of its lower end (and of its higher end when that one is full), which lies
// near those of the edges just read: the model is read in the order of its surface, and a table
// of all its edges spread at random would wait for memory on almost every look-up. While the
// files are read an edge keeps only what its quads are made from; the quads themselves are made
// for the edges that are kept.
class EdgeDecalBuilder {
 public:
  // The position ids of `count` position keys (edgeDecalPositionKey), a new id for each key not
  // met before.
  void positionIds(const uint64_t* keys, size_t count, uint32_t* ids);
  // The three edges of a stored face whose material has the edge-decal flag: an edge already
  // seen is marked shared (and mixed when its material differs); a new one is collected as a fin
  // of the face's corners. `face` is element `index` of `list`, one of the model's face lists,
  // which keeps it until the quads are made (its storage may move meanwhile: the fin keeps the
  // index); with a null list the face is kept nowhere else and the builder keeps a copy. `ids`
  // holds the position ids of its three corners. A material without texture locations adds
  // nothing.
  void addTriangle(const Model& model, const ModelFaceList* list, size_t index, const ModelFace& face,
                   const uint32_t ids[3], const VXMaterial& material);
  // The same, the ids worked out from the face's corners.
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
  // A collected fin: the face that first had its edge (its list, one of lists_, and its element
  // there), which of the face's corners are its start A and its end B (as that face gave them),
  // and their position ids. Its quads are made from the face once the edges to keep are known, so
  // an edge collected costs sixteen bytes, not a copy of its ends, normals, colours and bones: the
  // list of fins of a large model is read and written while the faces are, and its size shows in
  // the time of the whole read.
  struct CollectedFin {
    uint32_t startId = 0, endId = 0;  // the position ids of A and B
    uint32_t index = 0;
    uint8_t start = 0, end = 0;  // the corners of A and B
    uint8_t list = 0;            // lists_[list]
    bool skinned = false;        // the model was skinned when the face came: the fin takes its bones
  };
  // What a fin's mark holds beside its material: a second triangle has its edge, and one of them
  // is of another edge-decal material.
  static constexpr uint32_t kShared = 1, kMixed = 2;
  // The face a collected fin was made from.
  const ModelFace& faceOf(const CollectedFin& fin) const { return (*lists_[fin.list])[fin.index]; }
  // The number of `list` in lists_, added when new.
  uint8_t listNumber(const ModelFaceList* list);
  // A quad with what a fin takes from its edge and face (ends, normals, keys, material, colours,
  // bones, sharing) and every other byte zero, padding included.
  EdgeDecalQuad quadFromFin(const CollectedFin& fin, const ModelFace& face, bool shared) const;
  // The fin quad of a collected edge, as drawn: at its material's first texture location.
  EdgeDecalQuad finQuad(const CollectedFin& fin, bool shared, const MaterialEdgeDecal& decal) const;

  // The edges that end at one position id, one cache line: the id of each one's other end and
  // its fin. An edge is listed at its end with the lower id, at the other when that line is full
  // (a vertex where many edges meet), and in overflow_ when both are. The other ends past
  // `count` are kNoEnd, which no id is.
  static constexpr uint32_t kLineEdges = 7;
  static constexpr uint32_t kNoEnd = 0xFFFFFFFFu;
  struct alignas(64) EdgeLine {
    uint32_t other[kLineEdges];
    uint32_t count;  // beside `other`: the two read together as eight lanes
    uint32_t fin[kLineEdges];
    uint32_t unused;
  };
  // The id of `key`, a new one when it was not met before; `hash` is its positionHash.
  uint32_t positionId(uint64_t key, uint64_t hash);
  // A table at least twice as large as before with room for `keys` keys at most half full.
  void growPositions(size_t keys);
  // The fin of the edge between ids `u` and `v`, or kNewEdge when it is new: it is then listed as
  // the fin that comes next. `lines` is lines_.data().
  static constexpr uint32_t kNewEdge = 0xFFFFFFFFu;
  uint32_t findEdge(EdgeLine* lines, uint32_t u, uint32_t v);
  // Frees the tables and lists once the quads are made.
  void release();

  // The open-addressing table of position keys: per slot the id of its key plus one (0: the slot
  // is empty); the key is the id's keyOf_. Four bytes a slot keep the table a quarter of what it
  // would be with the keys beside the ids: it is filled once per model read and looked up at
  // random.
  std::vector<uint32_t> positions_;
  std::vector<uint64_t> keyOf_;  // each id's key
  std::vector<EdgeLine> lines_;  // one per id
  // Edges whose two ends' lists were both full: the pair of ids (smaller first) and the fin.
  std::unordered_map<uint64_t, uint32_t> overflow_;
  std::vector<CollectedFin> fins_;
  // The face lists the fins' faces are kept in: a model has a few (its faces, its complete faces,
  // its shadow volumes and keptFaces_).
  std::vector<const ModelFaceList*> lists_;
  // Beside fins_, in its order: each fin's material and its kShared and kMixed bits. An edge met
  // again reads and marks only this short list, not its fin in the long one. (The bits are a word,
  // not a byte: a byte stored may alias anything, and every list the loop reads would be read
  // again after each mark.)
  struct FinMark {
    int32_t material = 0;
    uint32_t sharing = 0;
  };
  std::vector<FinMark> finMarks_;
  // Copies of the faces that were handed over with no list (shadow volumes of a material that
  // discards its faces are kept nowhere).
  ModelFaceList keptFaces_;
};
