#pragma once
// The client object manager tests' fixture: a ClientGOMWorld with the terrain split to the finest
// level over an ocean point (no transient objects grow there), the thread's log captured after the
// world was made, and the steps the tests repeat.

#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include "ClientGOMTestSupport.h"
#include "foundation/LogCapture.h"
#include "scripting/VXLuaModule.h"
#include "terrain/EngineEnums.h"

namespace cgom_test {

inline constexpr double kModelUnit = 1.0 / 8388608.0;

inline void expectNear(const glm::dvec3& actual, const glm::dvec3& expected, double tolerance = 1e-15) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

class ClientGOMTest : public testing::Test {
 protected:
  explicit ClientGOMTest(VulkanContext* context = nullptr) : world(context), gom(*world.gom) {
    direction = oceanDirection(*world.terrain);
    world.viewFrom(direction);
    leaf = world.leafAt(direction);
    ground = world.surfaceAt(direction);
    log = std::make_unique<foundation_test::LogCapture>();
  }

  int finest() const { return gom.finestLevel(); }
  // The loaded face of `level` under the ocean point.
  TerrainFace* faceOfLevel(int level) { return world.faceAt(direction, level); }
  // A point `east` model units beside the ocean point's ground.
  glm::dvec3 at(double east) const {
    const glm::dvec3 up = glm::normalize(ground);
    const glm::dvec3 side = glm::normalize(glm::cross(glm::dvec3(0.0, 0.0, 1.0), up));
    return ground + side * (east * kModelUnit);
  }
  // A static object with a model of its own (a test model), on the face of `level` (the leaf by
  // default), added to the world.
  ClientGameObject* placeWithModel(uint64_t id, int32_t modelIndex, int level = -1, int32_t renderType = 1,
                                   bool dynamic = false, float scale = 1.0f) {
    TerrainFace* face = level < 0 ? leaf : faceOfLevel(level);
    ClientGameObject* object = world.load(id, face, at(static_cast<double>(id % 1000)), renderType, dynamic,
                                          4, glm::dmat3(1.0), scale);
    if (object) gom.setModelIndex(id, modelIndex);
    return gom.getClientObject(id);
  }
  int32_t namedModel(const std::string& name) {
    return world.environment().getModule("common/model")->callFunction("modelIndexForName", name).cast<int32_t>();
  }
  // A model index for a file of the resource folder's "models/" (read on first use), with further
  // model information fields (Lua text) when given.
  int32_t fileModel(const std::string& path, const std::string& moreInfo = "") {
    return world.run("local m = vxrequire('common/model') clientGOMModelIndex = (clientGOMModelIndex or 9000) + 1 "
                     "m.modelInfos[clientGOMModelIndex] = { path = '" + path + "', hasVolume = true, " + moreInfo + " } "
                     "return clientGOMModelIndex")
        .cast<int32_t>();
  }
  LuaRef lua(const std::string& code) { return world.run(code); }
  // Lua text that names the manager.
  static std::string manager() { return "vxrequire('logicThread/clientGOM').bridge"; }
  std::vector<std::string> logLinesContaining(const std::string& text) const {
    std::vector<std::string> found;
    for (const std::string& line : log->messages()) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }
  InstanceSet& instanceSet(int group, uint32_t key) { return gom.instanceSets[static_cast<size_t>(group)][key]; }

  ClientGOMWorld world;
  TestClientGOM& gom;
  glm::dvec3 direction{0.0};
  TerrainFace* leaf = nullptr;
  glm::dvec3 ground{0.0};
  std::unique_ptr<foundation_test::LogCapture> log;
};

// Records every call of the manager's seven function properties into the Lua global `fnCalls`
// ({name = ..., n = argument count, args = {...}}), replacing what the module set.
inline const char* kRecordFunctionProperties = R"(
local b = vxrequire('logicThread/clientGOM').bridge
fnCalls = {}
for _, name in ipairs({ 'objectTypeChangedFunction', 'serverUpdateFunction',
    'fullGameObjectStateReceivedFunction', 'notificationsForRemovalFunction', 'snapObjectFunction' }) do
  b[name] = function(...) fnCalls[#fnCalls + 1] = { name = name, n = select('#', ...), args = { ... } } end
end
b.objectDynamicPhysicsChangedFunction = function(...)
  fnCalls[#fnCalls + 1] = { name = 'objectDynamicPhysicsChangedFunction', n = select('#', ...), args = { ... } }
end
)";

}  // namespace cgom_test
