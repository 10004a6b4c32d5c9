#pragma once
// The two records of the loaded terrain: TerrainFace, one triangle of some level (a pool slot),
// and TerrainFaceVert, one vertex shared by the faces around it (an entry of the vertex map).
//
// A face's corners 0, 1, 2 run clockwise seen from outside the sphere; edge e runs from corner e
// to corner (e + 1) mod 3. Heights and offsets are counted in steps of 2^-23 of the planet radius.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "terrain/SmallContainers.h"
#include "terrain/TerrainDecal.h"
#include "terrain/TerrainIDs.h"

class VXLuaRef;
struct TerrainFaceVert;

// Room in a face record for the bucket array of its anchor set: a new set asks for 8 buckets,
// which the hash set makes 11, so every face would otherwise allocate that array on its own.
struct FaceAnchorBuckets {
  void* slots[11];
  bool inUse = false;
};

// The anchor set's allocator: a bucket array that fits takes the record's room while it is free;
// larger arrays and the entries (always requested one at a time) come from the heap. A copy of a
// set starts on the heap.
template <class T>
struct FaceAnchorAllocator {
  using value_type = T;
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  FaceAnchorAllocator() = default;
  explicit FaceAnchorAllocator(FaceAnchorBuckets* room) : room(room) {}
  template <class U>
  FaceAnchorAllocator(const FaceAnchorAllocator<U>& other) : room(other.room) {}

  T* allocate(size_t n) {
    if (room && !room->inUse && n > 1 && n * sizeof(T) <= sizeof(room->slots) &&
        alignof(T) <= alignof(void*)) {
      room->inUse = true;
      return reinterpret_cast<T*>(room->slots);
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    if (room && static_cast<void*>(p) == static_cast<void*>(room->slots)) {
      room->inUse = false;
      return;
    }
    std::allocator<T>().deallocate(p, n);
  }
  FaceAnchorAllocator select_on_container_copy_construction() const {
    return FaceAnchorAllocator();
  }
  template <class U>
  bool operator==(const FaceAnchorAllocator<U>& other) const {
    return room == other.room;
  }

  FaceAnchorBuckets* room = nullptr;
};

using FaceAnchorSet = std::unordered_set<uint64_t, std::hash<uint64_t>, std::equal_to<uint64_t>,
                                         FaceAnchorAllocator<uint64_t>>;

struct TerrainFace {
  // What the descents and the triangle walks read of every face they pass, together at the start
  // of the record: its place in the tree, its box and its corners.
  TerrainFace* parent;               // null for the 20 base faces
  TerrainFace* children[4];          // null on a leaf; split exactly when children[0] is set
  FaceID uniqueID;
  uint32_t poolIndex;                // slot number in the pool
  uint8_t level;
  uint8_t targetLevel;               // written by the subclass's level choice
  uint8_t parentSubdivisionIndex;    // child index 0-3 under the parent; 0 for base faces
  uint8_t anchorLevel;               // level requested by a subclass (server anchors); 0 = none
  glm::dvec3 boundsMin;
  glm::dvec3 boundsMax;
  TerrainFaceVert* verts[3];
  // What Terrain::getNeighborFace answers for each edge, kept by the splits and merges so that a
  // walk across the surface reads it instead of searching the corners' face lists.
  TerrainFace* neighbours[3];

  FaceAnchorSet* anchors;            // owned; filled only by a subclass
  double steepness;                  // 1 - dot(normal, centerNormalized)
  std::set<uint64_t>* objectIDs;     // owned; the game objects standing on the face
  glm::dvec3 center;
  glm::dvec3 centerNormalized;
  glm::dvec3 normal;
  double minAltitude;
  double maxAltitude;
  uint8_t hasMeshData;               // client renderer bookkeeping
  uint32_t meshSlot;
  int32_t meshValue;
  int32_t meshIndex;                 // -1 when the face is created
  uint8_t meshState;
  double lodDistance;                // the client's last squared distance used for the level choice
  std::vector<TerrainDecal>* decals; // owned; filled only by a subclass

  // Where `anchors`, `objectIDs` and `decals` live: inside the record, so a face costs no
  // allocations of its own. The pool sets the three pointers when it first hands out the slot.
  FaceAnchorBuckets anchorBuckets;
  FaceAnchorSet anchorsStorage{FaceAnchorSet::allocator_type(&anchorBuckets)};
  std::set<uint64_t> objectIDsStorage;
  std::vector<TerrainDecal> decalsStorage;

  bool isSplit() const { return children[0] != nullptr; }
};

// Field meanings as the generator fills them:
//   baseAltitude    generated height above the unit sphere, floored to a multiple of 2^-23
//   altitude        baseAltitude + offset * 2^-23
//   heightDeviation the local steepness from the height functions (rise over a short distance)
//   extraData       the further values of the height functions (first three) and one more slot
//   wind            the four pre-generated single-precision climate values of the vertex
//   windSaved       the generator's copy of `wind`
//   pregenRainfall  the two pre-generated rainfall inputs
//   pressure        the two further pre-generated values
//   material        material index; materialInfoA/B the packed colours of that material
//   typeValue/typeFlag the surface value and flag of the type assignment
struct TerrainFaceVert {
  using FaceMap = SmallSortedMap<FaceID, TerrainFace*, 6>;

  VertID uniqueID = 0;
  // The loaded leaf faces that have this vertex as a corner, by face ID (a vertex has at most six).
  FaceMap faces;
  // The unit direction of the vertex (what the descents through the tree test), beside the map.
  glm::dvec3 normalizedVert{0.0};
  // What a mesh vertex is made of, together: the terrain position, altitude and normal, the values
  // blended along the coarser edge the vertex lies on, and the material's packed colours.
  glm::dvec3 pos{0.0};
  double altitude = 0.0;
  glm::dvec3 normal{0.0};
  glm::dvec3 edgeMidpointPos{0.0};
  double edgeMidpointAltitude = 0.0;
  glm::dvec3 edgeNormal{0.0};
  int32_t materialInfoA = 0;
  int32_t materialInfoB = 0;
  // For each neighbour across a split edge, the midpoint of that edge (ordered by address).
  SmallSortedMap<TerrainFaceVert*, TerrainFaceVert*, 0> edgeMidpoints;
  TerrainFaceVert* edgeParentA = nullptr;
  TerrainFaceVert* edgeParentB = nullptr;
  int32_t level = 0;                     // finest level of the faces it was made for; only raised
  int32_t baseType = 0;
  std::set<int32_t> variations;
  std::set<int32_t> modifications;
  int32_t material = 0;
  uint8_t seasonChangeStep = 0;          // 0-255: step of the season change at which types change
  // Which of the terrain's step sets holds the vertex, and where (kept by the sets).
  uint8_t stepSetStep = 0;
  bool inStepSet = false;
  int32_t typeValue = 0;
  SmallVector<uint16_t, 8> biomeTags;
  glm::dvec3 basePos{0.0};
  uint8_t typeFlag = 0;
  uint32_t stepSetSlot = 0;
  double baseAltitude = 0.0;
  float heightDeviation = 0.0f;
  glm::vec2 wind[2] = {glm::vec2(0.0f), glm::vec2(0.0f)};
  glm::vec2 windSaved[2] = {glm::vec2(0.0f), glm::vec2(0.0f)};
  double pregenRainfall[2] = {0.0, 0.0};
  double rainfall[2] = {0.0, 0.0};
  double pressure[2] = {0.0, 0.0};
  double baseTemperature[2] = {0.0, 0.0};
  VXLuaRef* privateLuaState = nullptr;   // owned; released by the terrain
  VXLuaRef* sharedLuaState = nullptr;    // owned; released by the terrain
  int32_t fillObjectType = 0;
  int16_t offset = 0;                    // fill or dig in steps of 2^-23
  double extraData[4] = {0.0, 0.0, 0.0, 0.0};

  // What the terrain types were last assigned from (the season index and `offset`), or 0 when
  // they were not assigned since the vertex was last generated or the vertex has modifications or
  // a fill object. Kept by the generator; a split leaves the types of a vertex alone while this
  // matches.
  uint64_t typesStamp = 0;
};
