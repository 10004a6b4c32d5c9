#pragma once
// The physics tests' world: a generated planet whose terrain is loaded to level 21 around one
// point (the terrain tests' TestServerTerrain, made by TestTerrainWorld), the world's Lua
// environment with the resource scripts and materials, a clock the test advances in place of the
// physics world's timer, and a recording object manager that plays the manager's part.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glm/mat3x3.hpp>
#include <glm/vec3.hpp>
#include <gtest/gtest.h>

#include "TestTerrains.h"
#include "objects/GOM.h"
#include "objects/GameObject.h"
#include "objects/Model.h"
#include "objects/Physics.h"

namespace physics_test {

inline constexpr double kPhysicsScale = 8388608.0;  // 2^23
inline constexpr double kToWorld = 1.0 / kPhysicsScale;

// The world (made at first use, one per test binary) and its terrain: level 5 everywhere, level
// 21 within a few dozen physics units of regionCentre(). Tests leave the tree as they find it.
terrain_test::TestTerrainWorld& world();
terrain_test::TestServerTerrain& regionTerrain();
VXLuaEnvironment& environment();
const glm::dvec3& regionCentre();

// The loaded terrain surface under the region centre (world units), and a frame there: x east,
// y up (away from the planet's centre), z north.
glm::dvec3 surfacePoint();
glm::dvec3 up();
glm::dmat3 surfaceFrame();
// A point `upUnits`, `eastUnits` and `northUnits` physics units from the surface point along the
// frame's axes (a flat frame: the planet's curvature is far below these distances).
glm::dvec3 placeAbove(double upUnits, double eastUnits = 0.0, double northUnits = 0.0);
// A point `upUnits` physics units above the loaded terrain surface under the point `eastUnits` and
// `northUnits` from the surface point.
glm::dvec3 onSurface(double upUnits, double eastUnits = 0.0, double northUnits = 0.0);

// The index of a model of "common/model" by name.
int32_t modelIndex(const std::string& name);

// Nanoseconds that only the test moves on.
struct TestClock {
  int64_t now = 1'000'000'000;
  void advance(double seconds) { now += static_cast<int64_t>(seconds * 1e9); }
  std::function<int64_t()> function() {
    return [this] { return now; };
  }
};

struct MoveReport {
  uint64_t id;
  glm::dvec3 pos;
  glm::dvec3 velocity;
  glm::dmat3 rotation;
  bool checkTerrain;
};

// Plays the object manager: every call is logged with its arguments ("name(id)" in `calls`,
// motion reports in `moves`, settled ids in `settled`), and the answers are the test's.
class RecordingGOM : public GOM {
 public:
  void removeObjectFromWorld(GameObject* object) override;
  void addObjectToWorld(GameObject* object) override;
  void objectTransformChanged(GameObject* object) override;
  bool updateTriOwnerForObject(GameObject* object) override;
  void subModelChangedForObject(uint64_t objectID, const std::string& key, bool added) override;
  // The model set by the test for the index (null when it set none), else the model read through
  // the scripts' "common/model", cached.
  const Model* getModel(int32_t modelIndex) override;
  void applyObjectTransformToWorld(GameObject* object) override;
  bool dynamicObjectMoved(uint64_t objectID, const glm::dvec3& pos, const glm::dvec3& velocity,
                          const glm::dmat3& rotation, bool checkTerrain) override;
  void dynamicObjectSettled(uint64_t objectID) override;

  std::vector<std::string> calls;
  std::vector<MoveReport> moves;
  std::vector<uint64_t> settled;
  bool updateTriOwnerAnswer = true;
  // Called with each motion report after it is logged; its answer is the manager's (true when
  // unset).
  std::function<bool(const MoveReport&)> onMove;
  std::map<int32_t, std::unique_ptr<Model>> models;
};

// A game object of the recording manager; its Lua table is an empty table.
class TestGameObject : public GameObject {
 public:
  using GameObject::GameObject;
  LuaRef pushLuaTable() override;
  void transformDidChange() override;
  int transformChanges = 0;
};

// A physics world on the test clock, linked to the manager, initialised in the world's Lua
// environment and standing on the region terrain.
std::unique_ptr<ServerPhysics> makePhysics(TestClock& clock, RecordingGOM& gom);

// The object's record; fails the test when there is none.
PhysicsObjectRecord& recordOf(Physics& physics, uint64_t id);

// Runs Lua text in the world's environment and returns its first result.
LuaRef runLua(const std::string& code);

// Component-wise closeness of vectors and matrices.
void expectNear(const glm::dvec3& actual, const glm::dvec3& expected, double tolerance);
void expectNear(const glm::dmat3& actual, const glm::dmat3& expected, double tolerance);

}  // namespace physics_test
