#pragma once
// The physics-query tests' world: a physics snapshot filled as the logic thread fills it, by a
// small writer that plays the client terrain and the client object manager (live tables, then
// the terrain and object rasterisers into the free buffer), the game's models read from the
// resource folder, and the world scene's three sources played by recorders.
//
// Terrain is hand-made: single faces, or a grid patch in the plane tangent to the planet under a
// point, with heights from a function. Positions are world units; the patch's (east, north)
// offsets are physics units along the tangent frame east = perpendicularUnitVector(centre),
// north = normalize(east x centre), so that (east, up, north) is a rotation.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "logic/PhysicsSnapshot.h"
#include "objects/Model.h"
#include "scripting/VXLuaEnvironment.h"
#include "services/ExactRayTest.h"
#include "services/PhysicsQuerySources.h"
#include "terrain/MaterialTable.h"

namespace services_test {

inline constexpr double kPhysicsScale = 8388608.0;  // 2^23
inline constexpr double kToWorld = 1.0 / kPhysicsScale;

// --- Writing a snapshot ---------------------------------------------------------------------------

class SnapshotWriter {
 public:
  explicit SnapshotWriter(PhysicsSnapshot& snapshot) : snapshot_(snapshot) {}

  // A vertex at the direction's altitude (the direction is normalised).
  SnapshotVert& addVert(VertID id, const glm::dvec3& direction, double altitude, int32_t baseType = 0);
  // A face over three added vertices, turned clockwise seen from outside when they are not.
  void addFace(FaceID id, VertID a, VertID b, VertID c, int32_t level = 21);
  // Removes the face as the client terrain does: a vertex left without faces counts down.
  void removeFace(FaceID id);
  // An object at `pos` with a bounding sphere of `radius` around `pos` (world units).
  SnapshotObject& addObject(uint64_t id, uint32_t typeIndex, const glm::dvec3& pos, double radius,
                            int32_t modelIndex = -1, double scale = 1.0,
                            const glm::dquat& rotation = glm::dquat(1.0, 0.0, 0.0, 0.0));

  // Fills the free buffer around the player's direction as the logic thread does (matrix, terrain
  // raster, object raster, copies) and lets the main thread take it. Returns the faces refused by
  // full cells.
  int fill(const glm::dvec3& player);

 private:
  PhysicsSnapshot& snapshot_;
};

// The tangent frame of a patch centred under `centre`.
struct TangentFrame {
  glm::dvec3 up, east, north;
  // The unit direction `eastUnits`, `northUnits` physics units from the centre.
  glm::dvec3 direction(double eastUnits, double northUnits) const;
  // The surface point at that direction and the altitude (world units).
  glm::dvec3 point(double eastUnits, double northUnits, double altitude) const;
};
TangentFrame tangentFrame(const glm::dvec3& centre);

// A square patch of quads (two faces each) `quads` across, `spacing` physics units apart, centred
// under `centre`; altitudes (world units) from `height` of (east, north) physics units. Vertex
// and face identifiers start at `firstID`. Returns the frame.
TangentFrame addGrid(SnapshotWriter& writer, const glm::dvec3& centre, int quads, double spacing,
                     const std::function<double(double east, double north)>& height, uint64_t firstID = 1,
                     int32_t level = 21, int32_t baseType = 0);

// --- Models ---------------------------------------------------------------------------------------

// The game's models (resource scripts and files) read on first request; a lookup for the queries.
class ModelShelf {
 public:
  ModelShelf();
  ~ModelShelf();
  const Model& get(int32_t index);
  // The index of a model of "common/model" by name.
  int32_t indexOf(const std::string& name);
  ModelLookup lookup() {
    return [this](int32_t index) -> const Model& { return get(index); };
  }
  VXLuaEnvironment& environment() { return *environment_; }

 private:
  std::unique_ptr<VXLuaEnvironment> environment_;
  std::unique_ptr<MaterialTable> materials_;
  std::map<int32_t, std::unique_ptr<Model>> models_;
};

// --- The world scene's sources ---------------------------------------------------------------------

struct TestWorldSource : QueryWorldSource {
  double windStrength() const override { return strength; }
  double windPhase() const override { return phase; }
  double strength = 0.1;
  double phase = 0.0;
};

struct TestRendererSource : QueryRendererSource {
  glm::dvec3 renderOrigin() const override { return origin; }
  glm::dvec3 windVector() const override { return wind; }
  void forEachObjectRecord(const std::function<void(const ObjectRenderRecord&)>& visit) const override {
    for (const ObjectRenderRecord& record : records) visit(record);
  }
  glm::dvec3 origin{1.0, 0.0, 0.0};
  glm::dvec3 wind{1.0, 0.0, 0.3};
  std::vector<ObjectRenderRecord> records;
};

// Answers with a placeholder sphere of the object's model (its translation from the render
// position, unrotated) and records every question.
struct TestAnimationSource : QueryAnimationSource {
  explicit TestAnimationSource(ModelShelf& shelf) : shelf(shelf) {}
  PlaceholderTransform placeholderTransformForObject(uint64_t objectID, const ObjectRenderRecord& object,
                                                     const std::string& name) override;
  ModelShelf& shelf;
  std::vector<std::string> questions;  // "<id>:<name>"
};

}  // namespace services_test
