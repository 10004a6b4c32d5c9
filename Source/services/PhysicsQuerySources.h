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

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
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
  static constexpr int kMaxSnapshots = 16;
  // The waiting snapshots, oldest first: index i is the i-th oldest of the `snapshotCount` held.
  // A ring, so that dropping the oldest moves no entry.
  class SnapshotRing {
   public:
    Snapshot& operator[](size_t i) { return slots[(start + i) % kMaxSnapshots]; }
    const Snapshot& operator[](size_t i) const { return slots[(start + i) % kMaxSnapshots]; }
    // Index 1 becomes index 0; the caller lowers its count.
    void dropOldest() { start = (start + 1) % kMaxSnapshots; }

   private:
    std::array<Snapshot, kMaxSnapshots> slots{};
    size_t start = 0;
  };

  // The fields every frame reads and writes come first, together in a few cache lines; the
  // buffers, the snapshot ring and the bone blocks, read only by the records that use them, follow.
  uint64_t uniqueID = 0;
  uint32_t objectTypeIndex = 0;
  int32_t meshVertexCount = 0;         // 0: no mesh
  int32_t shadowMeshVertexCount = 0;   // 0: the shadow draws use `mesh`
  int32_t edgeDecalVertexCount = 0;
  int32_t modelIndex = -1;                          // -1: no model
  int32_t snapshotCount = 0;
  bool animated = false;                            // skinned and animated ("boned")
  // The object moves by its transform snapshots (it has been detached from a carrier).
  bool detached = false;
  bool hasSnapshot = false;                         // the first transform has been received
  bool culled = false;                              // animated object skipped this frame
  uint8_t covered = 0;
  // Per frame: this record's descriptor-set instance in pass types 0 to 3 (entries 0 to 3), the
  // four shadow cascades (4 to 7; the shadow draws use 4) and the ambient-occlusion pass (8);
  // -1: not drawn there. Entry 1 is never assigned (records are not drawn into the cube map).
  std::array<int32_t, 9> descriptorSlots{-1, -1, -1, -1, -1, -1, -1, -1, -1};
  float shaderParameters[4] = {0.0f, 0.0f, 0.0f, 0.0f};  // copied into the object's blocks
  glm::dvec3 position{0.0};                         // latest received position, world units
  double scale = 1.0;
  double renderClockOffset = 0.0;                   // render time + offset = the time shown
  // The interpolated transform the renderer draws with (world units).
  glm::dvec3 renderPos{0.0};
  glm::dquat renderRotation{1.0, 0.0, 0.0, 0.0};
  std::map<std::string, SubModel> subModels;        // by sub-model key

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
  SnapshotRing snapshots;
  // Animated objects: the bone block (512 bytes) the renderer uploads, written by the animation
  // manager, and the same pose for the ray test.
  BonePoseOutput boneOutput{};
  std::array<ObjectRenderBonePose, 16> bonePoses{};
};
using ObjectRenderSubModel = ObjectRenderRecord::SubModel;

// The renderer's records by object identifier.
using ObjectRenderRecords = std::map<uint64_t, ObjectRenderRecord>;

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
