#pragma once
// The per-logic-frame render snapshot of the client's game objects, and its records: what the
// logic thread's object manager (ClientGOM) hands the main thread's game-object renderer.
//
// Flow: ClientGOM::updateFrame pushes exactly one ClientGOMRenderData onto the renderer's queue
// every logic frame. Every snapshot carries the frame's transforms and child attachments and
// detachments. A snapshot with `filled` 1 carries, in addition, the changes whose GPU data an
// acknowledged upload has copied: the instance buffers of every render group and key, new and
// dropped dynamic objects, their sub-models, and buffers to release. A snapshot with `filled` 0
// has every F field below empty; it changes none of what the renderer draws besides transforms
// and attachments.
//
// The consumer takes every snapshot, in queue order, and applies each one in full (a filled one
// replaces what it names); skipping a snapshot loses the changes it carries.
//
// Buffers: every VMABuffer named here (StaticBufferBinding, InstanceBufferBinding) is borrowed.
// The logic thread owns it and keeps it alive at least until it appears in `releasedBuffers` of a
// later snapshot, which comes only after every snapshot naming it. `releasedBuffers` is the one
// thing the consumer owns: it hands that list to VulkanContext::destroyBufferList once (the
// deferred release then waits for the frames in flight), also for a snapshot it did not draw.
// Nothing else in a snapshot is released by the consumer.
//
// Units: positions are world units (the planet is the unit sphere), as on the logic thread;
// `origin` is the render origin the instance records are relative to (instance positions are
// (position - origin) x 100000, ObjectInstanceRecord in ClientGOM.h). Quaternions are stored
// x, y, z, w.
//
// A value type: the queue stores and moves copies; the consumer destroys each one it took.

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat3x3.hpp>
#include <glm/vec3.hpp>

#include "render/GpuResources.h"

// The render groups of instanced static objects; group 7 marks a dynamic object.
inline constexpr int kClientObjectRenderGroups = 7;
inline constexpr uint8_t kDynamicObjectRenderGroup = 7;

// A moved object's transform, written when its position or rotation changed.
struct ObjectTransformRecord {
  glm::dvec3 pos{0.0};
  glm::dmat3 rotation{1.0};
  float extraRenderData[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  uint8_t covered = 0;
  double time = 0.0;  // seconds since the manager's frame timer started, when written
};

// The transforms of one logic frame by object ID, the latest written for an object winning.
// A flat list: the logic thread appends as objects move and puts it in ID order once, when it
// hands the snapshot over (sortByID), and the consumer walks it in that order beside its own
// ID-ordered records. Freeing it is one deallocation, however many objects moved.
class ObjectTransformList {
 public:
  struct Entry {
    uint64_t id = 0;
    ObjectTransformRecord transform;
  };

  // Records `transform` as object `id`'s latest. Appending keeps the list ordered while IDs rise;
  // the same ID twice in a row replaces the entry in place.
  void set(uint64_t id, const ObjectTransformRecord& transform) {
    if (!entries.empty()) {
      const uint64_t last = entries.back().id;
      if (last == id) {
        entries.back().transform = transform;
        return;
      }
      if (last > id) ordered = false;
    }
    entries.push_back(Entry{id, transform});
  }

  // Puts the entries in ascending ID order, keeping only the latest of each object. Nothing to
  // do for a list that is already ordered.
  void sortByID() {
    if (ordered) return;
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
    size_t kept = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (kept > 0 && entries[kept - 1].id == entries[i].id) {
        entries[kept - 1] = entries[i];  // a later write of the same object
      } else {
        entries[kept++] = entries[i];
      }
    }
    entries.resize(kept);
    ordered = true;
  }

  // True when the entries run in ascending ID order, each object once.
  bool sorted() const { return ordered; }

  // Object `id`'s latest transform, or null.
  const ObjectTransformRecord* find(uint64_t id) const {
    if (ordered) {
      auto found = std::lower_bound(entries.begin(), entries.end(), id,
                                    [](const Entry& entry, uint64_t key) { return entry.id < key; });
      return found != entries.end() && found->id == id ? &found->transform : nullptr;
    }
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
      if (entry->id == id) return &entry->transform;
    }
    return nullptr;
  }
  const ObjectTransformRecord& at(uint64_t id) const {
    const ObjectTransformRecord* found = find(id);
    if (!found) throw std::out_of_range("no transform for the object");
    return *found;
  }
  size_t count(uint64_t id) const { return find(id) ? 1 : 0; }

  bool empty() const { return entries.empty(); }
  size_t size() const { return entries.size(); }
  void reserve(size_t n) { entries.reserve(n); }
  // Empties the list, keeping its storage.
  void clear() {
    entries.clear();
    ordered = true;
  }
  std::vector<Entry>::const_iterator begin() const { return entries.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries.end(); }

 private:
  std::vector<Entry> entries;
  bool ordered = true;  // ascending IDs, each once
};

// A child object attached to a parent under a key (the renderer places the child there).
struct ChildAttachmentRecord {
  uint64_t parentID = 0;
  std::string key;
  uint64_t reserved = 0;  // always 0
  glm::dvec3 offset{0.0};
  glm::dquat rotation{1.0, 0.0, 0.0, 0.0};  // unit quaternion of the child entry's matrix
};

// A StaticBuffer's device buffer and element count; both zero without a buffer.
struct StaticBufferBinding {
  VMABuffer buffer;
  uint32_t count = 0;
};

// The latest uploaded slot of an instance DynamicBuffer, with the origin its records are
// relative to; buffer and count zero when nothing (or an empty slot) was published.
struct InstanceBufferBinding {
  VMABuffer buffer;
  glm::dvec3 origin{0.0};
  int32_t count = 0;
};

// A sub-model of a dynamic object, drawn from its own buffers at an attachment node.
struct SubModelRenderRecord {
  StaticBufferBinding vertices;    // 36-byte ObjectVertex
  StaticBufferBinding edgeDecals;  // 52-byte ObjectDecalVertex
  std::string placeholderName;     // attachment node of the object's model; empty: its origin
  glm::dvec3 offset{0.0};          // model units, relative to the object
  double scale = 1.0;
  glm::dmat3 rotation{1.0};
  int32_t modelIndex = -1;
};

// An object attached to a dynamic object, as its render record lists it.
struct RenderChildRecord {
  std::string key;
  uint64_t reserved = 0;  // always 0
  glm::dvec3 offset{0.0};
  glm::dquat rotation{1.0, 0.0, 0.0, 0.0};
};

// The world bounding sphere of an object, copied from its GameObject.
struct ObjectBoundsRecord {
  bool hasBoundingSphere = false;
  double radius = 0.0;
  double radiusSquared = 0.0;
  glm::dvec3 centre{0.0};
};

// A dynamic object as the renderer draws it: its baked vertices (ObjectVertex, or
// ObjectBonedVertex when `boned`) and edge-decal vertices (ObjectDecalVertex or
// ObjectBonedDecalVertex), already scaled into render units, placed by its transform.
struct DynamicObjectRenderRecord {
  StaticBufferBinding vertices;
  StaticBufferBinding edgeDecals;
  glm::dvec3 pos{0.0};
  double scale = 1.0;
  double time = 0.0;
  glm::dmat3 rotation{1.0};
  float extraRenderData[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  uint8_t covered = 0;
  uint8_t boned = 0;
  int32_t modelIndex = -1;
  uint32_t objectTypeIndex = 0;
  ObjectBoundsRecord bounds;
  std::map<uint64_t, RenderChildRecord> children;
  // The serialised Lua value the scripts' "getCompositeModelInfo" gave; empty for nil.
  std::string compositeModelInfo;
};

struct ClientGOMRenderData {
  uint8_t filled = 0;
  // F: every instance buffer, per render group, by instance key (a model index).
  std::array<std::map<uint32_t, InstanceBufferBinding>, kClientObjectRenderGroups> instanceBufferBindings;
  // F: dynamic objects whose render records the renderer drops.
  std::set<uint64_t> removedDynamicObjects;
  // Child id -> attachment, and child id -> former parent id, since the previous snapshot.
  std::map<uint64_t, ChildAttachmentRecord> childAttachments;
  std::map<uint64_t, uint64_t> childDetachments;
  // F: new render records of dynamic objects (replacing earlier ones).
  std::map<uint64_t, DynamicObjectRenderRecord> dynamicObjects;
  // F: sub-models built since the previous filled snapshot, by object and sub-model key.
  std::map<uint64_t, std::map<std::string, SubModelRenderRecord>> dynamicObjectAssignSubModels;
  // F: every sub-model of a loaded dynamic object that has nothing to draw.
  std::map<uint64_t, std::set<std::string>> dynamicObjectEmptySubModels;
  // Object id -> its latest transform since the previous snapshot, in ID order.
  ObjectTransformList transforms;
  // F: buffers the consumer hands to VulkanContext::destroyBufferList.
  std::vector<VMABuffer> releasedBuffers;
  // The render origin when the snapshot was made.
  glm::dvec3 origin{0.0};
};
