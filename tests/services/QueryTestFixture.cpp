/*
 * Supplies the query tests with hand-made geometry and a fixture built around one PhysicsQueries
 * object. Box faces and colliders describe test models. The fixture's model lookup serves models
 * made by customModel before the shelf's game models, and it appends every index asked for.
 * requests can then count how often a query read a model, and logged counts matching captured log
 * lines.
 */
#include "QueryTestFixture.h"

#include <algorithm>

namespace services_test {

void addBoxFaces(Model& model, const glm::vec3& centre, const glm::vec3& half) {
  for (int axis = 0; axis < 3; ++axis) {
    for (float sign : {-1.0f, 1.0f}) {
      // u and v are the other two axes in cyclic order; axis 2 gives u 0 and v 1.
      const int u = (axis + 1) % 3, v = (axis + 2) % 3;
      glm::vec3 normal(0.0f);
      normal[axis] = sign;
      glm::vec3 corners[4];
      const float signs[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
      for (int k = 0; k < 4; ++k) {
        corners[k] = centre;
        corners[k][axis] += sign * half[axis];
        corners[k][u] += signs[k][0] * half[u];
        corners[k][v] += signs[k][1] * half[v];
      }
      // Each square is split along its 0–2 diagonal into two triangles that carry the same outward
      // normal, so six sides give the twelve triangles.
      static const int kTriangles[2][3] = {{0, 1, 2}, {0, 2, 3}};
      for (const int* triangle : kTriangles) {
        ModelFace face{};
        for (int c = 0; c < 3; ++c) face.positions[c] = corners[triangle[c]];
        face.faceNormal = normal;
        model.faces.push_back(face);
      }
    }
  }
}

ColliderBox colliderBox(const glm::vec3& centre, const glm::vec3& half, const glm::dmat3& rotation) {
  ColliderBox box;
  box.centre = centre;
  box.halfExtents = half;
  box.rotation = rotation;
  box.inverseRotation = glm::inverse(rotation);
  return box;
}

QueryTest::QueryTest()
    : queries(lookup(), &shelf.environment(), &world, &renderer, &animation),
      player(glm::normalize(glm::dvec3(0.3, 0.8, -0.5))),
      frame(tangentFrame(player)) {
  renderer.origin = player;
}

Model& QueryTest::customModel(int32_t index) {
  auto& model = custom[index];
  // Replaces any earlier model under this index, so a second call yields a fresh empty model.
  model = std::make_unique<Model>();
  model->modelIndex = index;
  model->windStrength = glm::vec2(1.0f, 1.0f);
  model->name = "custom" + std::to_string(index);
  return *model;
}

ModelLookup QueryTest::lookup() {
  return [this](int32_t index) -> const Model& {
    requested.push_back(index);
    auto found = custom.find(index);
    if (found != custom.end()) return *found->second;
    return shelf.get(index);
  };
}

size_t QueryTest::requests(int32_t index) const {
  return static_cast<size_t>(std::count(requested.begin(), requested.end(), index));
}

size_t QueryTest::logged(const std::string& line) const {
  const std::vector<std::string> lines = log.messages();
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

}  // namespace services_test
