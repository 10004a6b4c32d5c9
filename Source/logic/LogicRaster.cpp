// The physics-query snapshot around the player: when it is due and how the logic thread fills a
// buffer.
#include <glm/geometric.hpp>

#include "logic/Logic.h"
#include "logic/PhysicsSnapshot.h"

void Logic::updateRaster() {
  if (!physicsQueries) return;
  const glm::dvec3 moved = rasterOrigin - playerDirection;
  const bool due = clientTerrain->nearLevelsChanged || clientGOM->rasterChanged ||
                   glm::dot(moved, moved) > rasterRebuildDistanceSquared;
  if (!due) return;
  // Without a buffer to fill the flags stay set: the rebuild is due again next frame.
  int index = 0;
  if (!physicsQueries->freeSnapshotQueue.tryPop(index)) return;
  rebuildLocalRaster(index);
  clientTerrain->nearLevelsChanged = 0;
  clientGOM->rasterChanged = false;
  physicsQueries->filledSnapshotQueue.push(index);
}

void Logic::rebuildLocalRaster(int index) {
  rasterOrigin = playerDirection;
  // At the poles the raster's side axis follows the one pole rule of rasterViewMatrixFor.
  physicsQueries->rasterViewMatrix[index] = rasterViewMatrixFor(rasterOrigin);
  clientTerrain->rasterise(index);
  clientGOM->rasteriseObjects(index);
}
