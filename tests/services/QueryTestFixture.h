#pragma once
// A physics-query object over a snapshot the test writes, with the game's models, hand-made
// models under indices of the test's own, and the world scene's sources played by recorders.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>
#include <gtest/gtest.h>

#include "SnapshotTestSupport.h"
#include "foundation/LogCapture.h"
#include "services/PhysicsQueries.h"

namespace services_test {

// Adds the twelve triangles of a box (model units) with outward face normals.
void addBoxFaces(Model& model, const glm::vec3& centre, const glm::vec3& half);
// A model box collider (axis-aligned unless `rotation` says otherwise).
ColliderBox colliderBox(const glm::vec3& centre, const glm::vec3& half, const glm::dmat3& rotation = glm::dmat3(1.0));

class QueryTest : public testing::Test {
 protected:
  QueryTest();

  // A hand-made model under `index` (an index the game's models do not use, 1000 and up), empty
  // with the default wind strength; the lookup hands it out in place of the game's.
  Model& customModel(int32_t index);
  // The model lookup of the queries: records every index asked for.
  ModelLookup lookup();
  // How often the queries asked for the model of `index`.
  size_t requests(int32_t index) const;
  // Log lines (without the time) equal to `line`.
  size_t logged(const std::string& line) const;

  // The frame of the test terrain: the player's direction, x east, y up, z north, as a rotation
  // that stands a model upright there.
  glm::dmat3 upright() const { return glm::dmat3(frame.east, frame.up, frame.north); }
  // A point `eastUnits`, `northUnits` physics units from the player's direction at `upUnits`
  // physics units of altitude.
  glm::dvec3 at(double eastUnits, double upUnits, double northUnits = 0.0) const {
    return frame.point(eastUnits, northUnits, upUnits * kToWorld);
  }
  // Flat ground at altitude 0 over `quads` x `quads` quads of `spacing` physics units (3 units:
  // faces a little larger than the 1.67-unit cells, so that no cell holds more than 8 of them).
  void flatGround(int quads = 24, double spacing = 3.0) {
    addGrid(writer, player, quads, spacing, [](double, double) { return 0.0; });
  }
  // Fills and takes a snapshot around the player; no face may be refused by a full cell.
  void fill() { EXPECT_EQ(writer.fill(player), 0) << "faces refused by full cells"; }

  foundation_test::LogCapture log;
  ModelShelf shelf;
  TestWorldSource world;
  TestRendererSource renderer;
  TestAnimationSource animation{shelf};
  std::map<int32_t, std::unique_ptr<Model>> custom;
  std::vector<int32_t> requested;
  PhysicsQueries queries;
  SnapshotWriter writer{queries};
  glm::dvec3 player;
  TangentFrame frame;
};

}  // namespace services_test
