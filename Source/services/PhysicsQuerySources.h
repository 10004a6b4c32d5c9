#pragma once
// What the main thread's physics queries (services/PhysicsQueries.h) read of the world scene
// besides the snapshot the logic thread hands them: the world's wind values, the game-object
// renderer's per-object records with its render origin and wind vector, and the animation
// manager's placeholder transforms. The animation manager (services/AnimationManager.h) poses the
// same records: it writes their bone output and places attached children and sub-models. The world scene implements the three interfaces (the world,
// its game-object renderer and its animation manager) and hands them to the queries when it
// creates them; tests implement them with small recorders of their own.
//
// Everything here is main-thread only. The queries read the sources during a query and keep no
// reference to a record or its data after it returns.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat3x3.hpp>
#include <glm/vec3.hpp>

#include "objects/BonePoseEvaluator.h"
#include "render/GpuResources.h"

class VXLuaRef;

// One bone of an animated object's current pose, as the renderer keeps it.
struct ObjectRenderBonePose {
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};  // stored x, y, z, w
  glm::vec3 translation{0.0f};                 // in units of 1e-5 world units
};

// An object carried by another at a placeholder of the carrier's model (a hat on a head).
struct ObjectRenderAttachment {
  std::string placeholderName;
  glm::dvec3 offset{0.0};                      // model units
  glm::dquat rotation{1.0, 0.0, 0.0, 0.0};
};

// The game-object renderer's record of one object it draws one draw call at a time: a dynamic
// object of the logic thread's render batches, or a model of the world-space UI (an external
// record, owned by its maker). The ray test, the animation manager and the renderer share it:
// - the renderer sets the meshes, the snapshots and the descriptor slots, and moves renderPos and
//   renderRotation (the interpolated transform it draws) between snapshots;
// - the animation manager writes boneOutput (the bone block), places the attached children
//   and computes the world transforms of the sub-models of animated records;
// - the ray test reads the transform, bounds and sub-models.
// Meshes are borrowed: the logic thread (or the UI object manager) owns and releases them.
struct ObjectRenderRecord {
  // An extra mesh drawn with the object, hanging from a node of the object's model.
  struct SubModel {
    VMABuffer mesh;                   // object vertex layout
    int32_t meshVertexCount = 0;
    VMABuffer edgeDecalMesh;          // decal vertex layout
    int32_t edgeDecalVertexCount = 0;
    // Entries 0 (main pass) and 3 (depth pre-pass) only; -1: not drawn there.
    std::array<int32_t, 9> descriptorSlots{-1, -1, -1, -1, -1, -1, -1, -1, -1};
    std::string placeholderName;      // the node of the parent's model; "" or unknown: the origin
    double scale = 1.0;               // model scale of the sub-model
    glm::dvec3 offset{0.0};           // local offset, model units
    glm::dquat offsetRotation{1.0, 0.0, 0.0, 0.0};  // local rotation
    // The computed world transform (renderer for plain records, animation manager for animated).
    glm::dmat3 rotation{1.0};
    glm::dvec3 pos{0.0};              // world units
    int32_t modelIndex = -1;          // for the ray test; -1 when the logic thread's mesh has none
  };

  // One received transform, waiting to be interpolated.
  struct Snapshot {
    glm::dvec3 position{0.0};
    glm::dquat rotation{1.0, 0.0, 0.0, 0.0};
    double time = 0.0;  // the logic thread's clock, seconds
  };
  static_assert(sizeof(Snapshot) == 64);
  static constexpr int kMaxSnapshots = 16;

  // The fields every frame reads and writes come first, in cache lines grouped by the walk that
  // touches them, then the snapshot ring of moving records; the buffers and the bone blocks, read
  // only by the records that use them, follow. A frame's intake touches a moving record's first
  // three lines, the descriptor slots after them when it has meshes, and the ring slots it reads
  // or writes: nothing else. (A frame's records do not stay in the cache from one frame to the
  // next, so each line touched is a line fetched.)
  //
  // Line 1: what a transform update reads and writes, with the ring's place and count, so that
  // finding a snapshot reads no line but this one.
  int32_t snapshotCount = 0;
  uint8_t snapshotStart = 0;                        // the ring slot of snapshot 0
  bool animated = false;                            // skinned and animated ("boned")
  // The object moves by its transform snapshots (it has been detached from a carrier).
  bool detached = false;
  bool hasSnapshot = false;                         // the first transform has been received
  bool culled = false;                              // animated object skipped this frame
  uint8_t covered = 0;
  double renderClockOffset = 0.0;                   // render time + offset = the time shown
  glm::dvec3 position{0.0};                         // latest received position, world units
  float shaderParameters[4] = {0.0f, 0.0f, 0.0f, 0.0f};  // copied into the object's blocks
  // Line 2: the interpolated transform the renderer draws with (world units).
  glm::dvec3 renderPos{0.0};
  glm::dquat renderRotation{1.0, 0.0, 0.0, 0.0};
  double scale = 1.0;
  // Line 3: what deciding the slots reads; the slots it writes follow.
  std::map<std::string, SubModel> subModels;        // by sub-model key
  int32_t meshVertexCount = 0;         // 0: no mesh
  int32_t shadowMeshVertexCount = 0;   // 0: the shadow draws use `mesh`
  int32_t edgeDecalVertexCount = 0;
  int32_t modelIndex = -1;                          // -1: no model
  // Per frame: this record's descriptor-set instance in pass types 0 to 3 (entries 0 to 3), the
  // four shadow cascades (4 to 7; the shadow draws use 4) and the ambient-occlusion pass (8);
  // -1: not drawn there. Entry 1 is never assigned (records are not drawn into the cube map).
  std::array<int32_t, 9> descriptorSlots{-1, -1, -1, -1, -1, -1, -1, -1, -1};
  uint32_t objectTypeIndex = 0;
  uint64_t uniqueID = 0;

  // The waiting snapshots, oldest first: snapshot(i) is the i-th oldest of the `snapshotCount`
  // held. A ring, so that dropping the oldest moves no entry; each 64-byte snapshot fills a line
  // of its own, so reading or writing one touches one line, not two.
  Snapshot& snapshot(size_t i) { return snapshotSlots[(snapshotStart + i) % kMaxSnapshots]; }
  const Snapshot& snapshot(size_t i) const { return snapshotSlots[(snapshotStart + i) % kMaxSnapshots]; }
  // Snapshot 1 becomes snapshot 0, and the count falls by one.
  void dropOldestSnapshot() {
    snapshotStart = uint8_t((snapshotStart + 1) % kMaxSnapshots);
    --snapshotCount;
  }
  alignas(64) std::array<Snapshot, kMaxSnapshots> snapshotSlots{};

  VMABuffer mesh;                      // object vertex layout, boned layout when animated
  VMABuffer shadowMesh;                // object vertex layout; filled by world-space UI models only
  VMABuffer edgeDecalMesh;             // decal layout, boned decal layout when animated
  std::shared_ptr<VXLuaRef> compositeModelInfo;     // the object's script value, or null for none
  // Objects this one carries, by identifier; a carried object's render position and rotation
  // follow its placeholder, and its `detached` flag is cleared when it is placed.
  std::map<uint64_t, ObjectRenderAttachment> attachedChildren;
  // The ray test's bounds; triggers receive `position` and `covered`.
  double radiusSquared = 0.0;                       // of its bounding sphere, world units
  glm::dvec3 animatedCentre{0.0};                   // the bounding sphere's centre when animated
  // Animated objects: the bone block (512 bytes) the renderer uploads, written by the animation
  // manager, and the same pose for the ray test.
  BonePoseOutput boneOutput{};
  std::array<ObjectRenderBonePose, 16> bonePoses{};
};
using ObjectRenderSubModel = ObjectRenderRecord::SubModel;

// The renderer's records by object identifier, in ascending ID order, with the part of
// std::map's interface its users call (`find`, `at`, `count`, `operator[]`, `erase`, iteration
// over (ID, record) pairs).
// - Every record lives in an allocation of its own that no insertion or removal of another record
//   moves: a pointer or reference to a record stays valid until that record is erased (the
//   renderer's draw list, the world-space UI and the animation manager hold such pointers).
// - The ID order is kept in a flat index of (ID, record) entries, so that a walk in ID order, a
//   search, and a merge beside another ID-ordered list (a frame's transforms) step through
//   contiguous memory instead of chasing tree nodes.
// - Unlike std::map's, iterators are invalidated by any insertion or removal.
class ObjectRenderRecords {
 public:
  using key_type = uint64_t;
  using mapped_type = ObjectRenderRecord;
  using value_type = std::pair<const uint64_t, ObjectRenderRecord>;

 private:
  struct Entry {
    uint64_t id = 0;
    std::unique_ptr<value_type> value;
  };
  using Index = std::vector<Entry>;

  template <bool Const>
  class Iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = ObjectRenderRecords::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using Position = std::conditional_t<Const, Index::const_iterator, Index::iterator>;

    Iterator() = default;
    explicit Iterator(Position position) : at(position) {}
    // A mutable iterator converts to a const one.
    template <bool OtherConst, class = std::enable_if_t<Const && !OtherConst>>
    Iterator(const Iterator<OtherConst>& other) : at(other.at) {}

    reference operator*() const { return *at->value; }
    pointer operator->() const { return at->value.get(); }
    Iterator& operator++() {
      ++at;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++at;
      return old;
    }
    Iterator& operator--() {
      --at;
      return *this;
    }
    Iterator operator--(int) {
      Iterator old = *this;
      --at;
      return old;
    }
    bool operator==(const Iterator& other) const { return at == other.at; }
    // The record's ID, read from the index without touching the record.
    uint64_t id() const { return at->id; }

   private:
    friend class ObjectRenderRecords;
    template <bool>
    friend class Iterator;
    Position at{};
  };

 public:
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  ObjectRenderRecords() = default;
  ObjectRenderRecords(ObjectRenderRecords&&) noexcept = default;
  ObjectRenderRecords& operator=(ObjectRenderRecords&&) noexcept = default;

  bool empty() const { return index_.empty(); }
  size_t size() const { return index_.size(); }
  iterator begin() { return iterator(index_.begin()); }
  iterator end() { return iterator(index_.end()); }
  const_iterator begin() const { return const_iterator(index_.begin()); }
  const_iterator end() const { return const_iterator(index_.end()); }

  // The first record whose ID is not below `id`.
  iterator lower_bound(uint64_t id) { return iterator(lowerBound(index_.begin(), index_.end(), id)); }
  const_iterator lower_bound(uint64_t id) const {
    return const_iterator(lowerBound(index_.begin(), index_.end(), id));
  }
  // The same, from `from` (a place not after the answer) on, for a walk beside another
  // ID-ordered list: a few steps forward while the wanted ID is near, a binary search over the
  // rest when it is not.
  iterator seek(iterator from, uint64_t id) {
    Index::iterator at = from.at;
    for (int step = 0; step < kSeekSteps; ++step, ++at) {
      if (at == index_.end() || at->id >= id) return iterator(at);
    }
    return iterator(lowerBound(at, index_.end(), id));
  }
  iterator find(uint64_t id) {
    iterator at = lower_bound(id);
    return at != end() && at.id() == id ? at : end();
  }
  const_iterator find(uint64_t id) const {
    const_iterator at = lower_bound(id);
    return at != end() && at.id() == id ? at : end();
  }
  size_t count(uint64_t id) const { return find(id) != end() ? 1 : 0; }
  ObjectRenderRecord& at(uint64_t id) {
    iterator found = find(id);
    if (found == end()) throw std::out_of_range("no render record for the object");
    return found->second;
  }
  const ObjectRenderRecord& at(uint64_t id) const {
    const_iterator found = find(id);
    if (found == end()) throw std::out_of_range("no render record for the object");
    return found->second;
  }

  // Object `id`'s record, made (default) when it has none. A record above every ID held is
  // appended; one between them shifts the index entries after it (never a record).
  ObjectRenderRecord& operator[](uint64_t id) {
    Index::iterator at =
        index_.empty() || index_.back().id < id ? index_.end() : lowerBound(index_.begin(), index_.end(), id);
    if (at != index_.end() && at->id == id) return at->value->second;
    at = index_.insert(at, Entry{id, makeValue(id)});
    return at->value->second;
  }

  // Gives each ID of `ids` (ascending, each once) that has no record a default one: one merge over
  // the index however many are new, where one operator[] each would shift the index each time.
  template <class IDs>
  void insertMissing(const IDs& ids) {
    std::vector<Entry> added;
    Index::iterator at = index_.begin();
    for (uint64_t id : ids) {
      while (at != index_.end() && at->id < id) ++at;
      if (at == index_.end() || at->id != id) added.push_back(Entry{id, makeValue(id)});
    }
    if (added.empty()) return;
    // Merged from the back into the grown index: each entry moves once.
    size_t held = index_.size();
    size_t adding = added.size();
    index_.resize(held + adding);
    for (size_t to = held + adding; adding > 0;) {
      --to;
      if (held > 0 && index_[held - 1].id > added[adding - 1].id) {
        index_[to] = std::move(index_[--held]);
      } else {
        index_[to] = std::move(added[--adding]);
      }
    }
  }

  iterator erase(const_iterator position) { return iterator(index_.erase(position.at)); }
  size_t erase(uint64_t id) {
    const_iterator found = find(id);
    if (found == end()) return 0;
    erase(found);
    return 1;
  }
  // Erases the records of `ids` (ascending, each once) that exist, handing each to
  // `beforeErase(ObjectRenderRecord&)` first: one pass over the index from the first one erased.
  // Returns how many were erased.
  template <class IDs, class BeforeErase>
  size_t eraseAll(const IDs& ids, BeforeErase&& beforeErase) {
    auto id = std::begin(ids);
    const auto idsEnd = std::end(ids);
    if (id == idsEnd) return 0;
    Index::iterator write = lowerBound(index_.begin(), index_.end(), *id);
    Index::iterator read = write;
    size_t erased = 0;
    while (read != index_.end() && id != idsEnd) {
      if (*id < read->id) {
        ++id;
        continue;
      }
      if (*id == read->id) {
        beforeErase(read->value->second);
        read->value.reset();
        ++erased;
        ++id;
      } else if (write != read) {
        *write++ = std::move(*read);
      } else {
        ++write;
      }
      ++read;
    }
    if (write != read) index_.erase(std::move(read, index_.end(), write), index_.end());
    return erased;
  }
  void clear() { index_.clear(); }

 private:
  static constexpr int kSeekSteps = 8;

  template <class Position>
  static Position lowerBound(Position first, Position last, uint64_t id) {
    return std::lower_bound(first, last, id, [](const Entry& entry, uint64_t key) { return entry.id < key; });
  }
  static std::unique_ptr<value_type> makeValue(uint64_t id) {
    return std::make_unique<value_type>(std::piecewise_construct, std::forward_as_tuple(id), std::forward_as_tuple());
  }

  Index index_;
};

// The world's wind as the renderer animates plants with it.
class QueryWorldSource {
 public:
  virtual ~QueryWorldSource() = default;
  // The world's "windStrength": above 1 plants sway (and are tested where they sway to).
  virtual double windStrength() const = 0;
  // The wind phase, advanced by the world every step.
  virtual double windPhase() const = 0;
};

// The game-object renderer: its object records, the origin it draws relative to and its wind.
class QueryRendererSource {
 public:
  virtual ~QueryRendererSource() = default;
  virtual glm::dvec3 renderOrigin() const = 0;  // world units
  virtual glm::dvec3 windVector() const = 0;
  // Calls `visit` once for each object record, in the renderer's own order.
  virtual void forEachObjectRecord(const std::function<void(const ObjectRenderRecord&)>& visit) const = 0;
};

// Where a named placeholder of an object's model lies now.
struct PlaceholderTransform {
  glm::dvec3 position{0.0};                   // world units
  glm::dquat rotation{1.0, 0.0, 0.0, 0.0};
  double radiusSquared = 0.0;                 // world units squared
};

// The animation manager: the placeholders of animated objects in their current pose.
class QueryAnimationSource {
 public:
  virtual ~QueryAnimationSource() = default;
  // The placeholder `name` of the object's model in its current pose (the ray test asks for
  // "distant_sphere"); for an object without state or a model without the placeholder, the
  // object's own render position, rotation and squared bounding radius.
  virtual PlaceholderTransform placeholderTransformForObject(uint64_t objectID, const ObjectRenderRecord& object,
                                                             const std::string& name) = 0;
};
