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

class VXLuaRef;

// One bone of an animated object's current pose, as the renderer keeps it.
struct ObjectRenderBonePose {
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};  // stored x, y, z, w
  glm::vec3 translation{0.0f};                 // in units of 1e-5 world units
};

// An extra model the renderer draws with an object, placed in the world.
struct ObjectRenderSubModel {
  glm::dvec3 pos{0.0};        // world units
  glm::dmat3 rotation{1.0};
  double scale = 1.0;
  int32_t modelIndex = -1;
  // Where it hangs on an animated object: the placeholder of the object's model ("" for none),
  // an offset in model units and a turn. The animation manager computes `pos` and `rotation` from
  // them in each pose.
  std::string placeholderName;
  glm::dvec3 offset{0.0};
  glm::dquat offsetRotation{1.0, 0.0, 0.0, 0.0};
};

// An object carried by another at a placeholder of the carrier's model (a hat on a head).
struct ObjectRenderAttachment {
  std::string placeholderName;
  glm::dvec3 offset{0.0};                      // model units
  glm::dquat rotation{1.0, 0.0, 0.0, 0.0};
};

// The renderer's record of one object as the ray test reads it. The renderer keeps more per
// object; these are the fields the queries rely on.
struct ObjectRenderRecord {
  uint64_t uniqueID = 0;
  uint32_t objectTypeIndex = 0;
  bool animated = false;
  glm::dvec3 renderPos{0.0};                        // world units
  glm::dquat renderRotation{1.0, 0.0, 0.0, 0.0};
  double scale = 1.0;
  double radiusSquared = 0.0;                       // of its bounding sphere, world units
  glm::dvec3 animatedCentre{0.0};                   // the bounding sphere's centre when animated
  int32_t modelIndex = -1;                          // -1: no model
  std::shared_ptr<VXLuaRef> compositeModelInfo;     // the object's script value, or null for none
  std::array<ObjectRenderBonePose, 16> bonePoses{}; // animated objects only
  std::vector<ObjectRenderSubModel> subModels;

  // Animated objects: the animation manager writes the skinning block the renderer uploads and
  // copies the same pose into `bonePoses`; triggers receive `position` and `covered` (copied from
  // the logic thread's data of the object).
  glm::dvec3 position{0.0};                         // world units
  uint8_t covered = 0;
  BonePoseOutput boneOutput{};
  // Objects this one carries, by identifier; a carried object's render position and rotation
  // follow its placeholder, and its `detached` flag is cleared when it is placed.
  std::map<uint64_t, ObjectRenderAttachment> attachedChildren;
  bool detached = false;
};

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
