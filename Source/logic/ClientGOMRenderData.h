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

#include <array>
#include <cstdint>
#include <map>
#include <set>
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
  // Object id -> its latest transform since the previous snapshot.
  std::map<uint64_t, ObjectTransformRecord> transforms;
  // F: buffers the consumer hands to VulkanContext::destroyBufferList.
  std::vector<VMABuffer> releasedBuffers;
  // The render origin when the snapshot was made.
  glm::dvec3 origin{0.0};
};
