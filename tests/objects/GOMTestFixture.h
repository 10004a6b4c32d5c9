#pragma once
// The manager tests' fixture: a GOMTestWorld in the shared test world, the thread's log captured,
// and the small steps the tests repeat (model and type indices, objects placed by hand, Lua).

#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <gtest/gtest.h>

#include "GOMTestSupport.h"
#include "foundation/LogCapture.h"
#include "scripting/VXLuaModule.h"
#include "terrain/EngineEnums.h"

namespace gom_test {

inline constexpr double kModelUnit = 1.0 / 8388608.0;

class GOMTest : public testing::Test {
 protected:
  explicit GOMTest(GOMTestWorldOptions options = {})
      : world(sharedTestWorld(), std::move(options)), gom(*world.gom), terrain(*world.terrain) {}

  int32_t modelIndex(const std::string& name) {
    return world.environment().getModule("common/model")->callFunction("modelIndexForName", name)
        .cast<int32_t>();
  }
  uint32_t typeIndex(const std::string& name) { return gom.objectTypeIndexByName.at(name); }

  // An ocean (no transient objects grow under the sea) split to `level` around `direction`:
  // `face` is the leaf there, `ground` its surface point, `up` and `east` a frame at it.
  void splitOcean(int level, double radius = 3e-6) {
    direction = directionWithBiomeTag(terrain, "ocean");
    EXPECT_NE(direction, glm::dvec3(0.0));
    splitAround(direction, level, radius);
    face = faceAt(direction);
    ground = surfaceAt(direction);
    up = glm::normalize(ground);
    east = glm::normalize(glm::cross(glm::dvec3(0.0, 0.0, 1.0), up));
  }
  // `eastUnits` and `upUnits` model units from the ground point.
  glm::dvec3 at(double eastUnits, double upUnits = 0.0) const {
    return ground + (east * eastUnits + up * upUnits) * kModelUnit;
  }

  // The terrain split to `level` within `radius` (a chord) of the direction.
  void splitAround(const glm::dvec3& direction, int level, double radius = 3e-6) {
    terrain_test::subdivideAroundPoint(terrain, direction, level, radius);
  }
  // The loaded face of at most `level` holding the direction.
  TerrainFace* faceAt(const glm::dvec3& direction, int level = 99) {
    return terrain.findFaceContainingPoint(direction, nullptr, level, true);
  }
  // The terrain surface under the direction, `up` model units higher.
  glm::dvec3 surfaceAt(const glm::dvec3& direction, double up = 0.0) {
    const glm::dvec3 ground = terrain.getLoadedTerrainPointAtPoint(direction);
    return ground + glm::normalize(ground) * (up * kModelUnit);
  }

  // A stored object loaded on `face` (its owner and current face) and listed there, with the
  // model of `model` (none when empty) added to the world.
  GameObject* placeStored(uint64_t id, TerrainFace* face, const glm::dvec3& pos,
                          const std::string& model = "", uint32_t type = 4,
                          int32_t physicsType = PHYSICS_TYPE_STATIC_MODEL_COLLIDERS,
                          const glm::dmat3& rotation = glm::dmat3(1.0)) {
    GameObject* object = gom.loadObject(id, face, face, true, nullptr, nullptr, physicsType, false,
                                        RENDER_TYPE_STATIC, type, pos, rotation, glm::dvec3(0.0), 1.0f);
    if (!object) return nullptr;
    face->objectIDs->insert(id);
    if (!model.empty()) gom.setModelIndex(id, modelIndex(model));
    return object;
  }

  LuaRef lua(const std::string& code) { return world.run(code); }

  std::vector<std::string> logLinesContaining(const std::string& text) const {
    std::vector<std::string> found;
    for (const std::string& line : log.messages()) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  foundation_test::LogCapture log;
  GOMTestWorld world;
  TestGOM& gom;
  terrain_test::TestServerTerrain& terrain;
  glm::dvec3 direction{0.0};
  TerrainFace* face = nullptr;
  glm::dvec3 ground{0.0};
  glm::dvec3 up{0.0};
  glm::dvec3 east{0.0};
};

// The faces at `level` of the loaded tree.
inline std::vector<TerrainFace*> facesAtLevel(const Terrain& terrain, int level) {
  std::vector<TerrainFace*> faces;
  for (const auto& [id, face] : terrain.facesByLevel[level]) faces.push_back(face);
  return faces;
}

// Component-wise closeness.
inline void expectNearVector(const glm::dvec3& actual, const glm::dvec3& expected,
                             double tolerance = 1e-14) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}
inline void expectNearMatrix(const glm::dmat3& actual, const glm::dmat3& expected,
                             double tolerance = 1e-12) {
  for (int c = 0; c < 3; ++c) expectNearVector(actual[c], expected[c], tolerance);
}

// The face id a transient object's id carries.
inline FaceID faceOfTransient(uint64_t objectID) { return objectID & ((uint64_t(1) << 56) - 1); }

}  // namespace gom_test
